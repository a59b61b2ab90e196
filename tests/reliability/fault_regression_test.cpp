// SPDX-License-Identifier: MIT
// Faults found by the system-call sweep, each made to happen on purpose:
// a seccomp filter in a child process makes the one call fail, and the
// library's answer to it is checked there.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/pidfile.h"
#include "process/environment.h"
#include "support/child.h"
#include "support/run.h"
#include "support/seccomp.h"

namespace {

using namespace orvtest;

// A block that fails changed nothing, so the restore that follows must
// not change anything either: before, it installed whatever the saved set
// held, which after a failed call is garbage.
TEST(FaultRegression, FailedBlockKeepsTheMaskInForce)
{
    std::string verdict = check_in_child([] {
        sigset_t usr1, before;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_SETMASK, &usr1, nullptr);
        sigprocmask(SIG_BLOCK, nullptr, &before);
        if (!fail_system_call(SYS_rt_sigprocmask, SIG_BLOCK, true, EINVAL))
            return std::string("no seccomp filter: ") + strerror(errno);
        sigset_t saved;
        memset(&saved, 0xff, sizeof saved);
        errno = 0;
        int blocked = block_all_signals(&saved);
        int error = errno;
        restore_signal_mask(&saved);
        sigset_t after;
        sigprocmask(SIG_BLOCK, nullptr, &after);
        if (blocked != -1 || error != EINVAL)
            return "block_all_signals gave " + std::to_string(blocked) + " with errno " +
                   std::to_string(error);
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&before, s) != sigismember(&after, s))
                return "signal " + std::to_string(s) +
                       " changed its blocking across a failed block and restore";
        }
        return std::string();
    });
    EXPECT_EQ(verdict, "");
}

// The pid file's descriptor inside pidfile_ctl is the lowest free one.
int next_descriptor()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// An unreadable pid file may still name a living holder: a read error
// fails the create instead of counting as "names nobody" and taking the
// file over.
TEST(FaultRegression, ReadErrorDoesNotTakeOverTheFile)
{
    TempDir dir;
    std::string path = dir / "held.pid";
    std::string holder = record(getpid());  // this test process: alive
    write_file(path, holder);
    std::string verdict = check_in_child([&] {
        if (!fail_system_call(SYS_read, next_descriptor(), false, EIO))
            return std::string("no seccomp filter: ") + strerror(errno);
        errno = 0;
        int result = pidfile_ctl(path.c_str(), PIDFILE_CREATE);
        int error = errno;
        if (result != -1)
            return std::string("the create succeeded over an unreadable file");
        if (error != EIO)
            return "errno " + std::to_string(error) + ", not the read's EIO";
        return std::string();
    });
    EXPECT_EQ(verdict, "");
    EXPECT_EQ(read_file(path), holder) << "the holder's record was overwritten";
}

// A create that made the file itself and then fails removes it again, so
// the failed claim leaves no file behind; but only while it can tell that
// the file is still its own: that the path names the file it made (by the
// status it took right after the open) and that the file holds nothing but
// all or part of its own record. Whatever keeps it from telling leaves the
// file, which is empty and so taken over by the next create: deleting it
// could delete a winner's file that took the empty one over.
TEST(FaultRegression, FailedCreateRemovesTheFileItMadeOnlyWhileItCanTellItsOwn)
{
    struct Fault {
        int nr;
        bool on_descriptor;  // else on a path (AT_FDCWD)
        int error;
    };
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        int expected;
        bool removed;
    };
    const Case cases[] = {
        {"read fails", {{SYS_read, true, EIO}}, EIO, true},
        {"status of the new file unknown",
         {{SYS_newfstatat, true, ENOMEM}, {SYS_fstat, true, ENOMEM}},
         ENOMEM,
         false},
        {"read fails, the path cannot be looked at",
         {{SYS_read, true, EIO}, {SYS_newfstatat, false, ENOMEM}},
         EIO,
         false},
        {"read fails, the content cannot be read again",
         {{SYS_read, true, EIO}, {SYS_pread64, true, EIO}},
         EIO,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "new.pid";
        std::string verdict = check_in_child([&] {
            int fd = next_descriptor();
            for (const Fault &f : c.faults) {
                if (!fail_system_call(f.nr, f.on_descriptor ? fd : AT_FDCWD, false, f.error))
                    return std::string("no seccomp filter: ") + strerror(errno);
            }
            errno = 0;
            int result = pidfile_ctl(path.c_str(), PIDFILE_CREATE);
            int error = errno;
            if (result != -1 || error != c.expected)
                return "pidfile_ctl gave " + std::to_string(result) + " with errno " +
                       std::to_string(error);
            return std::string();
        });
        EXPECT_EQ(verdict, "");
        EXPECT_EQ(file_exists(path), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(read_file(path), "");
        }
    }
}

// Taking over a stale file of exactly one record leaves nothing to cut
// off: a failing truncation must not fail the create, which then left the
// file naming the (ending) launcher.
TEST(FaultRegression, TakeOverOfOneRecordNeedsNoTruncation)
{
    TempDir dir;
    std::string path = dir / "stale.pid";
    write_file(path, record(dead_pid()));
    std::string verdict = check_in_child([&] {
        if (!fail_system_call(SYS_ftruncate, next_descriptor(), false, EIO))
            return std::string("no seccomp filter: ") + strerror(errno);
        errno = 0;
        int result = pidfile_ctl(path.c_str(), PIDFILE_CREATE);
        int error = errno;
        if (result != 0)
            return "the take-over failed with errno " + std::to_string(error);
        if (read_file(path) != record(getpid()))
            return "the file holds \"" + read_file(path) + "\"";
        pidfile_ctl(path.c_str(), PIDFILE_RELEASE);
        return std::string();
    });
    EXPECT_EQ(verdict, "");
}

}  // namespace
