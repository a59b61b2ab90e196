/* SPDX-License-Identifier: MIT */
/* Search of a name along PATH or in a list of directories (existence only:
 * an entry of any kind, executable or not, is a hit). Nothing here
 * allocates or keeps state. The library serves single-threaded programs:
 * do not call it from two threads. */
#ifndef ORVANE_FILES_SEARCH_H
#define ORVANE_FILES_SEARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether dir/name exists: dir is dir_len bytes, not necessarily
 * NUL-terminated, joined to the NUL-terminated name (not null) with a "/"
 * unless dir ends with one; a relative dir is taken from the current
 * directory. Returns 0 when the joined path exists, -1 with errno:
 *   EINVAL        dir_len 0, or a NUL among the dir_len bytes;
 *   ENAMETOOLONG  the joined path would have PATH_MAX characters or more;
 *   and the errno of access(F_OK) (ENOENT, ENOTDIR, EACCES ...). */
int exists_in_dir(const char *name, const char *dir, uint64_t dir_len);

/* Writes the path of the first hit along PATH, the element joined to name
 * as exists_in_dir joins them, into result and returns 0. result must hold
 * PATH_MAX bytes, or the length of $PATH plus that of name plus 2 if that
 * is less: no longer path is ever written (longer joins fail the test). It
 * is written only on a hit. -1 with errno:
 *   EINVAL  name null or empty, or result null;
 *   ENOENT  PATH unset or empty, or no element holds name (whatever the
 *           single tests reported).
 * Empty elements are passed over: they never stand for the current
 * directory. */
int find_in_path(const char *name, char *result);

/* The position, from 0, of the first directory of the null-terminated
 * list dirs that holds name (an empty entry is passed over); -1 with
 * errno:
 *   EINVAL  name null or empty, or dirs null;
 *   ENOENT  no directory holds name, or the list is empty. */
int find_in_dirs(const char *name, const char *const *dirs);

#ifdef __cplusplus
}
#endif

#endif
