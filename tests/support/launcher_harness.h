// Plumbing for the tests that drive a launcher from outside: the FIFO its
// engine reports through, the process and descriptor state read from /proc,
// waiting for a child with a bound, pid-file records, and the pieces of the
// forked child's set-up before it executes a launcher.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvtest {

double now_seconds();

// A file of /proc/<pid>, e.g. proc_text(pid, "stat"); empty once it is gone.
std::string proc_text(pid_t pid, const char *name);

// Process state letter from /proc/<pid>/stat ('S', 'T', 'Z', ...), 0 if gone.
char proc_state(pid_t pid);

// There and not ended (neither a zombie nor dead).
bool alive(pid_t pid);

// What descriptor fd of pid refers to; empty if it is not open.
std::string fd_target(pid_t pid, int fd);

// Every open descriptor of pid with what it refers to.
std::map<int, std::string> open_fds(pid_t pid);

// Orphans of a launcher (an engine after a handover) become children of the
// test, which can then reap them and see how they ended.
void become_subreaper();

// Waits up to the bound for the child pid to end; its wait status, or
// nullopt if it still runs or is no child of ours. A pidfd wakes us the
// moment it ends.
std::optional<int> wait_child(pid_t pid, double seconds);

// A pid-file record as the launcher writes it.
std::string record(long pid);

// The sanitizer settings of the test, for an environment built from nothing.
void append_sanitizer_options(std::vector<std::string> &env);

// Null-terminated pointers into strings, for execve; valid while strings
// lives unchanged.
std::vector<char *> exec_vector(std::vector<std::string> &strings);

// In a forked child: drops supplementary groups and takes gid, then uid;
// -1 leaves either as it is. False if a change failed.
bool change_user(uid_t uid, gid_t gid);

// In a forked child: an empty signal mask and default dispositions, so the
// program starts as from a clean login.
void reset_signals();

// The report channel of an engine: a FIFO held open for reading and
// writing, so it never reads end of file while engines come and go.
class ReportChannel {
public:
    explicit ReportChannel(const std::string &path);
    ~ReportChannel();
    ReportChannel(const ReportChannel &) = delete;
    ReportChannel &operator=(const ReportChannel &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    // The next line not yet taken, waiting up to the bound for it; a bound
    // of 0 takes only what is there now.
    std::optional<std::string> next(double seconds);

    // Takes lines until one begins with prefix; returns it, or nullopt.
    std::optional<std::string> until(const std::string &prefix, double seconds);

    // Takes whatever is there now.
    void drain();

    // Every line taken so far.
    const std::vector<std::string> &seen() const { return seen_; }

    // Whether a line taken so far begins with prefix.
    bool saw(const std::string &prefix) const;

private:
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> seen_;
};

}  // namespace orvtest
