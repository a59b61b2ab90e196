/* SPDX-License-Identifier: MIT */
/* Pattern scanning over a pipe stream. Input: a control byte (pattern count,
 * whether there is a limit), the limit byte when there is one, each pattern
 * as a length byte and its bytes, then the stream's content. The result is
 * compared with a slow reference that scans for each pattern on its own:
 * a partial match broken by a character restarts at that character, never
 * earlier. The stream must stand exactly after what the call consumed. */
#include <errno.h>
#include <string.h>

#include <vector>

#include "files/scan.h"
#include "fuzz_common.h"

namespace {

const size_t NONE = static_cast<size_t>(-1);

/* Index of the character that completes pattern first in text, or NONE. */
size_t first_completion(const std::string &pattern, const std::string &text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t matched = 0;
        while (start + matched < text.size() && matched < pattern.size() &&
               text[start + matched] == pattern[matched])
            ++matched;
        if (matched == pattern.size())
            return start + matched - 1;
        if (start + matched >= text.size())
            return NONE;
        /* The character that broke the match is the next candidate start. */
        start += matched > 0 ? matched : 1;
    }
    return NONE;
}

struct Outcome {
    int result;
    size_t consumed;
};

Outcome reference(const std::vector<std::string> &patterns, bool limited, size_t limit,
                  const std::string &text)
{
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (patterns[i].empty())
            return {static_cast<int>(i), 0};
    }
    size_t readable = limited && limit < text.size() ? limit : text.size();
    Outcome best = {-1, readable};
    size_t best_end = NONE;
    for (size_t i = 0; i < patterns.size(); ++i) {
        size_t end = first_completion(patterns[i], text);
        if (end != NONE && end < readable && (best_end == NONE || end < best_end)) {
            best_end = end;
            best = {static_cast<int>(i), end + 1};
        }
    }
    return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    uint8_t control = in.byte();
    size_t count = (control & 7) % 5;
    bool limited = (control & 8) == 0;
    size_t limit = limited ? in.byte() : 0;

    std::vector<std::string> patterns;
    for (size_t i = 0; i < count; ++i) {
        uint8_t length = in.byte();
        std::string pattern = in.bytes(length == 0 ? 0 : 1 + (length - 1) % 7);
        /* Patterns are NUL-terminated texts: a NUL byte ends one early. */
        patterns.push_back(pattern.substr(0, strnlen(pattern.c_str(), pattern.size())));
    }
    std::string content = in.rest();

    std::vector<const char *> list;
    for (const std::string &p : patterns)
        list.push_back(p.c_str());
    list.push_back(nullptr);

    FILE *stream = fuzz::pipe_stream(content);
    if (stream == nullptr)
        return 0;
    Outcome want = reference(patterns, limited, limit, content);
    const int ERRNO_MARK = 4242;
    errno = ERRNO_MARK;
    int got = stream_expect(stream, limited ? limit : STREAM_NO_LIMIT, list.data());
    int error = errno;

    auto what = [&] {
        std::string text = "content " + fuzz::show(content) + " limit " +
                           (limited ? std::to_string(limit) : std::string("none")) + " patterns";
        for (const std::string &p : patterns)
            text += " " + fuzz::show(p);
        return text;
    };

    FUZZ_CHECK(got == want.result, "%s: result %d, expected %d", what().c_str(), got, want.result);
    std::string left;
    for (int c; (c = getc(stream)) != EOF;)
        left += static_cast<char>(c);
    FUZZ_CHECK(left == content.substr(want.consumed),
               "%s: %zu characters left in the stream, expected %zu", what().c_str(), left.size(),
               content.size() - want.consumed);
    if (want.result >= 0 || (limited && limit <= content.size()))
        FUZZ_CHECK(error == ERRNO_MARK, "%s: errno changed to %d", what().c_str(), error);
    fclose(stream);
    return 0;
}
