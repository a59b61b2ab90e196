/* SPDX-License-Identifier: MIT */
/* The split of a command string into an argument vector, as the spawned
 * child does it. The input up to its first NUL is the command string; the
 * first byte also chooses a short vector for a second split. The words must
 * be exactly those of a reference split at isspace, recorded in place. */
#include <ctype.h>
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "process/spawn_internal.h"

namespace {

struct Word {
    size_t start;
    std::string text;
};

std::vector<Word> reference_split(const std::string &line)
{
    std::vector<Word> words;
    for (size_t at = 0; at < line.size();) {
        if (isspace(static_cast<unsigned char>(line[at]))) {
            ++at;
            continue;
        }
        size_t start = at;
        while (at < line.size() && !isspace(static_cast<unsigned char>(line[at])))
            ++at;
        words.push_back({start, line.substr(start, at - start)});
    }
    return words;
}

/* Splits a fresh copy of line with a vector of exactly capacity pointers
 * and checks the words recorded, the terminating null and the copy. */
void check_split(const std::string &line, const std::vector<Word> &words, size_t capacity)
{
    char *copy = static_cast<char *>(malloc(line.size() + 1));
    memcpy(copy, line.c_str(), line.size() + 1);
    char **vector = static_cast<char **>(malloc(capacity * sizeof(char *)));
    size_t recorded = spawn_split_words(copy, vector, capacity);
    size_t room = capacity - 1 < words.size() ? capacity - 1 : words.size();
    auto line_text = [&] { return fuzz::show(line); };

    FUZZ_CHECK(recorded == room, "%s with room for %zu: %zu words recorded, expected %zu",
               line_text().c_str(), capacity, recorded, room);
    for (size_t i = 0; i < room; ++i) {
        FUZZ_CHECK(vector[i] == copy + words[i].start, "%s: word %zu at %td, expected %zu",
                   line_text().c_str(), i, vector[i] - copy, words[i].start);
        FUZZ_CHECK(strcmp(vector[i], words[i].text.c_str()) == 0, "%s: word %zu is %s, expected %s",
                   line_text().c_str(), i, fuzz::show(vector[i]).c_str(),
                   fuzz::show(words[i].text).c_str());
    }
    FUZZ_CHECK(vector[room] == nullptr, "%s: vector not ended by a null pointer",
               line_text().c_str());
    if (room == words.size()) {
        /* A complete split leaves every non-blank byte as it was and every
         * blank a terminator. */
        for (size_t i = 0; i < line.size(); ++i) {
            char want = isspace(static_cast<unsigned char>(line[i])) ? '\0' : line[i];
            FUZZ_CHECK(copy[i] == want, "%s: byte %zu is 0x%02x after the split",
                       line_text().c_str(), i, static_cast<unsigned char>(copy[i]));
        }
    }
    free(vector);
    free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::string line(text, strnlen(text, size));
    std::vector<Word> words = reference_split(line);

    size_t counted = spawn_count_words(line.c_str());
    FUZZ_CHECK(counted == words.size(), "%s: %zu words counted, expected %zu",
               fuzz::show(line).c_str(), counted, words.size());

    check_split(line, words, words.size() + 1);
    if (!words.empty() && size > 0)
        check_split(line, words, 1 + data[0] % words.size());
    return 0;
}
