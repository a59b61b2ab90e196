// SPDX-License-Identifier: MIT
// System-call fault injection of the launcher: every system call that a
// clean run makes, at each of its occurrences, fails once with an error
// that the call can really return, and the run is judged by the launcher's
// own rules.
//
// A run is traced with strace -f, so the fault also strikes the spawned
// child (before and after it executes the engine), each process counting
// its own calls. The launcher and the engine are static, so the count
// starts with main and no fault lands in a dynamic loader.
//
// CI sweeps each call's first error at every occurrence, but for those
// where only faults the kernel cannot produce would strike (handler
// installations, restores of a saved mask); ORVANED_FAULT_SWEEP=full
// sweeps every error of the table at every occurrence.
// ORVANED_FAULT_WORKERS sets the number of parallel workers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/launcher_harness.h"
#include "support/tools.h"

namespace {

using namespace orvtest;

// What a run asks of the launcher and its engine.
struct Scenario {
    const char *name;
    const char *svc;
    const char *steps;
    bool engine_on_path;
    bool busy_pidfile;   // the pid file names a living process beforehand
    bool stale_pidfile;  // the pid file names a process that has ended
    bool handover;
    int clean_status;  // the launcher's exit status without a fault
};

const Scenario kScenarios[] = {
    {"watchdog", "global", "start,wait", true, false, false, false, 0},
    {"handover", "global:daemon", "start,claim,wait", true, false, false, true, 0},
    {"engine-fails", "global", "start,exit:3", true, false, false, false, 1},
    {"no-engine", "global", "start", false, false, false, false, 1},
    {"busy-pidfile", "global", "start,wait", true, true, false, false, 1},
    {"stale-pidfile", "global", "start,wait", true, false, true, false, 0},
};

// Errors each call can really return, the likeliest first.
const std::map<std::string, std::vector<std::string>> kErrors = {
    {"openat", {"ENOENT", "EACCES", "EMFILE", "ENFILE", "EINTR"}},
    {"read", {"EIO", "EINTR"}},
    {"pread64", {"EIO"}},
    {"write", {"EIO", "ENOSPC", "EINTR"}},
    {"pwrite64", {"EIO", "ENOSPC"}},
    {"writev", {"EIO"}},
    {"close", {"EIO", "EINTR"}},
    {"flock", {"EAGAIN", "ENOLCK", "EINTR"}},
    {"newfstatat", {"ENOMEM", "EOVERFLOW"}},
    {"fstat", {"ENOMEM", "EOVERFLOW"}},
    {"lseek", {"EOVERFLOW"}},
    {"ftruncate", {"EIO", "EFBIG"}},
    {"unlink", {"EBUSY", "EIO", "EROFS"}},
    {"clone", {"EAGAIN", "ENOMEM"}},
    {"clone3", {"EAGAIN", "ENOMEM"}},
    {"execve", {"ENOENT", "EACCES", "ENOMEM", "E2BIG"}},
    {"wait4", {"ECHILD", "EINTR"}},
    {"waitid", {"ECHILD", "EINTR"}},
    {"rt_sigtimedwait", {"EAGAIN", "EINTR"}},
    {"kill", {"ESRCH", "EPERM"}},
    {"rt_sigaction", {"EINVAL"}},
    {"rt_sigprocmask", {"EINVAL"}},
    {"rt_sigsuspend", {"EINTR"}},
    {"setsid", {"EPERM"}},
    {"setresuid", {"EPERM", "EAGAIN"}},
    {"dup2", {"EBADF", "EBUSY", "EMFILE", "EINTR"}},
    {"dup3", {"EBADF", "EBUSY", "EMFILE"}},
    {"dup", {"EMFILE"}},
    {"fcntl", {"EBADF", "EMFILE"}},
    {"clock_nanosleep", {"EINTR"}},
    {"nanosleep", {"EINTR"}},
    {"socket", {"EMFILE", "ENFILE", "EACCES"}},
    {"connect", {"ECONNREFUSED", "ENOENT", "EAGAIN"}},
    {"sendto", {"ENOBUFS", "ECONNREFUSED", "EAGAIN"}},
    {"sendmsg", {"ENOBUFS", "ECONNREFUSED"}},
    {"getpgid", {"ESRCH"}},
    {"ioctl", {"ENOTTY", "EIO"}},
    {"brk", {"ENOMEM"}},
    {"mmap", {"ENOMEM"}},
    {"munmap", {"EINVAL"}},
    {"mprotect", {"ENOMEM"}},
    {"getdents64", {"EIO"}},
    {"poll", {"ENOMEM", "EINTR"}},
    {"pipe2", {"EMFILE", "ENFILE"}},
    {"readlink", {"ENOENT", "EACCES"}},
    {"getcwd", {"ENOENT", "EACCES", "ENAMETOOLONG"}},
    {"getrandom", {"EAGAIN"}},
    {"close_range", {"ENOSYS", "EPERM"}},
    {"kcmp", {"EPERM", "ENOSYS"}},
    {"prlimit64", {"EPERM"}},
    {"access", {"ENOENT", "EACCES"}},
    {"faccessat", {"ENOENT", "EACCES"}},
    {"faccessat2", {"ENOENT", "EACCES"}},
    {"prctl", {"EINVAL"}},
};

// Calls that cannot fail, or that end the process or a handler.
const std::set<std::string> kUnfailing = {
    "exit",      "exit_group",      "rt_sigreturn", "restart_syscall", "getpid",  "getppid",
    "gettid",    "getuid",          "geteuid",      "getgid",          "getegid", "getpgrp",
    "umask",     "set_tid_address", "arch_prctl",   "set_robust_list", "rseq",    "sched_yield",
    "getresuid", "getresgid"};

struct Injection {
    std::string call;
    std::string error;
    int when = 0;  // 0: a clean run
    std::string text() const { return call + ":" + error + ":" + std::to_string(when); }
};

// One traced process, as the strace log shows it.
struct TracedProcess {
    std::vector<std::string> calls;  // in the order they were entered
    std::vector<std::string> lines;  // the trace line of each
    std::optional<int> exit_code;
    std::string killed_by;
    bool executed = false;  // an execve that succeeded
};

struct Trace {
    pid_t first = -1;
    std::map<pid_t, TracedProcess> processes;
    std::vector<pid_t> order;  // as each process first appears
    struct Injected {
        pid_t pid;
        std::string call;
        std::string line;
        size_t index;  // in the process's calls
    };
    std::vector<Injected> injected;
};

Trace parse_trace(const std::string &text)
{
    Trace trace;
    std::istringstream in(text);
    std::string line;
    std::map<pid_t, std::string> unfinished;  // a call's first half, until it resumes
    std::map<pid_t, size_t> unfinished_index;
    while (std::getline(in, line)) {
        size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(atol(line.c_str()));
        if (pid <= 0)
            continue;
        if (trace.first < 0)
            trace.first = pid;
        if (!trace.processes.count(pid))
            trace.order.push_back(pid);
        TracedProcess &p = trace.processes[pid];
        // strace pads the ids to one width.
        std::string rest = line.substr(line.find_first_not_of(' ', blank));
        std::string call;
        if (rest.compare(0, 16, "+++ exited with ") == 0) {
            p.exit_code = atoi(rest.c_str() + 16);
            continue;
        }
        if (rest.compare(0, 14, "+++ killed by ") == 0) {
            p.killed_by = rest.substr(14, rest.find(' ', 14) - 14);
            continue;
        }
        if (rest.compare(0, 3, "---") == 0 || rest.compare(0, 3, "+++") == 0)
            continue;
        if (rest.compare(0, 5, "<... ") == 0) {
            call = rest.substr(5, rest.find(' ', 5) - 5);
        } else {
            size_t paren = rest.find('(');
            if (paren == std::string::npos)
                continue;
            call = rest.substr(0, paren);
            p.calls.push_back(call);
            p.lines.push_back(rest);
        }
        bool resumed = rest.compare(0, 5, "<... ") == 0;
        if (rest.find("<unfinished ...>") != std::string::npos) {
            unfinished[pid] = rest;
            unfinished_index[pid] = p.calls.size() - 1;
        }
        if (rest.find("(INJECTED)") != std::string::npos)
            trace.injected.push_back({pid, call, resumed ? unfinished[pid] + rest : rest,
                                      resumed ? unfinished_index[pid] : p.calls.size() - 1});
        if (call == "execve" && rest.size() >= 4 && rest.compare(rest.size() - 4, 4, " = 0") == 0)
            p.executed = true;
    }
    return trace;
}

// A handler installation, or the restore of a saved mask, cannot fail for
// the arguments the library passes: the kernel has no error for them.
// What such a fault does is shown, not held against the launcher. A failed
// block can be recovered from (nothing changed), so it is judged.
bool impossible_call(const std::string &call, const std::string &line)
{
    return call == "rt_sigaction" ||
           (call == "rt_sigprocmask" && line.find("SIG_SETMASK") != std::string::npos);
}

// The injections a clean trace calls for: every occurrence of every call
// after the launcher's main has begun (its first rt_sigprocmask), in any
// of the traced processes.
std::vector<Injection> injections_for(const Trace &clean, bool full,
                                      std::set<std::string> *untabled)
{
    std::map<std::string, int> before_main, most;
    const TracedProcess &launcher = clean.processes.at(clean.first);
    bool in_main = false;
    for (const std::string &call : launcher.calls) {
        in_main = in_main || call == "rt_sigprocmask";
        if (!in_main)
            ++before_main[call];
    }
    for (const auto &[pid, process] : clean.processes) {
        std::map<std::string, int> counts;
        for (const std::string &call : process.calls)
            ++counts[call];
        for (const auto &[call, n] : counts)
            most[call] = std::max(most[call], n);
    }
    std::vector<Injection> out;
    for (const auto &[call, n] : most) {
        if (kUnfailing.count(call))
            continue;
        auto errors = kErrors.find(call);
        if (errors == kErrors.end()) {
            untabled->insert(call);
            continue;
        }
        // The launcher's own execve is its first, and so is its child's
        // exec of the engine (the launcher hands it the full path), which
        // an injection therefore cannot strike alone: the launcher's tests
        // make that exec fail on purpose instead.
        int first = std::max(before_main[call] + 1, call == "execve" ? 2 : 1);
        for (int when = first; when <= n; ++when) {
            // Outside the full sweep, occurrences where only impossible
            // faults would strike are left out: they can only be tolerated.
            bool judged = false;
            for (const auto &[pid, process] : clean.processes) {
                int seen = 0;
                for (size_t k = 0; k < process.calls.size() && !judged; ++k) {
                    if (process.calls[k] == call && ++seen == when)
                        judged = !impossible_call(call, process.lines[k]);
                }
            }
            if (!full && !judged)
                continue;
            for (size_t e = 0; e < (full ? errors->second.size() : 1); ++e)
                out.push_back({call, errors->second[e], when});
        }
    }
    return out;
}

struct Outcome {
    bool hung = false;
    std::optional<int> status;
    pid_t launcher = -1;
    bool pidfile_exists = false;
    std::string pidfile;
    std::vector<pid_t> left_running;  // children of the launcher alive after its end
    bool term_before_engine = false;
    Trace trace;
    std::string trace_text;
    std::vector<SyslogMessage> messages;
    std::string err;  // the launcher's standard error: its messages before syslog
    std::vector<std::string> report;
    std::string before;  // the pid file's content before the run, if any
};

// The test's engines and pre-exec children: everything the launcher
// started that was handed to us (as subreaper) when it ended.
std::vector<pid_t> orphans_alive(pid_t tracer_parent)
{
    std::vector<pid_t> found;
    for (pid_t p : children_of(tracer_parent)) {
        std::string comm = read_file("/proc/" + std::to_string(p) + "/comm");
        if (comm.compare(0, 6, "strace") != 0 && alive(p))
            found.push_back(p);
    }
    return found;
}

Outcome run_once(const Scenario &sc, const Injection &injection, SyslogCapture &capture)
{
    Outcome o;
    TempDir dir;
    ReportChannel channel(dir / "report");
    std::string pidfile = dir / "orvaned.pid";
    if (sc.busy_pidfile || sc.stale_pidfile) {
        o.before = record(sc.busy_pidfile ? getpid() : dead_pid());
        write_file(pidfile, o.before);
    }
    std::string trace_path = dir / "trace";
    std::vector<std::string> argv = {"strace", "-f", "-D", "-q", "-o", trace_path};
    if (injection.when > 0)
        argv.insert(argv.end(), {"-e", "inject=" + injection.call + ":error=" + injection.error +
                                           ":when=" + std::to_string(injection.when)});
    argv.insert(argv.end(), {"--", ORVREL_LAUNCHER_STATIC, "fault-run"});
    RunOptions s = clean_start("/usr/bin/strace", argv,
                               reliability_environment(sc.svc, sc.steps, channel.path(), pidfile,
                                                       sc.engine_on_path ? ORVREL_ENGINE_DIR : ""),
                               dir.path());
    std::string err_path = dir / "stderr";
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    s.stdio[2] = err_fd;
    size_t messages_before = capture.messages().size();

    pid_t launcher = start_program(capture.wrap(s));
    if (err_fd >= 0)
        close(err_fd);
    o.launcher = launcher;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, launcher, 0));

    // Until the launcher ends by itself, or the engine waits for SIGTERM,
    // or the bound: the fault may have kept the engine from reporting.
    double start_bound = now_seconds() + 5;
    double end_bound = start_bound + 5;
    double next_term = 0;
    bool engine_waiting = false;
    for (;;) {
        int status;
        if (waitpid(launcher, &status, WNOHANG) == launcher) {
            o.status = status;
            break;
        }
        double now = now_seconds();
        if (now > end_bound) {
            o.hung = true;
            kill(launcher, SIGKILL);
            waitpid(launcher, &status, 0);
            break;
        }
        while (auto line = channel.next(0))
            engine_waiting = engine_waiting || *line == "waiting";
        bool watchdog_ready = !sc.handover && engine_waiting;
        if ((watchdog_ready || now > start_bound) && now >= next_term) {
            o.term_before_engine = o.term_before_engine || !channel.saw("start ");
            kill(launcher, SIGTERM);
            next_term = now + 1;  // a relay that a fault swallowed is repeated
        }
        struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {channel.fd(), POLLIN, 0}};
        poll(fds, 2, 100);
    }
    close(pidfd);

    // Right at the launcher's end: its pid file and its engine.
    o.pidfile_exists = orvtest::file_exists(pidfile);
    o.pidfile = read_file(pidfile);
    o.left_running = orphans_alive(getpid());

    // Then the engine (after a handover) ends, and with it the tracer.
    for (pid_t p : orphans_alive(getpid()))
        kill(p, SIGTERM);
    reap_all(5);
    channel.drain();
    o.report = channel.seen();
    o.trace_text = read_file(trace_path);
    o.err = read_file(err_path);
    o.trace = parse_trace(o.trace_text);
    std::vector<SyslogMessage> all = capture.messages();
    o.messages.assign(all.begin() + static_cast<long>(std::min(messages_before, all.size())),
                      all.end());
    return o;
}

