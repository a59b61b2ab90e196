// SPDX-License-Identifier: MIT
// Child spawning: flag checks, the three argument forms, descriptor
// triples, pipes, the child's environment and signal state, its failure
// reports, failures of the parent's own steps, and a child that shares the
// parent's memory: what it leaves of the parent (exit handlers, environment,
// streams, signal handlers and mask) and the room on its own stack.
#include "process/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/commit_file.h"
#include "files/pidfile.h"
#include "files/temp_file.h"
#include "process/environment.h"
#include "process/signals.h"
#include "process/spawn_internal.h"
#include "support/child.h"
#include "support/proc.h"
#include "support/run.h"
#include "support/seccomp.h"

#if defined(__SANITIZE_ADDRESS__)
// Tells the one test that exhausts memory on purpose, FdopenFailureClosesThePipe, to skip itself
// in a build with the address sanitizer.
#define SPAWN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test stands in an #if of its own, inside the defined() check: a preprocessor without
// __has_feature could not parse the call even behind a && on the same line.
#define SPAWN_TEST_ASAN 1
#endif
#endif

namespace {

using orvtest::TempDir;

// An upper bound and not a delay: waits return as soon as the child ends or the data comes, so a
// generous value costs time only when something hangs.
constexpr int kWaitSeconds = 30;

// Flag words that tables use: the two ways of one descriptor together, both
// argument forms together, and a given descriptor for all three.
constexpr uint32_t kStdinBoth = SPAWN_STDIN_FD | SPAWN_STDIN_PIPE;
constexpr uint32_t kStdoutBoth = SPAWN_STDOUT_FD | SPAWN_STDOUT_PIPE;
constexpr uint32_t kStderrBoth = SPAWN_STDERR_FD | SPAWN_STDERR_PIPE;
constexpr uint32_t kBothForms = SPAWN_COMMAND_LINE | SPAWN_ARGV;
// Serves also as a mask in ParentWithAStandardDescriptorClosed: when flags share a bit with it,
// pspawn takes the descriptor array as its next argument, otherwise the program name follows the
// flags directly.
constexpr uint32_t kAllGiven = SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD;

// One line of the probe's descriptor listing. Two descriptors are taken to be the same file when
// their id strings match, so this text has the same form as the one fd_id makes in the parent.
struct FdInfo {
    std::string id;  // "dev:ino"
    // Holds the target only up to its first blank, since read_report extracts it with >>. The
    // comparisons in the tests go by id.
    std::string link;
};

// What the probe wrote about itself, parsed. Numbers start at -1 so that a line missing from the
// report cannot pass for a real process or session id.
struct ProbeReport {
    // False when the report gave no text. Tests assert it first, because the empty containers of a
    // missing report would otherwise look like a child with nothing open.
    bool found = false;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Keyed by descriptor number. A missing key means the child had that descriptor closed, so
    // look with count() before using [], which would insert an empty entry.
    std::map<int, FdInfo> fds;
    long pid = -1, sid = -1, pgid = -1;
    // The kernel's signal masks as hexadecimal text, one bit per signal. Parse them with base 16;
    // an all-zero mask means no signal is in that state.
    std::string sig_blocked, sig_ignored, sig_caught;
};

// Parses the probe's line format, one keyword and its values per line, and skips lines with an
// unknown keyword. Call it only after the child was waited for: the probe writes the report as its
// last act.
ProbeReport read_report(const std::string &path)
{
    ProbeReport report;
    std::string text = orvtest::read_file(path);
    report.found = !text.empty();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "arg") {
            size_t index;
            words >> index;
            // Takes the rest of the line verbatim instead of extracting words, so blanks and empty
            // arguments survive. In "arg 1 two words" the index starts at 4, the next blank is at
            // 5, and the text from 6 on is "two words"; "arg 2 " gives an empty string.
            std::string rest = line.substr(line.find(' ', 4) + 1);
            // The probe prints its arguments in rising order, so this grows the vector by one each
            // time. An index lower than an earlier one would cut off what was stored.
            report.args.resize(index + 1);
            report.args[index] = rest;
        } else if (key == "env") {
            std::string entry = line.substr(4);
            // Splits at the first '=' only, since a value may contain more of them: "A=b=c" is
            // stored as name "A" with value "b=c".
            size_t eq = entry.find('=');
            report.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        } else if (key == "fd") {
            int fd;
            int cloexec;
            FdInfo info;
            // The close-on-exec column is read just to step over it. For "fd 5 8:77 0 /tmp/five"
            // the id becomes "8:77" and the link "/tmp/five".
            words >> fd >> info.id >> cloexec >> info.link;
            report.fds[fd] = info;
        } else if (key == "pid") {
            words >> report.pid;
        } else if (key == "sid") {
            words >> report.sid;
        } else if (key == "pgid") {
            words >> report.pgid;
        } else if (key == "SigBlk:") {
            words >> report.sig_blocked;
        } else if (key == "SigIgn:") {
            words >> report.sig_ignored;
        } else if (key == "SigCgt:") {
            words >> report.sig_caught;
        }
    }
    return report;
}

