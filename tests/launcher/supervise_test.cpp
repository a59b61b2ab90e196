// SPDX-License-Identifier: MIT
// Supervised runs of the real launcher binary with the test engine: pid-file
// claim, what the engine receives, watchdog and handover modes, the verdicts,
// signal relay, and the launcher's ends before the engine exists.
#include <gtest/gtest.h>

#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>

#include <filesystem>

#include <string>
#include <vector>

#include "support/launcher_harness.h"
#include "support/seccomp.h"
#include "support/tools.h"

namespace {

using namespace orvtest;

#define SKIP_UNLESS_ROOT()                                                                         \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "needs root to run steps as another user";                             \
    } while (0)

// Every signal whose default action would end the launcher: the
// termination, resource and fault groups, the others of that kind, and the
// real-time signals as the C library reports them.
std::vector<int> relayed_signals()
{
    std::vector<int> relayed = {SIGTERM,   SIGQUIT, SIGINT,  SIGHUP,   SIGPIPE, SIGXCPU,
                                SIGXFSZ,   SIGFPE,  SIGABRT, SIGTRAP,  SIGSYS,  SIGILL,
                                SIGSEGV,   SIGBUS,  SIGUSR1, SIGUSR2,  SIGALRM, SIGPROF,
                                SIGVTALRM, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int s = launcher_sigrtmin(); s <= SIGRTMAX; ++s)
        relayed.push_back(s);
    return relayed;
}

// A signal mask of /proc/<pid>/status ("SigBlk", "SigCgt") as bits.
unsigned long long mask_of(pid_t pid, const char *field)
{
    std::string text = status_field(pid, field);
    return text.empty() ? 0 : std::stoull(text, nullptr, 16);
}

unsigned long long bit(int signal_number)
{
    return 1ULL << (signal_number - 1);
}

std::string signal_line(int signal_number, pid_t sender)
{
    return "signal " + std::to_string(signal_number) + " from " + std::to_string(sender);
}

// In a forked child: blocks the signals, then sends the pending ones to
// itself; both survive the exec.
void start_with_signals(std::initializer_list<int> blocked, std::initializer_list<int> pending = {})
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : blocked)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (int s : pending)
        kill(getpid(), s);
}

// In a forked child: a child of its own that the program it executes
// inherits, ending by itself once it gets SIGUSR1 (or by any fatal signal).
void leave_a_stranger()
{
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    if (fork() != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    int got;
    sigwait(&usr1, &got);
    _exit(0);
}

// Makes close_range fail with error in this process and in what it
// executes; false where no filter could be installed.
bool fail_close_range(int error)
{
    return fail_system_call(SYS_close_range, std::nullopt, false, error) &&
           syscall(SYS_close_range, 1000, 1000, 0) == -1 && errno == error;
}

class Supervise : public ::testing::Test {
protected:
    void SetUp() override { become_subreaper(); }

    // Watchdog mode: the launcher has reached its endless sleep.
    static bool watching(Launch &run)
    {
        return eventually([&] {
            return wchan(run.pid()) == kWatchdogWait && fd_target(run.pid(), 1) == "/dev/null";
        });
    }
};

struct VerdictCase {
    const char *svc;
    const char *end;  // the engine's last step
    int status;
};

TEST_F(Supervise, EngineVerdictBecomesTheExitStatusAndThePidFileGoes)
{
    const VerdictCase cases[] = {
        {"global", "exit:0", 0},
        {"global", "exit:3", 1},
        {"global", "kill:9", 1},
        {"global", "kill:15", 1},
        // Handover mode, the engine ending before it took the file over.
        {"global:daemon", "exit:0", 0},
        {"global:daemon", "exit:3", 1},
        {"global:daemon", "kill:9", 1},
    };
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(std::string(c.svc) + " " + c.end);
        Launch run;
        EngineReport report = run.start_engine(engine_run(c.svc, std::string("report,") + c.end));
        ASSERT_TRUE(report.complete);
        EXPECT_EQ(report.ppid, run.pid());
        EXPECT_EQ(run.exit_code(), c.status);
        EXPECT_FALSE(file_exists(run.pidfile()));
    }
}

TEST_F(Supervise, WatchdogRelaysEachSignalToTheEngineAloneAndKeepsRunning)
{
    Launch run;
    // Each signal twice, then one more SIGTERM that lets the engine end.
    const std::vector<int> relayed = relayed_signals();
    int total = 2 * static_cast<int>(relayed.size()) + 1;
    EngineReport report = run.start_engine(engine_run(
        "global", "catch,member,report,signals:" + std::to_string(total) + ",members,exit:0"));
    ASSERT_TRUE(report.complete);
    ASSERT_TRUE(watching(run));
    EXPECT_EQ(read_file(run.pidfile()), record(run.pid()));
    // Signals that end nobody by default are not the engine's business.
    ASSERT_EQ(kill(run.pid(), SIGWINCH), 0);
    ASSERT_EQ(kill(run.pid(), SIGURG), 0);

    for (int s : relayed) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(strsignal(s)) + " round " + std::to_string(round));
            ASSERT_EQ(kill(run.pid(), s), 0);
            // Sent by the launcher; the first must arrive before the second
            // is sent, or the two could merge into one delivery.
            EXPECT_TRUE(run.channel().until("signal ").value_or("") == signal_line(s, run.pid()));
            ASSERT_TRUE(run.running());
        }
    }
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    // A member of the engine's group keeps every signal blocked: anything
    // sent to the group would be pending there.
    std::optional<std::string> pending = run.channel().until("member-pending ");
    EXPECT_EQ(pending.value_or("none"), "member-pending 0");
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_FALSE(file_exists(run.pidfile()));
    EXPECT_FALSE(run.channel().saw(signal_line(SIGWINCH, run.pid())));
    EXPECT_FALSE(run.channel().saw(signal_line(SIGURG, run.pid())));
}

