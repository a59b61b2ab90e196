/* SPDX-License-Identifier: MIT */
/* The launcher's fatal messages: they must be seen, and they must not
 * change the status they end with. */
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "launcher.h"
#include "libc_compat.h"
#include "log/log.h"

/* Whether the C library's syslog can reach its socket, tried with the
 * socket types it tries. Non-blocking, so a stream listener with a full
 * backlog (EAGAIN) counts as there rather than holding up the launcher's
 * end. */
static bool syslog_reachable(void)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    static_assert(sizeof LAUNCHER_SYSLOG_PATH <= sizeof address.sun_path);
    memcpy(address.sun_path, LAUNCHER_SYSLOG_PATH, sizeof LAUNCHER_SYSLOG_PATH);
    for (int type : launcher_syslog_socket_types) {
        int probe = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0)
            continue;
        bool reached = connect(probe, reinterpret_cast<const struct sockaddr *>(&address),
                               sizeof address) == 0 ||
                       errno == EAGAIN;
        close(probe);
        if (reached)
            return true;
    }
    return false;
}

/* Once the log goes to syslog, a message that could not reach it would be
 * lost: the standard streams take it, under their own rules (no line to a
 * terminal whose foreground is someone else's). */
static void reach_a_reader(void)
{
    if ((log_flags(-1) & LF_DESTINATION) == LF_TO_SYSLOG && !syslog_reachable())
        log_set_destination(LF_TO_STREAMS);
}

void launcher_fatal(const char *format, ...)
{
    /* Never unblocked again: a SIGPIPE that the message raises stays
     * pending and ends with the process. From the supervision set-up on it
     * is blocked already; the privilege drop's failure comes before. */
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
    reach_a_reader();
    va_list args;
    va_start(args, format);
    vfatal(format, args);
}

void launcher_notice(const char *format, ...)
{
    reach_a_reader();
    va_list args;
    va_start(args, format);
    vlog_notice(format, args);
    va_end(args);
}