// Names the open file behind a descriptor as "dev:ino". Both ends of a Linux pipe have the same
// inode, which lets a test match the parent's end of a pipe with the end the child reports. A
// descriptor that fstat refuses gives "closed", the word the expectation tables use too.
std::string fd_id(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Asking for the descriptor flags changes nothing and fails only if the number is not open, so
// this can be used on any number at any time. It does set errno on a closed one: save errno before
// calling it.
bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Descriptors of this process that a child would inherit, above 2.
std::set<int> inheritable_fds()
{
    std::set<int> fds;
    // Lists from the kernel's view of this process rather than from a record of what the tests
    // opened, so descriptors left by the test runner or its environment count as well.
    for (const auto &[fd, target] : orvtest::open_fds(getpid())) {
        // A descriptor closed since the listing makes fcntl return -1, whose bits include
        // FD_CLOEXEC, so it is left out just like a close-on-exec one.
        if (fd > 2 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            fds.insert(fd);
    }
    return fds;
}

// The child's side of inheritable_fds: a test compares the two sets for equality, so both a leaked
// descriptor and a lost one show. The probe lists its descriptors before it opens anything, so
// none of its own are in here.
std::set<int> above_two(const ProbeReport &report)
{
    std::set<int> fds;
    for (const auto &[fd, info] : report.fds)
        if (fd > 2)
            fds.insert(fd);
    return fds;
}

// Waits for the child's end, so a hung child fails the test after a
// generous bound instead of hanging it. Returns the wait status, or -1 when
// the child had to be killed or could not be waited for.
int wait_child(pid_t pid, int seconds = kWaitSeconds)
{
    // An empty result covers both a child that outlasted the bound and a pid that could not be
    // waited for. The code below has to tell these apart before it may send a signal.
    std::optional<int> status = orvtest::wait_child(pid, seconds);
    if (status)
        return *status;
    // Ended only if it is still a child of ours to end.
    siginfo_t info = {};
    // WNOHANG and WNOWAIT make this a pure question: it returns 0 for a child of this process,
    // running or ended, and leaves it to be reaped. For any other pid it fails, and then nothing
    // is killed, so a number that was already reaped and given to another process is not hit.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        kill(pid, SIGKILL);
        // Needs no bound, since SIGKILL cannot be caught or blocked. Reaping here keeps the child
        // from turning up in a later no_child_started.
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// Reduces a wait status to the exit code: 0x4500 gives 69. A child ended by a signal and a wait
// that failed both give -1, which cannot be mistaken for a code because those run from 0 to 255.
int exit_code(int status)
{
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything readable from fd until end of file; nullopt when no end of
// file came within the bound.
std::optional<std::string> read_to_eof(int fd, int seconds = kWaitSeconds)
{
    std::string data;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The bound starts anew for each wait, so it limits the silence between two pieces of data
        // and not the whole transfer.
        int ready = poll(&p, 1, seconds * 1000);
        // A handler such as reap_children can interrupt poll, and SA_RESTART does not restart it,
        // so the loop has to.
        if (ready == -1 && errno == EINTR)
            continue;
        // Zero is a timeout and -1 a failed poll. Returning nullopt for both keeps "no end of
        // file" apart from an empty stream, which gives an empty string.
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        // When the last writer is gone, poll reports the hang-up as ready and read returns 0, so
        // the end of file comes through this path too.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error other than EINTR ends the data in the same way as the end of file does;
        // what was read so far is returned.
        if (n <= 0)
            return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

// Reads from the descriptor below the stream and passes by its buffer, so don't mix it with stdio
// reads on the same stream. A caller that wants a shorter bound uses the other form with fileno.
std::optional<std::string> read_to_eof(FILE *stream)
{
    return read_to_eof(fileno(stream));
}

// Opens path on exactly descriptor target (above 2), not close-on-exec.
void open_on(const std::string &path, int target)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // ASSERT_ macros return from the function they stand in, which is why this helper returns
    // void. The calling test goes on after a failure here.
    ASSERT_GE(fd, 0);
    // open may happen to return the wanted number itself; closing it as a leftover would then lose
    // the descriptor. Otherwise dup2 puts the file on target and leaves the copy inheritable, as
    // dup2 does not carry over close-on-exec.
    if (fd != target) {
        ASSERT_EQ(dup2(fd, target), target);
        close(fd);
    }
}

void close_streams(ChildProcess &child)
{
    for (FILE *stream : {child.stdin_stream, child.stdout_stream, child.stderr_stream})
        if (stream)
            fclose(stream);
    // Cleared so that a second call finds nothing to close; a stream closed twice is undefined
    // behaviour.
    child.stdin_stream = child.stdout_stream = child.stderr_stream = nullptr;
}

// The probe under its own name and as "ls", in a directory put first on PATH.
class SpawnTest : public ::testing::Test {
protected:
    // The environment is how the fixture talks to the probe: a child inherits these variables, and
    // the probe reads them to learn where to write its report and whether to copy its input. They
    // are set in the test process itself and so act on each later spawn of the test.
    void SetUp() override
    {
        report_path = dir / "report";
        bin = dir / "bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        // Both names lead to the same probe. The name "ls" shows whether the search along PATH
        // takes the first match, as the real ls stands in a directory further on.
        for (const char *name : {"orvprobe", "ls"})
            ASSERT_EQ(symlink(SPAWN_PROBE_PATH, (bin + "/" + name).c_str()), 0);
        const char *path = getenv("PATH");
        // Kept without the fixture's directory, so a test can put it back to reach the system's
        // own programs. The fallback serves a run that has no PATH at all.
        old_path = path ? path : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + old_path).c_str(), 1);
        setenv("ORVTEST_PROBE_REPORT", report_path.c_str(), 1);
        // With the variable left on from outside, the probe would copy its standard input until
        // end of file before it writes its report, and a test that keeps that input open would
        // hang.
        unsetenv("ORVTEST_PROBE_CAT");
    }

    // Reads the file afresh on each call. A test that spawns more than once unlinks report_path
    // before each spawn, or a child that wrote nothing would be credited with its predecessor's
    // report.
    ProbeReport report() const { return read_report(report_path); }

    TempDir dir;
    std::string report_path;
    std::string bin;
    std::string old_path;
};

// A record filled with values that no successful or failed pspawn would produce, used to see
// whether a call wrote to the record. The pointers are only compared and must never be used as
// streams.
const ChildProcess kSentinel = {4242, reinterpret_cast<FILE *>(0x10),
                                reinterpret_cast<FILE *>(0x20), reinterpret_cast<FILE *>(0x30)};

// Compares field by field, so a change to any one of the four shows.
bool is_sentinel(const ChildProcess &c)
{
    return c.pid == kSentinel.pid && c.stdin_stream == kSentinel.stdin_stream &&
           c.stdout_stream == kSentinel.stdout_stream && c.stderr_stream == kSentinel.stderr_stream;
}

// waitpid fails with ECHILD only if this process has no child at all, running or ended; a running
// child gives 0 and an ended one its pid, which also reaps it. The test must therefore have reaped
// its own children before it asks.
bool no_child_started()
{
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The exit status travels inside the pointer itself, as in reinterpret_cast<void *>(42), so no
// memory has to outlive the call. A null argument gives 0.
int return_status(void *argument)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(argument));
}

TEST(SpawnFlags, ExcludedPairsAreRejectedAndLeaveTheRecord)
{
    // Each forbidden pair stands alone and then again with a flag that is legal beside it, so that
    // an equality test on the whole flag word would not be enough to pass. The last entry sets
    // every bit at once.
    const uint32_t cases[] = {
        kStdinBoth,
        kStdoutBoth,
        kStderrBoth,
        kBothForms,
        kStdinBoth | SPAWN_SETSID,
        kStdoutBoth | SPAWN_STDIN_FD,
        kStderrBoth | SPAWN_POSIX_LOCALE,
        kBothForms | SPAWN_CALL,
        kBothForms | SPAWN_STDOUT_PIPE,
        0xffffffffu,
    };
    const int fds[3] = {0, 1, 2};
    for (uint32_t flags : cases) {
        SCOPED_TRACE(flags);
        ChildProcess child = kSentinel;
        // Cleared in each round, since EINVAL left over from the round before would satisfy the
        // check below even if pspawn set nothing.
        errno = 0;
        EXPECT_EQ(pspawn(&child, flags, fds, "true", "true", nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(is_sentinel(child));
    }
    EXPECT_TRUE(no_child_started());
}

TEST_F(SpawnTest, MeaninglessBitsAreIgnored)
{
    // Four single bits, then a word that holds those four and the other high bits: 0xffffc400 has
    // bits 10, 14, 15 and 16 to 31 set. None of the words names an argument form, so each call
    // must act as the plain list form.
    for (uint32_t bits : {0x400u, 0x4000u, 0x10000u, 0x80000000u, 0xffffc400u}) {
        SCOPED_TRACE(bits);
        // Without this, a later round that started no probe would still find the report of the
        // first round and pass.
        unlink(report_path.c_str());
        ChildProcess child;
        ASSERT_EQ(pspawn(&child, bits, "orvprobe", "orvprobe", "x", nullptr), 0);
        EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
        EXPECT_EQ(report().args, (std::vector<std::string>{"orvprobe", "x"}));
    }
}

TEST(SpawnInputs, UndefinedInputsFailWithEinvalInTheParent)
{
    // Each array breaks one rule: standard input may not be taken from descriptor 1, and an entry
    // whose flag is set may not be negative.
    const int bad_in[3] = {1, -1, -1};
    const int negative_out[3] = {-1, -1, -1};
    char *const empty_vector[] = {nullptr};
    struct Case {
        const char *name;
        int (*call)(ChildProcess *child);
    };
    // The calls below are lambdas without captures, as only those convert to the plain function
    // pointer in Case. They can't name the test's local arrays and reach them through these static
    // pointers.
    static const int *bad_in_p = bad_in;
    static const int *negative_p = negative_out;
    static char *const *empty_p = empty_vector;
    // Each entry breaks one precondition of one argument form. The calls differ in their argument
    // lists, so the table holds whole calls and not just values.
    const Case cases[] = {
        {"null record", [](ChildProcess *) { return pspawn(nullptr, 0, "true", "true", nullptr); }},
        {"stdin entry naming descriptor 1",
         [](ChildProcess *c) {
             return pspawn(c, SPAWN_STDIN_FD, bad_in_p, "true", "true", nullptr);
         }},
        {"negative stdout entry",
         [](ChildProcess *c) {
             return pspawn(c, SPAWN_STDOUT_FD, negative_p, "true", "true", nullptr);
         }},
        {"null triple",
         [](ChildProcess *c) {
             return pspawn(c, SPAWN_STDERR_FD, static_cast<int *>(nullptr), "true", "true",
                           nullptr);
         }},
        {"command line without a word",
         [](ChildProcess *c) { return pspawn(c, SPAWN_COMMAND_LINE, nullptr, " \t\n "); }},
        {"null command line",
         [](ChildProcess *c) { return pspawn(c, SPAWN_COMMAND_LINE, "true", nullptr); }},
        {"empty vector", [](ChildProcess *c) { return pspawn(c, SPAWN_ARGV, nullptr, empty_p); }},
        {"null vector", [](ChildProcess *c) { return pspawn(c, SPAWN_ARGV, "true", nullptr); }},
        {"null first list element",
         [](ChildProcess *c) { return pspawn(c, 0, "true", nullptr, "x", nullptr); }},
        {"null function",
         [](ChildProcess *c) {
             // A bare nullptr would pass through the variable argument list as void *. The cast
             // sends it with the function pointer type that a SPAWN_CALL caller would pass.
             return pspawn(c, SPAWN_CALL, static_cast<SpawnFunction>(nullptr), nullptr);
         }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ChildProcess child = kSentinel;
        errno = 0;
        EXPECT_EQ(test.call(&child), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(is_sentinel(child));
    }
    // Asked once after the loop: a child started by any of the calls would still be there, as
    // nothing above waits for one.
    EXPECT_TRUE(no_child_started());
}

TEST_F(SpawnTest, ListFormFindsProgramAlongPathWithStandardStreamsOnNullDevice)
{
    struct stat null_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    // Built from the path in the same form as fd_id, so it can be compared with the ids in the
    // probe's report.
    const std::string null_id =
        std::to_string(null_st.st_dev) + ":" + std::to_string(null_st.st_ino);

    ChildProcess child;
    // The null pointer stands in the program's place, so the first list element names the program
    // as well as being its argument 0. No descriptor or pipe flag is set, which is what puts the
    // child's three standard streams on the null device.
    ASSERT_EQ(pspawn(&child, 0, nullptr, "ls", "-l", nullptr), 0);
    EXPECT_EQ(child.stdin_stream, nullptr);
    EXPECT_EQ(child.stdout_stream, nullptr);
    EXPECT_EQ(child.stderr_stream, nullptr);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
    ProbeReport r = report();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.args, (std::vector<std::string>{"ls", "-l"}));
    for (int fd = 0; fd < 3; ++fd) {
        SCOPED_TRACE(fd);
        // Has to stop the test here: the [] below would insert an empty entry for a missing
        // descriptor and hide that it was closed.
        ASSERT_TRUE(r.fds.count(fd));
        EXPECT_EQ(r.fds[fd].id, null_id);
    }

    // And the system's own ls, which fails unless it can list the directory.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(pspawn(&child, 0, nullptr, "ls", "-l", nullptr), 0);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
}

TEST_F(SpawnTest, CommandLineSplitsAtEveryWhiteSpaceCharacter)
{
    // Holds each of the six white space characters, at both ends and in runs between the words, so
    // that empty words would show as extra arguments.
    char line[] = " \t\n\v\f\rorvprobe\t\t-r \n\v\f\r file\r\n \t";
    // Splitting writes terminators into the text it works on. The comparison at the end shows that
    // pspawn leaves the caller's own line alone.
    const std::string before = line;
    ChildProcess child;
    ASSERT_EQ(pspawn(&child, SPAWN_COMMAND_LINE, nullptr, line), 0);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
    EXPECT_EQ(report().args, (std::vector<std::string>{"orvprobe", "-r", "file"}));
    EXPECT_EQ(std::string(line), before);
}

TEST_F(SpawnTest, VectorIsPassedUnchanged)
{
    // Arguments that would not survive being joined and split again: one with a blank inside, an
    // empty one and one that starts with white space. The first differs from the program's file
    // name, as argument 0 is the caller's free choice.
    char a0[] = "name-of-choice", a1[] = "two words", a2[] = "", a3[] = " \tlead";
    char *const vector[] = {a0, a1, a2, a3, nullptr};
    // For the case with a null program: its first element must then be a name that can be found
    // along PATH.
    char *const probe_first[] = {const_cast<char *>("orvprobe"), a1, nullptr};
    struct Case {
        const char *program;
        char *const *vector;
        std::vector<std::string> expected;
    } cases[] = {
        {SPAWN_PROBE_PATH, vector, {"name-of-choice", "two words", "", " \tlead"}},
        {nullptr, probe_first, {"orvprobe", "two words"}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.expected[0]);
        unlink(report_path.c_str());
        ChildProcess child;
        ASSERT_EQ(pspawn(&child, SPAWN_ARGV, test.program, test.vector), 0);
        EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
        EXPECT_EQ(report().args, test.expected);
    }
    EXPECT_STREQ(vector[1], "two words");
}

TEST(SpawnWords, CountAndSplit)
{
    struct Case {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"a", {"a"}},
        {"  sort   -r  file  ", {"sort", "-r", "file"}},
        {"a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"'quoted word' back\\ slash", {"'quoted", "word'", "back\\", "slash"}},
        {"\xa0x\xa0", {"\xa0x\xa0"}},  // not white space in the default locale
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.text);
        // The count is what sizes the vector: a caller makes room for that many words and one null
        // pointer. The two functions must agree on what a word is, or the split would run out of
        // room.
        EXPECT_EQ(spawn_count_words(test.text), test.words.size());
        std::string copy = test.text;
        // Filled with a pointer that is not null, so that the null checked at the end must have
        // been written by the split.
        std::vector<char *> vector(test.words.size() + 1, reinterpret_cast<char *>(0x1));
        // The returned number leaves out the closing null: a text with no words gives 0 and a
        // vector that holds just the null.
        EXPECT_EQ(spawn_split_words(copy.data(), vector.data(), vector.size()), test.words.size());
        for (size_t i = 0; i < test.words.size(); ++i)
            EXPECT_EQ(std::string(vector[i]), test.words[i]);
        EXPECT_EQ(vector.back(), nullptr);
    }
}

TEST(SpawnWords, SplitStopsAtCapacity)
{
    // Three words meet room for two pointers. One slot is kept for the closing null, so one word
    // is stored and 1 is returned; the third slot lies beyond the stated capacity and must keep
    // its mark.
    char text[] = "one two three";
    char *vector[3] = {nullptr, nullptr, reinterpret_cast<char *>(0x1)};
    EXPECT_EQ(spawn_split_words(text, vector, 2), 1u);
    EXPECT_STREQ(vector[0], "one");
    EXPECT_EQ(vector[1], nullptr);
    EXPECT_EQ(vector[2], reinterpret_cast<char *>(0x1));
}

TEST_F(SpawnTest, DescriptorTriples)
{
    // Fixed numbers let the table below name descriptors as constants. They are inheritable on
    // purpose: the test checks that the child closes them itself.
    open_on(dir / "five", 5);
    open_on(dir / "six", 6);
    open_on(dir / "seven", 7);
    struct stat null_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    const std::string null_id =
        std::to_string(null_st.st_dev) + ":" + std::to_string(null_st.st_ino);
    const std::string id5 = fd_id(5), id6 = fd_id(6), id7 = fd_id(7);
    // What the test process has on 0, 1 and 2 depends on how it was started, so the ids are taken
    // at run time. An entry that names its own number must pass this file on unchanged.
    const std::string inherited[3] = {fd_id(0), fd_id(1), fd_id(2)};

    struct Case {
        const char *name;
        // An entry of fds counts only when its flag is set. In the first case standard input has
        // no flag, so its -1 is ignored and the child gets the null device there.
        uint32_t flags;
        int fds[3];
        std::string expected[3];  // "closed" where the child has none
    } cases[] = {
        {"out and err the same 5",
         SPAWN_STDOUT_FD | SPAWN_STDERR_FD,
         {-1, 5, 5},
         {null_id, id5, id5}},
        {"in keeps its own", SPAWN_STDIN_FD, {0, -1, -1}, {inherited[0], null_id, null_id}},
        {"all three the same", kAllGiven, {5, 5, 5}, {id5, id5, id5}},
        {"in and err the same", kAllGiven, {6, 1, 6}, {id6, inherited[1], id6}},
        {"three of their own", kAllGiven, {5, 6, 7}, {id5, id6, id7}},
        {"all keep their own", kAllGiven, {0, 1, 2}, {inherited[0], inherited[1], inherited[2]}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        unlink(report_path.c_str());
        ChildProcess child;
        ASSERT_EQ(pspawn(&child, test.flags, test.fds, "orvprobe", "orvprobe", nullptr), 0);
        EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
        ProbeReport r = report();
        ASSERT_TRUE(r.found);
        // Reads the result for each standard descriptor: for {6, 1, 6} the child must show file
        // six on 0 and 2, and the test's own output on 1.
        for (int fd = 0; fd < 3; ++fd) {
            SCOPED_TRACE(fd);
            EXPECT_EQ(r.fds.count(fd) ? r.fds[fd].id : "closed", test.expected[fd]);
        }
        // A descriptor above 2 serves just as the source of a duplicate. If the child kept it as
        // well, the program would hold a second way to the file that nobody asked for.
        for (int given : test.fds) {
            if (given > 2) {
                EXPECT_FALSE(r.fds.count(given)) << "descriptor " << given << " left open";
            }
        }
        EXPECT_TRUE(fd_open(5) && fd_open(6) && fd_open(7)) << "the parent's descriptors";
    }
}

TEST_F(SpawnTest, PipesCarryAllThreeStreamsAndTheChildHoldsNoParentEnd)
{
    // Should the child end early, writing to its input would otherwise kill the whole test
    // process; ignored, the signal becomes an EPIPE error that the checks can report.
    signal(SIGPIPE, SIG_IGN);
    setenv("ORVTEST_PROBE_CAT", "1", 1);
    // Taken before the pipes exist, so the child's descriptors above 2 must equal exactly this
    // set. A pipe end that leaked into the child would be an extra member.
    const std::set<int> baseline = inheritable_fds();
    ChildProcess child;
    ASSERT_EQ(pspawn(&child, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE, "orvprobe",
                     "orvprobe", nullptr),
              0);
    ASSERT_NE(child.stdin_stream, nullptr);
    ASSERT_NE(child.stdout_stream, nullptr);
    ASSERT_NE(child.stderr_stream, nullptr);
    // Close-on-exec on the parent's ends is what makes any later child drop them at its exec,
    // whoever starts it.
    EXPECT_TRUE(fcntl(fileno(child.stdin_stream), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fileno(child.stdout_stream), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fileno(child.stderr_stream), F_GETFD) & FD_CLOEXEC);
    // Recorded while the streams are open, since they are closed before the report is read.
    const std::string ids[3] = {fd_id(fileno(child.stdin_stream)),
                                fd_id(fileno(child.stdout_stream)),
                                fd_id(fileno(child.stderr_stream))};

    EXPECT_GT(fputs("through the pipe\n", child.stdin_stream), 0);
    // Must come before the reads: the probe copies its input until end of file, writes to standard
    // error only after that, and ends last of all.
    EXPECT_EQ(fclose(child.stdin_stream), 0);
    // Reading one stream to its end before the other works because the probe writes a few bytes to
    // each. With more than a pipe holds, the child would block on the stream that is not being
    // read.
    EXPECT_EQ(read_to_eof(child.stdout_stream), std::optional<std::string>("through the pipe\n"));
    EXPECT_EQ(read_to_eof(child.stderr_stream), std::optional<std::string>("to-stderr"));
    EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
    fclose(child.stdout_stream);
    fclose(child.stderr_stream);

    ProbeReport r = report();
    ASSERT_TRUE(r.found);
    for (int fd = 0; fd < 3; ++fd) {
        SCOPED_TRACE(fd);
        ASSERT_TRUE(r.fds.count(fd));
        EXPECT_EQ(r.fds[fd].id, ids[fd]);
        int copies = 0;
        // Counts the child's descriptors that lead to the same pipe. Since both ends share one id,
        // a copy of the parent's end would raise the count to 2.
        for (const auto &[n, info] : r.fds)
            copies += info.id == ids[fd];
        EXPECT_EQ(copies, 1) << "a pipe end beside the child's own";
    }
    EXPECT_EQ(above_two(r), baseline);
}

TEST_F(SpawnTest, ALaterChildDoesNotKeepAnEarlierChildsPipeOpen)
{
    signal(SIGPIPE, SIG_IGN);
    setenv("ORVTEST_PROBE_CAT", "1", 1);
    ChildProcess first, second;
    ASSERT_EQ(pspawn(&first, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE, "orvprobe", "orvprobe", nullptr),
              0);
    // Started while the first child's pipes are open in the parent, and kept alive by leaving its
    // input open. If it had inherited the write end of the first child's input, the first child
    // would wait for end of file until the second one ended.
    ASSERT_EQ(pspawn(&second, SPAWN_STDIN_PIPE, "orvprobe", "orvprobe", nullptr), 0);

    fputs("first", first.stdin_stream);
    fclose(first.stdin_stream);
    // The first child sees end of file and ends although the second runs on.
    EXPECT_EQ(read_to_eof(fileno(first.stdout_stream), 20), std::optional<std::string>("first"));
    EXPECT_EQ(exit_code(wait_child(first.pid)), 0);
    fclose(first.stdout_stream);

    // Lets the second child see its own end of file; before this it must still be running for the
    // check above to mean anything.
    fclose(second.stdin_stream);
    EXPECT_EQ(exit_code(wait_child(second.pid)), 0);
}

TEST_F(SpawnTest, MissingProgramExits69AndLeavesTheParentsFiles)
{
    // A pidfile, an open commit and a temporary file belong to the parent while the child is
    // spawned. A child that fails its exec goes through an exit path of its own, and must not
    // clean up files that are the parent's.
    const std::string pid_path = dir / "parent.pid";
    const std::string target = dir / "target";
    orvtest::write_file(target, "content\n");
    ASSERT_EQ(pidfile_ctl(pid_path.c_str(), PIDFILE_CREATE), 0) << strerror(errno);
    CommitFile *commit = commit_open(target.c_str());
    ASSERT_NE(commit, nullptr) << strerror(errno);
    const std::string companion = commit->companion_path;
    char temp_path[256];
    int temp_fd = temp_file_create(dir.path().c_str(), "spw", temp_path, 0600);
    ASSERT_GE(temp_fd, 0) << strerror(errno);
    // Closes only the descriptor; the file itself stays and is looked for by its path afterwards.
    close(temp_fd);

    ChildProcess child;
    ASSERT_EQ(pspawn(&child, SPAWN_STDERR_PIPE, "orvtest-no-such-program", "x", nullptr), 0);
    std::optional<std::string> message = read_to_eof(child.stderr_stream);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 69);
    fclose(child.stderr_stream);
    ASSERT_TRUE(message);
    const std::string expected = "execvp(orvtest-no-such-program) failed with 2\n";
    EXPECT_GE(message->size(), expected.size());
    // Compares the end of the message, as a prefix may come before the expected text. The text has
    // 46 characters, so a message of 56 is compared from position 10; min keeps the start from
    // wrapping round when the message is shorter.
    EXPECT_EQ(message->substr(message->size() - std::min(message->size(), expected.size())),
              expected);
    // One newline means one report: the failure is not told a second time by another process.
    EXPECT_EQ(std::count(message->begin(), message->end(), '\n'), 1);

    EXPECT_TRUE(orvtest::file_exists(pid_path));
    EXPECT_TRUE(orvtest::file_exists(companion));
    EXPECT_TRUE(orvtest::file_exists(temp_path));
    commit_close(commit, 0);
    pidfile_ctl(pid_path.c_str(), PIDFILE_REMOVE);
    temp_file_release(temp_path, TF_UNLINK);
}

TEST_F(SpawnTest, ProgramWithoutExecutePermissionExits71)
{
    const std::string program = dir / "not-executable";
    orvtest::write_file(program, "#!/bin/sh\nexit 0\n");
    // Without any execute bit even root gets EACCES, so the result does not depend on who runs the
    // test. The path has a slash in it, so no search along PATH takes part.
    ASSERT_EQ(chmod(program.c_str(), 0644), 0);
    ChildProcess child;
    ASSERT_EQ(pspawn(&child, SPAWN_STDERR_PIPE, program.c_str(), "x", nullptr), 0);
    std::optional<std::string> message = read_to_eof(child.stderr_stream);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 71);
    fclose(child.stderr_stream);
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("execvp(" + program + ") failed with " + std::to_string(EACCES)),
              std::string::npos)
        << *message;
}

// Puts a pipe on this process's descriptor 2 for as long as it lives, so
// that a child inherits it there.
class StderrCapture {
public:
    // Takes over descriptor 2 of the whole process, so keep the span up to finish short: the
    // test's own messages to standard error land in the pipe as well.
    StderrCapture()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        read_end_ = ends[0];
        // Asks for a number from 3 up, so the copy cannot land on a standard descriptor, and marks
        // it close-on-exec, so that no program inherits it.
        saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
        dup2(ends[1], 2);
        // Leaves descriptor 2 as this process's single write end, so giving it back in finish is
        // enough to close the pipe from this side.
        close(ends[1]);
    }
    // Gives descriptor 2 back and returns what the children wrote there.
    std::optional<std::string> finish()
    {
        // Has to come before the read: it replaces this process's write end, without which
        // read_to_eof would wait for an end of file that its own process holds back. Wait for the
        // child before calling finish, for the same reason.
        dup2(saved_, 2);
        close(saved_);
        std::optional<std::string> text = read_to_eof(read_end_);
        close(read_end_);
        return text;
    }

private:
    int read_end_ = -1;
    int saved_ = -1;
};

