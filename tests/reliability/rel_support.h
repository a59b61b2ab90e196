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

#include "support/launcher_harness.h"
#include "support/run.h"

namespace orvrel {

using orvtest::alive;
using orvtest::become_subreaper;
using orvtest::now_seconds;
using orvtest::open_fds;
using orvtest::proc_state;
using orvtest::read_file;
using orvtest::record;
using orvtest::TempDir;
using orvtest::wait_child;
using orvtest::write_file;
using Channel = orvtest::ReportChannel;

// Generous: these runs share the machine with the rest of the suite, and
// some of them run under a tracer or valgrind.
constexpr double kPatience = 30.0;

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
    std::vector<char *> argv_ptrs = orvtest::exec_vector(argv), env_ptrs = orvtest::exec_vector(env);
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
        if (!orvtest::change_user(s.uid, s.gid))
            _exit(126);
        orvtest::reset_signals();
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
    orvtest::append_sanitizer_options(env);
    return env;
}

}  // namespace orvrel
