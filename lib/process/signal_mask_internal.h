/* SPDX-License-Identifier: MIT */
/* The signal-mask bracket's building blocks, shared with the signal groups. */
#ifndef ORVANE_PROCESS_SIGNAL_MASK_INTERNAL_H
#define ORVANE_PROCESS_SIGNAL_MASK_INTERNAL_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The cached sigfillset set, built on first use. Async-signal-safe. */
const sigset_t *full_signal_set(void);

/* Adds set to the blocked signals, storing the previous mask in *saved.
 * When the block fails, *saved still receives the mask in force, so the
 * restore that follows changes nothing. Async-signal-safe. */
int block_signal_set(const sigset_t *set, sigset_t *saved);

#ifdef __cplusplus
}
#endif

#endif
