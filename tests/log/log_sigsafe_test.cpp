// The signal-safe loggers and fatal exits: one write per line of at most
// 4096 bytes on descriptor 1 or 2, exits through the exit-handler stack.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_test_util.h"
#include "support/run.h"

using logtest::helper;
using logtest::pid_column;
using orvtest::RunResult;

namespace {

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

std::vector<std::string> packets_of(std::vector<std::string> actions, int fd, RunResult *result)
{
    logtest::PacketPipe pipe;
    orvtest::RunOptions options = helper(std::move(actions));
    options.in_child = pipe.onto(fd);
    *result = orvtest::run(options);
    EXPECT_EQ(result->exit_code(), 0) << result->err;
    return pipe.packets();
}

TEST(LogSigsafe, LongLineCutToOneWriteOf4096Bytes)
{
    RunResult r;
    std::vector<std::string> packets = packets_of({"flags=0x207f", "s-error=#5000"}, 2, &r);
    ASSERT_EQ(packets.size(), 1u);
    const std::string &line = packets[0];
    ASSERT_EQ(line.size(), 4096u);
    EXPECT_TRUE(logtest::is_time_prefix(line)) << line.substr(0, 20);
    std::string column = pid_column(r.pid);
    ASSERT_EQ(column.size(), 6u);
    EXPECT_EQ(line.substr(20, 6), column);
    EXPECT_EQ(line.substr(26, 4069), pattern(4069));
    EXPECT_EQ(line.back(), '\n');
}

TEST(LogSigsafe, MessageRoomWithoutPrefixes)
{
    struct Case {
        size_t length;
        size_t kept;
    } cases[] = {{0, 0}, {4094, 4094}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
    for (const Case &c : cases) {
        RunResult r;
        std::vector<std::string> packets =
            packets_of({"s-warning=#" + std::to_string(c.length)}, 2, &r);
        ASSERT_EQ(packets.size(), 1u) << c.length;
        EXPECT_EQ(packets[0], pattern(c.kept) + "\n") << c.length;
    }
}

TEST(LogSigsafe, EmptyMessageWithPidPrefix)
{
    RunResult r;
    std::vector<std::string> packets = packets_of({"flags=0x2040", "s-error="}, 2, &r);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], pid_column(r.pid) + "\n");
}

// The descriptor follows the level alone, not the stream objects.
TEST(LogSigsafe, LevelsGoToDescriptorsOneAndTwo)
{
    RunResult r = orvtest::run(helper({"flags=0x1f", "swap-streams", "s-error=E", "s-notice=N",
                                       "s-warning=W", "s-info=I", "s-debug=D"}));
    ASSERT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "N\nI\n");
    EXPECT_EQ(r.err, "E\nW\nD\n");
    RunResult off = orvtest::run(helper({"s-debug=D", "flags=0x11f", "s-error=E", "s-notice=N"}));
    EXPECT_EQ(off.out, "");
    EXPECT_EQ(off.err, "");
}

TEST(LogSigsafe, FatalExitsRunTheStackAndFlushNothing)
{
    struct Case {
        std::vector<std::string> setup;
        std::string fatal;
        int status;
        const char *err;
    } cases[] = {
        {{"flags=0x100"}, "s-fatal=boom", 1, ""},
        {{"flags=0x06"}, "s-fatal=boom", 1, ""},
        {{}, "s-fatal=boom", 1, "boom\n"},
        {{}, "s-fatal-exit=71:boom", 71, "boom\n"},
        {{"flags=0x100"}, "s-fatal-exit=69:boom", 69, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> actions = c.setup;
        actions.insert(actions.end(),
                       {"push-exit=first\n", "push-exit=second\n", "printf=pending\n", c.fatal});
        RunResult r = orvtest::run(helper(actions));
        EXPECT_EQ(r.exit_code(), c.status) << c.fatal;
        // Newest handler first; the buffered text is never written.
        EXPECT_EQ(r.out, "second\nfirst\n") << c.fatal;
        EXPECT_EQ(r.err, c.err) << c.fatal;
    }
}

TEST(LogSigsafe, ForkedChildDoesNotWriteTheParentsBuffer)
{
    RunResult r =
        orvtest::run(helper({"printf=before fork\n", "fork-s-fatal-exit=71:child failed"}));
    ASSERT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "before fork\nchild=71\n");
    EXPECT_EQ(r.err, "child failed\n");
}

TEST(LogSigsafe, SyslogDestination)
{
    logtest::expect_levels_in_syslog("s-");
}

TEST(LogSigsafe, BackgroundTerminalLinesDivertedPerDescriptor)
{
    logtest::expect_background_diversion("s-");
}

// strace sees every system call: none may lie between the two markers,
// around a thousand disabled calls of each family with both prefixes on.
TEST(LogDisabledLevel, MakesNoSystemCall)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    orvtest::TempDir dir;
    std::string trace = dir / "trace";
    orvtest::RunOptions options;
    options.argv = {"/usr/bin/strace",
                    "-f",
                    "-qq",
                    "-o",
                    trace,
                    "-e",
                    "trace=all",
                    LOG_HELPER_PATH,
                    "flags=0x207e",
                    "marker=<A>",
                    "disabled-debug",
                    "marker=<B>"};
    logtest::add_asan_option(options, "detect_leaks=0");  // the leak checker refuses ptrace
    RunResult r = orvtest::run(options);
    if (r.exit_code() != 0 && r.err.rfind("strace: ", 0) == 0 &&
        r.err.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_EQ(r.out, "<A><B>");
    std::ifstream in(trace);
    std::vector<std::string> between;
    int state = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"<A>\"") != std::string::npos) {
            state = 1;
        } else if (line.find("\"<B>\"") != std::string::npos) {
            state = 2;
        } else if (state == 1) {
            between.push_back(line);
        }
    }
    EXPECT_EQ(state, 2) << orvtest::read_file(trace);
    EXPECT_TRUE(between.empty()) << testing::PrintToString(between);
}

}  // namespace
