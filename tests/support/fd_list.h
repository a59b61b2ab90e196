// SPDX-License-Identifier: MIT
// The open descriptors of a process, from /proc. Uses the C library alone
// and no C++ runtime, so that the test engines, which must link without
// it, list their descriptors with the same code as the tests.
#pragma once

#include <sys/types.h>

// Calls visit(fd, target, context) for every descriptor open in process
// pid (0: this process), target being what it refers to (the text of its
// /proc link, empty if that cannot be read). The listing's own descriptor
// is left out. 0, or -1 with errno when the list cannot be read.
int visit_open_fds(pid_t pid, void (*visit)(int fd, const char *target, void *context),
                   void *context);
