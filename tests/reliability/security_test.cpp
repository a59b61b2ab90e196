// SPDX-License-Identifier: MIT
// Security: a set-user-ID-root copy of the launcher run by an unprivileged
// user acts with that user's id (pid file and engine), and format
// directives in arguments, environment and program name reach the engine
// and the log unchanged, never a format string.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/launcher_harness.h"

namespace {

using namespace orvtest;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string unhex(const std::string &digits)
{
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> decoded(const std::vector<std::string> &lines, const std::string &key)
{
    std::vector<std::string> out;
    for (const std::string &line : lines)
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            out.push_back(unhex(line.substr(key.size() + 1)));
    return out;
}

std::vector<std::string> errors_of(const std::vector<SyslogMessage> &messages, pid_t pid)
{
    std::vector<std::string> texts;
    for (const SyslogMessage &m : messages)
        if (m.pid == pid && m.severity <= LOG_ERR)
            texts.push_back(m.text);
    return texts;
}

class Security : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
        ASSERT_EQ(capture_.error(), "");
        become_subreaper();
    }
    void TearDown() override { reap_all(5); }

    // Started with start_syslogged, so that its messages reach capture_.
    static RunOptions launcher_in(const TempDir &dir, const ReportChannel &channel,
                                  const std::string &program, const std::string &steps)
    {
        return clean_start(program, {"orvaned"},
                           reliability_environment("global", steps, channel.path(),
                                                   dir / "orvaned.pid", ORVREL_ENGINE_DIR),
                           dir.path());
    }

    // In the capture's mount namespace, where the user change follows.
    pid_t start_syslogged(const RunOptions &s) { return start_program(capture_.wrap(s)); }

    SyslogCapture capture_;
};

// What a set-user-ID-root launcher run by nobody may do depends on where
// it runs: its pid file and engine have nobody's ids, and a directory that
// only root may write refuses the pid file.
TEST_F(Security, SetUserIdLauncherActsWithTheRealUserId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-ID-root program";
    // Everything that nobody runs is copied where nobody can reach it.
    TempDir place;
    chmod(place.path().c_str(), 0755);
    std::string bin = place / "bin";
    mkdir(bin.c_str(), 0755);
    std::string launcher = bin + "/orvaned";
    write_file(launcher, read_file(ORVREL_LAUNCHER));
    chown(launcher.c_str(), 0, 0);
    ASSERT_EQ(chmod(launcher.c_str(), 04755), 0);
    std::string engine = bin + "/orvrel-engine";
    write_file(engine, read_file(ORVREL_ENGINE));
    chmod(engine.c_str(), 0755);
    struct stat st;
    ASSERT_EQ(stat(launcher.c_str(), &st), 0);
    ASSERT_TRUE(st.st_mode & S_ISUID);

    // The check means something only where set-user-ID takes effect (not
    // under no_new_privs, not on a nosuid mount): a set-user-ID copy of the
    // engine shows it.
    {
        std::string probe = bin + "/uid-probe";
        write_file(probe, read_file(ORVREL_ENGINE));
        chown(probe.c_str(), 0, 0);
        chmod(probe.c_str(), 04755);
        TempDir dir;
        chmod(dir.path().c_str(), 0777);
        ReportChannel channel(dir / "report");
        RunOptions s = clean_start(probe, {"uid-probe"},
                                   {"ORVREL_STEPS=uids", "ORVREL_REPORT=" + channel.path()});
        s.uid = kNobody;
        s.gid = kNogroup;
        pid_t pid = start_program(s);
        std::optional<std::string> uids = channel.until("uids ", kPatience);
        wait_child(pid, kPatience);
        ASSERT_TRUE(uids);
        if (*uids != "uids 65534 0 0")
            GTEST_SKIP() << "set-user-ID has no effect here (" << *uids << ")";
    }

    struct Case {
        const char *name;
        mode_t dir_mode;  // of a root-owned working directory
        bool pidfile_there;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"writable directory", 0777, false, -1, nullptr},
        {"directory only root may write", 0755, false, 1,
         "creation of pid file \"orvaned.pid\" failed with 13"},
        {"root's pid file", 0777, true, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        chmod(dir.path().c_str(), 0777);  // for the report FIFO
        std::string work = dir / "work";
        mkdir(work.c_str(), c.dir_mode);
        chmod(work.c_str(), c.dir_mode);
        std::string pidfile = work + "/orvaned.pid";
        std::string root_record = record(getpid());
        if (c.pidfile_there) {
            write_file(pidfile, root_record);
            chmod(pidfile.c_str(), 0644);
        }
        ReportChannel channel(dir / "report");
        RunOptions s = launcher_in(dir, channel, launcher, "uids,start,wait");
        s.cwd = work;
        s.env[0] = "PATH=" + bin + ":/usr/bin:/bin";
        s.env.push_back("ORVREL_PIDFILE=" + pidfile);
        s.uid = kNobody;
        s.gid = kNogroup;
        // LeakSanitizer cannot inspect a set-user-ID process (it is not
        // dumpable) and would turn every normal exit into a failure.
        if (ORVREL_SANITIZED) {
            std::erase_if(
                s.env, [](const std::string &e) { return e.compare(0, 13, "LSAN_OPTIONS=") == 0; });
            s.env.push_back("LSAN_OPTIONS=detect_leaks=0");
        }
        pid_t pid = start_syslogged(s);

        if (c.status < 0) {
            // It runs: the pid file and the engine are nobody's.
            ASSERT_TRUE(channel.until("waiting", kPatience)) << "the engine never started";
            ASSERT_EQ(stat(pidfile.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kNobody) << "the pid file was created with root's id";
            EXPECT_EQ(read_file(pidfile), record(pid));
            std::vector<std::string> seen = channel.seen();
            EXPECT_NE(std::find(seen.begin(), seen.end(), "uids 65534 65534 65534"), seen.end())
                << "the engine runs with other ids than nobody's";
            kill(pid, SIGTERM);
            std::optional<int> status = wait_child(pid, kPatience);
            ASSERT_TRUE(status && WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), 0);
            EXPECT_FALSE(orvtest::file_exists(pidfile));
            continue;
        }
        std::optional<int> status = wait_child(pid, kPatience);
        ASSERT_TRUE(status && WIFEXITED(*status)) << "the launcher did not end";
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        std::vector<std::string> expected;
        if (c.message != nullptr)
            expected.push_back(c.message);
        EXPECT_EQ(errors_of(capture_.messages(), pid), expected);
        EXPECT_FALSE(channel.saw("start ")) << "an engine was started";
        if (c.pidfile_there)
            EXPECT_EQ(read_file(pidfile), root_record) << "root's pid file was written";
        else
            EXPECT_FALSE(orvtest::file_exists(pidfile));
    }
}

