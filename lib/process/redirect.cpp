/* Descriptor redirection: one descriptor onto another, and the three
 * standard descriptors at once with an undo of the steps made when one
 * fails. Stateless. */
#include <errno.h>
#include <unistd.h>

#include "process/environment.h"

int redirect_fd(int target, int source, int flags)
{
    int saved = -1;
    if (flags & REDIRECT_SAVE) {
        saved = dup(target);
        if (saved == -1)
            return -1;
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

int redirect_std_fds(int saved[3], int in, int out, int err)
{
    int source[3] = {-1, -1, -1};
    int flags[3] = {0, 0, 0};

    if (in != -1) {
        source[0] = in;
        flags[0] = REDIRECT_CLOSE;
    }
    if (out != -1) {
        if (out == in) {
            source[1] = 0;
        } else {
            source[1] = out;
            flags[1] = REDIRECT_CLOSE;
        }
    }
    if (err != -1) {
        if (err == in) {
            source[2] = 0;
        } else if (err == out) {
            source[2] = 1;
        } else {
            source[2] = err;
            flags[2] = REDIRECT_CLOSE;
        }
    }

    int failure = 0;
    for (int fd = 0; fd < 3; ++fd) {
        int result = -1;
        if (source[fd] != -1) {
            result = redirect_fd(fd, source[fd], flags[fd] | (saved ? REDIRECT_SAVE : 0));
            if (result == -1) {
                failure = errno;
                if ((flags[fd] & REDIRECT_CLOSE) && source[fd] != fd)
                    close(source[fd]);
            }
        }
        if (saved != nullptr)
            saved[fd] = result;
    }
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
