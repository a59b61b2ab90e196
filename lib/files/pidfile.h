/* Pid files: created or taken over under an exclusive flock, read back with
 * a liveness check, released or removed, and deleted at exit while owned. */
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

typedef struct PidFileEntry {
    struct PidFileEntry *next;
    pid_t owner; /* -1: free */
    uint64_t capacity;
    char *path;
} PidFileEntry;

/* pidfile_ctl(path, operation[, pid_t expected]) -> 0, or -1 with errno. */
int pidfile_ctl(const char *path, int operation, ...);

/* The process id stored in the file, if that process exists; -1 with errno
 * (EACCES for a node that is not a regular file, EISDIR for a directory). */
pid_t pidfile_read(const char *path);
pid_t pidfile_read_fd(int fd);

/* Exit handler: deletes every pid file this process still owns, but those
 * that are empty, cannot be read or now name another living process. */
void pidfile_cleanup(void *unused);

#ifdef __cplusplus
}
#endif

#endif
