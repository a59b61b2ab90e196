/* SPDX-License-Identifier: MIT */
/* Line reading over a pipe stream. The first input byte chooses the buffer
 * size, the rest is the stream's content. Read line by line, the pieces must
 * concatenate to the content with every line end ("\r\n", "\n\r", "\r" or
 * "\n", the two-character forms taken first) made one "\n"; each piece is
 * as long as the buffer, the line or the rest of the stream allow, and the
 * call at the end of the stream leaves the buffer untouched. The stream's
 * buffer holds the whole content, which is in the pipe before the first
 * read: a "\n\r" pair always arrives together, and is taken whole. */
#include <errno.h>
#include <string.h>

#include "files/scan.h"
#include "fuzz_common.h"

namespace {

std::string normalise_line_ends(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            char partner = c == '\n' ? '\r' : '\n';
            if (i + 1 < text.size() && text[i + 1] == partner)
                ++i;
            out += '\n';
        } else {
            out += c;
        }
    }
    return out;
}

uint64_t buffer_size(uint8_t selector)
{
    if (selector < 0xf0)
        return 1 + selector % 48;
    return uint64_t{64} << (selector & 7);
}

const unsigned char UNTOUCHED = 0xa5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    uint64_t capacity = buffer_size(in.byte());
    std::string content = in.rest();
    FILE *stream = fuzz::pipe_stream(content);
    if (stream == nullptr)
        return 0;
    static char whole[65536]; /* pipe_stream holds no more */
    FUZZ_CHECK(setvbuf(stream, whole, _IOFBF, sizeof whole) == 0, "setvbuf failed");
    char *buffer = static_cast<char *>(malloc(capacity));
    auto what = [&] { return fuzz::show(content); };

    errno = 0;
    FUZZ_CHECK(stream_read_line(buffer, 0, stream) == nullptr && errno == EINVAL,
               "size 0 not refused with EINVAL");

    if (capacity == 1) {
        for (int call = 0; call < 3; ++call) {
            buffer[0] = 'x';
            FUZZ_CHECK(stream_read_line(buffer, 1, stream) == buffer && buffer[0] == '\0',
                       "%s: a 1-byte buffer must get the empty text", what().c_str());
        }
        int first = getc(stream);
        int want = content.empty() ? EOF : static_cast<unsigned char>(content[0]);
        FUZZ_CHECK(first == want, "%s: a 1-byte buffer read from the stream", what().c_str());
    } else {
        std::string expected = normalise_line_ends(content);
        size_t at = 0;
        for (int call = 0;; ++call) {
            memset(buffer, UNTOUCHED, capacity);
            char *got = stream_read_line(buffer, capacity, stream);
            if (at == expected.size()) {
                FUZZ_CHECK(got == nullptr, "%s, size %llu: call %d past the end gave a text",
                           what().c_str(), static_cast<unsigned long long>(capacity), call);
                for (uint64_t i = 0; i < capacity; ++i)
                    FUZZ_CHECK(static_cast<unsigned char>(buffer[i]) == UNTOUCHED,
                               "%s: buffer written at the end of the stream", what().c_str());
                FUZZ_CHECK(stream_read_line(buffer, capacity, stream) == nullptr,
                           "%s: a text after the end of the stream", what().c_str());
                break;
            }
            FUZZ_CHECK(got == buffer, "%s, size %llu: call %d gave no text at offset %zu of %zu",
                       what().c_str(), static_cast<unsigned long long>(capacity), call, at,
                       expected.size());
            size_t length = expected.size() - at;
            size_t line_end = expected.find('\n', at);
            if (line_end != std::string::npos && line_end + 1 - at < length)
                length = line_end + 1 - at;
            if (capacity - 1 < length)
                length = static_cast<size_t>(capacity - 1);
            FUZZ_CHECK(memcmp(buffer, expected.data() + at, length) == 0 && buffer[length] == '\0',
                       "%s, size %llu: call %d gave %s, expected %s", what().c_str(),
                       static_cast<unsigned long long>(capacity), call,
                       fuzz::show(std::string(buffer, strnlen(buffer, capacity))).c_str(),
                       fuzz::show(expected.substr(at, length)).c_str());
            at += length;
        }
    }
    free(buffer);
    fclose(stream);
    return 0;
}
