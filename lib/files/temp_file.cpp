/* SPDX-License-Identifier: MIT */
/* Temporary files with names that no other file has. Names come from a
 * process-wide counter split into base-62 digits; O_EXCL alone makes them
 * unique, the counter only orders the attempts. Files handed out by path
 * are listed per process, and an exit handler removes those the process
 * still owns when it ends. */
#include "files/path_registry_internal.h"
#include "files/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "files/temp_file_internal.h"
#include "process/environment.h"
#include "process/signals.h"

enum {
    NAME_CHARS = 5,
    BATCH_ATTEMPTS = 62,
    BATCHES = 3844, /* 238328 attempts in all, 62^3 */
    NAME_STEP = 7777,
    SIZE_SLACK = 16,
    SIZE_GRANULE = 128,
    ANONYMOUS_MODE = 0600,
};

static const char NAME_ALPHABET[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

/* Only ever added to, and only with all signals blocked, like the list. */
static uint64_t temp_name_state = 0;
static TempFileEntry *registry_head = nullptr;
static bool cleanup_pushed = false;

const TempFileEntry *temp_file_registry(void)
{
    return registry_head;
}

void temp_name_chars(uint64_t state, char out[5])
{
    for (int i = 0; i < NAME_CHARS; ++i) {
        out[i] = NAME_ALPHABET[state % 62];
        state /= 62;
    }
}

/* One creation under way: the path, built in place up to its name, and
 * what becomes of the new file. */
struct Creation {
    char path[PATH_MAX];
    size_t name_at;        /* where the five name characters go */
    uint64_t working_size; /* the capacity a registry entry needs */
    uint32_t mode;         /* of the open */
    char *path_out;        /* null: the file is unlinked at once */
    pid_t self;            /* read in the first batch */
    /* What the registry puts before path to keep it absolute: the working
     * directory and a "/" for a relative directory, else nothing. */
    char base[PATH_MAX];
    size_t base_length;
};

/* Tries the names of one batch; returns the new descriptor, or -1 with
 * errno (EEXIST when every name was taken). The caller has blocked all
 * signals: the umask is 0 only while no handler of this process can run. */
static int open_new_name(Creation *c)
{
    mode_t old_umask = umask(0);
    int fd = -1;
    for (int attempt = 0; attempt < BATCH_ATTEMPTS; ++attempt) {
        temp_name_state += NAME_STEP;
        temp_name_chars(temp_name_state, c->path + c->name_at);
        c->path[c->name_at + NAME_CHARS] = '\0';
        fd = open(c->path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(c->mode));
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    umask(old_umask);
    return fd;
}

/* Unlinks the new file when the caller wants no path, else registers it
 * and copies its path out. Returns fd, or -1 with ENOMEM and the file
 * removed and closed. The caller has blocked all signals. */
static int keep_new_file(const Creation *c, int fd)
{
    if (c->path_out == nullptr) {
        unlink(c->path); /* the descriptor keeps the file; nothing to undo */
        return fd;
    }
    if (!cleanup_pushed) {
        /* A failed push cannot be acted on here: the files would merely
         * outlive the process, as after SIGKILL. */
        push_exit_handler(temp_file_cleanup, nullptr);
        cleanup_pushed = true;
    }
    TempFileEntry *entry = path_registry_find_free(registry_head, c->self, c->working_size);
    if (entry == nullptr) {
        unlink(c->path);
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    entry->owner = c->self;
    size_t path_size = c->name_at + NAME_CHARS + 1;
    memcpy(c->path_out, c->path, path_size);
    memcpy(entry->path, c->base, c->base_length);
    memcpy(entry->path + c->base_length, c->path, path_size);
    return fd;
}

/* One batch and the new file's fate in one bracket of blocked signals, so
 * that no handler sees the umask at 0 or a file made and not yet settled.
 * The first batch (seed not null) adds the seed from the time and the
 * process id to the name state: the state changes only with signals
 * blocked, at no cost of a bracket of its own. Returns the descriptor or
 * -1 with errno (EEXIST: every name of the batch was taken). */
static int create_batch(Creation *c, const struct timeval *seed)
{
    sigset_t saved;
    block_all_signals(&saved);
    if (seed != nullptr) {
        c->self = getpid();
        temp_name_state += (static_cast<uint64_t>(seed->tv_usec) << 16) ^
                           static_cast<uint64_t>(seed->tv_sec) ^
                           static_cast<uint64_t>(static_cast<int64_t>(c->self));
    }
    int fd = open_new_name(c);
    if (fd >= 0)
        fd = keep_new_file(c, fd);
    int error = errno;
    restore_signal_mask(&saved);
    errno = error;
    return fd;
}

static int create_in(const char *dir, const char *prefix, char *path_out, uint32_t mode)
{
    if (prefix == nullptr)
        prefix = "tmp";
    size_t dir_length = strlen(dir);
    size_t prefix_length = strlen(prefix);
    size_t slash = dir[dir_length - 1] == '/' ? 0 : 1;
    size_t name_at = dir_length + slash + prefix_length;
    /* open would refuse a path this long with the same error; refusing it
     * here keeps the buffer on the stack bounded whatever $TMPDIR holds. */
    if (name_at + NAME_CHARS >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Creation c;
    /* Only a file kept by path is registered, and its location is fixed
     * now, before anything is made. */
    c.base_length = 0;
    if (path_out != nullptr && dir[0] != '/') {
        int error = path_registry_working_directory(c.base, &c.base_length);
        if (error == 0 && c.base_length + name_at + NAME_CHARS >= PATH_MAX)
            error = ENAMETOOLONG;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    memcpy(c.path, dir, dir_length);
    if (slash)
        c.path[dir_length] = '/';
    memcpy(c.path + dir_length + slash, prefix, prefix_length);
    c.name_at = name_at;
    c.working_size = (c.base_length + dir_length + prefix_length + SIZE_SLACK + SIZE_GRANULE - 1) /
                     SIZE_GRANULE * SIZE_GRANULE;
    c.mode = path_out != nullptr ? mode : uint32_t{ANONYMOUS_MODE};
    c.path_out = path_out;
    c.self = -1;

    struct timeval now;
    gettimeofday(&now, nullptr);
    for (int batch = 0; batch < BATCHES; ++batch) {
        int fd = create_batch(&c, batch == 0 ? &now : nullptr);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int temp_file_create(const char *dir, const char *prefix, char *path_out, uint32_t mode)
{
    if (dir != nullptr && dir[0] != '\0')
        return create_in(dir, prefix, path_out, mode);
    const char *from_environment = getenv("TMPDIR");
    if (from_environment != nullptr && from_environment[0] != '\0') {
        int fd = create_in(from_environment, prefix, path_out, mode);
        if (fd >= 0)
            return fd;
    }
    return create_in("/tmp", prefix, path_out, mode);
}

int temp_file_anonymous(void)
{
    return temp_file_create(nullptr, nullptr, nullptr, 0);
}

int temp_file_release(const char *path, uint32_t flags)
{
    if (path == nullptr) {
        errno = ENOENT;
        return -1;
    }
    PathRegistryLocation location;
    int error = path_registry_locate(path, &location);
    if (error != 0) {
        errno = error;
        return -1;
    }
    sigset_t saved;
    block_all_signals(&saved);
    pid_t self = getpid();
    TempFileEntry *entry = path_registry_find_owned(registry_head, self, location.path);
    if (entry != nullptr)
        path_registry_release(entry, (flags & TF_UNLINK) != 0);
    restore_signal_mask(&saved);
    if (entry == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

void temp_file_cleanup(void *)
{
    path_registry_cleanup(registry_head);
}
