// SPDX-License-Identifier: MIT
// Child spawning against the C library's ways of starting /bin/true and
// waiting for it: plain, with posix_spawnp given the child set-up that
// pspawn makes, with pipes on all three standard streams, and for a program
// that is not found; and the exit-handler stack growing to a million
// entries.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "process/signals.h"
#include "process/spawn.h"

// Every timed child is waited for inside the loop and its exit status checked, so a measurement
// covers the whole life of the child and a broken spawn cannot pass as a fast one. The spawn
// benchmarks come in pairs that differ in the call but give the child comparable work. Some pairs
// run as separate benchmarks, others alternate inside one benchmark through interleave. main then
// names the pairs to set against each other, so a renamed benchmark needs the same change in its
// table.
extern char **environ;

namespace {

const char program[] = "/bin/true";
// An array rather than a literal, because the argument vector takes pointers to non-const char.
// pspawn's list form gets the same string, so both ways pass the same argv[0].
char program_name[] = "true";
char *const true_argv[] = {program_name, nullptr};

// Waits for exactly this child, so none is left as a zombie to pile up over the iterations. Death
// by a signal counts as a failure, and so does the 127 that the forked children return when execvp
// fails.
void reap(benchmark::State &state, pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError("the child did not exit 0");
}

void BM_fork_execvp(benchmark::State &state)
{
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execvp(program, true_argv);
            // Reached only when execvp fails. _exit rather than exit, so that the child neither
            // flushes stdio buffers copied from the parent nor runs its exit handlers.
            _exit(127);
        }
        if (pid < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        reap(state, pid);
    }
}
BENCHMARK(BM_fork_execvp);

void BM_posix_spawnp(benchmark::State &state)
{
    // Null file actions and attributes: the child keeps this process's descriptors and signal
    // mask, which makes this the least work posix_spawnp can be asked for.
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, program, nullptr, nullptr, true_argv, environ) != 0) {
            state.SkipWithError("posix_spawnp failed");
            break;
        }
        reap(state, pid);
    }
}
BENCHMARK(BM_posix_spawnp);

void BM_pspawn(benchmark::State &state)
{
    for (auto _ : state) {
        ChildProcess child;
        // The list form: the arguments follow the program one by one and end with nullptr.
        if (pspawn(&child, 0, program, program_name, nullptr) != 0) {
            state.SkipWithError("pspawn failed");
            break;
        }
        reap(state, child.pid);
    }
}
BENCHMARK(BM_pspawn);

// posix_spawnp with the child set-up that pspawn's child makes: every
// signal back to its default disposition, an empty mask, the null device on
// 0, 1 and 2.
struct MatchedSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    // extra_flags is added to the two signal flags, so the same set-up serves with 0 or with
    // POSIX_SPAWN_SETSID.
    explicit MatchedSetup(short extra_flags = 0)
    {
        posix_spawn_file_actions_init(&actions);
        // File actions run in the order they were added: 0 must be open before it is copied to 1
        // and 2. O_RDWR because the one open file serves for reading on 0 and for writing on 1 and
        // 2.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        // The two signal sets take effect only through their flags; without these, posix_spawnp
        // would ignore both.
        posix_spawnattr_setflags(&attr,
                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
    }
    // Both objects may own memory, so they are released here, after the last spawn that uses them.
    ~MatchedSetup()
    {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
};

void posix_spawnp_matched(benchmark::State &state, short extra_flags)
{
    // Built once ahead of the loop: preparing the actions and attributes is not timed, only their
    // use in each spawn.
    MatchedSetup setup(extra_flags);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, program, &setup.actions, &setup.attr, true_argv, environ) != 0) {
            state.SkipWithError("posix_spawnp failed");
            break;
        }
        reap(state, pid);
    }
}

void BM_posix_spawnp_matched(benchmark::State &state)
{
    posix_spawnp_matched(state, 0);
}
BENCHMARK(BM_posix_spawnp_matched);

