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

/* Opens a new file dir/prefix?????; with all signals still blocked on
 * success, their previous mask in *saved. The seed from now and the process
 * id (returned in *self) goes into the name state inside the first batch's
 * bracket, so the state changes only with signals blocked at no cost of a
 * bracket of its own. Returns the descriptor or -1 with errno (and the mask
 * restored). */
static int create_unique(char *path, size_t name_at, uint32_t mode, const struct timeval *now,
                         pid_t *self, sigset_t *saved)
{
    for (int batch = 0; batch < BATCHES; ++batch) {
        /* The umask is 0 only while no handler of this process can run. */
        block_all_signals(saved);
        if (batch == 0) {
            *self = getpid();
            temp_name_state += (static_cast<uint64_t>(now->tv_usec) << 16) ^
                               static_cast<uint64_t>(now->tv_sec) ^
                               static_cast<uint64_t>(static_cast<int64_t>(*self));
        }
        mode_t old_umask = umask(0);
        int fd = -1;
        for (int attempt = 0; attempt < BATCH_ATTEMPTS; ++attempt) {
            temp_name_state += NAME_STEP;
            temp_name_chars(temp_name_state, path + name_at);
            path[name_at + NAME_CHARS] = '\0';
            fd = open(path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
            if (fd >= 0 || errno != EEXIST)
                break;
        }
        umask(old_umask);
        if (fd >= 0)
            return fd;
        int error = errno;
        restore_signal_mask(saved);
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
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
    uint64_t working_size =
        (dir_length + prefix_length + SIZE_SLACK + SIZE_GRANULE - 1) / SIZE_GRANULE * SIZE_GRANULE;
    char path[PATH_MAX];
    memcpy(path, dir, dir_length);
    if (slash)
        path[dir_length] = '/';
    memcpy(path + dir_length + slash, prefix, prefix_length);

    struct timeval now;
    gettimeofday(&now, nullptr);
    sigset_t saved;
    pid_t self = -1;
    uint32_t create_mode = path_out != nullptr ? mode : uint32_t{ANONYMOUS_MODE};
    int fd = create_unique(path, name_at, create_mode, &now, &self, &saved);
    if (fd < 0)
        return -1;
    /* Signals are blocked from here on. */
    size_t path_size = name_at + NAME_CHARS + 1;
    if (path_out == nullptr) {
        unlink(path); /* the descriptor keeps the file; nothing to undo */
        restore_signal_mask(&saved);
        return fd;
    }
    if (!cleanup_pushed) {
        /* A failed push cannot be acted on here: the files would merely
         * outlive the process, as after SIGKILL. */
        push_exit_handler(temp_file_cleanup, nullptr);
        cleanup_pushed = true;
    }
    TempFileEntry *entry = path_registry_find_free(registry_head, self, working_size);
    if (entry == nullptr) {
        unlink(path);
        close(fd);
        restore_signal_mask(&saved);
        errno = ENOMEM;
        return -1;
    }
    entry->owner = self;
    memcpy(path_out, path, path_size);
    memcpy(entry->path, path, path_size);
    restore_signal_mask(&saved);
    return fd;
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
    int error = ENOENT;
    sigset_t saved;
    block_all_signals(&saved);
    pid_t self = getpid();
    for (TempFileEntry *entry = registry_head; path != nullptr && entry != nullptr;
         entry = entry->next) {
        if (entry->owner != self || strcmp(entry->path, path) != 0)
            continue;
        if (flags & TF_UNLINK)
            unlink(path); /* released either way; nothing to report */
        entry->owner = -1;
        error = 0;
        break;
    }
    restore_signal_mask(&saved);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void temp_file_cleanup(void *)
{
    sigset_t saved;
    block_all_signals(&saved);
    pid_t self = getpid();
    path_registry_unlink_owned(registry_head, self);
    restore_signal_mask(&saved);
}
