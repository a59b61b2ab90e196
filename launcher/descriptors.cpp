/* SPDX-License-Identifier: MIT */
/* The descriptors a caller leaves open: an init script's lock, a terminal of
 * its own, a pipe it reads from. None of them may stay with the launcher or
 * reach the engine for the engine's whole life. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "launcher.h"
#include "libc_compat.h"

enum { FIRST_INHERITED = 3, POLL_BATCH = 1024 };

/* The descriptor a /proc/self/fd entry names; -1 for "." and "..". */
static int descriptor_of(const char *name)
{
    if (*name == '\0')
        return -1;
    int fd = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9')
            return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

/* Closes what /proc/self/fd lists above 2. False when the listing cannot
 * be had whole or is not this process's table: a real one shows its own
 * descriptor, a directory put over it (or an empty /proc) does not. The
 * listing goes on from its offset, so closing entries it has already
 * returned is safe; its own descriptor stays open until the end. */
static bool close_listed(void)
{
    int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    bool saw_itself = false;
    alignas(LauncherDirent64) char entries[4096];
    ssize_t size;
    while ((size = launcher_getdents64(listing, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < size;) {
            const LauncherDirent64 *entry =
                reinterpret_cast<const LauncherDirent64 *>(entries + at);
            int fd = descriptor_of(entry->d_name);
            if (fd == listing)
                saw_itself = true;
            else if (fd >= FIRST_INHERITED)
                close(fd);
            at += entry->d_reclen;
        }
    }
    close(listing);
    return size == 0 && saw_itself;
}

/* Closes every open descriptor from 3 up to the hard RLIMIT_NOFILE, which
 * bounds every descriptor a process can have been given, but one that was
 * opened before the limit was lowered below it. poll marks the numbers
 * that are not open with POLLNVAL, a batch per call, at about 15 ns a
 * number; events 0 asks nothing of the open ones (no device is made to
 * start anything). poll refuses more entries than the soft limit: a low
 * one is raised towards a whole batch for the scan, as any process may up
 * to its hard limit, and put back before the launcher goes on, so that the
 * scan takes its bounded number of calls. A batch that poll refuses is
 * closed number by number. */
static void close_polled(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return; /* cannot fail for this resource and our own record */
    long long end = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > INT_MAX
                        ? static_cast<long long>(INT_MAX) + 1
                        : static_cast<long long>(limit.rlim_max);
    struct rlimit scan = limit;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < POLL_BATCH &&
        limit.rlim_max > limit.rlim_cur) {
        scan.rlim_cur = limit.rlim_max < POLL_BATCH ? limit.rlim_max : rlim_t{POLL_BATCH};
        if (setrlimit(RLIMIT_NOFILE, &scan) != 0)
            scan = limit;
    }
    long long batch = POLL_BATCH;
    if (scan.rlim_cur != RLIM_INFINITY && static_cast<long long>(scan.rlim_cur) < batch)
        batch = scan.rlim_cur > 0 ? static_cast<long long>(scan.rlim_cur) : 1;
    struct pollfd fds[POLL_BATCH];
    for (long long first = FIRST_INHERITED; first < end; first += batch) {
        nfds_t count = static_cast<nfds_t>(end - first < batch ? end - first : batch);
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].fd = static_cast<int>(first + static_cast<long long>(i));
            fds[i].events = 0;
            fds[i].revents = 0;
        }
        bool polled = poll(fds, count, 0) >= 0;
        for (nfds_t i = 0; i < count; ++i) {
            if (!polled || !(fds[i].revents & POLLNVAL))
                close(fds[i].fd);
        }
    }
    /* Lowering back cannot fail: the engine gets the limit it was given. */
    if (scan.rlim_cur != limit.rlim_cur)
        (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void close_inherited_descriptors(void)
{
    if (launcher_close_range(FIRST_INHERITED) == 0)
        return;
    /* Older kernels (ENOSYS) and seccomp filters (EPERM) refuse close_range:
     * close what the descriptor table holds instead, as /proc lists it or,
     * where /proc is not there (a container, a chroot), as poll finds it. */
    if (!close_listed())
        close_polled();
}
