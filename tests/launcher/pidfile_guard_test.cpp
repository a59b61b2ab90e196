// SPDX-License-Identifier: MIT
// The launcher's pid file where the world is hostile: links and other nodes
// that are no regular file at its path, a start race lost between the
// create and the lock, a successor's file at a watchdog's end, and a stale
// record that holds the launcher's own id (PID 1 of a container, a service
// script that writes the id before it executes the launcher).
#include <gtest/gtest.h>

#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include "support/launcher_harness.h"

namespace {

using namespace orvtest;

const char kBusyMessage[] = "creation of pid file \"orvaned.pid\" failed with 16";

// The engine catches signals before it reports, so a SIGTERM sent once it
// has reported ends it with status 0, never by the default action.
const char kUntilTerm[] = "catch,report,until:15,exit:0";

std::string creation_failed(int error)
{
    return "creation of pid file \"orvaned.pid\" failed with " + std::to_string(error);
}

// The same run started in owner's directory, on owner's pid file; its
// engine still reports to its own channel.
LaunchOptions beside(const Launch &owner, LaunchOptions o)
{
    std::string dir = owner.dir().path();
    std::function<void()> before = o.in_child;
    o.in_child = [dir, before] {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        if (before)
            before();
    };
    return o;
}

std::vector<std::string> texts(const std::vector<SyslogMessage> &messages)
{
    std::vector<std::string> found;
    for (const SyslogMessage &m : messages)
        found.push_back(m.text);
    return found;
}

// The only child of parent once it runs program (not the forked copy of
// parent before its exec); -1 until then.
pid_t child_running(pid_t parent, const std::string &program)
{
    char wanted[PATH_MAX];
    if (realpath(program.c_str(), wanted) == nullptr)
        return -1;
    std::set<pid_t> children = children_of(parent);
    if (children.size() != 1 || proc_link(*children.begin(), "exe") != wanted)
        return -1;
    return *children.begin();
}

class PidFileGuard : public ::testing::Test {
protected:
    void SetUp() override { become_subreaper(); }

    // Waits until the launcher has ended or its engine has reported, so a
    // launcher that wrongly got going fails the test at once instead of
    // after the bound. The exit status, or -1 if it still runs.
    // The channel is only polled, so the report stays there to be read.
    static int end_or_engine(Launch &run)
    {
        eventually([&] {
            struct pollfd report = {run.channel().fd(), POLLIN, 0};
            return !run.running() || !run.channel().seen().empty() || poll(&report, 1, 0) > 0;
        });
        return run.running() ? -1 : run.exit_code();
    }

    // After the launcher's end: whether it started an engine. An engine
    // reports as soon as it runs; one that had not yet done so (or had not
    // yet executed) has become the test's child and carries the channel.
    static bool started_an_engine(Launch &run)
    {
        if (!run.channel().seen().empty() || run.channel().next(0.2).has_value())
            return true;
        for (pid_t p : children_of(getpid())) {
            if (p != run.pid() &&
                proc_text(p, "environ").find("ORVTEST_REPORT=" + run.channel().path()) !=
                    std::string::npos)
                return true;
        }
        return false;
    }
};

// Runs whose messages are read from syslog.
class PidFileGuardSyslog : public PidFileGuard {
protected:
    void SetUp() override
    {
        PidFileGuard::SetUp();
        ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
        ASSERT_EQ(capture.error(), "");
    }

    std::vector<std::string> messages_of_launcher(pid_t pid)
    {
        return texts(messages_of(capture.messages(), pid));
    }

    // One more launcher on owner's pid file: refused with EBUSY, no engine.
    void expect_refused_beside(const Launch &owner)
    {
        Launch third;
        LaunchOptions o = beside(owner, engine_run("global", kUntilTerm));
        send_syslog_to(capture, o);
        third.start(o);
        EXPECT_EQ(end_or_engine(third), 1) << "a further launcher was not refused";
        EXPECT_FALSE(started_an_engine(third)) << "a second engine runs";
        EXPECT_EQ(messages_of_launcher(third.pid()), std::vector<std::string>{kBusyMessage});
    }

    SyslogCapture capture;
};

// What stands at a path, to see that the launcher left it as it was.
struct Node {
    bool exists = false;
    mode_t type = 0;
    ino_t inode = 0;
    dev_t rdev = 0;
    std::string link;

    static Node at(const std::string &path)
    {
        Node n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return n;
        n.exists = true;
        n.type = st.st_mode & S_IFMT;
        n.inode = st.st_ino;
        n.rdev = st.st_rdev;
        char target[PATH_MAX];
        ssize_t size = readlink(path.c_str(), target, sizeof target);
        if (size > 0)
            n.link.assign(target, static_cast<size_t>(size));
        return n;
    }

