/* Read access to this process's pid-file registry, for tests that check
 * entry reuse and ownership. */
#ifndef ORVANE_FILES_PIDFILE_INTERNAL_H
#define ORVANE_FILES_PIDFILE_INTERNAL_H

#include "files/pidfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Head of the list, newest entry first; null before the first create. */
const PidFileEntry *pidfile_registry(void);

#ifdef __cplusplus
}
#endif

#endif
