/* SPDX-License-Identifier: MIT */
/* The same library from C, built with the flags of its pkg-config file,
 * with the headers' short names, and one of them by both names. */
#include <files/search.h>
#include <log/log.h>
#include <orvane-support/log/log.h>
#include <process/environment.h>

#include <stdlib.h>
#include <string.h>

int main(void)
{
    const char *path = getenv("PATH");
    char *where = malloc(strlen(path ? path : "") + 8);
    if (where == NULL || find_in_path("sh", where) != 0)
        return 2;
    if (env_has_token("CONSUMER_TOKENS", ":", "two", NULL) == NULL)
        return 3;
    log_notice("consumer (C): sh at %s", where);
    free(where);
    return 0;
}
