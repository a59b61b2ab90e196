/* SPDX-License-Identifier: MIT */
/* orvaned: the launcher daemon of the print engine. Start-up: privilege
 * drop, the close of inherited descriptors, option scan and banner,
 * supervision set-up, the service check and the switch of the log to
 * syslog; supervise() does the rest. */
#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include "launcher.h"
#include "launcher_config.h"
#include "log/log.h"
#include "process/environment.h"

static const int version[4] = {LAUNCHER_VERSION_NUMBERS};

/* Identification texts of the program file, read by tools, never by the
 * program; "used" keeps them in the binary. */
__attribute__((used)) static const char file_version_text[] = "FileVersion: " LAUNCHER_FILE_VERSION;
__attribute__((used)) static const char revision_text[] = "$Revision: " LAUNCHER_REVISION "$";

static bool asks_for_banner(int argc, char *argv[])
{
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        if (argv[i][1] == 'v')
            return true;
    }
    return false;
}

int main(int argc, char *argv[])
{
    /* Before anything else, the banner included. A program that is not
     * set-user-ID makes no call here; one whose drop fails must not go on
     * with the privilege it was to give up. */
    if (set_privilege(PRIV_DROP) != 0) {
        int error = errno;
        launcher_fatal("seteuid(%lu) failed with %d", static_cast<unsigned long>(getuid()), error);
    }
    /* Before openlog, whose socket would otherwise be closed too. */
    close_inherited_descriptors();

    if (asks_for_banner(argc, argv)) {
        log_notice("%s version %d.%d.%d.%d - Copyright (c) 2026 the orvaned developers",
                   LAUNCHER_DAEMON_NAME, version[0], version[1], version[2], version[3]);
        return 0;
    }

    supervision_setup();

    if (env_has_token("ORVANE_SVC", ":", "global", nullptr) == nullptr) {
        /* In the foreground the refusal shows on the terminal instead of
         * being diverted to syslog. Failing to get there changes nothing. */
        join_terminal_foreground();
        launcher_fatal("improper invocation.");
    }
    take_pending_signals();

    openlog(launcher_identity(argc, argv, LAUNCHER_DAEMON_NAME), LOG_PID | LOG_NDELAY, LOG_LPR);
    log_set_destination(LF_TO_SYSLOG);

    supervise(argc, argv);
}
