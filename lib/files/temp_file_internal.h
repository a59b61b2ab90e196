/* Read access to this process's temporary-file registry, for tests that
 * check entry reuse and ownership. */
#ifndef ORVANE_FILES_TEMP_FILE_INTERNAL_H
#define ORVANE_FILES_TEMP_FILE_INTERNAL_H

#include "files/temp_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Head of the list, newest entry first; null before the first registration. */
const TempFileEntry *temp_file_registry(void);

#ifdef __cplusplus
}
#endif

#endif