TEST(SpawnFailures, FailedDuplicationReportsTheCallAndExits1)
{
    // The test rests on 100 being closed here, since that is what makes dup2 in the child fail
    // with EBADF.
    ASSERT_FALSE(fd_open(100));
    for (int target = 0; target < 3; ++target) {
        SCOPED_TRACE(target);
        int fds[3] = {0, 1, 2};
        fds[target] = 100;
        StderrCapture capture;
        ChildProcess child;
        // The call itself succeeds, as the child is what finds out that the descriptor is bad. The
        // failure is visible just in its exit status and on its standard error.
        int rc = pspawn(&child, SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD, fds, "true",
                        "true", nullptr);
        int status = rc == 0 ? wait_child(child.pid) : -1;
        std::optional<std::string> text = capture.finish();
        // Checks start only after finish has given descriptor 2 back; an ASSERT that returned
        // earlier would leave it on the pipe.
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(exit_code(status), 1);
        ASSERT_TRUE(text);
        const std::string expected =
            "dup2(100, " + std::to_string(target) + ") failed with " + std::to_string(EBADF) + "\n";
        EXPECT_NE(text->find(expected), std::string::npos) << *text;
    }
}

// An atexit handler takes no argument, so the pipe and the test's pid reach it through globals.
int g_marker_fd = -1;
pid_t g_test_pid = -1;

