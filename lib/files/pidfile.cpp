/* SPDX-License-Identifier: MIT */
/* Pid files. Creators and claimers of one path are serialised by an
 * exclusive, non-waiting flock held only while the file is read and
 * rewritten; each process keeps a list of the files it holds, and an exit
 * handler deletes those it still owns when it ends, unless they have come
 * to name another living process meanwhile. A pid file is a regular file:
 * a link or any other kind of node at the path is refused, so a privileged
 * caller never writes through a link, into a device or into a FIFO. */
#include "files/path_registry_internal.h"
#include "files/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/pidfile_internal.h"
#include "process/environment.h"
#include "process/signals.h"

enum {
    RECORD_SIZE = 11,   /* "%10lu\n" */
    READ_LIMIT = 36,    /* a read of this many bytes is over-long */
    LOCK_ATTEMPTS = 21, /* 20 pauses of LOCK_PAUSE_MS: about 200 ms */
    LOCK_PAUSE_MS = 10,
    CREATE_MODE = 0644,
};

/* Every open of a pid file: no link in the last component (a directory
 * link above it is fine), no wait for a FIFO's other end, no controlling
 * terminal gained from a device. */
constexpr int GUARDED_OPEN = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/* Changed only with all signals blocked, so the exit clean-up, which may
 * run from a signal handler, never meets the list half-updated. */
static PidFileEntry *registry_head = nullptr;
/* Most pid-file paths are short; a longer one comes from the heap. */
static PathRegistryReserve<PidFileEntry, 256> first_entry;
static bool cleanup_pushed = false;

const PidFileEntry *pidfile_registry(void)
{
    return registry_head;
}

/* The id a record names, or -1 for content the reader refuses: empty or
 * over-long, a byte other than a digit, a blank or a newline, no digits,
 * anything but a newline or the end right after the number, 0 (getpgid
 * would report the caller itself, and a file holding 0 would block every
 * later create) and numbers above 2147483647, which no process id reaches
 * and which cut to 32 bits would name some other process. Converts as
 * strtol with base 0 does, but without the C library: the exit clean-up
 * parses in signal handlers, and the reader shares this with it so that
 * the two never disagree. */
static pid_t parse_record(const char *data, ssize_t size)
{
    if (size <= 0 || size >= READ_LIMIT)
        return -1;
    for (ssize_t i = size; i-- > 0;) {
        char c = data[i];
        if (!((c >= '0' && c <= '9') || c == ' ' || c == '\n'))
            return -1;
    }
    ssize_t at = 0;
    while (at < size && (data[at] == ' ' || data[at] == '\n'))
        ++at;
    if (at == size)
        return -1;
    unsigned base = data[at] == '0' ? 8 : 10;
    /* Stays there once reached, so that any number of digits fits. */
    const int64_t out_of_range = int64_t{INT32_MAX} + 1;
    int64_t value = 0;
    for (; at < size; ++at) {
        unsigned digit = static_cast<unsigned char>(data[at]) - static_cast<unsigned>('0');
        if (digit >= base)
            break;
        value = value * base + digit;
        if (value > out_of_range)
            value = out_of_range;
    }
    if (at < size && data[at] != '\n')
        return -1;
    if (value == 0 || value == out_of_range)
        return -1;
    return static_cast<pid_t>(value);
}

pid_t pidfile_read_fd(int fd)
{
    char buffer[READ_LIMIT];
    ssize_t got = read(fd, buffer, READ_LIMIT);
    if (got < 0)
        return -1;
    pid_t pid = parse_record(buffer, got);
    if (pid == -1) {
        errno = ESRCH;
        return -1;
    }
    if (getpgid(pid) < 0)
        return -1;
    return pid;
}

/* 0 when fd is a regular file, its status then in *st; else EISDIR for a
 * directory and EACCES for any other kind of node. */
static int check_regular(int fd, struct stat *st)
{
    if (fstat(fd, st) < 0)
        return errno;
    if (S_ISREG(st->st_mode))
        return 0;
    return S_ISDIR(st->st_mode) ? EISDIR : EACCES;
}

