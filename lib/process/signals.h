/* Signal groups, handler installation and the process-wide exit-handler
 * stack that runs clean-ups on every way out of the process. */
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

/* All functions of this group are async-signal-safe. */

/* Installs handler (or SIG_IGN / SIG_DFL) for the 14 signals of the
 * termination, resource and fault groups. Always returns 0. */
int catch_signals(SignalHandler handler);

/* Every signal back to its default disposition, nothing blocked. Returns 0. */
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

/* Pushes a clean-up; the first push hooks the stack into exit. Returns the
 * index of the new entry, the level that run_exit_handlers_to needs to run
 * exactly it and everything pushed after it; -1 with errno on failure. */
int push_exit_handler(ExitCallback callback, void *argument);

/* Runs, newest first, the entries above level (a negative level counts as 0). */
void run_exit_handlers_to(int level);

/* Runs every entry, newest first. Registered with atexit by the first push. */
void run_exit_handlers(void);

/* Runs every entry, newest first, then _exit(status). Async-signal-safe. */
__attribute__((noreturn)) void exit_now(int status);

#ifdef __cplusplus
}
#endif

#endif
