/* SPDX-License-Identifier: MIT */
/* Uniquely named temporary files, anonymous or registered for removal at
 * exit. The library serves single-threaded programs: do not call it from
 * two threads. */
#ifndef ORVANE_FILES_TEMP_FILE_H
#define ORVANE_FILES_TEMP_FILE_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TF_UNLINK = 0x1 };

/* temp_file_create(dir, prefix, path_out, mode)
 *
 * Creates a new file named dir, a "/" unless dir ends with one, prefix
 * (null: "tmp"; an empty one stays empty) and five characters of
 * [a-zA-Z0-9]. dir null or empty: $TMPDIR, and /tmp when that is unset,
 * empty or fails for any reason; a given dir is tried alone. The names
 * come from a counter, not a random source: uniqueness rests on O_EXCL.
 *
 * With path_out the file gets exactly mode (the umask does not apply), its
 * path is copied into path_out and it is registered to this process;
 * path_out needs room for the directory used, the "/", the prefix, five
 * characters and the terminator: PATH_MAX bytes always suffice. It gets
 * the path as built from dir, relative when dir is; the registry keeps it
 * joined to the working directory of the call, so a later chdir does not
 * change which file the clean-up removes. Without
 * path_out the file is 0600, mode is ignored, and it is unlinked at once,
 * leaving only the descriptor.
 *
 * Returns the file's descriptor, read-write and inheritable, or -1 with
 * errno:
 *   ENAMETOOLONG  the path would have PATH_MAX characters or more (with
 *                 path_out and a relative dir, joined to the working
 *                 directory);
 *   EEXIST        238328 names tried, all taken;
 *   ENOMEM        no memory for the registry entry (the file is removed
 *                 again, its descriptor closed);
 *   and the errno of getcwd (path_out and a relative dir while the working
 *   directory cannot be named; nothing is created) or of the open (ENOENT,
 *   EACCES, EROFS ... for a directory that cannot take the file); with dir
 *   null or empty, that of /tmp.
 * Nothing stays behind a failure.
 *
 * The descriptor is the caller's to close; it reaches children and the
 * programs they run unless made close-on-exec. A registered file is
 * removed by temp_file_cleanup on every exit that runs the exit-handler
 * stack, unless temp_file_release takes it off the list first; the first
 * registration pushes temp_file_cleanup onto that stack. A forked child
 * neither removes nor releases its parent's files. Signals are blocked
 * while a file is created (the umask is 0 only then) and while the
 * registry changes. Not async-signal-safe (it may allocate). */
int temp_file_create(const char *dir, const char *prefix, char *path_out, uint32_t mode);

/* temp_file_create(NULL, NULL, NULL, 0): an unlinked 0600 file in $TMPDIR
 * or /tmp; the same results. */
int temp_file_anonymous(void);

/* Takes the file this process registered under path off the list, so
 * that it is no longer removed at exit; with TF_UNLINK in flags it is
 * removed now (a failed unlink is not reported). A relative path is joined
 * to the working directory of this call and must then be the registered
 * location, compared as text. Other bits are ignored; no descriptor is
 * closed. Returns 0, or -1 with ENOENT when this process holds no such
 * entry: a null path, a path never registered, registered by another
 * process (the parent of a forked child) or already released; or with
 * getcwd's errno (or ENAMETOOLONG) for a relative path that cannot be
 * joined. Every signal is blocked while the list is searched. */
int temp_file_release(const char *path, uint32_t flags);

/* Exit handler, pushed by the first registration; the argument is
 * ignored. Removes the registered files this process still owns and frees
 * their entries. It blocks every signal while it runs and is
 * async-signal-safe. */
void temp_file_cleanup(void *unused);

#ifdef __cplusplus
}
#endif

#endif