void mark_exit_in_child()
{
    // The handler stays registered until the test process itself ends, so it must do nothing there
    // and nothing in children of other tests. The pid check covers the first and the descriptor
    // set back to -1 the second. Negating the result of write quiets the warning about an ignored
    // value, which a cast alone may not do.
    if (getpid() != g_test_pid && g_marker_fd >= 0)
        (void)!write(g_marker_fd, "atexit", 6);
}

int print_and_return_3(void *argument)
{
    // Left in the stream's buffer: only exit writes it out.
    fputs(static_cast<const char *>(argument), stdout);
    return 3;
}

TEST(SpawnCall, FunctionResultIsTheExitStatusThroughExit)
{
    g_test_pid = getpid();
    int marker[2];
    // Close-on-exec does not act in a function child, which never calls exec. It keeps the write
    // end and can use it from its exit handler.
    ASSERT_EQ(pipe2(marker, O_CLOEXEC), 0);
    g_marker_fd = marker[1];
    ASSERT_EQ(atexit(mark_exit_in_child), 0);

    char text[] = "from the function";
    ChildProcess child;
    // The vector-forming flags have no effect on a call.
    ASSERT_EQ(pspawn(&child, SPAWN_CALL | SPAWN_COMMAND_LINE | SPAWN_STDOUT_PIPE,
                     print_and_return_3, text),
              0);
    // Closed after the spawn, so the child has its copy, and before the read, so that the end of
    // file comes as soon as the child is gone.
    close(marker[1]);
    g_marker_fd = -1;
    // The function left the text in stdio's buffer, so it arrives only if the child ends through
    // exit, which flushes the streams, and not through _exit.
    EXPECT_EQ(read_to_eof(child.stdout_stream), std::optional<std::string>(text));
    EXPECT_EQ(exit_code(wait_child(child.pid)), 3);
    EXPECT_EQ(read_to_eof(marker[0]), std::optional<std::string>("atexit"));
    close(marker[0]);
    fclose(child.stdout_stream);

    // The other vector flag with a function: the status must be the function's result again, here
    // the 42 packed into the pointer.
    ASSERT_EQ(pspawn(&child, SPAWN_CALL | SPAWN_ARGV, return_status, reinterpret_cast<void *>(42)),
              0);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 42);
}

int copy_stdin_to_stdout(void *)
{
    char buffer[256];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
        if (write(1, buffer, static_cast<size_t>(n)) != n)
            return 2;
    // Three outcomes: 0 after end of file, 1 for a failed read and 2, above, for a write that did
    // not take the whole piece.
    return n == 0 ? 0 : 1;
}

// Without an exec nothing closes the parent's ends for the child: it must
// do so itself, or it holds its own pipe open and never sees end of file.
TEST(SpawnCall, FunctionChildSeesEndOfFileOnItsInputPipe)
{
    signal(SIGPIPE, SIG_IGN);
    ChildProcess child;
    ASSERT_EQ(pspawn(&child, SPAWN_CALL | SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE,
                     copy_stdin_to_stdout, nullptr),
              0);
    fputs("echo", child.stdin_stream);
    // Flushes the text and closes the parent's write end. The child's read returns 0 only when no
    // process holds that end any more, the child included.
    fclose(child.stdin_stream);
    EXPECT_EQ(read_to_eof(fileno(child.stdout_stream), 20), std::optional<std::string>("echo"));
    EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
    fclose(child.stdout_stream);
}

// An empty handler: all that matters is that the signal has a disposition other than the default.
void count_signal(int) {}

// 0 when every signal has its default disposition and none is blocked;
// else the first offending signal, plus 100 for a blocked one.
int check_signal_state(void *)
{
    sigset_t mask;
    // With a null set the first argument is ignored and the call just reads the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    // Numbers that the C library keeps for itself make sigaction fail and are passed over. The
    // result fits an exit status: Linux signals go up to 64, so a blocked one gives 164 at most.
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction action;
        if (sigaction(s, nullptr, &action) == 0 && action.sa_handler != SIG_DFL)
            return s;
        if (sigismember(&mask, s) == 1)
            return 100 + s;
    }
    return 0;
}

TEST_F(SpawnTest, ChildStartsWithDefaultDispositionsAndNothingBlocked)
{
    sigset_t saved;
    // A child inherits the mask, and exec keeps it. With every signal blocked here, an empty mask
    // in the child must be the work of pspawn.
    ASSERT_EQ(block_all_signals(&saved), 0);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, count_signal);
    signal(SIGALRM, count_signal);

    ChildProcess probe, call;
    // The two children test different things. An exec resets caught signals to the default by
    // itself but leaves ignored ones ignored, so the probe shows those; the function child has no
    // exec and shows the caught ones too.
    int probe_rc = pspawn(&probe, 0, "orvprobe", "orvprobe", nullptr);
    int call_rc = pspawn(&call, SPAWN_CALL, check_signal_state, nullptr);
    int probe_status = probe_rc == 0 ? wait_child(probe.pid) : -1;
    int call_status = call_rc == 0 ? wait_child(call.pid) : -1;
    // Everything is put back before the first ASSERT, since a test that returned early would leave
    // its signals ignored and blocked for the tests that follow in this process.
    for (int s : {SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGALRM})
        signal(s, SIG_DFL);
    restore_signal_mask(&saved);

    ASSERT_EQ(probe_rc, 0);
    ASSERT_EQ(call_rc, 0);
    EXPECT_EQ(exit_code(probe_status), 0);
    EXPECT_EQ(exit_code(call_status), 0) << "first signal left as the parent had it";
    ProbeReport r = report();
    ASSERT_TRUE(r.found);
    // The kernel writes sixteen hexadecimal digits, so "0000000000000000" must come out as 0; one
    // set bit would be one blocked signal.
    EXPECT_EQ(std::stoull(r.sig_blocked, nullptr, 16), 0u) << r.sig_blocked;
    EXPECT_EQ(std::stoull(r.sig_ignored, nullptr, 16), 0u) << r.sig_ignored;
}

TEST_F(SpawnTest, SetsidStartsANewSession)
{
    // The run without the flag is the control: there the child must stay in this process's
    // session, which shows that the new session comes from the flag.
    for (uint32_t flags : {0u, static_cast<uint32_t>(SPAWN_SETSID)}) {
        SCOPED_TRACE(flags);
        unlink(report_path.c_str());
        ChildProcess child;
        ASSERT_EQ(pspawn(&child, flags, "orvprobe", "orvprobe", nullptr), 0);
        EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
        ProbeReport r = report();
        ASSERT_TRUE(r.found);
        if (flags) {
            // The leader of a new session has its own pid as both session and process group id.
            EXPECT_EQ(r.sid, r.pid);
            EXPECT_EQ(r.pgid, r.pid);
        } else {
            EXPECT_EQ(r.sid, getsid(0));
        }
    }
}

TEST_F(SpawnTest, PosixLocaleSetsLangAndRemovesExactlySixVariables)
{
    // The variables that must go. LC_ALL and LC_PAPER are set as well and must stay, so removing
    // everything that begins with LC_ would fail.
    const char *removed[] = {"LC_COLLATE", "LC_CTYPE", "LC_MONETARY",
                             "LC_NUMERIC", "LC_TIME",  "LC_MESSAGES"};
    setenv("LANG", "de_DE.UTF-8", 1);
    for (const char *name : removed)
        setenv(name, "de_DE.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LC_PAPER", "de_DE.UTF-8", 1);

    ChildProcess child;
    ASSERT_EQ(pspawn(&child, SPAWN_POSIX_LOCALE, "orvprobe", "orvprobe", nullptr), 0);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
    ProbeReport r = report();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.env["LANG"], "POSIX");
    for (const char *name : removed)
        EXPECT_FALSE(r.env.count(name)) << name;
    EXPECT_EQ(r.env["LC_ALL"], "C.UTF-8");
    EXPECT_EQ(r.env["LC_PAPER"], "de_DE.UTF-8");
    // Checked in the parent, because a child that shared its memory while it edited the
    // environment would change it here too.
    EXPECT_STREQ(getenv("LANG"), "de_DE.UTF-8") << "the parent's environment changed";

    unlink(report_path.c_str());
    // The control run: without the flag LC_TIME reaches the child, so its absence above was not an
    // accident of the setup.
    ASSERT_EQ(pspawn(&child, 0, "orvprobe", "orvprobe", nullptr), 0);
    EXPECT_EQ(exit_code(wait_child(child.pid)), 0);
    EXPECT_EQ(report().env["LC_TIME"], "de_DE.UTF-8");
}

