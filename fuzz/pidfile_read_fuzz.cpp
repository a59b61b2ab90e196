/* SPDX-License-Identifier: MIT */
/* The pid-file reader over a memory file that holds the fuzz input. Its
 * result is compared with an independent reading of the accepted format,
 * and the reader must consume one read of at most 36 bytes. */
#include <errno.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include "files/pidfile.h"
#include "fuzz_common.h"

namespace {

const size_t READ_LIMIT = 36;

struct Expected {
    pid_t pid; /* -1: failure with error */
    int error;
};

/* Digits of base from text[*at], saturating like strtoll. */
long long parse_digits(const std::string &text, size_t *at, int base)
{
    long long value = 0;
    for (; *at < text.size(); ++*at) {
        int digit = text[*at] - '0';
        if (digit < 0 || digit >= base)
            break;
        if (value > (LLONG_MAX - digit) / base)
            value = LLONG_MAX;
        else
            value = value * base + digit;
    }
    return value;
}

Expected reference(const std::string &content)
{
    const Expected malformed = {-1, ESRCH};
    std::string text = content.substr(0, READ_LIMIT);
    if (text.empty() || text.size() == READ_LIMIT)
        return malformed;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == ' ' || c == '\n'))
            return malformed;
    }
    size_t at = text.find_first_not_of(" \n");
    if (at == std::string::npos)
        return malformed;
    /* Base detection: a leading 0 selects octal, and the 0 itself is a
     * complete number when no octal digit follows. */
    long long value =
        text[at] == '0' ? parse_digits(text, &(++at), 8) : parse_digits(text, &at, 10);
    if (at < text.size() && text[at] != '\n')
        return malformed;
    /* 0 would name the caller through getpgid, and a number above the
     * largest id is no id at all (never its low 32 bits): the reader
     * refuses both as malformed. */
    if (value <= 0 || value > INT32_MAX)
        return malformed;
    pid_t pid = static_cast<pid_t>(value);
    errno = 0;
    if (getpgid(pid) < 0)
        return {-1, errno};
    return {pid, 0};
}

int memory_file = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (memory_file < 0) {
        memory_file = memfd_create("pidfile", MFD_CLOEXEC);
        FUZZ_CHECK(memory_file >= 0, "memfd_create: errno %d", errno);
    }
    std::string content(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(ftruncate(memory_file, 0) == 0, "ftruncate: errno %d", errno);
    FUZZ_CHECK(pwrite(memory_file, data, size, 0) == static_cast<ssize_t>(size), "pwrite: errno %d",
               errno);
    FUZZ_CHECK(lseek(memory_file, 0, SEEK_SET) == 0, "lseek: errno %d", errno);

    Expected want = reference(content);
    errno = 0;
    pid_t got = pidfile_read_fd(memory_file);
    int error = errno;
    off_t consumed = lseek(memory_file, 0, SEEK_CUR);

    FUZZ_CHECK(got == want.pid, "content %s: read %d, expected %d", fuzz::show(content).c_str(),
               got, want.pid);
    if (got == -1)
        FUZZ_CHECK(error == want.error, "content %s: errno %d, expected %d",
                   fuzz::show(content).c_str(), error, want.error);
    off_t single_read = static_cast<off_t>(size < READ_LIMIT ? size : READ_LIMIT);
    FUZZ_CHECK(consumed == single_read, "content %s: offset %lld after the read, expected %lld",
               fuzz::show(content).c_str(), static_cast<long long>(consumed),
               static_cast<long long>(single_read));
    return 0;
}