// From the set-up on the launcher installs no handler: it keeps what it
// acts on blocked (the claim's tests see the mask; a signal wait unblocks
// what it waits for while it waits) and takes it in a signal wait, in
// either mode.
TEST_F(Supervise, TakesItsSignalsSynchronouslyInBothModes)
{
    // The sanitizer runtimes catch faults of their own.
    unsigned long long runtime_handlers =
        ORVTEST_SANITIZED ? bit(SIGSEGV) | bit(SIGBUS) | bit(SIGFPE) | bit(SIGILL) | bit(SIGABRT)
                          : 0;
    for (const char *svc : {"global", "global:daemon"}) {
        SCOPED_TRACE(svc);
        Launch run;
        EngineReport report = run.start_engine(engine_run(svc, "report,catch,until:15,exit:0"));
        ASSERT_TRUE(report.complete);
        ASSERT_TRUE(eventually([&] { return wchan(run.pid()) == kWatchdogWait; }));
        EXPECT_EQ(mask_of(run.pid(), "SigCgt") & ~runtime_handlers, 0u);
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.channel().until("signal ").value_or(""), signal_line(SIGTERM, run.pid()));
        EXPECT_EQ(run.exit_code(), 0);
    }
}

// The handover's poll keeps its period while signals are taken in between:
// a signal neither restarts the wait (no poll at all while they keep
// coming) nor cuts it short (a poll for each).
TEST_F(Supervise, HandoverPollKeepsItsPeriodWhileSignalsArrive)
{
    Launch run;
    EngineReport report =
        run.start_engine(engine_run("global:daemon", "report,catch,until:15,exit:0"));
    ASSERT_TRUE(report.complete);
    int polls_seen = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(polls_seen, 0);
    ASSERT_GE(inotify_add_watch(polls_seen, run.pidfile().c_str(), IN_CLOSE_NOWRITE), 0);
    auto drain = [&] {
        long count = 0;
        alignas(struct inotify_event) char events[4096];
        for (ssize_t n; (n = read(polls_seen, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
                ++count;
                at += static_cast<ssize_t>(sizeof *event + event->len);
            }
        }
        return count;
    };
    drain();
    long signals = 0, polls = 0;
    double start = now_seconds();
    while (now_seconds() - start < 1.0) {
        ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
        ASSERT_EQ(run.channel().until("signal ").value_or(""), signal_line(SIGHUP, run.pid()));
        ++signals;
        polls += drain();
    }
    double elapsed = now_seconds() - start;
    polls += drain();
    close(polls_seen);
    EXPECT_GE(polls, 1) << signals << " signals in " << elapsed << " s";
    EXPECT_LE(polls, static_cast<long>(elapsed / 0.2) + 2) << signals << " signals";
    EXPECT_GT(signals, 2 * polls) << "too few signals to tell";
    EXPECT_TRUE(run.running());
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.exit_code(), 0) << "the engine's verdict once SIGTERM was relayed to it";
}

// A watchdog that is killed has no clean-up to run: the engine goes with
// it. After a handover the engine is meant to outlive the launcher.
TEST_F(Supervise, KilledWatchdogTakesTheEngineAlong)
{
    struct Case {
        const char *svc;
        bool engine_survives;
    } cases[] = {{"global", false}, {"global:daemon", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.svc);
        Launch run;
        // The handover's engine never claims the file: the launcher waits.
        EngineReport report = run.start_engine(engine_run(c.svc, "report,catch,until:15,exit:0"));
        ASSERT_TRUE(report.complete);
        ASSERT_TRUE(eventually([&] { return wchan(run.pid()) == kWatchdogWait; }));
        ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
        std::optional<int> launcher = run.wait();
        ASSERT_TRUE(launcher && WIFSIGNALED(*launcher) && WTERMSIG(*launcher) == SIGKILL);
        if (c.engine_survives) {
            // Alive after its parent's end: it still answers a signal.
            ASSERT_EQ(kill(report.pid, SIGTERM), 0);
            EXPECT_EQ(run.channel().until("signal ").value_or(""), signal_line(SIGTERM, getpid()));
        }
        std::optional<int> engine = reap(report.pid);
        ASSERT_TRUE(engine.has_value()) << "the engine runs on";
        if (c.engine_survives) {
            EXPECT_TRUE(WIFEXITED(*engine) && WEXITSTATUS(*engine) == 0) << *engine;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*engine) && WTERMSIG(*engine) == SIGKILL) << *engine;
        }
    }
}

TEST_F(Supervise, WatchdogMovesItsOwnStandardDescriptorsToTheNullDevice)
{
    Launch run;
    EngineReport report = run.start_engine(engine_run("global", "report,catch,until:15,exit:0"));
    ASSERT_TRUE(report.complete);
    ASSERT_TRUE(watching(run));
    std::map<int, std::string> fds = open_fds(run.pid());
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(fds[fd], "/dev/null") << "descriptor " << fd;
    for (const auto &[fd, target] : fds) {
        if (fd > 2) {
            EXPECT_NE(target, "/dev/null") << "descriptor " << fd << " was left open";
        }
    }
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.exit_code(), 0);
}

