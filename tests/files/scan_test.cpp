// SPDX-License-Identifier: MIT
// Stream scanning on real pipes and files, a stream of memory and streams
// with tiny buffers: which pattern is seen, how the limit and the stream's
// end stop a scan, how lines are cut and ended, pushed-back characters,
// threads sharing a stream, and line dialogues over pipes, sockets and
// terminals. Every case also reads the next character, which shows that the
// stream stands exactly after what the call consumed.
//
// The same file is built twice: against the library as it reads a C
// library's stream buffer, and with ORVANE_STREAM_GENERIC, the path of a C
// library whose buffer cannot be seen.
#include "files/scan.h"
#include "process/stream_buffer_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/pty.h"
#include "support/run.h"

using namespace std::string_literals;

namespace {

// Whether the scanners see the stream's buffer: only then is a "\n\r" pair
// that arrived in one read of a pipe taken whole.
constexpr bool kSeesBuffer = ORVANE_STREAM_VIEW != 0;

// Pipes and files; a stream of memory; and buffers of two bytes and of one
// (unbuffered), where runs end and line ends fall between two refills.
enum class Kind { Pipe, File, Memory, TwoBytePipe, TwoByteFile, UnbufferedFile };

// Closes the stream, then frees the buffer it was given, if any.
struct StreamCloser {
    std::shared_ptr<char[]> buffer;
    void operator()(FILE *stream) const { fclose(stream); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// A two-byte buffer of the caller's: glibc ignores the size that setvbuf
// is given together with a null buffer.
bool give_two_bytes(Stream &stream)
{
    std::shared_ptr<char[]> buffer(new char[2]);
    if (setvbuf(stream.get(), buffer.get(), _IOFBF, 2) != 0)
        return false;
    stream.get_deleter().buffer = buffer;
    return true;
}

// A pipe holding content whose writer is closed, a file opened to read, or
// a stream of memory that holds the content.
Stream open_stream(Kind kind, const std::string &content, const orvtest::TempDir &dir)
{
    if (kind == Kind::File || kind == Kind::TwoByteFile || kind == Kind::UnbufferedFile) {
        std::string path = dir / "input";
        orvtest::write_file(path, content);
        Stream stream(fopen(path.c_str(), "r"));
        if (stream && kind == Kind::UnbufferedFile)
            setvbuf(stream.get(), nullptr, _IONBF, 0);
        if (stream && kind == Kind::TwoByteFile && !give_two_bytes(stream))
            return nullptr;
        return stream;
    }
    if (kind == Kind::Memory) {
        // The stream's own buffer, freed when it is closed.
        Stream stream(fmemopen(nullptr, content.size() + 1, "w+"));
        if (!stream || fwrite(content.data(), 1, content.size(), stream.get()) != content.size() ||
            fflush(stream.get()) != 0)
            return nullptr;
        rewind(stream.get());
        return stream;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return nullptr;
    // Inputs are far below the pipe's capacity, so the write cannot block.
    ssize_t written = write(fds[1], content.data(), content.size());
    close(fds[1]);
    if (written != static_cast<ssize_t>(content.size())) {
        close(fds[0]);
        return nullptr;
    }
    Stream stream(fdopen(fds[0], "r"));
    if (stream && kind == Kind::TwoBytePipe && !give_two_bytes(stream))
        return nullptr;
    return stream;
}

const Kind kKinds[] = {Kind::Pipe,        Kind::File,        Kind::Memory,
                       Kind::TwoBytePipe, Kind::TwoByteFile, Kind::UnbufferedFile};

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Pipe:
        return "pipe";
    case Kind::File:
        return "file";
    case Kind::Memory:
        return "memory";
    case Kind::TwoBytePipe:
        return "pipe, 2-byte buffer";
    case Kind::TwoByteFile:
        return "file, 2-byte buffer";
    default:
        return "unbuffered file";
    }
}

TEST(StreamExpect, MatchesLimitsAndPosition)
{
    struct Case {
        const char *label;
        std::string input;
        std::vector<const char *> patterns;
        uint64_t limit;
        int result;
        int next;  // the character read after the call
    };
    const uint64_t none = STREAM_NO_LIMIT;
    // More patterns than the scan keeps on its stack: their positions go
    // to a block of their own.
    std::vector<const char *> many = {"p00", "p01", "p02", "p03", "p04", "p05", "p06",
                                      "p07", "p08", "p09", "p10", "p11", "p12", "p13",
                                      "p14", "p15", "p16", "p17", "p18", "OK"};
    const std::vector<Case> cases = {
        {"many patterns, the last matches", "xp1xxOKz", many, none, 19, 'z'},
        {"many patterns, one ends a partial match of another", "p1p17!", many, none, 17, '!'},
        {"many patterns, none matches", "p1p2p3", many, none, -1, EOF},
        {"first of two", "xxOKz", {"OK", "ERROR"}, none, 0, 'z'},
        {"broken partial match", "xxERROKz", {"ERROR", "OK"}, none, 1, 'z'},
        {"restart at breaking char", "ERRERRORz", {"ERROR"}, none, 0, 'z'},
        {"no fallback to shorter match", "aaab", {"aab"}, none, -1, EOF},
        {"match at last char", "aabx", {"aab"}, none, 0, 'x'},
        {"same char, lower index", "abcd", {"abc", "bc"}, none, 0, 'd'},
        {"same char, longer first", "abcd", {"bc", "abc"}, none, 0, 'd'},
        {"one-character pattern", "xyz", {"q", "y"}, none, 1, 'z'},
        {"empty pattern, no read", "abc", {"x", "", ""}, none, 1, 'a'},
        {"empty pattern, limit 0", "abc", {"", "a"}, 0, 0, 'a'},
        {"limit 0, no read", "abc", {"a"}, 0, -1, 'a'},
        {"limit cuts the match", "abcd", {"abcd"}, 3, -1, 'd'},
        {"limit just enough", "abcde", {"abcd"}, 4, 0, 'e'},
        {"no limit, end of input", "abc", {"abcd"}, none, -1, EOF},
        {"no patterns, limit", "abc", {}, 2, -1, 'c'},
        {"no patterns, no limit", "abc", {}, none, -1, EOF},
        {"NUL resets a partial match", "a\0b"s, {"ab"}, none, -1, EOF},
        {"NUL then a match", "a\0ab!"s, {"ab"}, none, 0, '!'},
        {"NUL never ends a pattern", "a\0"s, {"a\x01"}, none, -1, EOF},
        {"bytes above 127", "caf\xc3\xa9!", {"\xc3\xa9"}, none, 0, '!'},
        {"byte 255 is no end of file", "a\xffz!", {"\xffz"}, none, 0, '!'},
    };
    orvtest::TempDir dir;
    for (Kind kind : kKinds) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.label);
            Stream stream = open_stream(kind, c.input, dir);
            ASSERT_NE(stream, nullptr);
            std::vector<const char *> patterns = c.patterns;
            patterns.push_back(nullptr);
            errno = EDOM;  // the scan itself sets no errno
            EXPECT_EQ(stream_expect(stream.get(), c.limit, patterns.data()), c.result);
            EXPECT_EQ(errno, EDOM);
            EXPECT_EQ(getc(stream.get()), c.next);
        }
    }
}

