// SPDX-License-Identifier: MIT
// Tests of the process-environment helpers: the signal bracket, token lists,
// sleeps, descriptor redirection, the terminal's foreground group and the
// effective-user-id switch; and of the pseudo-terminal fixture they use.
#include "process/environment.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/clock.h"
#include "support/pty.h"
#include "support/run.h"

namespace {

using orvtest::check_in_child;
using orvtest::now_seconds;

// Tests the helpers by setting up a state with plain system calls, calling one helper and reading
// the state back: descriptors by the file behind them, signal masks, user ids, the terminal's
// foreground group. Tests that rearrange the standard descriptors or leave the session run in a
// forked child, which gathers its failures as text; the parent expects that text to be empty.
// Tests of the foreground group and of the terminal fixture run on a pseudo-terminal and report by
// exit code. The set-user-ID test runs a copy of a separate probe program and parses what it
// prints.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// The file a descriptor refers to, as "device:inode"; "closed" if none.
std::string file_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "closed";
    // Two separate opens of one file give the same text, so this tells which file is there, not
    // which open made the descriptor.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Says "missing" where the other overload says "closed", so a closed descriptor cannot pass for a
// file that is not there.
std::string file_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The number the next new descriptor would get.
int lowest_free_fd()
{
    // dup takes the lowest free number, and the close frees it again. A leaked descriptor would
    // occupy that number, so equal results before and after a call speak against a leak.
    // Descriptor 2 must be open, else the result is -1.
    int fd = dup(2);
    if (fd >= 0)
        close(fd);
    return fd;
}

// The open descriptors below limit.
std::set<int> open_below(int limit)
{
    std::set<int> fds;
    for (int fd = 0; fd < limit; ++fd)
        if (is_open(fd))
            fds.insert(fd);
    return fds;
}

// The checks below run in a forked child (check_in_child), so that they
// may rearrange the standard descriptors freely; CHILD_EXPECT notes what
// went wrong in the text they return.
#define CHILD_EXPECT(problems, condition)                                                          \
    do {                                                                                           \
        if (!(condition))                                                                          \
            (problems) += std::string(" [line ") + std::to_string(__LINE__) + ": " #condition "]"; \
    } while (0)

// ---------------------------------------------------------------- tokens

TEST(FindToken, Cases)
{
    struct Case {
        const char *list;
        const char *separators;
        const char *token;
        int match;  // offset of the result in list, -1 for null
        int end;    // offset stored through end, -1 when left alone
    };
    // The result points just past the token and end at the end of its item. In "a:bc:b" the item
    // "bc" covers offsets 2 and 3, so the token "b" gives 3 and 4, with the remaining "c" between
    // them. An exact match leaves nothing between: "global" gives 6 and 6.
    const Case cases[] = {
        {"a:bc:b", ":", "b", 3, 4},  // first item that begins with it wins
        {"::x::", ":", "x", 3, 3},   // empty items skipped
        {"::x::", ":", "y", -1, -1},
        {"", ":", "x", -1, -1},
        {":::", ":", "x", -1, -1},
        {"abc", ":", "", 0, 3},  // empty token: the whole list
        {"abc", ":", nullptr, 0, 3},
        {"", ":", "", 0, 0},
        {nullptr, ":", "x", -1, -1},
        {nullptr, ":", "", -1, -1},
        {"global", ":", "global", 6, 6},
        {"globalx", ":", "global", 6, 7},
        {"xglobal", ":", "global", -1, -1},
        {"Global", ":", "global", -1, -1},   // case matters
        {"glob:al", ":", "global", -1, -1},  // no match across a separator
        {"a:b", ":", "a:b", -1, -1},
        {"daemons:daemon", ":", "daemon", 6, 7},
        {"x:global", nullptr, "global", 8, 8},  // null set means ":"
        {"x;global", nullptr, "global", -1, -1},
        {"a, b;;c", ", ;", "c", 7, 7},  // any character of the set
        {"a, b;;c", ", ;", "b", 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("list ") + (c.list ? c.list : "(null)") + " token " +
                     (c.token ? c.token : "(null)"));
        // EXPECT_EQ compares these pointers by address, not by text, so an end that still equals
        // this one was not written.
        const char *untouched = "untouched";
        const char *end = untouched;
        const char *result = find_token(c.list, c.separators, c.token, &end);
        if (c.match < 0)
            EXPECT_EQ(result, nullptr);
        else
            EXPECT_EQ(result, c.list + c.match);
        if (c.end < 0)
            EXPECT_EQ(end, untouched);
        else
            EXPECT_EQ(end, c.list + c.end);
        // A null end pointer is allowed and changes nothing else.
        EXPECT_EQ(find_token(c.list, c.separators, c.token, nullptr), result);
    }
}

TEST(EnvHasToken, Cases)
{
    struct Case {
        const char *value;  // null: unset
        const char *token;
        int match;  // offset of the result in the value, -1 for null
        int end;    // offset stored through end
    };
    // Offsets count from the start of the value: in "daemon:globalx" the second item starts at 7,
    // the token ends at 13 and the item at 14.
    const Case cases[] = {
        {nullptr, "global", -1, -1},
        {nullptr, "", -1, -1},  // unset stays null even for an empty token
        {"", "", 0, 0},
        {"", "global", -1, -1},
        {"::global:", "global", 8, 8},
        {"daemon:globalx", "global", 13, 14},
        {"daemon", "global", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("value ") + (c.value ? c.value : "(unset)") + " token " + c.token);
        if (c.value)
            ASSERT_EQ(setenv("ORVT_TOKENS", c.value, 1), 0);
        else
            ASSERT_EQ(unsetenv("ORVT_TOKENS"), 0);
        // Has to stay null when nothing matches, which is checked below.
        const char *end = nullptr;
        const char *result = env_has_token("ORVT_TOKENS", ":", c.token, &end);
        if (c.match < 0) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(end, nullptr);
        } else {
            // The result points into the environment's own string and not into a copy, so it is
            // measured against what getenv returns, with no setenv in between.
            const char *value = getenv("ORVT_TOKENS");
            EXPECT_EQ(result, value + c.match);
            EXPECT_EQ(end, value + c.end);
        }
    }
    // A null name gives null even for the empty token, which matches at offset 0 in a variable
    // that is set but empty.
    EXPECT_EQ(env_has_token(nullptr, ":", "", nullptr), nullptr);
}