TEST_F(Supervise, EngineReceivesArgumentsEnvironmentAndAFreshProcessState)
{
    // With a real syslog socket the launcher holds a descriptor of its own
    // that must not reach the engine.
    SyslogCapture capture;
    Launch run;
    LaunchOptions o = engine_run("global", "report,exit:0");
    o.argv0 = "/elsewhere/launcher-copy";
    o.args = {"x", "-v", "two words", ""};
    o.env = {"ORVTEST_MARK=a=b c", "LANG=C.UTF-8"};
    // A descriptor the launcher inherits stays behind like the test's own.
    std::string passed = run.dir() / "passed";
    write_file(passed, "");
    int passed_fd = open(passed.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed_fd, 0);
    o.pass = {{passed_fd, 9}};
    // Ignored and blocked signals of the launcher's own start must not reach
    // the engine.
    o.in_child = [] {
        signal(SIGUSR1, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
    };
    if (orvtest::syslog_capture_available(nullptr) && capture.error().empty())
        send_syslog_to(capture, o);
    EngineReport report = run.start_engine(o);
    close(passed_fd);
    ASSERT_TRUE(report.complete);

    EXPECT_EQ(report.args, (std::vector<std::string>{"orvaned", "x", "-v", "two words", ""}));
    std::vector<std::string> given = run.environment(o);
    EXPECT_EQ(report.env, std::set<std::string>(given.begin(), given.end()));
    EXPECT_EQ(report.sid, report.pid) << "not in a session of its own";
    EXPECT_EQ(report.pgid, report.pid);
    EXPECT_EQ(report.sigmask, 0u);
    EXPECT_TRUE(report.dispositions.empty()) << report.dispositions.front();
    EXPECT_EQ(report.uids, "0 0 0");

    std::map<int, std::string> expected = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_EQ(report.fds, expected);
    EXPECT_EQ(run.exit_code(), 0);
}

TEST_F(Supervise, EmptyArgumentVectorGivesTheEngineTheDaemonNameAlone)
{
    Launch run;
    LaunchOptions o = engine_run("global", "report,exit:0");
    o.argv0 = "";
    EngineReport report = run.start_engine(o);
    ASSERT_TRUE(report.complete);
    EXPECT_EQ(report.args, std::vector<std::string>{"orvaned"});
    EXPECT_EQ(run.exit_code(), 0);
}

TEST_F(Supervise, EngineGetsTheUserIdsLeftAfterThePrivilegeDrop)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-ID copy";
    Launch run;
    // A root-owned set-user-ID copy, run by nobody: the drop leaves nobody's
    // ids, and the engine must not get root's.
    std::string launcher = run.dir() / "orvaned";
    std::string engine_dir = run.dir() / "engine";
    mkdir(engine_dir.c_str(), 0755);
    write_file(launcher, read_file(ORVTEST_LAUNCHER_TEST));
    write_file(engine_dir + "/orvtest-engine", read_file(ORVTEST_ENGINE));
    ASSERT_EQ(chmod(launcher.c_str(), 04755), 0);
    ASSERT_EQ(chmod((engine_dir + "/orvtest-engine").c_str(), 0755), 0);
    LaunchOptions o = engine_run("global", "report,exit:0");
    o.program = launcher;
    o.path_dirs = engine_dir;
    o.uid = 65534;
    o.gid = 65534;
    EngineReport report = run.start_engine(o);
    ASSERT_TRUE(report.complete) << run.err();
    EXPECT_EQ(report.uids, "65534 65534 65534");
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_FALSE(file_exists(run.pidfile()));
}

TEST_F(Supervise, ServiceVariableSelectsTheMode)
{
    struct Case {
        const char *svc;
        bool handover;
    } cases[] = {
        {"global:daemon", true}, {"daemon:global", true},   {"global:daemons", true},
        {"global", false},       {"global:xdaemon", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.svc);
        Launch run;
        EngineReport report =
            run.start_engine(engine_run(c.svc, "report,catch,claim,until:15,exit:0"));
        ASSERT_TRUE(report.complete);
        ASSERT_TRUE(run.channel().until("claimed").has_value());
        // Handover: the launcher leaves. Watchdog: it moves its descriptors
        // to the null device and stays.
        ASSERT_TRUE(
            eventually([&] { return !run.running() || fd_target(run.pid(), 1) == "/dev/null"; }));
        if (c.handover) {
            EXPECT_EQ(run.exit_code(), 0);
            EXPECT_TRUE(alive(report.pid));
            EXPECT_EQ(read_file(run.pidfile()), record(report.pid));
            kill(report.pid, SIGTERM);
        } else {
            EXPECT_TRUE(run.running());
            kill(run.pid(), SIGTERM);
            EXPECT_EQ(run.exit_code(), 0);
        }
    }
}

TEST_F(Supervise, HandoverLeavesTheEngineRunningWithThePidFile)
{
    Launch run;
    EngineReport report =
        run.start_engine(engine_run("global:daemon", "report,catch,claim,until:15,exit:7"));
    ASSERT_TRUE(report.complete);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(read_file(run.pidfile()), record(report.pid));
    EXPECT_TRUE(alive(report.pid));
    EXPECT_NE(std::stoi(status_field(report.pid, "PPid")), run.pid());
    // It goes on in its own session until told to stop.
    ASSERT_EQ(kill(report.pid, SIGTERM), 0);
    std::optional<int> status = reap(report.pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
    EXPECT_EQ(read_file(run.pidfile()), record(report.pid))
        << "the launcher's end touched the file";
}

TEST_F(Supervise, HandoverRelaysSignalsWhileItWaits)
{
    Launch run;
    // The engine claims the file once it has every signal; only that ends
    // the wait.
    const std::vector<int> relayed = relayed_signals();
    EngineReport report = run.start_engine(
        engine_run("global:daemon", "report,catch,signals:" + std::to_string(relayed.size()) +
                                        ",claim,until:15,exit:0"));
    ASSERT_TRUE(report.complete);
    for (int s : relayed) {
        SCOPED_TRACE(strsignal(s));
        ASSERT_EQ(kill(run.pid(), s), 0);
        EXPECT_EQ(run.channel().until("signal ").value_or(""), signal_line(s, run.pid()));
        ASSERT_TRUE(run.running() || s == relayed.back());
    }
    ASSERT_TRUE(run.channel().until("claimed").has_value());
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(read_file(run.pidfile()), record(report.pid));
    kill(report.pid, SIGTERM);
}

TEST_F(Supervise, FileTheEngineTookOverIsLeftAtItsEnd)
{
    // The engine takes the file over right after a poll and ends before the
    // next one, so the launcher learns of it through SIGCHLD.
    Launch run;
    EngineReport report =
        run.start_engine(engine_run("global:daemon", "report,await-poll,claim,exit:3"));
    ASSERT_TRUE(report.complete);
    ASSERT_TRUE(run.channel().until("claimed").has_value());
    EXPECT_EQ(run.exit_code(), 1) << "the engine's verdict";
    EXPECT_EQ(read_file(run.pidfile()), record(report.pid));
}

TEST_F(Supervise, HandoverWaitEndsWhenTheFileStopsNamingTheLauncher)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> change;
        bool file_left;
    } cases[] = {
        {"deleted", [](const std::string &path) { unlink(path.c_str()); }, false},
        {"malformed", [](const std::string &path) { write_file(path, "garbage\n"); }, true},
        {"names another process",
         [](const std::string &path) { write_file(path, record(getpid())); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        EngineReport report =
            run.start_engine(engine_run("global:daemon", "report,catch,until:15,exit:0"));
        ASSERT_TRUE(report.complete);
        // Still polling: the engine has not touched the file.
        ASSERT_TRUE(run.running());
        ASSERT_EQ(read_file(run.pidfile()), record(run.pid()));
        c.change(run.pidfile());
        std::string after = read_file(run.pidfile());
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_TRUE(alive(report.pid)) << "the engine's end, not the file, ended the wait";
        EXPECT_EQ(file_exists(run.pidfile()), c.file_left);
        if (c.file_left) {
            EXPECT_EQ(read_file(run.pidfile()), after) << "released files are left as they are";
        }
        kill(report.pid, SIGTERM);
    }
}

TEST_F(Supervise, StoppedEngineDoesNotEndTheLauncher)
{
    Launch run;
    EngineReport report = run.start_engine(engine_run("global", "report,catch,until:15,exit:3"));
    ASSERT_TRUE(report.complete);
    ASSERT_TRUE(watching(run));
    long asleep = voluntary_switches(run.pid());
    ASSERT_EQ(kill(report.pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return proc_state(report.pid) == 'T'; }));
    // Told of the stop, the launcher has woken and gone to sleep again:
    // back in its own wait, not waiting for the engine's end.
    ASSERT_TRUE(eventually([&] {
        std::string where = wchan(run.pid());
        return voluntary_switches(run.pid()) > asleep &&
               (where == kWatchdogWait || where == "do_wait");
    }));
    EXPECT_EQ(wchan(run.pid()), kWatchdogWait);
    EXPECT_TRUE(run.running());
    EXPECT_EQ(read_file(run.pidfile()), record(run.pid()));
    ASSERT_EQ(kill(report.pid, SIGCONT), 0);
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    // The engine also reports the SIGCONT it caught.
    EXPECT_EQ(run.channel().until("signal 15 ").value_or(""), signal_line(SIGTERM, run.pid()));
    EXPECT_EQ(run.exit_code(), 1) << "the engine's verdict";
    EXPECT_FALSE(file_exists(run.pidfile()));
}

