// SPDX-License-Identifier: MIT
// The stream logger against fprintf: a call for a disabled level (through
// the logger macros and through the functions themselves), and an enabled
// line to standard error when standard error is a file, from the buffered
// logger and from its signal-safe twin.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "log/log.h"

namespace {

const int kDefaultFlags =
    LF_SET_DECORATIONS | LF_TO_STREAMS | LF_ERROR | LF_WARNING | LF_NOTICE | LF_INFO;

// The logger macro: a disabled level is a test of the word in the caller.
void BM_log_disabled(benchmark::State &state)
{
    log_flags(kDefaultFlags);
    int value = 0;
    for (auto _ : state) {
        log_debug("value %d", value);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_log_disabled);

// An enabled level with nowhere to go is skipped by the same test, after
// the level bit was found set.
void BM_log_to_none(benchmark::State &state)
{
    log_flags(LF_TO_NONE);
    int value = 0;
    for (auto _ : state) {
        log_error("value %d", value);
        benchmark::DoNotOptimize(++value);
    }
    log_flags(kDefaultFlags);
}
BENCHMARK(BM_log_to_none);

void BM_log_disabled_sigsafe(benchmark::State &state)
{
    log_flags(kDefaultFlags);
    int value = 0;
    for (auto _ : state) {
        log_debug_sigsafe("value %d", value);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_log_disabled_sigsafe);

// The function itself, called past the macro: the variadic call and the
// test inside it.
void BM_log_disabled_function(benchmark::State &state)
{
    log_flags(kDefaultFlags);
    int value = 0;
    for (auto _ : state) {
        (log_debug)("value %d", value);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_log_disabled_function);

// The floor of any out-of-line variadic call: the same call shape as a
// logger, to a function that returns at once.
__attribute__((noinline)) void variadic_sink(const char *format, ...)
{
    benchmark::DoNotOptimize(format);
}

void BM_variadic_call_floor(benchmark::State &state)
{
    int value = 0;
    for (auto _ : state) {
        variadic_sink("value %d", value);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_variadic_call_floor);

// Standard error on a file of its own for the duration of a benchmark; the
// console output of the benchmark goes to standard output and is unaffected.
class StderrToFile {
public:
    StderrToFile()
    {
        char path[] = "/tmp/orvaned-bench-log-XXXXXX";
        int fd = mkstemp(path);
        unlink(path);
        fflush(stderr);
        saved_ = dup(2);
        ok_ = fd >= 0 && saved_ >= 0 && dup2(fd, 2) == 2;
        if (fd >= 0)
            close(fd);
    }
    ~StderrToFile()
    {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

void enabled_line(benchmark::State &state, int flags, bool sigsafe)
{
    StderrToFile redirect;
    if (!redirect.ok()) {
        state.SkipWithError("cannot put standard error on a file");
        return;
    }
    log_flags(flags);
    int value = 0;
    for (auto _ : state) {
        if (sigsafe)
            log_error_sigsafe("value %d", ++value);
        else
            log_error("value %d", ++value);
    }
    log_flags(kDefaultFlags);
}

const int kPlainLine = LF_SET_DECORATIONS | LF_TO_STREAMS | LF_ERROR;
const int kTimePidLine = kPlainLine | LF_TIME | LF_PID;

void BM_log_enabled_to_file(benchmark::State &state)
{
    enabled_line(state, kPlainLine, false);
}
BENCHMARK(BM_log_enabled_to_file);

void BM_log_enabled_time_pid_to_file(benchmark::State &state)
{
    enabled_line(state, kTimePidLine, false);
}
BENCHMARK(BM_log_enabled_time_pid_to_file);

void BM_log_sigsafe_to_file(benchmark::State &state)
{
    enabled_line(state, kPlainLine, true);
}
BENCHMARK(BM_log_sigsafe_to_file);

void BM_log_sigsafe_time_pid_to_file(benchmark::State &state)
{
    enabled_line(state, kTimePidLine, true);
}
BENCHMARK(BM_log_sigsafe_time_pid_to_file);

void BM_fprintf_to_file(benchmark::State &state)
{
    StderrToFile redirect;
    if (!redirect.ok()) {
        state.SkipWithError("cannot put standard error on a file");
        return;
    }
    int value = 0;
    for (auto _ : state)
        fprintf(stderr, "value %d\n", ++value);
}
BENCHMARK(BM_fprintf_to_file);

}  // namespace

int main(int argc, char **argv)
{
    return orvbench::run_and_compare(
        argc, argv, "Logging",
        {
            {"disabled log_debug call (ns)", "BM_log_disabled", "", 1},
            {"log_error under LF_TO_NONE (ns)", "BM_log_to_none", "", 0},
            {"disabled log_debug_sigsafe call (ns)", "BM_log_disabled_sigsafe", "", 1},
            {"disabled (log_debug), the function (ns)", "BM_log_disabled_function", "", 0},
            {"disabled (log_debug) / empty variadic call", "BM_log_disabled_function",
             "BM_variadic_call_floor", 0},
            {"log_error to a file / fprintf to the same file", "BM_log_enabled_to_file",
             "BM_fprintf_to_file", 0},
            {"log_error with time and pid / fprintf", "BM_log_enabled_time_pid_to_file",
             "BM_fprintf_to_file", 0},
            {"log_error_sigsafe to a file / fprintf", "BM_log_sigsafe_to_file",
             "BM_fprintf_to_file", 0},
            {"log_error_sigsafe with time and pid / fprintf", "BM_log_sigsafe_time_pid_to_file",
             "BM_fprintf_to_file", 0},
        });
}
