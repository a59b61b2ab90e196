// SPDX-License-Identifier: MIT
// Pid files: the record, creation and takeover, locking against other
// processes, claims, the reader's rules, the per-process registry, the exit
// clean-up and interplay with other tools that read and write pid files.
#include "files/pidfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/pidfile_internal.h"
#include "process/signals.h"
#include "support/child.h"
#include "support/failure_check.h"
#include "support/proc.h"
#include "support/run.h"
#include "support/tools.h"

// Every open of the test program goes through here (see pidfile.cmake), so
// a test can see the flags the library opens its files with.
extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __wrap_open(const char *path, int flags, ...);

namespace {

struct OpenRecord {
    char path[PATH_MAX];
    int flags;
};
OpenRecord open_records[64];
std::atomic<int> open_record_count{0};
const char *open_watch_prefix = nullptr;  // null: record nothing

}  // namespace

extern "C" int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const char *prefix = open_watch_prefix;
    if (prefix != nullptr && strncmp(path, prefix, strlen(prefix)) == 0) {
        int n = open_record_count.fetch_add(1);
        if (n < 64) {
            snprintf(open_records[n].path, sizeof open_records[n].path, "%s", path);
            open_records[n].flags = flags;
        }
    }
    return __real_open(path, flags, mode);
}

// With ORVTEST_PIDFILE_CREATE set, this program is not a test program but
// a creator for the race tests: before main, it creates that pid file and
// ends with 0 or the failure's errno, without running exit handlers.
__attribute__((constructor)) static void run_as_pidfile_creator()
{
    const char *file = getenv("ORVTEST_PIDFILE_CREATE");
    if (file != nullptr)
        _exit(pidfile_ctl(file, PIDFILE_CREATE) == 0 ? 0 : errno);
}

namespace {

using namespace orvtest;

constexpr uid_t kNobody = 65534;

// Waits up to seconds for a descriptor of this process not in known that
// refers to path (also once the file is deleted); -1 if none came.
int wait_for_descriptor(const std::map<int, std::string> &known, const std::string &path,
                        double seconds)
{
    int found = -1;
    eventually(
        [&] {
            for (const auto &[fd, target] : open_fds(getpid())) {
                if (!known.count(fd) && (target == path || target == path + " (deleted)"))
                    found = fd;
            }
            return found >= 0;
        },
        seconds);
    return found;
}

int registry_length()
{
    int n = 0;
    for (const PidFileEntry *e = pidfile_registry(); e != nullptr; e = e->next)
        ++n;
    return n;
}

int owned_entries()
{
    int n = 0;
    for (const PidFileEntry *e = pidfile_registry(); e != nullptr; e = e->next)
        n += e->owner == getpid();
    return n;
}

class Pidfile : public ::testing::Test {
protected:
    // Each case normally runs in a process of its own; when several share
    // one, what a case still holds must not leak into the next.
    void TearDown() override
    {
        std::vector<std::string> held;
        for (const PidFileEntry *e = pidfile_registry(); e != nullptr; e = e->next) {
            if (e->owner == getpid())
                held.emplace_back(e->path);
        }
        for (const std::string &p : held)
            pidfile_ctl(p.c_str(), PIDFILE_REMOVE);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    TempDir temp_;
    std::string dir_ = real_path(temp_.path());
};

// ---------------------------------------------------------------- create

TEST_F(Pidfile, CreateWritesRecordWithModeLessUmask)
{
    const mode_t masks[] = {022, 077, 0, 0266};
    for (mode_t mask : masks) {
        SCOPED_TRACE(mask);
        std::string file = path("umask" + std::to_string(mask));
        mode_t previous = umask(mask);
        int rc = pidfile_ctl(file.c_str(), PIDFILE_CREATE);
        umask(previous);
        ASSERT_EQ(rc, 0) << strerror(errno);
        std::string content = read_file(file);
        EXPECT_EQ(content, record(getpid()));
        EXPECT_EQ(content.size(), 11u);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
        EXPECT_EQ(pidfile_read(file.c_str()), getpid());
        EXPECT_EQ(pidfile_ctl(file.c_str(), PIDFILE_REMOVE), 0);
    }
}

TEST_F(Pidfile, CreateTakesOverFileNamingNoLivingProcess)
{
    pid_t dead = dead_pid();
    std::string long_stale = record(dead) + "left over from a longer record\n";
    // Out of range: malformed, never its low 32 bits (pid 1, always there).
    std::string beyond = "4294967297\n";
    const std::string contents[] = {
        record(dead),         "",     "0\n", "         0\n", long_stale, "garbage",
        std::string(40, '7'), beyond,
    };
    for (const std::string &before : contents) {
        SCOPED_TRACE("previous content: \"" + before + "\"");
        std::string file = path("stale");
        write_file(file, before);
        ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0) << strerror(errno);
        EXPECT_EQ(read_file(file), record(getpid()));
        EXPECT_EQ(pidfile_read(file.c_str()), getpid());
        ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_REMOVE), 0);
    }
}

TEST_F(Pidfile, CreateRefusesFileNamingLivingProcess)
{
    LivingProcess other;
    ASSERT_GT(other.pid(), 0);
    std::string file = path("busy");
    const std::string contents[] = {record(other.pid()), std::to_string(other.pid()) + "\n"};
    for (const std::string &before : contents) {
        SCOPED_TRACE(before);
        write_file(file, before);
        expect_clean_failure([&] { return pidfile_ctl(file.c_str(), PIDFILE_CREATE); }, EBUSY,
                             file);
        EXPECT_EQ(read_file(file), before);
    }
    EXPECT_EQ(owned_entries(), 0);

    // A file this process holds already.
    std::string held = path("held");
    ASSERT_EQ(pidfile_ctl(held.c_str(), PIDFILE_CREATE), 0);
    expect_clean_failure([&] { return pidfile_ctl(held.c_str(), PIDFILE_CREATE); }, EBUSY, held);
    EXPECT_EQ(owned_entries(), 1);
}