TEST_F(Supervise, HandoverGoesOnAfterANotificationOfNoEnd)
{
    struct Case {
        const char *what;
        std::function<void(pid_t launcher, pid_t engine)> disturb;
    } cases[] = {
        {"engine stopped and continued",
         [](pid_t, pid_t engine) {
             kill(engine, SIGSTOP);
             EXPECT_TRUE(eventually([&] { return proc_state(engine) == 'T'; }));
             kill(engine, SIGCONT);
         }},
        {"stray SIGCHLD", [](pid_t launcher, pid_t) { kill(launcher, SIGCHLD); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        // The engine claims the file only when the test says so.
        EngineReport report = run.start_engine(
            engine_run("global:daemon", "report,catch,until:1,claim,until:15,exit:0"));
        ASSERT_TRUE(report.complete);
        c.disturb(run.pid(), report.pid);
        ASSERT_EQ(kill(report.pid, SIGHUP), 0);
        ASSERT_TRUE(run.channel().until("claimed").has_value());
        EXPECT_EQ(run.exit_code(), 0) << "the launcher did not hand over";
        EXPECT_TRUE(alive(report.pid));
        EXPECT_EQ(read_file(run.pidfile()), record(report.pid));
        kill(report.pid, SIGTERM);
        EXPECT_TRUE(reap(report.pid).has_value());
    }
}

TEST_F(Supervise, EndOfAnInheritedChildLeavesTheEngineSupervised)
{
    struct Case {
        const char *svc;
        const char *steps;
        int stranger_signal;  // SIGUSR1: it exits 0
        int status;
    } cases[] = {
        {"global", "report,catch,until:15,exit:0", SIGKILL, 0},
        {"global", "report,catch,until:15,exit:3", SIGUSR1, 1},
        // Handover: the engine takes the file over at the test's SIGTERM.
        {"global:daemon", "report,catch,until:15,claim,until:2,exit:0", SIGKILL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.svc) + " " + strsignal(c.stranger_signal));
        Launch run;
        LaunchOptions o = engine_run(c.svc, c.steps);
        o.in_child = leave_a_stranger;
        EngineReport report = run.start_engine(o);
        ASSERT_TRUE(report.complete);
        std::set<pid_t> children = children_of(run.pid());
        ASSERT_EQ(children.size(), 2u);
        children.erase(report.pid);
        pid_t stranger = *children.begin();
        run.adopt(stranger);

        ASSERT_EQ(kill(stranger, c.stranger_signal), 0);
        EXPECT_TRUE(eventually([&] { return proc_state(stranger) == 0; }))
            << "the stranger was not reaped";
        EXPECT_TRUE(run.running());
        EXPECT_TRUE(alive(report.pid));
        EXPECT_EQ(read_file(run.pidfile()), record(run.pid()));

        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.exit_code(), c.status);
        if (std::string(c.svc) == "global") {
            EXPECT_FALSE(file_exists(run.pidfile()));
        } else {
            EXPECT_EQ(read_file(run.pidfile()), record(report.pid));
            kill(report.pid, SIGINT);
            EXPECT_TRUE(reap(report.pid).has_value());
        }
    }
}

// The next child of this process is the first of a new pid namespace; at
// the end, children go to the process's own namespace again (once the first
// has ended, no further child could be made in the new one).
class InNewPidNamespace {
public:
    InNewPidNamespace() : own_(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC))
    {
        if (own_ < 0 || unshare(CLONE_NEWPID) != 0)
            error_ = strerror(errno);
    }
    ~InNewPidNamespace()
    {
        if (own_ >= 0 && setns(own_, CLONE_NEWPID) != 0)
            abort();
        if (own_ >= 0)
            close(own_);
    }
    const std::string &error() const { return error_; }

private:
    int own_;
    std::string error_;
};

TEST_F(Supervise, AsPidOneItReapsOrphansAndKeepsSupervising)
{
    InNewPidNamespace namespace_for_children;
    if (!namespace_for_children.error().empty())
        GTEST_SKIP() << "no pid namespace here (needs root): " << namespace_for_children.error();
    Launch run;
    run.start(engine_run("global", "report,catch,orphan,until:1,orphan-end,until:15,exit:3"));
    EngineReport report = read_report(run.channel());
    ASSERT_TRUE(report.complete);
    EXPECT_EQ(report.ppid, 1);
    EXPECT_EQ(read_file(run.pidfile()), record(1));
    ASSERT_TRUE(run.channel().until("orphaned").has_value());
    // The engine and the orphan of its child.
    std::set<pid_t> children = children_of(run.pid());
    ASSERT_EQ(children.size(), 2u);
    pid_t engine = -1;
    for (pid_t child : children) {
        if (inner_pid(child) == report.pid)
            engine = child;
    }
    ASSERT_GT(engine, 0);

    ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
    ASSERT_TRUE(run.channel().until("orphan-exiting").has_value());
    EXPECT_TRUE(eventually([&] { return children_of(run.pid()) == std::set<pid_t>{engine}; }))
        << "the orphan was not reaped";
    EXPECT_TRUE(run.running());
    EXPECT_EQ(read_file(run.pidfile()), record(1));

    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.exit_code(), 1) << "the engine's verdict";
    EXPECT_FALSE(file_exists(run.pidfile()));
}

