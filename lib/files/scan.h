/* Scanning of buffered streams. Both scanners consume exactly what reading
 * one character at a time with getc would, and push back at most one, so
 * other readers of the stream go on right after what a call consumed; each
 * call holds the stream for itself from start to end. */
#ifndef ORVANE_FILES_SCAN_H
#define ORVANE_FILES_SCAN_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_NO_LIMIT UINT64_MAX /* as a limit: read until a match or the end */

/* Reads until one of the null-terminated patterns has gone by and returns
 * its index, or -1 at end of file or when limit characters were read. */
int stream_expect(FILE *stream, uint64_t limit, const char *const *patterns);

/* Reads one line ending in "\n", "\r", "\r\n" or "\n\r", stored with "\n". */
char *stream_read_line(char *buffer, uint64_t size, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
