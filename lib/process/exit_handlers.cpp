/* SPDX-License-Identifier: MIT */
/* The process-wide exit-handler stack. Every change and every pass runs
 * with all signals blocked, so a handler that ends the process through
 * exit_now never meets the stack half-updated. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "process/environment.h"
#include "process/exit_handlers_internal.h"
#include "process/signals.h"

enum { STATIC_CAPACITY = 256 };

static ExitHandler static_entries[STATIC_CAPACITY];
static ExitHandler *entries = static_entries;
static int capacity = STATIC_CAPACITY;
/* -1: not yet hooked into exit. */
static volatile int depth = -1;

int exit_stack_grown_capacity(int depth_now)
{
    if (depth_now > INT_MAX / 2)
        return -1;
    return 2 * depth_now;
}

int push_exit_handler(ExitCallback callback, void *argument)
{
    sigset_t saved;
    block_all_signals(&saved);
    if (depth < 0) {
        if (atexit(run_exit_handlers) != 0) {
            int error = errno;
            restore_signal_mask(&saved);
            errno = error;
            return -1;
        }
        depth = 0;
    }
    if (depth >= capacity) {
        /* The doubled count must still fit the signed capacity; the byte size
         * is computed in size_t and cannot overflow below that. */
        int grown_capacity = exit_stack_grown_capacity(depth);
        ExitHandler *grown = nullptr;
        if (grown_capacity > 0)
            grown = static_cast<ExitHandler *>(
                malloc(sizeof(ExitHandler) * static_cast<size_t>(grown_capacity)));
        if (grown == nullptr) {
            restore_signal_mask(&saved);
            errno = ENOMEM;
            return -1;
        }
        memcpy(grown, entries, sizeof(ExitHandler) * static_cast<size_t>(depth));
        if (entries != static_entries)
            free(entries);
        entries = grown;
        capacity = grown_capacity;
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
        /* Popped before the call: a callback that pushes may reuse the slot
         * or move the array. */
        depth = d - 1;
        ExitHandler entry = entries[d - 1];
        entry.callback(entry.argument);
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