TEST_F(Supervise, InheritedSignalMaskDoesNotDisableSupervision)
{
    struct Case {
        const char *what;
        std::function<void()> start_state;
        const char *steps;
        int relay;  // sent to the launcher once the engine runs
        int status;
    } cases[] = {
        {"SIGCHLD blocked", [] { start_with_signals({SIGCHLD}); }, "report,exit:3", 0, 1},
        {"SIGTERM blocked", [] { start_with_signals({SIGTERM}); }, "report,catch,until:15,exit:0",
         SIGTERM, 0},
        {"every signal blocked",
         [] {
             start_with_signals({SIGCHLD, SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGPIPE, SIGXCPU,
                                 SIGXFSZ, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGILL, SIGSEGV, SIGBUS,
                                 SIGUSR1, SIGALRM});
         },
         "report,catch,until:3,exit:3", SIGQUIT, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        LaunchOptions o = engine_run("global", c.steps);
        o.in_child = c.start_state;
        EngineReport report = run.start_engine(o);
        ASSERT_TRUE(report.complete);
        EXPECT_EQ(report.sigmask, 0u);
        if (c.relay != 0) {
            ASSERT_EQ(kill(run.pid(), c.relay), 0);
            EXPECT_EQ(run.channel().until("signal ").value_or(""), signal_line(c.relay, run.pid()));
        }
        EXPECT_EQ(run.exit_code(), c.status);
        EXPECT_FALSE(file_exists(run.pidfile()));
    }
}

// A stop request that is pending when the launcher starts ends it before
// any engine: with 0 from another process; a signal its own process raised
// (here before the exec) is no stop request but a failure.
TEST_F(Supervise, PendingInheritedSigtermEndsTheLauncherBeforeAnyEngine)
{
    struct Case {
        const char *what;
        std::function<void()> start_state;
        int status;
    } cases[] = {
        {"sent by another process",
         [] {
             start_with_signals({SIGTERM});
             pid_t target = getpid();
             pid_t sender = fork();
             if (sender == 0)
                 _exit(kill(target, SIGTERM) == 0 ? 0 : 1);
             int status;
             if (waitpid(sender, &status, 0) != sender || status != 0)
                 _exit(125);
         },
         0},
        {"raised by the launcher's own process", [] { start_with_signals({SIGTERM}, {SIGTERM}); },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        LaunchOptions o = engine_run("global", "report,exit:0");
        o.in_child = c.start_state;
        run.start(o);
        EXPECT_EQ(run.exit_code(), c.status);
        EXPECT_FALSE(file_exists(run.pidfile()));
        EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
    }
}

TEST_F(Supervise, DescriptorsLeftOpenByTheCallerReachNeitherLauncherNorEngine)
{
    struct Case {
        const char *what;
        int close_range_error;  // 0: close_range works
    } cases[] = {{"close_range", 0},
                 {"close_range fails with ENOSYS", ENOSYS},
                 {"close_range fails with EPERM", EPERM}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        // The caller holds a lock through the descriptors it leaves open.
        std::string locked = run.dir() / "locked";
        write_file(locked, "");
        int lock_fd = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock_fd, 0);
        ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
        LaunchOptions o = engine_run("global", "report,catch,until:15,exit:0");
        o.pass = {{lock_fd, 3}, {lock_fd, 9}, {lock_fd, 1000}};
        if (c.close_range_error != 0) {
            int error = c.close_range_error;
            o.in_child = [error] {
                if (!fail_close_range(error))
                    _exit(125);
            };
        }
        run.start(o);
        close(lock_fd);
        EngineReport report = run.take_engine(o);
        ASSERT_TRUE(report.complete) << "exit status " << run.exit_code(0.5);
        std::map<int, std::string> null_fds = {
            {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
        EXPECT_EQ(report.fds, null_fds);
        ASSERT_TRUE(watching(run));
        for (const auto &[fd, target] : open_fds(run.pid()))
            EXPECT_NE(target, locked) << "the launcher still holds descriptor " << fd;
        int probe = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the caller's lock is still held";
        close(probe);
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.exit_code(), 0);
    }
}

// The claim of an existing pid file waits, with every signal blocked, while
// another process holds its lock. A signal sent then is taken right after
// the claim, before any engine exists.
class BeforeTheEngine : public Supervise {
protected:
    // Starts the launcher on a pid file whose lock the test holds and waits
    // until the launcher is inside the claim.
    int start_on_locked_file(Launch &run, const std::string &content,
                             const LaunchOptions &o = engine_run("global", "report,exit:0"))
    {
        write_file(run.pidfile(), content);
        int lock_fd = open(run.pidfile().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(lock_fd, LOCK_EX), 0);
        run.start(o);
        char launcher[PATH_MAX];
        EXPECT_NE(realpath(ORVTEST_LAUNCHER_TEST, launcher), nullptr);
        bool inside = eventually([&] {
            // Until the exec, the forked child still holds the test's own
            // descriptor of the file; only the launcher's open counts.
            char exe[PATH_MAX] = {};
            std::string link = "/proc/" + std::to_string(run.pid()) + "/exe";
            if (readlink(link.c_str(), exe, sizeof exe - 1) <= 0 || strcmp(exe, launcher) != 0)
                return false;
            bool has_file = false;
            for (const auto &[fd, target] : open_fds(run.pid()))
                has_file = has_file || target == run.pidfile();
            std::string blocked = status_field(run.pid(), "SigBlk");
            unsigned long long mask = blocked.empty() ? 0 : std::stoull(blocked, nullptr, 16);
            unsigned long long needed =
                1ULL << (SIGTERM - 1) | 1ULL << (SIGCHLD - 1) | 1ULL << (SIGHUP - 1);
            return has_file && (mask & needed) == needed;
        });
        EXPECT_TRUE(inside) << "the launcher never waited for the lock";
        return lock_fd;
    }
};

TEST_F(BeforeTheEngine, SignalDuringTheClaimEndsTheLauncherAndRemovesTheClaimedFile)
{
    struct Case {
        int signal_number;
        int status;
    } cases[] = {{SIGTERM, 0},
                 {SIGHUP, 0},
                 {SIGSEGV, 0},
                 {SIGPIPE, 0},
                 {SIGUSR1, 0},
                 {SIGALRM, 0},
                 {launcher_sigrtmin(), 0},
                 {SIGRTMAX, 0},
                 {SIGCHLD, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        Launch run;
        int lock_fd = start_on_locked_file(run, "");
        ASSERT_EQ(kill(run.pid(), c.signal_number), 0);
        // Let the claim go through: the empty file is taken over.
        close(lock_fd);
        EXPECT_EQ(run.exit_code(), c.status);
        EXPECT_FALSE(file_exists(run.pidfile())) << "the claimed file was left behind";
        EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
    }
}

// The claim's own failure comes first: a stop request that arrived
// meanwhile does not turn it into a clean end.
TEST_F(BeforeTheEngine, SignalWhileTheClaimFailsLeavesTheForeignFile)
{
    Launch run;
    std::string foreign = record(dead_pid());
    int lock_fd = start_on_locked_file(run, foreign);
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    // The lock stays held until the claim gives up.
    EXPECT_EQ(run.exit_code(), 1);
    close(lock_fd);
    EXPECT_EQ(read_file(run.pidfile()), foreign);
    EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
}

// A signal that no other process sent is no stop request. The kernel
// raises SIGIO at the launcher once a descriptor whose owner the test made
// it becomes readable: that ends it with 1.
TEST_F(BeforeTheEngine, KernelRaisedSignalDuringTheClaimEndsTheLauncherWithOne)
{
    Launch run;
    int lock_fd = start_on_locked_file(run, "");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETOWN, run.pid()), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK), 0);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    EXPECT_TRUE(eventually([&] {
        return ((mask_of(run.pid(), "ShdPnd") | mask_of(run.pid(), "SigPnd")) & bit(SIGIO)) != 0;
    })) << "SIGIO never reached the launcher";
    close(ends[0]);
    close(ends[1]);
    close(lock_fd);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_FALSE(file_exists(run.pidfile())) << "the claimed file was left behind";
    EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
}

