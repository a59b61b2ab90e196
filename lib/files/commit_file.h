/* Commit-on-close files: rewrite an existing file through a locked
 * companion that is renamed over it on commit or removed on discard. */
#ifndef ORVANE_FILES_COMMIT_FILE_H
#define ORVANE_FILES_COMMIT_FILE_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CommitFile {
    char *target_path;
    uint32_t permissions; /* the target's mode & 0777 at open time */
    int target_fd;        /* read-only, close-on-exec, holds the exclusive lock */
    char *companion_path; /* "%s-fta%lu" of the target path and the opener's pid */
    int companion_fd;     /* read-write, inheritable; the new content goes here */
} CommitFile;

typedef struct CommitFileNode {
    struct CommitFileNode *next;
    pid_t owner; /* -1 once the exit clean-up removed the companion */
    CommitFile file;
} CommitFileNode;

enum { CF_COMMIT = 0x1 };

/* Refuses anything but a regular file with EACCES, a FIFO included,
 * without waiting for its writer; a held target with EWOULDBLOCK. */
CommitFile *commit_open(const char *path);
int commit_close(CommitFile *file, uint32_t flags);

/* Exit handler: removes the companions this process still owns. */
void commit_cleanup(void *unused);

#ifdef __cplusplus
}
#endif

#endif
