/* SPDX-License-Identifier: MIT */
/* Child spawning with descriptor redirection and optional pipes.
 * The library serves single-threaded programs. */
#ifndef ORVANE_PROCESS_SPAWN_H
#define ORVANE_PROCESS_SPAWN_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What pspawn fills. After a successful call the caller owns it all: it
 * reaps the child (waitpid on pid, or its SIGCHLD handler) and fcloses
 * each stream it asked for, which closes that pipe; pspawn keeps no
 * reference to the record or the child. A stream not asked for is null. */
typedef struct ChildProcess {
    pid_t pid;           /* -1 when there is no child */
    FILE *stdin_stream;  /* SPAWN_STDIN_PIPE: the parent's writing end, "w" */
    FILE *stdout_stream; /* SPAWN_STDOUT_PIPE: the parent's reading end, "r" */
    FILE *stderr_stream; /* SPAWN_STDERR_PIPE: the parent's reading end, "r" */
} ChildProcess;

/* Each standard stream of the child gets the null device (neither of its
 * two flags), the caller's descriptor (*_FD) or a new pipe (*_PIPE); both
 * flags of one stream, or both SPAWN_COMMAND_LINE and SPAWN_ARGV, are
 * EINVAL. Bit 0x0400 and the bits above SPAWN_PARENT_DEATH_KILL mean
 * nothing and are ignored. */
enum {
    SPAWN_STDIN_FD = 0x0001,    /* standard input is fds[0] */
    SPAWN_STDIN_PIPE = 0x0002,  /* standard input is a pipe from stdin_stream */
    SPAWN_STDOUT_FD = 0x0004,   /* standard output is fds[1] */
    SPAWN_STDOUT_PIPE = 0x0008, /* standard output is a pipe to stdout_stream */
    SPAWN_STDERR_FD = 0x0010,   /* standard error is fds[2] */
    SPAWN_STDERR_PIPE = 0x0020, /* standard error is a pipe to stderr_stream */
    SPAWN_SETSID = 0x0040,      /* the child starts a new session */
    /* the child gives up the set-user-ID privilege for good, as
     * set_privilege(PRIV_DROP_PERMANENT), right after its signal reset */
    SPAWN_DROP_PRIVILEGES = 0x0080,
    SPAWN_COMMAND_LINE = 0x0100, /* argument: one string, split at white space */
    SPAWN_ARGV = 0x0200,         /* argument: a null-terminated vector */
    /* LANG=POSIX; LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME and
     * LC_MESSAGES removed; LC_ALL and the rest kept */
    SPAWN_POSIX_LOCALE = 0x0800,
    SPAWN_CALL = 0x1000,              /* call a SpawnFunction instead of executing a program */
    SPAWN_PARENT_DEATH_KILL = 0x2000, /* SIGKILL to the child when the caller ends */
};

typedef int (*SpawnFunction)(void *argument);

/* pspawn(child, flags, [const int fds[3],] program, argument, ...)
 *
 * The arguments after flags, by form:
 *   fds       only when a *_FD flag is set: input, output and error, in
 *             that order; only the entries whose flag is set are read. An
 *             entry equal to its own stream's number (0, 1, 2) keeps that
 *             stream as inherited; any other entry must be above 2. The
 *             child duplicates them and closes them there, not here.
 *   program   the program to execute along PATH (execvp); null means the
 *             vector's first element. With SPAWN_CALL, the SpawnFunction.
 *   argument  SPAWN_COMMAND_LINE: the command string, split at isspace
 *             white space with no quoting (the string is not modified);
 *             SPAWN_ARGV: the vector, used as it is;
 *             SPAWN_CALL: the function's argument (the vector flags have
 *             no effect then);
 *             none of these: the first of a list of strings ending with a
 *             null pointer, which continues in the variable arguments and
 *             becomes the child's argv.
 *
 * In the child, before anything else, every signal gets its default
 * disposition and none is blocked; then come the privilege drop, the new
 * session, the parent-death signal, the environment, the descriptors and
 * the exec or the call. Every descriptor of the caller that is not
 * close-on-exec reaches the child; pspawn closes no other. The pipes'
 * ends are close-on-exec in the caller, so no later child holds them.
 * Standard output is flushed before the child starts; flush other streams
 * first, or their buffered text is written twice by a SPAWN_CALL child.
 *
 * Returns 0 in the parent once the child runs, -1 with errno otherwise:
 * EINVAL for an excluded flag pair, a null record, a triple entry below 3
 * other than its own stream's number, a null function, command string or
 * vector, a null first list element, and, with a null program, a command
 * string without a word or an empty vector; ENOMEM when there is no memory
 * for the copy of a long argument list, or for the room in which a forked
 * child splits its command line; the errno of a failed pipe2, fdopen,
 * clone or fork. After EINVAL the record is untouched (it may hold a
 * living child of the caller); after every other failure its pid is -1
 * and its streams are null, everything the call opened being closed.
 *
 * Failures after the child has started end the child with status 1 (dup2,
 * a failed privilege drop, a failed parent-death signal), 69 (program not
 * found) or 71 (other exec failures), with a message of the signal-safe
 * fatal exits (on the child's standard error, in syslog or nowhere, as the
 * log flags say). Those exits run the exit-handler stack in the child,
 * which inherited the caller's entries: a callback pushed by the caller
 * must tell its own process from a child (compare getpid with the id it
 * recorded), as the library's own clean-ups do. A SPAWN_CALL child ends
 * with exit and the function's result, which runs the stack and the
 * atexit functions and flushes its streams.
 *
 * SPAWN_DROP_PRIVILEGES: when the drop fails the child ends with status 1
 * and "setuid(%lu) failed with %d", running nothing.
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
 * meanwhile is delivered before pspawn returns. A caller whose SIGCHLD
 * handler reads the record blocks signals around the call itself, so that
 * the handler cannot run before pid is stored. Without SPAWN_CALL,
 * SPAWN_POSIX_LOCALE and SPAWN_DROP_PRIVILEGES the child shares the
 * caller's memory until its exec, where the kernel lets it check that it
 * does (kcmp); should its set-up or exec fail, a second, forked child
 * repeats them and reports the failure, and its id is the one in the
 * record. The first is reaped before pspawn returns and its SIGCHLD taken
 * back; when another child of the caller has something to report, the
 * signal is queued again with that child's siginfo (a plain SIGCHLD where
 * the kernel refuses that).
 *
 * Whether kcmp answers is asked once per process, at its first pspawn that
 * would share memory, and the answer is kept: where kcmp is refused (a
 * seccomp filter, a kernel without it) every such child is forked
 * instead. A filter installed after that first spawn is not seen by the
 * kept answer: the children still share the caller's memory, and their
 * refused check counts as sharing. */
int pspawn(ChildProcess *child, uint32_t flags, ...);

#ifdef __cplusplus
}
#endif

#endif