TEST(StreamExpect, ReturnsAtTheMatchWithoutWaitingForMore)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "xxOK", 4), 4);
    Stream stream(fdopen(fds[0], "r"));
    ASSERT_NE(stream, nullptr);
    // The writer stays open: a scan that read past the K would block here.
    // The alarm bounds that wait and fails the test by ending the process.
    alarm(60);
    const char *patterns[] = {"OK", nullptr};
    EXPECT_EQ(stream_expect(stream.get(), STREAM_NO_LIMIT, patterns), 0);
    alarm(0);
    ASSERT_EQ(write(fds[1], "z", 1), 1);
    close(fds[1]);
    EXPECT_EQ(getc(stream.get()), 'z');
    EXPECT_EQ(getc(stream.get()), EOF);
}

TEST(StreamReadLine, LineEndsCutsAndEnd)
{
    using Lines = std::vector<std::optional<std::string>>;
    struct Case {
        std::string input;
        uint64_t size;
        Lines lines;  // nullopt: null returned
        int next;     // the character read after the last call
    };
    const std::vector<Case> cases = {
        {"abc\r\ndef\rghi\n\rjkl\nmno",
         16,
         {"abc\n", "def\n", "ghi\n", "jkl\n", "mno", std::nullopt},
         EOF},
        {"a\n\n", 16, {"a\n", "\n", std::nullopt}, EOF},
        {"a\r\r", 16, {"a\n", "\n", std::nullopt}, EOF},
        {"a\r\n\r\n", 16, {"a\n", "\n", std::nullopt}, EOF},
        {"a\n\r\n", 16, {"a\n", "\n", std::nullopt}, EOF},
        {"a\n\nb", 16, {"a\n"}, '\n'},
        {"a\r\rb", 16, {"a\n"}, '\r'},
        {"a\n\rb", 16, {"a\n"}, 'b'},
        {"a\rb", 16, {"a\n"}, 'b'},
        {"last\n", 16, {"last\n", std::nullopt}, EOF},
        {"last", 16, {"last", std::nullopt}, EOF},
        {"", 16, {std::nullopt}, EOF},
        {"\xff\x80\n", 16, {"\xff\x80\n", std::nullopt}, EOF},
        {"abcde\n", 4, {"abc", "de\n", std::nullopt}, EOF},
        {"abcdef\n", 4, {"abc", "def", "\n", std::nullopt}, EOF},
        {"abc\n", 4, {"abc", "\n", std::nullopt}, EOF},
        {"abc\r\nd", 4, {"abc", "\n", "d", std::nullopt}, EOF},
        {"abcdef\n", 4, {"abc"}, 'd'},
        {"ab\n", 2, {"a", "b", "\n", std::nullopt}, EOF},
        {"a\r\nb", 2, {"a", "\n", "b", std::nullopt}, EOF},
        {"ab", 1, {"", "", ""}, 'a'},
        {"", 1, {"", ""}, EOF},
    };
    constexpr size_t kSlack = 8;  // canary bytes past the stated size
    // On a pipe a "\n\r" pair is taken whole only when both arrived in one
    // read and the buffer can be seen (PipeTakesWhatArrivedTogether): the
    // one-read pipe runs where that holds, the two-byte pipe nowhere.
    std::vector<Kind> kinds = {Kind::File, Kind::Memory, Kind::TwoByteFile, Kind::UnbufferedFile};
    if (kSeesBuffer)
        kinds.push_back(Kind::Pipe);
    orvtest::TempDir dir;
    for (Kind kind : kinds) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": size " + std::to_string(c.size) +
                         " input \"" + c.input + "\"");
            Stream stream = open_stream(kind, c.input, dir);
            ASSERT_NE(stream, nullptr);
            for (size_t call = 0; call < c.lines.size(); ++call) {
                SCOPED_TRACE("call " + std::to_string(call));
                std::vector<char> buffer(c.size + kSlack, '#');
                char *got = stream_read_line(buffer.data(), c.size, stream.get());
                if (!c.lines[call]) {
                    EXPECT_EQ(got, nullptr);
                    EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
                              std::string(buffer.size(), '#'));
                    continue;
                }
                ASSERT_EQ(got, buffer.data());
                EXPECT_EQ(std::string(got), *c.lines[call]);
                EXPECT_EQ(std::string(buffer.begin() + c.size, buffer.end()),
                          std::string(kSlack, '#'));
            }
            EXPECT_EQ(getc(stream.get()), c.next);
        }
    }
}

