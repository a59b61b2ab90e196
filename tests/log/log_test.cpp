// SPDX-License-Identifier: MIT
// The configuration word, the stream and syslog paths of the buffered
// loggers, the fatal exits, and the background and null-device probes.
#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/log_internal.h"
#include "log/log_test_util.h"
#include "support/run.h"
#include "support/syslog_capture.h"

using logtest::helper;
using orvtest::RunResult;

namespace {

// Tests the logger in two ways. Some tests call the flag, formatting and null-device functions in
// this process, where the flag word is shared state that outlives a single call, so the word left
// by one case matters to the next. The others pass an ordered list of actions to a separate helper
// program through helper() and judge its exit status, its two output streams and, where capture is
// available, its syslog messages. Each such run starts from the initial word. Tests that need
// special descriptors or a session of their own install a step in options.in_child before the run.
constexpr int INITIAL = 0x21e;

// Back to the word a process starts with.
void reset_flags()
{
    // The request bit matters here: without it, a time or pid prefix switched on by an earlier
    // case would survive the reset. INITIAL supplies the rest, 0x200 for the streams and 0x1e for
    // every level but debug. A failed assertion returns from this helper only, so the calling test
    // carries on.
    ASSERT_NE(log_flags(LF_SET_DECORATIONS | INITIAL), -1);
    ASSERT_EQ(log_flags(-1), INITIAL);
}

// Needs a process in which nothing has changed the word yet. The query is made twice because a -1
// that was merged like an ordinary value would show up in the second result.
TEST(LogFlags, StartsAtInitialWordAndMinusOneChangesNothing)
{
    EXPECT_EQ(log_flags(-1), INITIAL);
    EXPECT_EQ(log_flags(-1), INITIAL);
    EXPECT_EQ(log_set_destination(-1), INITIAL);
}

TEST(LogFlags, MergesFromTheInitialWord)
{
    // The word is merged in three groups, and a group that the value leaves out keeps its old
    // bits. Take 0x1000 | LF_TO_SYSLOG | LF_INFO on 0x21e: the destination 0x200 becomes 0x400,
    // the levels 0x1e become 0x02, the prefixes stay off and 0x1000 is dropped, which gives 0x402.
    struct Case {
        int value;
        int stored;
    } cases[] = {
        {LF_TO_SYSLOG, 0x41e},
        {LF_TO_NONE, 0x11e},
        {LF_TIME, 0x21e},                       // decoration without the request: dropped
        {LF_SET_DECORATIONS | LF_TIME, 0x23e},  // time on, pid off
        {LF_SET_DECORATIONS | LF_PID | LF_TIME, 0x27e},
        {LF_SET_DECORATIONS, 0x21e},  // both prefixes off, levels kept
        {LF_DEBUG, 0x201},            // levels replaced
        {LF_ERROR, 0x210},
        {0x1000, 0x21e},  // accepted, never stored
        {0x1000 | LF_TO_SYSLOG | LF_INFO, 0x402},
        {0x377f & ~0x600, 0x17f},  // every accepted bit, one destination
    };
    for (const Case &c : cases) {
        reset_flags();
        // The setter returns the word as it was before the call, so the merged result has to be
        // read with a separate query.
        EXPECT_EQ(log_flags(c.value), INITIAL) << std::hex << c.value;
        EXPECT_EQ(log_flags(-1), c.stored) << std::hex << c.value;
    }
}

TEST(LogFlags, DecorationsStayUntilReplacedByRequest)
{
    // Expects the initial word on entry and does not reset it. From here each call's return value
    // is checked against the word the call before it left: 0x27e, then 0x461, where the prefix
    // bits 0x60 outlive a new destination and level.
    ASSERT_EQ(log_flags(LF_SET_DECORATIONS | LF_TIME | LF_PID), INITIAL);
    EXPECT_EQ(log_flags(LF_TO_SYSLOG | LF_DEBUG), 0x27e);
    EXPECT_EQ(log_flags(-1), 0x461);
    // Without the request, decoration bits in the value cannot switch them off.
    EXPECT_EQ(log_flags(LF_INFO), 0x461);
    EXPECT_EQ(log_flags(-1), 0x462);
    // The request bit comes without any prefix bit, so 0x60 is cleared. The levels are not named
    // and stay at 0x02, while 0x400 gives way to 0x200, leaving 0x202.
    EXPECT_EQ(log_set_destination(LF_SET_DECORATIONS | LF_TO_STREAMS), 0x462);
    EXPECT_EQ(log_flags(-1), 0x202);
}

TEST(LogFlags, RejectsBadValuesAndKeepsTheWord)
{
    // Three kinds of bad value: zero, which asks for nothing; bits outside the accepted set
    // 0x377f, such as 0x80 or 0x800; and more than one destination, such as 0x600 or 0x300. -2
    // stands next to the query value -1 and must not be taken for it.
    const int rejected[] = {0,
                            0x80,
                            0x800,
                            0x4000,
                            0x8000,
                            0x10000,
                            0x600,
                            0x300,
                            0x500,
                            0x700,
                            0x780,
                            0x40000000,
                            static_cast<int>(0x80000000u),
                            -2};
    for (int v : rejected) {
        for (int (*set)(int) : {log_flags, log_set_destination}) {
            reset_flags();
            // This word, stored as 0x148, differs from the initial one in destination, levels and
            // prefixes alike, so a rejected value that was merged in part, or that put the initial
            // word back, would be noticed.
            ASSERT_EQ(log_flags(LF_SET_DECORATIONS | LF_PID | LF_TO_NONE | LF_WARNING), INITIAL);
            errno = 0;
            EXPECT_EQ(set(v), -1) << std::hex << v;
            EXPECT_EQ(errno, EINVAL) << std::hex << v;
            EXPECT_EQ(log_flags(-1), 0x148) << std::hex << v;
        }
    }
}

TEST(LogFormat, ProcessIdRightAlignedInFiveColumnsWiderWhole)
{
    // Numbers shorter than five digits are padded on the left and longer ones are never cut. The
    // largest 64-bit value takes 20 digits and a blank, so LOG_PREFIX_MAX must leave room for 21
    // characters and the terminating null.
    struct Case {
        unsigned long pid;
        const char *text;
    } cases[] = {
        {0, "    0 "},         {815, "  815 "},
        {32767, "32767 "},     {123456, "123456 "},
        {4194304, "4194304 "}, {18446744073709551615ul, "18446744073709551615 "},
    };
    for (const Case &c : cases) {
        char buffer[LOG_PREFIX_MAX];
        size_t n = log_format_pid(buffer, c.pid);
        EXPECT_EQ(std::string(buffer, n), c.text);
        EXPECT_EQ(strlen(buffer), n);
    }
}

// The signal-safe loggers' own calendar: seconds to "%F %T" as strftime
// writes the same instant of gmtime, at the edges of days, months, leap
// years and centuries, and across 1600 to 2400.
TEST(LogFormat, CivilTimeAsStrftimeWritesIt)
{
    auto strftime_text = [](int64_t seconds) {
        time_t t = static_cast<time_t>(seconds);
        struct tm utc;
        char text[64];
        // strftime returns 0 when the text does not fit. Either failure yields a text that no date
        // can equal, so it is reported as a mismatch and not compared as garbage.
        if (gmtime_r(&t, &utc) == nullptr || strftime(text, sizeof text, "%F %T", &utc) == 0)
            return std::string("(no conversion)");
        return std::string(text);
    };
    // The pairs sit on either side of a change of day. 951782400 is the start of 29 February 2000,
    // a century year with a leap day, while 4107542400 is already 1 March 2100, because that year
    // has none. The negative values reach back before 1970, where division that rounds toward zero
    // would pick the wrong day.
    std::vector<int64_t> instants = {
        0,           -1,           86399,      86400,      951782399,  951782400,
        951868800,   4107542399,   4107542400, 1709251199, 1709251200, -2208988801,
        -5364662400, 253402300799, 1767225599, 1767225600,
    };
    uint64_t state = 0x2545f4914f6cdd1dull;
    const int64_t from = -11676096000, to = 13569465600;  // 1600-01-01 to 2400-01-01
    for (int i = 0; i < 200000; ++i) {
        // A fixed seed makes every run test the same 200000 instants, so a failure can be
        // repeated. The low bits of such a generator have short periods, hence the shift by 11
        // before the remainder is taken. The upper bound itself is never drawn.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        instants.push_back(from +
                           static_cast<int64_t>((state >> 11) % static_cast<uint64_t>(to - from)));
    }
    int reported = 0;
    for (int64_t seconds : instants) {
        char buffer[64];
        size_t length = log_format_civil_time(buffer, seconds);
        std::string expected = strftime_text(seconds);
        if (std::string(buffer) != expected || length != expected.size()) {
            ADD_FAILURE() << seconds << ": " << buffer << ", strftime " << expected;
            // Stops after ten mismatches, since one calendar error could otherwise print many
            // thousands of lines.
            if (++reported == 10)
                break;
        }
    }
}

