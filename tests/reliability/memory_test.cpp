// SPDX-License-Identifier: MIT
// Memory and descriptors: whole supervised runs of the launcher under
// valgrind memcheck, and what the engine and other pspawn children inherit
// of the descriptors that the library opened for itself. (The library's own
// test programs run under memcheck through memcheck.sh.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "support/launcher_harness.h"

namespace {

using namespace orvtest;

// "fd <n> <cloexec|inherit> <target>" lines of the engine: n -> target.
std::map<int, std::string> reported_fds(const std::vector<std::string> &lines)
{
    std::map<int, std::string> fds;
    for (const std::string &line : lines) {
        if (line.compare(0, 3, "fd ") != 0)
            continue;
        std::istringstream words(line.substr(3));
        int fd;
        std::string kind, target;
        words >> fd >> kind;
        std::getline(words, target);
        fds[fd] = target.empty() ? target : target.substr(1);
    }
    return fds;
}

bool valgrind_usable()
{
    orvtest::RunOptions o;
    o.argv = {"valgrind", "--version"};
    return orvtest::run(o).exit_code() == 0;
}

struct SupervisedRun {
    const char *name;
    const char *svc;
    const char *steps;
    bool busy_pidfile;
    bool engine_on_path;
    bool terminate;  // the test sends SIGTERM once the engine waits
    int status;
};

class Memcheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ORVREL_SANITIZED)
            GTEST_SKIP() << "valgrind does not run sanitized programs";
        if (!valgrind_usable())
            GTEST_SKIP() << "valgrind is not installed";
        if (ORVREL_LAUNCHER_LINKED_STATIC)
            GTEST_SKIP() << "valgrind cannot replace the allocator of a statically linked launcher";
        become_subreaper();
    }
    void TearDown() override { reap_all(5); }
};

TEST_F(Memcheck, SupervisedRunsHaveNoErrorAndNoDefiniteLeak)
{
    const SupervisedRun runs[] = {
        {"watchdog", "global", "start,wait", false, true, true, 0},
        {"handover", "global:daemon", "start,claim,wait", false, true, false, 0},
        {"engine fails", "global", "start,exit:3", false, true, false, 1},
        {"no engine", "global", "start", false, false, false, 1},
        {"busy pid file", "global", "start,wait", true, true, false, 1},
        {"improper invocation", "-", "start", false, true, false, 1},
    };
    for (const SupervisedRun &r : runs) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        ReportChannel channel(dir / "report");
        if (r.busy_pidfile)
            write_file(dir / "orvaned.pid", record(getpid()));
        RunOptions s = clean_start(
            "/usr/bin/valgrind",
            {"valgrind", "--error-exitcode=99", "--leak-check=full",
             "--errors-for-leak-kinds=definite", "--trace-children=no", "--run-libc-freeres=no",
             "--log-file=" + dir / "vg.%p", ORVREL_LAUNCHER, "supervised"},
            reliability_environment(r.svc, r.steps, channel.path(), dir / "orvaned.pid",
                                    r.engine_on_path ? ORVREL_ENGINE_DIR : ""),
            dir.path());
        pid_t launcher = start_program(s);
        if (r.terminate) {
            ASSERT_TRUE(channel.until("waiting", kPatience));
            kill(launcher, SIGTERM);
        }
        if (std::string(r.svc).find("daemon") != std::string::npos) {
            ASSERT_TRUE(channel.until("claimed", kPatience));
        }
        std::optional<int> status = wait_child(launcher, kPatience);
        ASSERT_TRUE(status) << "the launcher did not end under valgrind";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), r.status) << "99: memcheck found errors";

        // The launcher's log ends with its summary; its child's log ends at
        // the exec, and any error there would show with its stack.
        std::string own = read_file(dir / ("vg." + std::to_string(launcher)));
        EXPECT_NE(own.find("ERROR SUMMARY: 0 errors"), std::string::npos) << own;
        DIR *d = opendir(dir.path().c_str());
        while (struct dirent *e = readdir(d)) {
            if (std::string(e->d_name).compare(0, 3, "vg.") != 0)
                continue;
            std::string log = read_file(dir / e->d_name);
            EXPECT_EQ(log.find(" at 0x"), std::string::npos) << log;
        }
        closedir(d);
        // An engine that took over runs on; it ends with the run.
        for (pid_t p : children_of(getpid()))
            kill(p, SIGTERM);
    }
}