TEST(SpawnPrivileges, DropFromASetUserIdProgramLeavesOnlyTheRealId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-ID program";
    TempDir dir;
    // The driver will run as another user, who must be able to pass through the directory to reach
    // it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string driver = dir / "spawn_driver";
    // Works on a copy, as the owner and mode are about to change and the built driver must keep
    // its own.
    orvtest::write_file(driver, orvtest::read_file(SPAWN_DRIVER_PATH));
    ASSERT_EQ(chown(driver.c_str(), 0, 0), 0);
    // Comes after chown, because changing the owner can clear the set-user-ID bit.
    ASSERT_EQ(chmod(driver.c_str(), 04755), 0);

    orvtest::RunOptions options;
    options.argv = {driver, "privilege"};
    // A real id other than 0 is what makes the program's ids differ: it starts with real 65534 and
    // effective and saved 0.
    options.uid = 65534;
    options.gid = 65534;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    orvtest::RunResult result = orvtest::run(options);
    // The driver's own answer when it did not gain effective id 0, for instance on a file system
    // mounted without set-user-ID support.
    if (result.exit_code() == 77)
        GTEST_SKIP() << "set-user-ID bit not honoured here: " << result.out;
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    // With the drop the child has 65534 three times and returns 0; without it the ids are 65534,
    // 0, 0 and it returns 1. The closing euid=0 shows that the drop happened in the child and left
    // the driver's own privilege in place.
    EXPECT_EQ(result.out, "drop=0 keep=1 euid=0\n") << result.err;
}

// A program its caller found itself runs from the path given, with the
// vector as it is, and a failure names it as the caller named it, on
// either way of starting the child.
TEST(SpawnFoundProgram, RunsThePathAndNamesTheProgramAsGiven)
{
    TempDir dir;
    const std::string script = dir / "found";
    orvtest::write_file(script, "#!/bin/sh\necho \"$0 $1\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // The script's output shows its path and not "shown-name": for a file with "#!" the kernel
    // puts the path in the place of argument 0. The other arguments arrive as given.
    char *const vector[] = {const_cast<char *>("shown-name"), const_cast<char *>("x"), nullptr};
    struct Case {
        const char *label;
        uint32_t flags;
        // The file that is run. It differs from the name "engine" passed beside it, which appears
        // just in failure messages, so the two cannot be mixed up unnoticed.
        std::string path;
        int status;
        std::string out, err;
    } cases[] = {
        {"runs", 0, script, 0, script + " x\n", ""},
        {"runs, a forked child", SPAWN_POSIX_LOCALE, script, 0, script + " x\n", ""},
        {"missing", 0, dir / "missing", 69, "", "execvp(engine) failed with 2\n"},
        {"missing, a forked child", SPAWN_POSIX_LOCALE, dir / "missing", 69, "",
         "execvp(engine) failed with 2\n"},
        {"a directory", 0, dir.path(), 71, "", "execvp(engine) failed with 13\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ChildProcess child;
        ASSERT_EQ(spawn_found_program(&child, c.flags | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE,
                                      nullptr, c.path.c_str(), "engine", vector),
                  0);
        EXPECT_EQ(read_to_eof(child.stdout_stream), std::optional<std::string>(c.out));
        EXPECT_EQ(read_to_eof(child.stderr_stream), std::optional<std::string>(c.err));
        EXPECT_EQ(exit_code(wait_child(child.pid)), c.status);
        close_streams(child);
    }
    // The pid is a value that neither a success nor a failed start gives, so the check below shows
    // that the refused call did not touch the record.
    ChildProcess untouched = {-2, nullptr, nullptr, nullptr};
    // These flags ask for a function or a text to split, which contradicts a path and a vector
    // that are already made.
    for (uint32_t excluded : {SPAWN_CALL, SPAWN_COMMAND_LINE}) {
        errno = 0;
        EXPECT_EQ(
            spawn_found_program(&untouched, excluded, nullptr, script.c_str(), "engine", vector),
            -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(untouched.pid, -2);
    }
}

// A SpawnFunction's visible work: it makes the file named by its argument.
int leave_mark(void *path)
{
    // Creating the file is the whole effect, the same one that touch has in the other cases, so
    // one check of the path serves both. Status 2 keeps a failed open apart from the 1 of a
    // refused guard.
    int fd = open(static_cast<const char *>(path), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 2;
    close(fd);
    return 0;
}

// A child that cannot give up its privilege for good, or cannot be tied to
// its parent's life, runs nothing: the program or the function would have
// left the mark. Run in a forked child, whose filter refuses the call and
// whose standard error is the report.
TEST(SpawnGuards, ChildWhoseGuardFailsRunsNothing)
{
    TempDir dir;
    const std::string mark = dir / "ran";
    char *const vector[] = {const_cast<char *>("touch"), const_cast<char *>(mark.c_str()), nullptr};
    const std::string uid = std::to_string(getuid());
    struct Case {
        const char *label;
        uint32_t flags;  // with SPAWN_CALL the child calls leave_mark, else runs touch
        int nr;
        // Narrows the refusal to calls with this first argument: for prctl just the request for a
        // parent-death signal is meant. Without a value the call is refused whatever it is given.
        std::optional<long> arg0;
        std::string message;
    } cases[] = {
        {"drop refused", SPAWN_DROP_PRIVILEGES, SYS_setresuid, std::nullopt,
         "setuid(" + uid + ") failed with " + std::to_string(EPERM) + "\n"},
        {"drop refused, a function", SPAWN_CALL | SPAWN_DROP_PRIVILEGES, SYS_setresuid,
         std::nullopt, "setuid(" + uid + ") failed with " + std::to_string(EPERM) + "\n"},
        {"parent-death signal refused, shared memory", SPAWN_PARENT_DEATH_KILL, SYS_prctl,
         PR_SET_PDEATHSIG, "prctl(PR_SET_PDEATHSIG) failed with " + std::to_string(EPERM) + "\n"},
        {"parent-death signal refused, a forked child",
         SPAWN_PARENT_DEATH_KILL | SPAWN_POSIX_LOCALE, SYS_prctl, PR_SET_PDEATHSIG,
         "prctl(PR_SET_PDEATHSIG) failed with " + std::to_string(EPERM) + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        orvtest::ChildResult result = orvtest::run_in_child([&](int report) {
            // The report goes onto descriptor 2 first, because the spawned child inherits it there
            // and writes its message to it. A seccomp filter can't be taken off again and passes
            // to each descendant, which is why all this runs in a child that ends afterwards.
            if (dup2(report, 2) != 2 || !orvtest::fail_system_call(c.nr, c.arg0, false, EPERM))
                return 90;
            ChildProcess child;
            // The two forms take different arguments: a function with its argument, or a null
            // program with a vector whose first element names it.
            int rc = c.flags & SPAWN_CALL
                         ? pspawn(&child, c.flags, leave_mark, const_cast<char *>(mark.c_str()))
                         : pspawn(&child, c.flags | SPAWN_ARGV, nullptr, vector);
            if (rc != 0)
                return 91;
            int status = wait_child(child.pid);
            return exit_code(status);
        });
        // Status 1 must come from the guard in the spawned child; 90 and 91 would mean that the
        // setup or pspawn itself failed.
        EXPECT_EQ(result.exit_code(), 1) << result.report;
        EXPECT_NE(result.report.find(c.message), std::string::npos) << result.report;
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the program ran";
    }
}

// A caller killed with SIGKILL takes a child with SPAWN_PARENT_DEATH_KILL
// along, on either way of starting it; without the flag the child lives on.
// The caller is killed once its child runs the program, which says so on
// its output: a forked child may still be on its way there when pspawn
// returns, and a caller gone before the child's check makes the child end
// itself with status 1 instead.
TEST(SpawnGuards, ParentDeathKillEndsTheChildWithItsCaller)
{
    // Makes this process the new parent of the grandchild once the caller is dead. Without it the
    // grandchild would go to init and its wait status could not be read here.
    orvtest::become_subreaper();
    struct Case {
        const char *label;
        uint32_t flags;
        bool dies;
    } cases[] = {
        {"shared memory", SPAWN_PARENT_DEATH_KILL, true},
        {"new session", SPAWN_PARENT_DEATH_KILL | SPAWN_SETSID, true},
        {"a forked child", SPAWN_PARENT_DEATH_KILL | SPAWN_POSIX_LOCALE, true},
        {"without the flag", SPAWN_SETSID, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        pid_t caller = fork();
        ASSERT_NE(caller, -1);
        if (caller == 0) {
            ChildProcess child;
            // The shell speaks first and then becomes sleep through exec, so the pid stays the
            // same and there is one process to look for. Sleeping far beyond the bound keeps a
            // natural end from passing for a kill.
            if (pspawn(&child, c.flags | SPAWN_STDOUT_PIPE, "sh", "sh", "-c",
                       "echo running; exec sleep 1000", nullptr) != 0)
                _exit(1);
            char line[16];
            // Blocks until the program has spoken, so the pid is passed on only after the child's
            // own checks and its exec are behind it.
            if (!fgets(line, sizeof line, child.stdout_stream))
                _exit(1);
            (void)!write(ends[1], &child.pid, sizeof child.pid);
            // Stays alive until it is killed. The branch leaves through _exit or a signal, so the
            // copied test state and its exit handlers are not run a second time.
            for (;;)
                pause();
        }
        // Without this copy closed, a caller that failed before writing would leave the read below
        // waiting for ever. Now it sees end of file and gets 0 bytes.
        close(ends[1]);
        pid_t grandchild = -1;
        ssize_t got = read(ends[0], &grandchild, sizeof grandchild);
        close(ends[0]);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof grandchild));
        ASSERT_EQ(kill(caller, SIGKILL), 0);
        const int caller_status = wait_child(caller);
        ASSERT_TRUE(caller_status != -1 && WIFSIGNALED(caller_status));
        // The kernel sends the signal while the caller ends, so by now it
        // has been sent or never will be.
        if (!c.dies) {
            // Ends by SIGTERM in this case, a signal the test sends itself, so the final check can
            // tell this end from the kernel's SIGKILL.
            EXPECT_TRUE(orvtest::alive(grandchild));
            kill(grandchild, SIGTERM);
        }
        std::optional<int> status = orvtest::reap(grandchild);
        // Removes a survivor before the ASSERT leaves the test, so that no sleeping process stays
        // behind.
        if (!status)
            kill(grandchild, SIGKILL);
        ASSERT_TRUE(status) << "the child outlived the bound";
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), c.dies ? SIGKILL : SIGTERM);
    }
}

TEST(SpawnStdout, OutputBufferedBeforeTheCallIsWrittenOnce)
{
    orvtest::RunOptions options;
    options.argv = {SPAWN_DRIVER_PATH, "buffered"};
    orvtest::RunResult result = orvtest::run(options);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    // The driver writes to a pipe here, so stdio holds "pending;" back when pspawn is called. If
    // the child had a copy of that buffer, its exit would write it too and the result would be
    // "pending;pending;status=0".
    EXPECT_EQ(result.out, "pending;status=0\n");
}

// The first count descriptor numbers that are free in this process.
std::vector<int> free_fds(size_t count)
{
    // Collected in rising order. The kernel gives out the lowest free number, so these are the
    // numbers the next descriptors will get, as long as nothing else is opened or closed.
    std::vector<int> fds;
    for (int fd = 0; fds.size() < count; ++fd)
        if (!fd_open(fd))
            fds.push_back(fd);
    return fds;
}

TEST(SpawnParentFailures, PipeFailureClosesWhatTheCallOpened)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (size_t pipes_that_fit = 0; pipes_that_fit < 3; ++pipes_that_fit) {
        SCOPED_TRACE(pipes_that_fit);
        // Six numbers, two for each of the three pipes.
        std::vector<int> free = free_fds(6);
        struct rlimit limit = saved;
        // The limit is one above the highest number allowed. With 3 to 8 free and one pipe to fit,
        // free[2] is 5: the first pipe takes 3 and 4, and the second fails with EMFILE.
        limit.rlim_cur = static_cast<rlim_t>(free[2 * pipes_that_fit]);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        ChildProcess child = kSentinel;
        errno = 0;
        int rc = pspawn(&child, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE, "true",
                        "true", nullptr);
        // Saved at once, since setrlimit and the checks may change it. The limit is then lifted
        // before any check that may need a descriptor.
        int error = errno;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, EMFILE);
        // The record says there is no child, with no stream left to touch.
        EXPECT_EQ(child.pid, -1);
        EXPECT_EQ(child.stdin_stream, nullptr);
        EXPECT_EQ(child.stdout_stream, nullptr);
        EXPECT_EQ(child.stderr_stream, nullptr);
        // Covers the pipes that were made before the failing one: pspawn has to close them itself,
        // as the caller gets no stream to close.
        for (int fd : free)
            EXPECT_FALSE(fd_open(fd)) << "descriptor " << fd << " left open";
    }
    EXPECT_TRUE(no_child_started());
}

