// SPDX-License-Identifier: MIT
// Uses every library facility that opens descriptors, keeps what they hold
// open, then starts a probe program through pspawn, so the probe shows
// which descriptors crossed the exec.
//
// fd_driver <work dir> <probe program> <probe report file>
// Standard output: "caller-fd <n>" for each descriptor that the library
// handed to this program (the caller's to pass on as it likes), then
// "probe-status <wait status>" and "done".
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "files/commit_file.h"
#include "files/pidfile.h"
#include "files/temp_file.h"
#include "log/log.h"
#include "process/spawn.h"

static int drain_input(void *)
{
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

static void path_in(char *out, size_t size, const char *dir, const char *name)
{
    snprintf(out, size, "%s/%s", dir, name);
}

int main(int argc, char *argv[])
{
    if (argc != 4) {
        fprintf(stderr, "usage: fd_driver <dir> <probe> <report>\n");
        return 2;
    }
    const char *dir = argv[1];
    char path[4096];

    openlog("orvrel-fd-driver", LOG_PID | LOG_NDELAY, LOG_USER);
    log_set_destination(LF_TO_SYSLOG);
    log_notice("descriptor probe starting");

    path_in(path, sizeof path, dir, "driver.pid");
    if (pidfile_ctl(path, PIDFILE_CREATE) != 0)
        perror("pidfile_ctl");

    path_in(path, sizeof path, dir, "target");
    int target = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (target >= 0)
        close(target);
    CommitFile *commit = commit_open(path);
    if (commit == nullptr)
        perror("commit_open");
    else
        printf("caller-fd %d\n", commit->companion_fd);

    char temp_path[4096];
    int temp = temp_file_create(dir, "rel", temp_path, 0600);
    if (temp < 0)
        perror("temp_file_create");
    else
        printf("caller-fd %d\n", temp);
    int anonymous = temp_file_anonymous();
    if (anonymous < 0)
        perror("temp_file_anonymous");
    else
        printf("caller-fd %d\n", anonymous);

    // A first child whose pipes stay open while the probe starts: a later
    // child holding an end of them would keep this one from seeing end of
    // file.
    ChildProcess first;
    if (pspawn(&first, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE | SPAWN_CALL,
               drain_input, nullptr) != 0)
        perror("pspawn first");

    setenv("ORVREL_STEPS", "fds", 1);
    setenv("ORVREL_REPORT", argv[3], 1);
    char *probe_argv[] = {argv[2], nullptr};
    ChildProcess probe;
    fflush(stdout);
    if (pspawn(&probe, SPAWN_SETSID | SPAWN_ARGV, argv[2], probe_argv) != 0) {
        perror("pspawn probe");
        return 1;
    }
    int status = -1;
    waitpid(probe.pid, &status, 0);
    printf("probe-status %d\n", status);

    if (first.stdin_stream != nullptr) {
        fclose(first.stdin_stream);
        fclose(first.stdout_stream);
        fclose(first.stderr_stream);
        waitpid(first.pid, nullptr, 0);
    }
    if (commit != nullptr)
        commit_close(commit, 0);
    printf("done\n");
    return 0;
}