// A sender in an ancestor pid namespace shows as si_pid 0: another
// process, whose SIGTERM is a stop request. (The launcher is process 1 of
// its namespace, which takes from outside only what it does not leave to
// the default action: the blocked signal is queued.)
TEST_F(BeforeTheEngine, SignalFromAnAncestorPidNamespaceIsAStopRequest)
{
    InNewPidNamespace namespace_for_children;
    if (!namespace_for_children.error().empty())
        GTEST_SKIP() << "no pid namespace here (needs root): " << namespace_for_children.error();
    Launch run;
    int lock_fd = start_on_locked_file(run, "");
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    close(lock_fd);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_FALSE(file_exists(run.pidfile())) << "the claimed file was left behind";
    EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
}

TEST_F(BeforeTheEngine, InheritedChildEndingDuringTheClaimIsReapedAndTheEngineStarts)
{
    Launch run;
    LaunchOptions o = engine_run("global", "report,catch,until:15,exit:0");
    o.in_child = leave_a_stranger;
    int lock_fd = start_on_locked_file(run, "", o);
    std::set<pid_t> children = children_of(run.pid());
    ASSERT_EQ(children.size(), 1u);
    pid_t stranger = *children.begin();
    run.adopt(stranger);
    ASSERT_EQ(kill(stranger, SIGKILL), 0);
    // Every signal is blocked in the claim: the stranger waits as a zombie.
    ASSERT_TRUE(eventually([&] { return proc_state(stranger) == 'Z'; }));
    close(lock_fd);
    EngineReport report = run.take_engine(o);
    ASSERT_TRUE(report.complete) << "no engine; exit status " << run.exit_code(0.5);
    EXPECT_EQ(proc_state(stranger), 0) << "the stranger was not reaped";
    EXPECT_EQ(read_file(run.pidfile()), record(run.pid()));
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_FALSE(file_exists(run.pidfile()));
}

// A fault of the launcher's own that no mask holds back (the kernel
// unblocks it) ends it by its default action, never as a stop request.
TEST_F(Supervise, FaultBeforeTheEngineEndsTheLauncherByItsDefaultAction)
{
    Launch run;
    LaunchOptions o = engine_run("global", "report,exit:0");
    // The socket of openlog, after the supervision set-up has blocked
    // SIGSYS and outside any bracket of the library's.
    o.in_child = [] {
        if (!trap_system_call(SYS_socket))
            _exit(125);
    };
    o.rlimits = {{RLIMIT_CORE, 0}};
    run.start(o);
    std::optional<int> status = run.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS) << "wait status " << *status;
    EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
}

// As the first process of a pid namespace the launcher's end after a
// handover would end the namespace and kill the engine with it.
TEST_F(Supervise, HandoverModeIsRefusedAsProcessOne)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    SyslogCapture no_syslog(SyslogSocket::Missing);
    ASSERT_EQ(no_syslog.error(), "");
    InNewPidNamespace namespace_for_children;
    if (!namespace_for_children.error().empty())
        GTEST_SKIP() << "no pid namespace here: " << namespace_for_children.error();
    Launch run;
    LaunchOptions o = engine_run("global:daemon", "report,claim,exit:0");
    send_syslog_to(no_syslog, o);
    run.start(o);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err(), "handover mode cannot run as process 1\n");
    EXPECT_FALSE(file_exists(run.pidfile()));
    EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
}

// A record of a dead process, and one out of the range of process ids,
// which names no process (cut to 32 bits it would read as pid 1, alive).
TEST_F(Supervise, StalePidFileIsTakenOver)
{
    for (const std::string &stale :
         {record(dead_pid()), std::string("4294967297\n"), std::string("2147483648\n")}) {
        SCOPED_TRACE(stale);
        Launch run;
        write_file(run.pidfile(), stale);
        EngineReport report =
            run.start_engine(engine_run("global", "report,catch,until:15,exit:0"));
        ASSERT_TRUE(report.complete) << "exit status " << run.exit_code(0.5);
        EXPECT_EQ(read_file(run.pidfile()), record(run.pid()));
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_FALSE(file_exists(run.pidfile()));
    }
}

