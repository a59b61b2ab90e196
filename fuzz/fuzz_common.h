/* SPDX-License-Identifier: MIT */
/* Shared pieces of the fuzz targets: a property check that aborts, so that
 * libFuzzer records the input as a crash, and a reader that takes a fuzz
 * input apart byte by byte. */
#ifndef ORVANED_FUZZ_COMMON_H
#define ORVANED_FUZZ_COMMON_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace fuzz {
/* Clean-up of a target's own fixtures when a check fails: abort skips atexit. */
inline void (*before_abort)() = nullptr;
}  // namespace fuzz

#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: property failed: %s\n  ", __FILE__, __LINE__, #condition);     \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            if (fuzz::before_abort != nullptr)                                                     \
                fuzz::before_abort();                                                              \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

namespace fuzz {

/* Consumes the input from the front; past the end every byte reads as 0. */
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    Reader(const uint8_t *d, size_t n) : data(d), size(n) {}
    bool empty() const { return at >= size; }
    size_t left() const { return at < size ? size - at : 0; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string bytes(size_t n)
    {
        if (n > left())
            n = left();
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    }
    std::string rest() { return bytes(left()); }
};

/* Printable form of a byte string for failure messages. */
inline std::string show(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

/* A read stream over a pipe that already holds text and whose writing end
 * is closed, so the stream sees the text and then its end. Null when the
 * text does not fit into the pipe at once. */
inline FILE *pipe_stream(const std::string &text)
{
    if (text.size() > 65536)
        return nullptr;
    int ends[2];
    FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0, "pipe2: errno %d", errno);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(ends[1], text.data() + written, text.size() - written);
        FUZZ_CHECK(n > 0, "write into the pipe: errno %d", errno);
        written += static_cast<size_t>(n);
    }
    close(ends[1]);
    FILE *stream = fdopen(ends[0], "r");
    FUZZ_CHECK(stream != nullptr, "fdopen: errno %d", errno);
    return stream;
}

}  // namespace fuzz

#endif
