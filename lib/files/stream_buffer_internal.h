/* A look into a glibc stream's buffer without calling into the stream code,
 * for paths that would otherwise page that code in to learn nothing. */
#ifndef ORVANE_FILES_STREAM_BUFFER_INTERNAL_H
#define ORVANE_FILES_STREAM_BUFFER_INTERNAL_H

#include <stdio.h>
#include <stdio_ext.h>

/* Whether stream holds output not yet handed to its descriptor, as
 * __fpending tells; a byte-oriented stream is read from its pointers. */
static inline bool stream_output_pending(FILE *stream)
{
    if (stream->_mode > 0)
        return __fpending(stream) != 0;
    return stream->_IO_write_ptr > stream->_IO_write_base;
}

#endif