TEST(StreamReadLine, InvalidArguments)
{
    orvtest::TempDir dir;
    Stream stream = open_stream(Kind::Pipe, "abc\n", dir);
    ASSERT_NE(stream, nullptr);
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    struct Case {
        const char *label;
        char *buffer;
        uint64_t size;
        FILE *stream;
    };
    const Case cases[] = {
        {"null buffer", nullptr, sizeof buffer, stream.get()},
        {"null stream", buffer, sizeof buffer, nullptr},
        {"size 0", buffer, 0, stream.get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_EQ(stream_read_line(c.buffer, c.size, c.stream), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
    EXPECT_EQ(getc(stream.get()), 'a');
}

// Characters pushed back before a call are read first, whether they match
// what the buffer held (ungetc steps back in it) or not (they wait in a
// backup area of their own).
TEST(StreamScan, PushedBackCharactersComeFirst)
{
    struct Case {
        const char *label;
        std::string input;
        int read_first;              // characters taken with getc first
        std::string pushed;          // then pushed back, to be read in this order
        bool expect;                 // stream_expect with {"ab\n", "zb"}, else a line
        std::string line_or_result;  // the line read, or the index as text
        int next;
    } cases[] = {
        {"same character", "abc\nd", 1, "a", false, "abc\n", 'd'},
        {"other character", "bc\nd", 0, "z", false, "zbc\n", 'd'},
        {"two, the line end's partner behind them", "\nd", 0, "x\r", false, "x\n", 'd'},
        {"a line end's partner pushed", "a\nb", 2, "\r", false, "\n", 'b'},
        {"match across the pushed", "b\nq", 0, "a", true, "0", 'q'},
        {"other match from the pushed", "bc", 0, "z", true, "1", 'c'},
    };
    orvtest::TempDir dir;
    for (Kind kind : kKinds) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.label);
            Stream stream = open_stream(kind, c.input, dir);
            ASSERT_NE(stream, nullptr);
            for (int i = 0; i < c.read_first; ++i)
                ASSERT_NE(getc(stream.get()), EOF);
            for (auto it = c.pushed.rbegin(); it != c.pushed.rend(); ++it)
                ASSERT_EQ(ungetc(static_cast<unsigned char>(*it), stream.get()),
                          static_cast<unsigned char>(*it));
            if (c.expect) {
                const char *patterns[] = {"ab\n", "zb", nullptr};
                EXPECT_EQ(std::to_string(stream_expect(stream.get(), STREAM_NO_LIMIT, patterns)),
                          c.line_or_result);
            } else {
                char buffer[16];
                ASSERT_EQ(stream_read_line(buffer, sizeof buffer, stream.get()), buffer);
                EXPECT_EQ(std::string(buffer), c.line_or_result);
            }
            EXPECT_EQ(getc(stream.get()), c.next);
        }
    }
}