TEST(LogTimestamp, LocalTimeInNineteenCharacters)
{
    char buffer[64];
    EXPECT_EQ(log_timestamp(buffer), buffer);
    EXPECT_EQ(strlen(buffer), 19u) << buffer;
    // The shape check wants the blank that follows a time in a log line, and the bare timestamp
    // lacks it, so one is appended. Only the shape is tested because the value depends on the
    // clock and the time zone.
    EXPECT_TRUE(logtest::is_time_prefix(std::string(buffer) + " ")) << buffer;
}

TEST(LogStreams, LinesWithBothPrefixes)
{
    RunResult r =
        orvtest::run(helper({"flags=0x207f", "error=improper invocation.", "notice=two words"}));
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string column = logtest::pid_column(r.pid);
    // With process id 815 the column is six characters wide, so the line has 20 + 6 + 20 + 1 = 47.
    // This is asserted first because substr(20) throws on a text shorter than 20 characters.
    ASSERT_EQ(r.err.size(), 20 + column.size() + strlen("improper invocation.") + 1) << r.err;
    EXPECT_TRUE(logtest::is_time_prefix(r.err)) << r.err;
    EXPECT_EQ(r.err.substr(20), column + "improper invocation.\n");
    EXPECT_TRUE(logtest::is_time_prefix(r.out)) << r.out;
    EXPECT_EQ(r.out.substr(20), column + "two words\n");
}