TEST_F(Supervise, MissingEngineEndsWithOneAndRemovesThePidFile)
{
    Launch run;
    LaunchOptions o = engine_run("global", "report,exit:0");
    o.path_dirs = run.dir() / "empty";
    run.start(o);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_FALSE(file_exists(run.pidfile()));
    EXPECT_EQ(run.channel().next(0.3), std::nullopt) << "an engine was started";
}

TEST_F(Supervise, EmptyPidFilePathTouchesNoFileInEitherMode)
{
    // The variant must not know of any pid file, or a run could touch the
    // system's. Its debugging data is left out: those bytes may spell
    // ".pid" by chance.
    TempDir stripped;
    RunResult strip =
        run_tool({"objcopy", "--strip-debug", ORVTEST_LAUNCHER_NOPID, stripped / "orvaned"});
    ASSERT_EQ(strip.exit_code(), 0) << strip.err;
    ASSERT_EQ(read_file(stripped / "orvaned").find(".pid"), std::string::npos);
    for (const char *svc : {"global", "global:daemon"}) {
        SCOPED_TRACE(svc);
        Launch run;
        LaunchOptions o = engine_run(svc, "report,catch,until:15,exit:0");
        o.program = ORVTEST_LAUNCHER_NOPID;
        EngineReport report = run.start_engine(o);
        ASSERT_TRUE(report.complete);
        if (std::string(svc) == "global:daemon") {
            // Ends right after the spawn; the engine runs on.
            EXPECT_EQ(run.exit_code(), 0);
            EXPECT_TRUE(alive(report.pid));
            kill(report.pid, SIGTERM);
            EXPECT_TRUE(reap(report.pid).has_value());
        } else {
            ASSERT_TRUE(watching(run));
            kill(run.pid(), SIGTERM);
            EXPECT_EQ(run.exit_code(), 0);
        }
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(run.dir().path()))
            names.insert(entry.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"report", "launcher.out", "launcher.err"}));
    }
}

TEST_F(Supervise, RunsWithStandardDescriptorsClosed)
{
    const std::set<int> closings[] = {{0}, {1}, {2}, {0, 1, 2}};
    for (const std::set<int> &closed : closings) {
        for (const char *svc : {"global", "global:daemon"}) {
            std::string label = std::string(svc) + " closed";
            for (int fd : closed)
                label += " " + std::to_string(fd);
            SCOPED_TRACE(label);
            Launch run;
            LaunchOptions o = engine_run(svc, "report,catch,claim,until:15,exit:0");
            o.closed = closed;
            EngineReport report = run.start_engine(o);
            ASSERT_TRUE(report.complete);
            std::map<int, std::string> null_fds = {
                {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
            EXPECT_EQ(report.fds, null_fds);
            ASSERT_TRUE(run.channel().until("claimed").has_value());
            if (std::string(svc) == "global:daemon") {
                EXPECT_EQ(run.exit_code(), 0);
                EXPECT_EQ(read_file(run.pidfile()), record(report.pid));
                kill(report.pid, SIGTERM);
                EXPECT_TRUE(reap(report.pid).has_value());
            } else {
                ASSERT_TRUE(watching(run));
                std::map<int, std::string> fds = open_fds(run.pid());
                for (int fd = 0; fd < 3; ++fd)
                    EXPECT_EQ(fds[fd], "/dev/null") << "launcher descriptor " << fd;
                kill(run.pid(), SIGTERM);
                EXPECT_EQ(run.channel().until("signal ").value_or(""),
                          signal_line(SIGTERM, run.pid()));
                EXPECT_EQ(run.exit_code(), 0);
                EXPECT_FALSE(file_exists(run.pidfile()));
            }
        }
    }
}

// Pid-file and spawn failures as the launcher reports them in syslog.
class SupervisePidFileOutcomes : public Supervise {
protected:
    void SetUp() override
    {
        Supervise::SetUp();
        ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
        ASSERT_EQ(capture.error(), "");
    }

    // Runs a launcher to its end with the given options; its messages.
    std::vector<SyslogMessage> run_to_end(Launch &run, LaunchOptions o, int *status)
    {
        send_syslog_to(capture, o);
        run.start(o);
        *status = run.exit_code();
        return messages_of(capture.messages(), run.pid());
    }

    // The launcher and engine copied to where nobody can run them, and the
    // run's directory given to nobody.
    LaunchOptions as_nobody(Launch &run, const std::string &steps)
    {
        LaunchOptions o = engine_run("global", steps);
        o.program = copy_program(ORVTEST_LAUNCHER_TEST, run.dir() / "orvaned");
        std::string engines = run.dir() / "engines";
        mkdir(engines.c_str(), 0755);
        copy_program(ORVTEST_ENGINE, engines + "/orvtest-engine");
        o.path_dirs = engines;
        o.uid = 65534;
        o.gid = 65534;
        return o;
    }

    // No process more for this user: the fork fails with EAGAIN.
    static void without_processes(LaunchOptions &o)
    {
        o.rlimits = {{RLIMIT_NPROC, 0}};
        // LeakSanitizer needs a thread of its own at the exit, which the
        // limit forbids too.
        if (ORVTEST_SANITIZED)
            o.env.push_back("LSAN_OPTIONS=detect_leaks=0");
    }

    SyslogCapture capture;
};

TEST_F(SupervisePidFileOutcomes, SecondLauncherIsRefusedAndLeavesTheFirstOnesFile)
{
    Launch first;
    EngineReport report = first.start_engine(engine_run("global", "report,catch,until:15,exit:0"));
    ASSERT_TRUE(report.complete);
    std::string held = read_file(first.pidfile());
    ASSERT_EQ(held, record(first.pid()));

    // The second runs in the same directory: the same pid file.
    Launch second;
    LaunchOptions o = engine_run("global", "report,exit:0");
    o.program = "/bin/sh";
    o.argv0 = "sh";
    o.args = {"-c", "cd \"$0\" && exec \"$1\"", first.dir().path(), ORVTEST_LAUNCHER_TEST};
    int status;
    std::vector<SyslogMessage> mine = run_to_end(second, o, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].text, "creation of pid file \"orvaned.pid\" failed with 16");
    EXPECT_EQ(mine[0].severity, LOG_ERR);
    EXPECT_EQ(mine[0].facility, LOG_LPR);
    EXPECT_EQ(read_file(first.pidfile()), held);
    EXPECT_EQ(second.channel().next(0.3), std::nullopt) << "the second one started an engine";

    EXPECT_TRUE(first.running());
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.exit_code(), 0);
}

