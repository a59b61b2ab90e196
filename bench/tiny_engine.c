/* SPDX-License-Identifier: MIT */
/* The benchmark's engine: as little as an engine can be, so that what the
 * driver measures is the supervisor around it. Its standard descriptors may
 * all be the null device, so it reports through a FIFO named on its command
 * line, one line per event: "started <CLOCK_MONOTONIC ns>", "signal <N>",
 * "exiting".
 *
 *   tiny_engine [--claim PIDFILE] exit STATUS        ends at once
 *   tiny_engine [--claim PIDFILE] die SIGNAL         kills itself
 *   tiny_engine [--claim PIDFILE] start FIFO         reports its start, ends
 *   tiny_engine [--claim PIDFILE] serve FIFO         reports its start, then
 *       acknowledges every SIGHUP and ends with 0 on SIGTERM
 *
 * --claim takes a pid file over from the parent that created it, as an
 * engine does in handover mode: under an exclusive flock it checks that the
 * file names the parent, then writes its own id as "%10lu\n". The argument
 * vector may start with any argv[0]; a launcher puts its daemon name there. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static int report_fd = -1;

/* Async-signal-safe: formats without stdio and writes one line at once. */
static void report(const char *word, uint64_t value, int with_value)
{
    char line[64];
    size_t length = strlen(word);
    memcpy(line, word, length);
    if (with_value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = (char)('0' + value % 10);
            value /= 10;
        } while (value != 0);
        line[length++] = ' ';
        while (n > 0)
            line[length++] = digits[--n];
    }
    line[length++] = '\n';
    if (report_fd >= 0) {
        ssize_t written = write(report_fd, line, length);
        (void)written; /* the driver notices a missing line by its time-out */
    }
}

static void on_hangup(int signal_number)
{
    int saved_errno = errno;
    report("signal", (uint64_t)signal_number, 1);
    errno = saved_errno;
}

static void on_terminate(int signal_number)
{
    (void)signal_number;
    report("exiting", 0, 0);
    _exit(0);
}

static int claim(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32];
    ssize_t got = -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        got = pread(fd, text, sizeof text - 1, 0);
    int ok = 0;
    if (got > 0) {
        text[got] = '\0';
        char *end;
        unsigned long named = strtoul(text, &end, 10);
        if (end != text && named == (unsigned long)getppid()) {
            char line[16];
            int length = snprintf(line, sizeof line, "%10lu\n", (unsigned long)getpid());
            ok = pwrite(fd, line, (size_t)length, 0) == length && ftruncate(fd, length) == 0;
        }
    }
    close(fd); /* drops the lock */
    return ok ? 0 : -1;
}

static int open_report(const char *fifo)
{
    report_fd = open(fifo, O_WRONLY | O_CLOEXEC);
    return report_fd;
}

int main(int argc, char *argv[])
{
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    uint64_t started_ns = (uint64_t)started.tv_sec * 1000000000u + (uint64_t)started.tv_nsec;

    int at = 1;
    const char *claim_path = NULL;
    if (at + 1 < argc && strcmp(argv[at], "--claim") == 0) {
        claim_path = argv[at + 1];
        at += 2;
    }
    if (argc - at != 2)
        return 64;
    const char *mode = argv[at];
    const char *value = argv[at + 1];

    if (strcmp(mode, "start") == 0 || strcmp(mode, "serve") == 0) {
        if (open_report(value) < 0)
            return 66;
        report("started", started_ns, 1);
    }
    if (claim_path != NULL && claim(claim_path) != 0)
        return 75;

    if (strcmp(mode, "exit") == 0)
        return atoi(value);
    if (strcmp(mode, "start") == 0)
        return 0;
    if (strcmp(mode, "die") == 0) {
        int signal_number = atoi(value);
        signal(signal_number, SIG_DFL);
        kill(getpid(), signal_number);
        return 70; /* only if the signal did not end it */
    }
    if (strcmp(mode, "serve") == 0) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        action.sa_handler = on_hangup;
        sigaction(SIGHUP, &action, NULL);
        action.sa_handler = on_terminate;
        sigaction(SIGTERM, &action, NULL);
        for (;;)
            pause();
    }
    return 64;
}
