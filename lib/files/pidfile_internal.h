/* SPDX-License-Identifier: MIT */
/* The pid-file registry, for the library and for tests that check entry
 * reuse and ownership. Not installed: callers of pidfile.h never see it. */
#ifndef ORVANE_FILES_PIDFILE_INTERNAL_H
#define ORVANE_FILES_PIDFILE_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include "files/pidfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One pid file this process holds or held. */
typedef struct PidFileEntry {
    struct PidFileEntry *next;
    pid_t owner;       /* -1: free */
    uint64_t capacity; /* bytes of path storage, terminator included */
    char *path;        /* right after the entry, in the same storage */
} PidFileEntry;

/* Head of the list, newest entry first; null before the first create. */
const PidFileEntry *pidfile_registry(void);

#ifdef __cplusplus
}
#endif

#endif
