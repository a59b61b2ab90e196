/* Pid files. Creators and claimers of one path are serialised by an
 * exclusive, non-waiting flock held only while the file is read and
 * rewritten; each process keeps a list of the files it holds, and an exit
 * handler deletes those it still owns when it ends. */
#include "files/path_registry_internal.h"
#include "files/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/pidfile_internal.h"
#include "process/environment.h"
#include "process/signals.h"

enum {
    RECORD_SIZE = 11,       /* "%10lu\n" */
    READ_LIMIT = 36,        /* a read of this many bytes is over-long */
    LOCK_ATTEMPTS = 21,     /* 20 pauses of LOCK_PAUSE_MS: about 200 ms */
    LOCK_PAUSE_MS = 10,
    CREATE_MODE = 0644,
};

/* Changed only with all signals blocked, so the exit clean-up, which may
 * run from a signal handler, never meets the list half-updated. */
static PidFileEntry *registry_head = nullptr;
static bool cleanup_pushed = false;

const PidFileEntry *pidfile_registry(void)
{
    return registry_head;
}

pid_t pidfile_read_fd(int fd)
{
    char buffer[READ_LIMIT + 1];
    ssize_t got = read(fd, buffer, READ_LIMIT);
    if (got < 0)
        return -1;
    if (got == 0 || got == READ_LIMIT) {
        errno = ESRCH;
        return -1;
    }
    for (ssize_t i = got; i-- > 0;) {
        char c = buffer[i];
        if (!((c >= '0' && c <= '9') || c == ' ' || c == '\n')) {
            errno = ESRCH;
            return -1;
        }
    }
    buffer[got] = '\0';
    /* Only blanks, newlines and digits are left, so strtoll can neither
     * see a sign nor a hexadecimal prefix; an overflow saturates to a value
     * whose low 32 bits are negative. */
    const char *digits = buffer;
    while (*digits == ' ' || *digits == '\n')
        ++digits;
    if (*digits == '\0') {
        errno = ESRCH;
        return -1;
    }
    int saved_errno = errno;
    char *end = nullptr;
    long long value = strtoll(digits, &end, 0);
    errno = saved_errno;
    if (*end != '\0' && *end != '\n') {
        errno = ESRCH;
        return -1;
    }
    pid_t pid = static_cast<pid_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
    /* 0 names no process: getpgid(0) would report the caller itself, and a
     * file holding 0 would then block every later create. */
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    if (getpgid(pid) < 0)
        return -1;
    return pid;
}

pid_t pidfile_read(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    pid_t pid = pidfile_read_fd(fd);
    int error = errno;
    close(fd);
    errno = error;
    return pid;
}

void pidfile_cleanup(void *)
{
    sigset_t saved;
    block_all_signals(&saved);
    pid_t self = getpid();
    path_registry_unlink_owned(registry_head, self);
    restore_signal_mask(&saved);
}

/* Locks fd exclusively, retrying a busy lock for about 200 ms.
 * Returns 0, or an errno value (EBUSY when the lock stayed busy). */
static int lock_with_retries(int fd)
{
    int attempts = 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (++attempts >= LOCK_ATTEMPTS)
            return EBUSY;
        sleep_ms(LOCK_PAUSE_MS);
    }
}

/* Writes the whole record at offset 0 and cuts off whatever a longer
 * previous content (old_size bytes) left behind it. Returns 0 or an errno
 * value. */
