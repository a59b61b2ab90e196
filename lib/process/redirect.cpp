/* SPDX-License-Identifier: MIT */
/* Descriptor redirection: one descriptor onto another, and the three
 * standard descriptors at once with an undo of the steps made when one
 * fails. Stateless. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "process/environment.h"

int redirect_fd(int target, int source, int flags)
{
    int saved = -1;
    if (flags & REDIRECT_SAVE) {
        saved = dup(target);
        if (saved == -1)
            return -1;
        /* The duplicate took the source's number: the source was closed,
         * and dup2 would copy the target onto itself and report success. */
        if (saved == source) {
            close(saved);
            errno = EBADF;
            return -1;
        }
    }
    if (dup2(source, target) == -1) {
        int error = errno;
        if (saved != -1)
            close(saved);
        errno = error;
        return -1;
    }
    /* A source that already is the target stays open: closing it would
     * undo the redirection just made. */
    if ((flags & REDIRECT_CLOSE) && source != target)
        close(source);
    return (flags & REDIRECT_SAVE) ? saved : target;
}

namespace {

/* Whether step s, the one for standard descriptor s, puts something else
 * there. */
bool is_replaced(const int given[3], int s)
{
    return given[s] != -1 && given[s] != s;
}

/* Whether the caller's descriptor of step target is closed once the steps
 * are done with it: not a standard descriptor that a step of its own
 * redirects, since that step's dup2 releases it. */
bool is_given_up(const int given[3], int target)
{
    const int fd = given[target];
    return !(fd >= 0 && fd <= 2 && given[fd] != -1);
}

/* Whether no step after target names the same descriptor. */
bool is_last_use(const int given[3], int target)
{
    for (int later = target + 1; later < 3; ++later)
        if (given[later] == given[target])
            return false;
    return true;
}

}  // namespace

int redirect_std_fds(int saved[3], int in, int out, int err)
{
    const int given[3] = {in, out, err};
    /* Checked before anything is opened here: a closed number could be
     * taken by a saved copy or a snapshot and then be copied in its stead. */
    int source[3] = {-1, -1, -1};
    int error[3] = {0, 0, 0};
    bool open_at_call[3] = {false, false, false};
    for (int fd = 0; fd < 3; ++fd) {
        if (given[fd] == -1)
            continue;
        if (fd > 0 && given[fd] == given[fd - 1]) {
            error[fd] = error[fd - 1];
        } else if (fd > 1 && given[fd] == given[fd - 2]) {
            error[fd] = error[fd - 2];
        } else if (fcntl(given[fd], F_GETFD) == -1) {
            error[fd] = errno;
        }
        if (error[fd] == 0) {
            source[fd] = given[fd];
            open_at_call[fd] = true;
        }
    }
    /* Every step copies what the caller named: a standard descriptor that
     * an earlier step replaces is read from a copy taken before the steps. */
    int snapshot[3] = {-1, -1, -1};
    for (int fd = 1; fd < 3; ++fd) {
        const int s = source[fd];
        if (s < 0 || s >= fd || !is_replaced(given, s))
            continue;
        if (snapshot[s] == -1)
            snapshot[s] = fcntl(s, F_DUPFD_CLOEXEC, 3);
        if (snapshot[s] == -1)
            error[fd] = errno;
        source[fd] = snapshot[s];
    }

    int failure = 0;
    for (int fd = 0; fd < 3; ++fd) {
        int result = -1;
        if (given[fd] != -1) {
            if (source[fd] == -1) {
                failure = error[fd];
            } else {
                result = redirect_fd(fd, source[fd], saved ? REDIRECT_SAVE : 0);
                if (result == -1)
                    failure = errno;
            }
            /* Failed or not, the caller's descriptor is given up once. */
            if (open_at_call[fd] && is_given_up(given, fd) && is_last_use(given, fd))
                close(given[fd]);
        }
        if (saved != nullptr)
            saved[fd] = result;
    }
    for (int fd : snapshot)
        if (fd != -1)
            close(fd);
    if (failure == 0)
        return 0;

    if (saved != nullptr) {
        for (int fd = 0; fd < 3; ++fd) {
            if (saved[fd] != -1)
                redirect_fd(fd, saved[fd], REDIRECT_CLOSE);
        }
    }
    errno = failure;
    return -1;
}
