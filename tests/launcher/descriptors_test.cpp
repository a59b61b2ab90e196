// SPDX-License-Identifier: MIT
// The launcher's close of the descriptors its caller left open, where the
// quick ways are refused: close_range fails (a seccomp filter, an old
// kernel) and /proc tells nothing (not mounted, or a directory put over
// /proc/self/fd). Descriptors left open low and just below a raised hard
// limit must reach neither the launcher nor its engine.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <string>

#include "support/launcher_harness.h"
#include "support/seccomp.h"

namespace {

using namespace orvtest;

// How /proc is hidden from the launcher in its own mount namespace.
enum class Hide {
    kFdDirectory,  // an empty directory over /proc/<pid>/fd: it opens and lists nothing
    kWholeProc,    // an empty directory over /proc: /proc/self/fd is not there
};

// In the forked child before the exec: a mount namespace of its own with
// /proc hidden as asked. False when that cannot be made.
bool hide_proc(Hide hide)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return false;
    std::string where =
        hide == Hide::kWholeProc ? "/proc" : "/proc/" + std::to_string(getpid()) + "/fd";
    return mount("none", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") == 0;
}

// The hard limit the runs get: the test's own, as high as it may go
// without taking long to scan.
rlim_t raised_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t wanted = 1 << 20;
    if (limit.rlim_max < wanted) {
        struct rlimit raised = {wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return wanted;
        wanted = limit.rlim_max;
    }
    // This process must hold a descriptor just below it to pass one on.
    struct rlimit own = {wanted, limit.rlim_max};
    return setrlimit(RLIMIT_NOFILE, &own) == 0 ? wanted : 0;
}

class InheritedDescriptors : public ::testing::Test {
protected:
    void SetUp() override
    {
        become_subreaper();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace that hides /proc";
        int made = code_in_child([] { return hide_proc(Hide::kWholeProc) ? 0 : 1; });
        if (made != 0)
            GTEST_SKIP() << "no mount namespace with /proc hidden can be made here";
    }
};

TEST_F(InheritedDescriptors, AreClosedWithoutCloseRangeOrProc)
{
    struct Case {
        const char *what;
        int close_range_error;
        Hide hide;
        rlim_t soft_limit;  // the engine must keep it
    } cases[] = {
        {"close_range refused, /proc/self/fd covered", EPERM, Hide::kFdDirectory, 1024},
        {"close_range missing, /proc covered", ENOSYS, Hide::kWholeProc, 1024},
        {"close_range refused, /proc/self/fd covered, a low soft limit", EPERM, Hide::kFdDirectory,
         64},
    };
    rlim_t limit = raised_limit();
    ASSERT_GT(limit, 1024u) << "no room for a descriptor above the soft limit";
    int high = static_cast<int>(limit - 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hide == Hide::kWholeProc && ORVTEST_SANITIZED) {
            // The sanitizer runtime needs /proc: its leak check fails without.
            printf("%s: left out in a sanitizer build, whose launcher needs /proc\n", c.what);
            continue;
        }
        Launch run;
        // The caller holds a lock through the descriptors it leaves open.
        std::string locked = run.dir() / "locked";
        write_file(locked, "");
        int lock_fd = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock_fd, 0);
        ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);

        LaunchOptions o = engine_run("global", "report,catch,until:15,exit:0");
        o.pass = {{lock_fd, 5}, {lock_fd, high}};
        int error = c.close_range_error;
        Hide hide = c.hide;
        rlim_t soft = c.soft_limit;
        o.in_child = [error, hide, limit, soft] {
            if (!hide_proc(hide))
                _exit(124);
            // The high descriptor lies above the soft limit, below the hard.
            struct rlimit lowered = {soft, limit};
            if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
                _exit(125);
            if (!fail_system_call(SYS_close_range, std::nullopt, false, error) ||
                syscall(SYS_close_range, 1000, 1000, 0) != -1 || errno != error)
                _exit(126);
        };
        run.start(o);
        close(lock_fd);

        EngineReport report = run.take_engine(o);
        ASSERT_TRUE(report.complete) << "exit status " << run.exit_code(0.5);
        // Seen from outside: the engine cannot list its own under /proc.
        for (pid_t holder : {run.pid(), report.pid}) {
            for (const auto &[fd, target] : open_fds(holder))
                EXPECT_NE(target, locked) << "process " << holder << " holds descriptor " << fd;
        }
        int probe = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the caller's lock is still held";
        close(probe);
        struct rlimit engine_limit = {};
        ASSERT_EQ(prlimit(report.pid, RLIMIT_NOFILE, nullptr, &engine_limit), 0);
        EXPECT_EQ(engine_limit.rlim_cur, c.soft_limit) << "the scan's soft limit stayed";
        EXPECT_EQ(engine_limit.rlim_max, limit);
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.exit_code(), 0);
    }
}

}  // namespace
