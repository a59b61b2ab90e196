// SPDX-License-Identifier: MIT
#include "support/failure_check.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <map>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/proc.h"
#include "support/run.h"
#include "support/tools.h"

namespace orvtest {

// Runs op between two looks at the process's state. The mask is set before the first look and put
// back after the last, so the caller's own mask survives.
FailureReport run_failing(const std::function<int()> &op, const std::string &path)
{
    sigset_t distinctive, previous;
    sigemptyset(&distinctive);
    sigaddset(&distinctive, SIGUSR2);
    sigaddset(&distinctive, SIGWINCH);
    // A mask with just these two signals makes a wrong restore visible: an operation that left the
    // mask empty or filled would differ from it.
    sigprocmask(SIG_SETMASK, &distinctive, &previous);
    FailureReport report;
    std::map<int, std::string> before = open_fds(getpid());
    errno = 0;
    report.rc = op();
    // errno is saved straight after the call, before the checks below can change it.
    report.error = errno;
    report.mask_unchanged = same_mask(current_mask(), distinctive);
    // The whole tables are compared, so a descriptor that op closed by mistake shows as well as
    // one it left open.
    report.fds_unchanged = open_fds(getpid()) == before;
    report.lock_free = path.empty() || lock_is_free(path);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return report;
}

void expect_clean_failure(const std::function<int()> &op, int expected_errno,
                          const std::string &path)
{
    // The EXPECT checks do not stop at the first mismatch, so one run shows everything that op got
    // wrong.
    FailureReport report = run_failing(op, path);
    EXPECT_EQ(report.rc, -1);
    EXPECT_EQ(report.error, expected_errno)
        << "got " << strerror(report.error) << ", expected " << strerror(expected_errno);
    EXPECT_TRUE(report.fds_unchanged) << "a descriptor was left open";
    EXPECT_TRUE(report.mask_unchanged) << "the signal mask was not restored";
    EXPECT_TRUE(report.lock_free) << "the file was left locked";
}

// Packs the report into one number for a child's exit status. An errno comes back only when the
// call returned -1 and left nothing behind; otherwise the first broken rule in this order hides
// it.
int child_failure_code(const std::function<int()> &op, const std::string &path)
{
    FailureReport report = run_failing(op, path);
    if (report.rc != -1)
        return kSucceeded;
    if (!report.fds_unchanged)
        return kLeftOpen;
    if (!report.mask_unchanged)
        return kMaskChanged;
    if (!report.lock_free)
        return kLeftLocked;
    return report.error;
}

std::string describe(int code)
{
    switch (code) {
    case kSucceeded:
        return "the call succeeded";
    case kLeftOpen:
        return "a descriptor was left open";
    case kMaskChanged:
        return "the signal mask was not restored";
    case kLeftLocked:
        return "the file was left locked";
    case kCannotSetUp:
        return "the child could not be set up";
    case kWrong:
        return "an unexpected result";
    case kHung:
        return "the call did not return";
    default:
        break;
    }
    // Undoes the sum made by code_in_child: 1011 gives signal 11. kHung lies above this range and
    // was handled in the switch.
    if (code > kKilledBy && code < kHung)
        return std::string("killed by ") + strsignal(code - kKilledBy);
    return strerror(code);
}

}  // namespace orvtest
