// SPDX-License-Identifier: MIT
// Pseudo-terminal fixture: a pty pair, and a child process that runs with the
// pty slave as its controlling terminal, in the terminal's foreground process
// group or in the background of it.
//
// Output processing is off on the terminal (no "\r" before "\n"), so what
// the child writes reaches PtyResult::output byte for byte.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orvtest {

// An open pty pair, both descriptors close-on-exec. The slave is opened with
// O_NOCTTY, so holding it does not make it anyone's controlling terminal.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string &slave_name() const { return slave_name_; }
    void close_slave();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
};

enum class PtyRole {
    // The child itself starts the session and owns the terminal. With
    // background, a helper process of the session forms the foreground group
    // for as long as the child runs. A session leader cannot change its own
    // process group, so setpgid-based code fails with EPERM here.
    SessionLeader,
    // The child runs as a shell job: in a process group of its own, in a
    // session whose leader (standing for the shell) owns the terminal.
    // Without background the job's group is the foreground group; with
    // background the leader's group is.
    Job,
};

struct PtyOptions {
    PtyRole role = PtyRole::SessionLeader;
    bool background = false;      // the terminal's foreground group is another group
    bool std_on_terminal = true;  // descriptors 0, 1 and 2 on the slave
    int timeout_seconds = 30;     // then every process of the run is killed
};

struct PtyResult {
    int status = -1;  // raw wait status of the child; -1 if it never ran
    bool timed_out = false;
    std::string output;  // everything written to the terminal
    pid_t pid = -1;      // the child that ran the body

    bool exited() const;
    int exit_code() const;  // -1 unless exited normally
};

// Runs body in a forked child set up as options say; the child ends with
// _exit(body()). The body runs after fork in a copy of the test process:
// no GoogleTest assertions there, report through the exit code or output.
PtyResult run_on_pty(const std::function<int()> &body, const PtyOptions &options = {});

// Executes argv (argv[0] looked up along PATH unless it holds a "/") in such
// a child, with the environment of this process plus env changes ("NAME=value",
// "NAME" alone unsets). Signal mask and dispositions are reset before exec.
PtyResult run_program_on_pty(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env = {},
                             const PtyOptions &options = {});

}  // namespace orvtest
