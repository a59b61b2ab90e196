// SPDX-License-Identifier: MIT
// A stand-in for the print engine whose behaviour each test chooses.
//
// ORVTEST_STEPS is a comma-separated list of steps, run in order:
//   report        write what the engine received (see write_report)
//   catch         catch every catchable signal but SIGCHLD; each delivery is
//                 reported as "signal <n> from <sender pid>"
//   member        fork a member of the engine's process group that keeps
//                 every signal blocked; "members" later reports what is
//                 pending on it, so a signal sent to the whole group shows
//   members       end the member and report "member-pending <hex mask>"
//   signals:N     wait until N signals have been caught in all
//   until:S       wait until signal S has been caught
//   await-poll    wait until some other process has opened the pid file
//                 read-only and closed it again (a launcher's poll)
//   claim         replace the launcher's id in the pid file by our own,
//                 under the file's lock
//   stop          stop ourselves with SIGSTOP; "continued" once resumed
//   orphan        leave a grandchild whose parent has ended, so the kernel
//                 hands it to the nearest reaper; "orphaned" once it has
//   orphan-end    let that orphan end: it reports "orphan-exiting", exits 0
//   exit:N        _exit(N)
//   kill:S        die of signal S
// ORVTEST_REPORT names the file or FIFO that receives the report lines;
// ORVTEST_PIDFILE the pid file (default "orvaned.pid").
//
// Only the C library is used, so the engine works whatever state the
// support library is in.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/engine_report.h"

extern char **environ;

static volatile sig_atomic_t caught_total = 0;
static volatile sig_atomic_t caught[NSIG];
static pid_t member_pid = -1;
static int member_pipe = -1;
static int orphan_pipe = -1;

// Async-signal-safe: fixed digits, one write.
static void on_signal(int signal_number, siginfo_t *info, void *)
{
    int saved_errno = errno;
    char line[64] = "signal ";
    size_t at = 7;
    auto put_number = [&](long value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0)
            line[at++] = digits[--n];
    };
    put_number(signal_number);
    memcpy(line + at, " from ", 6);
    at += 6;
    put_number(info != nullptr ? static_cast<long>(info->si_pid) : 0);
    line[at++] = '\n';
    report_write(line, at);
    if (signal_number > 0 && signal_number < NSIG)
        caught[signal_number] = caught[signal_number] + 1;
    caught_total = caught_total + 1;
    errno = saved_errno;
}

static unsigned long long mask_bits(const sigset_t *set)
{
    unsigned long long bits = 0;
    for (int s = 1; s <= 64 && s < NSIG; ++s) {
        if (sigismember(set, s) == 1)
            bits |= 1ULL << (s - 1);
    }
    return bits;
}

static void write_report(void)
{
    char text[PIPE_BUF - 64];
    say("pid %ld", static_cast<long>(getpid()));
    say("ppid %ld", static_cast<long>(getppid()));
    say("sid %ld", static_cast<long>(getsid(0)));
    say("pgid %ld", static_cast<long>(getpgrp()));
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    say("uids %lu %lu %lu", static_cast<unsigned long>(ruid), static_cast<unsigned long>(euid),
        static_cast<unsigned long>(suid));
    say("gids %lu %lu %lu", static_cast<unsigned long>(rgid), static_cast<unsigned long>(egid),
        static_cast<unsigned long>(sgid));

    extern int orvtest_argc;
    extern char **orvtest_argv;
    say("argc %d", orvtest_argc);
    for (int i = 0; i < orvtest_argc; ++i) {
        escaped(orvtest_argv[i], text, sizeof text);
        say("arg %d %s", i, text);
    }
    for (char **e = environ; *e != nullptr; ++e) {
        escaped(*e, text, sizeof text);
        say("env %s", text);
    }

    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    say("sigmask %llx", mask_bits(&mask));
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction action;
        if (sigaction(s, nullptr, &action) != 0)
            continue;
        if (action.sa_handler == SIG_IGN)
            say("disposition %d ignored", s);
        else if (action.sa_handler != SIG_DFL)
            say("disposition %d caught", s);
    }

    // Descriptors, with what they refer to and whether they survive exec.
    report_fds(true);
    say("ready");
}

static void catch_all(void)
{
    struct sigaction action = {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP || s == SIGCHLD)
            continue;
        sigaction(s, &action, nullptr);
    }
    say("catching");
}

