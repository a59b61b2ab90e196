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
//   wait      count every relayed signal; once SIGTERM has come, report
//             "caught <total>"
//   exit:N    report "exit N" and end with status N
// After the last step the engine ends with status 0.
// ORVREL_REPORT names the FIFO or file that receives the lines (opened
// without blocking, appended to); ORVREL_PIDFILE the pid file
// (default "orvaned.pid").
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

extern char **environ;

static int report_fd = -1;
static volatile sig_atomic_t relayed_total = 0;
static volatile sig_atomic_t terminate = 0;

static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...)
{
    if (report_fd < 0)
        return;
    char line[PIPE_BUF];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t size = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[size++] = '\n';
    // Below PIPE_BUF: one write, atomic on the FIFO.
    while (write(report_fd, line, size) < 0 && errno == EINTR) {
    }
}

static void say_hex(const char *key, const char *text)
{
    char line[PIPE_BUF];
    size_t at = static_cast<size_t>(snprintf(line, sizeof line, "%s ", key));
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p && at + 3 < sizeof line; ++p)
        at += static_cast<size_t>(snprintf(line + at, sizeof line - at, "%02x", *p));
    say("%s", line);
}

static void on_signal(int signal_number)
{
    relayed_total = relayed_total + 1;
    if (signal_number == SIGTERM)
        terminate = 1;
}

static void report_fds(void)
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        say("fds-failed %d", errno);
        return;
    }
    int listing = dirfd(fds);
    while (struct dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd == listing || fd == report_fd)
            continue;
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        int flags = fcntl(fd, F_GETFD);
        say("fd %d %s %s", fd, (flags & FD_CLOEXEC) ? "cloexec" : "inherit", target);
    }
    closedir(fds);
}

static void claim(void)
{
    const char *path = getenv("ORVREL_PIDFILE");
    int fd = open(path != nullptr && *path ? path : "orvaned.pid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        say("claim-failed open %d", errno);
        return;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            say("claim-failed lock %d", errno);
            close(fd);
            return;
        }
    }
    char content[64] = {};
    ssize_t n = pread(fd, content, sizeof content - 1, 0);
    long named = n > 0 ? strtol(content, nullptr, 10) : -1;
    char record[32];
    int size = snprintf(record, sizeof record, "%10lu\n", static_cast<unsigned long>(getpid()));
    if (named != static_cast<long>(getppid()))
        say("claim-failed names %ld", named);
    else if (pwrite(fd, record, static_cast<size_t>(size), 0) != size)
        say("claim-failed write %d", errno);
    else
        say("claimed");
    close(fd);
}

// The relayed signals, and SIGUSR1 for the storm's senders that want to
// check the engine without ending it.
static const int caught_signals[] = {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ, SIGFPE,
                                     SIGABRT, SIGTRAP, SIGSYS, SIGILL, SIGSEGV, SIGBUS, SIGUSR1};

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
    for (char *step = strtok_r(plan, ",", &cursor); step != nullptr; step = strtok_r(nullptr, ",", &cursor)) {
        char *value = strchr(step, ':');
        long number = 0;
        if (value != nullptr) {
            *value++ = '\0';
            number = strtol(value, nullptr, 10);
        }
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
            report_fds();
        } else if (strcmp(step, "claim") == 0) {
            claim();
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
