/* SPDX-License-Identifier: MIT */
/* Token lists: the input is a flag byte, then the list, the separator set
 * and the token, separated by NUL bytes. The result must be the first item
 * (a maximal run of non-separators) that begins with the token, as a plain
 * split of the list finds it. */
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "process/environment.h"

namespace {

// Half-open range of byte offsets into the list, end being one past the item's last byte. Offsets
// let the checks compare exact positions in the list, not just text.
struct Item {
    size_t start;
    size_t end;
};

// Runs of separators yield no empty items: "a::bc" split at ":" gives {0, 1} and {3, 5}.
std::vector<Item> split_items(const std::string &list, const std::string &separators)
{
    std::vector<Item> items;
    size_t at = 0;
    while (at < list.size()) {
        if (separators.find(list[at]) != std::string::npos) {
            ++at;
            continue;
        }
        size_t start = at;
        while (at < list.size() && separators.find(list[at]) == std::string::npos)
            ++at;
        items.push_back({start, at});
    }
    return items;
}

// Takes the NUL along with the part, so the next call starts behind it. A part holds no NUL and
// thus survives c_str() whole; once the input is used up, further parts are empty.
std::string next_part(fuzz::Reader &in)
{
    std::string part;
    while (!in.empty()) {
        uint8_t c = in.byte();
        if (c == 0)
            break;
        part += static_cast<char>(c);
    }
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    uint8_t flags = in.byte();
    bool null_list = flags & 1, null_separators = flags & 2, null_token = flags & 4,
         null_end = flags & 8;
    std::string list = next_part(in), separators = next_part(in), token = next_part(in);

    // Compared by address: end still equal to it means that find_token stored nothing there.
    const char *sentinel = "unchanged";
    const char *end = sentinel;
    const char *list_arg = null_list ? nullptr : list.c_str();
    const char *got = find_token(list_arg, null_separators ? nullptr : separators.c_str(),
                                 null_token ? nullptr : token.c_str(), null_end ? nullptr : &end);
    auto what = [&] {
        return "list " + fuzz::show(list) + " separators " +
               (null_separators ? "null" : fuzz::show(separators)) + " token " +
               (null_token ? "null" : fuzz::show(token));
    };

    if (null_list) {
        FUZZ_CHECK(got == nullptr && end == sentinel, "%s: null list gave a result",
                   what().c_str());
        return 0;
    }
    // Decided before the split, because a list of separators alone has no items and yet must match
    // here.
    if (null_token || token.empty()) {
        FUZZ_CHECK(got == list_arg, "%s: the whole list must match", what().c_str());
        FUZZ_CHECK(null_end || end == list_arg + list.size(), "%s: end is not the terminator",
                   what().c_str());
        return 0;
    }

    /* An empty separator set makes the whole list one item. */
    std::vector<Item> items = split_items(list, null_separators ? std::string(":") : separators);
    const Item *hit = nullptr;
    for (const Item &item : items) {
        // The length test keeps a match inside the item. With list "a:bc", separator ":" and token
        // "a:b", the compare alone would succeed across the separator, but the item "a" is too
        // short.
        if (item.end - item.start >= token.size() &&
            list.compare(item.start, token.size(), token) == 0) {
            hit = &item;
            break;
        }
    }
    if (hit == nullptr) {
        FUZZ_CHECK(got == nullptr, "%s: found at %td, expected no match", what().c_str(),
                   got - list_arg);
        FUZZ_CHECK(end == sentinel, "%s: end written without a match", what().c_str());
        return 0;
    }
    // A hit points just past the token, not at the item: list "x:ab=1", separator ":" and token
    // "ab=" give item {2, 6}, result offset 5 and end offset 6.
    FUZZ_CHECK(got == list_arg + hit->start + token.size(), "%s: result at %td, expected %zu",
               what().c_str(), got ? got - list_arg : -1, hit->start + token.size());
    FUZZ_CHECK(null_end || end == list_arg + hit->end, "%s: end at %td, expected %zu",
               what().c_str(), end == sentinel ? -1 : end - list_arg, hit->end);
    return 0;
}
