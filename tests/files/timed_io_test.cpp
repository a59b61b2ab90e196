// SPDX-License-Identifier: MIT
// Timed reads and writes on pipes, in blocking and in non-blocking mode.
#include "files/timed_io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/clock.h"
#include "support/run.h"

// Counts the pauses of the operations. This function replaces the one of
// the C library for the whole test program, so the library calls it.
static volatile int full_pauses = 0;     // requests for a whole 100 ms
static volatile int resumed_pauses = 0;  // requests for what an interrupted one left
extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (request->tv_sec == 0 && request->tv_nsec == 100000000)
        full_pauses = full_pauses + 1;
    else
        resumed_pauses = resumed_pauses + 1;
    return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
}

// The wall clock as the library would see it: while wall_step is set,
// every read of it lands wall_step seconds past the one before, as if NTP
// or an operator kept stepping it. The monotonic clock passes through.
// These replace the C library's functions for the whole test program too.
static volatile long wall_step = 0;
static volatile long wall_offset = 0;
extern "C" int clock_gettime(clockid_t clock, struct timespec *now) noexcept
{
    int rc = static_cast<int>(syscall(SYS_clock_gettime, clock, now));
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
                    clock == CLOCK_TAI || clock == CLOCK_REALTIME_ALARM)) {
        wall_offset = wall_offset + wall_step;
        now->tv_sec += wall_offset;
    }
    return rc;
}
extern "C" time_t time(time_t *out) noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr)
        *out = now.tv_sec;
    return now.tv_sec;
}
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

namespace {

using orvtest::current_mask;
using orvtest::now_seconds;
using orvtest::same_mask;

// Sleeps without going through the counted nanosleep.
void child_sleep(double seconds)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void set_nonblocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    ASSERT_NE(flags, -1);
    ASSERT_EQ(fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
}

struct Pipe {
    int r = -1;
    int w = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (r >= 0)
            close(r);
        r = -1;
    }
    void close_write()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
    void put(const std::string &data)
    {
        ASSERT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // Fills the pipe until a non-blocking write finds no room; returns the bytes written.
    size_t fill()
    {
        int flags = fcntl(w, F_GETFL);
        fcntl(w, F_SETFL, flags | O_NONBLOCK);
        char chunk[4096];
        memset(chunk, 'f', sizeof chunk);
        size_t total = 0;
        for (;;) {
            ssize_t n = write(w, chunk, sizeof chunk);
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        for (;;) {
            ssize_t n = write(w, chunk, 1);
            if (n <= 0)
                break;
            total += 1;
        }
        fcntl(w, F_SETFL, flags);
        return total;
    }
};

// A forked child that writes one byte to fd every interval seconds, count times,
// starting after the first interval; waited for on destruction.
struct Feeder {
    pid_t pid = -1;
    Feeder(Pipe &p, int count, double interval)
    {
        pid = fork();
        if (pid == 0) {
            close(p.r);
            for (int i = 0; i < count; ++i) {
                child_sleep(interval);
                char c = static_cast<char>('0' + i);
                if (write(p.w, &c, 1) != 1)
                    _exit(1);
            }
            // Keep the pipe open a little so the reader never sees end of file early.
            child_sleep(interval);
            _exit(0);
        }
    }
    ~Feeder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

volatile sig_atomic_t signal_count = 0;
volatile int flags_at_signal = -1;
volatile int watched_fd = -1;

void counting_handler(int)
{
    int saved = errno;
    signal_count = signal_count + 1;
    if (watched_fd >= 0)
        flags_at_signal = fcntl(watched_fd, F_GETFL);
    errno = saved;
}

void install(int signo, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(signo, &action, nullptr), 0);
}

enum class Op { read_all, read_some, write_all, write_some };

int64_t call(Op op, int fd, void *buffer, uint64_t count, uint32_t timeout)
{
    switch (op) {
    case Op::read_all:
        return read_all_timed(fd, buffer, count, timeout);
    case Op::read_some:
        return read_some_timed(fd, buffer, count, timeout);
    case Op::write_all:
        return write_all_timed(fd, buffer, count, timeout);
    case Op::write_some:
        return write_some_timed(fd, buffer, count, timeout);
    }
    return -2;
}

bool is_read(Op op)
{
    return op == Op::read_all || op == Op::read_some;
}

}  // namespace

TEST(TimedIo, CountZeroTouchesNothingAndClosedDescriptorGivesEbadf)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    char buffer[4] = {};
    for (Op op : {Op::read_all, Op::read_some, Op::write_all, Op::write_some}) {
        SCOPED_TRACE(static_cast<int>(op));
        for (int fd : {fds[0], -1}) {
            errno = EXDEV;
            EXPECT_EQ(call(op, fd, buffer, 0, 0), 0);
            EXPECT_EQ(errno, EXDEV);
            errno = 0;
            EXPECT_EQ(call(op, fd, buffer, sizeof buffer, 5), -1);
            EXPECT_EQ(errno, EBADF);
        }
    }
}