bool matches_failure_message(const std::string &text)
{
    static const std::string forms[] = {
        "creation of pid file \"orvaned.pid\" failed with ", "pspawn() failed with ",
        "execvp(orvrel-engine) failed with ", "sigprocmask(SIG_BLOCK) failed with "};
    for (const std::string &form : forms) {
        if (text.compare(0, form.size(), form) == 0 && text.size() > form.size() &&
            text.find_first_not_of("0123456789", form.size()) == std::string::npos)
            return true;
    }
    return false;
}

bool injected_in(const Outcome &o, pid_t pid, std::initializer_list<const char *> calls)
{
    for (const Trace::Injected &i : o.trace.injected) {
        if (i.pid != pid)
            continue;
        for (const char *c : calls)
            if (i.call == c)
                return true;
    }
    return false;
}

// The pid-file lines of a trace: the file's own opens show its name, as
// given or (the exit clean-up's) joined to the working directory.
bool opens_pidfile(const std::string &line, const char *flag)
{
    return line.compare(0, 7, "openat(") == 0 &&
           (line.find("\"orvaned.pid\"") != std::string::npos ||
            line.find("/orvaned.pid\"") != std::string::npos) &&
           line.find(flag) != std::string::npos;
}

// The exit clean-up reads the file once more before it deletes it, and a
// file it cannot open, look at or read stays: it may be a successor's.
// Its open is the launcher's last read-only one that follows no link.
bool cleanup_reread_failed(const Outcome &o)
{
    const TracedProcess &launcher = o.trace.processes.at(o.launcher);
    std::optional<size_t> reread;
    for (size_t k = 0; k < launcher.lines.size(); ++k) {
        if (opens_pidfile(launcher.lines[k], "O_RDONLY") &&
            launcher.lines[k].find("O_NOFOLLOW") != std::string::npos)
            reread = k;
    }
    for (const Trace::Injected &i : o.trace.injected) {
        if (i.pid == o.launcher && reread && i.index >= *reread &&
            (i.call == "openat" || i.call == "newfstatat" || i.call == "fstat" || i.call == "read"))
            return true;
    }
    return false;
}