TEST(LogStreams, LevelsGoToTheirStreams)
{
    // Error is 0x10, warning 0x08, notice 0x04, info 0x02 and debug 0x01. Notice and info go to
    // standard output, the other three to standard error. So 0x11 leaves only E and D, both on
    // standard error, and the last row shows that a detour through syslog loses nothing.
    struct Case {
        std::vector<std::string> setup;
        const char *out;
        const char *err;
    } cases[] = {
        {{}, "N\nI\n", "E\nW\n"},  // initial word: no debug, no prefix
        {{"flags=0x1f"}, "N\nI\n", "E\nW\nD\n"},
        {{"flags=0x11"}, "", "E\nD\n"},
        {{"flags=0x06"}, "N\nI\n", ""},
        {{"flags=0x11f"}, "", ""},  // nowhere
        {{"flags=0x1f", "dest=0x41f", "dest=0x21f"}, "N\nI\n", "E\nW\nD\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> actions = c.setup;
        // The two streams are deliberately mixed in this order. As each is captured separately,
        // the expected texts show only the order within one stream.
        for (const char *a : {"error=E", "notice=N", "warning=W", "info=I", "debug=D"})
            actions.push_back(a);
        RunResult r = orvtest::run(helper(actions));
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.setup);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.setup);
    }
}

TEST(LogStreams, NewlineAlwaysAddedAndLongLinesWhole)
{
    // The logger adds its newline without looking at the message: text that already ends in one
    // gets a second, and an empty message gives a line holding just the newline. "#20000" makes
    // the helper log 20000 letters running repeatedly through the alphabet, which would expose a
    // fixed-size line buffer.
    RunResult r = orvtest::run(helper({"info=ends in newline\n", "warning=", "error=#20000"}));
    ASSERT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "ends in newline\n\n");
    std::string long_line;
    for (int i = 0; i < 20000; ++i)
        long_line.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(r.err, "\n" + long_line + "\n");
}

// Standard error is unbuffered: a line that left in pieces could be split
// by any other writer of the descriptor.
TEST(LogStreams, StderrLineArrivesInOneRead)
{
    logtest::PacketPipe pipe;
    orvtest::RunOptions options =
        helper({"flags=0x207f", "error=first line", "debug=#3000", "warning="});
    // Standard error is replaced in the child, so the lines arrive in the packet pipe and r.err is
    // not examined. The pipe is read only after the run because packets() does not wait for data:
    // it stops as soon as the pipe is empty.
    options.in_child = pipe.onto(2);
    RunResult r = orvtest::run(options);
    ASSERT_EQ(r.exit_code(), 0);
    std::vector<std::string> packets = pipe.packets();
    ASSERT_EQ(packets.size(), 3u) << testing::PrintToString(packets);
    // 20 characters of time and a six-character id column make 26. The long debug line is then 26
    // + 3000 + 1 = 3027 bytes, below the 4096 a single packet can hold, and the empty warning
    // comes to 27.
    std::string prefix = packets[0].substr(0, 26);
    EXPECT_EQ(packets[0], prefix + "first line\n");
    EXPECT_EQ(packets[1].size(), 26u + 3000 + 1);
    EXPECT_EQ(packets[1].back(), '\n');
    EXPECT_EQ(packets[2].size(), 27u);
}

