// Shared plumbing of the launcher and reliability tests; see
// launcher_harness.h.
#include "support/launcher_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/run.h"

namespace orvtest {

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string proc_text(pid_t pid, const char *name)
{
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

char proc_state(pid_t pid)
{
    std::string stat = proc_text(pid, "stat");
    // The command name may hold spaces and parentheses; the state follows
    // the last ')'.
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() ? stat[close_paren + 2] : 0;
}

bool alive(pid_t pid)
{
    char state = proc_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

std::string fd_target(pid_t pid, int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%ld/fd/%d", static_cast<long>(pid), fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::map<int, std::string> open_fds(pid_t pid)
{
    std::map<int, std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return fds;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            fds[atoi(e->d_name)] = fd_target(pid, atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::optional<int> wait_child(pid_t pid, double seconds)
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
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left * 1000) + 1);
        } else {
            struct timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }
    }
}

std::string record(long pid)
{
    char text[32];
    snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

void append_sanitizer_options(std::vector<std::string> &env)
{
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
}

std::vector<char *> exec_vector(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool change_user(uid_t uid, gid_t gid)
{
    if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0))
        return false;
    return uid == static_cast<uid_t>(-1) || setuid(uid) == 0;
}

void reset_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        signal(s, SIG_DFL);
}

ReportChannel::ReportChannel(const std::string &path) : path_(path)
{
    mkfifo(path.c_str(), 0666);
    // Engines may run as another user; the umask must not keep them out.
    chmod(path.c_str(), 0666);
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

ReportChannel::~ReportChannel()
{
    if (fd_ >= 0)
        close(fd_);
}

std::optional<std::string> ReportChannel::next(double seconds)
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

std::optional<std::string> ReportChannel::until(const std::string &prefix, double seconds)
{
    double deadline = now_seconds() + seconds;
    while (auto line = next(deadline - now_seconds())) {
        if (line->compare(0, prefix.size(), prefix) == 0)
            return line;
    }
    return std::nullopt;
}

void ReportChannel::drain()
{
    while (next(0)) {
    }
}

bool ReportChannel::saw(const std::string &prefix) const
{
    for (const std::string &line : seen_) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

}  // namespace orvtest