// Open descriptors among the first 256, written into a fixed array so that
// taking the picture allocates nothing.
struct FdPicture {
    bool open[256];
};

// Compared before and after a failing call. Numbers from 256 up are not looked at.
void take_picture(FdPicture *picture)
{
    for (int fd = 0; fd < 256; ++fd)
        picture->open[fd] = fd_open(fd);
}

bool same_picture(const FdPicture &a, const FdPicture &b)
{
    return memcmp(a.open, b.open, sizeof a.open) == 0;
}

// How a failed call left its result, errno and the record.
std::string failed_call(int rc, int error, const ChildProcess &child)
{
    // One flag for the three streams, as a failed call must leave none of them set. The text form
    // lets a forked child hand the whole outcome back for one comparison.
    const bool streams = child.stdin_stream || child.stdout_stream || child.stderr_stream;
    return "rc=" + std::to_string(rc) + " errno=" + std::to_string(error) +
           " pid=" + std::to_string(child.pid) + (streams ? " streams=set" : " streams=null");
}

TEST(SpawnParentFailures, ForkFailureAsUnprivilegedUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    std::string result = orvtest::check_in_child([]() -> std::string {
        // The user id goes last: after it the process has no right left to change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return "cannot become nobody";
        struct rlimit none = {0, 0};
        // A limit of no processes makes the fork fail with EAGAIN. The kernel does not hold root
        // to it, hence the switch of user before.
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return "setrlimit failed";
        static FdPicture before, after;
        take_picture(&before);
        ChildProcess child = kSentinel;
        errno = 0;
        int rc = pspawn(&child, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE, "true", "true", nullptr);
        // Taken before the second picture, since probing closed descriptors sets errno to EBADF.
        int error = errno;
        take_picture(&after);
        return failed_call(rc, error, child) +
               (same_picture(before, after) ? " fds=same" : " fds=changed");
    });
    EXPECT_EQ(result, "rc=-1 errno=" + std::to_string(EAGAIN) + " pid=-1 streams=null fds=same");
}

// The short-lived child in the caller's memory fails its exec, and the fork
// of the child that would report it fails: pspawn fails with fork's error,
// the record names no child and holds no stream, and the short-lived child
// is reaped.
TEST(SpawnParentFailures, ForkOfTheReportingChildFails)
{
    orvtest::ChildResult result = orvtest::run_in_child([](int report) {
        // The C library's fork, and not the clone that shares memory.
        const long fork_flags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;
        // Matches the flags of the C library's fork, so the short-lived child, whose clone has
        // other flags, can still be started and fail its exec.
        if (!orvtest::fail_system_call(SYS_clone, fork_flags, false, EAGAIN))
            return 77;
        // Finds out whether the filter really catches this library's fork. If a child does appear,
        // the test would prove nothing, so it is reaped and the test skipped.
        pid_t probe = fork();
        if (probe == 0)
            _exit(0);
        if (probe != -1) {
            waitpid(probe, nullptr, 0);
            return 77; /* this C library forks another way */
        }
        ChildProcess child = kSentinel;
        errno = 0;
        int rc = pspawn(&child, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE, "orvtest-no-such-program",
                        "orvtest-no-such-program", nullptr);
        int error = errno;
        // "children=none" needs the short-lived child to be reaped within pspawn: left as a
        // zombie, it would be found by waitpid here.
        std::string text = failed_call(rc, error, child) +
                           (no_child_started() ? " children=none" : " children=left");
        (void)!write(report, text.data(), text.size());
        return 0;
    });
    if (result.exit_code() == 77)
        GTEST_SKIP() << "no seccomp filter here, or the C library's fork is not the clone "
                        "this test refuses";
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.report,
              "rc=-1 errno=" + std::to_string(EAGAIN) + " pid=-1 streams=null children=none");
}