// The launcher's request: a ready vector and a new session.
void BM_pspawn_argv_setsid(benchmark::State &state)
{
    for (auto _ : state) {
        ChildProcess child;
        // With SPAWN_ARGV a ready vector takes the place of the argument list, so no nullptr
        // follows the call's last argument; the vector carries its own.
        if (pspawn(&child, SPAWN_SETSID | SPAWN_ARGV, program, true_argv) != 0) {
            state.SkipWithError("pspawn failed");
            break;
        }
        reap(state, child.pid);
    }
}
BENCHMARK(BM_pspawn_argv_setsid);

void BM_posix_spawnp_matched_setsid(benchmark::State &state)
{
    // Adds the new session that SPAWN_SETSID asks of pspawn, so the two sides of this pair stay
    // equal.
    posix_spawnp_matched(state, POSIX_SPAWN_SETSID);
}
BENCHMARK(BM_posix_spawnp_matched_setsid);

// The same pairs timed call by call in turn (see orvbench::interleave):
// these ratios hold on a busy machine, where separate benchmarks drift.
bool pspawn_list()
{
    ChildProcess child;
    if (pspawn(&child, 0, program, program_name, nullptr) != 0)
        return false;
    int status;
    return waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The counterpart of pspawn_list: the same program, wait and status check, so the two differ only
// in the spawning call. The caller keeps setup alive and reuses it from call to call.
bool posix_spawnp_with(const MatchedSetup &setup)
{
    pid_t pid;
    if (posix_spawnp(&pid, program, &setup.actions, &setup.attr, true_argv, environ) != 0)
        return false;
    int status;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_interleaved_pspawn_posix_spawnp(benchmark::State &state)
{
    MatchedSetup setup;
    orvbench::interleave(state, pspawn_list, [&setup] { return posix_spawnp_with(setup); });
}
BENCHMARK(BM_interleaved_pspawn_posix_spawnp);

// The same call against itself: how far the method's own ratio strays.
void BM_interleaved_posix_spawnp_twice(benchmark::State &state)
{
    MatchedSetup setup;
    // Passed for both sides, and bound to the same setup by reference, so that nothing but the
    // measurement itself can make the two times differ.
    auto spawn = [&setup] { return posix_spawnp_with(setup); };
    orvbench::interleave(state, spawn, spawn);
}
BENCHMARK(BM_interleaved_posix_spawnp_twice);

void BM_interleaved_launcher_request(benchmark::State &state)
{
    // The session flag matches SPAWN_SETSID in the first lambda; dropping it from one side alone
    // would compare unequal work.
    MatchedSetup setup(POSIX_SPAWN_SETSID);
    orvbench::interleave(
        state,
        [] {
            ChildProcess child;
            if (pspawn(&child, SPAWN_SETSID | SPAWN_ARGV, program, true_argv) != 0)
                return false;
            int status;
            return waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
        },
        [&setup] { return posix_spawnp_with(setup); });
}
BENCHMARK(BM_interleaved_launcher_request);

// A program that does not exist: pspawn's child in the parent's memory
// fails, and a forked child reports it (its message to the null device);
// against a forked child that fails and reports the same way.
const char missing_program[] = "orvaned-bench-no-such-program";

// As reap, but for children that are meant to fail: the benchmark goes wrong if such a child exits
// with any status but the expected one, 0 included.
void exit_status(benchmark::State &state, pid_t pid, int expected)
{
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != expected)
        state.SkipWithError("the child did not exit as expected");
}

void BM_pspawn_missing_program(benchmark::State &state)
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Indexed by descriptor number: slot 2 carries the null device for SPAWN_STDERR_FD, and the
    // two streams without a flag hold -1.
    const int fds[3] = {-1, -1, null_fd};
    for (auto _ : state) {
        ChildProcess child;
        if (pspawn(&child, SPAWN_STDERR_FD, fds, missing_program, missing_program, nullptr) != 0) {
            state.SkipWithError("pspawn failed");
            break;
        }
        // A missing program is no error of the pspawn call, which still returns 0 here; it shows
        // only in the child's exit status of 69.
        exit_status(state, child.pid, 69);
    }
    close(null_fd);
}
BENCHMARK(BM_pspawn_missing_program);

