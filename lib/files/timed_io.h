/* SPDX-License-Identifier: MIT */
/* Reads and writes that never wait in the kernel and give up after a
 * time-out, in whole seconds, without progress. The library serves
 * single-threaded programs: do not call it from two threads. */
#ifndef ORVANE_FILES_TIMED_IO_H
#define ORVANE_FILES_TIMED_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* timeout: seconds without progress; 0 never waits, TIMED_IO_FOREVER never
 * gives up. */
/* A macro, not an enumerator: C allows an enumerator only the range of int. */
#define TIMED_IO_FOREVER UINT32_C(0xFFFFFFFF)

/* read_all_timed(fd, buffer, count, timeout)
 * write_all_timed(fd, buffer, count, timeout)
 * read_some_timed(fd, buffer, count, timeout)
 * write_some_timed(fd, buffer, count, timeout)
 *
 * The *_all_* forms move the whole count, looping over partial transfers;
 * the *_some_* forms return after the first read or write that moves at
 * least one byte. buffer holds count bytes; nothing else is kept or
 * allocated. Returns:
 *   count     *_all_*: everything moved;
 *   1..count  *_some_*: what the first transfer moved;
 *   0         count 0 (at once, with no system call, so even for a
 *             descriptor that is not open); read_some_timed at end of
 *             file; read_all_timed at end of file before any byte, with
 *             errno ENODATA;
 *   -1        with errno:
 *     ETIME    the time-out passed without progress, even when part of
 *              the count had moved;
 *     ENODATA  read_all_timed met end of file after part of the count;
 *     and the errno of a failed fcntl (EBADF for a descriptor that is not
 *     open) or of a failed read or write other than EINTR, which is
 *     repeated, and EAGAIN, which is no progress (a write to a pipe
 *     without reader raises SIGPIPE and, unless that ends the process,
 *     gives EPIPE).
 * After a failure the bytes that moved are in the buffer or written, but
 * their number is lost. On success the caller's errno is left as it was.
 *
 * The time-out counts whole seconds of the monotonic clock
 * (CLOCK_MONOTONIC; a change of the wall clock does not move it) from the
 * call or, for the *_all_* forms, from the last progress, and ends at the
 * first check that finds more than timeout seconds gone: after more than
 * timeout and at most timeout + 1 seconds, plus one attempt and one pause. 0 never
 * waits: a *_some_* form makes one attempt, an *_all_* form goes on while
 * every attempt moves bytes and fails at the first that moves none.
 * TIMED_IO_FOREVER never gives up. Between attempts the call pauses 100 ms
 * (also after every partial transfer), so a descriptor that becomes ready
 * is served up to 100 ms late; handled signals neither end nor shorten a
 * pause.
 *
 * A blocking descriptor is made non-blocking for each single read or
 * write, with every signal blocked, and put back at once: no handler of
 * this process sees it so, but other holders of the same open file
 * description do for that moment. The descriptor's status flags and the
 * signal mask are those of the caller on every way out. */
int64_t read_all_timed(int fd, void *buffer, uint64_t count, uint32_t timeout);
int64_t write_all_timed(int fd, const void *buffer, uint64_t count, uint32_t timeout);
int64_t read_some_timed(int fd, void *buffer, uint64_t count, uint32_t timeout);
int64_t write_some_timed(int fd, const void *buffer, uint64_t count, uint32_t timeout);

#ifdef __cplusplus
}
#endif

#endif
