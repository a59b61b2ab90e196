// SPDX-License-Identifier: MIT
// A small engine for the reliability runs. It uses the C library alone and
// must keep working, or fail plainly, when the system calls it makes fail.
//
// ORVREL_STEPS is a comma-separated list, run in order:
//   start     report "start <pid> <ppid>"
//   args      report "arg <hex>" for every argument and "env <hex>" for
//             every environment entry, hex so that any byte survives
//   uids      report "uids <real> <effective> <saved>"
//   fds       report "fd <n> <cloexec|inherit> <target>" for every open
//             descriptor but the report channel
//   claim     put our id in the pid file in place of the launcher's (our
//             parent's), under the file's lock; "claimed" or "claim-failed"
//   acks      from here on report "got <n>" for every relayed signal n
//   wait      count every relayed signal; once SIGTERM has come, report
//             "caught <total>"
//   exit:N    report "exit N" and end with status N
// After the last step the engine ends with status 0.
// ORVREL_REPORT names the FIFO or file that receives the lines (opened
// without blocking, appended to); ORVREL_PIDFILE the pid file
// (default "orvaned.pid").
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/engine_report.h"

extern char **environ;

static volatile sig_atomic_t relayed_total = 0;
static volatile sig_atomic_t terminate = 0;
static volatile sig_atomic_t acking = 0;

static void say_hex(const char *key, const char *text)
{
    char line[PIPE_BUF];
    size_t at = static_cast<size_t>(snprintf(line, sizeof line, "%s ", key));
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
         *p && at + 3 < sizeof line; ++p)
        at += static_cast<size_t>(snprintf(line + at, sizeof line - at, "%02x", *p));
    say("%s", line);
}

// Async-signal-safe: the digits by hand, one write.
static void on_signal(int signal_number)
{
    relayed_total = relayed_total + 1;
    if (signal_number == SIGTERM)
        terminate = 1;
    if (acking) {
        char line[16] = "got ";
        size_t at = 4;
        if (signal_number >= 10)
            line[at++] = static_cast<char>('0' + signal_number / 10);
        line[at++] = static_cast<char>('0' + signal_number % 10);
        line[at++] = '\n';
        report_write(line, at);
    }
}

// Every signal the launcher relays.
static const int caught_signals[] = {SIGTERM,   SIGQUIT, SIGINT,  SIGHUP,   SIGPIPE, SIGXCPU,
                                     SIGXFSZ,   SIGFPE,  SIGABRT, SIGTRAP,  SIGSYS,  SIGILL,
                                     SIGSEGV,   SIGBUS,  SIGUSR1, SIGUSR2,  SIGALRM, SIGPROF,
                                     SIGVTALRM, SIGIO,   SIGPWR,  SIGSTKFLT};

static void wait_for_term(void)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : caught_signals)
        sigaction(s, &action, nullptr);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        sigaction(s, &action, nullptr);
    say("waiting");
    while (!terminate)
        sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    say("caught %ld", static_cast<long>(relayed_total));
}

int main(int argc, char *argv[])
{
    const char *report = getenv("ORVREL_REPORT");
    if (report != nullptr && *report != '\0')
        report_fd = open(report, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);

    const char *steps = getenv("ORVREL_STEPS");
    char plan[512];
    snprintf(plan, sizeof plan, "%s", steps != nullptr ? steps : "start");
    char *cursor = nullptr;
    long number;
    for (char *step = next_step(plan, &cursor, &number); step != nullptr;
         step = next_step(nullptr, &cursor, &number)) {
        if (strcmp(step, "start") == 0) {
            say("start %ld %ld", static_cast<long>(getpid()), static_cast<long>(getppid()));
        } else if (strcmp(step, "args") == 0) {
            for (int i = 0; i < argc; ++i)
                say_hex("arg", argv[i]);
            for (char **e = environ; *e != nullptr; ++e)
                say_hex("env", *e);
        } else if (strcmp(step, "uids") == 0) {
            uid_t r, e, s;
            getresuid(&r, &e, &s);
            say("uids %lu %lu %lu", static_cast<unsigned long>(r), static_cast<unsigned long>(e),
                static_cast<unsigned long>(s));
        } else if (strcmp(step, "fds") == 0) {
            report_fds(false);
        } else if (strcmp(step, "claim") == 0) {
            const char *path = getenv("ORVREL_PIDFILE");
            claim_pidfile(path != nullptr && *path ? path : "orvaned.pid");
        } else if (strcmp(step, "acks") == 0) {
            acking = 1;
        } else if (strcmp(step, "wait") == 0) {
            wait_for_term();
        } else if (strcmp(step, "exit") == 0) {
            say("exit %ld", number);
            _exit(static_cast<int>(number));
        } else {
            say("unknown-step %s", step);
            _exit(126);
        }
    }
    say("exit 0");
    return 0;
}
