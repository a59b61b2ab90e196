// SPDX-License-Identifier: MIT
#include "support/clock.h"

#include <time.h>

namespace orvtest {

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool eventually(const std::function<bool()> &condition, double seconds)
{
    double deadline = now_seconds() + seconds;
    for (;;) {
        // The condition is tested before the clock, so it gets at least one try even with a bound
        // of 0, and one that holds late still counts.
        if (condition())
            return true;
        if (now_seconds() > deadline)
            return false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace orvtest
