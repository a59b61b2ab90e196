/* A look into a glibc stream's buffer without calling into the stream code:
 * for the scanners, which take whole runs of characters from it, and for
 * paths that would otherwise page that code in to learn nothing. Where the
 * buffer layout is unknown, every answer sends the caller to the stream
 * functions. */
#ifndef ORVANE_FILES_STREAM_BUFFER_INTERNAL_H
#define ORVANE_FILES_STREAM_BUFFER_INTERNAL_H

#include <stddef.h>
#include <stdio.h>
#include <stdio_ext.h>

#if defined(__GLIBC__)
/* glibc's libio flag for a stream that reads pushed-back characters from
 * its backup area; the public header defines the FILE but not this bit. */
static constexpr int STDIO_IN_BACKUP = 0x0100;

/* The characters that getc_unlocked would return next without refilling
 * the buffer, or 0 where it must go its own way: a wide-oriented or not yet
 * oriented stream, pushed-back characters in the backup area, an end of
 * file already seen (an ungetc would clear it), or an empty buffer. */
static inline size_t stream_buffered_run(const FILE *stream)
{
    if (stream->_mode >= 0 || (stream->_flags & (STDIO_IN_BACKUP | _IO_EOF_SEEN)) != 0 ||
        stream->_IO_save_base != nullptr || stream->_IO_read_ptr >= stream->_IO_read_end)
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

#if __GLIBC_PREREQ(2, 27)
/* glibc sets this bit on every stream once the process has a second
 * thread; without it its own getc and getline take no lock either. */
static constexpr int STDIO_NEEDS_LOCK = 0x80;

static inline int stream_needs_lock(const FILE *stream)
{
    return (stream->_flags2 & STDIO_NEEDS_LOCK) != 0;
}
#else
static inline int stream_needs_lock(const FILE *)
{
    return 1;
}
#endif
#else
/* Without a known buffer layout every character goes through getc_unlocked. */
static inline size_t stream_buffered_run(const FILE *)
{
    return 0;
}

static inline const unsigned char *stream_run_start(const FILE *)
{
    return nullptr;
}

static inline void stream_consume(FILE *, size_t) {}

static inline int stream_needs_lock(const FILE *)
{
    return 1;
}
#endif

/* One lock for the whole call, where the C library would lock at all. */
static inline int stream_lock(FILE *stream)
{
    if (!stream_needs_lock(stream))
        return 0;
    flockfile(stream);
    return 1;
}

static inline void stream_unlock(FILE *stream, int locked)
{
    if (locked)
        funlockfile(stream);
}

/* Whether stream holds output not yet handed to its descriptor, as
 * __fpending tells; a byte-oriented glibc stream is read from its pointers. */
static inline bool stream_output_pending(FILE *stream)
{
#if defined(__GLIBC__)
    if (stream->_mode <= 0)
        return stream->_IO_write_ptr > stream->_IO_write_base;
#endif
    return __fpending(stream) != 0;
}

#endif
