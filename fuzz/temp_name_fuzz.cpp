/* SPDX-License-Identifier: MIT */
/* The five name characters of a temporary file for name-state values taken
 * from the input, eight little-endian bytes each (a short tail padded with
 * zeros). Every character must come from the alphabet, and the five must
 * decode, least significant first, to the state modulo 62^5. */
#include <endian.h>
#include <string.h>

#include "files/temp_file_internal.h"
#include "fuzz_common.h"

namespace {

const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const uint64_t NAME_SPACE = 62ull * 62 * 62 * 62 * 62;

void check_state(uint64_t state)
{
    char *out = static_cast<char *>(malloc(5)); /* exactly five: ASan sees any overrun */
    temp_name_chars(state, out);
    uint64_t decoded = 0;
    for (int i = 4; i >= 0; --i) {
        const char *found = out[i] == '\0' ? nullptr : strchr(ALPHABET, out[i]);
        FUZZ_CHECK(found != nullptr, "state %llu: character %d is 0x%02x, not of the alphabet",
                   static_cast<unsigned long long>(state), i, static_cast<unsigned char>(out[i]));
        decoded = decoded * 62 + static_cast<uint64_t>(found - ALPHABET);
    }
    FUZZ_CHECK(decoded == state % NAME_SPACE, "state %llu: %.5s decodes to %llu, expected %llu",
               static_cast<unsigned long long>(state), out,
               static_cast<unsigned long long>(decoded),
               static_cast<unsigned long long>(state % NAME_SPACE));
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at < size; at += 8) {
        uint64_t raw = 0;
        memcpy(&raw, data + at, size - at < 8 ? size - at : 8);
        check_state(le64toh(raw));
    }
    return 0;
}
