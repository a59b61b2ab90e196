// SPDX-License-Identifier: MIT
// Runs a list of privilege steps and prints, after each, its result and the
// real, effective and saved user ids: "<step> <result> <errno> <r> <e> <s>".
// A step is a set_privilege mode ("0" to "3") or "euid=N", a plain seteuid.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "process/environment.h"

static void report(const char *step, int result, int error)
{
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    printf("%s %d %d %u %u %u\n", step, result, result == 0 ? 0 : error, r, e, s);
}

int main(int argc, char *argv[])
{
    report("start", 0, 0);
    for (int i = 1; i < argc; ++i) {
        int result;
        if (strncmp(argv[i], "euid=", 5) == 0)
            result = seteuid(static_cast<uid_t>(strtoul(argv[i] + 5, nullptr, 10)));
        else
            result = set_privilege(atoi(argv[i]));
        report(argv[i], result, errno);
    }
    return 0;
}
