/* SPDX-License-Identifier: MIT */
/* A daemon guarded by a pid file: one instance per pid file. It claims the
 * file, says so on standard output, runs until SIGTERM or SIGINT and ends
 * through exit, whose exit handlers delete the file. A second instance finds
 * the first one running and ends with status 1; a file left by a process
 * that no longer exists is taken over.
 *
 *   pidfile_daemon PIDFILE
 */
#define _POSIX_C_SOURCE 200809L
#include <orvane-support/files/pidfile.h>
#include <orvane-support/log/log.h>
#include <orvane-support/process/signals.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static volatile sig_atomic_t stop_signal = 0;

static void request_stop(int signal_number)
{
    stop_signal = signal_number;
}

int main(int argc, char *argv[])
{
    if (argc != 2)
        fatal_exit(2, "usage: pidfile_daemon PIDFILE");
    const char *path = argv[1];

    /* The stop signals are blocked outside sigsuspend, so none can slip in
     * between the test of stop_signal and the wait. */
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    struct sigaction stop = {.sa_handler = request_stop};
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, NULL);
    sigaction(SIGINT, &stop, NULL);

    if (pidfile_ctl(path, PIDFILE_CREATE) != 0) {
        int error = errno;
        pid_t holder = pidfile_read(path);
        if (error == EBUSY && holder > 0)
            fatal("already running as process %ld (%s)", (long)holder, path);
        fatal("creation of pid file \"%s\" failed with %d", path, error);
    }
    log_notice("process %ld holds %s", (long)getpid(), path);
    /* Standard output may be a pipe: let the line out now. */
    fflush(stdout);

    while (stop_signal == 0)
        sigsuspend(&waiting);

    log_notice("signal %d: stopping", (int)stop_signal);
    /* exit runs the exit-handler stack: the pid file goes. A process killed
     * by SIGKILL leaves it behind, and the next start takes it over. */
    return 0;
}
