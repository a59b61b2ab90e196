/* SPDX-License-Identifier: MIT */
/* The logger macros used from C: log.h compiles as C, and a call of a level
 * that writes nothing still evaluates its arguments, once. */
#include "log/log.h"

static int evaluations;

static int counted(int value)
{
    ++evaluations;
    return value;
}

/* Logs at debug level through both families; returns how often the
 * arguments were evaluated. */
int log_debug_from_c(void)
{
    evaluations = 0;
    log_debug("%d", counted(1));
    log_debug_sigsafe("%d %s", counted(2), "two");
    return evaluations;
}