void BM_fork_execvp_missing_program(benchmark::State &state)
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // A writable copy for the vector. sizeof counts the terminating null, so 29 characters give an
    // array of 30 bytes and memcpy copies the terminator too.
    char name[sizeof missing_program];
    memcpy(name, missing_program, sizeof name);
    char *const argv[] = {name, nullptr};
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(null_fd, 2);
            execvp(missing_program, argv);
            char message[128];
            // The text fits the buffer with room to spare: with a one-digit errno it is 7 + 29 +
            // 14 + 1 + 1 = 52 bytes of the 128, so length is also the number of bytes stored.
            int length = snprintf(message, sizeof message, "execvp(%s) failed with %d\n",
                                  missing_program, errno);
            (void)!write(2, message, static_cast<size_t>(length));
            _exit(69);
        }
        if (pid < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        exit_status(state, pid, 69);
    }
    close(null_fd);
}
BENCHMARK(BM_fork_execvp_missing_program);

// The baselines with pipes end as pspawn does: the parent holds a stream
// on its end of each pipe and closes it.
struct Pipes {
    // Index 0 is the reading end and 1 the writing end. The child therefore takes in[0], out[1]
    // and err[1], and the parent keeps the opposite three.
    int in[2], out[2], err[2];
    bool open()
    {
        // Close-on-exec removes the six original descriptors when the program starts. The copies
        // that dup2 makes on 0, 1 and 2 do not inherit the flag and stay open.
        return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 &&
               pipe2(err, O_CLOEXEC) == 0;
    }
    // Call it once per successful open, and only after the child has been created, since the child
    // needs the ends closed here. fclose also closes the descriptor under each stream, so none of
    // the six remains for the next iteration.
    void finish_parent()
    {
        close(in[0]);
        close(out[1]);
        close(err[1]);
        fclose(fdopen(in[1], "w"));
        fclose(fdopen(out[0], "r"));
        fclose(fdopen(err[0], "r"));
    }
};

void BM_fork_execvp_pipes(benchmark::State &state)
{
    for (auto _ : state) {
        Pipes p;
        if (!p.open()) {
            state.SkipWithError("pipe failed");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p.in[0], 0);
            dup2(p.out[1], 1);
            dup2(p.err[1], 2);
            execvp(program, true_argv);
            _exit(127);
        }
        // Ahead of the test of pid, so that the descriptors are released when fork fails as well.
        p.finish_parent();
        if (pid < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        reap(state, pid);
    }
}
BENCHMARK(BM_fork_execvp_pipes);