// A line formatted in the stream logger cannot be split by a signal-safe
// line that a handler writes in the middle of it.
TEST(LogStreams, HandlerLineDuringStreamLineLeavesBothWhole)
{
    logtest::PacketPipe pipe;
    orvtest::RunOptions options =
        helper({"flags=0x2071", "handler-line=from the handler", "raise-inside=stream line"});
    options.in_child = pipe.onto(2);
    logtest::add_asan_option(options, "check_printf=0");  // it does not know %Y
    RunResult r = orvtest::run(options);
    ASSERT_EQ(r.exit_code(), 0);
    std::vector<std::string> packets = pipe.packets();
    // The handler's line comes first because the signal is raised while the stream line is still
    // being formatted, before any of it has been written. A third packet would mean that one of
    // the lines had left in pieces.
    ASSERT_EQ(packets.size(), 2u) << testing::PrintToString(packets);
    std::string column = logtest::pid_column(r.pid);
    EXPECT_TRUE(logtest::is_time_prefix(packets[0])) << packets[0];
    EXPECT_EQ(packets[0].substr(20), column + "from the handler\n");
    EXPECT_TRUE(logtest::is_time_prefix(packets[1])) << packets[1];
    EXPECT_EQ(packets[1].substr(20), column + "stream line\n");
}

TEST(LogSetDestination, FlushesOnlyWhatTheLoggersWriteTo)
{
    // The order of the output is the evidence. Text ahead of "after" had been flushed by the time
    // of the switch; text behind it was still buffered and came out only at exit. The last two
    // rows differ only in the setter used: log_set_destination flushes before it refuses 0x600,
    // log_flags does not.
    struct Case {
        std::vector<std::string> actions;
        const char *out;
    } cases[] = {
        // Buffered stream output reaches the pipe before the switch.
        {{"notice=buffered", "dest=0x400", "marker=after\n"}, "buffered\nafter\n"},
        {{"printf=buffered\n", "dest=0x100", "marker=after\n"}, "buffered\nafter\n"},
        // A wide stream keeps its text where only __fpending sees it.
        {{"wprintf=buffered\n", "dest=0x400", "marker=after\n"}, "buffered\nafter\n"},
        // Already elsewhere: the streams are left alone until exit.
        {{"flags=0x400", "printf=buffered\n", "dest=0x200", "marker=after\n"}, "after\nbuffered\n"},
        {{"flags=0x100", "printf=buffered\n", "dest=0x400", "marker=after\n"}, "after\nbuffered\n"},
        // A rejected value still flushes; log_flags does not.
        {{"printf=buffered\n", "dest=0x600"}, "buffered\nrejected\n"},
        {{"printf=buffered\n", "flags=0x600"}, "rejected\nbuffered\n"},
    };
    for (const Case &c : cases) {
        RunResult r = orvtest::run(helper(c.actions));
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.actions);
    }
}

TEST(LogFatal, EndsThroughExit)
{
    // The exit does not depend on the message being written: with the error level off or the
    // destination set to nowhere, the status is still 1 or the one given. In the last row
    // "handler" precedes "pending" because the exit handlers run before the buffered stream is
    // flushed.
    struct Case {
        std::vector<std::string> actions;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {{"fatal=boom"}, 1, "", "boom\n"},
        {{"fatal-exit=69:boom"}, 69, "", "boom\n"},
        {{"flags=0x06", "fatal=boom"}, 1, "", ""},  // error level off
        {{"flags=0x06", "fatal-exit=71:boom"}, 71, "", ""},
        {{"flags=0x11f", "fatal=boom"}, 1, "", ""},  // nowhere
        // exit runs the exit-handler stack and flushes the streams.
        {{"push-exit=handler\n", "printf=pending\n", "fatal=boom"},
         1,
         "handler\npending\n",
         "boom\n"},
    };
    for (const Case &c : cases) {
        RunResult r = orvtest::run(helper(c.actions));
        EXPECT_EQ(r.exit_code(), c.status) << testing::PrintToString(c.actions);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.actions);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.actions);
    }
}

