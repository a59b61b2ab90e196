/* SPDX-License-Identifier: MIT */
/* The commit-file registry, for the library and for tests that check that
 * failures register nothing and that the exit clean-up releases nodes. Not
 * installed: callers of commit_file.h never see it. */
#ifndef ORVANE_FILES_COMMIT_FILE_INTERNAL_H
#define ORVANE_FILES_COMMIT_FILE_INTERNAL_H

#include <sys/types.h>

#include "files/commit_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One open commit-on-close file: a single heap block with the target path
 * and the companion path as the caller gave them, then, for a relative
 * path, both joined to the working directory of the open; freed by
 * commit_close. */
typedef struct CommitFileNode {
    struct CommitFileNode *next;
    pid_t owner;     /* -1 once the exit clean-up removed the companion */
    CommitFile file; /* the caller's handle is the address of this field */
    /* Where the commit's rename and unlink and the exit clean-up act:
     * absolute, so that a chdir after the open changes nothing. For an
     * absolute path the same text as the handle's fields. */
    const char *target_location;
    const char *companion_location;
} CommitFileNode;

/* Head of the list, newest node first; null while nothing is open. */
const CommitFileNode *commit_file_registry(void);

#ifdef __cplusplus
}
#endif

#endif
