// SPDX-License-Identifier: MIT
#include "support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/proc.h"

namespace orvtest {

// The value -1 stands for no wait status at all, so it is ruled out before the macros look at it.
// A raw status of 256, for example, is a normal exit with code 1.
bool ChildResult::exited() const
{
    return status != -1 && WIFEXITED(status);
}
int ChildResult::exit_code() const
{
    return exited() ? WEXITSTATUS(status) : -1;
}
// A raw status of 9 is a death by signal 9, so term_signal() gives 9 while exit_code() gives -1.
bool ChildResult::signaled() const
{
    return status != -1 && WIFSIGNALED(status);
}
int ChildResult::term_signal() const
{
    return signaled() ? WTERMSIG(status) : -1;
}

// A pidfd becomes readable when its process ends, and polling it does not reap the process. Where
// the system call fails the result is negative, and run_in_child and wait_child fall back to
// looking again every 2 ms.
static int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

static void pause_briefly()
{
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
}

// Whether the child pid has ended, without reaping it.
static bool has_ended(pid_t pid)
{
    // With WNOHANG a child that still runs leaves si_pid at this zero, which no child's id equals.
    // A failing waitid counts as ended, so the caller's loop does not go on for a child that
    // cannot be waited for.
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

ChildResult run_in_child(const std::function<int(int report)> &body, double seconds)
{
    ChildResult result;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return result;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        // Unlike exit, _exit runs none of the exit handlers and static destructors copied from the
        // test process.
        _exit(body(ends[1]));
    }
    // While the parent kept its own writing end open, its reads would never see the end of the
    // pipe.
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return result;
    }
    // The pipe alone would not do: a grandchild may hold its writing end
    // beyond the child's end. Once the child has ended, what it wrote is
    // all in the pipe.
    int pidfd = open_pidfd(pid);
    double deadline = now_seconds() + seconds;
    bool open = true, ended = false;
    while (!ended) {
        double left = deadline - now_seconds();
        if (left <= 0) {
            result.timed_out = true;
            // The child has not been reaped yet, so its id cannot have passed to another process.
            // The waitpid at the end then collects it.
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd fds[2] = {{ends[0], static_cast<short>(open ? POLLIN : 0), 0},
                                {pidfd, POLLIN, 0}};
        // The cut to whole milliseconds is made up by one: 0.0004 s left gives 1 rather than 0,
        // which would make poll return at once. Without a pidfd the wait is kept to 2 ms, because
        // only has_ended can then tell of the end.
        int timeout = pidfd >= 0 ? static_cast<int>(left * 1000) + 1 : 2;
        if (poll(fds, pidfd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR)
            break;
        if (open && fds[0].revents) {
            char chunk[4096];
            ssize_t n = read(ends[0], chunk, sizeof chunk);
            if (n > 0)
                result.report.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                open = false;
        }
        ended = pidfd >= 0 ? fds[1].revents != 0 : has_ended(pid);
    }
    if (open) {
        // A blocking read would wait for a grandchild that still holds the writing end. Without
        // blocking, the loop stops as soon as the pipe is empty.
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        char chunk[4096];
        ssize_t n;
        while ((n = read(ends[0], chunk, sizeof chunk)) > 0)
            result.report.append(chunk, static_cast<size_t>(n));
    }
    close(ends[0]);
    if (pidfd >= 0)
        close(pidfd);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

int code_in_child(const std::function<int()> &body, double seconds)
{
    ChildResult r = run_in_child([&](int) { return body(); }, seconds);
    // The bound is checked first because a child killed for it also counts as signaled, and would
    // give 1009 instead of kHung.
    if (r.timed_out)
        return kHung;
    // Exit statuses end at 255, so the sums cannot be mistaken for one: signal 11 gives 1011.
    if (r.signaled())
        return kKilledBy + r.term_signal();
    return r.exited() ? r.exit_code() : -1;
}

std::string check_in_child(const std::function<std::string()> &check, double seconds)
{
    ChildResult r = run_in_child(
        [&](int report) {
            std::string problems = check();
            if (!problems.empty() && write(report, problems.data(), problems.size()) < 0)
                return 2;
            return 0;
        },
        seconds);
    std::string problems = r.report;
    // A child that crashed or never started has exit code -1, so it gets the note even if it
    // reported nothing. An exit with 2 after a failed write shows as wait status 512.
    if (r.timed_out)
        problems += " [the child was still running after " + std::to_string(seconds) + " s]";
    else if (r.exit_code() != 0)
        problems += " [the child ended with wait status " + std::to_string(r.status) + "]";
    return problems;
}

std::optional<int> wait_child(pid_t pid, double seconds)
{
    int pidfd = open_pidfd(pid);
    double deadline = now_seconds() + seconds;
    std::optional<int> result;
    for (;;) {
        int status;
        // Looking before the bound is checked means that even a bound of 0 collects a child that
        // has already ended.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            result = status;
            break;
        }
        double left = deadline - now_seconds();
        if (w < 0 || left <= 0)
            break;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left * 1000) + 1);
        } else {
            pause_briefly();
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return result;
}

std::optional<int> reap(pid_t pid, double seconds)
{
    std::optional<int> result;
    eventually(
        [&] {
            int status;
            // A result of -1, for a process not yet handed over, is treated like 0 for one still
            // running: both mean try again.
            if (waitpid(pid, &status, WNOHANG) != pid)
                return false;
            result = status;
            return true;
        },
        seconds);
    return result;
}

void become_subreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int reap_all(double seconds)
{
    double deadline = now_seconds() + seconds;
    int killed = 0;
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::set<pid_t> left = children_of(getpid());
        if (left.empty())
            return killed;
        if (now_seconds() > deadline) {
            for (pid_t p : left) {
                kill(p, SIGKILL);
                ++killed;
            }
            // The killed processes get a fresh bound in which to be reaped, as do any orphans that
            // their death hands over.
            deadline = now_seconds() + seconds;
        }
        int pidfd = open_pidfd(*left.begin());
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            // Only one of the children is watched, so the wait is cut to 200 ms to notice others
            // that end first.
            poll(&p, 1, 200);
            close(pidfd);
        }
    }
}

pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Until it is reaped, the ended child would keep its id in use as a zombie.
    waitpid(pid, nullptr, 0);
    return pid;
}

LivingProcess::LivingProcess()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        // The child must drop its own copy of the writing end, or its read would never see the end
        // of the pipe and it would never exit.
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(fds[0]);
    hold_ = fds[1];
}

LivingProcess::~LivingProcess()
{
    // Closing comes before waiting, since this is what ends the child's read; the other order
    // would wait forever.
    if (hold_ >= 0)
        close(hold_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
}

}  // namespace orvtest
