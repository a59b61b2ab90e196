/* SPDX-License-Identifier: MIT */
/* Private to the exit-handler stack and its tests. */
#ifndef ORVANE_PROCESS_EXIT_HANDLERS_INTERNAL_H
#define ORVANE_PROCESS_EXIT_HANDLERS_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* The capacity that replaces a full array holding depth entries: twice the
 * depth, or -1 when that count would not fit a signed 32-bit integer. */
int exit_stack_grown_capacity(int depth);

#ifdef __cplusplus
}
#endif

#endif
