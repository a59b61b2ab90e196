// SPDX-License-Identifier: MIT
// The signal-safe loggers and fatal exits: one write per line of at most
// 4096 bytes on descriptor 1 or 2, exits through the exit-handler stack, a
// time prefix without the C library's time-zone code.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/log_test_util.h"
#include "support/child.h"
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

// "YYYY-MM-DD hh:mm:ss" at the start of text as seconds of that clock
// reading since 1970; -1 when it is no such text.
int64_t reading_of(const std::string &text)
{
    struct tm fields = {};
    if (!logtest::is_time_prefix(text + " ") ||
        strptime(text.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &fields) == nullptr)
        return -1;
    return static_cast<int64_t>(timegm(&fields));
}

// The prefix is the real-time clock shifted by the offset of local time
// that the last refresh found: a log_flags call leaving LF_TIME set (also
// one that changes nothing), or a buffered line with the time prefix. A
// change of the zone in between is not seen, as a change of daylight-saving
// time would not be. Each line is compared with the UTC time read just
// before it.
TEST(LogSigsafe, TimePrefixKeepsTheOffsetOfTheLastRefresh)
{
    orvtest::RunOptions options =
        helper({"flags=0x2024", "utc", "s-notice=a", "tz=ABC+3", "utc", "s-notice=b", "flags=0x224",
                "utc", "s-notice=e", "tz=DEF-1", "notice=c", "utc", "s-notice=d"});
    options.env.push_back("TZ=XYZ-5:30");
    RunResult r = orvtest::run(options);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // Raw writes in order; the buffered line "c" comes last, at the exit.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 9u) << r.out;
    const struct {
        size_t utc, line;
        const char *text;
        int64_t offset;
    } expected[] = {
        {0, 1, "a", 19800},   // +5:30, taken by log_flags
        {2, 3, "b", 19800},   // the zone is now -3, but nothing refreshed
        {4, 5, "e", -10800},  // log_flags with the word as it was
        {6, 7, "d", 3600},    // the zone is +1, and the buffered line refreshed
        {6, 8, "c", 3600},    // which is itself in the zone of its time
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.text);
        int64_t utc = reading_of(lines[e.utc]), local = reading_of(lines[e.line]);
        ASSERT_NE(utc, -1) << lines[e.utc];
        ASSERT_NE(local, -1) << lines[e.line];
        EXPECT_EQ(lines[e.line].substr(19), std::string(" ") + e.text);
        // The clock may have moved on by a second or two since the reading.
        EXPECT_GE(local - utc, e.offset) << lines[e.line] << " against UTC " << lines[e.utc];
        EXPECT_LE(local - utc, e.offset + 2) << lines[e.line] << " against UTC " << lines[e.utc];
    }
}

volatile sig_atomic_t ticks = 0;

void log_tick(int)
{
    log_notice_sigsafe("tick %d", static_cast<int>(ticks));
    ticks = ticks + 1;
}

// A handler that logs with the time prefix to the streams, interrupting the
// main flow anywhere in localtime and in buffered log lines with the time
// prefix, for a bounded number of rounds: it must never meet a lock that
// the interrupted flow holds. The signals come from an interval timer;
// with every signal blocked in a deadlock only the bound of the child's
// run, a SIGKILL, ends it.
TEST(LogSigsafe, HandlerInterruptingLocaltimeCannotDeadlock)
{
    int verdict = orvtest::code_in_child(
        [] {
            int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2)
                return 10;
            // localtime then looks the zone file up at every call, under
            // the C library's lock, which widens the window.
            unsetenv("TZ");
            if (log_flags(LF_SET_DECORATIONS | LF_TIME | LF_PID | LF_TO_STREAMS | LF_NOTICE |
                          LF_INFO) == -1)
                return 11;
            struct sigaction action = {};
            action.sa_handler = log_tick;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            struct itimerval every = {{0, 100}, {0, 100}};
            if (sigaction(SIGALRM, &action, nullptr) != 0 ||
                setitimer(ITIMER_REAL, &every, nullptr) != 0)
                return 12;
            time_t now = time(nullptr);
            for (int round = 0; round < 100000; ++round) {
                if (localtime(&now) == nullptr)
                    return 13;
                if (round % 8 == 0)
                    log_info("round %d", round);
            }
            struct itimerval off = {};
            setitimer(ITIMER_REAL, &off, nullptr);
            return ticks >= 100 ? 0 : 14;
        },
        60);
    EXPECT_NE(verdict, orvtest::kHung) << "the handler deadlocked";
    EXPECT_EQ(verdict, 0) << "14: too few signals to show anything";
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
