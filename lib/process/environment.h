/* SPDX-License-Identifier: MIT */
/* Process-environment helpers: the signal-blocking bracket, token lists in
 * environment variables, millisecond sleeps, standard-descriptor redirection,
 * joining the terminal's foreground group and switching the effective user id.
 * Each job has a source file of its own; this is their one header.
 * The library serves single-threaded programs. */
#ifndef ORVANE_PROCESS_ENVIRONMENT_H
#define ORVANE_PROCESS_ENVIRONMENT_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks every signal that can be blocked and stores the previous mask in
 * *saved. Returns 0, or -1 with sigprocmask's errno; *saved then holds the
 * mask in force, so the restore that follows changes nothing. Brackets
 * nest. Async-signal-safe. */
int block_all_signals(sigset_t *saved);

/* Makes *saved the signal mask again. Returns 0, or -1 with sigprocmask's
 * errno. Async-signal-safe. */
int restore_signal_mask(const sigset_t *saved);

/* Looks for the first item of a separator-delimited list that begins with
 * token; empty items are skipped. Returns the position just past the token
 * inside the list, or null (a null list, no such item) without touching
 * errno; stores the end of the matching item through end when end is not
 * null. A null or empty token matches the whole list. A null separator set
 * means ":". */
const char *find_token(const char *list, const char *separators, const char *token,
                       const char **end);

/* find_token on the value of the environment variable name; null as well
 * for a null name or an unset variable. */
const char *env_has_token(const char *name, const char *separators, const char *token,
                          const char **end);

/* Sleeps for ms milliseconds, resuming after handled signals; 0 or a
 * negative count returns at once. */
void sleep_ms(int64_t ms);

enum {
    REDIRECT_SAVE = 1,  /* keep a duplicate of the target and return it */
    REDIRECT_CLOSE = 2, /* close the source once it has been duplicated */
};

/* Duplicates source onto target. Returns the saved duplicate with
 * REDIRECT_SAVE, else target; -1 with errno on failure (that of dup or
 * dup2; EBADF for a closed source), target and source then as they were.
 * A source that is the target itself is never closed. */
int redirect_fd(int target, int source, int flags);

/* Puts in, out and err (-1 = leave alone) on descriptors 0, 1 and 2, in
 * that order. Each step duplicates the descriptor given for it; a source
 * that is itself 0, 1 or 2 means that descriptor as it was at the call,
 * whatever an earlier step put there, so (1, 0, -1) swaps input and
 * output. Each given descriptor is closed once, after its last step,
 * failed or not, except a standard descriptor that a step of its own
 * redirects (that step's dup2 replaces it, or leaves it in place); so
 * (1, -1, -1) closes 1. A failed step leaves its own descriptor as it was,
 * and the others run all the same. With saved, the previous descriptors
 * are kept there (-1 for those left alone and for a failed step) and, if
 * any step fails, put back from there and closed: the slots keep their
 * numbers. Without saved, the successful steps stay. Returns 0, or -1 with
 * errno of the last failed step: EBADF for a closed source, else that of
 * dup or dup2, or EMFILE for the copy that a swap needs. */
int redirect_std_fds(int saved[3], int in, int out, int err);

/* Moves this process into the foreground process group of its terminal:
 * the controlling terminal by its name when it can be opened, else the
 * first of descriptors 0, 1 and 2 that is a terminal. Returns 0, or -1 with
 * errno: ENOTTY when there is no terminal to ask, else that of tcgetpgrp
 * or setpgid (EPERM for a session leader). */
int join_terminal_foreground(void);

enum {
    PRIV_DROP = 0,           /* effective user id := real user id */
    PRIV_RESTORE = 1,        /* effective user id := the one at first call */
    PRIV_DROP_PERMANENT = 2, /* every user id := real user id, for good */
};

/* Switches the effective user id between the real one and the effective one
 * of the first call, or drops every id to the real one for good. Runs with
 * all signals blocked. Returns 0, or -1 with errno (EINVAL for a bad mode). */
int set_privilege(int mode);

#ifdef __cplusplus
}
#endif

#endif