// A pid file the launcher may not write is another instance's only while
// it names a living process: that ends the launcher with 0 and a notice.
// Any other such file no start would ever take over: a failure, reported,
// and the file is left.
TEST_F(SupervisePidFileOutcomes, UnwritablePidFileEndsWithZeroOnlyWhileItNamesARunningProcess)
{
    SKIP_UNLESS_ROOT();
    LivingProcess holder;
    struct Case {
        const char *what;
        std::string content;
        mode_t mode;
        int status;
        std::string message;
        int severity;
    } cases[] = {
        {"names a running process", record(holder.pid()), 0644, 0,
         "pid file \"orvaned.pid\" names running process " + std::to_string(holder.pid()),
         LOG_NOTICE},
        {"names a process that has ended", record(dead_pid()), 0644, 1,
         "creation of pid file \"orvaned.pid\" failed with 13", LOG_ERR},
        {"empty", "", 0644, 1, "creation of pid file \"orvaned.pid\" failed with 13", LOG_ERR},
        {"unreadable", record(holder.pid()), 0600, 1,
         "creation of pid file \"orvaned.pid\" failed with 13", LOG_ERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        LaunchOptions o = as_nobody(run, "report,exit:0");
        write_file(run.pidfile(), c.content);
        chmod(run.pidfile().c_str(), c.mode);
        int status;
        std::vector<SyslogMessage> mine = run_to_end(run, o, &status);
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].text, c.message);
        EXPECT_EQ(mine[0].severity, c.severity);
        EXPECT_EQ(read_file(run.pidfile()), c.content);
        EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
    }
}

// The launcher's own write past the file-size limit raises SIGXFSZ at it:
// no stop request, and the claim's failure is what it reports.
TEST_F(SupervisePidFileOutcomes, FileSizeLimitIsReportedAsTheFailedClaim)
{
    Launch run;
    LaunchOptions o = engine_run("global", "report,exit:0");
    o.rlimits = {{RLIMIT_FSIZE, 0}};
    int status;
    std::vector<SyslogMessage> mine = run_to_end(run, o, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].text,
              "creation of pid file \"orvaned.pid\" failed with " + std::to_string(EFBIG));
    EXPECT_FALSE(file_exists(run.pidfile())) << "the file the claim made was left";
    EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
}

TEST_F(SupervisePidFileOutcomes, UnwritableDirectoryIsReportedWithThirteen)
{
    SKIP_UNLESS_ROOT();
    Launch run;
    LaunchOptions o = as_nobody(run, "report,exit:0");
    chmod(run.dir().path().c_str(), 0755);
    int status;
    std::vector<SyslogMessage> mine = run_to_end(run, o, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].text, "creation of pid file \"orvaned.pid\" failed with 13");
    EXPECT_FALSE(file_exists(run.pidfile()));
}

TEST_F(SupervisePidFileOutcomes, FailedSpawnIsReportedAndRemovesThePidFile)
{
    SKIP_UNLESS_ROOT();
    Launch run;
    LaunchOptions o = as_nobody(run, "report,exit:0");
    without_processes(o);
    int status;
    std::vector<SyslogMessage> mine = run_to_end(run, o, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].text, "pspawn() failed with " + std::to_string(EAGAIN));
    EXPECT_EQ(mine[0].severity, LOG_ERR);
    EXPECT_EQ(run.err(), "") << "with syslog there, the message goes there alone";
    EXPECT_FALSE(file_exists(run.pidfile()));
}

TEST_F(SupervisePidFileOutcomes, FailuresShowOnStandardErrorWhereSyslogCannotBeReached)
{
    SKIP_UNLESS_ROOT();
    enum Failure { kBusyPidFile, kFailedSpawn, kMissingEngine };
    struct Case {
        const char *what;
        SyslogSocket socket;
        Failure failure;
    } cases[] = {
        {"no /dev/log, busy pid file", SyslogSocket::Missing, kBusyPidFile},
        {"no /dev/log, failed spawn", SyslogSocket::Missing, kFailedSpawn},
        {"no /dev/log, missing engine", SyslogSocket::Missing, kMissingEngine},
        {"nothing behind /dev/log, busy pid file", SyslogSocket::Refusing, kBusyPidFile},
        {"nothing behind /dev/log, failed spawn", SyslogSocket::Refusing, kFailedSpawn},
        {"nothing behind /dev/log, missing engine", SyslogSocket::Refusing, kMissingEngine},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SyslogCapture unreachable(c.socket);
        ASSERT_EQ(unreachable.error(), "");
        Launch run;
        LaunchOptions o;
        std::string message, foreign = record(getpid());
        if (c.failure == kFailedSpawn) {
            o = as_nobody(run, "report,exit:0");
            without_processes(o);
            message = "pspawn() failed with " + std::to_string(EAGAIN);
        } else if (c.failure == kMissingEngine) {
            o = engine_run("global", "report,exit:0");
            o.path_dirs = run.dir() / "empty";
            message = "execvp(orvtest-engine) failed with 2";
        } else {
            o = engine_run("global", "report,exit:0");
            write_file(run.pidfile(), foreign);
            message = "creation of pid file \"orvaned.pid\" failed with 16";
        }
        send_syslog_to(unreachable, o);
        run.start(o);
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_EQ(run.err(), message + "\n");
        EXPECT_EQ(run.out(), "");
        if (c.failure == kBusyPidFile) {
            EXPECT_EQ(read_file(run.pidfile()), foreign);
        } else {
            EXPECT_FALSE(file_exists(run.pidfile()));
        }
        EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
    }
}

TEST_F(SupervisePidFileOutcomes, MissingEngineIsReportedByTheLauncher)
{
    Launch run;
    LaunchOptions o = engine_run("global", "report,exit:0");
    o.path_dirs = run.dir() / "empty";
    send_syslog_to(capture, o);
    run.start(o);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_FALSE(file_exists(run.pidfile()));
    std::vector<SyslogMessage> all = capture.messages();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].pid, run.pid()) << "no child is started to report it";
    EXPECT_EQ(all[0].text, "execvp(orvtest-engine) failed with 2");
    EXPECT_EQ(all[0].severity, LOG_ERR);
    EXPECT_EQ(all[0].identity, "orvaned");
    EXPECT_EQ(all[0].facility, LOG_LPR);
}

}  // namespace
