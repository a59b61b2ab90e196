/* SPDX-License-Identifier: MIT */
/* The physical floor of the launcher benchmark: the least that a program
 * can do to run an engine under a pid file, so that the tables show how
 * close each supervisor comes to it. It writes its process id to the pid
 * file ("%10lu\n"), starts the engine as a child in its own memory (clone
 * with CLONE_VM | CLONE_VFORK, as the C library's posix_spawn does), waits
 * for it, deletes the file and exits with the engine's status (128 + the
 * signal that killed it). No lock, no checks, no session, no signal relay,
 * no log; linked statically.
 *
 *   floor PIDFILE ENGINE [ARGUMENT...]
 *
 * ENGINE is a path, executed as it is, with ENGINE itself as argv[0]. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdalign.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* The child runs on this stack until its exec; the parent sleeps meanwhile
 * (CLONE_VFORK), so one static stack serves. */
static alignas(16) char child_stack[16384];

static int run_engine(void *argv)
{
    char **engine_argv = argv;
    execve(engine_argv[0], engine_argv, environ);
    _exit(127);
}

static int write_pidfile(const char *path)
{
    char text[11];
    unsigned long pid = (unsigned long)getpid();
    for (int at = 9; at >= 0; --at) {
        text[at] = pid == 0 && at < 9 ? ' ' : (char)('0' + pid % 10);
        pid /= 10;
    }
    text[10] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t written = write(fd, text, sizeof text);
    close(fd);
    return written == (ssize_t)sizeof text ? 0 : -1;
}

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 64;
    if (write_pidfile(argv[1]) != 0)
        return 73;
    pid_t pid = clone(run_engine, child_stack + sizeof child_stack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, argv + 2);
    int status = 0;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    unlink(argv[1]);
    if (pid < 0)
        return 71;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