class Descriptors : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
        become_subreaper();
    }
    void TearDown() override { reap_all(5); }
};

// The launcher holds its syslog connection and has had its pid file open;
// the engine gets the null device three times and nothing else.
TEST_F(Descriptors, EngineInheritsOnlyTheNullDevice)
{
    orvtest::SyslogCapture capture;
    ASSERT_EQ(capture.error(), "");
    for (const char *svc : {"global", "global:daemon"}) {
        SCOPED_TRACE(svc);
        TempDir dir;
        ReportChannel channel(dir / "report");
        bool handover = std::string(svc) != "global";
        RunOptions s = clean_start(
            ORVREL_LAUNCHER, {"orvaned"},
            reliability_environment(svc, handover ? "fds,start,claim,wait" : "fds,start,wait",
                                    channel.path(), dir / "orvaned.pid", ORVREL_ENGINE_DIR),
            dir.path());
        pid_t launcher = start_program(capture.wrap(s));
        ASSERT_TRUE(channel.until("waiting", kPatience));
        // The launcher really holds a syslog socket while the engine runs.
        bool has_socket = false;
        for (const auto &[fd, target] : open_fds(launcher))
            has_socket = has_socket || target.compare(0, 7, "socket:") == 0;
        if (!handover) {
            EXPECT_TRUE(has_socket)
                << "no syslog connection to leak: the check would prove nothing";
        }
        std::map<int, std::string> expected = {
            {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
        EXPECT_EQ(reported_fds(channel.seen()), expected);
        for (pid_t p : children_of(getpid()))
            kill(p, SIGTERM);
        kill(launcher, SIGTERM);
        wait_child(launcher, kPatience);
    }
}

// A program that uses every facility that opens descriptors (syslog,
// pid file, commit file, temporary files, a first child's pipes) and then
// spawns a probe: the probe holds only what was handed to the program.
TEST_F(Descriptors, PspawnChildInheritsNoLibraryDescriptor)
{
    TempDir dir;
    write_file(dir / "probe.report", "");
    orvtest::RunOptions o;
    o.argv = {ORVREL_FD_DRIVER, dir.path(), ORVREL_ENGINE, dir / "probe.report"};
    o.timeout_seconds = 60;
    // Only what the driver opens may reach the probe, not what this test
    // was given by whoever started it.
    o.in_child = [] {
        for (int fd = 3; fd < 1024; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags != -1 && !(flags & FD_CLOEXEC))
                close(fd);
        }
    };
    orvtest::SyslogRun run = orvtest::run_with_syslog(o);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.err;
    EXPECT_EQ(run.result.err, "") << "a facility failed in the driver";
    ASSERT_NE(run.result.out.find("probe-status 0\n"), std::string::npos) << run.result.out;
    ASSERT_NE(run.result.out.find("done\n"), std::string::npos);

    std::map<int, std::string> allowed = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    std::istringstream out(run.result.out);
    std::string word;
    int caller_fds = 0;
    while (out >> word) {
        if (word == "caller-fd") {
            int fd;
            out >> fd;
            allowed[fd] = "";  // the caller's, whatever it names
            ++caller_fds;
        }
    }
    EXPECT_EQ(caller_fds, 3) << "the driver should hand over a companion and two temporary files";

    std::vector<std::string> report;
    std::istringstream lines(read_file(dir / "probe.report"));
    std::string line;
    while (std::getline(lines, line))
        report.push_back(line);
    std::map<int, std::string> got = reported_fds(report);
    ASSERT_FALSE(got.empty()) << "the probe reported nothing";
    for (const auto &[fd, target] : got) {
        auto it = allowed.find(fd);
        if (it == allowed.end()) {
            ADD_FAILURE() << "the probe inherited descriptor " << fd << " (" << target << ")";
        } else if (!it->second.empty()) {
            EXPECT_EQ(target, it->second) << "descriptor " << fd;
        }
    }
}

}  // namespace
