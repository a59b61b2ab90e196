// SPDX-License-Identifier: MIT
// Runs pspawn where the test process itself cannot: with its standard
// output on a pipe of the test, or as a set-user-ID program.
//   spawn_driver buffered   prints unflushed text, spawns a function child
//                           that keeps standard output, prints its status
//   spawn_driver privilege  spawns a function child with and without the
//                           privilege drop and prints what each saw
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/spawn.h"

static int return_zero(void *)
{
    return 0;
}

// 0 when every user id equals the real one, else 1.
static int ids_all_real(void *)
{
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0)
        return 2;
    return r == e && e == s ? 0 : 1;
}

static int wait_status(const ChildProcess &child)
{
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    if (!strcmp(argv[1], "buffered")) {
        printf("pending;");
        const int fds[3] = {-1, 1, -1};
        ChildProcess child;
        if (pspawn(&child, SPAWN_CALL | SPAWN_STDOUT_FD, fds, return_zero, nullptr) != 0)
            return 65;
        printf("status=%d\n", wait_status(child));
        return 0;
    }
    if (!strcmp(argv[1], "privilege")) {
        if (geteuid() != 0 || getuid() == 0) {
            printf("not set-user-ID root\n");
            return 77;
        }
        ChildProcess dropped, kept;
        if (pspawn(&dropped, SPAWN_CALL | SPAWN_DROP_PRIVILEGES, ids_all_real, nullptr) != 0 ||
            pspawn(&kept, SPAWN_CALL, ids_all_real, nullptr) != 0)
            return 65;
        int drop = wait_status(dropped);
        int keep = wait_status(kept);
        printf("drop=%d keep=%d euid=%u\n", drop, keep, geteuid());
        return 0;
    }
    return 64;
}