TEST(IsNullDevice, Verdicts)
{
    orvtest::TempDir dir;
    orvtest::write_file(dir / "file", "x");
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // /dev/zero is a character device too, so a probe that looked only at the file type would get
    // this one wrong.
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    int file = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    logtest::Pty pty;
    struct Case {
        const char *name;
        int fd;
        int result;
    } cases[] = {
        {"null", null, 1},
        {"zero", zero, 0},
        {"file", file, 0},
        {"terminal", pty.slave, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_null_device(c.fd), c.result) << c.name;
    // Duplicating and closing yields a number that was valid a moment ago and is now free, while
    // file itself stays open for the table above and the close below. Nothing may open a
    // descriptor before the probe, as it could be given the same number.
    int closed = dup(file);
    close(closed);
    errno = 0;
    EXPECT_EQ(is_null_device(closed), -1);
    EXPECT_EQ(errno, EBADF);
    close(null);
    close(zero);
    close(file);
}

TEST(InBackground, Verdicts)
{
    orvtest::TempDir dir;
    int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int null = logtest::open_null();
    ASSERT_GE(file, 0);
    logtest::Pty pty;
    int slave = pty.slave;
    using logtest::put_fd;
    struct Case {
        const char *name;
        // Runs in the forked child, after it has entered its new session and before the program is
        // executed. The lambdas capture descriptors by value. The originals are close-on-exec, but
        // copies made with dup2 are not, so just the chosen targets reach the program.
        std::function<void()> setup;
        int verdict;
    } cases[] = {
        {"no terminal, all on the null device",
         [=] { put_fd(null, 0), put_fd(null, 1), put_fd(null, 2); }, 1},
        {"stdout on a regular file", [=] { put_fd(null, 0), put_fd(file, 1), put_fd(null, 2); }, 0},
        {"a terminal that is not the controlling one",
         [=] { put_fd(null, 0), put_fd(slave, 1), put_fd(null, 2); }, 0},
        {"foreground of its controlling terminal",
         [=] {
             // The new session has no terminal until this call. Its leader's own process group
             // then holds the foreground, so the verdict is 0 although all three descriptors are
             // on the null device.
             logtest::take_terminal(slave, false), put_fd(null, 0), put_fd(null, 1),
                 put_fd(null, 2);
         },
         0},
        {"background of its controlling terminal, descriptors on a file",
         [=] {
             // With true, a second process takes over the terminal's foreground, and the call
             // returns only once that has been confirmed, so the probe cannot run too early. The
             // verdict is 1 even though no standard descriptor refers to the terminal.
             logtest::take_terminal(slave, true), put_fd(null, 0), put_fd(file, 1), put_fd(file, 2);
         },
         1},
        // Nothing to examine: the verdict stays at 1.
        {"no terminal, the standard descriptors closed", [] { close(0), close(1), close(2); }, 1},
        // A pipe is no terminal, whichever descriptor it is on.
        {"standard input a pipe, the others on the null device",
         [=] {
             int ends[2];
             if (pipe(ends) != 0)
                 _exit(124);
             put_fd(ends[0], 0), put_fd(null, 1), put_fd(null, 2);
         },
         0},
    };
    for (const Case &c : cases) {
        orvtest::RunOptions options = helper({"exit-background"});
        // The new session also cuts the program off from any terminal the tests were started from,
        // which could otherwise affect the verdict. The helper returns the verdict as its exit
        // status; 124 means that a set-up step failed.
        options.in_child = logtest::in_new_session(c.setup);
        RunResult r = orvtest::run(options);
        EXPECT_EQ(r.exit_code(), c.verdict) << c.name << ": " << r.err;
    }
    close(file);
    close(null);
}

TEST(LogSyslog, BareMessagesWithLevelPriorities)
{
    // The empty prefix selects the stream loggers; "s-" would run the same checks on the
    // signal-safe ones. Each level must arrive with its own severity and without time or pid text,
    // although both prefixes are switched on.
    logtest::expect_levels_in_syslog("");
}

TEST(LogSyslog, BackgroundTerminalLinesDivertedPerStream)
{
    // Standard output is a file and standard error the terminal, so notice and info must stay in
    // the file while error, warning and debug move to syslog and the terminal shows nothing.
    logtest::expect_background_diversion("");
}

// The same process in the foreground writes everything to its terminal.
TEST(LogSyslog, ForegroundTerminalKeepsLines)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    logtest::Pty pty;
    int slave = pty.slave;
    orvtest::RunOptions options = helper({"error=E", "notice=N"});
    // Here the session keeps the foreground, unlike in the diversion test. Both streams go to the
    // one terminal, so E from standard error and N from standard output are looked for in the same
    // drained text.
    options.in_child = logtest::in_new_session([=] {
        logtest::take_terminal(slave, false);
        logtest::put_fd(slave, 1);
        logtest::put_fd(slave, 2);
    });
    orvtest::SyslogRun run = orvtest::run_with_syslog(options);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.err;
    EXPECT_TRUE(run.messages.empty());
    std::string shown = pty.drain();
    EXPECT_NE(shown.find("E\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("N\n"), std::string::npos) << shown;
}

// The logger macros test the word in the caller and call the function only
// when it would write: a table of words, each level of both families
// through the macros and through the functions, must give the same lines
// on the same streams and in syslog, the arguments evaluated once a call.
TEST(LogMacros, WriteExactlyWhatTheFunctionsWrite)
{
    std::string why;
    const bool syslog_capture = orvtest::syslog_capture_available(&why);
    // Every word carries the request bit 0x2000 with no prefix bit, so lines hold neither time nor
    // process id. That is what allows the output of two separate runs to be compared as plain
    // text.
    const char *words[] = {
        "0x221e",  // the initial word: debug off
        "0x2201",  // debug alone
        "0x2210",  // error alone
        "0x211f",  // every level, nowhere
        "0x221f",  // every level, streams
        "0x241f",  // every level, syslog
    };
    const char *levels[] = {"error", "warning", "notice", "info", "debug"};
    for (const char *word : words) {
        bool to_syslog = std::string(word) == "0x241f";
        if (to_syslog && !syslog_capture)
            continue;
        for (std::string family : {"", "s-"}) {
            SCOPED_TRACE(std::string(word) + " " + (family.empty() ? "stream" : "signal-safe"));
            std::vector<std::string> outputs;
            for (std::string form : {"", "m"}) {
                std::vector<std::string> actions = {"flags=" + std::string(word)};
                for (const char *level : levels) {
                    // Builds the helper's action names: "error" and "s-error" call the functions,
                    // "m-error" and "ms-error" go through the macros.
                    std::string prefix =
                        form.empty() ? family : form + (family.empty() ? "-" : "s-");
                    actions.push_back(prefix + level + "=" + level + " line");
                }
                actions.push_back("evaluated");
                std::string seen;
                if (to_syslog) {
                    orvtest::SyslogRun run = orvtest::run_with_syslog(helper(actions));
                    seen = "status " + std::to_string(run.result.exit_code()) + " out " +
                           run.result.out + " err " + run.result.err;
                    for (const orvtest::SyslogMessage &m : run.messages)
                        seen += " syslog " + std::to_string(m.severity) + " " + m.text;
                } else {
                    RunResult r = orvtest::run(helper(actions));
                    seen = "status " + std::to_string(r.exit_code()) + " out " + r.out + " err " +
                           r.err;
                }
                // Five calls must count five evaluations even under words that suppress some or
                // all of the lines. A macro that skipped its arguments along with the call would
                // give fewer.
                EXPECT_NE(seen.find("evaluated=5\n"), std::string::npos) << seen;
                outputs.push_back(seen);
            }
            // The form loop runs the functions first, so outputs[0] is the reference and
            // outputs[1] the macros. Exit status, both streams and the severity and text of each
            // syslog message are all part of the comparison.
            EXPECT_EQ(outputs[1], outputs[0]) << "macros, then functions";
        }
    }
}

}  // namespace

// Declared outside the unnamed namespace, where the name would have internal linkage and could not
// refer to the C definition.
extern "C" int log_debug_from_c(void);

namespace {

TEST(LogMacros, UsableFromCAndArgumentsEvaluatedOnce)
{
    // Neither word lets a debug line out: the first has the debug level off, the second sends
    // every line nowhere. The result must be 2 both times, so evaluation cannot depend on whether
    // anything is written.
    for (int word : {INITIAL, LF_TO_NONE | LF_LEVELS}) {
        SCOPED_TRACE(word);
        ASSERT_NE(log_flags(word), -1);
        EXPECT_EQ(log_debug_from_c(), 2);
    }
}

}  // namespace
