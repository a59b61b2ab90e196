/* SPDX-License-Identifier: MIT */
/* Pid files: created or taken over under an exclusive flock, read back with
 * a liveness check, released or removed, and deleted at exit while owned.
 * The library serves single-threaded programs: do not call it from two
 * threads. */
#ifndef ORVANE_FILES_PIDFILE_H
#define ORVANE_FILES_PIDFILE_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PIDFILE_REMOVE = 1,  /* forget this process's entry and delete the file */
    PIDFILE_CREATE = 2,  /* create, or take over a file naming no living process */
    PIDFILE_RELEASE = 4, /* forget this process's entry, leave the file */
    PIDFILE_CLAIM = 8,   /* take over a file naming the expected pid (third argument) */
};

/* pidfile_ctl(path, operation[, pid_t expected])
 *
 * Not async-signal-safe (it may allocate, and a relative path goes
 * through getcwd): call it from the main flow.
 *
 * The operation is one of PIDFILE_CREATE, PIDFILE_CLAIM (PIDFILE_CLAIM |
 * PIDFILE_CREATE acts as it), PIDFILE_RELEASE (PIDFILE_RELEASE |
 * PIDFILE_REMOVE acts as it) and PIDFILE_REMOVE; expected is passed only
 * with PIDFILE_CLAIM. The record is the caller's id as "%10lu\n", 11 bytes,
 * written at offset 0 (a longer old content is cut to it); a new file gets
 * mode 0644 less the umask. Returns 0, or -1 with errno:
 *   EINVAL  a null path, or any other operation word;
 *   ENOMEM  no memory for the registry entry;
 *   ENOENT  release or remove: this process holds no entry for the path
 *           (the same location, see below); claim: no file at the path;
 *   EBUSY   create: the file names a living process, this one included
 *           when it already holds the path; claim: the file does not name
 *           the expected process, or that process is gone; either: another
 *           creator or claimer kept the lock for about 200 ms;
 *   EEXIST  create: a regular file is there that the caller may not open
 *           for writing;
 *   EMLINK  a regular file with more than one link (a hard link at the
 *           path): it is neither locked nor written;
 *   ELOOP   a symbolic link at the path, dangling or not (directories
 *           above the last component may be links);
 *   EISDIR  a directory at the path;
 *   EACCES  a FIFO, a device or any other node that is not a regular file
 *           (but a socket, which the open refuses with ENXIO); a claim of a
 *           file the caller may not write; a directory the caller may not
 *           write for a create;
 *   ENAMETOOLONG  a relative path that, joined to the working directory,
 *           would not fit in PATH_MAX bytes;
 *   and the errno of a failed getcwd (a relative path while the working
 *   directory cannot be named: ENOENT once it is deleted), open, flock,
 *   fstat, read, process probe (getpgid), write or ftruncate.
 * A node that is not a regular file, or a linked one, is left as it is;
 * a link made after the check is not seen. A create takes over
 * a file that is empty, malformed, names no living process, or names the
 * caller's own id while this process does not hold the path (left by an
 * earlier process that had the same id); a create that made the file and
 * then failed removes it again. Creators and claimers of one path are
 * serialised by an exclusive, non-waiting flock held only within the call;
 * a busy lock is tried 21 times, 10 ms apart.
 *
 * A successful create or claim registers the file to this process:
 * pidfile_cleanup deletes it on every exit that runs the exit-handler
 * stack, unless PIDFILE_RELEASE or PIDFILE_REMOVE forgets it first (remove
 * deletes it at once, whatever it holds by now). A relative path is
 * registered joined to the working directory of the call, so a later
 * chdir does not change which file that is; the path given to a release
 * or remove is joined to the working directory of its own call and must
 * then name the same location, compared as text. The first create or claim
 * pushes pidfile_cleanup onto that stack. A forked child owns none of its
 * parent's files: it can neither release nor remove them. No descriptor
 * stays open. Every signal is blocked for the whole call (up to about 200
 * ms while a lock is busy); what arrives meanwhile is delivered before the
 * call returns. */
int pidfile_ctl(const char *path, int operation, ...);

/* The process id stored in the file at path, if that process exists; -1
 * with errno otherwise:
 *   EINVAL  a null path;
 *   ESRCH   content empty, over-long (36 bytes or more) or malformed, a
 *           number that is 0 or above 2147483647 (never cut to another
 *           id), or no such process;
 *   EISDIR  a directory; EACCES any other node that is not a regular file
 *           (but a socket: ENXIO, from the open);
 *   and the errno of a failed open, read or process probe (getpgid).
 * Well formed: one read of 1 to 35 bytes, digits, blanks and newlines
 * only; the number after optional blanks and newlines, followed by a
 * newline or the end; a leading 0 reads as octal. Links are followed (the
 * read changes nothing), and a relative path is taken from the working
 * directory of the call. It takes no lock, never waits (not for a FIFO's
 * writer either) and leaves the signal mask alone; the descriptor it opens
 * is close-on-exec and closed before it returns. Async-signal-safe. */
pid_t pidfile_read(const char *path);

/* As pidfile_read, on a descriptor of the caller's: one read of at most 36
 * bytes from its current offset, which moves by what was read. The
 * descriptor stays open and the caller's; its kind is not checked. -1 with
 * ESRCH for content or a process as above, or the errno of the read or the
 * probe. Async-signal-safe. */
pid_t pidfile_read_fd(int fd);

/* Exit handler, pushed by the first create or claim; the argument is
 * ignored. Deletes every pid file this process still owns, but those that
 * are empty, cannot be read or now name another living process (a
 * successor's file is never deleted), and frees every entry it owned;
 * each at the location it was registered with. It blocks every signal
 * while it runs, keeps errno and is async-signal-safe. */
void pidfile_cleanup(void *unused);

#ifdef __cplusplus
}
#endif

#endif
