/* SPDX-License-Identifier: MIT */
/* Existence search of a name along PATH or in a list of directories. Nothing
 * here allocates: exists_in_dir joins the path in a stack buffer of PATH_MAX
 * bytes, so a piece of the PATH value is tested where it lies, without a
 * copy on the heap. */
#include "files/search.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* dir, a "/" unless dir already ends with one, name and the NUL. */
static void join_path(char *out, const char *name, size_t name_len, const char *dir, size_t dir_len)
{
    memcpy(out, dir, dir_len);
    size_t at = dir_len;
    if (dir[dir_len - 1] != '/')
        out[at++] = '/';
    memcpy(out + at, name, name_len + 1);
}

int exists_in_dir(const char *name, const char *dir, uint64_t dir_len)
{
    if (dir_len == 0) {
        errno = EINVAL;
        return -1;
    }
    /* The kernel refuses a path of PATH_MAX bytes or more with ENAMETOOLONG;
     * refusing it here first gives the same answer and keeps the stack buffer
     * bounded whatever length the caller passes. */
    size_t name_len = strlen(name);
    if (dir_len >= PATH_MAX || name_len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    size_t joined_len = dir_len + (dir[dir_len - 1] == '/' ? 0 : 1) + name_len;
    if (joined_len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    /* A NUL among the directory bytes would cut the joined path short and
     * test a prefix of the directory instead of the name. */
    if (memchr(dir, '\0', dir_len) != nullptr) {
        errno = EINVAL;
        return -1;
    }
    char path[PATH_MAX]; /* joined_len + 1 bytes, checked above */
    join_path(path, name, name_len, dir, dir_len);
    return access(path, F_OK);
}

int find_in_path(const char *name, char *result)
{
    if (name == nullptr || *name == '\0' || result == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *path = getenv("PATH");
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    const char *element = path;
    for (;;) {
        const char *end = strchrnul(element, ':');
        size_t len = static_cast<size_t>(end - element);
        /* An empty element fails the test with EINVAL and is passed over:
         * it never stands for the current directory. */
        if (exists_in_dir(name, element, len) == 0) {
            join_path(result, name, strlen(name), element, len);
            return 0;
        }
        if (*end == '\0')
            break;
        element = end + 1;
    }
    errno = ENOENT;
    return -1;
}

int find_in_dirs(const char *name, const char *const *dirs)
{
    if (name == nullptr || *name == '\0' || dirs == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; dirs[i] != nullptr; ++i) {
        if (exists_in_dir(name, dirs[i], strlen(dirs[i])) == 0)
            return i;
    }
    errno = ENOENT;
    return -1;
}
