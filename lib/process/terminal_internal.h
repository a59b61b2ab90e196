/* SPDX-License-Identifier: MIT */
/* The terminal probe shared by the foreground switch and the logger's
 * background rule. */
#ifndef ORVANE_PROCESS_TERMINAL_INTERNAL_H
#define ORVANE_PROCESS_TERMINAL_INTERNAL_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the controlling terminal, opened by the name ctermid gives rather
 * than through a standard descriptor that may lead elsewhere, for its
 * foreground process group. Returns 1 once the terminal could be opened,
 * with tcgetpgrp's answer in *group (-1 with its errno when it failed);
 * 0 when there is no name or the open fails, leaving *group alone. The
 * descriptor is closed again. Async-signal-safe: system calls and the
 * caller's stack only. */
int controlling_terminal_group(pid_t *group);

#ifdef __cplusplus
}
#endif

#endif