void BM_posix_spawnp_pipes(benchmark::State &state)
{
    for (auto _ : state) {
        Pipes p;
        if (!p.open()) {
            state.SkipWithError("pipe failed");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, p.in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
        pid_t pid;
        // posix_spawnp returns the error number itself. It is kept until the actions and pipes are
        // released, so the failure path cleans up too.
        int error = posix_spawnp(&pid, program, &actions, nullptr, true_argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        p.finish_parent();
        if (error != 0) {
            state.SkipWithError("posix_spawnp failed");
            break;
        }
        reap(state, pid);
    }
}
BENCHMARK(BM_posix_spawnp_pipes);

void BM_pspawn_pipes(benchmark::State &state)
{
    for (auto _ : state) {
        ChildProcess child;
        if (pspawn(&child, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE, program,
                   program_name, nullptr) != 0) {
            state.SkipWithError("pspawn failed");
            break;
        }
        // The streams that pspawn opened are the caller's to close. They go before the wait, the
        // same order as finish_parent and reap in the baselines.
        fclose(child.stdin_stream);
        fclose(child.stdout_stream);
        fclose(child.stderr_stream);
        reap(state, child.pid);
    }
}
BENCHMARK(BM_pspawn_pipes);

// The steps the launcher adds around its fork, one by one: what a child
// that ends at once costs, and what a new session or the reset of every
// signal adds to it; the signal calls also in this process alone.
template <typename Step>
void fork_child_with(benchmark::State &state, Step step)
{
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            step();
            _exit(0);
        }
        if (pid < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        reap(state, pid);
    }
}

void BM_fork_exit(benchmark::State &state)
{
    fork_child_with(state, [] {});
}
BENCHMARK(BM_fork_exit);

void BM_fork_setsid_exit(benchmark::State &state)
{
    // A freshly forked child does not lead a process group, which setsid requires; the parent
    // might, and the call would then fail.
    fork_child_with(state, [] { setsid(); });
}
BENCHMARK(BM_fork_setsid_exit);

void BM_fork_reset_all_signals_exit(benchmark::State &state)
{
    fork_child_with(state, [] { reset_all_signals(); });
}
BENCHMARK(BM_fork_reset_all_signals_exit);

void BM_reset_all_signals(benchmark::State &state)
{
    for (auto _ : state)
        reset_all_signals();
}
BENCHMARK(BM_reset_all_signals);

// An empty handler is not the same as SIG_IGN: the signal counts as caught.
void ignore_signal(int) {}

void BM_catch_signals(benchmark::State &state)
{
    for (auto _ : state)
        catch_signals(ignore_signal);
    // Passes the default disposition once the timing is over, so that the empty handler does not
    // stay behind for the benchmarks that follow.
    catch_signals(SIG_DFL);
}
BENCHMARK(BM_catch_signals);

void no_op(void *) {}

// The seconds are widened before the multiplication, so the product is formed in 64 bits: 2 s and
// 5 ns give 2000000005. The monotonic clock keeps differences right when the wall clock is set.
uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Entries cannot leave the stack without running, so every iteration pushes
// in a fresh child that starts, as this process does, with an empty stack
// and ends with _exit. The time shown is per push, growth included; the
// counter last_tenth_ns is the cost per push of the last tenth alone.
void BM_exit_handler_push(benchmark::State &state)
{
    const int64_t depth = state.range(0);
    double last_tenth_sum = 0;
    for (auto _ : state) {
        // After fork the child's variables are its own, so its times come back through a pipe.
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            uint64_t times[2];
            uint64_t start = now_ns(), tenth = 0;
            for (int64_t i = 0; i < depth; ++i) {
                // With depth 1000 the second clock reading falls at i = 900, ahead of the last 100
                // pushes. The depths registered below are multiples of 10, so the tenth is exact
                // and never empty.
                if (i == depth - depth / 10)
                    tenth = now_ns();
                // The push must return the entry's index, counted from 0. This holds only while
                // the benchmark process itself has pushed nothing, since the child inherits its
                // stack.
                if (push_exit_handler(no_op, nullptr) != i)
                    _exit(1);
            }
            uint64_t end = now_ns();
            times[0] = end - start;
            times[1] = end - tenth;
            // The two times are 16 bytes, which a pipe takes in one piece. _exit leaves the pushed
            // entries unrun, so up to a million handler calls are avoided.
            _exit(write(report[1], times, sizeof times) == sizeof times ? 0 : 1);
        }
        // The parent must give up its writing end before it reads: if the child dies without a
        // report, read then returns 0 instead of waiting forever.
        close(report[1]);
        uint64_t times[2] = {0, 0};
        ssize_t got = pid > 0 ? read(report[0], times, sizeof times) : -1;
        close(report[0]);
        if (pid > 0)
            reap(state, pid);
        // Tested only after the pipe is closed and the child reaped, so a failure leaves neither
        // behind. A failed fork arrives here as -1.
        if (got != sizeof times) {
            state.SkipWithError("the pushing child failed");
            break;
        }
        // Seconds per push: 5000000 ns for 1000 pushes is 0.005 s, reported as 0.000005 s.
        state.SetIterationTime(static_cast<double>(times[0]) / 1e9 / static_cast<double>(depth));
        // This one stays in nanoseconds: 20000 ns for the last 100 of 1000 pushes adds 200.
        // kAvgIterations later divides the sum by the number of iterations.
        last_tenth_sum += static_cast<double>(times[1]) / static_cast<double>(depth / 10);
    }
    state.counters["last_tenth_ns"] =
        benchmark::Counter(last_tenth_sum, benchmark::Counter::kAvgIterations);
}
// Fixed iteration counts: the manual time is per push, far below the time
// an iteration really takes, so the usual calibration would overshoot.
BENCHMARK(BM_exit_handler_push)->UseManualTime()->Arg(1000)->Iterations(200);
// The count falls as the depth grows, to bound the total work: 100 children of 10000 pushes make a
// million pushes, 10 children of a million make ten million.
BENCHMARK(BM_exit_handler_push)->UseManualTime()->Arg(10000)->Iterations(100);
BENCHMARK(BM_exit_handler_push)->UseManualTime()->Arg(100000)->Iterations(30);
BENCHMARK(BM_exit_handler_push)->UseManualTime()->Arg(1000000)->Iterations(10);

}  // namespace