// A create that made the file and then failed deletes it only once it has
// shown that the file is still its own: by the status of the new file
// taken right after the open, then by the path's status and the content.
// A failure of either leaves the file, empty or with part of the record:
// deleting it could delete another creator's that took the empty one over.
bool own_file_check_failed(const Outcome &o)
{
    const std::string own = record(o.launcher);
    if (o.pidfile.size() > own.size() || own.compare(0, o.pidfile.size(), o.pidfile) != 0)
        return false;
    const TracedProcess &launcher = o.trace.processes.at(o.launcher);
    for (const Trace::Injected &i : o.trace.injected) {
        if (i.pid != o.launcher)
            continue;
        bool status_of_new = (i.call == "newfstatat" || i.call == "fstat") && i.index > 0 &&
                             opens_pidfile(launcher.lines[i.index - 1], "O_CREAT");
        bool path_status =
            i.call == "newfstatat" && i.line.find("\"orvaned.pid\"") != std::string::npos;
        if (status_of_new || path_status || i.call == "pread64")
            return true;
    }
    return false;
}

bool impossible_fault(const Outcome &o)
{
    for (const Trace::Injected &i : o.trace.injected) {
        if (impossible_call(i.call, i.line))
            return true;
    }
    return false;
}

// What is wrong with the outcome by the launcher's rules; empty if nothing.
std::vector<std::string> judge(const Scenario &sc, const Injection &injection, const Outcome &o)
{
    std::vector<std::string> wrong;
    pid_t l = o.launcher;
    if (o.hung) {
        wrong.push_back("still running after SIGTERM and the bound");
        return wrong;
    }
    int status = *o.status;
    if (WIFSIGNALED(status)) {
        wrong.push_back("killed by signal " + std::to_string(WTERMSIG(status)));
        return wrong;
    }
    int code = WEXITSTATUS(status);
    if (code != 0 && code != 1)
        wrong.push_back("exit status " + std::to_string(code));

    bool launcher_reported = false;
    for (const SyslogMessage &m : o.messages) {
        if (m.pid != l)
            continue;
        if (m.severity <= LOG_ERR) {
            launcher_reported = true;
            if (!matches_failure_message(m.text))
                wrong.push_back("unexpected message \"" + m.text + "\"");
        }
    }
    // Before syslog is set up the launcher writes to standard error, which
    // only it and the tracer share.
    std::istringstream err_lines(o.err);
    for (std::string line; std::getline(err_lines, line);) {
        if (matches_failure_message(line))
            launcher_reported = true;
        else if (line.compare(0, 7, "strace:") != 0)
            wrong.push_back("unexpected line on standard error \"" + line + "\"");
    }
    if (launcher_reported && code != 1)
        wrong.push_back("reported a failure but ended with " + std::to_string(code));

    // The engine's child, if any: the last one the launcher started. A
    // child in the launcher's memory that fails before its exec ends
    // without a word, and a forked one makes the same failure and reports.
    pid_t child = -1;
    for (pid_t pid : o.trace.order)
        if (pid != l)
            child = pid;
    const TracedProcess *engine = child > 0 ? &o.trace.processes.at(child) : nullptr;
    bool engine_ok = engine != nullptr && engine->exit_code && *engine->exit_code == 0;
    bool message_lost = injected_in(o, l, {"socket", "connect", "sendto", "sendmsg", "write"});

    if (code == 1 && !launcher_reported) {
        bool explained = (engine != nullptr && !engine_ok) || injected_in(o, l, {"wait4"}) ||
                         (message_lost && engine == nullptr) || (message_lost && sc.busy_pidfile);
        if (!explained)
            wrong.push_back(engine == nullptr
                                ? "status 1 without a message and without a child"
                                : "status 1 without a message though the engine ended with 0");
    }
    if (code == 0) {
        // A handover whose poll of the file fails (open, status, read or
        // probe) takes the file for the engine's and ends with 0.
        bool explained =
            engine_ok || (engine == nullptr && o.term_before_engine) ||
            ((sc.busy_pidfile || sc.stale_pidfile) && injection.call == "openat" &&
             injection.error == "EACCES") ||
            (sc.handover &&
             (std::find(o.report.begin(), o.report.end(), "claimed") != o.report.end() ||
              injected_in(o, l, {"openat", "newfstatat", "fstat", "read", "getpgid"})));
        if (!explained)
            wrong.push_back("status 0 though the engine did not end well");
    }

    // A child that failed before it became the engine reports why, or the
    // launcher does, when the forked child that would report could not be
    // started.
    if (engine != nullptr && !engine->executed && !engine_ok && engine->killed_by.empty()) {
        bool child_reported = false;
        for (const SyslogMessage &m : o.messages)
            child_reported = child_reported || (m.pid == child && m.severity <= LOG_ERR) ||
                             (m.pid == l && m.text.compare(0, 21, "pspawn() failed with ") == 0);
        if (!child_reported &&
            !injected_in(o, child, {"socket", "connect", "sendto", "sendmsg", "write"}))
            wrong.push_back("the child failed before the exec without a message");
    }
    if (engine != nullptr && !engine->killed_by.empty() && engine->killed_by != "SIGTERM" &&
        engine->killed_by != "SIGKILL")
        wrong.push_back("the child was killed by " + engine->killed_by);

    if (sc.busy_pidfile) {
        // An injected ESRCH of the probe says that the holder is gone: the
        // file is then taken over by the rules.
        bool holder_gone = injected_in(o, l, {"getpgid"}) && injection.error == "ESRCH";
        if (!holder_gone && (!o.pidfile_exists || o.pidfile != o.before))
            wrong.push_back("the other process's pid file was changed or removed");
    } else if (o.pidfile_exists && !(sc.stale_pidfile && o.pidfile == o.before)) {
        // (A stale file that the launcher did not take over is not its own.)
        bool released = sc.handover && code == 0;
        bool unlink_failed = injected_in(o, l, {"unlink"});
        // A lock refused for another reason than a holder leaves the new,
        // empty file: without the lock, removing it could remove a file
        // that another creator has just filled.
        bool lock_failed =
            injected_in(o, l, {"flock"}) && injection.error != "EAGAIN" && o.pidfile.empty();
        if (!released && !unlink_failed && !lock_failed && !cleanup_reread_failed(o) &&
            !own_file_check_failed(o)) {
            std::string shown =
                o.pidfile == record(l) ? "the launcher's id" : "\"" + o.pidfile + "\"";
            wrong.push_back("left its pid file behind, holding " + shown);
        }
    }
    if (!sc.handover && !o.left_running.empty())
        wrong.push_back("the engine runs on without its launcher");
    if (sc.handover && code != 0 && !o.left_running.empty())
        wrong.push_back("ended with " + std::to_string(code) + " while the engine runs on");
    return wrong;
}

