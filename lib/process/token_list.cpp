/* SPDX-License-Identifier: MIT */
/* Token lists: the first item of a separated list, or of an environment
 * variable's value, that begins with a token. Stateless. */
#include <stdlib.h>
#include <string.h>

#include "process/environment.h"

/* By hand rather than strspn and strcspn: the lists are short, and the C
 * library's versions touch tables that a launcher would otherwise never
 * page in. */
static bool is_separator(char c, const char *separators)
{
    for (; *separators != '\0'; ++separators) {
        if (*separators == c)
            return true;
    }
    return false;
}

const char *find_token(const char *list, const char *separators, const char *token,
                       const char **end)
{
    if (list == nullptr)
        return nullptr;
    if (token == nullptr || token[0] == '\0') {
        if (end != nullptr)
            *end = list + strlen(list);
        return list;
    }
    if (separators == nullptr)
        separators = ":";
    size_t token_length = strlen(token);

    const char *p = list;
    for (;;) {
        while (*p != '\0' && is_separator(*p, separators))
            ++p;
        if (*p == '\0')
            return nullptr;
        const char *item = p;
        while (*p != '\0' && !is_separator(*p, separators))
            ++p;
        /* The comparison stays inside the item: an item shorter than the
         * token never matches by borrowing characters from the next one. */
        if (static_cast<size_t>(p - item) >= token_length &&
            memcmp(item, token, token_length) == 0) {
            if (end != nullptr)
                *end = p;
            return item + token_length;
        }
    }
}

const char *env_has_token(const char *name, const char *separators, const char *token,
                          const char **end)
{
    if (name == nullptr)
        return nullptr;
    const char *value = getenv(name);
    if (value == nullptr)
        return nullptr;
    return find_token(value, separators, token, end);
}
