/* SPDX-License-Identifier: MIT */
/* Commit-on-close files: rewrite an existing file through a locked
 * companion that is renamed over it on commit or removed on discard.
 * The library serves single-threaded programs: do not call it from two
 * threads. */
#ifndef ORVANE_FILES_COMMIT_FILE_H
#define ORVANE_FILES_COMMIT_FILE_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The handle of an open file. Read its fields, change none, and close
 * neither descriptor: commit_close does. */
typedef struct CommitFile {
    char *target_path;    /* as given to commit_open, relative or not */
    uint32_t permissions; /* the target's mode & 0777 at open time */
    int target_fd;        /* read-only, close-on-exec, holds the exclusive lock */
    char *companion_path; /* "%s-fta%lu" of the target path and the opener's pid */
    int companion_fd;     /* read-write, inheritable; the new content goes here */
} CommitFile;

enum { CF_COMMIT = 0x1 };

/* Opens the existing regular file at path for a rewrite: locks it with an
 * exclusive, non-waiting flock and creates its empty companion beside it
 * (mode 0600 less the umask). The path is copied. Returns the handle, or
 * null with errno:
 *   EINVAL        a null path;
 *   EWOULDBLOCK   another open of the file holds it (there is no waiting;
 *                 a second open in the same process conflicts too);
 *   EACCES        anything but a regular file, a FIFO included, refused
 *                 without waiting for its writer;
 *   EEXIST        a file of the companion's name is there (it is left);
 *   ENAMETOOLONG  the companion's name is too long, or a relative path
 *                 joined to the working directory would be;
 *   ENOMEM        no memory for the handle (the companion is removed again);
 *   and the errno of getcwd (a relative path while the working directory
 *   cannot be named), of the target's open (ENOENT: it never creates the
 *   target), flock, fstat or fcntl, or of the companion's open.
 * A failure leaves no descriptor open, no lock held and nothing registered.
 * Every signal is blocked for the whole call, which never waits.
 *
 * The handle is the library's until it goes to commit_close, exactly once.
 * The companion is registered to this process: commit_cleanup removes it
 * on every exit that runs the exit-handler stack, and the first open
 * pushes commit_cleanup onto that stack. A relative path is joined to the
 * working directory of the open: the commit, the discard and the clean-up
 * act there, whatever the working directory is by then. companion_fd
 * reaches children and the programs they run unless you make it
 * close-on-exec. Not async-signal-safe (it allocates). */
CommitFile *commit_open(const char *path);

/* Ends an open file: with CF_COMMIT in flags, gives the companion the
 * target's permission bits (without set-user-ID, set-group-ID and sticky
 * bits; should that fail it keeps 0600 and the commit still stands) and
 * renames it over the target, so the path names either the old file or
 * the whole new one at every moment; without it, removes the companion.
 * Other bits are ignored; there is no sync to storage, and the new file
 * has the caller's user and group. Returns 0, or -1 with errno:
 *   EINVAL  file is not the handle of a file that commit_open opened and
 *           that is still open; nothing happens;
 *   EPERM   this process is not the opener (a forked child), or the exit
 *           clean-up has removed the companion; nothing happens;
 *   and the errno of a failed rename (the target is unchanged, and the
 *   companion stays on disk with the new content, no longer registered)
 *   or unlink.
 * Past the two checks both descriptors are closed, the lock is let go and
 * the handle is freed, whatever the result. Every signal is blocked for
 * the whole call. Not async-signal-safe (it frees). */
int commit_close(CommitFile *file, uint32_t flags);

/* Exit handler, pushed by the first open; the argument is ignored. Removes
 * the companions this process still owns. Their handles stay allocated,
 * their descriptors open and their targets locked until the process ends;
 * commit_close on them fails with EPERM. It blocks every signal while it
 * runs and is async-signal-safe. */
void commit_cleanup(void *unused);

#ifdef __cplusplus
}
#endif

#endif