// The whole story of one run, for a look by hand at what went wrong.
void show(const Scenario &sc, const Injection &injection, const Outcome &o,
          const std::vector<std::string> &wrong)
{
    std::string text = std::string("=== ") + sc.name + " " + injection.text() + "\n";
    text += o.hung ? "hung\n" : "wait status " + std::to_string(*o.status) + "\n";
    for (const std::string &w : wrong)
        text += "wrong: " + w + "\n";
    for (const SyslogMessage &m : o.messages)
        text += "syslog [" + std::to_string(m.pid) + "] " + std::to_string(m.severity) + " " +
                m.text + "\n";
    for (const std::string &r : o.report)
        text += "engine: " + r + "\n";
    text +=
        "pid file: " + (o.pidfile_exists ? "\"" + o.pidfile + "\"" : std::string("none")) + "\n";
    text += o.trace_text;
    fprintf(stderr, "%s", text.c_str());
}

struct Item {
    size_t scenario;
    Injection injection;
};

int worker_count()
{
    if (const char *text = getenv("ORVANED_FAULT_WORKERS"))
        return std::max(1, atoi(text));
    // The processors this test may run on, not those the machine has.
    cpu_set_t allowed;
    long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    return static_cast<int>(std::clamp(cores, 1L, 8L));
}