    bool operator==(const Node &) const = default;
};

TEST_F(PidFileGuardSyslog, NodeThatIsNoRegularFileIsRefusedAndLeftInPlace)
{
    // 72 bytes that a write through a link at the pid path would destroy.
    const std::string precious =
        "precious data that no pid-file claim may touch, even as root: 0123456789";
    ASSERT_EQ(precious.size(), 72u);
    struct Case {
        const char *what;
        std::function<int(const Launch &)> make;  // 0, or the errno of a failed make
        int error;
    } cases[] = {
        {"symbolic link to a regular file",
         [&](const Launch &run) {
             write_file(run.dir() / "victim", precious);
             return symlink("victim", run.pidfile().c_str()) == 0 ? 0 : errno;
         },
         ELOOP},
        // The exclusive create sees that it exists, the plain open that it
        // does not: the old create went round for ever with every signal
        // blocked.
        {"dangling symbolic link",
         [](const Launch &run) {
             return symlink("nowhere", run.pidfile().c_str()) == 0 ? 0 : errno;
         },
         ELOOP},
        // Opens, locks and then blocks in read for ever without a writer.
        {"FIFO",
         [](const Launch &run) { return mkfifo(run.pidfile().c_str(), 0644) == 0 ? 0 : errno; },
         EACCES},
        // The null device's numbers: opens, locks, reads as empty and would
        // take the record.
        {"character device",
         [](const Launch &run) {
             return mknod(run.pidfile().c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0 ? 0 : errno;
         },
         EACCES},
        {"directory",
         [](const Launch &run) { return mkdir(run.pidfile().c_str(), 0755) == 0 ? 0 : errno; },
         EISDIR},
        // A second name of the victim: the old claim took its 72 bytes for
        // a stale record and cut them to the launcher's 11.
        {"hard link to a regular file",
         [&](const Launch &run) {
             write_file(run.dir() / "victim", precious);
             return link((run.dir() / "victim").c_str(), run.pidfile().c_str()) == 0 ? 0 : errno;
         },
         EMLINK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        int made = c.make(run);
        if (made == EPERM) {
            printf("%s: cannot be made here, left out\n", c.what);
            continue;
        }
        ASSERT_EQ(made, 0) << strerror(made);
        Node before = Node::at(run.pidfile());
        LaunchOptions o = engine_run("global", kUntilTerm);
        send_syslog_to(capture, o);
        run.start(o);
        // Bounded: the old launcher hung in two of these cases.
        EXPECT_EQ(end_or_engine(run), 1)
            << "still running: state " << proc_state(run.pid()) << " in " << wchan(run.pid())
            << ", blocked " << status_field(run.pid(), "SigBlk");
        EXPECT_FALSE(started_an_engine(run));
        EXPECT_EQ(messages_of_launcher(run.pid()),
                  std::vector<std::string>{creation_failed(c.error)});
        EXPECT_TRUE(Node::at(run.pidfile()) == before)
            << "the node at the pid path was replaced or removed";
        if (file_exists(run.dir() / "victim")) {
            EXPECT_EQ(read_file(run.dir() / "victim"), precious) << "written through the link";
        }
    }
}

TEST_F(PidFileGuard, HandoverPollOfANodeThatIsNoRegularFileEndsTheWait)
{
    Launch run;
    EngineReport report = run.start_engine(engine_run("global:daemon", kUntilTerm));
    ASSERT_TRUE(report.complete);
    ASSERT_TRUE(run.running());
    ASSERT_EQ(read_file(run.pidfile()), orvtest::record(run.pid()));
    // A FIFO without a writer, put in place at once so that no poll sees
    // the path missing: a blocking open would never return.
    std::string fifo = run.dir() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(rename(fifo.c_str(), run.pidfile().c_str()), 0);
    ASSERT_EQ(run.exit_code(), 0) << "the poll hangs in " << wchan(run.pid());
    EXPECT_TRUE(alive(report.pid)) << "the engine's end, not the poll, ended the wait";
    struct stat st;
    EXPECT_TRUE(lstat(run.pidfile().c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    kill(report.pid, SIGTERM);
    EXPECT_TRUE(reap(report.pid).has_value());
}

TEST_F(PidFileGuard, PidPathThroughALinkedDirectoryKeepsWorking)
{
    // The variant's path is "linked-run/orvaned.pid", and linked-run is a
    // link to the run's directory, as /var/run is one to /run.
    for (const char *svc : {"global", "global:daemon"}) {
        SCOPED_TRACE(svc);
        bool handover = std::string(svc) == "global:daemon";
        Launch run;
        ASSERT_EQ(symlink(run.dir().path().c_str(), (run.dir() / "linked-run").c_str()), 0);
        LaunchOptions o =
            engine_run(svc, handover ? "catch,report,claim,until:15,exit:0" : kUntilTerm);
        o.program = ORVTEST_LAUNCHER_LINKDIR;
        EngineReport report = run.start_engine(o);
        ASSERT_TRUE(report.complete) << "created through the link: " << file_exists(run.pidfile());
        if (handover) {
            // The engine took over the launcher's record; the poll read the
            // file through the link.
            ASSERT_TRUE(run.channel().until("claimed").has_value());
            EXPECT_EQ(run.exit_code(), 0);
            EXPECT_EQ(read_file(run.pidfile()), orvtest::record(report.pid));
            kill(report.pid, SIGTERM);
            EXPECT_TRUE(reap(report.pid).has_value());
        } else {
            EXPECT_EQ(read_file(run.pidfile()), orvtest::record(run.pid()));
            kill(run.pid(), SIGTERM);
            EXPECT_EQ(run.exit_code(), 0);
            EXPECT_FALSE(file_exists(run.pidfile()))
                << "the clean-up did not remove the file through the link";
        }
        EXPECT_EQ(Node::at(run.dir() / "linked-run").link, run.dir().path());
    }
}

TEST_F(PidFileGuardSyslog, StartRaceLostBetweenCreateAndLockLeavesTheWinnersFile)
{
    const char strace[] = "/usr/bin/strace";
    if (access(strace, X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    // Launcher a makes the empty file and stops at its first lock. An
    // injected signal alone would stop it on the way out of the flock, with
    // the lock already taken; an injected EINTR, which the create retries,
    // stops it before, and lets it lock once continued.
    Launch a;
    LaunchOptions oa = engine_run("global", kUntilTerm);
    oa.program = strace;
    oa.argv0 = "strace";
    oa.args = {"-o",          "/dev/null", "-e",
               "trace=flock", "-e",        "inject=flock:error=EINTR:signal=SIGSTOP:when=1"};
    // LeakSanitizer cannot check a traced process and would fail its exit.
    if (ORVTEST_SANITIZED)
        oa.args.insert(oa.args.end(), {"-E", "LSAN_OPTIONS=detect_leaks=0"});
    oa.args.push_back(ORVTEST_LAUNCHER_TEST);
    send_syslog_to(capture, oa);
    a.start(oa);
    pid_t a_launcher = -1;
    bool stalled = eventually([&] {
        a_launcher = child_running(a.pid(), ORVTEST_LAUNCHER_TEST);
        char state = a_launcher > 0 ? proc_state(a_launcher) : 0;
        if (state != 't' && state != 'T')
            return false;
        bool holds_file = false;
        for (const auto &[fd, target] : open_fds(a_launcher))
            holds_file = holds_file || target == a.pidfile();
        struct stat st;
        return holds_file && stat(a.pidfile().c_str(), &st) == 0 && st.st_size == 0;
    });
    ASSERT_TRUE(stalled) << "launcher a never stopped with its new empty file";
    {
        // Stopped before its lock, not while holding it.
        int probe = open(a.pidfile().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "launcher a stopped with the lock held";
        close(probe);
    }

    Launch b;
    LaunchOptions ob = beside(a, engine_run("global", kUntilTerm));
    send_syslog_to(capture, ob);
    EngineReport report = b.start_engine(ob);
    ASSERT_TRUE(report.complete) << "launcher b did not take the empty file over";
    ASSERT_EQ(read_file(a.pidfile()), orvtest::record(b.pid()));
    char state = proc_state(a_launcher);
    ASSERT_TRUE(state == 't' || state == 'T')
        << "launcher a went on before it was let go: " << state;

    ASSERT_EQ(kill(a_launcher, SIGCONT), 0);
    EXPECT_EQ(end_or_engine(a), 1) << "the tracer passes on the launcher's status";
    EXPECT_FALSE(started_an_engine(a));
    EXPECT_EQ(messages_of_launcher(a_launcher), std::vector<std::string>{kBusyMessage});
    EXPECT_EQ(read_file(a.pidfile()), orvtest::record(b.pid()))
        << "the loser removed the winner's file";

    expect_refused_beside(a);
    EXPECT_TRUE(b.running());
    kill(b.pid(), SIGTERM);
    EXPECT_EQ(b.exit_code(), 0);
    EXPECT_FALSE(file_exists(a.pidfile()));
}

TEST_F(PidFileGuardSyslog, WatchdogEndLeavesTheFileOfASuccessor)
{
    Launch a;
    EngineReport a_engine = a.start_engine(engine_run("global", kUntilTerm));
    ASSERT_TRUE(a_engine.complete);
    ASSERT_EQ(read_file(a.pidfile()), orvtest::record(a.pid()));
    // Removed from outside; a successor then makes the path its own.
    ASSERT_EQ(unlink(a.pidfile().c_str()), 0);
    Launch b;
    LaunchOptions ob = beside(a, engine_run("global", kUntilTerm));
    send_syslog_to(capture, ob);
    EngineReport b_engine = b.start_engine(ob);
    ASSERT_TRUE(b_engine.complete);
    ASSERT_EQ(read_file(a.pidfile()), orvtest::record(b.pid()));

    ASSERT_EQ(kill(a.pid(), SIGTERM), 0);
    EXPECT_EQ(a.exit_code(), 0) << "the engine's verdict";
    EXPECT_FALSE(alive(a_engine.pid));
    EXPECT_EQ(read_file(a.pidfile()), orvtest::record(b.pid()))
        << "the successor's file was removed";

    expect_refused_beside(a);
    EXPECT_TRUE(b.running());
    kill(b.pid(), SIGTERM);
    EXPECT_EQ(b.exit_code(), 0);
    EXPECT_FALSE(file_exists(a.pidfile()));
}

// Whether this process may make a pid namespace; why not, otherwise.
bool pid_namespace_available(std::string *why_not)
{
    if (access("/usr/bin/unshare", X_OK) != 0) {
        *why_not = "unshare is not installed";
        return false;
    }
    int verdict =
        code_in_child([] { return unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : errno; });
    if (verdict == 0)
        return true;
    *why_not = std::string("no pid namespace: ") +
               strerror(verdict > 0 && verdict < 256 ? verdict : EINVAL);
    return false;
}

TEST_F(PidFileGuard, LauncherAsPidOneTakesOverTheFileOfItsCrashedPredecessor)
{
    std::string why;
    if (!pid_namespace_available(&why))
        GTEST_SKIP() << why;
    Launch run;
    // The record of the container's launcher before the crash.
    write_file(run.pidfile(), orvtest::record(1));
    LaunchOptions o = engine_run("global", kUntilTerm);
    o.program = "/usr/bin/unshare";
    o.argv0 = "unshare";
    o.args = {"--pid", "--fork", "--mount-proc", "--kill-child", ORVTEST_LAUNCHER_TEST};
    run.start(o);
    pid_t launcher = -1;
    eventually([&] {
        return (launcher = child_running(run.pid(), ORVTEST_LAUNCHER_TEST)) > 0 || !run.running();
    });
    ASSERT_EQ(end_or_engine(run), -1) << "the launcher refused its own id";
    EngineReport report = read_report(run.channel());
    ASSERT_TRUE(report.complete);
    ASSERT_GT(launcher, 0);
    EXPECT_EQ(status_field(launcher, "NSpid"), std::to_string(launcher) + "\t1");
    EXPECT_EQ(report.ppid, 1);
    EXPECT_EQ(read_file(run.pidfile()), orvtest::record(1));

    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_FALSE(file_exists(run.pidfile()));
}

TEST_F(PidFileGuard, ServiceScriptThatWritesTheLaunchersIdBeforeExecStartsIt)
{
    // Either way the process that wrote its id into the file becomes the
    // launcher by exec, so the file names the launcher from the start.
    struct Case {
        const char *what;
        std::function<void(const Launch &, LaunchOptions &)> wrap;
    } cases[] = {
        {"shell",
         [](const Launch &, LaunchOptions &o) {
             o.program = "/bin/sh";
             o.argv0 = "sh";
             o.args = {"-c", "echo $$ > orvaned.pid && exec \"$0\"", ORVTEST_LAUNCHER_TEST};
         }},
        {"start-stop-daemon --make-pidfile",
         [](const Launch &run, LaunchOptions &o) {
             o.program = "/usr/sbin/start-stop-daemon";
             o.argv0 = "start-stop-daemon";
             // Without --chdir the tool would start the launcher in /.
             o.args = {"--start", "--make-pidfile", "--pidfile", run.pidfile(),
                       "--chdir", run.dir().path(), "--exec",    ORVTEST_LAUNCHER_TEST};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        LaunchOptions o = engine_run("global", kUntilTerm);
        c.wrap(run, o);
        if (access(o.program.c_str(), X_OK) != 0) {
            printf("%s is not installed, left out\n", o.program.c_str());
            continue;
        }
        run.start(o);
        if (end_or_engine(run) != -1) {
            ADD_FAILURE() << "the launcher refused the file with its own id: status "
                          << run.exit_code();
            continue;
        }
        EngineReport report = read_report(run.channel());
        ASSERT_TRUE(report.complete);
        run.adopt(report.pid);
        EXPECT_EQ(report.ppid, run.pid());
        EXPECT_EQ(read_file(run.pidfile()), orvtest::record(run.pid()));
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.channel().until("signal ").value_or(""),
                  "signal 15 from " + std::to_string(run.pid()));
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_FALSE(file_exists(run.pidfile()));
    }
}

}  // namespace
