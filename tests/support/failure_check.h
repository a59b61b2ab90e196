// SPDX-License-Identifier: MIT
// Whether a library call failed cleanly: -1 with the expected errno, and
// nothing left behind (no descriptor left open, the caller's signal mask
// as it was, no lock left held on the file). Also in a forked child, whose
// verdict is a code: the call's errno or one of the codes below.
#pragma once

#include <functional>
#include <string>

#include "support/child.h"

namespace orvtest {

// What a failing call left behind.
struct FailureReport {
    int rc = 0;
    int error = 0;
    bool fds_unchanged = false;
    bool mask_unchanged = false;
    bool lock_free = false;  // of the file at path; true when there is none
};

// Runs op under a distinctive signal mask and records what it left behind.
FailureReport run_failing(const std::function<int()> &op, const std::string &path);

// A GoogleTest check that op returns -1 with expected_errno and leaves
// nothing behind; path, if given, must not stay locked.
void expect_clean_failure(const std::function<int()> &op, int expected_errno,
                          const std::string &path = "");

// Codes for a forked child to exit with that are no errno value: the call
// succeeded, or left something behind, or the child could not be set up
// or saw another wrong result. code_in_child adds kKilledBy and kHung.
enum : int {
    kSucceeded = 200,
    kLeftOpen,
    kMaskChanged,
    kLeftLocked,
    kCannotSetUp,
    kWrong,
};

// For a forked child to exit with: the failure's errno, or one of the codes.
int child_failure_code(const std::function<int()> &op, const std::string &path);

// A code or errno in words, for a failure message.
std::string describe(int code);

}  // namespace orvtest