// Runs the items with index % workers == slot and writes one line per item:
// "<index>\t[tolerated ]<what was wrong, separated by "; ">". 0, or 3 when
// a line could not be written.
int run_items(const std::vector<Item> &items, int slot, int workers, int out)
{
    SyslogCapture capture;
    for (size_t i = static_cast<size_t>(slot); i < items.size();
         i += static_cast<size_t>(workers)) {
        const Item &item = items[i];
        const Scenario &sc = kScenarios[item.scenario];
        Outcome o = run_once(sc, item.injection, capture);
        std::vector<std::string> wrong = judge(sc, item.injection, o);
        std::string line =
            std::to_string(i) + (wrong.empty() || !impossible_fault(o) ? "\t" : "\ttolerated ");
        if (getenv("ORVANED_FAULT_SHOW") != nullptr &&
            (!wrong.empty() || std::string(getenv("ORVANED_FAULT_SHOW")) == "all"))
            show(sc, item.injection, o, wrong);
        for (size_t w = 0; w < wrong.size(); ++w)
            line += (w ? "; " : "") + wrong[w];
        line += "\n";
        if (write(out, line.data(), line.size()) < 0)
            return 3;
    }
    return 0;
}

// A forked worker of the sweep. The capture lives in run_items, so its
// destructor removes its directory before _exit, which runs none.
[[noreturn]] void worker(const std::vector<Item> &items, int slot, int workers, int out)
{
    become_subreaper();
    _exit(run_items(items, slot, workers, out));
}

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ORVREL_SANITIZED)
            GTEST_SKIP() << "the sanitizer runtimes make system calls of their own and cannot be "
                            "linked statically";
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for the private /dev/log of the syslog capture";
        ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
        std::string why;
        if (!strace_usable(&why))
            GTEST_SKIP() << why;
    }
};

