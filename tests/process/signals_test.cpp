// SPDX-License-Identifier: MIT
// Signal groups: which signals a group value blocks and reports as pending,
// what catch_signals installs and with which semantics, and the state that
// reset_all_signals leaves behind.
#include "process/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "process/environment.h"
#include "support/child.h"
#include "support/run.h"

// Every call to signal() in this program goes through here; the library's
// calls are recorded while `recording` is set.
namespace {
// One intercepted signal() call. The tests compare the handler's address and never call it through
// this record.
struct SignalCall {
    int sig;
    SignalHandler handler;
};
bool recording = false;
// Room for 256 calls. The wrapper appends at recorded_count and does not reset it, so a test sets
// the count to 0 before it turns recording on.
SignalCall recorded[256];
int recorded_count = 0;
}  // namespace

extern "C" SignalHandler __real_signal(int sig, SignalHandler handler);
// The two names follow the linker's --wrap=signal scheme: references to signal() land here, and
// __real_signal is the C library's function. Both need C linkage, because the linker matches the
// plain, unmangled names.
extern "C" SignalHandler __wrap_signal(int sig, SignalHandler handler)
{
    // Calls made while the table is full, or while recording is off, still reach the C library;
    // they just leave no record.
    if (recording && recorded_count < 256)
        recorded[recorded_count++] = SignalCall{sig, handler};
    return __real_signal(sig, handler);
}

namespace {

// The order inside these lists matters as well as their contents: caught_signals() joins the first
// three, and the result is compared call by call with what catch_signals installed.
const std::vector<int> kTerminate = {SIGTERM, SIGQUIT, SIGINT, SIGHUP};
const std::vector<int> kResource = {SIGPIPE, SIGXCPU, SIGXFSZ};
const std::vector<int> kFault = {SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGILL, SIGSEGV, SIGBUS};
// The timer and asynchronous I/O signals can be blocked as groups but are not among the caught
// ones, so catch_signals has to leave their dispositions alone.
const std::vector<int> kTimer = {SIGALRM, SIGVTALRM, SIGPROF};
const std::vector<int> kAsyncIo = {SIGIO, SIGURG};

// The 14 caught signals in the order of installation.
std::vector<int> caught_signals()
{
    // 4 termination, 3 resource and 7 fault signals make the 14.
    std::vector<int> all;
    for (const auto *g : {&kTerminate, &kResource, &kFault})
        all.insert(all.end(), g->begin(), g->end());
    return all;
}

// Signals whose disposition and mask a process can change.
bool changeable(int sig)
{
    // SIGKILL and SIGSTOP cannot be caught, ignored or blocked. glibc keeps 32 and 33 for its
    // thread implementation and refuses to change them, so a loop over 1 to 64 has to step over
    // these four.
    return sig != SIGKILL && sig != SIGSTOP && sig != 32 && sig != 33;
}

std::set<int> blocked_now()
{
    sigset_t mask;
    // With a null new set the first argument has no effect and the call merely reads the mask.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::set<int> blocked;
    // Linux numbers its signals 1 to 64. The comparison with 1 matters because sigismember returns
    // -1, which is also true, for a number it rejects.
    for (int sig = 1; sig <= 64; sig++)
        if (sigismember(&mask, sig) == 1)
            blocked.insert(sig);
    return blocked;
}

std::set<int> members(const sigset_t &set)
{
    std::set<int> result;
    for (int sig = 1; sig <= 64; sig++)
        if (sigismember(&set, sig) == 1)
            result.insert(sig);
    return result;
}

// Replaces the whole mask instead of adding to it. Tests also use it to let a pending signal
// through: once the signal is unblocked, its handler has run by the time sigprocmask returns. The
// function is void because ASSERT_EQ returns from it on failure, and the calling test then goes
// on.
void set_mask(std::initializer_list<int> signals)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : signals)
        sigaddset(&mask, sig);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &mask, nullptr), 0);
}

SignalHandler disposition(int sig)
{
    struct sigaction current;
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
}

// Indexed by signal number, hence 65 entries with entry 0 unused. Nothing here sets the counts
// back to zero, so the exact counts that tests expect hold in a process where the signal has not
// been counted before.
volatile sig_atomic_t delivered[65];
volatile sig_atomic_t blocked_inside[65];

void counting_handler(int sig)
{
    delivered[sig] = delivered[sig] + 1;
    // Reads the mask as it is while the handler runs, which shows whether the signal being handled
    // is blocked for that time.
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    blocked_inside[sig] = sigismember(&mask, sig) == 1;
}

// Does nothing; it has an address different from counting_handler, so a disposition that was
// replaced can be told from one left alone.
void other_handler(int) {}

std::string name(int sig)
{
    return std::to_string(sig) + " (" + strsignal(sig) + ")";
}

}  // namespace