TEST(SpawnParentFailures, FdopenFailureClosesThePipe)
{
#ifdef SPAWN_TEST_ASAN
    GTEST_SKIP() << "exhausting memory on purpose does not mix with the address sanitizer";
#else
    // Runs in a child because the memory limit and the exhausted heap would ruin the test process.
    std::string result = orvtest::check_in_child([]() -> std::string {
        static FdPicture before, after;
        take_picture(&before);
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        char statm[64] = "";
        int statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (statm_fd < 0 || read(statm_fd, statm, sizeof statm - 1) <= 0)
            return "no statm";
        close(statm_fd);
        // The first number in statm is the size of the address space in pages, and atol stops at
        // the blank after it. With 2500 pages of 4096 bytes the limit is 10,240,000 plus 16 MiB,
        // or 27,017,216 bytes: what is in use and a little more, so the loop below is soon done.
        limit.rlim_cur =
            static_cast<rlim_t>(atol(statm)) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
            (16u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return "setrlimit failed";
        // Use up what the limit leaves, largest blocks first and then every
        // small size, so that no cached free block is left for the stream;
        // each block links to the previous one, so nothing else needs memory.
        void *chain = nullptr;
        // The size halves from 1 MiB down to 4096 and then falls by 16: 4080, 4064 and so on to
        // 16, after which it is 0 and the loop ends. The smallest block still has room for the
        // link.
        for (size_t size = 1 << 20; size >= 16; size = size > 4096 ? size / 2 : size - 16) {
            while (void *block = malloc(size)) {
                *static_cast<void **>(block) = chain;
                chain = block;
            }
        }
        ChildProcess child = kSentinel;
        errno = 0;
        int rc = pspawn(&child, SPAWN_STDIN_PIPE, "true", "true", nullptr);
        int error = errno;
        // Memory must come back before the result is put together, as failed_call builds strings.
        // The link is read before its block is freed.
        while (chain) {
            void *next = *static_cast<void **>(chain);
            free(chain);
            chain = next;
        }
        take_picture(&after);
        return failed_call(rc, error, child) +
               (same_picture(before, after) ? " fds=same" : " fds=changed");
    });
    EXPECT_EQ(result, "rc=-1 errno=" + std::to_string(ENOMEM) + " pid=-1 streams=null fds=same");
#endif
}

// Returns 1 for open and 0 for closed, so a child that ends with status 0 found the descriptor
// closed.
int descriptor_is_open(void *fd)
{
    return fd_open(static_cast<int>(reinterpret_cast<intptr_t>(fd)));
}

// A parent with one of 0, 1 and 2 closed: the child still gets exactly the
// standard descriptors its flags ask for, and nothing else.
TEST_F(SpawnTest, ParentWithAStandardDescriptorClosed)
{
    struct stat null_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    const std::string null_id =
        std::to_string(null_st.st_dev) + ":" + std::to_string(null_st.st_ino);
    enum Config { kNull, kPipes, kOnePipe, kKeep, kGiven };
    const char *names[] = {"null device", "three pipes", "one pipe", "keeps its own",
                           "given descriptor"};
    // Indexed by descriptor number, so the flag that goes with the closed descriptor can be looked
    // up.
    const uint32_t fd_flags[3] = {SPAWN_STDIN_FD, SPAWN_STDOUT_FD, SPAWN_STDERR_FD};
    const uint32_t pipe_flags[3] = {SPAWN_STDIN_PIPE, SPAWN_STDOUT_PIPE, SPAWN_STDERR_PIPE};

    for (int closed = 0; closed < 3; ++closed) {
        for (int config : {kNull, kPipes, kOnePipe, kKeep, kGiven}) {
            SCOPED_TRACE(std::string("descriptor ") + std::to_string(closed) + " closed, " +
                         names[config]);
            unlink(report_path.c_str());
            int given = open((dir / "given").c_str(), O_RDWR | O_CREAT, 0600);
            // At this point 0, 1 and 2 are all open, so the file lands above them. It is
            // inheritable, and a child that is not given it on a standard descriptor still has it.
            ASSERT_GE(given, 3);
            const std::string given_id = fd_id(given);
            // With 1 or 2 closed, the stdin pipe's read end is created on
            // it; with 0 closed, the stdout pipe's (parent's) read end.
            const int piped = closed == 0 ? 1 : 0;
            uint32_t flags = 0;
            int fds[3] = {0, 1, 2};
            if (config == kPipes)
                flags = SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE;
            if (config == kOnePipe)
                flags = pipe_flags[piped];
            if (config == kKeep || config == kGiven) {
                flags = fd_flags[closed];
                // In the "keeps" case the entry names the descriptor that is closed in the parent,
                // so the child must have it closed too. In the "given" case the file is put there.
                fds[closed] = config == kGiven ? given : closed;
            }

            // The copy goes to 10 or above, out of the way of the low numbers that pspawn will be
            // handed, and is close-on-exec so that it doesn't appear in the child.
            int saved = fcntl(closed, F_DUPFD_CLOEXEC, 10);
            ASSERT_GE(saved, 0);
            close(closed);
            // Taken after the descriptor is closed and before pspawn opens anything.
            std::set<int> expected_above = inheritable_fds();
            // Used as a standard descriptor, the file must be gone from its old number in the
            // child.
            if (config == kGiven)
                expected_above.erase(given);
            ChildProcess child;
            // The array may be passed only when a descriptor flag is set; otherwise pspawn would
            // take it for the program.
            int rc = flags & kAllGiven ? pspawn(&child, flags, fds, "orvprobe", "orvprobe", nullptr)
                                       : pspawn(&child, flags, "orvprobe", "orvprobe", nullptr);
            std::string pipe_ids[3];
            int status = -1;
            if (rc == 0) {
                FILE *streams[3] = {child.stdin_stream, child.stdout_stream, child.stderr_stream};
                // The ids have to be taken while the streams are open, as they are closed before
                // the comparison.
                for (int s = 0; s < 3; ++s)
                    if (streams[s])
                        pipe_ids[s] = fd_id(fileno(streams[s]));
                status = wait_child(child.pid);
                close_streams(child);
            }
            // A function child sees no stand-in on the descriptor it keeps closed.
            int call_status = -1;
            if (config == kKeep) {
                // The probe can't answer this: a function child has no exec between pspawn's work
                // and its look at the descriptor, so a temporary occupant of the number would
                // still be visible.
                ChildProcess call;
                if (pspawn(&call, SPAWN_CALL | flags, fds, descriptor_is_open,
                           reinterpret_cast<void *>(static_cast<intptr_t>(closed))) == 0)
                    call_status = wait_child(call.pid);
            }
            // Back in place before any check, since a failing check writes to the standard
            // streams. The ASSERTs below could also leave the test at once.
            dup2(saved, closed);
            close(saved);
            close(given);

            ASSERT_EQ(rc, 0);
            EXPECT_EQ(exit_code(status), 0);
            if (config == kKeep) {
                EXPECT_EQ(exit_code(call_status), 0);
            }
            ProbeReport r = report();
            ASSERT_TRUE(r.found);
            for (int fd = 0; fd < 3; ++fd) {
                SCOPED_TRACE(fd);
                // The null device is the default for a descriptor that no flag mentions, the
                // closed one included: the child gets it even where the parent has nothing.
                std::string expected = null_id;
                if (config == kPipes || (config == kOnePipe && fd == piped))
                    expected = pipe_ids[fd];
                else if (fd == closed && config == kKeep)
                    expected = "closed";
                else if (fd == closed && config == kGiven)
                    expected = given_id;
                EXPECT_EQ(r.fds.count(fd) ? r.fds[fd].id : "closed", expected);
            }
            EXPECT_EQ(above_two(r), expected_above);
        }
    }
}

// A child that shares the parent's memory until its exec must leave the
// parent as a forked child would, above all when its exec fails and a
// forked child reports the failure in its stead.

// What is in fd now, read without waiting.
std::string drain(int fd)
{
    std::string data;
    // The status flags belong to the open file and are shared by its duplicates, so the old ones
    // are put back at the end. Non-blocking mode makes read fail on an empty pipe instead of
    // waiting, which ends the loop.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, static_cast<size_t>(n));
    fcntl(fd, F_SETFL, flags);
    return data;
}

int g_handler_marker = -1;

// Writes the pid of the process it runs in, one line per run, so the reader learns both who ran
// the handlers and how often.
void mark_exit_handler_run(void *)
{
    char line[32];
    int length = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
    (void)!write(g_handler_marker, line, static_cast<size_t>(length));
}

void do_nothing(void *) {}

TEST_F(SpawnTest, FailedExecLeavesTheParentAsItWas)
{
    signal(SIGPIPE, SIG_IGN);
    int marker[2];
    ASSERT_EQ(pipe2(marker, O_CLOEXEC), 0);
    g_handler_marker = marker[1];
    // The returned depth marks this handler's place on the stack. The end of the test uses it to
    // see that nothing was pushed or popped meanwhile.
    const int depth = push_exit_handler(mark_exit_handler_run, nullptr);
    ASSERT_GE(depth, 0);
    setenv("LANG", "de_DE.UTF-8", 1);
    // Keeps the pointer itself. A child in shared memory that swapped the environment would leave
    // the parent with a different one even if the contents looked the same.
    char *const *environment = environ;
    const uid_t uid = getuid(), euid = geteuid();
    char line[] = " orvtest-no-such-program -x ";
    char name[] = "orvtest-no-such-program";
    char *const vector[] = {name, nullptr};
    sigset_t mask_before = orvtest::current_mask();

    struct Case {
        const char *label;
        uint32_t flags;
        const void *argument;
    } cases[] = {
        {"list", 0, name},
        {"vector", SPAWN_ARGV, vector},
        {"command line", SPAWN_COMMAND_LINE, line},
        {"vector, new session", SPAWN_SETSID | SPAWN_ARGV, vector},
        {"vector, locale (a forked child)", SPAWN_POSIX_LOCALE | SPAWN_ARGV, vector},
    };
    const uint32_t pipes = SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ChildProcess child;
        // The list form needs a closing null after its single element, while a vector or a command
        // line is one argument. The program is null in each, so the name comes from the first
        // word.
        int rc = c.flags & (SPAWN_ARGV | SPAWN_COMMAND_LINE)
                     ? pspawn(&child, c.flags | pipes, nullptr, c.argument)
                     : pspawn(&child, c.flags | pipes, nullptr, c.argument, nullptr);
        ASSERT_EQ(rc, 0);
        std::optional<std::string> message = read_to_eof(child.stderr_stream);
        EXPECT_EQ(read_to_eof(child.stdout_stream), std::optional<std::string>(""));
        EXPECT_EQ(exit_code(wait_child(child.pid)), 69);
        EXPECT_EQ(message,
                  std::optional<std::string>("execvp(orvtest-no-such-program) failed with 2\n"));
        // One line with child.pid rules out three things at once: the short-lived child running
        // the parent's handlers, the parent running them, and their running twice.
        EXPECT_EQ(drain(marker[0]), std::to_string(child.pid) + "\n")
            << "the exit handlers run once, in the child that pspawn names";

        // The parent's streams on the pipes are whole; the child closed
        // only its own copies of their descriptors.
        errno = 0;
        // fputs may just fill the buffer, so the error can come as late as fflush. EPIPE means
        // that no process holds the read end; with SIGPIPE at its default the write would have
        // killed the test.
        EXPECT_TRUE(fputs("late", child.stdin_stream) == EOF || fflush(child.stdin_stream) == EOF);
        EXPECT_EQ(errno, EPIPE) << "the child's end is gone";
        for (FILE *stream : {child.stdin_stream, child.stdout_stream, child.stderr_stream}) {
            EXPECT_TRUE(fd_open(fileno(stream)));
            fclose(stream);
        }
        EXPECT_EQ(environ, environment);
        EXPECT_STREQ(getenv("LANG"), "de_DE.UTF-8");
        EXPECT_EQ(getuid(), uid);
        EXPECT_EQ(geteuid(), euid);
        EXPECT_TRUE(orvtest::same_mask(orvtest::current_mask(), mask_before));
    }
    // Nothing was popped off the parent's stack.
    EXPECT_EQ(push_exit_handler(do_nothing, nullptr), depth + 1);
    // Runs both handlers in the parent. The marker then holds the parent's pid once, so its
    // handler was still there and had not been used up.
    run_exit_handlers_to(depth);
    EXPECT_EQ(drain(marker[0]), std::to_string(getpid()) + "\n");
    close(marker[0]);
    close(marker[1]);
}

// The caller's own SIGCHLD handler reaps whatever ends: it is called once
// and sees the child that pspawn names, with its status, and no other;
// signals the caller had blocked stay blocked.
constexpr int kMaxReaped = 16;
// Fixed arrays, since a signal handler may not allocate memory.
pid_t g_reaped[kMaxReaped];
int g_reaped_status[kMaxReaped];
volatile sig_atomic_t g_reaped_count = 0;
volatile sig_atomic_t g_handler_calls = 0;
int g_reap_signal_fd = -1;

void reap_children(int)
{
    // waitpid ends the loop with an error or 0 and write may fail too. Without the saved value the
    // interrupted code could find a changed errno between its call and its check.
    int saved = errno;
    g_handler_calls = g_handler_calls + 1;
    pid_t pid;
    int status;
    // Several children that end close together may raise one SIGCHLD, so the handler reaps until
    // none is left.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (g_reaped_count < kMaxReaped) {
            g_reaped[g_reaped_count] = pid;
            g_reaped_status[g_reaped_count] = status;
            // Raised after the entry is filled, so a reader that sees the new count finds a
            // complete entry.
            g_reaped_count = g_reaped_count + 1;
        }
        (void)!write(g_reap_signal_fd, "r", 1);
    }
    errno = saved;
}

TEST_F(SpawnTest, CallersChildHandlerAndMaskAreUndisturbed)
{
    int reaped[2];
    ASSERT_EQ(pipe2(reaped, O_CLOEXEC), 0);
    // Set before the handler is installed, as the handler writes to it.
    g_reap_signal_fd = reaped[1];
    struct sigaction action = {};
    action.sa_handler = reap_children;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &action, nullptr), 0);
    sigset_t usr2, before;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr2, &before), 0);
    // The expected mask, with SIGUSR2 blocked. pspawn may block more while it works but must come
    // back to exactly this.
    const sigset_t blocked = orvtest::current_mask();

    struct Case {
        const char *program;
        int status;
    } cases[] = {{"orvtest-no-such-program", 69}, {"orvprobe", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        // No child is outstanding at this point, so the counters can be cleared without a race
        // with the handler.
        g_reaped_count = 0;
        g_handler_calls = 0;
        ChildProcess child;
        ASSERT_EQ(pspawn(&child, SPAWN_STDERR_PIPE, c.program, c.program, nullptr), 0);
        EXPECT_TRUE(orvtest::same_mask(orvtest::current_mask(), blocked));
        EXPECT_TRUE(read_to_eof(child.stderr_stream));
        fclose(child.stderr_stream);
        bool seen = false;
        while (!seen) {
            struct pollfd p = {reaped[0], POLLIN, 0};
            int ready = poll(&p, 1, kWaitSeconds * 1000);
            if (ready == -1 && errno == EINTR)
                continue;
            ASSERT_EQ(ready, 1) << "the handler reaped nothing";
            // The pipe is emptied before the array is searched. A child reaped after the drain
            // writes a new byte, so the next poll wakes for it and nothing is missed.
            drain(reaped[0]);
            for (int i = 0; i < g_reaped_count; ++i)
                seen = seen || g_reaped[i] == child.pid;
        }
        ASSERT_EQ(g_reaped_count, 1) << "a child other than the one pspawn names was reaped";
        EXPECT_EQ(g_reaped[0], child.pid);
        EXPECT_EQ(exit_code(g_reaped_status[0]), c.status);
        // A second call would mean that the notification of pspawn's short-lived child reached the
        // caller, even if that child was no longer there to reap.
        EXPECT_EQ(g_handler_calls, 1);
    }
    // The handler goes before its pipe is closed.
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(reaped[0]);
    close(reaped[1]);
}