// Each case runs once on a blocking and once on a non-blocking pipe; the
// descriptor's flags and the caller's signal mask must be as at entry after
// every outcome.
TEST(TimedIo, OutcomesOnPipesKeepFlagsAndMask)
{
    enum Setup { OPEN, WRITER_CLOSED, READER_CLOSED, FULL };
    struct Case {
        const char *name;
        Op op;
        Setup setup;
        const char *preload;
        bool wrong_end;  // operate on the other end of the pipe
        uint64_t count;
        int64_t result;
        int error;  // -1: not examined; EXDEV: left as it was
        const char *data;
        int pauses;
    };
    const Case cases[] = {
        {"empty pipe, no wait", Op::read_some, OPEN, "", false, 10, -1, ETIME, "", 0},
        {"partial then time-out", Op::read_all, OPEN, "abcd", false, 10, -1, ETIME, "abcd", 1},
        {"some returns what is there", Op::read_some, OPEN, "abcd", false, 10, 4, -1, "abcd", 0},
        {"whole count at once", Op::read_all, OPEN, "abcd", false, 4, 4, -1, "abcd", 0},
        {"end of file after some", Op::read_all, WRITER_CLOSED, "abcd", false, 10, -1, ENODATA,
         "abcd", 1},
        {"end of file before any", Op::read_all, WRITER_CLOSED, "", false, 10, 0, ENODATA, "", 0},
        {"some at end of file", Op::read_some, WRITER_CLOSED, "", false, 10, 0, EXDEV, "", 0},
        {"read on the write end", Op::read_some, OPEN, "", true, 10, -1, EBADF, "", 0},
        {"write, reader gone", Op::write_all, READER_CLOSED, "", false, 3, -1, EPIPE, "", 0},
        {"write some, reader gone", Op::write_some, READER_CLOSED, "", false, 3, -1, EPIPE, "", 0},
        {"write all into room", Op::write_all, OPEN, "", false, 3, 3, -1, "xyz", 0},
        {"write all, full pipe", Op::write_all, FULL, "", false, 3, -1, ETIME, "", 0},
        {"write some, full pipe", Op::write_some, FULL, "", false, 3, -1, ETIME, "", 0},
    };
    install(SIGPIPE, counting_handler);
    sigset_t entry_mask;
    sigemptyset(&entry_mask);
    sigaddset(&entry_mask, SIGUSR1);
    sigset_t test_mask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &entry_mask, &test_mask), 0);
    for (bool nonblocking : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (nonblocking ? ", non-blocking" : ", blocking"));
            Pipe p;
            p.put(c.preload);
            if (c.setup == WRITER_CLOSED)
                p.close_write();
            if (c.setup == READER_CLOSED)
                p.close_read();
            if (c.setup == FULL)
                p.fill();
            int fd = (is_read(c.op) != c.wrong_end) ? p.r : p.w;
            set_nonblocking(fd, nonblocking);
            int flags_before = fcntl(fd, F_GETFL);
            char buffer[16] = "xyz";
            int pauses_before = full_pauses;
            errno = EXDEV;
            int64_t got = call(c.op, fd, buffer, c.count, 0);
            int error = errno;
            EXPECT_EQ(got, c.result);
            if (c.error != -1) {
                EXPECT_EQ(error, c.error);
            }
            EXPECT_EQ(full_pauses - pauses_before, c.pauses);
            if (is_read(c.op)) {
                EXPECT_EQ(std::string(buffer, strlen(c.data)), c.data);
            } else if (c.result > 0) {
                char back[16] = {};
                EXPECT_EQ(read(p.r, back, sizeof back), static_cast<ssize_t>(strlen(c.data)));
                EXPECT_STREQ(back, c.data);
            }
            EXPECT_EQ(fcntl(fd, F_GETFL), flags_before);
            EXPECT_TRUE(same_mask(current_mask(), entry_mask));
        }
    }
    sigprocmask(SIG_SETMASK, &test_mask, nullptr);
}

