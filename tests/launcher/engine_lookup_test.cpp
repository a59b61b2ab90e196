// SPDX-License-Identifier: MIT
// Where the launcher finds its engine: along the absolute elements of PATH
// only, along the C library's default path when PATH is unset, and only an
// executable regular file. What it cannot find it reports itself, starting
// no child; an exec that still fails in the child is reported there under
// the engine's name, never its path. The look-up itself is tested
// in-process, case by case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher.h"
#include "support/launcher_harness.h"
#include "support/seccomp.h"

namespace {

using namespace orvtest;

constexpr char kEngine[] = "orvtest-engine";

std::string not_found(int error, const std::string &engine = kEngine)
{
    return "execvp(" + engine + ") failed with " + std::to_string(error);
}

class EngineLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        become_subreaper();
        ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
        ASSERT_EQ(capture.error(), "");
    }

    // The test engine copied to dir/name with mode, under the run's directory.
    static std::string place_engine(const Launch &run, const std::string &dir, mode_t mode,
                                    const std::string &name = kEngine)
    {
        std::string at = run.dir() / dir;
        mkdir(at.c_str(), 0755);
        return copy_program(ORVTEST_ENGINE, at + "/" + name, mode);
    }

    // What the capture received since the last call.
    std::vector<SyslogMessage> new_messages()
    {
        std::vector<SyslogMessage> all = capture.messages();
        std::vector<SyslogMessage> fresh(all.begin() + static_cast<std::ptrdiff_t>(taken),
                                         all.end());
        taken = all.size();
        return fresh;
    }

    LaunchOptions with_path(const std::string &path, const std::string &steps = "report,exit:0")
    {
        LaunchOptions o;
        o.program = ORVTEST_LAUNCHER_TEST;
        o.steps = steps;
        o.env = {path};
        send_syslog_to(capture, o);
        return o;
    }

    // The launcher itself reported the engine missing with error and
    // started nothing.
    void expect_not_found(Launch &run, int error)
    {
        EXPECT_EQ(run.exit_code(), 1);
        std::vector<SyslogMessage> all = new_messages();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].pid, run.pid()) << "a child reported it";
        EXPECT_EQ(all[0].text, not_found(error));
        EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
    }

    // The engine at path runs under the name the launcher was given, and
    // the launcher ends cleanly at SIGTERM.
    void expect_engine(Launch &run, const LaunchOptions &o, const std::string &path)
    {
        EngineReport report = run.take_engine(o);
        ASSERT_TRUE(report.complete) << "no engine; exit status " << run.exit_code(0.5);
        EXPECT_EQ(proc_link(report.pid, "exe"), path);
        EXPECT_EQ(report.args, std::vector<std::string>{"orvaned"});
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_EQ(new_messages().size(), 0u);
    }

    SyslogCapture capture;
    size_t taken = 0;
};

// A root launcher must not run a program from wherever it was started: an
// empty or relative element never stands for the working directory. The
// launcher itself says so; no child is started.
TEST_F(EngineLookup, RelativeAndEmptyElementsNeverFindTheEngine)
{
    const char *paths[] = {
        "PATH=rel",    "PATH=", "PATH=:/usr/bin", "PATH=/usr/bin:", "PATH=/usr/bin::/bin",
        "PATH=.:./rel"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        Launch run;
        place_engine(run, ".", 0755);
        place_engine(run, "rel", 0755);
        run.start(with_path(path));
        EXPECT_EQ(run.exit_code(), 1);
        std::vector<SyslogMessage> all = new_messages();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].pid, run.pid()) << "a child reported it";
        EXPECT_EQ(all[0].text, not_found(ENOENT));
        EXPECT_EQ(all[0].severity, LOG_ERR);
        EXPECT_FALSE(file_exists(run.pidfile()));
        EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
    }
}

TEST_F(EngineLookup, OnlyAnExecutableRegularFileHoldsTheEngine)
{
    struct Case {
        const char *what;
        mode_t first_mode;  // the entry in dir "a"; 0: a directory of the name
        bool second;        // an executable one in dir "b" after it
        int error;          // the launcher's report; 0: the engine from "b" runs
    } cases[] = {
        {"not executable", 0644, false, EACCES},
        {"a directory of the name", 0, false, EACCES},
        {"not executable, then executable", 0644, true, 0},
        {"a directory, then executable", 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launch run;
        if (c.first_mode != 0) {
            place_engine(run, "a", c.first_mode);
        } else {
            mkdir((run.dir() / "a").c_str(), 0755);
            mkdir((run.dir() / "a/" + kEngine).c_str(), 0755);
        }
        std::string second = c.second ? place_engine(run, "b", 0755) : "";
        LaunchOptions o = with_path("PATH=" + run.dir() / "a" + ":" + run.dir() / "b",
                                    "report,catch,until:15,exit:0");
        run.start(o);
        if (c.error != 0)
            expect_not_found(run, c.error);
        else
            expect_engine(run, o, second);
    }
}

// A container's seccomp filter may refuse faccessat2, which the C library
// asks first, with EPERM (or ENOSYS): the engine is still found, and a
// file that may not be executed is still passed over.
TEST_F(EngineLookup, FilterRefusingFaccessat2HidesNoEngine)
{
    struct Case {
        int refusal;
        bool executable_second;  // after a non-executable one in "a"
        int error;               // the launcher's report; 0: the engine from "b" runs
    } cases[] = {
        {EPERM, true, 0},
        {ENOSYS, true, 0},
        {EPERM, false, EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strerrorname_np(c.refusal)) +
                     (c.executable_second ? ", then executable" : " alone"));
        Launch run;
        place_engine(run, "a", 0644);
        std::string second = c.executable_second ? place_engine(run, "b", 0755) : "";
        LaunchOptions o = with_path("PATH=" + run.dir() / "a" + ":" + run.dir() / "b",
                                    "report,catch,until:15,exit:0");
        int refusal = c.refusal;
        o.in_child = [refusal, to_capture = o.in_child] {
            to_capture();
            if (!fail_system_call(SYS_faccessat2, std::nullopt, false, refusal))
                _exit(125);
        };
        run.start(o);
        if (c.error != 0)
            expect_not_found(run, c.error);
        else
            expect_engine(run, o, second);
    }
}