// What a caller's SA_SIGINFO handler for SIGCHLD was told, in order.
struct ChildNote {
    pid_t pid;
    int code;
    int status;
};
constexpr int kMaxNotes = 16;
ChildNote g_notes[kMaxNotes];
volatile sig_atomic_t g_note_count = 0;

void note_child_signal(int, siginfo_t *info, void *)
{
    if (g_note_count < kMaxNotes) {
        // Copies what it was told and waits for nothing, so the children are still there for the
        // test to check afterwards.
        g_notes[g_note_count] = ChildNote{info->si_pid, info->si_code, info->si_status};
        g_note_count = g_note_count + 1;
    }
}

// A caller whose SIGCHLD handler waits for the child that si_pid names: the
// notification that pspawn takes back from its short-lived child comes
// again from the caller's own zombie, with that child's siginfo, never
// naming the caller; with no other child to report it is dropped. Only
// where the kernel refuses to queue it is a plain SIGCHLD raised instead.
TEST(SpawnChildSignal, TakenBackNotificationNamesTheCallersOwnChild)
{
    struct Case {
        const char *label;
        bool zombie;
        bool queue_refused;
        std::string expected;  // what the handler heard when pspawn returned
    } cases[] = {
        {"a zombie of the caller", true, false, "zombie exited 7; "},
        {"no other child", false, false, ""},
        {"queueing refused", true, true, "the caller; "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string result = orvtest::check_in_child([&]() -> std::string {
            pid_t zombie = -1;
            if (c.zombie) {
                // Ends before the handler is installed, so its first SIGCHLD is not recorded. What
                // the handler hears about it later must come from pspawn.
                zombie = fork();
                if (zombie == 0)
                    _exit(7);
                siginfo_t info = {};
                if (zombie == -1 ||
                    waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT) != 0)
                    return "no zombie";
            }
            if (c.queue_refused &&
                !orvtest::fail_system_call(SYS_rt_tgsigqueueinfo, std::nullopt, false, EPERM))
                return "no filter";
            struct sigaction action = {};
            action.sa_sigaction = note_child_signal;
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&action.sa_mask);
            sigaction(SIGCHLD, &action, nullptr);

            char name[] = "orvtest-no-such-program";
            char *const vector[] = {name, nullptr};
            ChildProcess child;
            if (pspawn(&child, SPAWN_ARGV, nullptr, vector) != 0)
                return "pspawn failed";
            // Everything pspawn left pending was delivered before it
            // returned. The child it names may have ended meanwhile: its
            // own notification is its to send.
            std::string heard;
            for (int i = 0; i < g_note_count; ++i) {
                const ChildNote &n = g_notes[i];
                // This child runs on its own, and whether its end falls before or after this loop
                // is chance, so its notification is left out of the comparison.
                if (n.pid == child.pid)
                    continue;
                if (n.pid == zombie && n.code == CLD_EXITED)
                    heard += "zombie exited " + std::to_string(n.status) + "; ";
                else if (n.pid == getpid())
                    heard += "the caller; ";
                else
                    heard +=
                        "pid " + std::to_string(n.pid) + " code " + std::to_string(n.code) + "; ";
            }
            if (exit_code(wait_child(child.pid)) != 69)
                heard += "the child did not report its failure; ";
            // The zombie must still be there with its status 7: pspawn may look at the caller's
            // ended children but not reap them.
            if (c.zombie && exit_code(wait_child(zombie)) != 7)
                heard += "the zombie was not left to the caller; ";
            return heard;
        });
        EXPECT_EQ(result, c.expected);
    }
}

// Where kcmp is refused, a child in the caller's memory could not tell
// whether it shares that memory, and a failure it recorded could be lost:
// pspawn forks instead, which reports every failure itself. The shared
// clone is refused too, so that only a fork can start the child.
TEST(SpawnFailures, KcmpRefusedStartsAForkedChildThatReports)
{
    struct Case {
        const char *program;
        int status;
        std::string message;
    } cases[] = {
        {"orvtest-no-such-program", 69, "execvp(orvtest-no-such-program) failed with 2\n"},
        {"true", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        orvtest::ChildResult result = orvtest::run_in_child([&](int report) {
            if (!orvtest::fail_system_call(SYS_kcmp, std::nullopt, false, EPERM) ||
                !orvtest::fail_system_call(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, false,
                                           ENOSYS))
                return 77;
            ChildProcess child;
            if (pspawn(&child, SPAWN_STDERR_PIPE, c.program, c.program, nullptr) != 0)
                return 91;
            std::optional<std::string> message = read_to_eof(child.stderr_stream);
            fclose(child.stderr_stream);
            if (!message)
                return 92;
            (void)!write(report, message->data(), message->size());
            // The spawned child's status becomes this child's own, so it can be compared with the
            // table. 77, 91 and 92 stand for failed steps of the setup.
            return exit_code(wait_child(child.pid));
        });
        if (result.exit_code() == 77)
            GTEST_SKIP() << "no seccomp filter can be installed here";
        EXPECT_EQ(result.exit_code(), c.status) << result.report;
        EXPECT_EQ(result.report, c.message);
    }
}

// Signals to the caller's process group keep arriving while it spawns: the
// caller's handler may only ever run in the caller, never in a child that
// has not yet reset its signals, whether it shares the caller's memory or
// is forked.
pid_t g_spawning_pid = -1;
// Gathers one byte for each time the handler runs in the wrong process; the number of bytes is the
// number of violations.
int g_violation_fd = -1;

void note_where_handled(int)
{
    // A child that still has the caller's handler has a pid of its own, even while it shares the
    // caller's memory and thus these globals.
    if (getpid() != g_spawning_pid)
        (void)!write(g_violation_fd, "x", 1);
}

TEST_F(SpawnTest, NoHandlerOfTheCallerRunsInTheChild)
{
    std::string result = orvtest::check_in_child([]() -> std::string {
        // kill with pid 0 reaches the whole process group. A group of its own keeps the flood away
        // from the test runner.
        if (setpgid(0, 0) != 0)
            return "setpgid failed";
        int violations[2];
        // Non-blocking, so that a handler that finds the pipe full returns instead of hanging the
        // child.
        if (pipe2(violations, O_CLOEXEC | O_NONBLOCK) != 0)
            return "pipe failed";
        g_violation_fd = violations[1];
        g_spawning_pid = getpid();
        struct sigaction action = {};
        action.sa_handler = note_where_handled;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        pid_t sender = fork();
        if (sender == 0) {
            // The sender belongs to the group it signals and must not act on its own signals.
            signal(SIGUSR1, SIG_IGN);
            for (;;)
                kill(0, SIGUSR1);
        }
        std::string outcome;
        for (uint32_t flags :
             {0u, static_cast<uint32_t>(SPAWN_POSIX_LOCALE), static_cast<uint32_t>(SPAWN_CALL)}) {
            int spawned = 0;
            for (int i = 0; i < 100; ++i) {
                ChildProcess child;
                int rc = flags == SPAWN_CALL ? pspawn(&child, flags, return_status, nullptr)
                                             : pspawn(&child, flags, "true", "true", nullptr);
                // A start that fails is not counted here but shows in the end, since the expected
                // text asks for 100 spawned children for each flag word.
                if (rc != 0)
                    continue;
                ++spawned;
                // The status is not looked at: once the child's signals are back at the default, a
                // SIGUSR1 may end it before its work is done.
                while (waitpid(child.pid, nullptr, 0) == -1 && errno == EINTR) {
                }
            }
            // Draining after each form puts a violation down to the form that caused it.
            outcome += "flags " + std::to_string(flags) + ": spawned " + std::to_string(spawned) +
                       ", handled in a child " + std::to_string(drain(violations[0]).size()) + "; ";
        }
        kill(sender, SIGKILL);
        waitpid(sender, nullptr, 0);
        signal(SIGUSR1, SIG_IGN);
        return outcome;
    });
    EXPECT_EQ(result, "flags 0: spawned 100, handled in a child 0; "
                      "flags 2048: spawned 100, handled in a child 0; "
                      "flags 4096: spawned 100, handled in a child 0; ");
}

// The stack of a child in the parent's memory holds what execvp copies for
// a program without "#!" (a vector as long as the caller's), and the split
// command line.
TEST_F(SpawnTest, LongArgumentVectorsFitTheChildsStack)
{
    const std::string script = dir / "count-arguments";
    // Without "#!" the kernel refuses the file, and execvp then runs it through the shell with a
    // copied vector. The script writes the number of its arguments into the report file.
    orvtest::write_file(script, "echo $# > \"$ORVTEST_PROBE_REPORT\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // At 8 bytes for a pointer the vector alone takes about 480,000 bytes, so a child stack of a
    // small fixed size would overflow.
    const size_t count = 60000;
    std::vector<char *> vector(1, const_cast<char *>(script.c_str()));
    char word[] = "w";
    // Adds 60000 pointers to one and the same word after the script's path, so the strings take no
    // room worth speaking of.
    vector.resize(count + 1, word);
    vector.push_back(nullptr);
    std::string line = script;
    for (size_t i = 0; i < count; ++i)
        line += " w";

    // SPAWN_POSIX_LOCALE needs a child of its own memory: the same vectors
    // through a forked child.
    const uint32_t forms[] = {SPAWN_ARGV, SPAWN_COMMAND_LINE, SPAWN_ARGV | SPAWN_POSIX_LOCALE,
                              SPAWN_COMMAND_LINE | SPAWN_POSIX_LOCALE};
    for (uint32_t flags : forms) {
        SCOPED_TRACE(flags);
        unlink(report_path.c_str());
        ChildProcess child;
        const void *argument =
            flags & SPAWN_ARGV ? static_cast<const void *>(vector.data()) : line.c_str();
        ASSERT_EQ(pspawn(&child, flags, nullptr, argument), 0);
        // Compares the whole wait status and not just the exit code, so a child killed by a signal
        // after a stack overflow is shown as such.
        EXPECT_EQ(wait_child(child.pid), 0) << "wait status";
        EXPECT_EQ(orvtest::read_file(report_path), std::to_string(count) + "\n");
    }

    // An argument list longer than the parent's room on its stack for one.
#define TEN_WORDS "w", "w", "w", "w", "w", "w", "w", "w", "w", "w"
    for (uint32_t flags : {0u, static_cast<uint32_t>(SPAWN_POSIX_LOCALE)}) {
        SCOPED_TRACE(flags);
        unlink(report_path.c_str());
        ChildProcess child;
        // Five times ten words after the script's path, which is argument 0 and not counted, so
        // the script writes 50. The closing null is cast because it ends a variable argument list.
        ASSERT_EQ(pspawn(&child, flags, nullptr, script.c_str(), TEN_WORDS, TEN_WORDS, TEN_WORDS,
                         TEN_WORDS, TEN_WORDS, static_cast<char *>(nullptr)),
                  0);
        EXPECT_EQ(wait_child(child.pid), 0) << "wait status";
        EXPECT_EQ(orvtest::read_file(report_path), "50\n");
    }
#undef TEN_WORDS
}

}  // namespace
