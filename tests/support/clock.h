// SPDX-License-Identifier: MIT
// Time and bounded waiting for the tests: the monotonic clock in seconds,
// the suite's bound for anything a test waits for, and the re-check of a
// condition the kernel gives no notification for.
#pragma once

#include <functional>

namespace orvtest {

// Generous bound for anything a test waits for: the suite also runs under
// sanitizers, tracers and valgrind on loaded machines. Only a failing test
// waits that long.
constexpr double kPatience = 30.0;

// The monotonic clock in seconds.
double now_seconds();

// Re-checks condition every millisecond until it holds (true) or the bound
// runs out (false). For states that only polling shows, such as those in
// /proc; anything with a descriptor to wait on waits on it instead.
bool eventually(const std::function<bool()> &condition, double seconds = kPatience);

}  // namespace orvtest