static void start_member(void)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        say("member-failed %d", errno);
        return;
    }
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[1]);
        char byte;
        while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
        }
        sigset_t pending;
        sigpending(&pending);
        say("member-pending %llx", mask_bits(&pending));
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(ends[0]);
    member_pid = pid;
    member_pipe = ends[1];
    say("member %ld", static_cast<long>(pid));
}

static void end_member(void)
{
    if (member_pid <= 0)
        return;
    close(member_pipe);
    int status;
    while (waitpid(member_pid, &status, 0) < 0 && errno == EINTR) {
    }
    member_pid = -1;
}

// The orphan waits for the end of a pipe whose other end the engine keeps.
// Its parent has ended once the engine has reaped it, so by "orphaned" the
// orphan belongs to its new reaper.
static void start_orphan(void)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        say("orphan-failed %d", errno);
        return;
    }
    pid_t parent = fork();
    if (parent == 0) {
        if (fork() == 0) {
            close(ends[1]);
            char byte;
            while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            say("orphan-exiting");
            _exit(0);
        }
        _exit(0);
    }
    close(ends[0]);
    while (waitpid(parent, nullptr, 0) < 0 && errno == EINTR) {
    }
    orphan_pipe = ends[1];
    say("orphaned");
}

// Waits with the caught signals blocked outside sigsuspend, so that none
// arrives between the check and the wait.
static void wait_signals(bool (*done)(long), long argument)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    while (!done(argument))
        sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

static bool total_reached(long n)
{
    return caught_total >= n;
}
static bool signal_seen(long s)
{
    return s > 0 && s < NSIG && caught[s] > 0;
}

static const char *pidfile_path(void)
{
    const char *path = getenv("ORVTEST_PIDFILE");
    return path != nullptr && *path != '\0' ? path : "orvaned.pid";
}

static void await_poll(void)
{
    int watcher = inotify_init1(IN_CLOEXEC);
    if (watcher < 0 || inotify_add_watch(watcher, pidfile_path(), IN_CLOSE_NOWRITE) < 0) {
        say("await-poll-failed %d", errno);
        return;
    }
    char events[4096];
    while (read(watcher, events, sizeof events) < 0 && errno == EINTR) {
    }
    close(watcher);
    say("polled");
}

int orvtest_argc;
char **orvtest_argv;

int main(int argc, char *argv[])
{
    orvtest_argc = argc;
    orvtest_argv = argv;
    const char *report = getenv("ORVTEST_REPORT");
    if (report != nullptr && *report != '\0')
        report_fd = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

    const char *steps = getenv("ORVTEST_STEPS");
    char plan[1024];
    snprintf(plan, sizeof plan, "%s", steps != nullptr ? steps : "report");
    char *cursor = nullptr;
    long number;
    for (char *step = next_step(plan, &cursor, &number); step != nullptr;
         step = next_step(nullptr, &cursor, &number)) {
        if (strcmp(step, "report") == 0) {
            write_report();
        } else if (strcmp(step, "catch") == 0) {
            catch_all();
        } else if (strcmp(step, "member") == 0) {
            start_member();
        } else if (strcmp(step, "members") == 0) {
            end_member();
        } else if (strcmp(step, "signals") == 0) {
            wait_signals(total_reached, number);
        } else if (strcmp(step, "until") == 0) {
            wait_signals(signal_seen, number);
        } else if (strcmp(step, "await-poll") == 0) {
            await_poll();
        } else if (strcmp(step, "claim") == 0) {
            claim_pidfile(pidfile_path());
        } else if (strcmp(step, "stop") == 0) {
            say("stopping");
            raise(SIGSTOP);
            say("continued");
        } else if (strcmp(step, "orphan") == 0) {
            start_orphan();
        } else if (strcmp(step, "orphan-end") == 0) {
            close(orphan_pipe);
            orphan_pipe = -1;
        } else if (strcmp(step, "exit") == 0) {
            say("exiting %ld", number);
            _exit(static_cast<int>(number));
        } else if (strcmp(step, "kill") == 0) {
            say("dying %ld", number);
            signal(static_cast<int>(number), SIG_DFL);
            sigset_t that;
            sigemptyset(&that);
            sigaddset(&that, static_cast<int>(number));
            sigprocmask(SIG_UNBLOCK, &that, nullptr);
            kill(getpid(), static_cast<int>(number));
            _exit(125);
        } else {
            say("unknown-step %s", step);
            _exit(126);
        }
    }
    end_member();
    say("exiting 0");
    return 0;
}
