/* SPDX-License-Identifier: MIT */
/* The effective-user-id switch of set-user-ID programs. The ids of the
 * first call are cached process-wide and changed only with every signal
 * blocked. */
#include <errno.h>
#include <unistd.h>

#include "process/environment.h"

/* The ids at the first call; the real-id slot at -1 means not recorded. */
static uid_t recorded_euid = static_cast<uid_t>(-1);
static uid_t recorded_ruid = static_cast<uid_t>(-1);

int set_privilege(int mode)
{
    sigset_t saved;
    block_all_signals(&saved);

    bool read_now = false;
    if (recorded_ruid == static_cast<uid_t>(-1)) {
        recorded_euid = geteuid();
        recorded_ruid = getuid();
        read_now = true;
    }

    int result;
    switch (mode) {
    case PRIV_DROP:
        /* Ids read just now and equal: the effective id is the real one
         * already (a program that is not set-user-ID), nothing to change. */
        result = read_now && recorded_euid == recorded_ruid ? 0 : seteuid(recorded_ruid);
        break;
    case PRIV_RESTORE:
        result = seteuid(recorded_euid);
        break;
    case PRIV_DROP_PERMANENT:
        /* Back to the recorded id first, so that a root-owned program may
         * set every id. setresuid rather than setuid: without root, setuid
         * would leave the saved id privileged and the drop undoable. A
         * failure here shows in setresuid's result. */
        (void)!seteuid(recorded_euid);
        recorded_euid = recorded_ruid;
        result = setresuid(recorded_ruid, recorded_ruid, recorded_ruid);
        break;
    default:
        errno = EINVAL;
        result = -1;
        break;
    }

    int error = errno;
    restore_signal_mask(&saved);
    errno = error;
    return result;
}
