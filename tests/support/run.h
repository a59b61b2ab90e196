// SPDX-License-Identifier: MIT
// Starts programs as children of the test with a given set-up, and runs
// them to their end collecting what they printed: the one way the tests
// fork and execute a program. Also the small file, signal-mask and
// directory helpers that every test uses.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

// How a child is set up. In the child, in this order: a process group of
// its own, standard descriptors, passed descriptors, the others closed,
// closed standard descriptors, working directory, user, an empty signal
// mask with default dispositions, in_child, limits, and the exec. A step
// that fails ends the child with status 126; a failed exec with 127.
struct RunOptions {
    std::vector<std::string> argv;     // argv[0] is passed as given
    std::string program;               // empty: argv[0]; looked up along PATH without a "/"
    bool replace_environment = false;  // true: env alone, else environ + env
    std::vector<std::string> env;      // "NAME=value"; "NAME" alone unsets it
    std::string cwd;                   // empty: the test's own
    bool own_process_group = true;     // setpgid(0, 0): a time-out kills the whole group
    int stdio[3] = {-1, -1, -1};       // start_program: 0, 1, 2 of the child; -1 the null device
    std::vector<std::pair<int, int>> pass;  // (descriptor here, number in the child), after stdio
    bool close_other_fds = false;           // close every other descriptor above 2 (below 1024)
    std::set<int> closed;                   // standard descriptors to close
    uid_t uid = static_cast<uid_t>(-1);     // set (real and effective); -1 keeps it
    gid_t gid = static_cast<gid_t>(-1);     // set, with no supplementary groups
    std::function<void()> in_child;         // runs after the signal reset, before the limits
    std::vector<std::pair<int, rlim_t>>
        rlimits;  // (resource, soft and hard limit); last, as a process
                  // limit in force at a change of user would fail it
    // run() alone:
    std::string input;         // written to the child's standard input
    int timeout_seconds = 60;  // then the child's group is killed
};

struct RunResult {
    int status = -1;  // raw wait status
    bool timed_out = false;
    std::string out;
    std::string err;
    pid_t pid = -1;

    bool exited() const;
    int exit_code() const;  // -1 unless exited normally
    bool signaled() const;
    int term_signal() const;
};

// Runs the program to its end with pipes on its standard descriptors
// (options.stdio is not used): writes input, collects both outputs, and
// kills the child's group once the time-out has passed.
RunResult run(const RunOptions &options);

// Forks and executes the program without waiting for it; its process id.
// A failed fork ends the test program: callers signal the id freely, and
// -1 would reach every process.
pid_t start_program(const RunOptions &options);

// The environment of this process with the changes of RunOptions::env applied.
std::vector<std::string> merged_environment(const std::vector<std::string> &changes);

// Null-terminated pointers into strings, for execve; valid while strings
// lives unchanged.
std::vector<char *> exec_vector(std::vector<std::string> &strings);

// In a forked child: drops supplementary groups and takes gid, then uid;
// -1 leaves either as it is. False if a change failed.
bool change_user(uid_t uid, gid_t gid);

// In a forked child: an empty signal mask and default dispositions, so the
// program starts as from a clean login.
void reset_signals();

// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

// The path with every link resolved; the path itself if it cannot be.
std::string real_path(const std::string &path);

// The names in a directory, without "." and "..", sorted.
std::vector<std::string> list_dir(const std::string &dir);

// A pid-file record as the library writes it: the id right-aligned in ten
// columns and a newline.
std::string record(long pid);

// One line from fd, without its newline, waiting up to timeout_ms for each
// byte; empty on time-out or end of file.
std::string read_line(int fd, int timeout_ms);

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

// Nests directories of long names under base until the innermost one's
// path is length characters long, and returns that path ("" with errno
// when a mkdir fails). It stays under PATH_MAX, so each mkdir takes the
// whole path.
std::string make_deep_directory(const std::string &base, size_t length);

}  // namespace orvtest
