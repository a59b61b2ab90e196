/* Uniquely named temporary files, anonymous or registered for removal at exit. */
#ifndef ORVANE_FILES_TEMP_FILE_H
#define ORVANE_FILES_TEMP_FILE_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TempFileEntry {
    struct TempFileEntry *next;
    pid_t owner; /* -1: released */
    uint64_t capacity;
    char *path;
} TempFileEntry;

enum { TF_UNLINK = 0x1 };

/* Creates dir/prefixXXXXX; returns its read-write, inheritable descriptor
 * or -1 with errno. dir null or empty: $TMPDIR, and /tmp when that is unset,
 * empty or fails; a given dir is tried alone. prefix null: "tmp". With
 * path_out the file gets exactly mode and is removed at exit unless
 * released; without it the file is 0600 and unlinked at once. A path of
 * PATH_MAX or more gives ENAMETOOLONG. */
int temp_file_create(const char *dir, const char *prefix, char *path_out, uint32_t mode);
int temp_file_anonymous(void);
int temp_file_release(const char *path, uint32_t flags);

/* Exit handler: removes the registered files this process still owns. */
void temp_file_cleanup(void *unused);

/* The five name characters for a value of the name state: out[i] is the
 * i-th base-62 digit of state, least significant first. */
void temp_name_chars(uint64_t state, char out[5]);

#ifdef __cplusplus
}
#endif

#endif
