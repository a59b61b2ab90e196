/* SPDX-License-Identifier: MIT */
/* The signal-blocking bracket around every critical section of the library
 * and its callers. The full signal set is built once and shared with the
 * signal groups. Everything here is async-signal-safe. */
#include <errno.h>

#include "process/environment.h"
#include "process/signal_mask_internal.h"

/* Filled completely before the flag is set, so a first use that a handler
 * interrupts at worst builds the same set twice. */
static sigset_t full_set;
static volatile sig_atomic_t full_set_built = 0;

const sigset_t *full_signal_set(void)
{
    if (!full_set_built) {
        sigfillset(&full_set);
        __atomic_signal_fence(__ATOMIC_RELEASE);
        full_set_built = 1;
    }
    return &full_set;
}

int block_signal_set(const sigset_t *set, sigset_t *saved)
{
    if (sigprocmask(SIG_BLOCK, set, saved) == 0)
        return 0;
    int error = errno;
    sigprocmask(SIG_BLOCK, nullptr, saved);
    errno = error;
    return -1;
}

int block_all_signals(sigset_t *saved)
{
    return block_signal_set(full_signal_set(), saved);
}

int restore_signal_mask(const sigset_t *saved)
{
    return sigprocmask(SIG_SETMASK, saved, nullptr);
}
