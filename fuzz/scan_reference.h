/* SPDX-License-Identifier: MIT */
/* The stream scanners as they were written first: one getc per character,
 * at most one character pushed back with ungetc; the "\r" after a "\n" is
 * read only where the stream can give it without waiting, by the library's
 * own test of that. The differential fuzz target holds the library's
 * scanners to their every result, stream position and error state; the
 * file benchmark measures against them. */
#ifndef ORVANED_FUZZ_SCAN_REFERENCE_H
#define ORVANED_FUZZ_SCAN_REFERENCE_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <vector>

#include "process/stream_buffer_internal.h"

namespace scan_reference {

inline int stream_expect(FILE *stream, uint64_t limit, const char *const *patterns)
{
    size_t count = 0;
    while (patterns[count] != nullptr)
        ++count;
    for (size_t i = 0; i < count; ++i) {
        if (patterns[i][0] == '\0')
            return static_cast<int>(i);
    }

    std::vector<int64_t> matched(count + 1, -1);
    for (;;) {
        if (limit == 0)
            return -1;
        int c = getc(stream);
        if (c == EOF)
            return -1;
        if (limit != UINT64_MAX)
            --limit;
        for (size_t i = 0; i < count; ++i) {
            const unsigned char *pattern = reinterpret_cast<const unsigned char *>(patterns[i]);
            int64_t next = matched[i] + 1;
            if (c == pattern[next]) {
                matched[i] = next;
            } else if (c == pattern[0]) {
                matched[i] = 0;
            } else {
                matched[i] = -1;
                continue;
            }
            if (pattern[matched[i] + 1] == '\0')
                return static_cast<int>(i);
        }
    }
}

inline char *stream_read_line(char *buffer, uint64_t size, FILE *stream)
{
    if (buffer == nullptr || stream == nullptr || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (size == 1) {
        buffer[0] = '\0';
        return buffer;
    }
    uint64_t stored = 0;
    for (;;) {
        int c = getc(stream);
        if (c == EOF) {
            if (stored == 0)
                return nullptr;
            buffer[stored] = '\0';
            return buffer;
        }
        if (c == '\n' || c == '\r') {
            int partner = c == '\n' ? '\r' : '\n';
            bool at_hand = c == '\r' || stream_buffered_run(stream) > 0 ||
                           stream_reads_without_waiting(stream);
            int next = at_hand ? getc(stream) : EOF;
            if (next != EOF && next != partner)
                ungetc(next, stream);
            buffer[stored++] = '\n';
            buffer[stored] = '\0';
            return buffer;
        }
        buffer[stored++] = static_cast<char>(c);
        if (stored == size - 1) {
            buffer[stored] = '\0';
            return buffer;
        }
    }
}

}  // namespace scan_reference

#endif