// Our own id in a file that this process does not hold was written by an
// earlier process with that id (PID 1 of a restarted container, a script
// that wrote its own id and then executed us): a create takes it over.
// Once held, the file refuses a second create as before.
TEST_F(Pidfile, CreateTakesOverFileNamingThisProcessThatItDoesNotHold)
{
    std::string file = path("own-id");
    for (const std::string &before : {record(getpid()), std::to_string(getpid()) + "\n"}) {
        SCOPED_TRACE("previous content: \"" + before + "\"");
        write_file(file, before);
        ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0) << strerror(errno);
        EXPECT_EQ(read_file(file), record(getpid()));
        EXPECT_EQ(owned_entries(), 1);
        expect_clean_failure([&] { return pidfile_ctl(file.c_str(), PIDFILE_CREATE); }, EBUSY,
                             file);
        EXPECT_EQ(owned_entries(), 1);
        ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_REMOVE), 0);
    }
}

TEST_F(Pidfile, CreateAsUnprivilegedUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to an unprivileged user needs root";
    std::string existing = path("existing");
    const std::string stale = record(dead_pid());
    write_file(existing, stale);
    chmod(existing.c_str(), 0644);
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file;
        int expected;
    };
    // EEXIST, which the launcher takes for another instance's file, is for
    // an unwritable regular file only.
    const Case cases[] = {{existing, EEXIST}, {path("new"), EACCES}, {fifo, EACCES}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        int code = code_in_child([&] {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                return static_cast<int>(kCannotSetUp);
            if (access(dir_.c_str(), X_OK) != 0)
                return static_cast<int>(kCannotSetUp);
            return child_failure_code([&] { return pidfile_ctl(c.file.c_str(), PIDFILE_CREATE); },
                                      c.file);
        });
        if (code == kCannotSetUp)
            GTEST_SKIP() << "the test directory is not reachable as nobody";
        EXPECT_EQ(code, c.expected) << describe(code);
    }
    EXPECT_EQ(read_file(existing), stale);
    EXPECT_FALSE(file_exists(path("new")));
}

