/* SPDX-License-Identifier: MIT */
/* Commit-on-close files. The target is held open under an exclusive,
 * non-waiting flock while the new content goes into a companion beside it;
 * the commit is a single rename, so the target's path names either the old
 * file or the whole new one at every moment. Each process keeps a list of
 * its open files, and an exit handler removes the companions it still owns. */
#include "files/commit_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/commit_file_internal.h"
#include "files/path_registry_internal.h"
#include "process/environment.h"
#include "process/signals.h"

enum { COMPANION_MODE = 0600 };

/* Changed only with all signals blocked, so the exit clean-up, which may
 * run from a signal handler, never meets the list half-updated. */
static CommitFileNode *registry_head = nullptr;
static bool cleanup_pushed = false;

const CommitFileNode *commit_file_registry(void)
{
    return registry_head;
}

/* The path a node owns in the registry's sense: the companion, which the
 * exit clean-up removes, where it was created. Nodes are made and freed
 * here, one block for all their paths, and found by handle, not by path:
 * only the clean-up is shared. */
static const char *path_registry_path(const CommitFileNode &node)
{
    return node.companion_location;
}

/* Opens and locks the target; returns its descriptor, or -1 with errno.
 * On success *st describes the locked file. Runs with all signals blocked. */
static int open_locked_target(const char *path, struct stat *st)
{
    for (;;) {
        /* O_NONBLOCK keeps the open of a FIFO from waiting for a writer;
         * the type test below refuses it. The descriptor stays with the
         * library, so it must not outlive an exec holding the lock. */
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;
        while (flock(fd, LOCK_EX | LOCK_NB) == -1) {
            if (errno != EINTR) {
                int error = errno;
                close(fd);
                errno = error;
                return -1;
            }
        }
        if (fstat(fd, st) == -1) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        if (!S_ISREG(st->st_mode)) {
            close(fd);
            errno = EACCES;
            return -1;
        }
        if (st->st_nlink == 0) {
            /* The holder we waited out committed or removed the file
             * between our open and our lock; the path names another file now. */
            close(fd);
            continue;
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
}

/* Runs with all signals blocked; returns the handle or null with errno. */
static CommitFile *open_with_companion(const char *path)
{
    /* Before anything is made: a path that cannot be kept fails alone. */
    PathRegistryLocation target;
    int locate_error = path_registry_locate(path, &target);
    if (locate_error != 0) {
        errno = locate_error;
        return nullptr;
    }
    struct stat st;
    int target_fd = open_locked_target(path, &st);
    if (target_fd < 0)
        return nullptr;

    pid_t self = getpid();
    /* The target opened, so its path is shorter than PATH_MAX; a companion
     * name longer than that could not be created either. */
    char companion[PATH_MAX + 32];
    int length =
        snprintf(companion, sizeof companion, "%s-fta%lu", path, static_cast<unsigned long>(self));
    /* The commit renames by the joined path, which must fit too. */
    size_t suffix_length = static_cast<size_t>(length) - strlen(path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof companion ||
        target.length + suffix_length >= PATH_MAX) {
        close(target_fd);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    /* Handed to the caller, who may pass it on: inheritable. */
    int companion_fd = open(companion, O_RDWR | O_CREAT | O_EXCL, COMPANION_MODE);
    if (companion_fd < 0) {
        int error = errno;
        close(target_fd);
        errno = error;
        return nullptr;
    }
    if (!cleanup_pushed) {
        /* A failed push cannot be acted on here: the companions would
         * merely outlive the process, as after SIGKILL. */
        push_exit_handler(commit_cleanup, nullptr);
        cleanup_pushed = true;
    }

    size_t path_size = strlen(path) + 1;
    size_t companion_size = static_cast<size_t>(length) + 1;
    /* The companion's location is the target's with the same suffix. */
    const char *suffix = companion + path_size - 1;
    size_t suffix_size = companion_size - (path_size - 1);
    bool relative = target.path != path;
    size_t locations_size = relative ? target.length + 1 + target.length + suffix_size : 0;
    CommitFileNode *node = static_cast<CommitFileNode *>(
        malloc(sizeof(CommitFileNode) + path_size + companion_size + locations_size));
    if (node == nullptr) {
        close(companion_fd);
        close(target_fd);
        unlink(companion);
        errno = ENOMEM;
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(node + 1);
    memcpy(text, path, path_size);
    memcpy(text + path_size, companion, companion_size);
    node->target_location = text;
    node->companion_location = text + path_size;
    if (relative) {
        char *location = text + path_size + companion_size;
        memcpy(location, target.path, target.length + 1);
        node->target_location = location;
        location += target.length + 1;
        memcpy(location, target.path, target.length);
        memcpy(location + target.length, suffix, suffix_size);
        node->companion_location = location;
    }
    node->owner = self;
    node->file.target_path = text;
    node->file.permissions = static_cast<uint32_t>(st.st_mode) & 0777;
    node->file.target_fd = target_fd;
    node->file.companion_path = text + path_size;
    node->file.companion_fd = companion_fd;
    node->next = registry_head;
    registry_head = node;
    return &node->file;
}

CommitFile *commit_open(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    sigset_t saved;
    block_all_signals(&saved);
    CommitFile *file = open_with_companion(path);
    int error = errno;
    restore_signal_mask(&saved);
    errno = error;
    return file;
}

int commit_close(CommitFile *file, uint32_t flags)
{
    sigset_t saved;
    block_all_signals(&saved);
    CommitFileNode **link = &registry_head;
    while (*link != nullptr && &(*link)->file != file)
        link = &(*link)->next;
    CommitFileNode *node = *link;
    if (node == nullptr || node->owner != getpid()) {
        restore_signal_mask(&saved);
        errno = node == nullptr ? EINVAL : EPERM;
        return -1;
    }

    int error = 0;
    if (flags & CF_COMMIT) {
        /* Without it the new file keeps the companion's 0600; the commit
         * itself still stands. */
        fchmod(file->companion_fd, file->permissions);
        if (rename(node->companion_location, node->target_location) == -1)
            error = errno;
    } else if (unlink(node->companion_location) == -1) {
        error = errno;
    }
    close(file->companion_fd);
    flock(file->target_fd, LOCK_UN);
    close(file->target_fd);
    *link = node->next;
    free(node);

    restore_signal_mask(&saved);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void commit_cleanup(void *)
{
    path_registry_cleanup(registry_head);
}
