// Plumbing shared by the reliability tests: starting a launcher (optionally
// under a tracer) as a direct child with an exact environment, waiting for
// it through a pidfd, reading what its engine reports through a FIFO, and
// collecting every orphan that ends up with the test.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvrel {

using orvtest::read_file;
using orvtest::TempDir;
using orvtest::write_file;

// Generous: these runs share the machine with the rest of the suite, and
// some of them run under a tracer or valgrind.
constexpr double kPatience = 30.0;

inline double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::string record(long pid)
{
    char text[32];
    snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

inline std::string hex(const std::string &text)
{
    std::string out;
    char digits[3];
    for (unsigned char c : text) {
        snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// Process state letter from /proc ('S', 'T', 'Z', ...), 0 once it is gone.
inline char proc_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() ? stat[close_paren + 2] : 0;
}

inline bool alive(pid_t pid)
{
    char state = proc_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

inline pid_t parent_of(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nPPid:");
    return at == std::string::npos ? -1 : static_cast<pid_t>(atol(status.c_str() + at + 6));
}

// The processes whose parent is pid, from /proc.
inline std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        pid_t p = static_cast<pid_t>(atol(e->d_name));
        if (p > 0 && parent_of(p) == pid)
            found.push_back(p);
    }
    closedir(d);
    return found;
}

inline std::map<int, std::string> open_fds(pid_t pid)
{
    std::map<int, std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return fds;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        std::string link = dir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fds[atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    closedir(d);
    return fds;
}

// Waits up to the bound for the child pid to end; its wait status, or
// nullopt if it still runs. The pidfd wakes us the moment it ends.
inline std::optional<int> wait_child(pid_t pid, double seconds)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    double deadline = now_seconds() + seconds;
    for (;;) {
        int status;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            if (pidfd >= 0)
                close(pidfd);
            return status;
        }
        double left = deadline - now_seconds();
        if (w < 0 || left <= 0) {
            if (pidfd >= 0)
                close(pidfd);
            return std::nullopt;
        }
        struct pollfd p = {pidfd, POLLIN, 0};
        if (pidfd >= 0) {
            poll(&p, 1, static_cast<int>(left * 1000) + 1);
        } else {
            struct timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }
    }
}

// Collects every child of this process (orphans reparented to it as a
// subreaper included) until none is left; after the bound the rest are
// killed. Returns how many had to be killed.
inline int reap_all(double seconds = kPatience)
{
    double deadline = now_seconds() + seconds;
    int killed = 0;
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<pid_t> left = children_of(getpid());
        if (left.empty())
            return killed;
        if (now_seconds() > deadline) {
            for (pid_t p : left) {
                kill(p, SIGKILL);
                ++killed;
            }
            deadline = now_seconds() + seconds;
        }
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, left[0], 0));
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, 200);
            close(pidfd);
        }
    }
}

// The engine's report channel: a FIFO held open for reading and writing,
// so it never reads end of file while engines come and go.
class Channel {
public:
    explicit Channel(const std::string &path) : path_(path)
    {
        mkfifo(path.c_str(), 0666);
        chmod(path.c_str(), 0666);
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Channel()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    // The next line, waiting up to the bound for it.
    std::optional<std::string> next(double seconds)
    {
        double deadline = now_seconds() + seconds;
        for (;;) {
            size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                seen_.push_back(line);
                return line;
            }
            if (fd_ < 0)
                return std::nullopt;
            double left = deadline - now_seconds();
            struct pollfd p = {fd_, POLLIN, 0};
            int ready = poll(&p, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
            if (ready == 0 && left <= 0)
                return std::nullopt;
            if (ready <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n > 0)
                buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Takes lines until one begins with prefix.
    std::optional<std::string> until(const std::string &prefix, double seconds)
    {
        double deadline = now_seconds() + seconds;
        while (auto line = next(deadline - now_seconds())) {
            if (line->compare(0, prefix.size(), prefix) == 0)
                return line;
        }
        return std::nullopt;
    }

    // Takes whatever is there now.
    void drain()
    {
        while (next(0)) {
        }
    }

    const std::vector<std::string> &seen() const { return seen_; }

    bool saw(const std::string &prefix) const
    {
        for (const std::string &line : seen_) {
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> seen_;
};

struct Start {
    std::vector<std::string> argv;   // argv[0] is what the program sees
    std::string program;             // executed as is
    std::vector<std::string> env;    // the whole environment
    std::string cwd;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::function<void()> in_child;  // before the user change (syslog namespace)
    int stdin_fd = -1;               // -1: the null device
};

// Forks and executes; the child gets the null device on its standard
// descriptors, nothing else of ours, an empty signal mask and default
// dispositions.
inline pid_t start(const Start &s)
{
    std::vector<std::string> argv = s.argv, env = s.env;
    std::vector<char *> argv_ptrs, env_ptrs;
    for (std::string &a : argv)
        argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    for (std::string &e : env)
        env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(s.stdin_fd >= 0 ? s.stdin_fd : null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0)
            _exit(126);
        if (s.in_child)
            s.in_child();
        if (s.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(s.gid) != 0))
            _exit(126);
        if (s.uid != static_cast<uid_t>(-1) && setuid(s.uid) != 0)
            _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        execve(s.program.c_str(), argv_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    close(null_fd);
    return pid;
}

// The launcher's environment: engine directory on PATH behind a directory
// that does not exist (so the engine's exec is the child's second execve,
// never its first), and the engine's report settings.
inline std::vector<std::string> launcher_env(const std::string &svc, const std::string &steps,
                                             const std::string &report, const std::string &pidfile,
                                             bool engine_on_path = true)
{
    std::string path = "PATH=/nonexistent-orvrel:";
    if (engine_on_path)
        path += std::string(ORVREL_ENGINE_DIR) + ":";
    path += "/usr/sbin:/usr/bin:/sbin:/bin";
    std::vector<std::string> env = {path, "ORVREL_STEPS=" + steps, "ORVREL_REPORT=" + report,
                                    "ORVREL_PIDFILE=" + pidfile};
    if (svc != "-")
        env.push_back("ORVANE_SVC=" + svc);
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

inline void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

}  // namespace orvrel