// A clean run of every scenario ends as the launcher's rules say, and its
// trace is what the sweep is built from.
TEST_F(FaultInjection, CleanRunsEndByTheRules)
{
    become_subreaper();
    SyslogCapture capture;
    ASSERT_EQ(capture.error(), "");
    for (const Scenario &sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        Outcome o = run_once(sc, Injection{}, capture);
        ASSERT_FALSE(o.hung);
        ASSERT_TRUE(WIFEXITED(*o.status));
        EXPECT_EQ(WEXITSTATUS(*o.status), sc.clean_status);
        EXPECT_EQ(judge(sc, Injection{}, o), std::vector<std::string>{});
        // Neither a busy pid file nor a missing engine lets a child start.
        bool child_expected = !sc.busy_pidfile && sc.engine_on_path;
        EXPECT_EQ(o.trace.processes.size() > 1, child_expected) << "children in the trace";
        if (sc.busy_pidfile || !sc.engine_on_path) {
            ASSERT_EQ(o.messages.size(), 1u);
            EXPECT_EQ(o.messages[0].pid, o.launcher);
            EXPECT_EQ(o.messages[0].text,
                      sc.busy_pidfile ? "creation of pid file \"orvaned.pid\" failed with 16"
                                      : "execvp(orvrel-engine) failed with 2");
        }
    }
}

