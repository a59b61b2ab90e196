/* Process-environment helpers: the signal-blocking bracket, token lists in
 * environment variables, millisecond sleeps, standard-descriptor redirection,
 * joining the terminal's foreground group and switching the effective user id. */
#ifndef ORVANE_PROCESS_ENVIRONMENT_H
#define ORVANE_PROCESS_ENVIRONMENT_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks every signal that can be blocked and stores the previous mask in
 * *saved. Async-signal-safe. Returns the result of sigprocmask. */
int block_all_signals(sigset_t *saved);

/* Makes *saved the signal mask again. Async-signal-safe. */
int restore_signal_mask(const sigset_t *saved);

/* Looks for the first item of a separator-delimited list that begins with
 * token. Returns the position just past the token inside the list, or null;
 * stores the end of the matching item through end when end is not null.
 * A null separator set means ":". */
const char *find_token(const char *list, const char *separators, const char *token,
                       const char **end);

/* find_token on the value of the environment variable name. */
const char *env_has_token(const char *name, const char *separators, const char *token,
                          const char **end);

/* Sleeps for ms milliseconds, resuming after handled signals. */
void sleep_ms(int64_t ms);

enum {
    REDIRECT_SAVE = 1,  /* keep a duplicate of the target and return it */
    REDIRECT_CLOSE = 2, /* close the source once it has been duplicated */
};

/* Duplicates source onto target. Returns the saved duplicate with
 * REDIRECT_SAVE, else target; -1 with errno on failure. A source that is
 * the target itself is never closed. */
int redirect_fd(int target, int source, int flags);

/* Puts in, out and err (-1 = leave alone) on descriptors 0, 1 and 2.
 * With saved, the previous descriptors are kept there and put back if any
 * step fails. Returns 0, or -1 with errno of the last failed step. */
int redirect_std_fds(int saved[3], int in, int out, int err);

/* Moves this process into the foreground process group of its terminal. */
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
