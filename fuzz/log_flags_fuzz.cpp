/* SPDX-License-Identifier: MIT */
/* The logging configuration word under a sequence of requests, each four
 * input bytes read as a little-endian signed value. After every call the
 * stored word must keep its invariants and equal what a model of the merge
 * rules gives; a rejected request changes nothing and fails with EINVAL.
 * The word lives on from one input to the next, as in a real process. */
#include <endian.h>
#include <errno.h>
#include <string.h>

#include "fuzz_common.h"
#include "log/log.h"

namespace {

const uint32_t ACCEPTED = 0x377f;
const uint32_t NEVER_STORED = 0x1000 | LF_SET_DECORATIONS;

/* The word that a request leaves, or false when it is rejected. */
bool model(uint32_t word, int32_t value, uint32_t *next)
{
    uint32_t request = static_cast<uint32_t>(value);
    if (value == -1) {
        *next = word;
        return true;
    }
    if (request == 0 || (request & ~ACCEPTED) != 0)
        return false;
    uint32_t destination = request & LF_DESTINATION;
    if (destination != 0 && destination != LF_TO_NONE && destination != LF_TO_STREAMS &&
        destination != LF_TO_SYSLOG)
        return false;
    uint32_t levels = (request & LF_LEVELS) ? request & LF_LEVELS : word & LF_LEVELS;
    uint32_t decorations =
        (request & LF_SET_DECORATIONS) ? request & LF_DECORATIONS : word & LF_DECORATIONS;
    uint32_t kept = destination ? destination : word & LF_DESTINATION;
    *next = levels | decorations | kept;
    return true;
}

void check_invariants(uint32_t word, int32_t after)
{
    uint32_t destination = word & LF_DESTINATION;
    FUZZ_CHECK(destination == LF_TO_NONE || destination == LF_TO_STREAMS ||
                   destination == LF_TO_SYSLOG,
               "word 0x%x after 0x%x: destination field not exactly one bit", word,
               static_cast<uint32_t>(after));
    FUZZ_CHECK((word & LF_LEVELS) != 0, "word 0x%x after 0x%x: no level left", word,
               static_cast<uint32_t>(after));
    FUZZ_CHECK((word & NEVER_STORED) == 0, "word 0x%x after 0x%x: request bit stored", word,
               static_cast<uint32_t>(after));
    FUZZ_CHECK((word & ~static_cast<uint32_t>(LF_LEVELS | LF_DECORATIONS | LF_DESTINATION)) == 0,
               "word 0x%x after 0x%x: bit outside the fields", word, static_cast<uint32_t>(after));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int initial = log_flags(-1);
    FUZZ_CHECK(initial == 0x21e, "initial word 0x%x", static_cast<uint32_t>(initial));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at + 4 <= size; at += 4) {
        uint32_t raw;
        memcpy(&raw, data + at, 4);
        int32_t value = static_cast<int32_t>(le32toh(raw));

        uint32_t before = static_cast<uint32_t>(log_flags(-1));
        uint32_t expected = before;
        bool accepted = model(before, value, &expected);
        errno = 0;
        int result = log_flags(value);
        int error = errno;
        uint32_t after = static_cast<uint32_t>(log_flags(-1));

        if (accepted) {
            FUZZ_CHECK(result == static_cast<int>(before),
                       "0x%x on 0x%x: returned 0x%x, expected the old word",
                       static_cast<uint32_t>(value), before, static_cast<uint32_t>(result));
            FUZZ_CHECK(after == expected, "0x%x on 0x%x: stored 0x%x, expected 0x%x",
                       static_cast<uint32_t>(value), before, after, expected);
        } else {
            FUZZ_CHECK(result == -1 && error == EINVAL,
                       "0x%x on 0x%x: returned 0x%x errno %d, expected a rejection",
                       static_cast<uint32_t>(value), before, static_cast<uint32_t>(result), error);
            FUZZ_CHECK(after == before, "0x%x on 0x%x: rejected but stored 0x%x",
                       static_cast<uint32_t>(value), before, after);
        }
        check_invariants(after, value);
    }
    return 0;
}