pid_t pidfile_read(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    /* Follows links, as the reader changes nothing; a FIFO or a device
     * must not keep a handover's poll waiting. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    pid_t pid = -1;
    int error = check_regular(fd, &st);
    if (error == 0) {
        pid = pidfile_read_fd(fd);
        error = errno;
    }
    close(fd);
    errno = error;
    return pid;
}

/* Whether the exit clean-up must leave the file at path: when it cannot be
 * read, is empty (a creator has just made it and not yet written), or
 * names a living process other than this one (a successor re-created it).
 * A file naming this process, a process that has gone (an engine that took
 * it over and has been reaped) or nothing well-formed is deleted.
 * Async-signal-safe. */
static bool cleanup_leaves(const char *path, pid_t self)
{
    int fd = open(path, O_RDONLY | GUARDED_OPEN);
    if (fd < 0)
        return true;
    struct stat st;
    char content[READ_LIMIT];
    ssize_t got = -1;
    if (check_regular(fd, &st) == 0)
        got = read(fd, content, sizeof content);
    close(fd);
    if (got <= 0)
        return true;
    pid_t stored = parse_record(content, got);
    if (stored == -1 || stored == self)
        return false;
    /* A failed probe other than "no such process" may hide a living one. */
    return getpgid(stored) >= 0 || errno != ESRCH;
}

void pidfile_cleanup(void *)
{
    path_registry_cleanup(registry_head, cleanup_leaves);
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

/* "%10lu\n" of a process id, which is positive and has at most 10 digits. */
static void format_record(char (&record)[RECORD_SIZE], pid_t pid)
{
    unsigned long value = static_cast<unsigned long>(pid);
    int at = RECORD_SIZE - 1;
    record[at] = '\n';
    do {
        record[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    while (at > 0)
        record[--at] = ' ';
}

/* Writes the whole record at offset 0 and cuts off whatever a longer
 * previous content (old_size bytes) left behind it. Returns 0 or an errno
 * value. */
static int write_record(int fd, pid_t self, off_t old_size)
{
    char record[RECORD_SIZE];
    format_record(record, self);
    size_t done = 0;
    while (done < RECORD_SIZE) {
        /* At offset 0 whatever the read before left the offset at. */
        ssize_t wrote = pwrite(fd, record + done, RECORD_SIZE - done, static_cast<off_t>(done));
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

/* The result for an existing path whose read-write open was refused with
 * EACCES: EEXIST only for a regular file (another instance's, which this
 * caller may not write), ELOOP for a link, EACCES for any other node, and
 * ENOENT when it has gone meanwhile. Looked at without following a link. */
static int refused_open_error(const char *path)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return errno;
    if (S_ISREG(st.st_mode))
        return EEXIST;
    return S_ISLNK(st.st_mode) ? ELOOP : EACCES;
}

/* Whether a create that made the file (made: its status) and then failed
 * may unlink it again; the caller holds its lock. Only while the path
 * still names that file, and only while it holds nothing or all or part of
 * this call's own record: another creator may have taken the empty file
 * over before this call got the lock, and its file is not ours to delete.
 * Whatever cannot be checked is left: an empty leftover is taken over by
 * the next create, a winner's file deleted makes room for a second one. */
static bool still_own_new_file(int fd, const char *path, const struct stat &made, pid_t self)
{
    struct stat named;
    if (fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) < 0 || named.st_dev != made.st_dev ||
        named.st_ino != made.st_ino)
        return false;
    char content[RECORD_SIZE + 1];
    /* The descriptor's offset has moved with the read and the write. */
    ssize_t got = pread(fd, content, sizeof content, 0);
    if (got < 0 || got > static_cast<ssize_t>(RECORD_SIZE))
        return false;
    char record[RECORD_SIZE];
    format_record(record, self);
    return memcmp(content, record, static_cast<size_t>(got)) == 0;
}

/* Returns 0 or an errno value. Runs with all signals blocked. The file is
 * opened by path as given; the registry keeps location, where the same
 * file lies whatever the working directory becomes. */
static int create_or_claim(const char *path, const PathRegistryLocation &location, bool claim,
                           pid_t expected, pid_t self)
{
    if (!cleanup_pushed) {
        /* A failed push cannot be acted on here: the files would merely
         * outlive the process, as after SIGKILL. */
        push_exit_handler(pidfile_cleanup, nullptr);
        cleanup_pushed = true;
    }
    size_t needed = location.length + 1;
    PidFileEntry *entry = path_registry_find_free(registry_head, self, needed, &first_entry);
    if (entry == nullptr)
        return ENOMEM;

    for (;;) {
        bool created = false;
        int fd;
        if (claim) {
            fd = open(path, O_RDWR | GUARDED_OPEN);
            if (fd < 0)
                return errno;
        } else {
            /* With O_EXCL a link at the path counts as existing, dangling
             * or not; the second open then refuses it with ELOOP. */
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | GUARDED_OPEN, CREATE_MODE);
            if (fd >= 0) {
                created = true;
            } else {
                if (errno != EEXIST)
                    return errno;
                fd = open(path, O_RDWR | GUARDED_OPEN);
                if (fd < 0) {
                    int error = errno == EACCES ? refused_open_error(path) : errno;
                    if (error == ENOENT)
                        continue; /* deleted between the two opens */
                    return error;
                }
            }
        }

        /* A new file whose status cannot be had is left as it is: it
         * could not be told from another one put at the path later (see
         * still_own_new_file). */
        struct stat opened;
        int error = check_regular(fd, &opened);
        /* A second name makes it some other file as well (a hard link put
         * at the path to a file of root's): it is not locked, let alone
         * written. */
        if (error == 0 && !created && opened.st_nlink > 1)
            error = EMLINK;
        if (error != 0) {
            close(fd);
            return error;
        }
        error = lock_with_retries(fd);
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
            close(fd); /* and with it the lock */
            continue;
        } else if (st.st_nlink > 1) {
            error = EMLINK; /* linked while we waited for the lock */
        } else {
            pid_t stored = pidfile_read_fd(fd);
            if (stored == -1 && errno != ESRCH) {
                error = errno; /* unreadable: it may still name a living holder */
            } else {
                /* Our own id in a file we do not hold was left by an
                 * earlier process that had it (a restarted container's
                 * PID 1, a script that wrote our id before executing us):
                 * it names no other process. */
                if (!claim && stored == self &&
                    path_registry_find_owned(registry_head, self, location.path) == nullptr)
                    stored = -1;
                error = stored == expected ? write_record(fd, self, st.st_size) : EBUSY;
            }
        }
        /* Still under the lock: a file this call made is removed again
         * rather than left empty or half-written; a taken-over one that
         * failed half-way reads as malformed and stays free for the next
         * creator. */
        if (error != 0 && created && still_own_new_file(fd, path, opened, self))
            unlink(path);
        /* The close lets go of the lock: no other descriptor shares this
         * open file, which is close-on-exec and never survives a fork made
         * meanwhile (every signal is blocked, and nothing here forks). */
        close(fd);
        if (error != 0)
            return error;
        memcpy(entry->path, location.path, needed);
        entry->owner = self;
        return 0;
    }
}

/* Returns 0 or an errno value. Runs with all signals blocked. */
static int forget(const PathRegistryLocation &location, int operation, pid_t self)
{
    PidFileEntry *entry = path_registry_find_owned(registry_head, self, location.path);
    if (entry == nullptr)
        return ENOENT;
    /* Deleted whatever it holds by now. */
    path_registry_release(entry, !(operation & PIDFILE_RELEASE));
    return 0;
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
    PathRegistryLocation location;
    int error;
    switch (operation) {
    case PIDFILE_CREATE:
        error = path_registry_locate(path, &location);
        if (error == 0)
            error = create_or_claim(path, location, false, -1, self);
        break;
    case PIDFILE_CLAIM:
    case PIDFILE_CLAIM | PIDFILE_CREATE:
        error = path_registry_locate(path, &location);
        if (error == 0)
            error = create_or_claim(path, location, true, expected, self);
        break;
    case PIDFILE_REMOVE:
    case PIDFILE_RELEASE:
    case PIDFILE_RELEASE | PIDFILE_REMOVE:
        error = path_registry_locate(path, &location);
        if (error == 0)
            error = forget(location, operation, self);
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
