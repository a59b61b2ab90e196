/* The process-wide exit-handler stack. Every change and every pass runs
 * with all signals blocked, so a handler that ends the process through
 * exit_now never meets the stack half-updated. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "process/environment.h"
#include "process/signals.h"

enum { STATIC_CAPACITY = 256 };

static ExitHandler static_entries[STATIC_CAPACITY];
static ExitHandler *entries = static_entries;
static int capacity = STATIC_CAPACITY;
/* -1: not yet hooked into exit. */
static volatile int depth = -1;

int push_exit_handler(ExitCallback callback, void *argument)
{
    sigset_t saved;
    block_all_signals(&saved);
    if (depth < 0) {
        if (atexit(run_exit_handlers) < 0) {
            int error = errno;
            restore_signal_mask(&saved);
            errno = error;
            return -1;
        }
        depth = 0;
    }
    if (depth >= capacity) {
        /* Doubling must not overflow the signed count, nor its byte size. */
        if (depth > INT_MAX / 2) {
            restore_signal_mask(&saved);
            errno = ENOMEM;
            return -1;
        }
        ExitHandler *grown =
            static_cast<ExitHandler *>(malloc(sizeof(ExitHandler) * 2 * static_cast<size_t>(depth)));
        if (grown == nullptr) {
            restore_signal_mask(&saved);
            errno = ENOMEM;
            return -1;
        }
        memcpy(grown, entries, sizeof(ExitHandler) * static_cast<size_t>(depth));
        if (entries != static_entries)
            free(entries);
        entries = grown;
        capacity = 2 * depth;
    }
    int index = depth;
    entries[index].callback = callback;
    entries[index].argument = argument;
    depth = index + 1;
    restore_signal_mask(&saved);
    return index;
}

/* Async-signal-safe: the depth is lowered before each call and re-read
 * after it, so an entry pushed by a callback runs next and a callback that
 * ends the process runs only what lies below it. */
static void run_pass(int limit)
{
    sigset_t saved;
    block_all_signals(&saved);
    for (int d = depth; d - 1 >= limit; d = depth) {
        depth = d - 1;
        entries[d - 1].callback(entries[d - 1].argument);
    }
    restore_signal_mask(&saved);
}

void run_exit_handlers_to(int level)
{
    run_pass(level < 0 ? 0 : level);
}

void run_exit_handlers(void)
{
    run_pass(0);
}

void exit_now(int status)
{
    run_pass(0);
    _exit(status);
}