TEST(BlockSignalGroups, BlocksExactlyTheSignalsOfTheNamedGroups)
{
    // 4 + 3 + 7 + 3 + 2 = 19, the signals of the five groups that 0x1f selects.
    std::vector<int> nineteen;
    for (const auto *g : {&kTerminate, &kResource, &kFault, &kTimer, &kAsyncIo})
        nineteen.insert(nineteen.end(), g->begin(), g->end());
    std::vector<int> last_four;
    for (const auto *g : {&kResource, &kFault, &kTimer, &kAsyncIo})
        last_four.insert(last_four.end(), g->begin(), g->end());

    struct Case {
        SignalGroups groups;
        std::vector<int> blocked;
    };
    // 0x20 lies above the five group bits and selects nothing, alone or beside a real group.
    // 0x7ffe has bit 0 clear, the termination group's bit, so the other four groups remain.
    const Case cases[] = {
        {0, {}},
        {0x20, {}},
        {SIG_GROUP_TERMINATE, kTerminate},
        {SIG_GROUP_RESOURCE, kResource},
        {SIG_GROUP_FAULT, kFault},
        {SIG_GROUP_TIMER, kTimer},
        {SIG_GROUP_ASYNC_IO, kAsyncIo},
        {SIG_GROUP_TERMINATE | 0x20, kTerminate},
        {0x1f, nineteen},
        {-1, nineteen},       // every bit, but not the exact value of ALL
        {0x7ffe, last_four},  // one bit short of ALL is read bit by bit
    };
    ASSERT_EQ(nineteen.size(), 19u);
    for (const Case &c : cases) {
        SCOPED_TRACE("groups " + std::to_string(c.groups));
        // An outer section already blocks SIGUSR2; it must survive both ways.
        set_mask({SIGUSR2});
        sigset_t saved;
        // Starts empty, so that finding SIGUSR2 in it afterwards proves that the call stored the
        // previous mask.
        sigemptyset(&saved);
        ASSERT_EQ(block_signal_groups(&saved, c.groups), 0);
        EXPECT_EQ(members(saved), std::set<int>{SIGUSR2});
        std::set<int> expected(c.blocked.begin(), c.blocked.end());
        expected.insert(SIGUSR2);
        EXPECT_EQ(blocked_now(), expected);
        ASSERT_EQ(restore_signal_mask(&saved), 0);
        EXPECT_EQ(blocked_now(), std::set<int>{SIGUSR2});
    }
}

TEST(BlockSignalGroups, AllBlocksEverySignalThatCanBeBlocked)
{
    set_mask({});
    sigset_t saved;
    ASSERT_EQ(block_signal_groups(&saved, SIG_GROUP_ALL), 0);
    // The mask is copied and then restored before the checks, so the checks themselves run with
    // signals unblocked.
    std::set<int> blocked = blocked_now();
    restore_signal_mask(&saved);
    EXPECT_EQ(members(saved), std::set<int>{});
    for (int sig = 1; sig <= 64; sig++) {
        if (changeable(sig)) {
            EXPECT_EQ(blocked.count(sig), 1u) << name(sig);
        }
    }
    EXPECT_EQ(blocked_now(), std::set<int>{});
}

TEST(SignalPending, TerminationRequestIsSeenUntilTheMaskIsRestored)
{
    set_mask({});
    // Without a handler the SIGTERM would end the test program as soon as the mask is restored.
    signal(SIGTERM, counting_handler);
    ASSERT_EQ(any_signal_pending(), 0);
    sigset_t saved;
    ASSERT_EQ(block_signal_groups(&saved, SIG_GROUP_TERMINATE), 0);
    // Blocked at this point, so the signal stays pending: no delivery yet, but the queries for its
    // own group and for ALL see it.
    raise(SIGTERM);
    EXPECT_EQ(delivered[SIGTERM], 0);
    EXPECT_EQ(signal_groups_pending(SIG_GROUP_TERMINATE), 1);
    EXPECT_EQ(signal_groups_pending(SIG_GROUP_FAULT), 0);
    EXPECT_EQ(signal_groups_pending(SIG_GROUP_ALL), 1);
    EXPECT_EQ(any_signal_pending(), 1);
    restore_signal_mask(&saved);
    EXPECT_EQ(delivered[SIGTERM], 1);
    EXPECT_EQ(signal_groups_pending(SIG_GROUP_TERMINATE), 0);
    EXPECT_EQ(signal_groups_pending(SIG_GROUP_ALL), 0);
    EXPECT_EQ(any_signal_pending(), 0);
}