// ---------------------------------------------------------------- sleep

volatile sig_atomic_t alarms = 0;
void count_alarm(int)
{
    // Spelled out because C++20 deprecates ++ on a volatile object.
    alarms = alarms + 1;
}

TEST(SleepMs, HandledSignalsDoNotShortenTheSleep)
{
    struct sigaction action = {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    // A signal every 200 ms from 300 ms on, so the sleep is cut several times.
    struct itimerval timer = {{0, 200000}, {0, 300000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    double start = now_seconds();
    sleep_ms(1500);
    double elapsed = now_seconds() - start;

    // A zeroed timer is disarmed; left running, it would go on sending SIGALRM into the tests that
    // follow.
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    // Signals are due at 300, 500 and so on up to 1300 ms, six well inside the sleep. Three are
    // enough to show that it was cut and resumed, since on a busy machine pending ones can merge.
    EXPECT_GE(alarms, 3);
    // The lower bound is one millisecond short of the request, to allow for rounding; the upper
    // one is wide, to allow for a loaded machine.
    EXPECT_GE(elapsed, 1.499);
    EXPECT_LT(elapsed, 10.0);
}

TEST(SleepMs, ZeroAndNegativeReturnAtOnce)
{
    alarm(30);  // a sleep that never ends kills the test instead of hanging it
    // The values cover the ways a split into seconds and a rest can turn out: -999 gives 0 and
    // -999, -1000 gives -1 and 0, -1500 gives -1 and -500. INT64_MIN has no positive counterpart,
    // so negating it would overflow.
    for (int64_t ms :
         {int64_t{0}, int64_t{-1}, int64_t{-999}, int64_t{-1000}, int64_t{-1500}, INT64_MIN}) {
        SCOPED_TRACE(ms);
        double start = now_seconds();
        sleep_ms(ms);
        EXPECT_LT(now_seconds() - start, 0.5);
    }
    alarm(0);
}

// ---------------------------------------------------------------- signal bracket

std::vector<int> blocked_signals()
{
    sigset_t mask;
    // With a null new set the call only reads the mask, and SIG_SETMASK has no effect.
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    std::vector<int> blocked;
    for (int s = 1; s < NSIG; ++s) {
        // Compared with 1 because sigismember returns -1, which is also true, for a number it
        // rejects.
        if (sigismember(&mask, s) == 1)
            blocked.push_back(s);
    }
    return blocked;
}

// Lists a saved set the way blocked_signals lists the current mask, so that the two can be
// compared; sigset_t has no equality of its own.
std::vector<int> members(const sigset_t &set)
{
    std::vector<int> in;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&set, s) == 1)
            in.push_back(s);
    }
    return in;
}

volatile sig_atomic_t usr1_count = 0;
void count_usr1(int)
{
    usr1_count = usr1_count + 1;
}

