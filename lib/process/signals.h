/* SPDX-License-Identifier: MIT */
/* Signal groups, handler installation and the process-wide exit-handler
 * stack that runs clean-ups on every way out of the process.
 * The library serves single-threaded programs. */
#ifndef ORVANE_PROCESS_SIGNALS_H
#define ORVANE_PROCESS_SIGNALS_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int SignalGroups;

enum {
    SIG_GROUP_TERMINATE = 0x01, /* SIGTERM SIGQUIT SIGINT SIGHUP */
    SIG_GROUP_RESOURCE = 0x02,  /* SIGPIPE SIGXCPU SIGXFSZ */
    SIG_GROUP_FAULT = 0x04,     /* SIGFPE SIGABRT SIGTRAP SIGSYS SIGILL SIGSEGV SIGBUS */
    SIG_GROUP_TIMER = 0x08,     /* SIGALRM SIGVTALRM SIGPROF */
    SIG_GROUP_ASYNC_IO = 0x10,  /* SIGIO SIGURG */
    SIG_GROUP_ALL = 0x7fff,     /* exactly this value: every signal 1 to 64 */
};

typedef void (*SignalHandler)(int);

/* The five functions of the signal groups are async-signal-safe: they may
 * run in a signal handler and in a forked child before its exec. */

/* Installs handler (or SIG_IGN / SIG_DFL) for the 14 signals of the
 * termination, resource and fault groups, in the order of the groups, with
 * signal's persistent, restarting semantics. Always returns 0; errno is
 * kept. */
int catch_signals(SignalHandler handler);

/* Every signal back to its default disposition, then nothing blocked.
 * Returns 0; errno is kept. */
int reset_all_signals(void);

/* Adds the signals of groups to the mask, storing the previous one in
 * *saved; undo with restore_signal_mask. Returns the sigprocmask result. */
int block_signal_groups(sigset_t *saved, SignalGroups groups);

/* 1 when any signal is pending, else 0. */
int any_signal_pending(void);

/* 1 when a signal of groups is pending, else 0. */
int signal_groups_pending(SignalGroups groups);

typedef void (*ExitCallback)(void *argument);

typedef struct ExitHandler {
    ExitCallback callback;
    void *argument;
} ExitHandler;

/* The exit-handler stack. Its callbacks run newest first, each once, with
 * every signal blocked: on exit (through atexit), on exit_now and on
 * run_exit_handlers_to. They may run in a signal handler and in a forked
 * child, which inherits the stack (pspawn's child ends its failures
 * through the signal-safe fatal exits, which run it): a callback uses only
 * async-signal-safe calls and acts only on what getpid() owns. */

/* Pushes a clean-up; the first push hooks the stack into exit with atexit.
 * Returns the index of the new entry, the level that run_exit_handlers_to
 * needs to run exactly it and everything pushed after it. Returns -1 with
 * ENOMEM when the array cannot grow, the stack staying as it was; when
 * atexit cannot register the hook, -1 with the errno it left (ENOMEM, its
 * one failure), the stack staying unhooked so that the next push tries
 * again. Not async-signal-safe: it may allocate. */
int push_exit_handler(ExitCallback callback, void *argument);

/* Runs, newest first, the entries at index level and above, those pushed
 * since push_exit_handler returned level, and returns; a negative level
 * counts as 0. Async-signal-safe when the callbacks are. */
void run_exit_handlers_to(int level);

/* Runs every entry, newest first, and returns. The hook that the first
 * push registers with atexit; a program may call it itself, for a clean-up
 * before it execs. Async-signal-safe when the callbacks are. */
void run_exit_handlers(void);

/* Runs every entry, newest first, then _exit(status): no atexit function
 * runs, no stream is flushed. Async-signal-safe when the callbacks are. */
__attribute__((noreturn)) void exit_now(int status);

#ifdef __cplusplus
}
#endif

#endif
