/* SPDX-License-Identifier: MIT */
/* Timed descriptor I/O. No read or write ever waits in the kernel: a
 * blocking descriptor is made non-blocking for exactly one call, with every
 * signal blocked so that no handler of this process can see it in that
 * state, and waiting is done by polling with short pauses. Nothing here
 * allocates or keeps state between calls. */
#include "files/timed_io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

#include "process/environment.h"

enum { PAUSE_NANOSECONDS = 100000000 };

enum Direction { DIRECTION_READ, DIRECTION_WRITE };

/* One read or write with the descriptor non-blocking. Returns what the call
 * returned; -1 with errno, never EINTR. entry_flags are the file status
 * flags read when the operation began. */
static ssize_t attempt(int fd, Direction direction, char *buffer, size_t count, int entry_flags)
{
    for (;;) {
        ssize_t moved;
        if (entry_flags & O_NONBLOCK) {
            moved =
                direction == DIRECTION_READ ? read(fd, buffer, count) : write(fd, buffer, count);
        } else {
            sigset_t saved;
            block_all_signals(&saved);
            if (fcntl(fd, F_SETFL, entry_flags | O_NONBLOCK) == -1) {
                int error = errno;
                restore_signal_mask(&saved);
                errno = error;
                return -1;
            }
            moved =
                direction == DIRECTION_READ ? read(fd, buffer, count) : write(fd, buffer, count);
            int error = errno;
            /* The flags go back before the mask does, so a SIGPIPE raised by
             * the write reaches its handler with the descriptor as the
             * caller left it. Nothing could be done about a failure here. */
            fcntl(fd, F_SETFL, entry_flags);
            restore_signal_mask(&saved);
            errno = error;
        }
        if (moved == -1 && errno == EINTR)
            continue;
        return moved;
    }
}

/* Whole seconds of the monotonic clock: a step of the wall clock (NTP,
 * date -s) neither stretches nor cuts a time-out. Counted as time()
 * counts, so a check finds more than N seconds gone after more than N and
 * at most N + 1 seconds. */
static int64_t now_seconds(void)
{
    struct timespec now;
    /* Cannot fail: the clock exists everywhere and the pointer is ours. */
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

/* True once the descriptor has made no progress for longer than timeout
 * whole seconds since reference. */
static bool timed_out(int64_t reference, uint32_t timeout)
{
    if (timeout == 0)
        return true;
    if (timeout == TIMED_IO_FOREVER)
        return false;
    return now_seconds() - reference > static_cast<int64_t>(timeout);
}

/* Handled signals resume the pause for what is left of it, so they can
 * neither shorten it nor end the operation. */
static void pause_between_attempts(void)
{
    struct timespec remaining;
    remaining.tv_sec = 0;
    remaining.tv_nsec = PAUSE_NANOSECONDS;
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

static int64_t transfer_all(int fd, char *buffer, uint64_t count, uint32_t timeout,
                            Direction direction)
{
    if (count == 0)
        return 0;
    int entry_errno = errno;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    int64_t reference = now_seconds();
    uint64_t done = 0;
    for (;;) {
        ssize_t moved = attempt(fd, direction, buffer + done, count - done, flags);
        if (moved == -1) {
            if (errno != EAGAIN)
                return -1;
            moved = 0;
        } else if (moved == 0 && direction == DIRECTION_READ) {
            /* End of file: the count cannot be reached. 0 tells the caller
             * that nothing at all was read. */
            errno = ENODATA;
            return done == 0 ? 0 : -1;
        }
        done += static_cast<uint64_t>(moved);
        if (done == count) {
            errno = entry_errno;
            return static_cast<int64_t>(count);
        }
        if (moved > 0) {
            reference = now_seconds();
        } else if (timed_out(reference, timeout)) {
            errno = ETIME;
            return -1;
        }
        pause_between_attempts();
    }
}

static int64_t transfer_some(int fd, char *buffer, uint64_t count, uint32_t timeout,
                             Direction direction)
{
    if (count == 0)
        return 0;
    int entry_errno = errno;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    int64_t reference = now_seconds();
    for (;;) {
        ssize_t moved = attempt(fd, direction, buffer, count, flags);
        if (moved == -1) {
            if (errno != EAGAIN)
                return -1;
        } else if (moved > 0 || direction == DIRECTION_READ) {
            errno = entry_errno;
            return moved;
        }
        if (timed_out(reference, timeout)) {
            errno = ETIME;
            return -1;
        }
        pause_between_attempts();
    }
}

int64_t read_all_timed(int fd, void *buffer, uint64_t count, uint32_t timeout)
{
    return transfer_all(fd, static_cast<char *>(buffer), count, timeout, DIRECTION_READ);
}

int64_t write_all_timed(int fd, const void *buffer, uint64_t count, uint32_t timeout)
{
    /* The buffer is only ever passed to write. */
    return transfer_all(fd, static_cast<char *>(const_cast<void *>(buffer)), count, timeout,
                        DIRECTION_WRITE);
}

int64_t read_some_timed(int fd, void *buffer, uint64_t count, uint32_t timeout)
{
    return transfer_some(fd, static_cast<char *>(buffer), count, timeout, DIRECTION_READ);
}

int64_t write_some_timed(int fd, const void *buffer, uint64_t count, uint32_t timeout)
{
    return transfer_some(fd, static_cast<char *>(const_cast<void *>(buffer)), count, timeout,
                         DIRECTION_WRITE);
}
