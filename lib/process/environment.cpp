/* Process-environment helpers. Everything here except set_privilege's cache
 * is stateless; the full signal set is built once and shared with the
 * signal groups. */
#include "process/environment.h"

#include <errno.h>
#include <time.h>

#include "process/signals_internal.h"

/* Filled completely before the flag is set, so a first use that a handler
 * interrupts at worst builds the same set twice. */
static sigset_t full_set;
static volatile sig_atomic_t full_set_built = 0;

const sigset_t *full_signal_set(void)
{
    if (!full_set_built) {
        sigfillset(&full_set);
        full_set_built = 1;
    }
    return &full_set;
}

int block_all_signals(sigset_t *saved)
{
    return sigprocmask(SIG_BLOCK, full_signal_set(), saved);
}

int restore_signal_mask(const sigset_t *saved)
{
    return sigprocmask(SIG_SETMASK, saved, nullptr);
}

void sleep_ms(int64_t ms)
{
    if (ms == 0)
        return;
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(ms / 1000);
    remaining.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    /* A negative request fails with EINVAL at once, which ends the sleep. */
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}
