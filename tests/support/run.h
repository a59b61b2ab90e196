// Runs a program as a child of the test and collects what it printed and how
// it ended. Shared by every test that drives a built binary from outside.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

struct RunOptions {
    std::vector<std::string> argv;              // argv[0] is passed as given
    std::string program;                        // empty: argv[0], looked up along PATH
    bool replace_environment = false;           // true: env alone, else environ + env
    std::vector<std::string> env;               // "NAME=value"; "NAME" alone unsets it
    std::string cwd;                            // empty: the test's own
    std::string input;                          // written to the child's standard input
    int timeout_seconds = 60;                   // then the child's group is killed
    uid_t uid = static_cast<uid_t>(-1);         // set (real and effective) before exec
    gid_t gid = static_cast<gid_t>(-1);         // set, with no supplementary groups
    std::vector<std::pair<int, rlim_t>> rlimits; // (resource, soft and hard limit)
    std::function<void()> in_child;             // runs in the child right before exec
};

struct RunResult {
    int status = -1;        // raw wait status
    bool timed_out = false;
    std::string out;
    std::string err;
    pid_t pid = -1;

    bool exited() const;
    int exit_code() const;  // -1 unless exited normally
    bool signaled() const;
    int term_signal() const;
};

RunResult run(const RunOptions &options);

// The environment of this process with the changes of RunOptions::env applied.
std::vector<std::string> merged_environment(const std::vector<std::string> &changes);

// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

// The names in a directory, without "." and "..", sorted.
std::vector<std::string> list_dir(const std::string &dir);

// The calling thread's signal mask, and whether two masks block the same
// signals (sigset_t has unused bits that a byte comparison would see).
sigset_t current_mask();
bool same_mask(const sigset_t &a, const sigset_t &b);

// A fresh directory below $TMPDIR or /tmp, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace orvtest
