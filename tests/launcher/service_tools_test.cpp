// SPDX-License-Identifier: MIT
// The launcher with the sample engine under a real service tool:
// start-stop-daemon starts it on a pid file and stops what the file names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/launcher_harness.h"

namespace {

using namespace orvtest;

const char kTool[] = "/usr/sbin/start-stop-daemon";

class ServiceTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kTool, X_OK) != 0)
            GTEST_SKIP() << "start-stop-daemon is not installed";
        become_subreaper();
        pidfile = dir / "orvaned.pid";
        engine_log = dir / "engine.log";
    }

    void TearDown() override
    {
        for (pid_t p : started) {
            if (p > 0 && alive(p))
                kill(p, SIGKILL);
        }
        // Whatever a failed check left running in this run's directory.
        for (pid_t orphan : children_of(getpid())) {
            if (proc_link(orphan, "cwd") == dir.path())
                kill(orphan, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    RunResult tool(const std::string &svc, const std::vector<std::string> &args)
    {
        RunOptions o;
        o.program = kTool;
        o.argv = {"start-stop-daemon"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {
            "ORVANE_SVC=" + svc, "ORVANE_ENGINE_LOG=" + engine_log, "ORVANE_PIDFILE=" + pidfile,
            std::string("PATH=") + ORVTEST_SAMPLE_ENGINE_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin"};
        o.timeout_seconds = 30;
        return orvtest::run(o);
    }

    std::vector<std::string> start_args(bool background)
    {
        std::vector<std::string> args = {"--start",
                                         "--pidfile",
                                         pidfile,
                                         "--chdir",
                                         dir.path(),
                                         "--exec",
                                         ORVTEST_LAUNCHER_SAMPLE};
        if (background)
            args.insert(args.begin() + 1, "--background");
        return args;
    }

    // The process the pid file names, once it names one.
    pid_t named()
    {
        pid_t pid = -1;
        eventually([&] {
            std::string content = read_file(pidfile);
            pid = content.size() == 11 && content.back() == '\n' ? std::stoi(content) : -1;
            return pid > 0;
        });
        return pid;
    }

    static pid_t only_child(pid_t parent)
    {
        std::set<pid_t> children = children_of(parent);
        return children.size() == 1 ? *children.begin() : -1;
    }

    TempDir dir;
    std::string pidfile, engine_log;
    std::vector<pid_t> started;
};

TEST_F(ServiceTools, WatchdogLauncherStaysAndLeavesWithTheEngineOnStop)
{
    RunResult start = tool("global", start_args(true));
    ASSERT_EQ(start.exit_code(), 0) << start.err;
    pid_t launcher = named();
    ASSERT_GT(launcher, 0);
    started.push_back(launcher);
    pid_t engine = -1;
    ASSERT_TRUE(eventually([&] {
        return (engine = only_child(launcher)) > 0 &&
               read_file(engine_log).find("engine started") != std::string::npos;
    }));
    started.push_back(engine);
    EXPECT_EQ(getsid(engine), engine);

    RunResult stop = tool("global", {"--stop", "--pidfile", pidfile});
    EXPECT_EQ(stop.exit_code(), 0) << stop.err;
    // The launcher was reparented to the test: its status is visible.
    std::optional<int> status = reap(launcher);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(file_exists(pidfile));
    EXPECT_FALSE(alive(engine));
    EXPECT_NE(read_file(engine_log).find("received signal 15"), std::string::npos)
        << read_file(engine_log);
}

TEST_F(ServiceTools, HandoverStopReachesTheEngineThroughThePidFile)
{
    RunResult start = tool("global:daemon", start_args(false));
    // Without --background the tool becomes the launcher: this is its status.
    ASSERT_EQ(start.exit_code(), 0) << start.err;
    pid_t engine = named();
    ASSERT_GT(engine, 0);
    started.push_back(engine);
    EXPECT_NE(engine, start.pid);
    EXPECT_TRUE(alive(engine));
    EXPECT_NE(read_file(engine_log).find("took pid file"), std::string::npos)
        << read_file(engine_log);

    // A second start finds the file held by the running engine: the
    // launcher refuses it, and the file stays the engine's.
    RunResult again = tool("global:daemon", start_args(false));
    EXPECT_EQ(again.exit_code(), 1) << again.out << again.err;
    EXPECT_EQ(named(), engine);

    RunResult stop = tool("global:daemon", {"--stop", "--pidfile", pidfile});
    EXPECT_EQ(stop.exit_code(), 0) << stop.err;
    std::optional<int> status = reap(engine);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The engine held the file since the handover and removed it at its end.
    EXPECT_FALSE(file_exists(pidfile));
}

}  // namespace
