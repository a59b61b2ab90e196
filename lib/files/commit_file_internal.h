/* Read access to this process's commit-file registry, for tests that check
 * that failures register nothing and that the exit clean-up releases nodes. */
#ifndef ORVANE_FILES_COMMIT_FILE_INTERNAL_H
#define ORVANE_FILES_COMMIT_FILE_INTERNAL_H

#include "files/commit_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Head of the list, newest node first; null while nothing is open. */
const CommitFileNode *commit_file_registry(void);

#ifdef __cplusplus
}
#endif

#endif