// Interactive streams: a "\n" returns its line without waiting for a "\r"
// that may follow it; one already in the buffer is taken, one that arrives
// later ends an empty line of its own. The writer stays open throughout, so
// a call that waited for more would block: the alarm bounds that and fails
// the test by ending the process.
TEST(StreamReadLine, PipeTakesWhatArrivedTogether)
{
    struct Step {
        std::string write;
        std::vector<std::string> lines;  // read by the calls after the write
    };
    struct Case {
        const char *label;
        std::vector<Step> seen;    // where the pair can be seen in the buffer
        std::vector<Step> unseen;  // where it cannot; empty: the same
    };
    const Case cases[] = {
        {"\\n\\r in one write",
         {{"a\n\rb\n", {"a\n", "b\n"}}},
         {{"a\n\rb\n", {"a\n", "\n", "b\n"}}}},
        {"\\n\\r split across two writes", {{"a\n", {"a\n"}}, {"\rb\n", {"\n", "b\n"}}}, {}},
        {"\\r\\n in one write", {{"a\r\nb\n", {"a\n", "b\n"}}}, {}},
        {"\\n\\n", {{"a\n\nb\n", {"a\n", "\n", "b\n"}}}, {}},
        {"a line in two writes", {{"ab", {}}, {"c\nd\n", {"abc\n", "d\n"}}}, {}},
    };
    enum class Channel { Pipe, Socket, TwoBytePipe };
    for (Channel channel : {Channel::Pipe, Channel::Socket, Channel::TwoBytePipe}) {
        // A buffer of two bytes ends after the "\n" of "a\n\r": the pair is
        // never seen together there.
        bool sees = kSeesBuffer && channel != Channel::TwoBytePipe;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(channel == Channel::Pipe     ? "pipe"
                                     : channel == Channel::Socket ? "socket pair"
                                                                  : "pipe, 2-byte buffer") +
                         ": " + c.label);
            int fds[2];
            ASSERT_EQ(channel == Channel::Socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds)
                                                 : pipe(fds),
                      0);
            Stream stream(fdopen(fds[0], "r"));
            ASSERT_NE(stream, nullptr);
            if (channel == Channel::TwoBytePipe) {
                ASSERT_TRUE(give_two_bytes(stream));
            }
            alarm(60);
            for (const Step &step : sees || c.unseen.empty() ? c.seen : c.unseen) {
                ASSERT_EQ(write(fds[1], step.write.data(), step.write.size()),
                          static_cast<ssize_t>(step.write.size()));
                for (const std::string &expected : step.lines) {
                    char line[16];
                    ASSERT_EQ(stream_read_line(line, sizeof line, stream.get()), line);
                    EXPECT_EQ(std::string(line), expected);
                }
            }
            alarm(0);
            close(fds[1]);
            char line[16];
            EXPECT_EQ(stream_read_line(line, sizeof line, stream.get()), nullptr);
        }
    }
}

