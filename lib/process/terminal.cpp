/* SPDX-License-Identifier: MIT */
/* The terminal's foreground process group: the probe that the logger's
 * background rule shares, and joining that group. Stateless. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include "process/environment.h"
#include "process/terminal_internal.h"

int controlling_terminal_group(pid_t *group)
{
    char name[L_ctermid];
    if (ctermid(name) == nullptr || name[0] == '\0')
        return 0;
    int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    *group = tcgetpgrp(fd);
    int error = errno;
    close(fd);
    errno = error;
    return 1;
}

/* group: tcgetpgrp's answer, -1 with its errno when it failed. */
static int join_group(pid_t group)
{
    return group == -1 ? -1 : setpgid(getpid(), group);
}

int join_terminal_foreground(void)
{
    pid_t group;
    /* An open terminal decides, even when it cannot name its group: the
     * standard descriptors are asked only when there is none to open. */
    if (controlling_terminal_group(&group))
        return join_group(group);
    for (int fd = 0; fd < 3; ++fd) {
        if (isatty(fd))
            return join_group(tcgetpgrp(fd));
    }
    errno = ENOTTY;
    return -1;
}