// Directives in the arguments, the environment, the service variable and
// the program name: the engine gets every byte as given, the launcher
// neither crashes nor expands them, and the syslog identity is verbatim.
TEST_F(Security, FormatDirectivesPassThroughUnchanged)
{
    const std::vector<std::string> args = {"%n%n%n%n", "%s%s%s%s%s%s", "%x.%p.%99999d", "100%",
                                           "%"};
    const std::string env_value = "%n%s%p%ls";
    const std::string svc = "global:%n%s:daemon%n";

    TempDir dir;
    ReportChannel channel(dir / "report");
    RunOptions s = launcher_in(dir, channel, ORVREL_LAUNCHER, "args,start,wait");
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env.push_back("ORVREL_FORMAT=" + env_value);
    for (std::string &e : s.env)
        if (e.compare(0, 11, "ORVANE_SVC=") == 0)
            e = "ORVANE_SVC=" + svc;
    pid_t pid = start_syslogged(s);
    ASSERT_TRUE(channel.until("waiting", kPatience)) << "the engine never started";

    std::vector<std::string> want_args = {"orvaned"};
    want_args.insert(want_args.end(), args.begin(), args.end());
    EXPECT_EQ(decoded(channel.seen(), "arg"), want_args);
    std::vector<std::string> env = decoded(channel.seen(), "env");
    EXPECT_NE(std::find(env.begin(), env.end(), "ORVREL_FORMAT=" + env_value), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "ORVANE_SVC=" + svc), env.end());
    // "daemon%n" begins with "daemon": handover mode, which the engine ends
    // by not claiming; the launcher then ends at SIGTERM's relay.
    kill(pid, SIGTERM);
    std::optional<int> status = wait_child(pid, kPatience);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "wait status " << status.value_or(-1);
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // A failure report with a program name full of directives: the identity
    // is the name as given and the message is the launcher's own.
    TempDir busy;
    ReportChannel busy_channel(busy / "report");
    write_file(busy / "orvaned.pid", record(getpid()));
    RunOptions b = launcher_in(busy, busy_channel, ORVREL_LAUNCHER, "start");
    b.argv = {"/x/%n%s%n%s"};
    pid_t refused = start_syslogged(b);
    status = wait_child(refused, kPatience);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "wait status " << status.value_or(-1);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::vector<SyslogMessage> mine;
    for (const SyslogMessage &m : capture_.messages())
        if (m.pid == refused)
            mine.push_back(m);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].identity, "%n%s%n%s");
    EXPECT_EQ(mine[0].text, "creation of pid file \"orvaned.pid\" failed with 16");
}

}  // namespace