static int write_record(int fd, pid_t self, off_t old_size)
{
    char record[RECORD_SIZE + 1];
    snprintf(record, sizeof record, "%10lu\n",
             static_cast<unsigned long>(static_cast<int64_t>(self)));
    if (lseek(fd, 0, SEEK_SET) < 0)
        return errno;
    size_t done = 0;
    while (done < RECORD_SIZE) {
        ssize_t wrote = write(fd, record + done, RECORD_SIZE - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (wrote == 0)
            return EIO;
        done += static_cast<size_t>(wrote);
    }
    if (old_size > static_cast<off_t>(RECORD_SIZE) && ftruncate(fd, RECORD_SIZE) < 0)
        return errno;
    return 0;
}

/* Returns 0 or an errno value. Runs with all signals blocked. */
static int create_or_claim(const char *path, bool claim, pid_t expected, pid_t self)
{
    if (!cleanup_pushed) {
        /* A failed push cannot be acted on here: the files would merely
         * outlive the process, as after SIGKILL. */
        push_exit_handler(pidfile_cleanup, nullptr);
        cleanup_pushed = true;
    }
    size_t needed = strlen(path) + 1;
    PidFileEntry *entry = path_registry_find_free(registry_head, self, needed);
    if (entry == nullptr)
        return ENOMEM;

    for (;;) {
        bool created = false;
        int fd;
        if (claim) {
            fd = open(path, O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return errno;
        } else {
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, CREATE_MODE);
            if (fd >= 0) {
                created = true;
            } else {
                if (errno != EEXIST)
                    return errno;
                fd = open(path, O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    if (errno == ENOENT)
                        continue; /* deleted between the two opens */
                    return errno == EACCES ? EEXIST : errno;
                }
            }
        }

        int error = lock_with_retries(fd);
        if (error != 0) {
            close(fd);
            return error;
        }
        struct stat st;
        if (fstat(fd, &st) < 0) {
            error = errno;
        } else if (st.st_nlink == 0) {
            /* The previous holder deleted the file after we opened it; a
             * write now would go to a file nobody can find. */
            flock(fd, LOCK_UN);
            close(fd);
            continue;
        } else {
            pid_t stored = pidfile_read_fd(fd);
            if (stored == -1 && errno != ESRCH)
                error = errno; /* unreadable: it may still name a living holder */
            else if (stored != expected)
                error = EBUSY;
            else
                error = write_record(fd, self, st.st_size);
        }
        /* Still under the lock: a file this call made is removed again
         * rather than left empty or half-written; a taken-over one that
         * failed half-way reads as malformed and stays free for the next
         * creator. */
        if (error != 0 && created)
            unlink(path);
        flock(fd, LOCK_UN);
        close(fd);
        if (error != 0)
            return error;
        memcpy(entry->path, path, needed);
        entry->owner = self;
        return 0;
    }
}

/* Returns 0 or an errno value. Runs with all signals blocked. */
static int forget(const char *path, int operation, pid_t self)
{
    for (PidFileEntry *entry = registry_head; entry != nullptr; entry = entry->next) {
        if (entry->owner != self || strcmp(entry->path, path) != 0)
            continue;
        if (!(operation & PIDFILE_RELEASE))
            unlink(path); /* deleted whatever it holds by now */
        entry->owner = -1;
        return 0;
    }
    return ENOENT;
}

int pidfile_ctl(const char *path, int operation, ...)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    pid_t expected = -1;
    if (operation == PIDFILE_CLAIM || operation == (PIDFILE_CLAIM | PIDFILE_CREATE)) {
        va_list arguments;
        va_start(arguments, operation);
        expected = static_cast<pid_t>(va_arg(arguments, int));
        va_end(arguments);
    }

    sigset_t saved;
    block_all_signals(&saved);
    pid_t self = getpid();
    int error;
    switch (operation) {
    case PIDFILE_CREATE:
        error = create_or_claim(path, false, -1, self);
        break;
    case PIDFILE_CLAIM:
    case PIDFILE_CLAIM | PIDFILE_CREATE:
        error = create_or_claim(path, true, expected, self);
        break;
    case PIDFILE_REMOVE:
    case PIDFILE_RELEASE:
    case PIDFILE_RELEASE | PIDFILE_REMOVE:
        error = forget(path, operation, self);
        break;
    default:
        error = EINVAL;
        break;
    }
    restore_signal_mask(&saved);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}
