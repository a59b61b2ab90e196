// SPDX-License-Identifier: MIT
#include "support/fd_list.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Walks the fd directory of a process under /proc and hands each number and its link text to
// visit, one entry at a time, in stack buffers that are reused for the next.
int visit_open_fds(pid_t pid, void (*visit)(int fd, const char *target, void *context),
                   void *context)
{
    char dir[64];
    if (pid == 0)
        snprintf(dir, sizeof dir, "/proc/self/fd");
    else
        snprintf(dir, sizeof dir, "/proc/%ld/fd", static_cast<long>(pid));
    DIR *fds = opendir(dir);
    if (fds == nullptr)
        return -1;
    // Another process may hold a descriptor of the listing's number.
    int own = pid == 0 || pid == getpid() ? dirfd(fds) : -1;
    while (struct dirent *entry = readdir(fds)) {
        // Skips "." and "..", which atoi would turn into descriptor 0.
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd == own)
            continue;
        char link[96], target[PATH_MAX];
        snprintf(link, sizeof link, "%s/%d", dir, fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        // readlink writes no terminator; a failed read puts it at index 0, giving an empty target.
        target[n > 0 ? n : 0] = '\0';
        visit(fd, target, context);
    }
    closedir(fds);
    return 0;
}
