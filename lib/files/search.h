/* Search of a name along PATH or in a list of directories (existence only). */
#ifndef ORVANE_FILES_SEARCH_H
#define ORVANE_FILES_SEARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when dir (dir_len bytes, not necessarily NUL-terminated) holds name. */
int exists_in_dir(const char *name, const char *dir, uint64_t dir_len);

/* Writes the full path of the first hit along PATH into result. */
int find_in_path(const char *name, char *result);

/* Position of the first directory of the null-terminated list holding name. */
int find_in_dirs(const char *name, const char *const *dirs);

#ifdef __cplusplus
}
#endif

#endif
