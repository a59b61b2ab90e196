// SPDX-License-Identifier: MIT
#include "support/launcher_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvtest {

bool launchers_on_musl()
{
    return ORVTEST_LAUNCHERS_ON_MUSL;
}

int launcher_sigrtmin()
{
    return launchers_on_musl() ? 35 : SIGRTMIN;
}

void append_sanitizer_options(std::vector<std::string> &env)
{
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // A variable the test does not have is skipped, so the launcher does not see an empty one.
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
}

ReportChannel::ReportChannel(const std::string &path) : path_(path)
{
    mkfifo(path.c_str(), 0666);
    // Engines may run as another user; the umask must not keep them out.
    chmod(path.c_str(), 0666);
    // Opened for both directions, a FIFO does not wait for a peer on Linux. O_NONBLOCK makes a
    // read that finds nothing return at once, so next keeps to its deadline.
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

ReportChannel::~ReportChannel()
{
    if (fd_ >= 0)
        close(fd_);
}

// Serves complete lines from buffer_ first, even when no time is left; otherwise it polls and
// appends until a newline turns up. An unfinished line stays in buffer_ for a later call.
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
        // The cast cuts to whole milliseconds, so one is added: with 0.0004 s left the poll sleeps
        // 1 ms instead of spinning on 0. With no time left it only looks.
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
    // One deadline covers all the lines, each next getting what remains. Lines that do not match
    // are consumed too; afterwards they are found only through seen_.
    while (auto line = next(deadline - now_seconds())) {
        if (line->compare(0, prefix.size(), prefix) == 0)
            return line;
    }
    return std::nullopt;
}

void ReportChannel::drain()
{
    // Lines dropped here still enter seen_, so saw finds them later.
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

EngineReport read_report(ReportChannel &channel, double seconds)
{
    EngineReport r;
    double deadline = now_seconds() + seconds;
    // If time runs out before "ready", the fields read so far are returned with complete still
    // false.
    while (auto line = channel.next(deadline - now_seconds())) {
        std::string key = line->substr(0, line->find(' '));
        // A line without a value is as long as its key; cutting one past its end would throw, so
        // rest stays empty.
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
            // For "fd 3 inherit /dev/null", fd is 3, after is "inherit /dev/null", the flag
            // becomes true and the target "/dev/null".
            int fd = std::stoi(rest);
            std::string after = rest.substr(rest.find(' ') + 1);
            r.fds_inherited[fd] = after.compare(0, 7, "inherit") == 0;
            r.fds[fd] = after.substr(after.find(' ') + 1);
        }
    }
    return r;
}

// dir_ is declared before channel_, so the directory exists when the FIFO is made in it. The open
// mode lets a run under another uid create files here, such as the pid file.
Launch::Launch() : channel_(dir_ / "report")
{
    chmod(dir_.path().c_str(), 0777);
}