int main(int argc, char **argv)
{
    // The library builds a run's name from its argument, its fixed iteration count and the
    // manual-time mark, as in BM_exit_handler_push/10000/iterations:100/manual_time. A change to
    // Arg or Iterations above must be repeated in the rows below.
    const std::string push = "BM_exit_handler_push/";
    const std::string tail = "/iterations:";
    // Each row gives a label and then two measurements in the order of the label's two sides, so
    // swapping the names would turn the ratio over. The result becomes the exit status of the
    // program.
    return orvbench::run_and_compare(
        argc, argv, "Child spawning and the exit-handler stack",
        {
            {"pspawn / posix_spawnp, child set-up matched, interleaved",
             "BM_interleaved_pspawn_posix_spawnp:a_ns", "BM_interleaved_pspawn_posix_spawnp:b_ns",
             1.0},
            {"posix_spawnp / itself, interleaved (the method's spread)",
             "BM_interleaved_posix_spawnp_twice:a_ns", "BM_interleaved_posix_spawnp_twice:b_ns", 0},
            {"pspawn (vector, new session) / posix_spawnp, set-up matched, interleaved",
             "BM_interleaved_launcher_request:a_ns", "BM_interleaved_launcher_request:b_ns", 0},
            {"pspawn / posix_spawnp, child set-up matched", "BM_pspawn", "BM_posix_spawnp_matched",
             0},
            {"pspawn (vector, new session) / posix_spawnp, set-up matched", "BM_pspawn_argv_setsid",
             "BM_posix_spawnp_matched_setsid", 0},
            {"pspawn / fork+execvp", "BM_pspawn", "BM_fork_execvp", 1.2},
            {"pspawn / posix_spawnp without set-up", "BM_pspawn", "BM_posix_spawnp", 0},
            {"posix_spawnp, set-up matched / without", "BM_posix_spawnp_matched", "BM_posix_spawnp",
             0},
            {"pspawn, program not found / fork+execvp, not found", "BM_pspawn_missing_program",
             "BM_fork_execvp_missing_program", 0},
            {"pspawn with 3 pipes / fork+execvp with 3 pipes", "BM_pspawn_pipes",
             "BM_fork_execvp_pipes", 1.2},
            {"pspawn with 3 pipes / posix_spawnp with 3 pipes", "BM_pspawn_pipes",
             "BM_posix_spawnp_pipes", 0},
            {"fork, setsid in the child / fork alone", "BM_fork_setsid_exit", "BM_fork_exit", 0},
            {"fork, reset_all_signals in the child / fork alone", "BM_fork_reset_all_signals_exit",
             "BM_fork_exit", 0},
            {"push per entry: to 10^4 / to 10^3", push + "10000" + tail + "100/manual_time",
             push + "1000" + tail + "200/manual_time", 0},
            {"push per entry: to 10^5 / to 10^3", push + "100000" + tail + "30/manual_time",
             push + "1000" + tail + "200/manual_time", 0},
            {"push per entry: to 10^6 / to 10^3", push + "1000000" + tail + "10/manual_time",
             push + "1000" + tail + "200/manual_time", 0},
        });
}
