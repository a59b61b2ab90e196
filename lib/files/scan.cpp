/* Character-wise scanning of buffered streams. Both scanners read through
 * getc alone and push back at most one character, so the stream stands just
 * after what a call consumed and other readers of it go on from there. */
#include "files/scan.h"

#include <errno.h>
#include <stddef.h>

int stream_expect(FILE *stream, uint64_t limit, const char *const *patterns)
{
    size_t count = 0;
    while (patterns[count] != nullptr)
        ++count;
    for (size_t i = 0; i < count; ++i) {
        if (patterns[i][0] == '\0')
            return static_cast<int>(i);
    }

    /* Per pattern the index of the last character matched, -1 for none. */
    int64_t matched[count + 1];
    for (size_t i = 0; i < count; ++i)
        matched[i] = -1;

    for (;;) {
        if (limit == 0)
            return -1;
        int c = getc(stream);
        if (c == EOF)
            return -1;
        if (limit != STREAM_NO_LIMIT)
            --limit;
        for (size_t i = 0; i < count; ++i) {
            const unsigned char *pattern = reinterpret_cast<const unsigned char *>(patterns[i]);
            /* Both tests read inside the pattern: the position never reaches
             * its last character, since completing a pattern returns. A NUL
             * read from the stream matches neither and resets the position. */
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

char *stream_read_line(char *buffer, uint64_t size, FILE *stream)
{
    if (buffer == nullptr || stream == nullptr || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (size == 1) {
        buffer[0] = '\0';
        return buffer;
    }
    /* At most size - 2 characters are stored whenever a line end is looked
     * at, so its "\n" and the terminator always fit. */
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
            int next = getc(stream);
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