// In blocking mode the SIGPIPE of the failed write is held back until the
// descriptor is blocking again, and is delivered before the call returns.
TEST(TimedIo, SigpipeArrivesAfterTheFlagsAreRestored)
{
    Pipe p;
    p.close_read();
    watched_fd = p.w;
    signal_count = 0;
    install(SIGPIPE, counting_handler);
    for (Op op : {Op::write_all, Op::write_some}) {
        signal_count = 0;
        flags_at_signal = -1;
        int flags_before = fcntl(p.w, F_GETFL);
        ASSERT_EQ(flags_before & O_NONBLOCK, 0);
        char data[] = "abc";
        EXPECT_EQ(call(op, p.w, data, 3, 5), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(signal_count, 1);
        EXPECT_EQ(flags_at_signal, flags_before);
    }
    watched_fd = -1;
}

// Every byte of the feed comes 1.5 s after the one before: longer in all
// than the time-out, but never that long without progress.
TEST(TimedIo, ProgressRestartsTheClock)
{
    Pipe p;
    Feeder feeder(p, 3, 1.5);
    char buffer[3] = {};
    EXPECT_EQ(read_all_timed(p.r, buffer, 3, 2), 3);
    EXPECT_EQ(std::string(buffer, 3), "012");
}

TEST(TimedIo, FirstProgressReadReturnsTheFirstByteOfASlowFeed)
{
    Pipe p;
    Feeder feeder(p, 2, 1.5);
    char buffer[3] = {};
    double start = now_seconds();
    EXPECT_EQ(read_some_timed(p.r, buffer, 3, 2), 1);
    EXPECT_GE(now_seconds() - start, 1.4);
    EXPECT_EQ(buffer[0], '0');
}

TEST(TimedIo, FullPipeNeverDrainedTimesOutAfterMoreThanTheTimeout)
{
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        Pipe p;
        p.fill();
        set_nonblocking(p.w, nonblocking);
        char data[100] = {};
        double start = now_seconds();
        EXPECT_EQ(write_all_timed(p.w, data, sizeof data, 1), -1);
        double elapsed = now_seconds() - start;
        EXPECT_EQ(errno, ETIME);
        EXPECT_GT(elapsed, 1.0);
        EXPECT_LT(elapsed, 5.0);
    }
}

