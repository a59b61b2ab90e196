/* SPDX-License-Identifier: MIT */
/* The body of a program that defines the library's internal names as zeroed
 * data (install_test.sh writes those definitions and the tables `defined`
 * and `names` above this text). It calls what reaches those names inside
 * the library (the pid-file and temporary-file registries, the signal
 * bracket, the split of a command line, the log prefix), then checks that
 * none of its own definitions was touched. */
#include <orvane-support/files/pidfile.h>
#include <orvane-support/files/temp_file.h>
#include <orvane-support/log/log.h>
#include <orvane-support/process/spawn.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int failed(const char *what)
{
    fprintf(stderr, "%s failed\n", what);
    return 1;
}

int main(void)
{
    if (pidfile_ctl("internal-names.pid", PIDFILE_CREATE) != 0)
        return failed("pidfile_ctl");
    if (pidfile_read("internal-names.pid") != getpid())
        return failed("pidfile_read");

    char path[PATH_MAX];
    int fd = temp_file_create(".", "names", path, 0600);
    if (fd < 0)
        return failed("temp_file_create");
    close(fd);
    if (temp_file_release(path, TF_UNLINK) != 0)
        return failed("temp_file_release");

    ChildProcess child;
    if (pspawn(&child, SPAWN_COMMAND_LINE | SPAWN_STDOUT_PIPE, NULL, "echo one  two") != 0)
        return failed("pspawn");
    char line[64] = "";
    if (fgets(line, sizeof line, child.stdout_stream) == NULL || strcmp(line, "one two\n") != 0)
        return failed("the split of the command line");
    fclose(child.stdout_stream);
    int status;
    if (waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return failed("the child");

    log_flags(LF_SET_DECORATIONS | LF_PID);
    log_notice("the library ran");

    size_t count = sizeof defined / sizeof defined[0];
    for (size_t i = 0; i < count; ++i) {
        for (size_t byte = 0; byte < 256; ++byte) {
            if (defined[i][byte] != 0) {
                fprintf(stderr, "the library wrote into the program's %s\n", names[i]);
                return 1;
            }
        }
    }
    printf("internal names: %zu defined by the program too, none touched by the library\n", count);
    return 0;
}
