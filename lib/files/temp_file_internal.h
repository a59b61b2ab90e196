/* SPDX-License-Identifier: MIT */
/* The temporary-file registry and the name characters, for the library and
 * for tests that check entry reuse, ownership and names. Not installed:
 * callers of temp_file.h never see it. */
#ifndef ORVANE_FILES_TEMP_FILE_INTERNAL_H
#define ORVANE_FILES_TEMP_FILE_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include "files/temp_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One temporary file registered by path. */
typedef struct TempFileEntry {
    struct TempFileEntry *next;
    pid_t owner;       /* -1: released */
    uint64_t capacity; /* bytes of path storage */
    char *path;        /* right after the entry, in the same storage */
} TempFileEntry;

/* Head of the list, newest entry first; null before the first registration. */
const TempFileEntry *temp_file_registry(void);

/* The five name characters for a value of the name state: out[i] is the
 * i-th base-62 digit of state, least significant first. Writes exactly
 * five bytes and no terminator. */
void temp_name_chars(uint64_t state, char out[5]);

#ifdef __cplusplus
}
#endif

#endif
