/* SPDX-License-Identifier: MIT */
/* Name search along a fuzzed PATH, against a small directory tree made at
 * start. Input: a selector byte (PATH unset, which name), then the PATH
 * value, where each byte below 0x20 stands for one directory of a fixed list
 * (most in the tree) and every other byte is itself. The search runs with
 * the tree as the current directory. A hit must be the first
 * element, in order, that a plain split and existence test find; the result
 * buffer, sized exactly as the interface asks, is written only on a hit. */
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "files/search.h"
#include "fuzz_common.h"

namespace {

std::string tree;
std::vector<std::string> directories;
int start_directory = -1;
char *original_path = nullptr; /* the environment's own "PATH=..." entry */

const char *const NAMES[] = {"x", "y", "z", "d1/x", "../d1/x", "sub", "nothere", ""};
const size_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

void make(const std::string &path, bool directory, mode_t mode)
{
    if (directory) {
        FUZZ_CHECK(mkdir(path.c_str(), mode) == 0, "mkdir %s: errno %d", path.c_str(), errno);
    } else {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        FUZZ_CHECK(fd >= 0, "create %s: errno %d", path.c_str(), errno);
        close(fd);
    }
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void remove_tree()
{
    if (!tree.empty())
        nftw(tree.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* Capped, so that repeated long entries cannot make PATH megabytes long. */
std::string expand_path(const std::string &spec)
{
    const size_t LONGEST = 65536;
    std::string value;
    for (unsigned char c : spec) {
        if (c < 0x20)
            value += directories[c % directories.size()];
        else
            value += static_cast<char>(c);
        if (value.size() >= LONGEST)
            return value.substr(0, LONGEST);
    }
    return value;
}

/* The path that a search of name along value must give, or "" for none. */
std::string reference(const std::string &value, const std::string &name)
{
    size_t start = 0;
    for (;;) {
        size_t end = value.find(':', start);
        std::string element = value.substr(start, end == std::string::npos ? end : end - start);
        if (!element.empty()) {
            std::string joined = element + (element.back() == '/' ? "" : "/") + name;
            if (access(joined.c_str(), F_OK) == 0)
                return joined;
        }
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

const unsigned char UNTOUCHED = 0x5a;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char root[] = "/tmp/orvaned-search-fuzz.XXXXXX";
    FUZZ_CHECK(mkdtemp(root) != nullptr, "mkdtemp: errno %d", errno);
    tree = root;
    atexit(remove_tree);
    fuzz::before_abort = remove_tree;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "PATH=", 5) == 0)
            original_path = *entry;
    }
    start_directory = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(start_directory >= 0, "open .: errno %d", errno);
    make(tree + "/d1", true, 0755);
    make(tree + "/d1/x", false, 0644);
    make(tree + "/d1/y", true, 0755);
    make(tree + "/d2", true, 0755);
    make(tree + "/d2/x", false, 0); /* exists, so a hit, though nobody may read it */
    make(tree + "/d3", true, 0755);
    make(tree + "/d3/z", false, 0755);
    make(tree + "/d3/sub", true, 0755);
    make(tree + "/f", false, 0644); /* a file where a directory is expected */
    directories = {"",
                   tree,
                   tree + "/",
                   tree + "/d1",
                   tree + "/d1/",
                   tree + "/d2",
                   tree + "/d3",
                   tree + "/d3//",
                   tree + "/d3/sub",
                   tree + "/f",
                   tree + "/missing",
                   "/",
                   ".",
                   std::string(4090, 'p'),
                   tree + "/" + std::string(300, 'n')};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    uint8_t selector = in.byte();
    bool unset = selector & 1;
    std::string name = NAMES[(selector >> 1) % NAME_COUNT];
    std::string value = expand_path(in.rest());

    /* Relative elements, and an empty one if it were taken for the current
     * directory, then reach into the tree. */
    FUZZ_CHECK(chdir(tree.c_str()) == 0, "chdir %s: errno %d", tree.c_str(), errno);
    /* putenv puts this very string into the environment: setenv would keep
     * a copy of every value for the life of the process. */
    std::string entry = "PATH=" + value;
    if (unset)
        unsetenv("PATH");
    else
        putenv(entry.data());

    size_t capacity = (unset ? 0 : value.size()) + name.size() + 2;
    char *result = static_cast<char *>(malloc(capacity));
    memset(result, UNTOUCHED, capacity);
    errno = 0;
    int got = find_in_path(name.c_str(), result);
    int error = errno;

    if (original_path != nullptr)
        putenv(original_path);
    else
        unsetenv("PATH");

    auto what = [&] {
        return "PATH " + (unset ? std::string("unset") : fuzz::show(value)) + " name " +
               fuzz::show(name);
    };
    std::string want;
    int want_error = ENOENT;
    if (name.empty())
        want_error = EINVAL;
    else if (!unset)
        want = reference(value, name);
    /* Back before any check, so that libFuzzer writes a failing input where
     * it was asked to, not into the tree. */
    FUZZ_CHECK(fchdir(start_directory) == 0, "fchdir: errno %d", errno);

    if (want.empty()) {
        FUZZ_CHECK(got == -1 && error == want_error, "%s: result %d errno %d, expected errno %d",
                   what().c_str(), got, error, want_error);
        for (size_t i = 0; i < capacity; ++i)
            FUZZ_CHECK(static_cast<unsigned char>(result[i]) == UNTOUCHED,
                       "%s: result written without a hit", what().c_str());
    } else {
        FUZZ_CHECK(got == 0, "%s: result %d errno %d, expected the hit %s", what().c_str(), got,
                   error, fuzz::show(want).c_str());
        FUZZ_CHECK(strnlen(result, capacity) == want.size() && want == result,
                   "%s: wrote %s, expected %s", what().c_str(),
                   fuzz::show(std::string(result, strnlen(result, capacity))).c_str(),
                   fuzz::show(want).c_str());
    }
    free(result);
    return 0;
}
