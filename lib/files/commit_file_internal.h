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
 * and then the companion path after it, freed by commit_close. */
typedef struct CommitFileNode {
    struct CommitFileNode *next;
    pid_t owner;     /* -1 once the exit clean-up removed the companion */
    CommitFile file; /* the caller's handle is the address of this field */
} CommitFileNode;

/* Head of the list, newest node first; null while nothing is open. */
const CommitFileNode *commit_file_registry(void);

#ifdef __cplusplus
}
#endif

#endif
