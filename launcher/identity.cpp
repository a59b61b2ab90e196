/* SPDX-License-Identifier: MIT */
#include "launcher.h"

#include <string.h>

// Picks a name without copying: the result points into argv[0] or is default_name itself.
const char *launcher_identity(int argc, char *const argv[], const char *default_name)
{
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr)
        return default_name;
    const char *slash = strrchr(argv[0], '/');
    // A trailing slash gives an empty string, not default_name.
    return slash != nullptr ? slash + 1 : argv[0];
}
