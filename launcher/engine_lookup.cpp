/* SPDX-License-Identifier: MIT */
/* Where the engine is: the launcher usually runs as root, so only an
 * absolute element of PATH may name the directory it comes from. An empty
 * or relative element would run whatever lies below the directory the
 * launcher happened to be started in. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher.h"

/* faccessat with AT_EACCESS asks faccessat2, and the C library answers by
 * itself at most when that call is missing (ENOSYS; a glibc built for
 * kernels that have it never does): a seccomp filter of a container that
 * refuses it, with EPERM or ENOSYS, would hide every engine. There the
 * kernel's older call answers, for the real ids, which are the
 * effective ones once the privilege drop has run; only a set-group-ID
 * launcher keeps other ids, and it finds no engine there. */
static int may_execute(const char *path)
{
    if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0)
        return 0;
    if ((errno == EPERM || errno == ENOSYS) && getuid() == geteuid() && getgid() == getegid())
        return access(path, X_OK);
    return -1;
}

/* Tests dir/name; 1 when it holds the engine, 0 when the entry is there
 * but may not be executed, -1 when there is none (or the path is too long
 * to be one). */
static int holds_engine(const char *dir, size_t dir_length, const char *name, size_t name_length,
                        char candidate[PATH_MAX])
{
    bool slash = dir[dir_length - 1] == '/';
    size_t length = dir_length + (slash ? 0 : 1) + name_length;
    if (length >= PATH_MAX)
        return -1;
    memcpy(candidate, dir, dir_length);
    if (!slash)
        candidate[dir_length] = '/';
    memcpy(candidate + length - name_length, name, name_length + 1);
    struct stat st;
    if (stat(candidate, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return 0;
    if (may_execute(candidate) == 0)
        return 1;
    return errno == EACCES ? 0 : -1; /* else gone since, or unreachable */
}

/* Searches the elements of path for name. */
static int search(const char *path, const char *name, size_t name_length, char result[PATH_MAX])
{
    int error = ENOENT;
    for (const char *element = path;;) {
        const char *end = strchrnul(element, ':');
        if (*element == '/') {
            int held = holds_engine(element, static_cast<size_t>(end - element), name, name_length,
                                    result);
            if (held == 1)
                return 0;
            if (held == 0)
                error = EACCES;
        }
        if (*end == '\0')
            break;
        element = end + 1;
    }
    errno = error;
    return -1;
}

/* Apart, so that its buffer takes no stack in the usual case, which would
 * stay resident for the launcher's whole life. */
__attribute__((noinline)) static int search_default_path(const char *name, size_t name_length,
                                                         char result[PATH_MAX])
{
    char default_path[PATH_MAX];
    size_t size = confstr(_CS_PATH, default_path, sizeof default_path);
    return search(size > 0 && size <= sizeof default_path ? default_path : "", name, name_length,
                  result);
}

int find_engine(const char *name, char result[PATH_MAX])
{
    size_t name_length = strlen(name);
    if (name_length == 0 || name_length >= PATH_MAX) {
        errno = ENOENT;
        return -1;
    }
    if (strchr(name, '/') != nullptr) {
        memcpy(result, name, name_length + 1);
        return 0;
    }
    const char *path = getenv("PATH");
    return path != nullptr ? search(path, name, name_length, result)
                           : search_default_path(name, name_length, result);
}