TEST_F(FaultInjection, EveryCallFailingOnceKeepsTheRules)
{
    bool full = getenv("ORVANED_FAULT_SWEEP") != nullptr &&
                std::string(getenv("ORVANED_FAULT_SWEEP")) == "full";

    // The clean traces, one per scenario. The capture's thread is gone
    // again before the workers are forked.
    std::vector<Item> items;
    std::set<std::string> untabled;
    become_subreaper();
    {
        SyslogCapture capture;
        ASSERT_EQ(capture.error(), "");
        for (size_t i = 0; i < std::size(kScenarios); ++i) {
            Outcome o = run_once(kScenarios[i], Injection{}, capture);
            ASSERT_FALSE(o.hung) << kScenarios[i].name << ": clean run hung";
            ASSERT_TRUE(o.trace.processes.count(o.trace.first))
                << kScenarios[i].name << ": no clean trace";
            for (Injection &injection : injections_for(o.trace, full, &untabled))
                items.push_back({i, injection});
        }
    }
    // ORVANED_FAULT_ONLY="<scenario> <call>:<error>:<when>" runs those that
    // begin so, e.g. "handover" or "watchdog flock:".
    if (const char *only = getenv("ORVANED_FAULT_ONLY")) {
        std::vector<Item> chosen;
        for (const Item &item : items)
            if ((std::string(kScenarios[item.scenario].name) + " " + item.injection.text())
                    .rfind(only, 0) == 0)
                chosen.push_back(item);
        items = chosen;
    }
    ASSERT_FALSE(items.empty());

    int workers = worker_count();
    std::vector<int> reads;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ends[0]);
            worker(items, w, workers, ends[1]);
        }
        close(ends[1]);
        reads.push_back(ends[0]);
        pids.push_back(pid);
    }
    std::string collected;
    for (int fd : reads) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                collected.append(chunk, static_cast<size_t>(n));
        close(fd);
    }
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker failed";
    }

    size_t judged = 0, survived = 0;
    std::vector<std::string> failures, tolerated;
    std::istringstream in(collected);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        size_t index = std::stoul(line.substr(0, tab));
        std::string wrong = line.substr(tab + 1);
        ++judged;
        if (wrong.empty()) {
            ++survived;
            continue;
        }
        const Item &item = items.at(index);
        std::string what =
            std::string(kScenarios[item.scenario].name) + " " + item.injection.text() + ": ";
        if (wrong.compare(0, 10, "tolerated ") == 0)
            tolerated.push_back(what + wrong.substr(10));
        else
            failures.push_back(what + wrong);
    }
    std::sort(failures.begin(), failures.end());
    std::sort(tolerated.begin(), tolerated.end());
    printf("fault sweep (%s, %d workers): %zu injected runs, %zu survived, %zu tolerated, %zu "
           "failures\n",
           full ? "full" : "ci", workers, judged, survived, tolerated.size(), failures.size());
    for (const std::string &f : failures)
        printf("  failure: %s\n", f.c_str());
    for (const std::string &t : tolerated)
        printf("  tolerated (the kernel has no such error here): %s\n", t.c_str());
    if (!untabled.empty()) {
        std::string names;
        for (const std::string &u : untabled)
            names += " " + u;
        printf("  not swept (no error table):%s\n", names.c_str());
    }
    fflush(stdout);
    EXPECT_EQ(judged, items.size()) << "runs were lost";
    EXPECT_TRUE(untabled.empty()) << "calls without an error table";
    EXPECT_TRUE(failures.empty()) << failures.size() << " injected runs broke the launcher's rules";
}

}  // namespace
