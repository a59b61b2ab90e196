/* SPDX-License-Identifier: MIT */
/* Signal groups and handler installation. Everything here is
 * async-signal-safe and allocation-free: it runs in the launcher's handlers
 * and in a freshly forked child before exec. */
#include "process/signals.h"

#include <errno.h>

#include "process/environment.h"
#include "process/signal_mask_internal.h"
#include "process/signals_internal.h"

namespace {

constexpr int HIGHEST_SIGNAL = 64;

/* The order within a group is the order of installation in catch_signals. */
constexpr int terminate_signals[] = {SIGTERM, SIGQUIT, SIGINT, SIGHUP};
constexpr int resource_signals[] = {SIGPIPE, SIGXCPU, SIGXFSZ};
constexpr int fault_signals[] = {SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGILL, SIGSEGV, SIGBUS};
constexpr int timer_signals[] = {SIGALRM, SIGVTALRM, SIGPROF};
constexpr int async_io_signals[] = {SIGIO, SIGURG};

struct SignalGroup {
    int bit;
    const int *signals;
    int count;
};

template <int N>
constexpr SignalGroup group(int bit, const int (&signals)[N])
{
    return SignalGroup{bit, signals, N};
}

/* Walked from bit 0x01 upwards. */
constexpr SignalGroup groups_table[] = {
    group(SIG_GROUP_TERMINATE, terminate_signals), group(SIG_GROUP_RESOURCE, resource_signals),
    group(SIG_GROUP_FAULT, fault_signals),         group(SIG_GROUP_TIMER, timer_signals),
    group(SIG_GROUP_ASYNC_IO, async_io_signals),
};

constexpr int CAUGHT_GROUPS = SIG_GROUP_TERMINATE | SIG_GROUP_RESOURCE | SIG_GROUP_FAULT;

}  // namespace

/* Filled completely before the flag is set, like the full set, so a first
 * use that a handler interrupts at worst builds the same set twice. */
static sigset_t empty_set;
static volatile sig_atomic_t empty_set_built = 0;

static const sigset_t *empty_signal_set(void)
{
    if (!empty_set_built) {
        sigemptyset(&empty_set);
        empty_set_built = 1;
    }
    return &empty_set;
}

/* errno is kept in the two installers: they report no failure and run
 * inside signal handlers, where a changed errno would leak into the
 * interrupted code. */
int catch_signals(SignalHandler handler)
{
    int error = errno;
    for (const SignalGroup &g : groups_table) {
        if ((CAUGHT_GROUPS & g.bit) == 0)
            continue;
        for (int i = 0; i < g.count; i++)
            signal(g.signals[i], handler); /* the 14 are always installable */
    }
    errno = error;
    return 0;
}

void reset_signals_to_mask(const sigset_t *mask)
{
    /* SIGKILL, SIGSTOP and the threading library's own signals are refused;
     * they stay as they are. */
    for (int sig = 1; sig <= HIGHEST_SIGNAL; sig++)
        signal(sig, SIG_DFL);
    /* Dispositions first: nothing caught in the parent may run here once
     * the mask lets pending signals through. */
    sigprocmask(SIG_SETMASK, mask, nullptr);
}

int reset_all_signals(void)
{
    int error = errno;
    reset_signals_to_mask(empty_signal_set());
    errno = error;
    return 0;
}

int block_signal_groups(sigset_t *saved, SignalGroups groups)
{
    if (groups == SIG_GROUP_ALL)
        return block_all_signals(saved);
    sigset_t set;
    sigemptyset(&set);
    for (const SignalGroup &g : groups_table) {
        if ((groups & g.bit) == 0)
            continue;
        for (int i = 0; i < g.count; i++)
            sigaddset(&set, g.signals[i]);
    }
    return block_signal_set(&set, saved);
}

/* Only a member of the set that sigpending filled counts; a failed call
 * leaves the set empty and so reports nothing pending. */
static void pending_set(sigset_t *pending)
{
    sigemptyset(pending);
    sigpending(pending);
}

int any_signal_pending(void)
{
    sigset_t pending;
    pending_set(&pending);
    for (int sig = 1; sig <= HIGHEST_SIGNAL; sig++) {
        if (sigismember(&pending, sig) == 1)
            return 1;
    }
    return 0;
}

int signal_groups_pending(SignalGroups groups)
{
    if (groups == SIG_GROUP_ALL)
        return any_signal_pending();
    sigset_t pending;
    pending_set(&pending);
    for (const SignalGroup &g : groups_table) {
        if ((groups & g.bit) == 0)
            continue;
        for (int i = 0; i < g.count; i++) {
            if (sigismember(&pending, g.signals[i]) == 1)
                return 1;
        }
    }
    return 0;
}
