// SPDX-License-Identifier: MIT
// Peer programs that tests run beside the library and the launcher: where
// they are installed, whether strace can trace here, flock(1) holding a
// lock, and whether a file's lock is free.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvtest {

// The first executable name along PATH and then the system directories;
// empty if there is none.
std::string find_tool(const std::string &name);

// Runs a peer program (argv[0] a path, or looked up along PATH) to its end
// with the test's environment, killing it after 30 seconds.
RunResult run_tool(std::vector<std::string> argv);

// Whether strace is installed and may trace and inject faults here; why
// not, otherwise.
bool strace_usable(std::string *why_not);

// Whether nothing holds a lock (flock) on the file at path; a path that
// cannot be opened counts as free, as nothing can hold it. A FIFO is opened
// without waiting for a writer.
bool lock_is_free(const std::string &path);

// flock(1) holding an exclusive lock on a file until let_go().
class FlockHolder {
public:
    explicit FlockHolder(const std::string &path);
    ~FlockHolder();
    FlockHolder(const FlockHolder &) = delete;
    FlockHolder &operator=(const FlockHolder &) = delete;

    // Whether flock(1) took the lock (and is installed).
    bool locked() const { return locked_; }
    // The holder reads end of file, its command ends and flock lets go.
    // Safe to call from another thread than the one waiting in finish().
    void let_go();
    // Lets go and waits until the lock is gone.
    void finish();

private:
    pid_t pid_ = -1;
    std::atomic<int> to_{-1};
    int from_ = -1;
    bool locked_ = false;
};

}  // namespace orvtest
