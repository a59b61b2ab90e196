/* SPDX-License-Identifier: MIT */
/* What the library may see of a C library's stream without going through
 * its stream functions: the characters buffered for reading, for the
 * scanners, which take whole runs of them; and whether output is pending,
 * for the flushes that are skipped when nothing is buffered.
 *
 * One branch per C library, each through what that library publishes:
 *   glibc: the read and write pointers of the FILE in its installed
 *     <stdio.h>, which its own inline getc_unlocked and putc_unlocked use;
 *     __fpending where those pointers cannot decide; and, for the lock,
 *     __libc_single_threaded of <sys/single_threaded.h>.
 *   musl: __freadahead, __freadptr, __freadptrinc and __fpending of
 *     <stdio_ext.h>. musl names itself by no macro: on Linux, a C library
 *     that is neither glibc nor uClibc nor bionic is taken to be musl.
 *   any other, or ORVANE_STREAM_GENERIC defined (the tests and a fuzz
 *     target build that path on glibc too): no view of the buffer, every
 *     character through getc_unlocked; pending output from __fpending where
 *     <stdio_ext.h> has it, else always assumed.
 * Without __libc_single_threaded the scanners lock the stream (flockfile)
 * for every call. */
#ifndef ORVANE_PROCESS_STREAM_BUFFER_INTERNAL_H
#define ORVANE_PROCESS_STREAM_BUFFER_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#if defined(ORVANE_STREAM_GENERIC)
#define ORVANE_STREAM_VIEW 0
#elif defined(__GLIBC__) && !defined(__UCLIBC__)
#define ORVANE_STREAM_VIEW 1
#elif defined(__linux__) && !defined(__BIONIC__) && !defined(__UCLIBC__)
#define ORVANE_STREAM_VIEW 2
#else
#define ORVANE_STREAM_VIEW 0
#endif

#if ORVANE_STREAM_VIEW != 0 || __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define ORVANE_STREAM_HAS_FPENDING 1
#endif

#if defined(__GLIBC__) && !defined(__UCLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define ORVANE_STREAM_KNOWS_SINGLE_THREAD 1
#endif

/* Locks stream for a whole call where another thread could use it too, and
 * tells whether it did. While glibc's __libc_single_threaded is set there
 * is no other thread (glibc's own getc takes no lock then either). */
static inline bool stream_lock(FILE *stream)
{
#if defined(ORVANE_STREAM_KNOWS_SINGLE_THREAD)
    if (__libc_single_threaded)
        return false;
#endif
    flockfile(stream);
    return true;
}

static inline void stream_unlock(FILE *stream, bool locked)
{
    if (locked)
        funlockfile(stream);
}

/* The characters that getc_unlocked would return next without reading the
 * descriptor, in order, starting at stream_run_start; 0 where they cannot
 * be seen, and the caller then goes through getc_unlocked. Taking them by
 * stream_consume is what as many calls of getc_unlocked would do. The
 * stream must be locked by the caller. */
#if ORVANE_STREAM_VIEW == 1
static inline size_t stream_buffered_run(const FILE *stream)
{
    /* Pushed-back characters that did not come from the buffer sit in a
     * backup area that these pointers then describe: glibc's getc_unlocked
     * reads them the same way. */
    if (stream->_IO_read_ptr >= stream->_IO_read_end)
        return 0;
    return static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

static inline const unsigned char *stream_run_start(const FILE *stream)
{
    return reinterpret_cast<const unsigned char *>(stream->_IO_read_ptr);
}

static inline void stream_consume(FILE *stream, size_t count)
{
    stream->_IO_read_ptr += count;
}
#elif ORVANE_STREAM_VIEW == 2
static inline size_t stream_buffered_run(FILE *stream)
{
    return __freadahead(stream);
}

static inline const unsigned char *stream_run_start(FILE *stream)
{
    size_t size;
    return reinterpret_cast<const unsigned char *>(__freadptr(stream, &size));
}

static inline void stream_consume(FILE *stream, size_t count)
{
    __freadptrinc(stream, count);
}
#else
static inline size_t stream_buffered_run(FILE *)
{
    return 0;
}

static inline const unsigned char *stream_run_start(FILE *)
{
    return nullptr;
}

static inline void stream_consume(FILE *, size_t) {}
#endif

/* Whether a read of stream can never wait for a peer: a stream without a
 * descriptor (of memory, or of cookie functions) or one on a regular file.
 * errno is kept. */
static inline bool stream_reads_without_waiting(FILE *stream)
{
    int error = errno;
    int fd = fileno(stream);
    struct stat st;
    bool never_waits = fd < 0 || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
    errno = error;
    return never_waits;
}

/* Whether stream holds output not yet handed to its descriptor. */
static inline bool stream_output_pending(FILE *stream)
{
#if ORVANE_STREAM_VIEW == 1
    /* Bytes in the write area are pending whatever the orientation; a wide
     * stream keeps its text elsewhere, which only __fpending can see. */
    if (stream->_IO_write_ptr > stream->_IO_write_base)
        return true;
#endif
#if defined(ORVANE_STREAM_HAS_FPENDING)
    return __fpending(stream) != 0;
#else
    (void)stream;
    return true;
#endif
}

#endif