// A child that prints "READY" and then waits for an answer gets it: its
// line is returned as soon as it has arrived, over a pipe, a socket and a
// terminal. The child gives up after a bound, so a reader that waited for
// one more character would see the line only once the child had ended.
TEST(StreamReadLine, DialogueGetsEachLineAtOnce)
{
    enum class Channel { Pipe, Socket, Terminal };
    for (Channel channel : {Channel::Pipe, Channel::Socket, Channel::Terminal}) {
        SCOPED_TRACE(channel == Channel::Pipe     ? "pipe"
                     : channel == Channel::Socket ? "socket pair"
                                                  : "terminal");
        // The parent reads from parent_in and answers on parent_out; the
        // child the other way round.
        int parent_in = -1, parent_out = -1, child_in = -1, child_out = -1;
        orvtest::PtyPair pty;
        if (channel == Channel::Pipe) {
            int up[2], down[2];
            ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(down, O_CLOEXEC), 0);
            parent_in = up[0], child_out = up[1], child_in = down[0], parent_out = down[1];
        } else if (channel == Channel::Socket) {
            int ends[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            parent_in = ends[0], parent_out = dup(ends[0]), child_in = child_out = ends[1];
        } else {
            ASSERT_TRUE(pty.ok());
            // The answer is not echoed back to the reader.
            struct termios mode;
            ASSERT_EQ(tcgetattr(pty.slave(), &mode), 0);
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &mode), 0);
            parent_in = dup(pty.master()), parent_out = dup(pty.master());
            child_in = child_out = pty.slave();
        }
        ASSERT_GE(parent_in, 0);
        ASSERT_GE(parent_out, 0);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            alarm(static_cast<unsigned>(orvtest::kPatience));
            char answer[32];
            size_t got = 0;
            if (write(child_out, "READY\n", 6) != 6)
                _exit(2);
            while (got < sizeof answer && read(child_in, answer + got, 1) == 1)
                if (answer[got++] == '\n')
                    break;
            if (got == 0 || answer[got - 1] != '\n' || write(child_out, "GOT ", 4) != 4 ||
                write(child_out, answer, got) != static_cast<ssize_t>(got))
                _exit(3);
            _exit(0);
        }
        // Only the child holds its ends now: its exit ends the stream.
        if (channel == Channel::Terminal) {
            pty.close_slave();
        } else {
            close(child_in);
            if (child_out != child_in)
                close(child_out);
        }
        Stream in(fdopen(parent_in, "r"));
        ASSERT_NE(in, nullptr);
        char line[64];
        ASSERT_EQ(stream_read_line(line, sizeof line, in.get()), line);
        EXPECT_EQ(std::string(line), "READY\n");
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the line came only when the child ended";
        EXPECT_EQ(write(parent_out, "yes\n", 4), 4);
        ASSERT_EQ(stream_read_line(line, sizeof line, in.get()), line);
        EXPECT_EQ(std::string(line), "GOT yes\n");
        close(parent_out);
        std::optional<int> end = orvtest::wait_child(pid);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end;
    }
}

// Once the process has a second thread, each call holds the stream for
// itself: two threads reading lines of one stream each get whole lines,
// and between them every line once.
TEST(StreamReadLine, ThreadsGetWholeLines)
{
    orvtest::TempDir dir;
    std::string content;
    const int kLines = 20000;
    for (int i = 0; i < kLines; ++i)
        content += "line " + std::to_string(i) + "\n";
    Stream stream = open_stream(Kind::File, content, dir);
    ASSERT_NE(stream, nullptr);
    std::vector<std::string> got[2];
    auto reader = [&stream](std::vector<std::string> *lines) {
        char buffer[64];
        while (stream_read_line(buffer, sizeof buffer, stream.get()) != nullptr)
            lines->push_back(buffer);
    };
    std::thread first(reader, &got[0]), second(reader, &got[1]);
    first.join();
    second.join();
    std::set<std::string> all;
    for (const std::vector<std::string> &lines : got)
        for (const std::string &line : lines)
            all.insert(line);
    EXPECT_EQ(got[0].size() + got[1].size(), static_cast<size_t>(kLines));
    EXPECT_EQ(all.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        if (!all.count("line " + std::to_string(i) + "\n")) {
            ADD_FAILURE() << "line " << i << " not read whole";
            break;
        }
}

}  // namespace