// A pid file is a regular file. A link at the path fails at once with
// ELOOP, and what it points to stays as it was (a dangling one is not
// followed either); a directory gives EISDIR and any other node EACCES,
// and none of them is taken for the EEXIST of an unwritable file; nothing
// waits for a FIFO. A read follows links but refuses the same nodes. A
// link among the directories above the file is no concern. Each call runs
// in a child, so one that hangs (with every signal blocked) is killed.
TEST_F(Pidfile, OnlyRegularFilesAreOpened)
{
    LivingProcess holder;
    ASSERT_GT(holder.pid(), 0);
    // A device: a null device of our own where nodes may be made here and
    // opened (no nodev mount), else the system's.
    auto openable = [](const std::string &node) {
        int fd = open(node.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    std::string device = path("device");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 || !openable(device))
        device = "/dev/null";
    ASSERT_TRUE(openable(device)) << device << ": " << strerror(errno);

    enum Op { kCreate, kClaim, kRead };
    const char *const op_names[] = {"create", "claim", "read"};
    // What a victim behind a link holds: for a create, 72 bytes that it
    // would take for stale and cut to one record; for a claim and a read,
    // the record of the process that they expect.
    auto victim_content = [&](Op op) {
        return op == kCreate ? std::string(71, 'v') + "\n" : record(holder.pid());
    };
    struct Kind {
        const char *name;
        // Makes the node for op under the name base; returns the pid path.
        std::function<std::string(const std::string &base, Op op)> make;
        int expected[3];  // by Op: an errno, or 0 for success
    };
    const Kind kinds[] = {
        {"link to a regular file",
         [&](const std::string &base, Op op) {
             write_file(base + "-victim", victim_content(op));
             symlink((base + "-victim").c_str(), base.c_str());
             return base;
         },
         {ELOOP, ELOOP, 0}},
        {"dangling link",
         [&](const std::string &base, Op) {
             symlink((base + "-victim").c_str(), base.c_str());
             return base;
         },
         {ELOOP, ELOOP, ENOENT}},
        {"FIFO",
         [&](const std::string &base, Op) {
             mkfifo(base.c_str(), 0600);
             return base;
         },
         {EACCES, EACCES, EACCES}},
        {"directory",
         [&](const std::string &base, Op) {
             mkdir(base.c_str(), 0700);
             return base;
         },
         {EISDIR, EISDIR, EISDIR}},
        {"character device",
         [&](const std::string &, Op) { return device; },
         {EACCES, EACCES, EACCES}},
        // A second name of a file elsewhere (made by anyone who may write
        // the directory): a create or claim as root would rewrite it.
        {"hard link to a regular file",
         [&](const std::string &base, Op op) {
             write_file(base + "-victim", victim_content(op));
             link((base + "-victim").c_str(), base.c_str());
             return base;
         },
         {EMLINK, EMLINK, 0}},
        {"file below a linked directory",
         [&](const std::string &base, Op op) {
             mkdir((base + "-real").c_str(), 0700);
             symlink((base + "-real").c_str(), base.c_str());
             if (op != kCreate)
                 write_file(base + "-real/pid", record(holder.pid()));
             return base + "/pid";
         },
         {0, 0, 0}},
    };
    int row = 0;
    for (const Kind &kind : kinds) {
        for (Op op : {kCreate, kClaim, kRead}) {
            SCOPED_TRACE(std::string(op_names[op]) + " of a " + kind.name);
            std::string base = path("node" + std::to_string(row++));
            std::string file = kind.make(base, op);
            struct stat before;
            ASSERT_EQ(lstat(file.c_str(), &before) == 0, op != kCreate || kind.expected[op] != 0);
            int code = code_in_child(
                [&] {
                    return child_failure_code(
                        [&]() -> int {
                            switch (op) {
                            case kCreate:
                                return pidfile_ctl(file.c_str(), PIDFILE_CREATE);
                            case kClaim:
                                return pidfile_ctl(file.c_str(), PIDFILE_CLAIM, holder.pid());
                            case kRead:
                                break;
                            }
                            pid_t got = pidfile_read(file.c_str());
                            if (got == -1 || got == holder.pid())
                                return got == -1 ? -1 : 0;
                            errno = EDOM;  // read back the wrong id
                            return -1;
                        },
                        file);
                },
                15);
            int expected =
                kind.expected[op] == 0 ? static_cast<int>(kSucceeded) : kind.expected[op];
            EXPECT_EQ(code, expected) << describe(code) << ", expected " << describe(expected);
            struct stat after;
            if (kind.expected[op] != 0) {
                ASSERT_EQ(lstat(file.c_str(), &after), 0) << "the node was removed";
                EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
            }
            if (file == base &&
                (S_ISLNK(before.st_mode) || (S_ISREG(before.st_mode) && before.st_nlink > 1))) {
                bool dangling = kind.expected[kRead] == ENOENT;
                EXPECT_EQ(file_exists(base + "-victim"), !dangling);
                if (!dangling) {
                    EXPECT_EQ(read_file(base + "-victim"), victim_content(op));
                }
            }
            if (op == kCreate && kind.expected[op] == 0) {
                EXPECT_EQ(read_file(file).size(), 11u);
            }
        }
    }
}

TEST_F(Pidfile, OpenFailurePassesErrnoOn)
{
    std::string file = path("missing-dir/pid");
    expect_clean_failure([&] { return pidfile_ctl(file.c_str(), PIDFILE_CREATE); }, ENOENT);
    write_file(path("plain"), "");
    std::string under_file = path("plain/pid");
    expect_clean_failure([&] { return pidfile_ctl(under_file.c_str(), PIDFILE_CREATE); }, ENOTDIR);
}

TEST_F(Pidfile, FailedWriteIsReportedAndNewFileRemoved)
{
    std::string file = path("limited");
    int code = code_in_child([&] {
        // Lets 5 of the 11 bytes through, then fails with EFBIG.
        struct rlimit limit = {5, 5};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return static_cast<int>(kCannotSetUp);
        int result =
            child_failure_code([&] { return pidfile_ctl(file.c_str(), PIDFILE_CREATE); }, file);
        if (owned_entries() != 0)
            return static_cast<int>(kWrong);
        return result;
    });
    EXPECT_EQ(code, EFBIG) << describe(code);
    EXPECT_FALSE(file_exists(file));
}

// ---------------------------------------------------------------- locking

TEST_F(Pidfile, LockHeldBeyondRetryWindowGivesBusy)
{
    if (find_tool("flock").empty())
        GTEST_SKIP() << "flock(1) is not installed";
    std::string file = path("locked");
    write_file(file, "");
    FlockHolder holder(file);
    ASSERT_TRUE(holder.locked());

    double start = now_seconds();
    FailureReport report =
        run_failing([&] { return pidfile_ctl(file.c_str(), PIDFILE_CREATE); }, "");
    double elapsed_ms = (now_seconds() - start) * 1e3;

    EXPECT_EQ(report.rc, -1);
    EXPECT_EQ(report.error, EBUSY);
    EXPECT_TRUE(report.fds_unchanged);
    EXPECT_TRUE(report.mask_unchanged);
    // Twenty pauses of 10 ms each cannot take less than 200 ms.
    EXPECT_GE(elapsed_ms, 195.0);
    EXPECT_LT(elapsed_ms, 20000.0);
    EXPECT_EQ(read_file(file), "");

    holder.finish();
    EXPECT_EQ(pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0) << strerror(errno);
    EXPECT_EQ(read_file(file), record(getpid()));
}

// While pidfile_ctl retries the lock, a thread acts on the descriptor it
// sees the call open: first checks that it is close-on-exec, then does what
// the test asks and lets the flock holder go.
struct LockWatcher {
    std::thread thread;
    std::atomic<int> seen_fd{-1};
    std::atomic<bool> close_on_exec{false};

    LockWatcher(const std::string &file, FlockHolder &holder, std::function<void()> then)
    {
        std::map<int, std::string> known = open_fds(getpid());
        thread = std::thread([this, file, known, &holder, then] {
            int fd = wait_for_descriptor(known, file, 20);
            if (fd >= 0) {
                int flags = fcntl(fd, F_GETFD);
                close_on_exec = flags >= 0 && (flags & FD_CLOEXEC);
                seen_fd = fd;
                then();
            }
            holder.let_go();
        });
    }
    void join() { thread.join(); }
};

TEST_F(Pidfile, LockReleasedWithinRetryWindowLetsCreateSucceed)
{
    if (find_tool("flock").empty())
        GTEST_SKIP() << "flock(1) is not installed";
    std::string file = path("briefly-locked");
    write_file(file, "");
    FlockHolder holder(file);
    ASSERT_TRUE(holder.locked());
    LockWatcher watcher(file, holder, [] {});
    int rc = pidfile_ctl(file.c_str(), PIDFILE_CREATE);
    int error = errno;
    watcher.join();
    ASSERT_GE(watcher.seen_fd.load(), 0) << "the create never opened the file";
    EXPECT_TRUE(watcher.close_on_exec);
    EXPECT_EQ(rc, 0) << strerror(error);
    EXPECT_EQ(read_file(file), record(getpid()));
}

TEST_F(Pidfile, FileDeletedBeforeLockIsCreatedAnew)
{
    if (find_tool("flock").empty())
        GTEST_SKIP() << "flock(1) is not installed";
    std::string file = path("deleted-under-lock");
    write_file(file, "");
    FlockHolder holder(file);
    ASSERT_TRUE(holder.locked());
    std::atomic<int> unlinked{-1};
    LockWatcher watcher(file, holder, [&] { unlinked = unlink(file.c_str()); });
    int rc = pidfile_ctl(file.c_str(), PIDFILE_CREATE);
    int error = errno;
    watcher.join();
    ASSERT_GE(watcher.seen_fd.load(), 0) << "the create never opened the file";
    ASSERT_EQ(unlinked.load(), 0);
    ASSERT_EQ(rc, 0) << strerror(error);
    // Written to the deleted file, the record would be lost.
    EXPECT_EQ(read_file(file), record(getpid()));
    EXPECT_EQ(pidfile_ctl(file.c_str(), PIDFILE_REMOVE), 0);
    EXPECT_FALSE(file_exists(file));
}

// A second name given to the file while the create waits for its lock is
// seen once it has the lock: nothing is written through it.
TEST_F(Pidfile, FileLinkedBeforeLockIsRefused)
{
    if (find_tool("flock").empty())
        GTEST_SKIP() << "flock(1) is not installed";
    std::string file = path("linked-under-lock"), other_name = path("other-name");
    const std::string content = "stale content of some other file\n";
    write_file(file, content);
    FlockHolder holder(file);
    ASSERT_TRUE(holder.locked());
    std::atomic<int> linked{-1};
    LockWatcher watcher(file, holder, [&] { linked = link(file.c_str(), other_name.c_str()); });
    int rc = pidfile_ctl(file.c_str(), PIDFILE_CREATE);
    int error = errno;
    watcher.join();
    ASSERT_GE(watcher.seen_fd.load(), 0) << "the create never opened the file";
    ASSERT_EQ(linked.load(), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EMLINK) << strerror(error);
    EXPECT_EQ(read_file(other_name), content);
    EXPECT_EQ(owned_entries(), 0);
}

// A creator that has made the empty file and stalls before its lock loses
// it to a second creator, which takes the empty file over and writes its
// record. The first then finds that process alive and fails, and must not
// delete the file it made, which is the winner's now. The stall: strace
// makes the first flock of a creator (this program run as one, see above)
// fail with EINTR, which it retries, and stops it there with SIGSTOP; the
// trace on the tracer's standard error says when it has stopped.
TEST_F(Pidfile, CreatorStalledBeforeItsLockLeavesTheWinnersFile)
{
    std::string why;
    if (!strace_usable(&why))
        GTEST_SKIP() << why;
    std::string strace = find_tool("strace");
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string file = path("stalled.pid");
    int trace[2];
    ASSERT_EQ(pipe2(trace, O_CLOEXEC), 0);

    pid_t tracer = fork();
    if (tracer == 0) {
        dup2(trace[1], 2);
        setenv("ORVTEST_PIDFILE_CREATE", file.c_str(), 1);
        execl(strace.c_str(), "strace", "-f", "-qq", "-o", "/dev/stderr", "-e", "trace=flock", "-e",
              "inject=flock:error=EINTR:signal=SIGSTOP:when=1", "--", self,
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(trace[1]);
    ASSERT_GT(tracer, 0);
    // "<pid> --- stopped by SIGSTOP ---"
    pid_t creator = -1;
    std::string line;
    while (creator < 0 && !(line = read_line(trace[0], 30000)).empty()) {
        if (line.find("--- stopped by SIGSTOP ---") != std::string::npos)
            creator = static_cast<pid_t>(atol(line.c_str()));
    }
    bool stalled_with_file = creator > 0 && file_exists(file) && read_file(file).empty();
    int won = stalled_with_file ? pidfile_ctl(file.c_str(), PIDFILE_CREATE) : -1;
    int error = errno;
    std::string winners = read_file(file);
    if (creator > 0)
        kill(creator, SIGCONT);
    // The trace pipe stays open until the tracer has ended: a tracer that
    // cannot write would end and leave the creator stopped.
    std::optional<int> status = orvtest::wait_child(tracer, 30);
    if (!status) {
        if (creator > 0)
            kill(creator, SIGKILL);
        kill(tracer, SIGKILL);
        waitpid(tracer, nullptr, 0);
    }
    close(trace[0]);

    ASSERT_TRUE(stalled_with_file) << "the creator did not stop at its lock with a new, empty file";
    ASSERT_EQ(won, 0) << strerror(error);
    ASSERT_EQ(winners, record(getpid()));
    ASSERT_TRUE(status) << "the stalled creator did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), EBUSY) << strerror(WEXITSTATUS(*status));
    EXPECT_EQ(read_file(file), record(getpid())) << "the winner's file was deleted";
}

TEST_F(Pidfile, RaceOf32CreatorsHasOneWinner)
{
    constexpr int kRacers = 32;
    std::string file = path("race");
    int go[2], stay[2], results[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stay, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
    struct Result {
        pid_t pid;
        int rc;
        int error;
    };
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(stay[1]);
            close(results[0]);
            char c;
            while (read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            Result r{getpid(), pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0};
            r.error = errno;
            if (write(results[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
                _exit(1);
            // Alive until every racer has reported, so no winner dies early
            // and makes the file free for a late one.
            while (read(stay[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        racers.push_back(pid);
    }
    close(go[0]);
    close(stay[0]);
    close(results[1]);
    close(go[1]);  // every racer reads end of file at once

    std::vector<Result> reports;
    while (reports.size() < kRacers) {
        struct pollfd p = {results[0], POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            break;
        Result r;
        if (read(results[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            break;
        reports.push_back(r);
    }
    std::string content = read_file(file);
    close(stay[1]);
    for (pid_t pid : racers)
        waitpid(pid, nullptr, 0);
    close(results[0]);

    ASSERT_EQ(reports.size(), static_cast<size_t>(kRacers));
    pid_t winner = -1;
    int winners = 0;
    for (const Result &r : reports) {
        if (r.rc == 0) {
            ++winners;
            winner = r.pid;
        } else {
            EXPECT_EQ(r.error, EBUSY) << "racer " << r.pid << ": " << strerror(r.error);
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(content, record(winner));
}

// ---------------------------------------------------------------- claim

TEST_F(Pidfile, ClaimTakesOverOnlyFromExpectedLivingProcess)
{
    LivingProcess holder;
    ASSERT_GT(holder.pid(), 0);
    std::string file = path("claimed");
    const int claims[] = {PIDFILE_CLAIM, PIDFILE_CLAIM | PIDFILE_CREATE};
    for (int operation : claims) {
        SCOPED_TRACE(operation);
        write_file(file, record(holder.pid()));
        ASSERT_EQ(pidfile_ctl(file.c_str(), operation, holder.pid()), 0) << strerror(errno);
        EXPECT_EQ(read_file(file), record(getpid()));
        ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_RELEASE), 0);
    }

    expect_clean_failure(
        [&] { return pidfile_ctl(path("absent").c_str(), PIDFILE_CLAIM, holder.pid()); }, ENOENT);
    EXPECT_FALSE(file_exists(path("absent")));

    pid_t dead = dead_pid();
    struct Case {
        std::string content;
        pid_t expected;
    };
    const Case refused[] = {
        {record(holder.pid()), getpid()},  // names another process
        {record(getpid()), holder.pid()},
        {record(dead), dead},  // expected process has gone
        {"", holder.pid()},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.content);
        write_file(file, c.content);
        expect_clean_failure([&] { return pidfile_ctl(file.c_str(), PIDFILE_CLAIM, c.expected); },
                             EBUSY, file);
        EXPECT_EQ(read_file(file), c.content);
    }
    EXPECT_EQ(owned_entries(), 0);
}

// ---------------------------------------------------------------- reader

TEST_F(Pidfile, ReaderAcceptsOnlyWellFormedLiveIds)
{
    pid_t self = getpid();
    std::string id = std::to_string(self);
    char octal[32];
    snprintf(octal, sizeof octal, "0%o\n", static_cast<unsigned>(self));
    std::string padded35 = std::string(35 - id.size() - 1, ' ') + id + "\n";
    std::string padded36 = " " + padded35;
    struct Case {
        std::string content;
        pid_t expected;  // -1: ESRCH
    };
    const Case cases[] = {
        {record(self), self},
        {id, self},                    // no newline
        {"  " + id + "\n34\n", self},  // a further line after the number
        {"\n\n" + id + "\n", self},
        {octal, self},
        {padded35, self},
        {padded36, -1},  // over-long, whatever it holds
        {std::string(100, ' ') + id, -1},
        {id + " 34", -1},  // blank inside the number
        {id + " ", -1},    // trailing blank
        {"0x10", -1},
        {id + "a", -1},
        {"-" + id, -1},
        {"09\n", -1},  // 9 is no octal digit
        {"", -1},
        {"\n  \n", -1},
        {"0\n", -1},  // names no process
        {"         0\n", -1},
        // Above the largest id: never cut to 32 bits, which would read
        // 4294967297 as 1 (init, always there) and 2147483648 as negative.
        {"2147483648\n", -1},
        {"4294967295\n", -1},
        {"4294967297\n", -1},
        {"020000000001\n", -1},  // octal 2^31 + 1
        {"99999999999999999999999999\n", -1},
        {record(dead_pid()), -1},
        {std::string("1") + '\0' + "\n", -1},
    };
    std::string file = path("read");
    for (const Case &c : cases) {
        SCOPED_TRACE("content: \"" + c.content + "\"");
        write_file(file, c.content);
        errno = 0;
        pid_t got = pidfile_read(file.c_str());
        EXPECT_EQ(got, c.expected);
        if (c.expected == -1) {
            EXPECT_EQ(errno, ESRCH) << strerror(errno);
        }
    }
}

TEST_F(Pidfile, ReaderErrors)
{
    errno = 0;
    EXPECT_EQ(pidfile_read(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(pidfile_read(path("absent").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(pidfile_read_fd(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Pidfile, ReadFdStartsAtCurrentOffset)
{
    std::string file = path("offset");
    write_file(file, "xx" + record(getpid()));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pidfile_read_fd(fd), -1);
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(pidfile_read_fd(fd), getpid());
    close(fd);
}

TEST_F(Pidfile, EveryDescriptorOpenedIsCloseOnExec)
{
    LivingProcess holder;
    std::string fresh = path("fresh"), stale = path("stale"), claimed = path("claimed");
    write_file(stale, record(dead_pid()));
    write_file(claimed, record(holder.pid()));
    std::string prefix = dir_ + "/";
    open_watch_prefix = prefix.c_str();
    int created = pidfile_ctl(fresh.c_str(), PIDFILE_CREATE);
    int taken_over = pidfile_ctl(stale.c_str(), PIDFILE_CREATE);
    int claim = pidfile_ctl(claimed.c_str(), PIDFILE_CLAIM, holder.pid());
    pid_t read_back = pidfile_read(fresh.c_str());
    open_watch_prefix = nullptr;
    EXPECT_EQ(created, 0);
    EXPECT_EQ(taken_over, 0);
    EXPECT_EQ(claim, 0);
    EXPECT_EQ(read_back, getpid());

    // One open for the new file, two for the takeover, one each for the
    // claim and the read.
    int count = open_record_count.load();
    ASSERT_EQ(count, 5) << "the opens were not seen";
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(open_records[i].flags & O_CLOEXEC)
            << open_records[i].path << " opened with flags " << std::oct << open_records[i].flags;
    }
}

// ---------------------------------------------------------------- operations

TEST_F(Pidfile, RejectsBadOperationWordsAndNullPath)
{
    int entries_before = registry_length();
    std::string file = path("never");
    const int remove = PIDFILE_REMOVE, create = PIDFILE_CREATE, release = PIDFILE_RELEASE,
              claim = PIDFILE_CLAIM;
    // No operation; a create with a forget; a claim with a forget; every
    // bit; bits beside the four; words out of range.
    const int refused[] = {0,
                           remove | create,
                           create | release,
                           remove | create | release,
                           remove | claim,
                           remove | create | claim,
                           release | claim,
                           remove | create | release | claim,
                           16,
                           64,
                           -1,
                           INT_MAX,
                           INT_MIN};
    for (int operation : refused) {
        SCOPED_TRACE(operation);
        expect_clean_failure([&] { return pidfile_ctl(file.c_str(), operation, getpid()); },
                             EINVAL);
        EXPECT_FALSE(file_exists(file));
    }
    for (int operation : {PIDFILE_CREATE, PIDFILE_REMOVE, PIDFILE_RELEASE, PIDFILE_CLAIM}) {
        SCOPED_TRACE(operation);
        expect_clean_failure([&] { return pidfile_ctl(nullptr, operation, getpid()); }, EINVAL);
    }
    EXPECT_EQ(registry_length(), entries_before);
}

TEST_F(Pidfile, ForgetNeedsAnEntryOfThisProcess)
{
    std::string mine = path("mine"), other = path("other");
    write_file(other, record(dead_pid()));
    const int forgets[] = {PIDFILE_REMOVE, PIDFILE_RELEASE, PIDFILE_REMOVE | PIDFILE_RELEASE};
    for (int operation : forgets) {
        SCOPED_TRACE(operation);
        expect_clean_failure([&] { return pidfile_ctl(other.c_str(), operation); }, ENOENT);
    }
    ASSERT_EQ(pidfile_ctl(mine.c_str(), PIDFILE_CREATE), 0);
    expect_clean_failure([&] { return pidfile_ctl(other.c_str(), PIDFILE_REMOVE); }, ENOENT);
    // Only the exact path matches.
    std::string prefix = mine.substr(0, mine.size() - 1);
    expect_clean_failure([&] { return pidfile_ctl(prefix.c_str(), PIDFILE_REMOVE); }, ENOENT);
    EXPECT_TRUE(file_exists(other));
    EXPECT_TRUE(file_exists(mine));
}

TEST_F(Pidfile, ReleaseLeavesFileAndRemoveDeletesIt)
{
    struct Case {
        int operation;
        bool file_stays;
    };
    const Case cases[] = {
        {PIDFILE_RELEASE, true},
        {PIDFILE_RELEASE | PIDFILE_REMOVE, true},
        {PIDFILE_REMOVE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        std::string file = path("forget" + std::to_string(c.operation));
        ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0);
        ASSERT_EQ(pidfile_ctl(file.c_str(), c.operation), 0) << strerror(errno);
        EXPECT_EQ(file_exists(file), c.file_stays);
        if (c.file_stays) {
            EXPECT_EQ(read_file(file), record(getpid()));
        }
        expect_clean_failure([&] { return pidfile_ctl(file.c_str(), c.operation); }, ENOENT);
    }
    EXPECT_EQ(owned_entries(), 0);
}

TEST_F(Pidfile, RemoveDeletesWhateverTheFileHoldsByNow)
{
    std::string file = path("replaced");
    ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0);
    write_file(file, record(dead_pid()));
    ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_REMOVE), 0);
    EXPECT_FALSE(file_exists(file));
}

// ---------------------------------------------------------------- registry

TEST_F(Pidfile, RepeatedCyclesReuseOneEntry)
{
    std::string file = path("cycled");
    int entries_before = registry_length();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0) << "cycle " << i;
        if (i % 2 == 0) {
            ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_RELEASE), 0);
            ASSERT_EQ(unlink(file.c_str()), 0);
        } else {
            ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_REMOVE), 0);
        }
    }
    // One new entry at most: none when an earlier free one fits.
    EXPECT_LE(registry_length() - entries_before, 1);
    EXPECT_EQ(owned_entries(), 0);
}

TEST_F(Pidfile, FreeEntriesAreReusedWhenThePathFits)
{
    if (registry_length() != 0)
        GTEST_SKIP() << "counting entries needs a process whose registry is empty";
    std::string longer = path("a-rather-long-name"), shorter = path("short"),
                other_short = path("other"), longest = path("the-longest-name-of-them-all");
    ASSERT_EQ(pidfile_ctl(longer.c_str(), PIDFILE_CREATE), 0);
    ASSERT_EQ(pidfile_ctl(shorter.c_str(), PIDFILE_CREATE), 0);
    EXPECT_EQ(registry_length(), 2);  // an owned entry is never reused
    ASSERT_EQ(pidfile_ctl(longer.c_str(), PIDFILE_REMOVE), 0);
    ASSERT_EQ(pidfile_ctl(other_short.c_str(), PIDFILE_CREATE), 0);
    EXPECT_EQ(registry_length(), 2);
    // The free entry of the short path is too small for the longest one.
    ASSERT_EQ(pidfile_ctl(shorter.c_str(), PIDFILE_REMOVE), 0);
    ASSERT_EQ(pidfile_ctl(longest.c_str(), PIDFILE_CREATE), 0);
    EXPECT_EQ(registry_length(), 3);
    EXPECT_EQ(owned_entries(), 2);
    ASSERT_EQ(pidfile_ctl(shorter.c_str(), PIDFILE_CREATE), 0);
    EXPECT_EQ(registry_length(), 3);
    EXPECT_EQ(owned_entries(), 3);

    // A failed create leaves its new entry free, for the next one to take.
    LivingProcess other;
    std::string busy = path("busy");
    write_file(busy, record(other.pid()));
    EXPECT_EQ(pidfile_ctl(busy.c_str(), PIDFILE_CREATE), -1);
    EXPECT_EQ(registry_length(), 4);
    EXPECT_EQ(owned_entries(), 3);
    ASSERT_EQ(pidfile_ctl(path("next").c_str(), PIDFILE_CREATE), 0);
    EXPECT_EQ(registry_length(), 4);
    EXPECT_EQ(owned_entries(), 4);
    for (const std::string &file : {other_short, longest, shorter, path("next")})
        EXPECT_EQ(read_file(file), record(getpid())) << file;
}

// ---------------------------------------------------------------- exit

// The two ways out that run the exit-handler stack.
struct ExitWay {
    const char *name;
    void (*leave)();
};
const ExitWay kExitWays[] = {
    {"exit", [] { exit(0); }},
    {"exit_now", [] { exit_now(0); }},
};

TEST_F(Pidfile, ExitCleanUpDeletesOnlyFilesStillOwned)
{
    for (const ExitWay &way : kExitWays) {
        const std::string name = way.name;
        SCOPED_TRACE(name);
        std::string released = path(name + "-released");
        std::string removed = path(name + "-removed");
        std::string held = path(name + "-held");
        std::string claimed = path(name + "-claimed");
        LivingProcess previous;
        write_file(claimed, record(previous.pid()));
        int code = code_in_child([&] {
            if (pidfile_ctl(released.c_str(), PIDFILE_CREATE) != 0 ||
                pidfile_ctl(removed.c_str(), PIDFILE_CREATE) != 0 ||
                pidfile_ctl(held.c_str(), PIDFILE_CREATE) != 0 ||
                pidfile_ctl(claimed.c_str(), PIDFILE_CLAIM, previous.pid()) != 0 ||
                pidfile_ctl(released.c_str(), PIDFILE_RELEASE) != 0 ||
                pidfile_ctl(removed.c_str(), PIDFILE_REMOVE) != 0)
                return static_cast<int>(kWrong);
            if (file_exists(removed) || !file_exists(held))
                return static_cast<int>(kWrong);
            way.leave();
            return static_cast<int>(kWrong);
        });
        ASSERT_EQ(code, 0);
        EXPECT_TRUE(file_exists(released));
        EXPECT_FALSE(file_exists(removed));
        EXPECT_FALSE(file_exists(held));
        EXPECT_FALSE(file_exists(claimed));
    }
}

// The exit clean-up deletes a file it owns while the file holds this
// process's record, names a process that has gone (an engine that took it
// over and has been reaped) or is malformed. It leaves one that another
// living process has made its own since, one that a creator has just made
// and not yet filled, and a node it may not read (without waiting for a
// FIFO). Both ways out: exit, and exit_now from a signal handler.
TEST_F(Pidfile, ExitCleanUpLeavesFilesNoLongerThisProcesss)
{
    LivingProcess successor;
    ASSERT_GT(successor.pid(), 0);
    const std::string dead = record(dead_pid());
    const std::string successors = record(successor.pid());
    const std::string rewritten = std::to_string(successor.pid()) + "\n";
    struct Case {
        const char *name;
        std::function<void(const std::string &file)> change;  // after the create
        bool stays;
        std::string content;  // of a regular file that stays
    };
    auto rewrite = [](const std::string &content) {
        return [content](const std::string &file) { write_file(file, content); };
    };
    const Case cases[] = {
        {"still this process's record", [](const std::string &) {}, false, ""},
        {"re-created by a living successor",
         [&](const std::string &file) {
             unlink(file.c_str());
             write_file(file, successors);
         },
         true, successors},
        {"rewritten by a living process as start-stop-daemon writes", rewrite(rewritten), true,
         rewritten},
        {"emptied", rewrite(""), true, ""},
        {"a FIFO in its place",
         [](const std::string &file) {
             unlink(file.c_str());
             mkfifo(file.c_str(), 0600);
         },
         true, ""},
        {"names a process that has gone", rewrite(dead), false, ""},
        {"names no process", rewrite("0\n"), false, ""},
        {"malformed", rewrite("garbage\n"), false, ""},
    };
    const ExitWay ways[] = {
        {"exit", [] { exit(0); }},
        {"exit_now in a signal handler",
         [] {
             signal(SIGUSR1, [](int) { exit_now(0); });
             raise(SIGUSR1);
         }},
    };
    int row = 0;
    for (const ExitWay &way : ways) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", left by " + way.name);
            std::string file = path("cleanup" + std::to_string(row++));
            int code = code_in_child(
                [&] {
                    if (pidfile_ctl(file.c_str(), PIDFILE_CREATE) != 0)
                        return static_cast<int>(kWrong);
                    c.change(file);
                    way.leave();
                    return static_cast<int>(kWrong);
                },
                15);
            ASSERT_EQ(code, 0) << describe(code);
            EXPECT_EQ(file_exists(file), c.stays);
            struct stat st;
            if (c.stays && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(read_file(file), c.content);
            }
        }
    }
}

TEST_F(Pidfile, ForkedChildLeavesParentsFilesAlone)
{
    std::string parents = path("parent-owned-path");
    std::string childs = path("child");
    ASSERT_EQ(pidfile_ctl(parents.c_str(), PIDFILE_CREATE), 0);
    pid_t parent = getpid();
    int entries_before = registry_length();
    int code = code_in_child([&] {
        // The parent's entry is not the child's to forget.
        if (pidfile_ctl(parents.c_str(), PIDFILE_REMOVE) != -1 || errno != ENOENT)
            return 1;
        if (pidfile_ctl(parents.c_str(), PIDFILE_RELEASE) != -1 || errno != ENOENT)
            return 2;
        // The file names a living process, the parent.
        if (pidfile_ctl(parents.c_str(), PIDFILE_CREATE) != -1 || errno != EBUSY)
            return 3;
        if (pidfile_ctl(childs.c_str(), PIDFILE_CREATE) != 0)
            return 4;
        // It may reuse the parent's entry for a file of its own.
        if (registry_length() != entries_before || owned_entries() != 1)
            return 5;
        exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(parents), record(parent));
    EXPECT_FALSE(file_exists(childs));
    EXPECT_EQ(owned_entries(), 1);
    EXPECT_EQ(pidfile_ctl(parents.c_str(), PIDFILE_REMOVE), 0);
    EXPECT_FALSE(file_exists(parents));
}

// ---------------------------------------------------------------- relative paths

// A daemon registers run/my.pid and then moves to another directory, which
// holds a run/my.pid of its own (a stale record the clean-up would delete
// if it looked there). The registered file goes at exit; the other stays,
// and the same relative text names it, not this process's entry.
TEST_F(Pidfile, RelativePathNamesTheSameFileAfterAChdir)
{
    const std::string stale = record(dead_pid());
    for (const ExitWay &way : kExitWays) {
        SCOPED_TRACE(way.name);
        std::string first = path(std::string(way.name) + "-first");
        std::string second = path(std::string(way.name) + "-second");
        for (const std::string &dir : {first, second}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir + "/run").c_str(), 0755), 0);
        }
        write_file(second + "/run/my.pid", stale);
        int code = code_in_child([&] {
            if (chdir(first.c_str()) != 0)
                return static_cast<int>(kCannotSetUp);
            if (pidfile_ctl("run/my.pid", PIDFILE_CREATE) != 0)
                return errno;
            const PidFileEntry *entry = pidfile_registry();
            if (entry == nullptr || first + "/run/my.pid" != entry->path)
                return 10;
            if (chdir(second.c_str()) != 0)
                return static_cast<int>(kCannotSetUp);
            if (pidfile_ctl("run/my.pid", PIDFILE_REMOVE) != -1 || errno != ENOENT)
                return 11;
            if (pidfile_ctl("run/my.pid", PIDFILE_RELEASE) != -1 || errno != ENOENT)
                return 12;
            // Taken over as stale: a file of its own, registered there.
            if (pidfile_ctl("run/my.pid", PIDFILE_CREATE) != 0)
                return 13;
            if (pidfile_ctl("run/my.pid", PIDFILE_RELEASE) != 0)
                return 14;
            if (chdir("/") != 0)
                return static_cast<int>(kCannotSetUp);
            way.leave();
            return static_cast<int>(kWrong);
        });
        ASSERT_EQ(code, 0) << describe(code);
        EXPECT_FALSE(file_exists(first + "/run/my.pid"));
        // Released, so left: with the record of the child that took it.
        EXPECT_TRUE(file_exists(second + "/run/my.pid"));
        EXPECT_NE(read_file(second + "/run/my.pid"), stale);
    }
}

// Where the working directory has no name from the root (outside a chroot
// entered after it), a relative path could not be kept: the call fails
// with getcwd's error, though an open by the relative path would work.
TEST_F(Pidfile, RelativePathNeedsAWorkingDirectoryWithAName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for chroot";
    std::string jail = path("jail");
    ASSERT_EQ(mkdir(jail.c_str(), 0755), 0);
    std::string outside = path("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    int code = code_in_child([&] {
        if (chdir(outside.c_str()) != 0 || chroot(jail.c_str()) != 0)
            return static_cast<int>(kCannotSetUp);
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            return static_cast<int>(kCannotSetUp);
        int rc = child_failure_code([] { return pidfile_ctl("my.pid", PIDFILE_CREATE); }, "");
        return owned_entries() == 0 ? rc : static_cast<int>(kWrong);
    });
    EXPECT_EQ(code, ENOENT) << describe(code);
    EXPECT_FALSE(file_exists(outside + "/my.pid"));
}

// The registry keeps a relative path joined to the working directory, so
// the joined path must fit in PATH_MAX bytes with its terminator: one
// character short of PATH_MAX is created, kept and removed by it; at
// PATH_MAX or beyond the call fails before anything is made, though the
// relative name alone could be opened.
TEST_F(Pidfile, RelativePathJoinedToPathMaxCharactersIsRefused)
{
    const std::string deep = make_deep_directory(dir_, PATH_MAX - 200);
    ASSERT_FALSE(deep.empty()) << strerror(errno);
    const size_t joined_base = deep.size() + 1;  // with the "/"
    struct Case {
        size_t joined;
        int expected;
    } cases[] = {{PATH_MAX - 1, 0}, {PATH_MAX, ENAMETOOLONG}, {PATH_MAX + 1, ENAMETOOLONG}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.joined);
        const std::string name(c.joined - joined_base, 'p');
        int code = code_in_child([&] {
            char cwd[PATH_MAX];
            if (chdir(deep.c_str()) != 0 || getcwd(cwd, sizeof cwd) == nullptr || deep != cwd)
                return static_cast<int>(kCannotSetUp);
            if (c.expected != 0) {
                int rc = child_failure_code(
                    [&] { return pidfile_ctl(name.c_str(), PIDFILE_CREATE); }, "");
                return owned_entries() == 0 ? rc : static_cast<int>(kWrong);
            }
            if (pidfile_ctl(name.c_str(), PIDFILE_CREATE) != 0)
                return errno;
            const PidFileEntry *entry = pidfile_registry();
            if (entry == nullptr || deep + "/" + name != entry->path ||
                pidfile_read(name.c_str()) != getpid())
                return static_cast<int>(kWrong);
            return pidfile_ctl(name.c_str(), PIDFILE_REMOVE) == 0 ? 0 : errno;
        });
        EXPECT_EQ(code, c.expected) << describe(code);
        EXPECT_EQ(list_dir(deep), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- peers

TEST_F(Pidfile, PeersAcceptFileOfRunningHolder)
{
    std::string ssd = find_tool("start-stop-daemon"), pgrep = find_tool("pgrep");
    if (ssd.empty() || pgrep.empty())
        GTEST_SKIP() << "start-stop-daemon or pgrep is not installed";
    std::string file = path("peer.pid");
    ASSERT_EQ(pidfile_ctl(file.c_str(), PIDFILE_CREATE), 0);

    orvtest::RunResult status = run_tool({ssd, "--status", "--pidfile", file});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    orvtest::RunResult found = run_tool({pgrep, "-F", file});
    EXPECT_EQ(found.exit_code(), 0) << found.err;
    EXPECT_EQ(found.out, std::to_string(getpid()) + "\n");

    // The same file naming a process that has gone: the peers say so.
    write_file(file, record(dead_pid()));
    status = run_tool({ssd, "--status", "--pidfile", file});
    EXPECT_EQ(status.exit_code(), 1) << status.err;  // dead, pid file exists
    found = run_tool({pgrep, "-F", file});
    EXPECT_EQ(found.exit_code(), 1);
}

TEST_F(Pidfile, ReadsAndClaimsFileMadeByStartStopDaemon)
{
    std::string ssd = find_tool("start-stop-daemon");
    if (ssd.empty())
        GTEST_SKIP() << "start-stop-daemon is not installed";
    std::string file = path("made.pid");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // Without --background it writes its own id and then executes the
        // program in the same process.
        execl(ssd.c_str(), ssd.c_str(), "--start", "--make-pidfile", "--pidfile", file.c_str(),
              "--exec", "/bin/sh", "--", "-c", "echo ready; exec sleep 60",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    ASSERT_GT(pid, 0);
    std::string line = read_line(out[0], 20000);
    close(out[0]);
    std::string content = read_file(file);
    pid_t read_back = pidfile_read(file.c_str());
    int claimed = pidfile_ctl(file.c_str(), PIDFILE_CLAIM, pid);
    std::string after_claim = read_file(file);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    ASSERT_EQ(line, "ready");
    EXPECT_EQ(content, std::to_string(pid) + "\n");
    EXPECT_EQ(read_back, pid);
    EXPECT_EQ(claimed, 0) << strerror(errno);
    EXPECT_EQ(after_claim, record(getpid()));
}

}  // namespace