// Has to run before the signal is raised, as the default action of SIGUSR1 ends the process. The
// count starts again at 0 for each test that calls it.
void catch_usr1()
{
    usr1_count = 0;
    struct sigaction action = {};
    action.sa_handler = count_usr1;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

TEST(SignalBracket, BlocksEverySignalAndRestoresTheMaskThatWasThere)
{
    // Two signals are blocked beforehand, so that putting back the old mask can be told from
    // merely clearing it.
    sigset_t start;
    sigemptyset(&start);
    sigaddset(&start, SIGUSR2);
    sigaddset(&start, SIGHUP);
    sigset_t outside;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &start, &outside), 0);
    std::vector<int> before = blocked_signals();

    sigset_t saved;
    ASSERT_EQ(block_all_signals(&saved), 0);
    EXPECT_EQ(members(saved), before);
    for (int s = 1; s < NSIG; ++s) {
        // SIGKILL and SIGSTOP cannot be blocked, and glibc keeps 32 and 33 for its threads and
        // takes them out of the masks it sets.
        if (s == SIGKILL || s == SIGSTOP || s == 32 || s == 33)
            continue;
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, s), 1) << "signal " << s;
    }

    ASSERT_EQ(restore_signal_mask(&saved), 0);
    EXPECT_EQ(blocked_signals(), before);
    // Puts back the mask from before the test, for the tests after it.
    sigprocmask(SIG_SETMASK, &outside, nullptr);
}

TEST(SignalBracket, SignalRaisedInsideIsDeliveredAtTheRestore)
{
    catch_usr1();
    sigset_t saved;
    ASSERT_EQ(block_all_signals(&saved), 0);
    // The signal is blocked, so raise returns with it pending and the handler not yet run.
    raise(SIGUSR1);
    EXPECT_EQ(usr1_count, 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGUSR1), 1);

    ASSERT_EQ(restore_signal_mask(&saved), 0);
    // Can be checked at once: a pending signal that sigprocmask unblocks is delivered before that
    // call returns.
    EXPECT_EQ(usr1_count, 1);
}

TEST(SignalBracket, InnerRestoreKeepsTheOuterSectionBlocked)
{
    catch_usr1();
    std::vector<int> before = blocked_signals();
    sigset_t outer, inner;
    ASSERT_EQ(block_all_signals(&outer), 0);
    // The mask inside the outer section. The inner bracket must save and restore this one, not the
    // mask from before both.
    std::vector<int> full = blocked_signals();
    ASSERT_EQ(block_all_signals(&inner), 0);
    EXPECT_EQ(members(inner), full);
    raise(SIGUSR1);

    ASSERT_EQ(restore_signal_mask(&inner), 0);
    EXPECT_EQ(blocked_signals(), full);
    // SIGUSR1 is still pending here: the inner restore brought back a mask that blocks it, and the
    // outer one lets it through.
    EXPECT_EQ(usr1_count, 0);

    ASSERT_EQ(restore_signal_mask(&outer), 0);
    EXPECT_EQ(usr1_count, 1);
    EXPECT_EQ(blocked_signals(), before);
}

// ---------------------------------------------------------------- redirect_fd

struct Files {
    orvtest::TempDir dir;
    std::string path(char name) const { return dir / std::string(1, name); }
    // Creates the file at the first call and opens the same one at later calls, so its identity
    // matches file_of(path(name)). Returns -1 on failure.
    int open_file(char name) const
    {
        return open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
};

TEST(RedirectFd, DuplicatesSavesAndClosesAsFlagsSay)
{
    const int flag_words[] = {0, REDIRECT_SAVE, REDIRECT_CLOSE, REDIRECT_SAVE | REDIRECT_CLOSE};
    for (int flags : flag_words) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Files files;
        int target = files.open_file('t');
        int source = files.open_file('s');
        ASSERT_GE(target, 0);
        ASSERT_GE(source, 0);

        int result = redirect_fd(target, source, flags);
        EXPECT_EQ(file_of(target), file_of(files.path('s')));
        // With REDIRECT_SAVE the result is a new descriptor for the file the target had before,
        // and the caller has to close it. Without the flag the result is the target's own number.
        if (flags & REDIRECT_SAVE) {
            ASSERT_GE(result, 0);
            EXPECT_NE(result, target);
            EXPECT_NE(result, source);
            EXPECT_EQ(file_of(result), file_of(files.path('t')));
            close(result);
        } else {
            EXPECT_EQ(result, target);
        }
        // The source is gone exactly when REDIRECT_CLOSE was given.
        EXPECT_EQ(is_open(source), !(flags & REDIRECT_CLOSE));
        close(target);
        close(source);
    }
}