TEST_F(EngineLookup, UnsetPathSearchesTheDefaultPath)
{
    // The engine of this launcher is "true", which the C library's default
    // path holds.
    struct Case {
        const char *path;  // "PATH" alone: unset
        int status;
        std::vector<std::string> messages;
    } cases[] = {
        {"PATH", 0, {}},
        {"PATH=/nonexistent-orvtest", 1, {not_found(ENOENT, "true")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Launch run;
        LaunchOptions o = with_path(c.path);
        o.program = ORVTEST_LAUNCHER_TRUE;
        run.start(o);
        EXPECT_EQ(run.exit_code(), c.status);
        std::vector<std::string> texts;
        for (const SyslogMessage &m : new_messages())
            texts.push_back(m.text);
        EXPECT_EQ(texts, c.messages);
    }
}

// The look-up found an executable file, but the exec in the child fails
// (here the file is open for writing: ETXTBSY). The child reports it as it
// always did, under the engine's name.
TEST_F(EngineLookup, ExecFailingInTheChildIsReportedUnderTheEngineName)
{
    Launch run;
    std::string engine = place_engine(run, "bin", 0755);
    int writer = open(engine.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    run.start(with_path("PATH=" + run.dir() / "bin"));
    EXPECT_EQ(run.exit_code(), 1);
    close(writer);
    std::vector<SyslogMessage> all = new_messages();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].pid, run.pid()) << "the child reports, not the launcher";
    EXPECT_EQ(all[0].text, not_found(ETXTBSY));
    EXPECT_EQ(all[0].identity, "orvaned");
    EXPECT_FALSE(file_exists(run.pidfile()));
    EXPECT_EQ(run.channel().next(0.1), std::nullopt) << "an engine was started";
}

// find_engine in this process: each case sets PATH (nullptr: unset) in a
// directory that holds "a" (a non-executable file x), "b" (an executable
// x), "c" (a directory named x) and "d" (nothing), and x itself.
TEST(FindEngine, AbsoluteElementsInOrderAndExecutableFilesOnly)
{
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b", c = dir / "c", d = dir / "d";
    for (const std::string &sub : {a, b, c, d})
        mkdir(sub.c_str(), 0755);
    copy_program("/bin/true", a + "/x", 0644);
    copy_program("/bin/true", b + "/x", 0755);
    mkdir((c + "/x").c_str(), 0755);
    copy_program("/bin/true", dir / "x", 0755);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string too_long = "/" + std::string(PATH_MAX, 'l');

    struct Case {
        std::string path;
        const char *name;
        std::string found;  // empty: not found
        int error;
    } cases[] = {
        {b, "x", b + "/x", 0},
        {b + "/", "x", b + "/x", 0},
        {a + ":" + b, "x", b + "/x", 0},
        {b + ":" + a, "x", b + "/x", 0},
        {c + ":" + b, "x", b + "/x", 0},
        {too_long + ":" + b, "x", b + "/x", 0},
        {a, "x", "", EACCES},
        {c, "x", "", EACCES},
        {d + ":" + a, "x", "", EACCES},
        {d, "x", "", ENOENT},
        {"", "x", "", ENOENT},
        {".", "x", "", ENOENT},
        {":" + d + ":", "x", "", ENOENT},
        {"b", "x", "", ENOENT},
        {b, "", "", ENOENT},
        {d, "/elsewhere/x", "/elsewhere/x", 0},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE("PATH=" + t.path.substr(0, 80) + " name " + t.name);
        setenv("PATH", t.path.c_str(), 1);
        char result[PATH_MAX];
        errno = 0;
        int found = find_engine(t.name, result);
        if (t.error == 0) {
            ASSERT_EQ(found, 0) << "errno " << errno;
            EXPECT_EQ(std::string(result), t.found);
        } else {
            EXPECT_EQ(found, -1);
            EXPECT_EQ(errno, t.error);
        }
    }
}

TEST(FindEngine, UnsetPathSearchesTheCLibrarysDefaultPath)
{
    char default_path[PATH_MAX];
    size_t size = confstr(_CS_PATH, default_path, sizeof default_path);
    ASSERT_GT(size, 1u);
    std::string first = std::string(default_path).substr(0, std::string(default_path).find(':'));
    ASSERT_EQ(access((first + "/sh").c_str(), X_OK), 0) << first << " holds no sh";
    unsetenv("PATH");
    char result[PATH_MAX];
    ASSERT_EQ(find_engine("sh", result), 0) << "errno " << errno;
    EXPECT_EQ(std::string(result), first + "/sh");
    EXPECT_EQ(find_engine("orvtest-no-such-program", result), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