TEST(SignalPending, SignalOutsideTheGroupsIsSeenOnlyThroughAll)
{
    // SIGUSR1 belongs to none of the five groups, so 0x1f must miss it while ALL, which looks
    // beyond the groups, must report it.
    set_mask({SIGUSR1});
    signal(SIGUSR1, counting_handler);
    raise(SIGUSR1);
    EXPECT_EQ(signal_groups_pending(0x1f), 0);
    EXPECT_EQ(signal_groups_pending(0), 0);
    EXPECT_EQ(signal_groups_pending(SIG_GROUP_ALL), 1);
    EXPECT_EQ(any_signal_pending(), 1);
    set_mask({});
    EXPECT_EQ(delivered[SIGUSR1], 1);
}

TEST(SignalPending, EachGroupedSignalIsReportedUnderItsOwnGroupOnly)
{
    struct Group {
        int bit;
        const std::vector<int> *signals;
    };
    const Group groups[] = {{SIG_GROUP_TERMINATE, &kTerminate},
                            {SIG_GROUP_RESOURCE, &kResource},
                            {SIG_GROUP_FAULT, &kFault},
                            {SIG_GROUP_TIMER, &kTimer},
                            {SIG_GROUP_ASYNC_IO, &kAsyncIo}};
    set_mask({});
    for (const Group &owner : groups) {
        for (int sig : *owner.signals) {
            SCOPED_TRACE(name(sig));
            // The handler has to be in place before the mask is lifted below, since the default
            // action of nearly all these signals ends the process.
            signal(sig, counting_handler);
            set_mask({sig});
            raise(sig);
            for (const Group &g : groups)
                EXPECT_EQ(signal_groups_pending(g.bit), g.bit == owner.bit ? 1 : 0)
                    << "group " << g.bit;
            EXPECT_EQ(signal_groups_pending(0x1f), 1);
            // The four other groups together must stay silent too; for the termination group, bit
            // 0, this asks for 0x1e.
            EXPECT_EQ(signal_groups_pending(0x1f & ~owner.bit), 0);
            set_mask({});
            EXPECT_EQ(delivered[sig], 1);
            EXPECT_EQ(any_signal_pending(), 0);
        }
    }
}

TEST(CatchSignals, InstallsTheFourteenInOrderAndTouchesNoOther)
{
    SignalHandler before[65] = {};
    for (int sig = 1; sig <= 64; sig++) {
        if (!changeable(sig))
            continue;
        // Gives the signals a mix of starting states: 15 is divisible by 3 and is ignored, 14 gets
        // other_handler. A signal that catch_signals wrongly reset or caught would then differ
        // from its entry in before.
        signal(sig, sig % 3 == 0 ? SIG_IGN : other_handler);
        before[sig] = disposition(sig);
    }
    recorded_count = 0;
    // Recording spans just the one call, so the signal() calls of the loop above are not counted.
    recording = true;
    EXPECT_EQ(catch_signals(counting_handler), 0);
    recording = false;

    const std::vector<int> order = caught_signals();
    ASSERT_EQ(recorded_count, 14);
    for (int i = 0; i < recorded_count; i++) {
        EXPECT_EQ(recorded[i].sig, order[static_cast<size_t>(i)]) << "call " << i;
        EXPECT_EQ(recorded[i].handler, counting_handler) << "call " << i;
    }
    std::set<int> caught(order.begin(), order.end());
    for (int sig = 1; sig <= 64; sig++) {
        if (!changeable(sig))
            continue;
        EXPECT_EQ(disposition(sig), caught.count(sig) ? counting_handler : before[sig])
            << name(sig);
    }
}

TEST(CatchSignals, PassesDefaultAndIgnoreThrough)
{
    struct Case {
        SignalHandler value;
        const char *label;
    };
    for (const Case &c : {Case{SIG_IGN, "SIG_IGN"}, Case{SIG_DFL, "SIG_DFL"}}) {
        SCOPED_TRACE(c.label);
        // Installs a handler first, so that SIG_IGN or SIG_DFL has something to replace.
        catch_signals(other_handler);
        EXPECT_EQ(catch_signals(c.value), 0);
        for (int sig : caught_signals())
            EXPECT_EQ(disposition(sig), c.value) << name(sig);

        // The disposition acts: ignored SIGTERM is survived, default kills.
        int code = orvtest::code_in_child([&] {
            catch_signals(counting_handler);
            catch_signals(c.value);
            // SIGHUP comes first, so with the default disposition the child dies of SIGHUP and
            // never raises SIGTERM. With both ignored it reaches the return and gives 0.
            raise(SIGHUP);
            raise(SIGTERM);
            return delivered[SIGTERM] == 0 && delivered[SIGHUP] == 0 ? 0 : 2;
        });
        EXPECT_EQ(code, c.value == SIG_IGN ? 0 : orvtest::kKilledBy + SIGHUP);
    }
}