std::vector<std::string> Launch::environment(const LaunchOptions &o) const
{
    std::vector<std::string> env = {
        "PATH=" + (o.path_dirs.empty() ? std::string() : o.path_dirs + ":") +
            "/usr/sbin:/usr/bin:/sbin:/bin",
        "ORVTEST_REPORT=" + channel_.path(),
        "ORVTEST_STEPS=" + o.steps,
        "ORVTEST_PIDFILE=" + pidfile(),
    };
    // An empty svc still sets the variable, to nothing.
    if (o.svc != "-")
        env.push_back("ORVANE_SVC=" + o.svc);
    append_sanitizer_options(env);
    for (const std::string &setting : o.env) {
        size_t equals = setting.find('=');
        std::string name = setting.substr(0, equals) + "=";
        // "PATH=/x" drops the PATH built above and is then appended. "PATH" alone has no equals
        // sign, so it only drops the entry. The "=" at the end of name keeps PATH from matching a
        // longer name such as PATHS.
        std::erase_if(env,
                      [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
        if (equals != std::string::npos)
            env.push_back(setting);
    }
    return env;
}

pid_t Launch::start(const LaunchOptions &o)
{
    RunOptions r;
    r.program = o.program;
    r.argv = {o.argv0};
    r.argv.insert(r.argv.end(), o.args.begin(), o.args.end());
    r.replace_environment = true;
    r.env = environment(o);
    r.cwd = dir_.path();
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_fd =
        open((dir_ / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err_fd =
        open((dir_ / "launcher.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    r.stdio[0] = in_fd;
    r.stdio[1] = out_fd;
    r.stdio[2] = err_fd;
    r.pass = o.pass;
    r.close_other_fds = true;
    r.closed = o.closed;
    r.uid = o.uid;
    r.gid = o.gid;
    r.in_child = o.in_child;
    r.rlimits = o.rlimits;
    pid_ = start_program(r);
    // The test's copies have served once start_program returns; kept open, they would add three
    // descriptors with every run.
    close(in_fd);
    close(out_fd);
    close(err_fd);
    return pid_;
}

EngineReport Launch::start_engine(const LaunchOptions &o)
{
    start(o);
    return take_engine(o);
}

EngineReport Launch::take_engine(const LaunchOptions &o)
{
    EngineReport report = read_report(channel_);
    if (report.pid > 0)
        adopt(report.pid);
    // An engine that reports and then catches signals is not ready for the
    // test's first signal until it says so: relayed a moment too early, the
    // signal's default action would end it.
    if (report.complete && o.steps.rfind("report,catch", 0) == 0 && !channel_.until("catching"))
        report.complete = false;
    return report;
}

std::optional<int> Launch::wait(double seconds)
{
    // A child can be reaped only once, so its status is kept for later calls. After a timeout
    // status_ stays empty and the next call waits again.
    if (status_)
        return status_;
    status_ = wait_child(pid_, seconds);
    return status_;
}

int Launch::exit_code(double seconds)
{
    std::optional<int> status = wait(seconds);
    // A timeout gives -1 just as death by a signal does; wait tells the two apart.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool Launch::running()
{
    if (status_)
        return false;
    siginfo_t info = {};
    // WNOWAIT leaves an ended launcher for wait to reap. With WNOHANG, waitid also returns 0 when
    // nothing has ended; si_pid, zeroed above, is then still 0.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void Launch::adopt(pid_t pid)
{
    if (pid <= 0)
        return;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0)
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    else if (errno == ESRCH)
        return; /* gone already: its id may be someone else's by now */
    // pidfd is -1 here if pidfd_open failed for another reason, such as a kernel without it;
    // finish then falls back to kill by id.
    strays_.push_back({pid, pidfd});
}

void Launch::finish()
{
    for (const Stray &s : strays_) {
        if (s.pidfd >= 0)
            syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0);
        else
            kill(s.pid, SIGKILL);
    }
    if (pid_ > 0 && !status_) {
        // The group signal takes children still in the launcher's group; the one to pid_ also
        // works if no group has that number. wait then fills status_, so a second finish skips
        // this block.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait(5);
    }
    for (const Stray &s : strays_) {
        // Reaps strays that are children of the test by now; for others waitpid fails at once.
        waitpid(s.pid, nullptr, WNOHANG);
        if (s.pidfd >= 0)
            close(s.pidfd);
    }
    strays_.clear();
    // Engines whose launcher has gone were reparented to the test; after
    // a failed check some may still wait for a signal that never comes.
    if (pid_ > 0) {
        for (pid_t orphan : children_of(getpid())) {
            std::string stat = proc_text(orphan, "stat");
            size_t close_paren = stat.rfind(')');
            // Fields after the state: ppid, pgrp, session.
            long session = -1;
            // Starts at the state, two past the ')', and skips state, ppid and pgrp. For "7 (a b)
            // S 1 7 7 0" it reads session 7. Without a ')' session stays -1, which matches no pid.
            if (close_paren != std::string::npos)
                sscanf(stat.c_str() + close_paren + 2, "%*c %*d %*d %ld", &session);
            // Only a session leader whose environment names this run's FIFO is killed, which
            // spares the test's other children.
            if (session == orphan &&
                proc_text(orphan, "environ").find(channel_.path()) != std::string::npos)
                kill(orphan, SIGKILL);
        }
    }
    // Takes any ended child of the test, not just this run's, so a status needed elsewhere has to
    // be collected before.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Only user, group and child set-up pass through the capture, as start fills in the rest. Set
// these three in o beforehand: assigning them afterwards would replace what wrap returned.
void send_syslog_to(const SyslogCapture &capture, LaunchOptions &o)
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

std::vector<SyslogMessage> messages_of(const std::vector<SyslogMessage> &all, pid_t pid)
{
    std::vector<SyslogMessage> mine;
    for (const SyslogMessage &m : all) {
        if (m.pid == pid)
            mine.push_back(m);
    }
    return mine;
}

std::string copy_program(const std::string &from, const std::string &to, mode_t mode)
{
    write_file(to, read_file(from));
    // chmod ignores the umask, so the copy gets exactly this mode.
    chmod(to.c_str(), mode);
    return to;
}

RunOptions clean_start(const std::string &program, const std::vector<std::string> &argv,
                       const std::vector<std::string> &env, const std::string &cwd)
{
    RunOptions s;
    s.program = program;
    s.argv = argv;
    s.replace_environment = true;
    s.env = env;
    s.cwd = cwd;
    s.own_process_group = false;
    s.close_other_fds = true;
    return s;
}

std::vector<std::string> reliability_environment(const std::string &svc, const std::string &steps,
                                                 const std::string &report,
                                                 const std::string &pidfile,
                                                 const std::string &engine_dir)
{
    std::string path = "PATH=/nonexistent-orvrel:";
    // An engine_dir of "/e" gives "/nonexistent-orvrel:/e:/usr/sbin:..."; an empty one must leave
    // out its colon too, since an empty PATH entry means the current directory.
    if (!engine_dir.empty())
        path += engine_dir + ":";
    path += "/usr/sbin:/usr/bin:/sbin:/bin";
    std::vector<std::string> env = {path, "ORVREL_STEPS=" + steps, "ORVREL_REPORT=" + report,
                                    "ORVREL_PIDFILE=" + pidfile};
    if (svc != "-")
        env.push_back("ORVANE_SVC=" + svc);
    append_sanitizer_options(env);
    return env;
}

}  // namespace orvtest
