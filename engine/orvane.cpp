/* SPDX-License-Identifier: MIT */
/* orvane: the sample print engine. It shows how an engine cooperates with
 * its launcher: in handover mode it takes the pid file over from the
 * launcher, it logs through the support library, and it runs until SIGTERM
 * or SIGINT, then exits 0.
 *
 * Settings from the environment: ORVANE_SVC (the launcher's, inherited),
 * ORVANE_PIDFILE (the pid file, default the build's path) and
 * ORVANE_ENGINE_LOG (a file to log to instead of syslog). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "engine_config.h"
#include "files/pidfile.h"
#include "log/log.h"
#include "process/environment.h"

static volatile sig_atomic_t stop_signal = 0;

static void request_stop(int signal_number)
{
    stop_signal = signal_number;
}

static void log_to_file_or_syslog(void)
{
    const char *log_path = getenv("ORVANE_ENGINE_LOG");
    int fd = log_path != nullptr && *log_path != '\0'
                 ? open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                 : -1;
    if (fd >= 0) {
        redirect_std_fds(nullptr, -1, fd, fd);
        /* A file would otherwise be fully buffered, and nothing would show
         * in the log until the engine ends. */
        setvbuf(stdout, nullptr, _IOLBF, 0);
        log_flags(LF_SET_DECORATIONS | LF_TIME | LF_PID);
        return;
    }
    openlog("orvane", LOG_PID, LOG_LPR);
    log_set_destination(LF_TO_SYSLOG);
}

int main(int argc, char **)
{
    log_to_file_or_syslog();

    struct sigaction stop = {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    /* Block the stop signals outside sigsuspend so that none is lost
     * between the check and the wait. */
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    log_notice("engine started with %d argument%s, launcher %ld", argc, argc == 1 ? "" : "s",
               static_cast<long>(getppid()));

    if (env_has_token("ORVANE_SVC", ":", "daemon", nullptr) != nullptr) {
        const char *path = getenv("ORVANE_PIDFILE");
        if (path == nullptr || *path == '\0')
            path = ENGINE_PIDFILE_PATH;
        if (*path != '\0') {
            pid_t launcher = getppid();
            if (pidfile_ctl(path, PIDFILE_CLAIM, launcher) == 0)
                log_notice("took pid file \"%s\" over from launcher %ld", path,
                           static_cast<long>(launcher));
            else
                log_error("claim of pid file \"%s\" failed with %d", path, errno);
        }
    }

    while (stop_signal == 0)
        sigsuspend(&waiting);

    log_notice("received signal %d (%s), exiting with status 0", static_cast<int>(stop_signal),
               strsignal(stop_signal));
    return 0;
}
