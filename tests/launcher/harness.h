// Drives launcher binaries from outside: starts one in a directory of its
// own with a chosen environment and descriptors, follows what its test
// engine reports through a FIFO, and looks at both processes in /proc.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/launcher_harness.h"
#include "support/run.h"
#include "support/syslog_capture.h"

namespace orvtest::launcher {

using orvtest::alive;
using orvtest::become_subreaper;
using orvtest::fd_target;
using orvtest::now_seconds;
using orvtest::open_fds;
using orvtest::proc_state;
using orvtest::proc_text;

// Generous bound for anything a test waits for; the suite also runs under
// sanitizers on loaded machines.
constexpr double kPatience = 20.0;

// Re-checks a condition that the kernel gives no notification for (process
// states in /proc) until it holds or the bound runs out.
inline bool eventually(const std::function<bool()> &condition, double seconds = kPatience)
{
    double deadline = now_seconds() + seconds;
    for (;;) {
        if (condition())
            return true;
        if (now_seconds() > deadline)
            return false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Where a watchdog launcher waits once its engine runs: it takes the
// signals of its handlers itself.
constexpr const char kWatchdogWait[] = "do_sigtimedwait";

// The kernel function a process sleeps in, e.g. "do_wait" or
// "hrtimer_nanosleep"; empty once it is gone.
inline std::string wchan(pid_t pid) { return proc_text(pid, "wchan"); }

// A line of /proc/<pid>/status, e.g. status_field(pid, "SigBlk").
inline std::string status_field(pid_t pid, const std::string &field)
{
    std::string status = proc_text(pid, "status");
    size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return {};
    at = status.find_first_not_of(" \t", at + field.size() + 2);
    return status.substr(at, status.find('\n', at) - at);
}

// The children of a single-threaded process, zombies included.
inline std::set<pid_t> children_of(pid_t pid)
{
    std::set<pid_t> children;
    std::string list = proc_text(pid, ("task/" + std::to_string(pid) + "/children").c_str());
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(' ', at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at)
            children.insert(std::stoi(list.substr(at, end - at)));
        at = end + 1;
    }
    return children;
}

// The id a process has in its own pid namespace (the last of NSpid).
inline pid_t inner_pid(pid_t pid)
{
    std::string ids = status_field(pid, "NSpid");
    size_t last = ids.find_last_of(" \t");
    return ids.empty() ? -1 : std::stoi(last == std::string::npos ? ids : ids.substr(last + 1));
}

// How often the process has gone to sleep: it grows by one each time a
// sleeping process is woken, runs, and sleeps again.
inline long voluntary_switches(pid_t pid)
{
    std::string count = status_field(pid, "voluntary_ctxt_switches");
    return count.empty() ? -1 : std::stol(count);
}

// The engine's report channel, waiting up to this suite's bound by default.
class Channel : public orvtest::ReportChannel {
public:
    using ReportChannel::ReportChannel;

    std::optional<std::string> next(double seconds = kPatience) { return ReportChannel::next(seconds); }

    std::optional<std::string> until(const std::string &prefix, double seconds = kPatience)
    {
        return ReportChannel::until(prefix, seconds);
    }
};

// What the test engine reported about itself, up to its "ready" line.
struct EngineReport {
    pid_t pid = -1, ppid = -1, sid = -1, pgid = -1;
    std::string uids, gids;
    std::vector<std::string> args;
    std::set<std::string> env;
    unsigned long long sigmask = ~0ULL;
    std::vector<std::string> dispositions;
    std::map<int, std::string> fds;       // fd -> target
    std::map<int, bool> fds_inherited;    // fd -> survives exec
    bool complete = false;
};

inline EngineReport read_report(Channel &channel, double seconds = kPatience)
{
    EngineReport r;
    double deadline = now_seconds() + seconds;
    while (auto line = channel.next(deadline - now_seconds())) {
        std::string key = line->substr(0, line->find(' '));
        std::string rest = line->size() > key.size() ? line->substr(key.size() + 1) : "";
        if (key == "ready") {
            r.complete = true;
            break;
        }
        if (key == "pid")
            r.pid = std::stoi(rest);
        else if (key == "ppid")
            r.ppid = std::stoi(rest);
        else if (key == "sid")
            r.sid = std::stoi(rest);
        else if (key == "pgid")
            r.pgid = std::stoi(rest);
        else if (key == "uids")
            r.uids = rest;
        else if (key == "gids")
            r.gids = rest;
        else if (key == "arg")
            r.args.push_back(rest.substr(rest.find(' ') + 1));
        else if (key == "env")
            r.env.insert(rest);
        else if (key == "sigmask")
            r.sigmask = std::stoull(rest, nullptr, 16);
        else if (key == "disposition")
            r.dispositions.push_back(rest);
        else if (key == "fd") {
            int fd = std::stoi(rest);
            std::string after = rest.substr(rest.find(' ') + 1);
            r.fds_inherited[fd] = after.compare(0, 7, "inherit") == 0;
            r.fds[fd] = after.substr(after.find(' ') + 1);
        }
    }
    return r;
}

struct LaunchOptions {
    std::string program;                     // the launcher binary
    std::vector<std::string> args;           // after argv[0]
    std::string argv0 = "orvaned";
    std::string svc = "global";              // ORVANE_SVC; "-" leaves it unset
    std::string steps = "report";            // ORVTEST_STEPS for the engine
    std::string path_dirs;                   // first on PATH
    std::vector<std::string> env;            // further "NAME=value", replacing a NAME given before
    std::set<int> closed;                    // standard descriptors to close
    std::vector<std::pair<int, int>> pass;   // (fd in the test, fd in the launcher)
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<std::pair<int, rlim_t>> rlimits;
    std::function<void()> in_child;           // after the user change and the signal reset
};

// One launcher run in its own directory, which also holds the FIFO of its
// engine's reports and the files that receive its standard output and error.
class Launch {
public:
    Launch() : channel_(dir_ / "report") { chmod(dir_.path().c_str(), 0777); }
    ~Launch() { finish(); }
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;

    const TempDir &dir() const { return dir_; }
    std::string pidfile() const { return dir_ / "orvaned.pid"; }
    Channel &channel() { return channel_; }
    pid_t pid() const { return pid_; }

    // The environment that the launcher is given, exactly.
    std::vector<std::string> environment(const LaunchOptions &o) const
    {
        std::vector<std::string> env = {
            "PATH=" + (o.path_dirs.empty() ? std::string() : o.path_dirs + ":") + "/usr/sbin:/usr/bin:/sbin:/bin",
            "ORVTEST_REPORT=" + channel_.path(),
            "ORVTEST_STEPS=" + o.steps,
            "ORVTEST_PIDFILE=" + pidfile(),
        };
        if (o.svc != "-")
            env.push_back("ORVANE_SVC=" + o.svc);
        append_sanitizer_options(env);
        for (const std::string &setting : o.env) {
            size_t equals = setting.find('=');
            if (equals != std::string::npos) {
                std::string name = setting.substr(0, equals + 1);
                std::erase_if(env, [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
            }
            env.push_back(setting);
        }
        return env;
    }

    pid_t start(const LaunchOptions &o)
    {
        std::vector<std::string> env = environment(o);
        std::vector<std::string> argv = {o.argv0};
        argv.insert(argv.end(), o.args.begin(), o.args.end());
        std::vector<char *> argv_ptrs = exec_vector(argv), env_ptrs = exec_vector(env);
        std::string out = dir_ / "launcher.out", err = dir_ / "launcher.err";
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(null_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            for (const auto &[from, to] : o.pass)
                dup2(from, to);
            // Nothing of the test's reaches the launcher but what it asked for.
            for (int fd = 3; fd < 1024; ++fd) {
                bool passed = false;
                for (const auto &p : o.pass)
                    passed = passed || p.second == fd;
                if (!passed)
                    close(fd);
            }
            for (int fd : o.closed)
                close(fd);
            if (chdir(dir_.path().c_str()) != 0)
                _exit(126);
            if (!change_user(o.uid, o.gid))
                _exit(126);
            reset_signals();
            if (o.in_child)
                o.in_child();
            // Last: a process limit in force at the change of user would
            // make the exec fail.
            for (const auto &[resource, value] : o.rlimits) {
                struct rlimit limit = {value, value};
                if (setrlimit(resource, &limit) != 0)
                    _exit(126);
            }
            execve(o.program.c_str(), argv_ptrs.data(), env_ptrs.data());
            _exit(127);
        }
        close(out_fd);
        close(err_fd);
        close(null_fd);
        // Tests signal pid() freely: a -1 there would reach every process.
        if (pid < 0) {
            perror("fork of the launcher");
            abort();
        }
        pid_ = pid;
        return pid;
    }

    // The launcher's wait status, or nullopt if it still runs after the bound.
    std::optional<int> wait(double seconds = kPatience)
    {
        if (status_)
            return status_;
        status_ = wait_child(pid_, seconds);
        return status_;
    }

    // Exit status of a launcher that ended normally; -1 otherwise.
    int exit_code(double seconds = kPatience)
    {
        std::optional<int> status = wait(seconds);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // Still there and not ended, without reaping it.
    bool running()
    {
        if (status_)
            return false;
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    std::string out() const { return read_file(dir_ / "launcher.out"); }
    std::string err() const { return read_file(dir_ / "launcher.err"); }

    // Engines and members to end with the run, whatever happened.
    void adopt(pid_t pid) { strays_.push_back(pid); }

    void finish()
    {
        for (pid_t p : strays_) {
            if (p > 0)
                kill(p, SIGKILL);
        }
        if (pid_ > 0 && !status_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            wait(5);
        }
        for (pid_t p : strays_) {
            if (p > 0)
                waitpid(p, nullptr, WNOHANG);
        }
        strays_.clear();
        // Engines whose launcher has gone were reparented to the test; after
        // a failed check some may still wait for a signal that never comes.
        if (pid_ > 0) {
            for (pid_t orphan : children_of_test()) {
                std::string stat = proc_text(orphan, "stat");
                size_t close_paren = stat.rfind(')');
                // Fields after the state: ppid, pgrp, session.
                long session = -1;
                if (close_paren != std::string::npos)
                    sscanf(stat.c_str() + close_paren + 2, "%*c %*d %*d %ld", &session);
                if (session == orphan && proc_text(orphan, "environ").find(channel_.path()) != std::string::npos)
                    kill(orphan, SIGKILL);
            }
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    static std::vector<pid_t> children_of_test()
    {
        std::vector<pid_t> children;
        DIR *tasks = opendir("/proc/self/task");
        while (tasks != nullptr) {
            struct dirent *task = readdir(tasks);
            if (task == nullptr)
                break;
            if (task->d_name[0] == '.')
                continue;
            std::string list = read_file(std::string("/proc/self/task/") + task->d_name + "/children");
            for (size_t at = 0; at < list.size();) {
                size_t end = list.find(' ', at);
                if (end == std::string::npos)
                    end = list.size();
                if (end > at)
                    children.push_back(std::stoi(list.substr(at, end - at)));
                at = end + 1;
            }
        }
        if (tasks != nullptr)
            closedir(tasks);
        return children;
    }

private:
    TempDir dir_;
    Channel channel_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::vector<pid_t> strays_;
};

// Makes the launcher of o send its syslog datagrams to capture: its child
// set-up moves into the capture's mount namespace, then changes user.
inline void send_syslog_to(const SyslogCapture &capture, LaunchOptions &o)
{
    RunOptions plain;
    plain.uid = o.uid;
    plain.gid = o.gid;
    plain.in_child = o.in_child;
    RunOptions wrapped = capture.wrap(plain);
    o.uid = wrapped.uid;
    o.gid = wrapped.gid;
    o.in_child = wrapped.in_child;
}

// The messages of one process.
inline std::vector<SyslogMessage> messages_of(const std::vector<SyslogMessage> &all, pid_t pid)
{
    std::vector<SyslogMessage> mine;
    for (const SyslogMessage &m : all) {
        if (m.pid == pid)
            mine.push_back(m);
    }
    return mine;
}

// A copy of a program that an unprivileged user can reach and run.
inline std::string copy_program(const std::string &from, const std::string &to, mode_t mode = 0755)
{
    write_file(to, read_file(from));
    chmod(to.c_str(), mode);
    return to;
}

// Waits for a child of the test (an orphaned engine) to end; its status.
inline std::optional<int> reap(pid_t pid, double seconds = kPatience)
{
    std::optional<int> result;
    eventually([&] {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result = status;
            return true;
        }
        return false;
    }, seconds);
    return result;
}

}  // namespace orvtest::launcher
