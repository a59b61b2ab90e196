/* Shared between the signal groups and the process-environment helpers. */
#ifndef ORVANE_PROCESS_SIGNALS_INTERNAL_H
#define ORVANE_PROCESS_SIGNALS_INTERNAL_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The cached sigfillset set, built on first use. Async-signal-safe. */
const sigset_t *full_signal_set(void);

#ifdef __cplusplus
}
#endif

#endif
