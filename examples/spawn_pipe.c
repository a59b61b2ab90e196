/* SPDX-License-Identifier: MIT */
/* Runs a program with its standard output on a pipe, numbers the lines it
 * prints, then reaps it and reports how it ended.
 *
 *   spawn_pipe PROGRAM [ARGUMENT...]     e.g. spawn_pipe ls -l /
 */
#define _POSIX_C_SOURCE 200809L
#include <orvane-support/files/scan.h>
#include <orvane-support/log/log.h>
#include <orvane-support/process/spawn.h>

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>

int main(int argc, char *argv[])
{
    if (argc < 2)
        fatal_exit(2, "usage: spawn_pipe PROGRAM [ARGUMENT...]");

    /* Standard input and error of the child are the null device; its
     * standard output is the pipe behind child.stdout_stream. The program
     * is looked up along PATH; argv + 1 is its argument vector. */
    ChildProcess child;
    if (pspawn(&child, SPAWN_STDOUT_PIPE | SPAWN_ARGV, argv[1], argv + 1) != 0)
        fatal("pspawn() failed with %d", errno);

    /* The stream is ours: read it to its end, then fclose it, which also
     * closes the pipe. */
    char line[4096];
    unsigned long number = 0;
    while (stream_read_line(line, sizeof line, child.stdout_stream) != NULL)
        printf("%lu: %s", ++number, line);
    fclose(child.stdout_stream);

    /* The child is ours too: nothing reaps it but this waitpid. A failed
     * exec shows here as status 69 (not found) or 71. */
    int status;
    if (waitpid(child.pid, &status, 0) == -1)
        fatal("waitpid() failed with %d", errno);
    if (WIFEXITED(status))
        log_notice("%s exited with status %d", argv[1], WEXITSTATUS(status));
    else
        log_notice("%s was killed by signal %d", argv[1], WTERMSIG(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