TEST(CatchSignals, HandlerStaysInstalledAndRunsWithItsSignalBlocked)
{
    set_mask({});
    catch_signals(counting_handler);
    for (int sig : caught_signals()) {
        SCOPED_TRACE(name(sig));
        raise(sig);
        ASSERT_EQ(delivered[sig], 1);
        EXPECT_EQ(blocked_inside[sig], 1);
        // A one-shot handler would have left the default here, and the second
        // raise would end the test program.
        ASSERT_EQ(disposition(sig), counting_handler);
        // Cleared so that the second delivery has to set it again.
        blocked_inside[sig] = 0;
        raise(sig);
        EXPECT_EQ(delivered[sig], 2);
        EXPECT_EQ(blocked_inside[sig], 1);
        EXPECT_EQ(blocked_now().count(sig), 0u);
    }
}

namespace {
// The handler receives nothing but the signal number, so the pipe's write end reaches it through
// this variable.
int ack_fd = -1;
void acknowledging_handler(int sig)
{
    // write() may change errno, and the code that the signal interrupted may be about to read it.
    int saved = errno;
    char c = static_cast<char>(sig);
    (void)!write(ack_fd, &c, 1);
    errno = saved;
}

// True once the process sleeps in read() on fd, as /proc reports it.
// Sets *unknown when the kernel does not tell.
bool blocked_in_read(pid_t pid, int fd, bool *unknown)
{
    std::string line = orvtest::read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (line.empty()) {
        *unknown = true;
        return false;
    }
    // /proc shows the call number and then its arguments in hexadecimal. On x86-64, where read is
    // call 0, a read on descriptor 3 begins with "0 0x3 "; the closing space keeps 0x3 from
    // matching 0x30.
    char prefix[64];
    snprintf(prefix, sizeof prefix, "%d 0x%x ", static_cast<int>(SYS_read), fd);
    return line.compare(0, strlen(prefix), prefix) == 0;
}
}  // namespace

TEST(CatchSignals, InterruptedReadRestartsAndCompletesWhenDataComes)
{
    int data[2], ack[2];
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(pipe(ack), 0);
    ack_fd = ack[1];
    catch_signals(acknowledging_handler);
    pid_t reader = getpid();
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes: 0 done, 2 the reader never blocked, 3 no acknowledgement,
        // 77 the kernel does not show where the reader sleeps.
        bool unknown = false;
        int tries = 0;
        // Up to 20000 sleeps of a millisecond, so at least 20 seconds pass before the child gives
        // up.
        while (!blocked_in_read(reader, data[0], &unknown) && !unknown && tries < 20000) {
            tries++;
            sleep_ms(1);
        }
        // Whatever the outcome, the child writes one byte to the data pipe afterwards, because the
        // reader would otherwise sleep in its read for good.
        int code = unknown ? 77 : tries >= 20000 ? 2 : 0;
        if (code == 0) {
            // The signal goes out once the reader sleeps in read(), and the data follows after the
            // acknowledgement. The handler has therefore run in the middle of that read.
            kill(reader, SIGTERM);
            char c;
            code = read(ack[0], &c, 1) == 1 && c == SIGTERM ? 0 : 3;
        }
        (void)!write(data[1], code == 0 ? "x" : "?", 1);
        _exit(code);
    }
    char got = 0;
    // Had the handler been installed without restarting system calls, this would return -1 with
    // EINTR.
    ssize_t n = read(data[0], &got, 1);
    // Kept at once, since waitpid may overwrite errno.
    int read_errno = errno;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "/proc/<pid>/syscall is not readable here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(n, 1) << strerror(read_errno);
    EXPECT_EQ(got, 'x');
}

TEST(ResetAllSignals, LeavesNoSignalBlockedCaughtOrIgnored)
{
    // Odd numbers start ignored and even ones caught, so both kinds have to be brought back to the
    // default.
    for (int sig = 1; sig <= 64; sig++)
        if (changeable(sig))
            signal(sig, sig % 2 ? SIG_IGN : counting_handler);
    // Pending while caught: it must meet the default (ignore), not the handler.
    signal(SIGWINCH, counting_handler);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    raise(SIGWINCH);

    // An arbitrary value that the call must hand back untouched.
    errno = EDOM;
    EXPECT_EQ(reset_all_signals(), 0);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(blocked_now(), std::set<int>{});
    // Zero shows the order inside the reset: had the mask been opened before the dispositions were
    // changed, the pending SIGWINCH would have reached counting_handler.
    EXPECT_EQ(delivered[SIGWINCH], 0);
    for (int sig = 1; sig <= 64; sig++) {
        if (changeable(sig)) {
            EXPECT_EQ(disposition(sig), SIG_DFL) << name(sig);
        }
    }
}
