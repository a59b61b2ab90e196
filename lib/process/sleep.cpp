/* SPDX-License-Identifier: MIT */
/* Millisecond sleeps that handled signals do not cut short. */
#include <errno.h>
#include <time.h>

#include "process/environment.h"

void sleep_ms(int64_t ms)
{
    if (ms == 0)
        return;
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(ms / 1000);
    remaining.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    /* A negative request fails with EINVAL at once, which ends the sleep. */
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}
