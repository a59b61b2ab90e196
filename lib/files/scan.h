/* SPDX-License-Identifier: MIT */
/* Scanning of buffered streams. Both scanners consume what reading one
 * character at a time with getc would (but for the "\r" after a "\n", see
 * stream_read_line), and push back at most one, so other readers of the
 * stream go on right after what a call consumed; each call holds the stream
 * for itself (flockfile) from start to end, except on glibc while it says
 * the process has one thread (__libc_single_threaded), where its own getc
 * takes no lock either. The stream stays the caller's. The library serves
 * single-threaded programs. */
#ifndef ORVANE_FILES_SCAN_H
#define ORVANE_FILES_SCAN_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_NO_LIMIT UINT64_MAX /* as a limit: read until a match or the end */

/* Reads stream until one of patterns, a null-terminated array of
 * NUL-terminated strings, has gone by, and returns its index; the stream
 * then stands right after the match, with nothing pushed back. Neither
 * stream nor patterns may be null (they are not checked). An empty
 * pattern returns its index at once, without reading, even with limit 0;
 * when several patterns complete on one character the lowest index wins.
 * Bytes compare as unsigned; a NUL read breaks every partial match. A
 * mismatch restarts a pattern only at the character that broke it: an
 * occurrence that begins inside a broken partial match is not seen.
 * Returns -1:
 *   at end of file or on a read error, with errno as the read left it and
 *   the stream's end-of-file or error indicator set;
 *   when limit characters have been read (STREAM_NO_LIMIT: never), with
 *   errno unchanged;
 *   with errno ENOMEM, having read nothing, when there are more than 16
 *   patterns and no memory for their match positions. */
int stream_expect(FILE *stream, uint64_t limit, const char *const *patterns);

/* Reads one line ending in "\n", "\r", "\r\n" or "\n\r" into buffer, which
 * holds size bytes, and stores it with "\n" and a terminator. At most
 * size - 1 characters are stored, so a line of N characters arrives whole,
 * with its "\n", in a buffer of N + 2 bytes; a longer line comes in pieces,
 * all but the last without "\n" (the rest stays in the stream for the next
 * call); the last line of a stream that has no line end comes without it
 * too. size 1 stores the empty text without reading. Returns buffer; null
 * with errno EINVAL when buffer or stream is null or size is 0; null with
 * the buffer untouched, and errno as the read left it, at end of file or on
 * a read error before any character.
 *
 * A "\n" returns the line at once: its partner "\r" is taken only when the
 * stream can give it without waiting (already buffered where the C library
 * lets that be seen, or a stream of memory, of cookie functions or on a
 * regular file). So a "\n\r" pair split across two writes of a pipe, a
 * socket or a terminal can give an extra empty line. A "\r" waits for the
 * next character, to take it when it is the partner "\n": on an interactive
 * stream a line ended by a lone "\r" returns only once the peer sends more
 * or ends the stream. */
char *stream_read_line(char *buffer, uint64_t size, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
