// SPDX-License-Identifier: MIT
// Uses a few facilities of the installed library, included by their long
// names as the guide teaches; prints what it found.
#include <orvane-support/files/search.h>
#include <orvane-support/log/log.h>
#include <orvane-support/process/environment.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main()
{
    const char *path = getenv("PATH");
    std::string where(std::strlen(path ? path : "") + 8, '\0');
    if (find_in_path("sh", where.data()) != 0)
        return 2;
    if (env_has_token("CONSUMER_TOKENS", ":", "two", nullptr) == nullptr)
        return 3;
    log_notice("consumer: sh at %s", where.c_str());
    return 0;
}
