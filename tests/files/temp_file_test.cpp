// SPDX-License-Identifier: MIT
// Temporary files: names, directories and fallbacks, modes, the registry
// with release and clean-up at exit, and many processes in one directory.
#include "files/temp_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/temp_file_internal.h"
#include "process/signals.h"
#include "support/child.h"
#include "support/failure_check.h"
#include "support/run.h"

// The seed of the names comes from the time of day. This function replaces
// the one of the C library for the whole test program, so that a test
// can fix the time and predict the names.
static volatile bool clock_fixed = false;
// Read by the gettimeofday below while clock_fixed is true, so it is filled in before that flag is
// set.
static struct timeval fixed_time;
// Requires a non-null tv; the second argument is ignored, and the result is 0 on both paths.
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    if (clock_fixed) {
        *tv = fixed_time;
        return 0;
    }
    struct timespec now;
    // Calling gettimeofday here would recurse into this replacement, so the real time comes from
    // clock_gettime and the nanoseconds are cut down to microseconds.
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

namespace {

using orvtest::list_dir;
using orvtest::make_deep_directory;

// The position of a character is its digit value: 'a' is 0, 'A' is 26, '0' is 52 and '9' is 61.
// Both the name check and the decoding in the skip test rely on this order.
const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Walks the whole list, so entries whose file has been released but whose storage is still linked
// are counted too. The reuse tests depend on that.
size_t registry_length()
{
    size_t n = 0;
    for (const TempFileEntry *e = temp_file_registry(); e != nullptr; e = e->next)
        ++n;
    return n;
}

// Sets TMPDIR for the scope of a test and puts the previous value back.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string &value)
    {
        // The pointer from getenv may no longer hold the old value once setenv has run, so the
        // text is copied into old_ first.
        const char *old = getenv("TMPDIR");
        // Keeps an unset TMPDIR apart from one set to the empty string; old_ is empty in both
        // cases, and the destructor must know whether to set or to unset.
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~ScopedTmpdir()
    {
        if (had_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool had_ = false;
    std::string old_;
};

// True if exactly five characters follow position name_at and all are in the alphabet. For
// "/tmp/fbBbcaa" with name_at 7 the size is 12 = 7 + 5. The size test comes first, so a path that
// is too short is rejected before the search.
bool ends_in_name_chars(const std::string &path, size_t name_at)
{
    return path.size() == name_at + 5 &&
           path.find_first_not_of(alphabet, name_at) == std::string::npos;
}

// A short write counts as a failure, as does -1; the cast keeps the comparison signed.
bool send(int fd, const std::string &text)
{
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Keeps the permission bits with set-user-ID, set-group-ID and sticky. A failed fstat gives all
// bits set, which no masked mode can equal.
mode_t fd_mode(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

// Uses positioned calls, so the file offset stays where it was. The fifth byte of the buffer stays
// zero and ends the string for strcmp.
bool read_and_write_work(int fd)
{
    if (pwrite(fd, "data", 4, 0) != 4)
        return false;
    char back[5] = {};
    return pread(fd, back, 4, 0) == 4 && strcmp(back, "data") == 0;
}

}  // namespace

TEST(TempFile, NameCharactersAreBase62DigitsLeastSignificantFirst)
{
    struct Case {
        uint64_t state;
        const char *chars;
    };
    // Worked example: 7777 = 27 + 1 * 62 + 2 * 62^2, so the digits from the lowest up are 27, 1,
    // 2, 0, 0, which read "Bbcaa". Values from 62^5 on wrap round, as the name has just five
    // digits.
    const Case cases[] = {
        {7777, "Bbcaa"},
        {0, "aaaaa"},
        {61, "9aaaa"},
        {62, "abaaa"},
        {916132831, "99999"},         // 62^5 - 1
        {916132832, "aaaaa"},         // 62^5
        {916132832 + 7777, "Bbcaa"},  // only the low five digits count
        {UINT64_MAX, "pIrkg"},
    };
    for (const Case &c : cases) {
        // Five characters are expected; the sixth byte is already zero and terminates the string
        // for the comparison.
        char out[6] = {};
        temp_name_chars(c.state, out);
        EXPECT_STREQ(out, c.chars) << c.state;
    }
}

// With the time fixed, each creation's first name follows from the last name
// made: the seed and then 7777 per attempt are added to the state. Existing
// names are skipped, also across the end of a batch, and left untouched.
TEST(TempFile, ExistingNamesAreSkippedInOrder)
{
    constexpr uint64_t names = 916132832;  // 62^5: the name depends on the state modulo this
    constexpr uint64_t step = 7777;
    // The inverse of temp_name_chars for five characters. It starts at the last character, the
    // most significant digit: "Bbcaa" gives 0, 0, 2, 2 * 62 + 1 = 125, then 125 * 62 + 27 = 7777.
    auto value_of = [](const std::string &chars) {
        uint64_t value = 0;
        for (size_t i = chars.size(); i-- > 0;)
            value = value * 62 + alphabet.find(chars[i]);
        return value;
    };
    auto name_of = [](uint64_t state) {
        char out[6] = {};
        temp_name_chars(state, out);
        return std::string(out);
    };
    fixed_time.tv_sec = 1700000000;
    fixed_time.tv_usec = 123456;
    clock_fixed = true;
    // Must be computed exactly as the library does it, or every prediction below fails. The
    // process ID is part of it, so the predicted names differ from run to run even with the time
    // fixed.
    const uint64_t seed = (static_cast<uint64_t>(fixed_time.tv_usec) << 16) ^
                          static_cast<uint64_t>(fixed_time.tv_sec) ^
                          static_cast<uint64_t>(static_cast<int64_t>(getpid()));
    orvtest::TempDir dir;
    char path[256] = {};
    // The state before this call is unknown, since earlier tests in the process may have moved it.
    // The name made here reveals it modulo 62^5, which is enough to predict the names that follow.
    int fd = temp_file_create(dir.path().c_str(), "", path, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The prefix is empty, so what remains after the directory and its slash is just the five name
    // characters.
    uint64_t last = value_of(std::string(path).substr(dir.path().size() + 1));
    // The counts 61, 62 and 63 lie on either side of 62 names in a row, and 130 goes past twice
    // that number.
    for (int taken : {0, 1, 5, 61, 62, 63, 130}) {
        SCOPED_TRACE(taken);
        std::vector<std::string> existing;
        for (int k = 1; k <= taken; ++k) {
            // Occupies the k-th name the next creation will try. The sum cannot overflow: last is
            // below 62^5, the seed is below 2^33 for these values, and k * step is about a million
            // at most.
            existing.push_back(name_of((last + seed + k * step) % names));
            orvtest::write_file(dir / existing.back(), "keep");
        }
        fd = temp_file_create(dir.path().c_str(), "", path, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        std::string made = std::string(path).substr(dir.path().size() + 1);
        // With 5 names taken the sixth attempt must win, so the state has advanced by the seed
        // once and by 6 * 7777.
        EXPECT_EQ(made, name_of((last + seed + (taken + 1) * step) % names));
        for (const std::string &name : existing) {
            // Unchanged content shows that an existing file was passed over and not opened and
            // truncated.
            EXPECT_EQ(orvtest::read_file(dir / name), "keep");
            // These files were written by the test and are not in the registry, so the clean-up at
            // the end would not remove them.
            unlink((dir / name).c_str());
        }
        // The next round starts from the name that succeeded, not from the skipped ones before it.
        last = value_of(made);
    }
    clock_fixed = false;
    // The eight files made by temp_file_create were never released, so they are still registered
    // and this call has to remove them.
    temp_file_cleanup(nullptr);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

TEST(TempFile, DirectoryAndPrefixAreJoined)
{
    orvtest::TempDir dir;
    struct Case {
        std::string dir;
        const char *prefix;
        std::string start;  // the path up to the five name characters
    };
    // A slash is added when the directory lacks one and not doubled when it has one. A null prefix
    // becomes "tmp" while an empty one stays empty, so "/" with null gives "/tmp" followed by five
    // characters directly in the root.
    const Case cases[] = {
        {dir.path() + "/", "x", dir / "x"},
        {dir.path(), "x", dir / "x"},
        {dir.path(), nullptr, dir / "tmp"},
        {dir.path(), "", dir / ""},
        {"/var/tmp/", "x", "/var/tmp/x"},
        {"/var/tmp", "x", "/var/tmp/x"},
        {"/", nullptr, "/tmp"},
    };
    std::string unwritable;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir + " + " + (c.prefix ? c.prefix : "(null)"));
        // The root directory, for one, is normally not writable for an ordinary user. Such a case
        // is noted and passed over so that the others still run; the skip is reported after the
        // loop, because GTEST_SKIP leaves the test.
        if (access(c.dir.c_str(), W_OK) != 0) {
            unwritable += " " + c.dir;
            continue;
        }
        char path[256] = {};
        int fd = temp_file_create(c.dir.c_str(), c.prefix, path, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        std::string made = path;
        EXPECT_EQ(made.compare(0, c.start.size(), c.start), 0) << made;
        EXPECT_TRUE(ends_in_name_chars(made, c.start.size())) << made;
        struct stat by_path, by_fd;
        EXPECT_EQ(stat(path, &by_path), 0);
        EXPECT_EQ(fstat(fd, &by_fd), 0);
        // The same inode shows that the reported path names the very file the descriptor has open.
        EXPECT_EQ(by_path.st_ino, by_fd.st_ino);
        EXPECT_EQ(temp_file_release(path, TF_UNLINK), 0);
        close(fd);
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    if (!unwritable.empty())
        GTEST_SKIP() << "cases not run, directory not writable:" << unwritable;
}

// Each case runs in a child of its own, with TMPDIR set as the case says.
TEST(TempFile, UnusableTmpdirFallsBackToTmp)
{
    orvtest::TempDir dir;
    orvtest::write_file(dir / "file", "");
    const std::string usable = dir / "usable";
    ASSERT_EQ(mkdir(usable.c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask, so chmod sets it again to let the user
    // nobody write here.
    ASSERT_EQ(chmod(usable.c_str(), 0777), 0);
    struct Case {
        const char *name;
        const char *dir;  // argument
        bool set;         // TMPDIR set at all
        std::string tmpdir;
        bool as_nobody;
        std::string expected;  // directory, with its slash
    };
    // The two cases run as nobody stand last because a skip inside the loop ends the whole test;
    // the cases before them have then already been checked.
    const Case cases[] = {
        {"unset", nullptr, false, "", false, "/tmp/"},
        {"empty", nullptr, true, "", false, "/tmp/"},
        {"missing directory", nullptr, true, dir / "missing", false, "/tmp/"},
        {"a regular file", nullptr, true, dir / "file", false, "/tmp/"},
        {"far too long", nullptr, true, "/" + std::string(1 << 24, 'd'), false, "/tmp/"},
        {"usable", nullptr, true, usable, false, usable + "/"},
        {"usable, empty dir argument", "", true, usable, false, usable + "/"},
        {"usable, as nobody", nullptr, true, usable, true, usable + "/"},
        {"unwritable", nullptr, true, dir.path(), true, "/tmp/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orvtest::ChildResult child = orvtest::run_in_child([&](int out) {
            // The group has to change first: once setuid has given up root, setgid to another
            // group would be refused.
            if (c.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0))
                return 98;
            // A parent directory that nobody may not search would make the usable directory fail
            // as well, so this is reported with a code of its own and leads to a skip.
            if (c.as_nobody && access(usable.c_str(), W_OK) != 0)
                return 99;
            if (c.set)
                setenv("TMPDIR", c.tmpdir.c_str(), 1);
            else
                unsetenv("TMPDIR");
            char path[256] = {};
            int fd = temp_file_create(c.dir, "fb", path, 0600);
            // Adding 100 keeps the error clear of the codes 98 and 99; EACCES, which is 13 on
            // Linux, arrives as 113.
            if (fd < 0)
                return 100 + errno;
            send(out, path);
            temp_file_release(path, TF_UNLINK);
            return 0;
        });
        // As root a failure to change user is a real failure, so code 98 then falls through to the
        // expectation below.
        if (child.exit_code() == 98 && geteuid() != 0)
            GTEST_SKIP() << "needs root to run a step as nobody";
        if (child.exit_code() == 99)
            GTEST_SKIP() << "nobody cannot reach " << usable;
        EXPECT_EQ(child.exit_code(), 0);
        // The 2 counts the characters of the prefix "fb". The comparison pins the directory and
        // the prefix, and the next check the five characters after them.
        EXPECT_EQ(child.report.compare(0, c.expected.size() + 2, c.expected + "fb"), 0)
            << child.report;
        EXPECT_TRUE(ends_in_name_chars(child.report, c.expected.size() + 2)) << child.report;
    }
}

TEST(TempFile, GivenDirectoryIsTriedAlone)
{
    orvtest::TempDir dir;
    orvtest::TempDir elsewhere;
    orvtest::write_file(dir / "file", "");
    // TMPDIR points to a directory that would work, so a fallback would show up either as a
    // success or as a file in elsewhere.
    ScopedTmpdir tmpdir(elsewhere.path());
    // Compared again at the end: an unchanged head means that no failed attempt has put a new
    // entry at the front of the list.
    const TempFileEntry *head = temp_file_registry();
    struct Case {
        std::string dir;
        int error;
    };
    const Case cases[] = {
        {dir / "missing", ENOENT},
        {dir / "file", ENOTDIR},
        {"/" + std::string(1 << 24, 'd'), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        char path[256] = {};
        // Both ways of calling are tried, with a buffer for the path and without one, and must
        // fail with the same error.
        for (char *out : {path, static_cast<char *>(nullptr)}) {
            errno = 0;
            EXPECT_EQ(temp_file_create(c.dir.c_str(), "x", out, 0600), -1);
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(list_dir(elsewhere.path()), std::vector<std::string>{});
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"file"});
    EXPECT_EQ(temp_file_registry(), head);
}

TEST(TempFile, WithoutBufferTheFileIsUnlinkedAnd0600)
{
    orvtest::TempDir dir;
    ScopedTmpdir tmpdir(dir.path());
    const TempFileEntry *head = temp_file_registry();
    // With an empty umask nothing masks the requested 0777, so the 0600 found below must come from
    // the library. The old value is put back only after both files are made.
    mode_t old_umask = umask(0);
    int fds[] = {temp_file_create(dir.path().c_str(), "x", nullptr, 0777), temp_file_anonymous()};
    umask(old_umask);
    for (int fd : fds) {
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // A link count of 0 means the file has no name left and lives as long as its descriptor is
        // open.
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "handed out inheritable";
        EXPECT_TRUE(read_and_write_work(fd));
        close(fd);
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(temp_file_registry(), head);
}

TEST(TempFile, WithBufferTheModeIsAppliedExactly)
{
    orvtest::TempDir dir;
    struct Case {
        mode_t umask_value;
        uint32_t mode;
    };
    // The umask must not reduce the mode: under 077 a plain open with 0640 would yield 0600, and
    // under 0777 a request for 0606 would yield 0. With mode 0 the descriptor must still read and
    // write, since permissions are checked when a file is opened.
    const Case cases[] = {{077, 0640}, {0, 0640}, {022, 0777}, {077, 0}, {0777, 0606}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.umask_value) + " " + std::to_string(c.mode));
        mode_t old_umask = umask(c.umask_value);
        char path[256] = {};
        int fd = temp_file_create(dir.path().c_str(), "m", path, c.mode);
        // umask returns the value it replaces, so this one call checks that the creation put the
        // case's umask back and also restores the test's own.
        EXPECT_EQ(umask(old_umask), c.umask_value);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd_mode(fd), c.mode);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "handed out inheritable";
        EXPECT_TRUE(read_and_write_work(fd));
        EXPECT_EQ(temp_file_release(path, TF_UNLINK), 0);
        close(fd);
    }
}

TEST(TempFile, UmaskAndSignalMaskAreBackOnEveryWayOut)
{
    orvtest::TempDir dir;
    orvtest::write_file(dir / "file", "");
    struct Case {
        std::string dir;
        bool buffer;
        bool succeeds;
    };
    const Case cases[] = {
        {dir.path(), true, true},
        {dir.path(), false, true},
        {dir / "missing", true, false},
        {dir / "file", false, false},
        {"/" + std::string(5000, 'd'), true, false},
    };
    // SIGUSR1 is blocked at entry so that the mask is not empty; a library that merely unblocked
    // everything on its way out would be caught.
    sigset_t entry_mask, test_mask;
    sigemptyset(&entry_mask);
    sigaddset(&entry_mask, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &entry_mask, &test_mask), 0);
    mode_t old_umask = umask(027);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir.substr(0, 80));
        char path[256] = {};
        int fd = temp_file_create(c.dir.c_str(), "u", c.buffer ? path : nullptr, 0666);
        EXPECT_EQ(fd >= 0, c.succeeds);
        // The umask can be read only by setting it; setting the same 027 leaves it unchanged for
        // the next case.
        EXPECT_EQ(umask(027), 027);
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        // Compares signal by signal, so a difference is reported with the number of the signal
        // concerned.
        for (int s = 1; s < NSIG; ++s)
            EXPECT_EQ(sigismember(&now, s), sigismember(&entry_mask, s)) << s;
        if (fd >= 0)
            close(fd);
    }
    umask(old_umask);
    sigprocmask(SIG_SETMASK, &test_mask, nullptr);
}

TEST(TempFile, ReleaseAndCleanupAtExit)
{
    orvtest::TempDir dir;
    // Runs in a child because the clean-up at exit can be observed only after a process has ended.
    // Each return code names the step that failed.
    orvtest::ChildResult child = orvtest::run_in_child([&](int out) {
        char kept[256], released[256], unlinked[256];
        int fds[] = {temp_file_create(dir.path().c_str(), "kept", kept, 0600),
                     temp_file_create(dir.path().c_str(), "released", released, 0600),
                     temp_file_create(dir.path().c_str(), "unlinked", unlinked, 0600)};
        for (int fd : fds) {
            if (fd < 0)
                return 1;
        }
        if (temp_file_release(released, 0) != 0)
            return 2;
        if (temp_file_release(unlinked, TF_UNLINK) != 0 || access(unlinked, F_OK) == 0)
            return 3;
        // The descriptor survives the release.
        if (!read_and_write_work(fds[2]))
            return 4;
        std::string never = dir / "never-registered";
        orvtest::write_file(never, "");
        // The first two have already left the registry and the third was never in it. All must be
        // refused with ENOENT, and the refused calls must not unlink the files that still exist,
        // which the final listing confirms.
        const char *stale[] = {released, unlinked, never.c_str()};
        for (const char *path : stale) {
            if (temp_file_release(path, TF_UNLINK) != -1 || errno != ENOENT)
                return 5;
        }
        if (temp_file_release(nullptr, 0) != -1 || errno != ENOENT)
            return 6;
        send(out, released);
        exit_now(0);
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_TRUE(orvtest::file_exists(child.report));
    // The "kept" file is missing although nothing released it: it was removed as the child ended.
    // The released file stays, since a release without TF_UNLINK hands it over to the caller.
    EXPECT_EQ(
        list_dir(dir.path()),
        (std::vector<std::string>{"never-registered", child.report.substr(dir.path().size() + 1)}));
}

// The child sees the parent's entries but neither releases nor removes the
// parent's files; it reuses their storage for its own.
TEST(TempFile, ForkedChildLeavesTheParentsFiles)
{
    orvtest::TempDir dir;
    char parents[256] = {};
    int fd = temp_file_create(dir.path().c_str(), "parent", parents, 0600);
    ASSERT_GE(fd, 0);
    // Counted before the fork, so that the child can tell whether its own file needed a further
    // entry.
    size_t entries = registry_length();
    orvtest::ChildResult child = orvtest::run_in_child([&](int out) {
        if (temp_file_release(parents, 0) != -1 || errno != ENOENT)
            return 1;
        char own[256];
        int child_fd = temp_file_create(dir.path().c_str(), "child", own, 0600);
        if (child_fd < 0)
            return 2;
        // An unchanged length means that the child's file took over an entry inherited from the
        // parent. The child works on its own copy of memory, so the parent's list is not affected.
        if (registry_length() != entries)
            return 3;
        send(out, own);
        exit_now(0);
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_FALSE(child.report.empty());
    EXPECT_FALSE(orvtest::file_exists(child.report));
    EXPECT_TRUE(orvtest::file_exists(parents));
    // Succeeds only if the parent still has its entry, whatever the child did to its copy.
    EXPECT_EQ(temp_file_release(parents, TF_UNLINK), 0);
    close(fd);
}

TEST(TempFile, ReleasedEntriesAreReused)
{
    orvtest::TempDir top;
    // A directory name longer than that of any entry that other cases may
    // have left in this process.
    std::string deep = top.path();
    // Adds 4 * 201 = 804 characters to the path, in components short enough for a file name.
    for (int i = 0; i < 4; ++i) {
        deep += "/" + std::string(200, 'q');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    size_t entries = registry_length();
    char path[2048] = {};
    for (const char *prefix : {"same", "same", "s", ""}) {
        int fd = temp_file_create(deep.c_str(), prefix, path, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(temp_file_release(path, TF_UNLINK), 0);
        // The count stays one higher after the release, so the entry remains linked and is taken
        // again in the next round. The later prefixes are no longer than the first and fit into
        // it.
        EXPECT_EQ(registry_length(), entries + 1) << prefix;
    }
    // A working size past the entry's capacity needs a new entry, which in
    // turn serves the shorter ones.
    for (const std::string &prefix : {std::string(200, 'p'), std::string("same")}) {
        int fd = temp_file_create(deep.c_str(), prefix.c_str(), path, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The prefix of 200 characters does not fit the first entry and adds a second one. The
        // short prefix that follows must find room in the existing two.
        EXPECT_EQ(registry_length(), entries + 2);
        EXPECT_EQ(temp_file_release(path, TF_UNLINK), 0);
    }
    // Two held at once need two entries.
    char first[2048], second[2048];
    int a = temp_file_create(deep.c_str(), "a", first, 0600);
    int b = temp_file_create(deep.c_str(), "b", second, 0600);
    // One entry is free for each of the two files, so holding both at once adds none.
    EXPECT_EQ(registry_length(), entries + 2);
    EXPECT_STRNE(first, second);
    // Removes both files though their descriptors are still open; closing those remains the
    // caller's task.
    temp_file_cleanup(nullptr);
    EXPECT_EQ(list_dir(deep), std::vector<std::string>{});
    close(a);
    close(b);
}

// Twenty processes released together each create 500 files in one
// directory and keep them until the parent has counted them.
TEST(TempFile, ManyProcessesGetDistinctNames)
{
    constexpr int processes = 20;
    constexpr int files_each = 500;
    orvtest::TempDir dir;
    // No data passes through go and counted: closing the last write end gives all readers end of
    // file at once, which works as a starting signal. One status byte per child comes back through
    // done.
    int go[2], done[2], counted[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(counted), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must drop its inherited write ends of go and counted, or its own copies
            // would keep end of file from ever arriving.
            close(go[1]);
            close(done[0]);
            close(counted[1]);
            char c;
            // Blocks until the parent closes go[1]. A result of 0 is end of file; anything else is
            // unexpected.
            if (read(go[0], &c, 1) != 0)
                _exit(9);
            int status = 0;
            for (int n = 0; n < files_each; ++n) {
                char path[256];
                int fd = temp_file_create(dir.path().c_str(), "r", path, 0600);
                if (fd < 0) {
                    status = 10;
                    break;
                }
                // Closes the descriptor but does not release the file, which stays registered and
                // on disk until this child exits.
                close(fd);
            }
            c = static_cast<char>(status);
            if (write(done[1], &c, 1) != 1)
                status = 11;
            // Holds the child here until the parent has listed the directory; leaving earlier
            // would remove its files before they are counted.
            if (read(counted[0], &c, 1) != 0)
                status = 12;
            exit_now(status);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    // Without this the parent would hold a write end itself, and a child that died before
    // reporting would leave the read below waiting forever.
    close(done[1]);
    close(counted[0]);
    // Starts the children. It comes after the last fork, so that all of them compete for names
    // together.
    close(go[1]);
    int reports = 0;
    char c;
    while (reports < processes && read(done[0], &c, 1) == 1) {
        EXPECT_EQ(c, 0);
        ++reports;
    }
    EXPECT_EQ(reports, processes);
    std::vector<std::string> names = list_dir(dir.path());
    // 20 * 500 = 10000 directory entries; two processes sharing a name would leave fewer.
    EXPECT_EQ(names.size(), static_cast<size_t>(processes * files_each));
    // Lets the children exit and clean up, so it must follow the listing above.
    close(counted[1]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(done[0]);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

// Files registered in a relative directory are released and removed where
// they were made, after the process has moved to a directory holding files
// of the same names; path_out keeps the path as built from dir, and the
// same text given to a release later names the file of its own moment.
TEST(TempFile, RelativeDirectoryNamesTheSameFilesAfterAChdir)
{
    orvtest::TempDir top;
    std::string first = top / "first", second = top / "second";
    for (const std::string &dir : {first, second}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // Both directories get a "work" of their own, so the same relative path is valid in
        // either.
        ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);
    }
    int code = orvtest::code_in_child([&] {
        if (chdir(first.c_str()) != 0)
            return 1;
        char kept[256], released[256];
        if (temp_file_create("work", "kept", kept, 0600) < 0 ||
            temp_file_create("work", "released", released, 0600) < 0)
            return 2;
        if (strncmp(kept, "work/kept", 9) != 0 || strncmp(released, "work/released", 13) != 0)
            return 3;
        const TempFileEntry *newest = temp_file_registry();
        // The entry at the head is the file created last. It holds the absolute path, while the
        // caller's buffer holds the relative one.
        if (newest == nullptr || newest->path != first + "/" + released)
            return 4;
        if (chdir(second.c_str()) != 0)
            return 1;
        // These decoys have the same relative names as the registered files but lie under second.
        orvtest::write_file(kept, "second's own");
        orvtest::write_file(released, "second's own");
        // From here the text stands for a file under second, which is not registered, so the
        // release must fail and leave the decoy alone.
        if (temp_file_release(released, TF_UNLINK) != -1 || errno != ENOENT)
            return 5;
        if (chdir(first.c_str()) != 0 || temp_file_release(released, TF_UNLINK) != 0 ||
            access(released, F_OK) == 0)
            return 6;
        // The child ends in the wrong directory on purpose: removing "kept" by its relative path
        // would hit the decoy and leave the real file behind.
        if (chdir(second.c_str()) != 0)
            return 1;
        exit_now(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(list_dir(first + "/work"), std::vector<std::string>{});
    std::vector<std::string> names = list_dir(second + "/work");
    ASSERT_EQ(names.size(), 2u);
    for (const std::string &name : names)
        EXPECT_EQ(orvtest::read_file(second + "/work/" + name), "second's own") << name;
}

// Outside a chroot entered after the chdir the working directory has no
// name: a file kept by a relative path could not be found again, so none
// is made; an anonymous one, which nothing keeps, still is.
TEST(TempFile, RelativeDirectoryNeedsAWorkingDirectoryWithAName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for chroot";
    orvtest::TempDir top;
    std::string jail = top / "jail", work = top / "work";
    ASSERT_EQ(mkdir(jail.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    int code = orvtest::code_in_child([&] {
        // The order matters: the working directory is set to top first and the root is then moved
        // to jail below it, so the working directory lies outside the new root. "work" can still
        // be opened from there, but no absolute path leads to it.
        if (chdir(top.path().c_str()) != 0 || chroot(jail.c_str()) != 0)
            return 1;
        char path[256];
        errno = 0;
        if (temp_file_create("work", "named", path, 0600) != -1)
            return 2;
        // Saved at once, since the next creation may change errno.
        int error = errno;
        // The anonymous file must succeed, and neither attempt may leave an entry in the registry.
        if (temp_file_create("work", "anonymous", nullptr, 0) < 0 ||
            temp_file_registry() != nullptr)
            return 3;
        return error;
    });
    EXPECT_EQ(code, ENOENT);
    EXPECT_EQ(list_dir(work), std::vector<std::string>{});
}

// A file kept by a relative path is registered joined to the working
// directory, which must fit in PATH_MAX bytes with its terminator: one
// character short of PATH_MAX is made, kept and released by it; at PATH_MAX
// or beyond nothing is made, though the relative path alone could be opened.
TEST(TempFile, RelativeDirectoryJoinedToPathMaxCharactersIsRefused)
{
    orvtest::TempDir top;
    // Leaves about 200 bytes below PATH_MAX, which the prefix fills up to the exact length while
    // the file name stays within the usual 255 bytes. The real path is used because it is compared
    // with the result of getcwd.
    const std::string deep = make_deep_directory(orvtest::real_path(top.path()), PATH_MAX - 200);
    ASSERT_FALSE(deep.empty()) << strerror(errno);
    ASSERT_EQ(mkdir((deep + "/work").c_str(), 0755), 0);
    // "/work/" and the name characters add 6 + 5 = 11. If deep had 3896 characters, the base would
    // be 3907 and a joined length of 4095 would need a prefix of 188.
    const size_t joined_base = deep.size() + strlen("/work/") + 5;  // 5: the name's characters
    struct Case {
        size_t joined;
        int expected;
    } cases[] = {{PATH_MAX - 1, 0}, {PATH_MAX, ENAMETOOLONG}, {PATH_MAX + 1, ENAMETOOLONG}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.joined);
        const std::string prefix(c.joined - joined_base, 'p');
        int code = orvtest::code_in_child([&] {
            char cwd[PATH_MAX];
            // Confirms that the working directory reads back as deep; otherwise the computed
            // lengths would not be those the library sees.
            if (chdir(deep.c_str()) != 0 || getcwd(cwd, sizeof cwd) == nullptr || deep != cwd)
                return static_cast<int>(orvtest::kCannotSetUp);
            char path[PATH_MAX];
            if (c.expected != 0) {
                int failure = orvtest::child_failure_code(
                    [&] { return temp_file_create("work", prefix.c_str(), path, 0600); }, "");
                // A refused creation must also leave the registry empty, not merely return the
                // right error.
                return temp_file_registry() == nullptr ? failure
                                                       : static_cast<int>(orvtest::kWrong);
            }
            if (temp_file_create("work", prefix.c_str(), path, 0600) < 0)
                return errno;
            const TempFileEntry *entry = temp_file_registry();
            // The registered path must be the full joined one, although the file is reached here
            // through the short relative path.
            if (entry == nullptr || deep + "/" + path != entry->path || access(path, F_OK) != 0)
                return static_cast<int>(orvtest::kWrong);
            return temp_file_release(path, TF_UNLINK) == 0 ? 0 : errno;
        });
        EXPECT_EQ(code, c.expected) << orvtest::describe(code);
        // Holds for all three lengths: the accepted file was unlinked by its release, and the
        // refused ones must not leave a file behind.
        EXPECT_EQ(list_dir(deep + "/work"), std::vector<std::string>{});
    }
}
