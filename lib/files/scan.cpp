/* SPDX-License-Identifier: MIT */
/* Scanning of buffered streams. Both scanners consume exactly the
 * characters that a reader calling getc one at a time would, and push back at
 * most one, so the stream stands just after what a call consumed and other
 * readers of it go on from there; the one exception is the "\r" after a
 * "\n", which is taken only when the stream can give it without waiting.
 * Each call locks the stream once (where another thread could use it) and
 * takes whole runs of characters straight from its read buffer where the C
 * library lets that buffer be seen; elsewhere it reads through
 * getc_unlocked, which is what getc does under the lock. */
#include "files/scan.h"
#include "process/stream_buffer_internal.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* Match positions for this many patterns live on the stack; more take one
 * block from the heap. */
constexpr size_t FEW_PATTERNS = 16;

/* The match positions of stream_expect: per pattern the index of the last
 * character matched, -1 for none, and how many are under way. */
struct Matcher {
    const char *const *patterns;
    size_t count;
    int64_t *matched;
    size_t active;
    bool starts[256]; /* bytes that begin some pattern */
};

/* Feeds one character to every pattern in order; returns the index of the
 * first pattern that it completes, or -1. */
int step(Matcher *m, unsigned char c)
{
    size_t active = 0;
    for (size_t i = 0; i < m->count; ++i) {
        const unsigned char *pattern = reinterpret_cast<const unsigned char *>(m->patterns[i]);
        /* Both tests read inside the pattern: the position never reaches
         * its last character, since completing a pattern returns. A NUL
         * read from the stream matches neither and resets the position. */
        int64_t next = m->matched[i] + 1;
        if (c == pattern[next]) {
            m->matched[i] = next;
        } else if (c == pattern[0]) {
            m->matched[i] = 0;
        } else {
            m->matched[i] = -1;
            continue;
        }
        if (pattern[m->matched[i] + 1] == '\0')
            return static_cast<int>(i);
        ++active;
    }
    m->active = active;
    return -1;
}

/* With no partial match under way a character that begins no pattern
 * leaves every position at -1: such runs are skipped whole. */
int expect_locked(FILE *stream, uint64_t limit, Matcher *m)
{
    for (;;) {
        if (limit == 0)
            return -1;
        size_t run = stream_buffered_run(stream);
        if (run == 0) {
            int c = getc_unlocked(stream);
            if (c == EOF)
                return -1;
            if (limit != STREAM_NO_LIMIT)
                --limit;
            int seen = step(m, static_cast<unsigned char>(c));
            if (seen >= 0)
                return seen;
            continue;
        }
        if (limit != STREAM_NO_LIMIT && run > limit)
            run = static_cast<size_t>(limit);
        const unsigned char *start = stream_run_start(stream);
        const unsigned char *p = start;
        const unsigned char *end = start + run;
        int seen = -1;
        while (p < end) {
            if (m->active == 0) {
                while (p < end && !m->starts[*p])
                    ++p;
                if (p == end)
                    break;
            }
            seen = step(m, *p++);
            if (seen >= 0)
                break;
        }
        size_t taken = static_cast<size_t>(p - start);
        stream_consume(stream, taken);
        if (limit != STREAM_NO_LIMIT)
            limit -= taken;
        if (seen >= 0)
            return seen;
    }
}

/* The line end just consumed was c: its partner right behind it belongs to
 * it, any other character stays in the stream. A "\r" waits for what comes
 * next, as the convention of "\r\n" peers asks; a "\n" ends a complete line
 * and looks no further than the stream can give without waiting, so a
 * dialogue over a pipe, a socket or a terminal gets each line at once. */
void take_partner(FILE *stream, int c)
{
    int partner = c == '\n' ? '\r' : '\n';
    if (stream_buffered_run(stream) > 0) {
        if (*stream_run_start(stream) == partner)
            stream_consume(stream, 1);
        return;
    }
    if (c == '\n' && !stream_reads_without_waiting(stream))
        return;
    int next = getc_unlocked(stream);
    if (next != EOF && next != partner)
        ungetc(next, stream); /* the lock is recursive */
}

char *read_line_locked(char *buffer, uint64_t size, FILE *stream)
{
    /* At most size - 2 characters are stored whenever a line end is looked
     * at, so its "\n" and the terminator always fit. */
    uint64_t stored = 0;
    for (;;) {
        size_t run = stream_buffered_run(stream);
        if (run == 0) {
            int c = getc_unlocked(stream);
            if (c == EOF) {
                if (stored == 0)
                    return nullptr;
                buffer[stored] = '\0';
                return buffer;
            }
            if (c == '\n' || c == '\r') {
                take_partner(stream, c);
                buffer[stored++] = '\n';
                buffer[stored] = '\0';
                return buffer;
            }
            buffer[stored++] = static_cast<char>(c);
            if (stored == size - 1) {
                buffer[stored] = '\0';
                return buffer;
            }
            continue;
        }
        uint64_t room = size - 1 - stored;
        if (run > room)
            run = static_cast<size_t>(room);
        const unsigned char *start = stream_run_start(stream);
        size_t text = run;
        const void *lf = memchr(start, '\n', run);
        if (lf != nullptr)
            text = static_cast<size_t>(static_cast<const unsigned char *>(lf) - start);
        const void *cr = memchr(start, '\r', text);
        if (cr != nullptr)
            text = static_cast<size_t>(static_cast<const unsigned char *>(cr) - start);
        memcpy(buffer + stored, start, text);
        stored += text;
        if (text < run) {
            int c = start[text];
            stream_consume(stream, text + 1);
            take_partner(stream, c);
            buffer[stored++] = '\n';
            buffer[stored] = '\0';
            return buffer;
        }
        stream_consume(stream, text);
        if (stored == size - 1) {
            buffer[stored] = '\0';
            return buffer;
        }
    }
}

}  // namespace

int stream_expect(FILE *stream, uint64_t limit, const char *const *patterns)
{
    size_t count = 0;
    while (patterns[count] != nullptr)
        ++count;
    for (size_t i = 0; i < count; ++i) {
        if (patterns[i][0] == '\0')
            return static_cast<int>(i);
    }

    int64_t few[FEW_PATTERNS];
    int64_t *matched = few;
    if (count > FEW_PATTERNS) {
        matched = static_cast<int64_t *>(malloc(count * sizeof *matched));
        if (matched == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    Matcher m;
    m.patterns = patterns;
    m.count = count;
    m.matched = matched;
    m.active = 0;
    memset(m.starts, 0, sizeof m.starts);
    for (size_t i = 0; i < count; ++i) {
        matched[i] = -1;
        m.starts[static_cast<unsigned char>(patterns[i][0])] = true;
    }

    bool locked = stream_lock(stream);
    int seen = expect_locked(stream, limit, &m);
    stream_unlock(stream, locked);
    if (matched != few) {
        /* -1 reports the errno of the read. */
        int error = errno;
        free(matched);
        errno = error;
    }
    return seen;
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
    bool locked = stream_lock(stream);
    char *line = read_line_locked(buffer, size, stream);
    stream_unlock(stream, locked);
    return line;
}
