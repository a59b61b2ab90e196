// SPDX-License-Identifier: MIT
// The exit-handler stack, driven in forked children that report what their
// callbacks did through a pipe: order and arguments on every way out, levels,
// growth, pushes and exits from inside a pass, and the signal mask of a pass.
#include "process/signals.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "process/environment.h"
#include "process/exit_handlers_internal.h"
#include "support/child.h"

// The next allocation fails once while this is set; the library's growth
// goes through here.
static volatile int fail_next_malloc = 0;
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (fail_next_malloc) {
        fail_next_malloc = 0;
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

// Registrations with atexit are counted; the next one fails while
// fail_next_atexit is set.
static volatile int fail_next_atexit = 0;
static int atexit_calls = 0;
extern "C" int __real_atexit(void (*function)(void));
extern "C" int __wrap_atexit(void (*function)(void))
{
    atexit_calls++;
    if (fail_next_atexit) {
        fail_next_atexit = 0;
        errno = ENOMEM;
        return -1;
    }
    return __real_atexit(function);
}

namespace {

int report_fd = -1;

void report(const char *text)
{
    (void)!write(report_fd, text, strlen(text));
}

void say(void *text)
{
    report(static_cast<const char *>(text));
}

using orvtest::ChildResult;

// Runs body in a forked child whose callbacks report through report_fd. The
// body is expected to end the process; falling off its end exits with 100.
ChildResult in_child(const std::function<void()> &body)
{
    return orvtest::run_in_child([&](int fd) {
        report_fd = fd;
        body();
        return 100;
    });
}

// Pushes or ends the child with 99, so a wrong index shows as the status.
void push_at(int expected_index, ExitCallback callback, void *argument)
{
    int index = push_exit_handler(callback, argument);
    if (index != expected_index) {
        char line[80];
        snprintf(line, sizeof line, "[push returned %d, not %d]", index, expected_index);
        report(line);
        _exit(99);
    }
}

void *text(const char *s)
{
    return const_cast<char *>(s);
}

enum class Way { Exit, ExitNow, RunTo0, RunAll };

const char *way_name(Way way)
{
    switch (way) {
    case Way::Exit:
        return "exit";
    case Way::ExitNow:
        return "exit_now";
    case Way::RunTo0:
        return "run_exit_handlers_to(0)";
    case Way::RunAll:
        return "run_exit_handlers";
    }
    return "?";
}

// Leaves the process the given way; the two passes that return are followed
// by a marker and a normal exit, which must then run nothing more.
[[noreturn]] void leave(Way way, int status)
{
    switch (way) {
    case Way::Exit:
        exit(status);
    case Way::ExitNow:
        exit_now(status);
    case Way::RunTo0:
        run_exit_handlers_to(0);
        break;
    case Way::RunAll:
        run_exit_handlers();
        break;
    }
    report("|");
    exit(status);
}

}  // namespace

TEST(ExitHandlers, RunNewestFirstWithTheirOwnArgumentsOnEveryWayOut)
{
    struct Case {
        Way way;
        const char *out;
    };
    const Case cases[] = {
        {Way::Exit, "cba"}, {Way::ExitNow, "cba"}, {Way::RunTo0, "cba|"}, {Way::RunAll, "cba|"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(way_name(c.way));
        ChildResult r = in_child([&] {
            push_at(0, say, text("a"));
            push_at(1, say, text("b"));
            push_at(2, say, text("c"));
            leave(c.way, 5);
        });
        EXPECT_EQ(r.exit_code(), 5) << r.status;
        EXPECT_EQ(r.report, c.out);
    }
}

TEST(ExitHandlers, HookIsRegisteredOnceAndRetriedAfterAFailedRegistration)
{
    ChildResult r = in_child([] {
        fail_next_atexit = 1;
        errno = 0;
        if (push_exit_handler(say, text("x")) != -1 || errno != ENOMEM)
            report("[failed registration not reported]");
        exit_now(1);  // must find the stack empty
    });
    EXPECT_EQ(r.exit_code(), 1) << r.status;
    EXPECT_EQ(r.report, "");

    r = in_child([] {
        fail_next_atexit = 1;
        push_exit_handler(say, text("x"));
        push_at(0, say, text("a"));
        push_at(1, say, text("b"));
        push_at(2, say, text("c"));
        if (atexit_calls != 2)
            report("[wrong number of registrations]");
        exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.status;
    EXPECT_EQ(r.report, "cba");
}

TEST(ExitHandlers, LevelRunsThatEntryAndTheLaterOnesAndNegativeActsAsZero)
{
    for (int negative : {-1, INT_MIN}) {
        SCOPED_TRACE(negative);
        ChildResult r = in_child([&] {
            push_at(0, say, text("a"));
            push_at(1, say, text("b"));
            int level = push_exit_handler(say, text("c"));
            push_at(3, say, text("d"));
            push_at(4, say, text("e"));
            run_exit_handlers_to(level);
            report("|");
            run_exit_handlers_to(level);  // equal to the depth now
            run_exit_handlers_to(100);
            report("|");
            run_exit_handlers_to(negative);
            report("|");
            push_at(0, say, text("f"));  // the stack is empty, not unhooked
            _exit(0);
        });
        EXPECT_EQ(r.exit_code(), 0) << r.status;
        EXPECT_EQ(r.report, "edc||ba|");
    }
}

namespace {
// Growth fixture: entry 0 checks, when it finally runs, that every other
// entry ran exactly once, newest first, with its own argument.
constexpr int kGrown = 1100;
int ran[kGrown + 1];
int ran_count = 0;

void record(void *argument)
{
    if (ran_count <= kGrown)
        ran[ran_count] = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    ran_count++;
}

void check_record(void *argument)
{
    int top = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    for (int i = 0; i < ran_count; i++) {
        if (ran[i] != top - i) {
            char line[80];
            snprintf(line, sizeof line, "[run %d was entry %d]", i, ran[i]);
            report(line);
            return;
        }
    }
    if (ran_count != top) {
        char line[80];
        snprintf(line, sizeof line, "[%d runs for %d entries]", ran_count, top);
        report(line);
        return;
    }
    report("ok");
}

void *number(int i)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(i));
}
}  // namespace

TEST(ExitHandlers, GrowthPast256And512KeepsIndicesAndOrder)
{
    // Ends through exit, so a sanitizer build also sees a leaked or wrongly
    // freed array (the static one must never be freed).
    ChildResult r = in_child([] {
        push_at(0, check_record, number(kGrown));
        for (int i = 1; i <= kGrown; i++)
            push_at(i, record, number(i));
        run_exit_handlers_to(513);
        if (ran_count != kGrown - 513 + 1)
            report("[level 513]");
        run_exit_handlers_to(257);
        if (ran_count != kGrown - 257 + 1)
            report("[level 257]");
        exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.status;
    EXPECT_EQ(r.report, "ok");
}

TEST(ExitHandlers, FailedGrowthReportsEnomemAndLeavesTheStackAsItWas)
{
    ChildResult r = in_child([] {
        push_at(0, check_record, number(256));
        for (int i = 1; i < 256; i++)
            push_at(i, record, number(i));
        sigset_t only_usr2, now;
        sigemptyset(&only_usr2);
        sigaddset(&only_usr2, SIGUSR2);
        sigprocmask(SIG_SETMASK, &only_usr2, nullptr);

        fail_next_malloc = 1;
        errno = 0;
        int index = push_exit_handler(record, number(9999));
        int error = errno;
        if (fail_next_malloc)
            report("[growth did not allocate]");
        if (index != -1 || error != ENOMEM)
            report("[failed push not reported]");
        sigprocmask(SIG_BLOCK, nullptr, &now);
        for (int sig = 1; sig <= 64; sig++)
            if (sigismember(&now, sig) != (sig == SIGUSR2 ? 1 : 0))
                report("[mask not restored]");
        push_at(256, record, number(256));
        exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.status;
    EXPECT_EQ(r.report, "ok");
}

TEST(ExitHandlers, GrowthStopsBeforeTheCountOverflows)
{
    struct Case {
        int depth;
        int capacity;
    };
    const Case cases[] = {
        {256, 512}, {512, 1024}, {INT_MAX / 2, INT_MAX - 1}, {INT_MAX / 2 + 1, -1}, {INT_MAX, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exit_stack_grown_capacity(c.depth), c.capacity) << c.depth;
}

namespace {
void push_c(void *)
{
    report("b");
    push_exit_handler(say, text("c"));
}

void quit(void *)
{
    report("q");
    exit_now(3);
}
}  // namespace

TEST(ExitHandlers, EntryPushedByACallbackRunsNext)
{
    struct Case {
        bool through_level;
        const char *out;
    };
    for (const Case &c : {Case{false, "bca"}, Case{true, "bc|a"}}) {
        SCOPED_TRACE(c.through_level);
        ChildResult r = in_child([&] {
            push_at(0, say, text("a"));
            push_at(1, push_c, nullptr);
            if (c.through_level) {
                run_exit_handlers_to(1);
                report("|");
            }
            exit(0);
        });
        EXPECT_EQ(r.exit_code(), 0) << r.status;
        EXPECT_EQ(r.report, c.out);
    }
}

TEST(ExitHandlers, CallbackThatExitsNowRunsOnlyWhatLiesBelowIt)
{
    for (Way way : {Way::Exit, Way::ExitNow, Way::RunTo0}) {
        SCOPED_TRACE(way_name(way));
        ChildResult r = in_child([&] {
            push_at(0, say, text("a"));
            push_at(1, say, text("b"));
            push_at(2, quit, nullptr);
            push_at(3, say, text("d"));
            leave(way, 0);
        });
        EXPECT_EQ(r.exit_code(), 3) << r.status;
        EXPECT_EQ(r.report, "dqba");
    }
}

namespace {
void other_atexit()
{
    report("X");
}
}  // namespace

TEST(ExitNow, FlushesNoBufferedOutputAndRunsNoOtherAtexitFunction)
{
    struct Case {
        Way way;
        bool push;
        const char *out;
    };
    const Case cases[] = {
        {Way::ExitNow, true, "h"},
        {Way::ExitNow, false, ""},
        {Way::Exit, true, "hXbuffered"},  // what the fixture sees when both happen
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(way_name(c.way)) + (c.push ? " after a push" : " unhooked"));
        ChildResult r = in_child([&] {
            dup2(report_fd, STDOUT_FILENO);
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            atexit(other_atexit);
            if (c.push)
                push_at(0, say, text("h"));
            printf("buffered");
            leave(c.way, 4);
        });
        EXPECT_EQ(r.exit_code(), 4) << r.status;
        EXPECT_EQ(r.report, c.out);
    }
}

namespace {
sigset_t fully_blocked;  // what blocking everything leaves in force
sigset_t only_usr2;

bool mask_is(const sigset_t &expected)
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    for (int sig = 1; sig <= 64; sig++)
        if (sigismember(&now, sig) != sigismember(&expected, sig))
            return false;
    return true;
}

void probe(void *argument)
{
    report(mask_is(fully_blocked) ? "B" : "U");
    raise(SIGUSR1);
    say(argument);
}

void on_usr1(int)
{
    report("S");
}
}  // namespace

TEST(ExitHandlers, PassRunsWithEverySignalBlockedAndRestoresTheMask)
{
    struct Case {
        Way way;
        const char *out;
    };
    // The signal raised inside the callbacks arrives once the pass is over,
    // before the process ends or the pass returns.
    const Case cases[] = {{Way::RunTo0, "BbBaSM|"},
                          {Way::RunAll, "BbBaSM|"},
                          {Way::Exit, "BbBaS"},
                          {Way::ExitNow, "BbBaS"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(way_name(c.way));
        ChildResult r = in_child([&] {
            signal(SIGUSR1, on_usr1);
            sigemptyset(&only_usr2);
            sigaddset(&only_usr2, SIGUSR2);
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);
            sigprocmask(SIG_SETMASK, &only_usr2, &fully_blocked);

            push_at(0, probe, text("a"));
            push_at(1, probe, text("b"));
            if (!mask_is(only_usr2))
                report("[push left the mask changed]");
            switch (c.way) {
            case Way::RunTo0:
                run_exit_handlers_to(0);
                break;
            case Way::RunAll:
                run_exit_handlers();
                break;
            case Way::Exit:
                exit(0);
            case Way::ExitNow:
                exit_now(0);
            }
            report(mask_is(only_usr2) ? "M" : "m");
            leave(Way::RunTo0, 0);
        });
        EXPECT_EQ(r.exit_code(), 0) << r.status;
        EXPECT_EQ(r.report, c.out);
    }
}
