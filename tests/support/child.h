// SPDX-License-Identifier: MIT
// Child processes of a test: checks run in a forked child, waiting for a
// child with a bound, a process that lives as long as the test needs it, a
// process id that names nobody, and collecting the orphans that a
// subreaper is handed.
//
// A forked child runs in a copy of the test process: no GoogleTest
// assertions there; it reports through its exit status or a descriptor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "support/clock.h"

namespace orvtest {

// How a body run by run_in_child ended, and what it reported.
struct ChildResult {
    int status = -1;         // raw wait status; -1 when no child could be started
    bool timed_out = false;  // it outlived the bound and was killed with SIGKILL
    std::string report;      // what it wrote to its report descriptor

    bool exited() const;
    int exit_code() const;  // -1 unless it exited normally
    bool signaled() const;
    int term_signal() const;  // -1 unless a signal ended it
};

// Runs body in a forked child, which ends with _exit(body(report)) unless
// the body ends it first (exit, exit_now, a signal). report is the writing
// end of a close-on-exec pipe whose content the parent collects until the
// child has ended. A child still running after the bound is killed with
// SIGKILL, which also ends one that blocks every signal. This process's
// buffered output is flushed before the fork, so the child cannot write it
// a second time.
ChildResult run_in_child(const std::function<int(int report)> &body, double seconds = kPatience);

// What code_in_child returns beside an exit status.
enum : int {
    kKilledBy = 1000,  // + the signal that ended the child
    kHung = 2000,      // still running after the bound, and killed
};

// Runs body in a forked child (see run_in_child) whose exit status is the
// verdict: that status, kKilledBy + the signal that ended it, kHung, or -1
// when no child could be started. A call that hangs may do so with every
// signal blocked, so only SIGKILL ends it.
int code_in_child(const std::function<int()> &body, double seconds = kPatience);

// A check run in a child by run_in_child: check returns what went wrong,
// empty when nothing did. The result is that text with a note appended
// when the child did not exit with 0 within the bound, so that a crash, a
// hang or an exit from inside the check never reads as success.
std::string check_in_child(const std::function<std::string()> &check, double seconds = kPatience);

// Waits up to the bound for the child pid to end; its wait status, or
// nullopt if it still runs or is no child of this process. A pidfd wakes
// the wait the moment the child ends.
std::optional<int> wait_child(pid_t pid, double seconds = kPatience);

// As wait_child, for an orphan on its way to this subreaper: until it has
// been handed over it is no child of ours, and the wait goes on.
std::optional<int> reap(pid_t pid, double seconds = kPatience);

// Orphans of the test's children (an engine after a handover) become
// children of the test, which can then reap them and see how they ended.
void become_subreaper();

// Collects every child of this process (orphans handed to it as a
// subreaper included) until none is left; those still there after the
// bound are killed. How many had to be killed.
int reap_all(double seconds = kPatience);

// A process id that named a process a moment ago and names none now.
pid_t dead_pid();

// A child that lives until the object goes, for a process id that exists.
class LivingProcess {
public:
    LivingProcess();
    ~LivingProcess();
    LivingProcess(const LivingProcess &) = delete;
    LivingProcess &operator=(const LivingProcess &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

}  // namespace orvtest