TEST(TimedIo, FullPipeDrainedInTimeCompletes)
{
    Pipe p;
    size_t filled = p.fill();
    Pipe report;
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(p.w);
        child_sleep(0.4);
        uint64_t total = 0;
        char chunk[8192];
        ssize_t n;
        while ((n = read(p.r, chunk, sizeof chunk)) > 0)
            total += static_cast<uint64_t>(n);
        _exit(write(report.w, &total, sizeof total) == sizeof total ? 0 : 1);
    }
    close(p.r);
    p.r = -1;
    std::vector<char> data(3 * filled, 'd');
    EXPECT_EQ(write_all_timed(p.w, data.data(), data.size(), 1), static_cast<int64_t>(data.size()));
    p.close_write();
    uint64_t total = 0;
    EXPECT_EQ(read(report.r, &total, sizeof total), static_cast<ssize_t>(sizeof total));
    EXPECT_EQ(total, filled + data.size());
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST(TimedIo, ForeverWaitsUntilDataComes)
{
    Pipe p;
    Feeder feeder(p, 1, 2.5);
    char buffer[1] = {};
    double start = now_seconds();
    EXPECT_EQ(read_some_timed(p.r, buffer, 1, TIMED_IO_FOREVER), 1);
    EXPECT_GE(now_seconds() - start, 2.4);
    EXPECT_EQ(buffer[0], '0');
}

// A timer fires every 5 ms throughout; its handler must neither shorten a
// pause nor end an operation.
TEST(TimedIo, HandledSignalsDuringTheWait)
{
    install(SIGALRM, counting_handler);
    struct itimerval storm = {{0, 5000}, {0, 5000}};
    struct itimerval off = {{0, 0}, {0, 0}};
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        Pipe p;
        p.put("abcd");
        set_nonblocking(p.r, nonblocking);
        char buffer[10] = {};
        signal_count = 0;
        int pauses_before = full_pauses;
        int resumes_before = resumed_pauses;
        ASSERT_EQ(setitimer(ITIMER_REAL, &storm, nullptr), 0);
        double start = now_seconds();
        EXPECT_EQ(read_all_timed(p.r, buffer, sizeof buffer, 0), -1);
        EXPECT_EQ(errno, ETIME);
        double pause_elapsed = now_seconds() - start;
        EXPECT_EQ(full_pauses - pauses_before, 1);
        start = now_seconds();
        EXPECT_EQ(read_some_timed(p.r, buffer, sizeof buffer, 1), -1);
        EXPECT_EQ(errno, ETIME);
        double wait_elapsed = now_seconds() - start;
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_GT(signal_count, 10);
        EXPECT_GT(resumed_pauses, resumes_before);
        EXPECT_GE(pause_elapsed, 0.095);
        EXPECT_GT(wait_elapsed, 1.0);
    }
}

// A wall clock stepped by an hour at every read, forwards or backwards,
// neither cuts a time-out short nor stretches it: the operations count on
// the monotonic clock. Each case runs in a child, so that an operation
// that followed the clock backwards and never gave up is ended.
TEST(TimedIo, WallClockStepsNeitherCutNorStretchTheTimeout)
{
    enum Verdict { kOk, kNoFailure, kOtherError, kCutShort, kCannotSetUp };
    const Op ops[] = {Op::read_some, Op::read_all};
    for (long step : {3600L, -3600L}) {
        for (Op op : ops) {
            SCOPED_TRACE(std::string(op == Op::read_some ? "read_some_timed" : "read_all_timed") +
                         ", step " + std::to_string(step));
            int code = orvtest::code_in_child(
                [&] {
                    int fds[2];
                    if (pipe(fds) != 0)
                        return static_cast<int>(kCannotSetUp);
                    time_t before = time(nullptr);
                    wall_step = step;
                    if (std::labs(time(nullptr) - before) < 3000)
                        return static_cast<int>(kCannotSetUp);  // the clock did not move
                    char buffer[4];
                    double start = now_seconds();
                    int64_t got = call(op, fds[0], buffer, sizeof buffer, 1);
                    double elapsed = now_seconds() - start;
                    if (got != -1)
                        return static_cast<int>(kNoFailure);
                    if (errno != ETIME)
                        return static_cast<int>(kOtherError);
                    return static_cast<int>(elapsed > 1.0 ? kOk : kCutShort);
                },
                20);
            EXPECT_EQ(code, kOk) << (code == orvtest::kHung ? "stretched: never gave up"
                                     : code == kCutShort    ? "cut short"
                                                            : "wrong result");
        }
    }
}
