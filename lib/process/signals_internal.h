/* SPDX-License-Identifier: MIT */
/* Private to the signal groups and the child that pspawn starts in its
 * caller's memory. */
#ifndef ORVANE_PROCESS_SIGNALS_INTERNAL_H
#define ORVANE_PROCESS_SIGNALS_INTERNAL_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every signal 1 to 64 back to its default disposition, then *mask as the
 * signal mask. Touches no state of the library, only the dispositions, the
 * mask and errno, so a child that shares its parent's memory may call it
 * with a set its parent prepared. Async-signal-safe. */
void reset_signals_to_mask(const sigset_t *mask);

#ifdef __cplusplus
}
#endif

#endif