TEST(RedirectFd, FailuresLeaveTheTargetAndLeakNothing)
{
    struct Case {
        const char *name;
        bool target_open;
        bool source_open;
        int flags;
        bool lowest_free = false;  // a closed source that the saved copy would take
    };
    const Case cases[] = {
        {"closed source", true, false, 0},
        {"closed source, saved", true, false, REDIRECT_SAVE},
        {"closed source, saved and closed", true, false, REDIRECT_SAVE | REDIRECT_CLOSE},
        {"closed target, saved", false, true, REDIRECT_SAVE | REDIRECT_CLOSE},
        {"closed source at the next free number, saved", true, false, REDIRECT_SAVE, true},
        {"closed source at the next free number, saved and closed", true, false,
         REDIRECT_SAVE | REDIRECT_CLOSE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        // A closed descriptor is a high number that nothing here reuses,
        // unless the case asks for the next one a new descriptor gets.
        int target = c.target_open ? files.open_file('t') : 950;
        // With lowest_free the closed source has the number that a copy of the target would get.
        // Were the target saved before the source is tested, the source would suddenly name that
        // copy, and the call would succeed instead of failing with EBADF.
        int source = c.source_open ? files.open_file('s') : c.lowest_free ? lowest_free_fd() : 951;
        ASSERT_EQ(is_open(target), c.target_open);
        ASSERT_EQ(is_open(source), c.source_open);
        // For a target that is not open this is "closed", so the comparison after the call covers
        // that case too.
        std::string target_file = file_of(target);
        // Taken after both files are open, so that a saved copy left behind by the failed call
        // would change it.
        int free_before = lowest_free_fd();

        errno = 0;
        EXPECT_EQ(redirect_fd(target, source, c.flags), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(file_of(target), target_file);
        EXPECT_EQ(lowest_free_fd(), free_before);
        if (c.source_open) {  // the source is closed only on success
            EXPECT_TRUE(is_open(source));
        }
        close(target);
        close(source);
    }
}

TEST(RedirectFd, SourceThatIsTheTargetStaysOpen)
{
    // int{} gives both elements one type, which the braced list of a range-for needs.
    for (int flags : {int{REDIRECT_CLOSE}, REDIRECT_SAVE | REDIRECT_CLOSE}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Files files;
        int fd = files.open_file('t');
        ASSERT_GE(fd, 0);
        // dup2 of a descriptor onto itself does nothing, so obeying REDIRECT_CLOSE here would
        // close the target that was just put in place. The flag has to be ignored when both
        // numbers are the same.
        int result = redirect_fd(fd, fd, flags);
        ASSERT_GE(result, 0);
        EXPECT_TRUE(is_open(fd));
        EXPECT_EQ(file_of(fd), file_of(files.path('t')));
        if (flags & REDIRECT_SAVE) {
            EXPECT_NE(result, fd);
            close(result);
        } else {
            EXPECT_EQ(result, fd);
        }
        close(fd);
    }
}

// ---------------------------------------------------------------- redirect_std_fds

// In a child: puts the files o0, o1, o2 on descriptors 0, 1 and 2, so that
// "left alone" and "put back" can be told from "redirected".
std::string originals_in_place(const Files &files)
{
    // Descriptors 0 to 2 must be open on entry. Then f gets a number above 2, and closing it
    // leaves the copy that dup2 made.
    for (int fd = 0; fd < 3; ++fd) {
        int f = files.open_file(static_cast<char>('0' + fd));
        if (f < 0 || dup2(f, fd) != fd)
            return "could not place the original descriptors";
        close(f);
    }
    return "";
}

TEST(RedirectStdFds, PutsEachGivenDescriptorInPlaceOnce)
{
    // Which file goes on 0, 1 and 2: 'a' to 'c', or 0 for -1 (left alone).
    struct Case {
        const char *name;
        // These letters are also the names of the files in the temporary directory, while the
        // originals are named '0' to '2'.
        char in, out, err;
        bool with_array;
    };
    const Case cases[] = {
        {"one descriptor three times", 'a', 'a', 'a', false},
        {"one descriptor three times, saved", 'a', 'a', 'a', true},
        {"three descriptors", 'a', 'b', 'c', false},
        {"three descriptors, saved", 'a', 'b', 'c', true},
        {"output and error shared", 'a', 'b', 'b', true},
        {"input and error shared", 'a', 'b', 'a', false},
        {"output alone, saved", 0, 'b', 0, true},
        {"error from output, no input", 0, 'b', 'b', false},
        {"nothing, saved", 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        std::string problems = check_in_child([&]() {
            std::string p = originals_in_place(files);
            if (!p.empty())
                return p;
            const char want[3] = {c.in, c.out, c.err};
            int fds[3] = {-1, -1, -1};
            for (int i = 0; i < 3; ++i) {
                if (want[i] == 0)
                    continue;
                // A file given twice is one descriptor given twice.
                for (int j = 0; j < i; ++j) {
                    if (want[j] == want[i])
                        fds[i] = fds[j];
                }
                if (fds[i] == -1)
                    fds[i] = files.open_file(want[i]);
            }
            // -7 marks an entry that was never written, as distinct from -1, which the call stores
            // where nothing was saved.
            int saved[3] = {-7, -7, -7};
            int result = redirect_std_fds(c.with_array ? saved : nullptr, fds[0], fds[1], fds[2]);
            CHILD_EXPECT(p, result == 0);
            for (int i = 0; i < 3; ++i) {
                // A position that was given nothing must still hold its original, so for {0, 'b',
                // 0} the expected files are '0', 'b' and '2'.
                char expected = want[i] ? want[i] : static_cast<char>('0' + i);
                CHILD_EXPECT(p, file_of(i) == file_of(files.path(expected)));
                // A given descriptor is closed, though a saved copy may
                // have taken its number since.
                if (fds[i] > 2 && is_open(fds[i]))
                    CHILD_EXPECT(p, c.with_array && (fds[i] == saved[0] || fds[i] == saved[1] ||
                                                     fds[i] == saved[2]));
                if (!c.with_array)
                    continue;
                if (want[i] == 0) {
                    CHILD_EXPECT(p, saved[i] == -1);
                } else {
                    // A saved copy on 0, 1 or 2 would sit where a standard descriptor belongs and
                    // could be overwritten by a later step.
                    CHILD_EXPECT(p, saved[i] > 2);
                    CHILD_EXPECT(p, file_of(saved[i]) ==
                                        file_of(files.path(static_cast<char>('0' + i))));
                }
            }
            return p;
        });
        EXPECT_EQ(problems, "");
    }
}

TEST(RedirectStdFds, FailedStepWithArrayPutsTheOthersBack)
{
    Files files;
    std::string problems = check_in_child([&]() {
        std::string p = originals_in_place(files);
        if (!p.empty())
            return p;
        int in = files.open_file('a');
        int err = files.open_file('c');
        // A number far above those in use here; the check on the next line confirms that it is
        // closed.
        int bad = 900;
        CHILD_EXPECT(p, !is_open(bad));
        int saved[3] = {-7, -7, -7};
        errno = 0;
        // The step in the middle fails while the ones before and after it could succeed, so both
        // have to be undone.
        int result = redirect_std_fds(saved, in, bad, err);
        // Copied at once, because the checks below make system calls that may set errno again.
        int error = errno;
        CHILD_EXPECT(p, result == -1);
        CHILD_EXPECT(p, error == EBADF);
        CHILD_EXPECT(p, saved[1] == -1);
        for (int i = 0; i < 3; ++i)
            CHILD_EXPECT(p, file_of(i) == file_of(files.path(static_cast<char>('0' + i))));
        // The saved copies were used up by putting them back; the given
        // descriptors were closed all the same.
        CHILD_EXPECT(p, saved[0] > 2 && !is_open(saved[0]));
        CHILD_EXPECT(p, saved[2] > 2 && !is_open(saved[2]));
        CHILD_EXPECT(p, !is_open(in));
        CHILD_EXPECT(p, !is_open(err));
        return p;
    });
    EXPECT_EQ(problems, "");
}

TEST(RedirectStdFds, FailedStepWithoutArrayKeepsTheSuccessfulOnes)
{
    Files files;
    std::string problems = check_in_child([&]() {
        std::string p = originals_in_place(files);
        if (!p.empty())
            return p;
        int in = files.open_file('a');
        int out = files.open_file('b');
        int bad = 901;
        errno = 0;
        // With no array there is nothing to put back: 0 and 1 keep the new files, 2 keeps its
        // original, and the two good sources are closed as after a success.
        int result = redirect_std_fds(nullptr, in, out, bad);
        int error = errno;
        CHILD_EXPECT(p, result == -1);
        CHILD_EXPECT(p, error == EBADF);
        CHILD_EXPECT(p, file_of(0) == file_of(files.path('a')));
        CHILD_EXPECT(p, file_of(1) == file_of(files.path('b')));
        CHILD_EXPECT(p, file_of(2) == file_of(files.path('2')));
        CHILD_EXPECT(p, !is_open(in));
        CHILD_EXPECT(p, !is_open(out));
        return p;
    });
    EXPECT_EQ(problems, "");
}

// A process started with standard input closed gets descriptor 0 when it
// opens the null device, and hands that very descriptor over for all three.
TEST(RedirectStdFds, StartedWithInputClosedNullDeviceEndsOnAllThree)
{
    for (bool with_array : {false, true}) {
        SCOPED_TRACE(with_array ? "saved" : "not saved");
        Files files;
        std::string problems = check_in_child([&]() {
            std::string p = originals_in_place(files);
            if (!p.empty())
                return p;
            // Frees the lowest number, so that the open on the next line must return 0.
            close(0);
            int null_fd = open("/dev/null", O_RDWR);
            CHILD_EXPECT(p, null_fd == 0);
            int saved[3] = {-7, -7, -7};
            // The source is here also the first target. It has to survive the steps for 1 and 2,
            // and it must not be closed as a used-up source, since it now is the standard input.
            int result = redirect_std_fds(with_array ? saved : nullptr, null_fd, null_fd, null_fd);
            CHILD_EXPECT(p, result == 0);
            for (int i = 0; i < 3; ++i)
                CHILD_EXPECT(p, file_of(i) == file_of(std::string("/dev/null")));
            // saved[0] is not compared: the original on 0 was closed before the call, so there was
            // nothing of it left to save.
            if (with_array) {
                CHILD_EXPECT(p, file_of(saved[1]) == file_of(files.path('1')));
                CHILD_EXPECT(p, file_of(saved[2]) == file_of(files.path('2')));
            }
            return p;
        });
        EXPECT_EQ(problems, "");
    }
}

// Every step copies the descriptor the caller named for it, whatever the
// steps before it did: a standard descriptor given as a source is that
// descriptor as it was at the call, a closed source fails its own step
// alone, and each given descriptor is closed once, after its last step.
TEST(RedirectStdFds, EachStepCopiesWhatTheCallerNamed)
{
    // sources, for in, out and err: 'a' and 'b' files of their own, '0' to
    // '2' that standard descriptor, 'x' a closed descriptor (the lowest free
    // number, which a saved copy would take next), '-' -1. files: what 0, 1
    // and 2 hold afterwards, '0' to '2' naming the originals and 'c' closed.
    struct Case {
        const char *sources;
        bool with_array;
        int error;  // 0: the call succeeds
        const char *files;
    };
    // "10-" swaps 0 and 1, giving "102", so the second step needs what 0 held at the call and not
    // what the first step put there. "120" rotates all three. In "1--" descriptor 1 is a source
    // but no target, so it is closed afterwards, giving "1c2"; in "10-" both sources are targets
    // too and stay open.
    const Case cases[] = {
        {"xx-", false, EBADF, "012"}, {"xx-", true, EBADF, "012"}, {"xax", false, EBADF, "0a2"},
        {"x--", true, EBADF, "012"},  {"10-", false, 0, "102"},    {"10-", true, 0, "102"},
        {"2-0", false, 0, "210"},     {"120", true, 0, "120"},     {"-21", false, 0, "021"},
        {"a0-", false, 0, "a02"},     {"a0x", true, EBADF, "012"}, {"ab0", true, 0, "ab0"},
        {"1--", false, 0, "1c2"},     {"0-0", false, 0, "010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sources) + (c.with_array ? ", saved" : ""));
        Files files;
        std::string problems = check_in_child([&]() {
            std::string p = originals_in_place(files);
            if (!p.empty())
                return p;
            int opened[2] = {-1, -1};
            // Opened only when the case names them; the other entry stays -1.
            for (char s : {'a', 'b'})
                if (strchr(c.sources, s))
                    opened[s - 'a'] = files.open_file(s);
            // Looked up after the files are opened, as one of them would otherwise take this
            // number and 'x' would name an open file.
            const int closed = lowest_free_fd();
            int fds[3];
            for (int i = 0; i < 3; ++i) {
                const char s = c.sources[i];
                if (s == 'a' || s == 'b')
                    fds[i] = opened[s - 'a'];
                else
                    fds[i] = s == 'x' ? closed : s == '-' ? -1 : s - '0';
            }
            // The opened files are part of this set and are taken out of the expected one below,
            // so a descriptor left open or closed by mistake shows up as a difference. The numbers
            // used here are small, so 64 is high enough.
            const std::set<int> before = open_below(64);
            int saved[3] = {-7, -7, -7};
            errno = 0;
            int result = redirect_std_fds(c.with_array ? saved : nullptr, fds[0], fds[1], fds[2]);
            const int error = errno;
            CHILD_EXPECT(p, result == (c.error ? -1 : 0));
            if (c.error)
                CHILD_EXPECT(p, error == c.error);
            for (int i = 0; i < 3; ++i) {
                const char want = c.files[i];
                CHILD_EXPECT(p, file_of(i) == (want == 'c' ? "closed" : file_of(files.path(want))));
            }
            // Nothing else opened or closed: the given files are gone once,
            // and only the saved copies of a success are new.
            std::set<int> expected = before;
            // Holds for the failing cases as well, since the given files are closed whether or not
            // a step fails. For a file that was not opened, erasing -1 changes nothing.
            for (int fd : opened)
                expected.erase(fd);
            for (int i = 0; i < 3; ++i)
                if (c.files[i] == 'c')
                    expected.erase(i);
            // After a failure no copies are expected: they were used to put the originals back,
            // whatever numbers the array still holds.
            if (c.with_array && !c.error)
                for (int fd : saved)
                    if (fd != -1)
                        expected.insert(fd);
            CHILD_EXPECT(p, open_below(64) == expected);
            if (c.with_array) {
                for (int i = 0; i < 3; ++i) {
                    // The entry of a step that was not asked for is -1 after a failure too. The
                    // other entries are compared only after a success, because otherwise their
                    // descriptors are closed again.
                    if (c.sources[i] == '-')
                        CHILD_EXPECT(p, saved[i] == -1);
                    else if (!c.error)
                        CHILD_EXPECT(p, file_of(saved[i]) ==
                                            file_of(files.path(static_cast<char>('0' + i))));
                }
            }
            return p;
        });
        EXPECT_EQ(problems, "");
    }
}

// ---------------------------------------------------------------- terminal

TEST(JoinTerminalForeground, WithoutControllingTerminalFailsWithEnotty)
{
    struct Case {
        const char *name;
        bool input_on_pty;  // a terminal that is not the controlling one
    };
    const Case cases[] = {{"no terminal at all", false}, {"input on a foreign terminal", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the fork, so that the child inherits the slave end.
        orvtest::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        std::string problems = check_in_child([&]() {
            std::string p;
            // Puts the child into a new session, which starts without a controlling terminal. This
            // works because a freshly forked child does not lead a process group.
            CHILD_EXPECT(p, setsid() != -1);
            int null_fd = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd)
                dup2(null_fd, fd);
            // Duplicating an open terminal onto 0 does not make it the controlling one, so
            // isatty(0) would be true here and still must not be enough.
            if (c.input_on_pty)
                dup2(pty.slave(), 0);
            // Read after setsid, which has itself just put the child into a new group.
            pid_t group = getpgrp();
            errno = 0;
            CHILD_EXPECT(p, join_terminal_foreground() == -1);
            CHILD_EXPECT(p, errno == ENOTTY);
            CHILD_EXPECT(p, getpgrp() == group);
            return p;
        });
        EXPECT_EQ(problems, "");
    }
}

TEST(JoinTerminalForeground, BackgroundJobMovesIntoTheForegroundGroup)
{
    for (bool std_on_terminal : {true, false}) {
        SCOPED_TRACE(std_on_terminal ? "standard descriptors on the terminal"
                                     : "standard descriptors elsewhere");
        orvtest::PtyOptions options;
        options.role = orvtest::PtyRole::Job;
        options.background = true;
        options.std_on_terminal = std_on_terminal;
        // The function runs in the child on the terminal, where gtest's macros would not reach the
        // parent. Each failed step therefore has an exit code of its own.
        orvtest::PtyResult r = orvtest::run_on_pty(
            []() {
                // /dev/tty is the controlling terminal wherever 0 to 2 point, so the check works
                // for both rounds of the loop.
                int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (tty < 0)
                    return 10;
                if (tcgetpgrp(tty) == getpgrp())
                    return 11;  // not in the background to begin with
                // Taken with tty already open, so that the later comparison sees just what
                // join_terminal_foreground left behind.
                int free_before = lowest_free_fd();
                if (join_terminal_foreground() != 0) {
                    // Written to the terminal because standard error may be elsewhere; the text
                    // comes back in r.output and is shown if the test fails.
                    dprintf(tty, "join failed with %d\n", errno);
                    return 12;
                }
                if (tcgetpgrp(tty) != getpgrp())
                    return 13;
                if (lowest_free_fd() != free_before)
                    return 14;  // the terminal descriptor was left open
                return 0;
            },
            options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code(), 0) << r.output;
    }
}

// The fixture itself: who leads the session and who has the terminal.
TEST(PtyFixture, PlacesTheChildAsAsked)
{
    using orvtest::PtyRole;
    for (PtyRole role : {PtyRole::SessionLeader, PtyRole::Job}) {
        for (bool background : {false, true}) {
            SCOPED_TRACE(std::string(role == PtyRole::Job ? "job" : "session leader") +
                         (background ? ", background" : ", foreground"));
            orvtest::PtyOptions options;
            options.role = role;
            options.background = background;
            orvtest::PtyResult r = orvtest::run_on_pty(
                [&]() {
                    if (!isatty(0) || !isatty(1) || !isatty(2))
                        return 10;
                    // The leader of a session has a process id equal to the session id; a job must
                    // have a different one.
                    if ((getsid(0) == getpid()) != (role == PtyRole::SessionLeader))
                        return 11;
                    // Being in the terminal's foreground group is the opposite of background, so
                    // the two being equal is the error: in the group although background was asked
                    // for, or outside it although it was not.
                    if ((tcgetpgrp(0) == getpgrp()) == background)
                        return 12;
                    if (write(1, "line\n", 5) != 5)
                        return 13;
                    // Neither 0 nor one of the failure codes 10 to 13, so it shows that the
                    // function's own result arrives.
                    return 7;
                },
                options);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code(), 7);
            // A terminal by default turns "\n" into "\r\n" on output, so this also checks that the
            // fixture hands the text back as it was written.
            EXPECT_EQ(r.output, "line\n");
        }
    }
    // The other entry point takes a program and extra environment entries; the word in the output
    // shows that the variable reached the shell.
    orvtest::PtyResult r = orvtest::run_program_on_pty(
        {"sh", "-c", "printf '%s' \"$ORVT_WORD\"; exit 3"}, {"ORVT_WORD=word"});
    EXPECT_EQ(r.exit_code(), 3);
    EXPECT_EQ(r.output, "word");
}

// ---------------------------------------------------------------- privilege

struct Ids {
    // The real, effective and saved user id, in the order of getresuid. The braced values in the
    // tests below rely on this order.
    uid_t r, e, s;
    bool operator==(const Ids &) const = default;
};

Ids current_ids()
{
    Ids ids;
    getresuid(&ids.r, &ids.e, &ids.s);
    return ids;
}

TEST(SetPrivilege, UnknownModeFailsWithEinvalAndChangesNothing)
{
    Ids before = current_ids();
    // 3 is the first number above the three modes, which the probe further down is given as 0 to
    // 2.
    for (int mode : {3, -1, 100}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(set_privilege(mode), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(current_ids() == before);
    }
}

TEST(SetPrivilege, WithoutSetUserIdEveryModeSucceedsAndChangesNothing)
{
    Ids before = current_ids();
    std::vector<int> blocked = blocked_signals();
    // A restore after the permanent drop still succeeds here: the three ids are equal in a program
    // that is not set-user-ID, so there is nothing to lose and nothing to regain.
    for (int mode : {PRIV_DROP, PRIV_RESTORE, PRIV_DROP, PRIV_DROP_PERMANENT, PRIV_RESTORE}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(set_privilege(mode), 0);
        EXPECT_TRUE(current_ids() == before);
        // The signal mask must come out of the switch as it went in, whether or not the switch
        // blocks signals on its way.
        EXPECT_EQ(blocked_signals(), blocked);
    }
}

// One line of the probe: "<step> <result> <errno> <r> <e> <s>".
struct ProbeLine {
    // The first field, kept as text because it names the step and is shown when a check fails.
    std::string step;
    int result = 0;
    int error = 0;
    Ids ids{};
};

std::vector<ProbeLine> parse_probe(const std::string &out)
{
    std::vector<ProbeLine> lines;
    std::istringstream in(out);
    ProbeLine line;
    // A line is added only when its six fields could be read. Reading stops at the first malformed
    // one, and the caller notices through the number of lines.
    while (in >> line.step >> line.result >> line.error >> line.ids.r >> line.ids.e >> line.ids.s)
        lines.push_back(line);
    return lines;
}

TEST(SetPrivilege, SetUserIdCopyDropsRestoresAndDropsForGood)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a set-user-ID copy owned by another user needs root";
    const uid_t nobody = 65534;
    struct Case {
        const char *name;
        uid_t owner;
        bool set_user_id;
    };
    // A non-root owner shows that the permanent drop also clears the saved id.
    const Case cases[] = {
        {"root-owned", 0, true},
        {"owned by another user", 12345, true},
        {"not set-user-ID", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orvtest::TempDir dir;
        struct statvfs fs;
        ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
        // On such a mount the kernel ignores the set-user-ID bit, and the probe would start
        // without the owner's id.
        if (fs.f_flag & ST_NOSUID)
            GTEST_SKIP() << dir.path() << " is mounted nosuid";
        // The probe is started as another user, who needs search permission on the directory to
        // reach it.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::string probe = dir / "probe";
        orvtest::write_file(probe, orvtest::read_file(PRIVILEGE_PROBE_PATH));
        // The owner is set before the mode because a chown can clear the set-user-ID bit of an
        // executable; in the other order the bit could be lost.
        ASSERT_EQ(chown(probe.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(probe.c_str(), c.set_user_id ? 04755 : 0755), 0);

        orvtest::RunOptions options;
        std::string regain = "euid=" + std::to_string(c.owner);
        // Seven steps: a bad mode, drop, restore, drop, drop for good, restore, and an attempt to
        // take the owner's id again. With the line for the start this makes the eight lines
        // expected below.
        options.argv = {probe, "3", "0", "1", "0", "2", "1", regain};
        options.uid = nobody;
        options.gid = nobody;
        orvtest::RunResult r = orvtest::run(options);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        std::vector<ProbeLine> lines = parse_probe(r.out);
        ASSERT_EQ(lines.size(), 8u) << r.out;

        // For the owner 12345 the start is 65534, 12345, 12345. A drop changes the effective id to
        // 65534 and leaves 12345 as the saved one, from which a restore can take it back; the
        // permanent drop leaves 65534 in all three places. Without the set-user-ID bit the three
        // states are the same.
        const uid_t privileged = c.set_user_id ? c.owner : nobody;
        const Ids start{nobody, privileged, privileged};
        const Ids dropped{nobody, nobody, privileged};
        const Ids gone{nobody, nobody, nobody};
        struct Expect {
            int result;
            int error;
            Ids ids;
        };
        // In the order of the probe's arguments, after the line for the start; a step added there
        // needs a row at the same place here.
        const Expect expected[] = {
            {0, 0, start},        // start
            {-1, EINVAL, start},  // mode 3
            {0, 0, dropped},      // drop
            {0, 0, start},        // restore
            {0, 0, dropped},      // drop
            {0, 0, gone},         // drop for good
            {0, 0, gone},         // restore gives the real id
            {c.owner == nobody ? 0 : -1, c.owner == nobody ? 0 : EPERM, gone},  // no way back
        };
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE("step " + lines[i].step);
            EXPECT_EQ(lines[i].result, expected[i].result);
            EXPECT_EQ(lines[i].error, expected[i].error);
            EXPECT_EQ(lines[i].ids.r, expected[i].ids.r);
            EXPECT_EQ(lines[i].ids.e, expected[i].ids.e);
            EXPECT_EQ(lines[i].ids.s, expected[i].ids.s);
        }
    }
}

}  // namespace
