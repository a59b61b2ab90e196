/* Child spawning with descriptor redirection and optional pipes. */
#ifndef ORVANE_PROCESS_SPAWN_H
#define ORVANE_PROCESS_SPAWN_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ChildProcess {
    pid_t pid;           /* -1 when there is no child */
    FILE *stdin_stream;  /* SPAWN_STDIN_PIPE: the parent's writing end */
    FILE *stdout_stream; /* SPAWN_STDOUT_PIPE: the parent's reading end */
    FILE *stderr_stream; /* SPAWN_STDERR_PIPE: the parent's reading end */
} ChildProcess;

enum {
    SPAWN_STDIN_FD = 0x0001,
    SPAWN_STDIN_PIPE = 0x0002,
    SPAWN_STDOUT_FD = 0x0004,
    SPAWN_STDOUT_PIPE = 0x0008,
    SPAWN_STDERR_FD = 0x0010,
    SPAWN_STDERR_PIPE = 0x0020,
    SPAWN_SETSID = 0x0040,
    SPAWN_DROP_PRIVILEGES = 0x0080,
    SPAWN_COMMAND_LINE = 0x0100,
    SPAWN_ARGV = 0x0200,
    SPAWN_POSIX_LOCALE = 0x0800,
    SPAWN_CALL = 0x1000,
    SPAWN_PARENT_DEATH_KILL = 0x2000,
};

typedef int (*SpawnFunction)(void *argument);

/* pspawn(child, flags, [const int fds[3],] program, argument, ...)
 *
 * fds is passed only when a *_FD flag is set. program is the program to run
 * along PATH (null: the vector's first element), or with SPAWN_CALL the
 * SpawnFunction to call. argument is the command string (SPAWN_COMMAND_LINE),
 * the null-terminated vector (SPAWN_ARGV), the function's argument
 * (SPAWN_CALL), or else the first of a null-terminated list of strings.
 * Returns 0 in the parent once the child runs, -1 with errno otherwise:
 * EINVAL for an excluded flag pair, a null record, a triple entry below 3
 * other than its own stream's number, a null function, command string or
 * vector, a null first list element, and, with a null program, a command
 * string without a word or an empty vector; ENOMEM when there is no memory
 * for the copy of a long argument list, or for the room in which a forked
 * child splits its command line; the errno of a failed pipe2, fdopen or
 * fork. Failures after the fork end the child with
 * status 1 (dup2, a failed privilege drop, a failed parent-death signal),
 * 69 (program not found) or 71 (other exec failures).
 *
 * SPAWN_DROP_PRIVILEGES gives up the set-user-ID privilege for good before
 * anything else runs in the child; when that fails the child ends with
 * status 1 and "setuid(%lu) failed with %d", running nothing.
 *
 * SPAWN_PARENT_DEATH_KILL has the kernel send the child SIGKILL when the
 * caller ends, however it ends (SIGKILL included). It is set after the
 * privilege drop and the new session, and the child then checks that its
 * parent is still the caller; when either fails it ends with status 1 and
 * "prctl(PR_SET_PDEATHSIG) failed with %d", running nothing. The kernel
 * clears it when the child executes a set-user-ID, set-group-ID or
 * file-capability program, and when it changes its effective ids; it
 * follows the calling thread, which for this single-threaded library is
 * the process.
 *
 * Every signal is blocked while the child is started, so no handler of the
 * caller runs in the child before it has reset its signals; what arrives
 * meanwhile is delivered before pspawn returns. Without SPAWN_CALL,
 * SPAWN_POSIX_LOCALE and SPAWN_DROP_PRIVILEGES the child shares the
 * caller's memory until its exec; should its set-up or exec fail, a second,
 * forked child repeats them and reports the failure, and its id is the one
 * in the record. The first is reaped before pspawn returns and its SIGCHLD
 * taken back unless another child has something to report. */
int pspawn(ChildProcess *child, uint32_t flags, ...);

#ifdef __cplusplus
}
#endif

#endif
