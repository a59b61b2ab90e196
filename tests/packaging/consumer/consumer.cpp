// Uses a few facilities of the installed library; prints what it found.
#include <files/search.h>
#include <log/log.h>
#include <process/environment.h>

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
