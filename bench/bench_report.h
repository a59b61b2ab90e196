// SPDX-License-Identifier: MIT
// Comparisons for the library benchmarks: the console output of Google
// Benchmark as usual, then a table of time ratios between benchmarks of the
// same run, or between the two halves of an interleaved pair, each beside
// its target. With repetitions the median of the repetitions is compared.
// Figures are printed, never judged by the exit status.
#pragma once

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace orvbench {

// numerator / denominator as times per iteration, or as counters named
// "benchmark:counter" (the interleaved pairs below report their two times as
// counters); a target of 0 means none.
// With an empty denominator the numerator's time in ns is shown instead,
// against target as an upper bound in ns (none when 0).
struct Comparison {
    std::string label;
    std::string numerator;
    std::string denominator;
    double target;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that captured output stays plain text.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            double ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            std::string key = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    medians_[key] = ns;
                    for (const auto &[name, counter] : run.counters)
                        medians_[key + ":" + name] = counter.value;
                }
            } else {
                samples_[key].push_back(ns);
                for (const auto &[name, counter] : run.counters)
                    samples_[key + ":" + name].push_back(counter.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // ns per iteration, NAN when the benchmark did not run.
    double time_of(const std::string &key) const
    {
        auto m = medians_.find(key);
        if (m != medians_.end())
            return m->second;
        auto s = samples_.find(key);
        if (s == samples_.end() || s->second.empty())
            return NAN;
        std::vector<double> v = s->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    void print_comparisons(const char *title, const std::vector<Comparison> &comparisons) const
    {
        printf("\n### %s\n\n", title);
        printf("| comparison | time A ns | time B ns | A / B | target | met |\n");
        printf("|---|---:|---:|---:|---|---|\n");
        for (const Comparison &c : comparisons) {
            double a = time_of(c.numerator);
            if (c.denominator.empty()) {
                std::string bound = c.target > 0 ? "under " + show(c.target, 0) + " ns" : "-";
                const char *met = std::isnan(a)   ? "not run"
                                  : c.target <= 0 ? ""
                                  : a < c.target  ? "yes"
                                                  : "no";
                printf("| %s | %s | | | %s | %s |\n", c.label.c_str(), show(a, 2).c_str(),
                       bound.c_str(), met);
                continue;
            }
            double b = time_of(c.denominator);
            double ratio = a / b;
            std::string target = c.target > 0 ? "at most " + show(c.target, 2) : "-";
            const char *met = std::isnan(ratio)   ? "not run"
                              : c.target <= 0     ? ""
                              : ratio <= c.target ? "yes"
                                                  : "no";
            printf("| %s | %s | %s | %s | %s | %s |\n", c.label.c_str(), show(a, 1).c_str(),
                   show(b, 1).c_str(), show(ratio, 3).c_str(), target.c_str(), met);
        }
        fflush(stdout);
    }

private:
    static std::string show(double v, int digits)
    {
        if (std::isnan(v))
            return "n/a";
        char text[64];
        snprintf(text, sizeof text, "%.*f", digits, v);
        return text;
    }

    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> samples_;
};

// Two operations timed alternately, one call of each per iteration and the
// order swapped every iteration, so that a slow spell of a busy machine hits
// both alike; the medians of their times go into the counters a_ns and b_ns.
// Each operation returns false on failure, which ends the benchmark.
template <typename A, typename B>
void interleave(benchmark::State &state, A a, B b)
{
    std::vector<double> times[2];
    auto timed = [&](int which) {
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool ok = which == 0 ? a() : b();
        clock_gettime(CLOCK_MONOTONIC, &end);
        times[which].push_back(static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 +
                               static_cast<double>(end.tv_nsec - start.tv_nsec));
        return ok;
    };
    bool swap = false;
    for (auto _ : state) {
        if (!timed(swap ? 1 : 0) || !timed(swap ? 0 : 1)) {
            state.SkipWithError("an operation failed");
            return;
        }
        swap = !swap;
    }
    const char *names[2] = {"a_ns", "b_ns"};
    for (int which = 0; which < 2; ++which) {
        std::vector<double> &t = times[which];
        std::sort(t.begin(), t.end());
        state.counters[names[which]] = t.empty() ? NAN : t[t.size() / 2];
    }
}

// Takes "--name=value" out of the command line before Google Benchmark sees
// it; fallback when it is absent.
inline long take_option(int &argc, char **argv, const std::string &name, long fallback)
{
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).compare(0, prefix.size(), prefix) != 0)
            continue;
        long value = strtol(argv[i] + prefix.size(), nullptr, 10);
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        return value;
    }
    return fallback;
}

// The main of every library benchmark program: run what the command line
// selects, then print the comparisons.
inline int run_and_compare(int argc, char **argv, const char *title,
                           const std::vector<Comparison> &comparisons)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 64;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_comparisons(title, comparisons);
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvbench
