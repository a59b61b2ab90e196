// SPDX-License-Identifier: MIT
// Drives launcher binaries from outside, for the launcher's and the
// reliability tests: the FIFO their test engines report through, one
// launcher run in a directory of its own with a chosen environment and
// descriptors, the launcher's syslog messages, and the environment of a
// reliability launcher.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/clock.h"
#include "support/proc.h"
#include "support/run.h"
#include "support/syslog_capture.h"

namespace orvtest {

// Where a watchdog launcher waits once its engine runs: it takes the
// signals of its handlers itself.
constexpr const char kWatchdogWait[] = "do_sigtimedwait";

// Whether the launchers under test are a musl tree's (ORVANED_MUSL_TREE):
// static programs of another C library.
bool launchers_on_musl();

// The lowest real-time signal of the launchers under test, as their C
// library reports it: glibc's SIGRTMIN for this build's own, 35 for a musl
// tree's (musl keeps 32 to 34 for itself, and the launcher cannot take
// them). Both end at SIGRTMAX.
int launcher_sigrtmin();

// The sanitizer settings of the test, for an environment built from nothing.
void append_sanitizer_options(std::vector<std::string> &env);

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
    std::optional<std::string> next(double seconds = kPatience);

    // Takes lines until one begins with prefix; returns it, or nullopt.
    std::optional<std::string> until(const std::string &prefix, double seconds = kPatience);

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

// What the launcher tests' engine reported about itself, up to its "ready"
// line.
struct EngineReport {
    pid_t pid = -1, ppid = -1, sid = -1, pgid = -1;
    std::string uids, gids;
    std::vector<std::string> args;
    std::set<std::string> env;
    unsigned long long sigmask = ~0ULL;
    std::vector<std::string> dispositions;
    std::map<int, std::string> fds;     // fd -> target
    std::map<int, bool> fds_inherited;  // fd -> survives exec
    bool complete = false;
};

EngineReport read_report(ReportChannel &channel, double seconds = kPatience);

struct LaunchOptions {
    std::string program;            // the launcher binary
    std::vector<std::string> args;  // after argv[0]
    std::string argv0 = "orvaned";
    std::string svc = "global";             // ORVANE_SVC; "-" leaves it unset
    std::string steps = "report";           // ORVTEST_STEPS for the engine
    std::string path_dirs;                  // first on PATH
    std::vector<std::string> env;           // further "NAME=value", replacing a NAME given before;
                                            // "NAME" alone removes it
    std::set<int> closed;                   // standard descriptors to close
    std::vector<std::pair<int, int>> pass;  // (fd in the test, fd in the launcher)
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<std::pair<int, rlim_t>> rlimits;
    std::function<void()> in_child;  // after the user change and the signal reset
};

// One launcher run in its own directory, which also holds the FIFO of its
// engine's reports and the files that receive its standard output and error.
// Nothing of the test's reaches the launcher but the descriptors passed.
class Launch {
public:
    Launch();
    ~Launch() { finish(); }
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;

    const TempDir &dir() const { return dir_; }
    std::string pidfile() const { return dir_ / "orvaned.pid"; }
    ReportChannel &channel() { return channel_; }
    pid_t pid() const { return pid_; }

    // The environment that the launcher is given, exactly.
    std::vector<std::string> environment(const LaunchOptions &o) const;

    pid_t start(const LaunchOptions &o);

    // Waits for the report of the engine that o starts, and for an engine
    // whose steps begin "report,catch" until it catches signals; the engine
    // is adopted (ended with the run).
    EngineReport take_engine(const LaunchOptions &o);

    // start, then take_engine.
    EngineReport start_engine(const LaunchOptions &o);

    // The launcher's wait status, or nullopt if it still runs after the bound.
    std::optional<int> wait(double seconds = kPatience);

    // Exit status of a launcher that ended normally; -1 otherwise.
    int exit_code(double seconds = kPatience);

    // Still there and not ended, without reaping it.
    bool running();

    std::string out() const { return read_file(dir_ / "launcher.out"); }
    std::string err() const { return read_file(dir_ / "launcher.err"); }

    // Engines and members to end with the run, whatever happened. Held by
    // a pidfd from here on: once one has ended and been reaped, its id may
    // name another test's process, which the end of this run must not hit.
    void adopt(pid_t pid);

    // Ends everything of the run that still runs and reaps it.
    void finish();

private:
    TempDir dir_;
    ReportChannel channel_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    struct Stray {
        pid_t pid;
        int pidfd;  // -1 where none could be had: gone already, or no pidfds
    };
    std::vector<Stray> strays_;
};

#ifdef ORVTEST_LAUNCHER_TEST
// The test launcher in mode svc (ORVANE_SVC) with the test engine first on
// PATH, which follows steps.
inline LaunchOptions engine_run(const std::string &svc, const std::string &steps)
{
    LaunchOptions o;
    o.program = ORVTEST_LAUNCHER_TEST;
    o.path_dirs = ORVTEST_ENGINE_DIR;
    o.svc = svc;
    o.steps = steps;
    return o;
}
#endif

// Makes the launcher of o send its syslog datagrams to capture: its child
// set-up moves into the capture's mount namespace, then changes user.
void send_syslog_to(const SyslogCapture &capture, LaunchOptions &o);

// The messages of one process.
std::vector<SyslogMessage> messages_of(const std::vector<SyslogMessage> &all, pid_t pid);

// A copy of a program that an unprivileged user can reach and run.
std::string copy_program(const std::string &from, const std::string &to, mode_t mode = 0755);

// A start of program from nothing, as the reliability tests start their
// launchers: argv (argv[0] as the program sees it), exactly env, in cwd
// (empty: the test's own), the null device on the standard descriptors,
// nothing else of the test's open, and the test's process group. For
// start_program; change what else the run needs.
RunOptions clean_start(const std::string &program, const std::vector<std::string> &argv,
                       const std::vector<std::string> &env, const std::string &cwd = "");

// The whole environment of a reliability launcher: PATH with a directory
// that does not exist first (which the launcher's look-up of the engine
// passes over), then engine_dir unless it is empty;
// the engine's report settings; ORVANE_SVC unless svc is "-".
std::vector<std::string> reliability_environment(const std::string &svc, const std::string &steps,
                                                 const std::string &report,
                                                 const std::string &pidfile,
                                                 const std::string &engine_dir);

}  // namespace orvtest
