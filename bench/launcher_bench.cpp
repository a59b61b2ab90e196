// SPDX-License-Identifier: MIT
// The launcher against its peers: each supervisor runs the tiny engine as it
// is meant to be used, and every figure is taken in one run with the
// contenders interleaved, so that drift on a shared machine hits all alike.
//
//   launcher_bench --engine PATH --orvaned PATH [--orvaned-static PATH]
//                  [--floor PATH] [--tini PATH] [--dumb-init PATH]
//                  [--runs N] [--starts N] [--trips N] [--idle SECONDS] [--dir DIR]
//
// Two yardsticks run beside the supervisors: the engine alone, and the
// physical floor (bench/floor.c), the least a supervisor can do: a pid file,
// the engine started as a child in the floor's memory, a wait, the file
// deleted. Each contender runs in a directory of its own (its pid file
// lands there) below a fresh directory in DIR (default /dev/shm when
// writable, else /tmp), which also holds the FIFOs.
//
// Prints Markdown tables: whole run, start to engine running, signal relay
// round trip (median, p99, ratios to the engine alone and to the physical
// floor), idle cost and memory of each supervisor, each supervisor's verdict
// for the engine's ways of ending, and the targets. It prints figures; it
// never judges them by its exit status.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Starts the contenders as child processes, times them and prints the results as Markdown tables.
// main fills one Contender per table row, and the measuring functions pick the usable ones, run
// them in shuffled rounds and hand their samples to print_timing_table. Engines report back as
// text lines over a FIFO per contender, which Fifo::line reads with a timeout. The printed figures
// are also kept in the globals timings, idle_rows and whole_run_syscalls, keyed by contender name.
// print_targets and print_floor_summary only read those globals, so they have to run after the
// measurements.
extern char **environ;

namespace {

// Reads errno while printing, so a caller whose error arrives as a return value must store it in
// errno first, as spawn does for posix_spawn.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "launcher_bench: %s (errno %d: %s)\n", what.c_str(), errno, strerror(errno));
    exit(2);
}

// CLOCK_MONOTONIC is shared by the processes of one machine, so a stamp taken in a child can be
// subtracted from one taken elsewhere. The seconds are widened to 64 bits before the
// multiplication: 2 s and 5 ns give 2000000005, which 32 bits could not hold beyond about 4 s.
uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Tries the directories in PATH order and returns the first hit, or an empty string, which callers
// take as "not installed". An empty entry between two colons stands for the current directory, as
// in a shell.
std::string find_on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The driver's own environment, unfiltered, for the counting tools that count_idle starts; the
// contenders get the environment that main assembles for them.
std::vector<std::string> current_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    return env;
}

// A string vector turned into the null-terminated array that exec wants;
// built before any fork, so that the child only reads it.
struct CVector {
    std::vector<std::string> items;
    // These point into the strings of items, so items must not change after construction, and a
    // copy of a CVector would still point into the strings of the original.
    std::vector<char *> pointers;
    explicit CVector(std::vector<std::string> from) : items(std::move(from))
    {
        // Pointers are taken only once items has its final size: growing the vector later could
        // move short strings, whose characters lie inside the string object itself.
        for (auto &s : items)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    char **get() { return pointers.data(); }
};

// The read end of one contender's FIFO. The driver also holds a write end,
// so the FIFO never reports end of file between engines.
class Fifo {
public:
    explicit Fifo(const std::string &path) : path_(path)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            die("mkfifo " + path);
        // The read end has to be opened first. A non-blocking open for writing fails with ENXIO
        // while a FIFO has no reader, whereas a non-blocking open for reading succeeds at once.
        // O_CLOEXEC keeps both ends out of the contenders.
        read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        write_fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (read_fd_ < 0 || write_fd_ < 0)
            die("open " + path);
    }
    ~Fifo()
    {
        close(read_fd_);
        close(write_fd_);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

    // The next line without its newline; empty after timeout_ms.
    std::string line(int timeout_ms)
    {
        // The deadline is fixed once, so input that arrives in pieces does not extend the wait.
        uint64_t deadline = now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
        for (;;) {
            // One read may bring less or more than a line. With "started 5\nsig" pending, this
            // returns "started 5" and leaves "sig" for the next call, so buffered text is used up
            // before the descriptor is read again.
            size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            char buffer[256];
            ssize_t got = read(read_fd_, buffer, sizeof buffer);
            if (got > 0) {
                pending_.append(buffer, static_cast<size_t>(got));
                continue;
            }
            // EAGAIN only means that the FIFO is empty for now and EINTR that a signal came in
            // between; both go on to the deadline check and then wait in poll.
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                die("read " + path_);
            uint64_t now = now_ns();
            if (now >= deadline)
                return "";
            pollfd p{read_fd_, POLLIN, 0};
            // The division rounds down, so 1 is added: with 2.5 ms left poll gets 3, and with less
            // than 1 ms left it gets 1 instead of 0, which would make the loop spin. The result of
            // poll is not needed, because the next pass reads and checks the deadline again.
            poll(&p, 1, static_cast<int>((deadline - now) / 1000000u) + 1);
        }
    }

private:
    std::string path_;
    // Bytes read but not yet returned, kept from one call of line to the next.
    std::string pending_;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// One row of the tables: how to start a command and which measurements it takes part in. A
// non-empty missing keeps it out of usable and is printed in place of its figures. The unique_ptr
// makes the type movable but not copyable, so the other functions pass it by reference or pointer.
struct Contender {
    std::string name;
    std::vector<std::string> prefix;  // the command before the engine's own arguments
    std::vector<std::string> env;
    std::string dir;      // where it runs; a launcher's pid file lands there
    std::string pidfile;  // the pid file it keeps in dir, if any
    bool claims = false;  // handover: the engine takes the pid file over
    bool stays = true;    // stays beside the engine (idle, memory)
    bool relays = true;   // passes signals on to the engine
    std::string missing;  // why the row has no figures
    std::unique_ptr<Fifo> fifo;
};

// These names are both the row titles and the keys of samples, timings, idle_rows and
// whole_run_syscalls, so a contender and the target rows that look it up must use the same
// constant.
const char *const kEngineAlone = "engine alone";
const char *const kPhysicalFloor = "physical floor";
const char *const kWatchdog = "orvaned watchdog";
const char *const kStaticWatchdog = "orvaned static watchdog";
const char *const kTini = "tini -s --";
const char *const kDumbInit = "dumb-init";

std::string work_dir;
// Opened close-on-exec in main before the first child starts. Children get it through dup2, and
// the duplicates on 0, 1 and 2 do not inherit that flag, so they stay open across exec.
int null_fd = -1;

// Puts a full command line together from prefix, claim and mode. For the physical floor, "exit"
// and "0" give: floor, pid file, engine, exit, 0. For the handover they give: orvaned, --claim,
// pid file, exit, 0. The orvaned prefixes name no engine, since the launcher finds it along PATH.
std::vector<std::string> engine_args(const Contender &c, const std::string &mode,
                                     const std::string &value)
{
    std::vector<std::string> argv = c.prefix;
    if (c.claims) {
        argv.push_back("--claim");
        argv.push_back(c.pidfile);
    }
    argv.push_back(mode);
    argv.push_back(value);
    return argv;
}

// posix_spawn with the null device on 0, 1 and 2, as a service manager
// would start a daemon, in the directory dir (if not empty).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string &dir = "")
{
    // Both arrays must outlive the posix_spawn call, which reads the pointers they hold.
    CVector a(std::move(argv)), e(std::move(env));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_adddup2(&actions, null_fd, fd);
    // An empty dir leaves the child in the driver's current directory, which main has set to
    // work_dir.
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    // posix_spawn, unlike posix_spawnp, does not search PATH, so the first item of argv has to be
    // a path and not a bare name.
    int error = posix_spawn(&pid, a.items[0].c_str(), &actions, nullptr, a.get(), e.get());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // posix_spawn returns its error number and need not set errno, which is what die prints.
        errno = error;
        die("posix_spawn " + a.items[0]);
    }
    return pid;
}

// Returns the raw wait status, to be taken apart with the WIF macros or describe_status. Without
// WUNTRACED waitpid reports only children that have ended, so a stopped child does not end the
// wait.
int wait_for(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR)
            die("waitpid");
    }
    return status;
}

// Keeps an exit status apart from a death by signal: exit(3) gives "3", SIGKILL gives "killed by
// 9". A supervisor that turns the signal into an exit status of 137 therefore shows "137".
std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Both times are in microseconds, though the samples are in nanoseconds. Without samples they stay
// NAN, which carries through ratios and differences and is printed as "n/a" by fixed.
struct Summary {
    double median = NAN, p99 = NAN;
    size_t count = 0;
};

// A field of -1 means not known, which the target rows show as "not measured"; 0 is a real result.
// The two memory sizes are in kB.
struct IdleCountRow {
    long syscalls = -1, voluntary_switches = -1, rss_kb = -1, rss_anon_kb = -1;
};

// Takes the vector by value because it sorts it; the caller's samples keep their order.
Summary summarise(std::vector<uint64_t> v)
{
    Summary s;
    s.count = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // The middle element, or the upper of the two middle ones for an even count: of 4 samples it
    // is index 2. The division turns nanoseconds into microseconds.
    s.median = static_cast<double>(v[v.size() / 2]) / 1000.0;
    // Nearest-rank percentile, as an index from 0. For 150 samples, 0.99 * 150 = 148.5 rounds up
    // to rank 149, index 148; for 10 samples it is rank 10, index 9, so the p99 of a short run is
    // simply its slowest sample.
    size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1;
    s.p99 = static_cast<double>(v[std::min(p99, v.size() - 1)]) / 1000.0;
    return s;
}

std::string fixed(double v, int digits = 1)
{
    if (std::isnan(v))
        return "n/a";
    char text[64];
    snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// What the targets are checked against, filled as the tables are printed.
std::map<std::string, std::map<std::string, Summary>> timings;  // table -> contender
// Filled by measure_staying, with an entry only for contenders that were running in the idle
// window.
std::map<std::string, IdleCountRow> idle_rows;
// Text rather than a number, since perf may write a remark in place of a count. Stays empty when
// perf cannot be used.
std::map<std::string, std::string> whole_run_syscalls;

// A table of medians and 99th percentiles with their ratios to the engine
// alone and, where the physical floor took part, how far above it each
// contender lies. why_not[name] explains a row without samples.
void print_timing_table(const char *title, const char *what, std::vector<Contender> &contenders,
                        std::map<std::string, std::vector<uint64_t>> &samples,
                        const std::map<std::string, std::string> &why_not = {})
{
    // Only contenders with samples get an entry in timings, so the later tables can tell "not
    // measured" from a figure by looking for the key. The title is part of that key: ratio_row and
    // print_floor_summary must name it letter for letter.
    for (auto &c : contenders) {
        if (!samples[c.name].empty())
            timings[title][c.name] = summarise(samples[c.name]);
    }
    Summary alone = summarise(samples[kEngineAlone]);
    Summary floor = summarise(samples[kPhysicalFloor]);
    bool with_floor = floor.count > 0;
    printf("\n### %s\n\n%s\n\n", title, what);
    printf("| contender | runs | median µs | p99 µs | median / engine alone | p99 / engine alone "
           "|%s\n",
           with_floor ? " median / physical floor | median above the floor µs |" : "");
    printf("|---|---:|---:|---:|---:|---:|%s\n", with_floor ? "---:|---:|" : "");
    // Closes the cell that holds the reason and adds three empty cells, or five with the floor's
    // columns, so that a row without figures is as wide as the header: six or eight columns.
    const char *empty_columns = with_floor ? " | | | | | |" : " | | | |";
    for (auto &c : contenders) {
        if (!c.missing.empty()) {
            printf("| %s | – | %s%s\n", c.name.c_str(), c.missing.c_str(), empty_columns);
            continue;
        }
        if (samples[c.name].empty()) {
            auto why = why_not.find(c.name);
            printf("| %s | – | %s%s\n", c.name.c_str(),
                   why == why_not.end() ? "not measured" : why->second.c_str(), empty_columns);
            continue;
        }
        Summary s = summarise(samples[c.name]);
        printf("| %s | %zu | %s | %s | %s | %s |", c.name.c_str(), s.count, fixed(s.median).c_str(),
               fixed(s.p99).c_str(), fixed(s.median / alone.median, 2).c_str(),
               fixed(s.p99 / alone.p99, 2).c_str());
        if (with_floor)
            printf(" %s | %s |", fixed(s.median / floor.median, 2).c_str(),
                   fixed(s.median - floor.median).c_str());
        printf("\n");
    }
    fflush(stdout);
}

// Every round visits the contenders in an order of its own, shuffled with a
// fixed seed: none always goes first, and none always follows the same
// other, whose after-effects (a session's scheduler group torn down, pages
// freed) would then always fall on it. A plain rotation did that, and it
// moved one launcher's median by over 100 µs depending on its place.
template <typename F>
void interleave(std::vector<Contender *> &active, int rounds, F measure)
{
    std::mt19937 shuffle(20261224);
    std::vector<Contender *> order = active;
    // Each round shuffles the order left by the round before. The generator starts anew in every
    // call, so a given number of contenders and rounds repeats the same sequence of orders. With
    // rounds at 0 nothing is measured and the table says so.
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (Contender *c : order)
            measure(*c);
    }
}

// The result points into contenders, so that vector must not grow or shrink while a measurement
// holds it. main creates the rows up front and clears them only after the last table.
std::vector<Contender *> usable(std::vector<Contender> &contenders, bool need_stays)
{
    std::vector<Contender *> out;
    for (auto &c : contenders) {
        if (c.missing.empty() && (!need_stays || c.stays))
            out.push_back(&c);
    }
    return out;
}

void measure_whole_run(std::vector<Contender> &contenders, int runs)
{
    std::map<std::string, std::vector<uint64_t>> samples;
    auto active = usable(contenders, false);
    interleave(active, runs, [&](Contender &c) {
        // The command line is put together before the clock starts, so that string building is not
        // charged to the contender; only the copies that spawn takes fall inside the timed span.
        std::vector<std::string> argv = engine_args(c, "exit", "0");
        std::vector<std::string> env = c.env;
        uint64_t start = now_ns();
        pid_t pid = spawn(argv, env, c.dir);
        int status = wait_for(pid);
        uint64_t end = now_ns();
        // A run that did not end with 0 did not do the work being compared, so the program stops
        // instead of mixing its time into the samples.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "%s: whole run ended with %s\n", c.name.c_str(),
                    describe_status(status).c_str());
            exit(2);
        }
        samples[c.name].push_back(end - start);
        // The engine has taken this pid file over, so the launcher is not relied on to delete it.
        // Removing it after the clock has stopped gives the next round the same start; if it is
        // already gone, the failure does not matter.
        if (c.claims)
            unlink(c.pidfile.c_str());
    });
    print_timing_table(
        "Whole run",
        "From the spawn of the command to the end of its wait; the engine exits 0 at "
        "once. The handover engine takes the pid file over first.",
        contenders, samples);
}

// System calls and page faults of one whole run, the supervisor and its
// engine together (perf follows the children), averaged over a few runs.
void count_whole_run(std::vector<Contender> &contenders, const std::string &perf, int runs)
{
    // Returning here leaves whole_run_syscalls empty, and print_floor_summary then shows "n/a" for
    // the system calls.
    if (perf.empty() || runs <= 0)
        return;
    printf(
        "\nSystem calls and page faults of one whole run, the command and its engine together "
        "(perf stat -r %d, mean):\n\n| contender | system calls | page faults |\n|---|---:|---:|\n",
        runs);
    for (Contender *c : usable(contenders, false)) {
        std::string out = work_dir + "/count.txt";
        // "-r" makes perf repeat the command and report the mean, "-x ," selects comma-separated
        // output and "-o" keeps that output in a file, because spawn sends the standard streams to
        // the null device.
        std::vector<std::string> argv = {perf, "stat",
                                         "-x", ",",
                                         "-r", std::to_string(runs),
                                         "-e", "raw_syscalls:sys_enter,page-faults",
                                         "-o", out,
                                         "--"};
        for (auto &a : engine_args(*c, "exit", "0"))
            argv.push_back(a);
        wait_for(spawn(argv, c->env, c->dir));
        if (c->claims)
            unlink(c->pidfile.c_str());
        std::ifstream in(out);
        std::string line, syscalls = "n/a", faults = "n/a";
        while (std::getline(in, line)) {
            // The count is the first field: a line such as "412,,raw_syscalls:sys_enter,..." gives
            // "412". Blank and heading lines name neither event and are passed over, so a value
            // stays "n/a" when perf wrote no line for it.
            std::string value = line.substr(0, line.find(','));
            if (line.find("raw_syscalls:sys_enter") != std::string::npos)
                syscalls = value;
            else if (line.find("page-faults") != std::string::npos)
                faults = value;
        }
        unlink(out.c_str());
        printf("| %s | %s | %s |\n", c->name.c_str(), syscalls.c_str(), faults.c_str());
        whole_run_syscalls[c->name] = syscalls;
    }
    fflush(stdout);
}

void measure_start(std::vector<Contender> &contenders, int starts)
{
    std::map<std::string, std::vector<uint64_t>> samples;
    auto active = usable(contenders, false);
    // The child stores the time in this shared page right before its exec.
    auto *stamp = static_cast<uint64_t *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (stamp == MAP_FAILED)
        die("mmap");
    interleave(active, starts, [&](Contender &c) {
        // Built before the fork, so the child has nothing to allocate between the fork and its
        // exec.
        CVector argv(engine_args(c, "start", c.fifo->path()));
        CVector env(c.env);
        // fork instead of spawn, because the child has to run code of its own: posix_spawn offers
        // no way to take the time right before the exec.
        pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            for (int fd = 0; fd < 3; ++fd)
                dup2(null_fd, fd);
            // _exit, not exit, in the child: exit would flush a copy of the driver's buffered
            // output and print parts of the tables twice.
            if (chdir(c.dir.c_str()) != 0)
                _exit(126);
            timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            *stamp =
                static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
            execve(argv.items[0].c_str(), argv.get(), env.get());
            _exit(127);
        }
        // The engine's report is read before the wait, with a limit of 10 s. If the exec failed,
        // no line comes, the empty string fails the sscanf below, and the message shows the
        // child's status, 126 or 127.
        std::string line = c.fifo->line(10000);
        int status = wait_for(pid);
        unsigned long long started = 0;
        if (sscanf(line.c_str(), "started %llu", &started) != 1) {
            fprintf(stderr, "%s: no start report (%s)\n", c.name.c_str(),
                    describe_status(status).c_str());
            exit(2);
        }
        // The child stored its stamp before the exec, and the parent reads it after both the
        // report and the wait, so the value belongs to this round. For "started 5000900" and a
        // stamp of 5000000 the sample is 900 ns.
        samples[c.name].push_back(started - *stamp);
        if (c.claims)
            unlink(c.pidfile.c_str());
    });
    munmap(stamp, 4096);
    print_timing_table("Start to engine running",
                       "From right before the exec of the command to the first statement of the "
                       "engine's main, both on CLOCK_MONOTONIC.",
                       contenders, samples);
}

// A contender with the process the driver started for it: the supervisor, or the engine itself for
// the engine alone.
struct Running {
    Contender *contender;
    pid_t pid;
};

// Returns the number after "field:", or -1 when the process is gone or has no such line. For
// "VmRSS:     1234 kB" strtol skips the blanks and stops at the unit, giving 1234.
long status_field(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t length = strlen(field);
    while (std::getline(in, line)) {
        // The match starts at the beginning of the line and needs the colon right after the name,
        // so voluntary_ctxt_switches does not pick up nonvoluntary_ctxt_switches.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return strtol(line.c_str() + length + 1, nullptr, 10);
    }
    return -1;
}

// The one child of pid, or -1.
pid_t only_child(pid_t pid)
{
    std::string p = std::to_string(pid);
    // The kernel lists here the children started by the process's main thread, separated by
    // blanks; the first is taken. The file exists only on kernels built with support for it.
    std::ifstream in("/proc/" + p + "/task/" + p + "/children");
    long child = -1;
    if (!(in >> child))
        return -1;
    return static_cast<pid_t>(child);
}

std::string shared_libraries(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    // A library is mapped in several segments and so appears on several lines; the set keeps one
    // entry of each and sorts them by name.
    std::set<std::string> libraries;
    while (std::getline(in, line)) {
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        // Reduces a path to its last part: "/usr/lib/libc.so.6" becomes "libc.so.6". The ".so"
        // test drops the program's own file and other mapped files.
        std::string base = path.substr(path.rfind('/') + 1);
        if (base.find(".so") != std::string::npos)
            libraries.insert(base);
    }
    if (libraries.empty())
        return "none (static)";
    std::string out;
    for (auto &l : libraries)
        out += (out.empty() ? "" : ", ") + l;
    return out;
}

// Counts the system calls of each pid over the same window, with every
// counter attached at once. perf counts without stopping the process; strace
// has to interrupt it to attach, which shows up as one restarted call.
struct IdleCount {
    // Stays -1 when no tool was found or its output could not be read, which is different from a
    // counted 0.
    long syscalls = -1;
    long voluntary_switches = -1;
};

// The result has one entry per pid in the same order, and tool receives the name of the counter
// for the table's text. perf is preferred to strace; with neither, only the context switches from
// /proc are compared.
std::vector<IdleCount> count_idle(const std::vector<pid_t> &pids, int seconds,
                                  const std::string &perf, const std::string &strace,
                                  std::string &tool)
{
    std::vector<IdleCount> counts(pids.size());
    std::vector<long> switches_before(pids.size());
    std::vector<pid_t> counters(pids.size(), -1);
    std::vector<std::string> outputs(pids.size());
    tool = !perf.empty()     ? "perf stat -e raw_syscalls:sys_enter"
           : !strace.empty() ? "strace -c -f"
                             : "";
    for (size_t i = 0; i < pids.size(); ++i) {
        // Read before any counter attaches to this process, and read again after the counters have
        // ended, so the difference covers the whole window.
        switches_before[i] = status_field(pids[i], "voluntary_ctxt_switches");
        if (tool.empty())
            continue;
        outputs[i] = work_dir + "/idle-" + std::to_string(i) + ".txt";
        std::string pid = std::to_string(pids[i]);
        std::vector<std::string> argv;
        // perf is given "sleep" as its command and ends by itself when that does, so the window is
        // built into it. strace has no such limit and runs until it is interrupted below.
        if (!perf.empty())
            argv = {perf,       "stat", "-x", ",",  "-e",    "raw_syscalls:sys_enter", "-o",
                    outputs[i], "-p",   pid,  "--", "sleep", std::to_string(seconds)};
        else
            argv = {strace, "-c", "-f", "-o", outputs[i], "-p", pid};
        counters[i] = spawn(argv, current_environment());
    }
    if (tool.empty() || perf.empty()) {
        timespec window{seconds, 0};
        // When a signal cuts the sleep short, nanosleep writes the remaining time back into
        // window, so the loop sleeps only for the rest.
        while (nanosleep(&window, &window) != 0 && errno == EINTR) {
        }
        for (pid_t counter : counters) {
            // SIGINT makes strace detach from the process, which runs on, and write its summary.
            if (counter > 0)
                kill(counter, SIGINT);
        }
    }
    // Waiting here makes sure the output files are complete before they are read. With perf this
    // wait also is the idle window itself.
    for (pid_t counter : counters) {
        if (counter > 0)
            wait_for(counter);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        // A difference is formed only when both readings succeeded; otherwise -1 - n would look
        // like a count.
        long after = status_field(pids[i], "voluntary_ctxt_switches");
        if (after >= 0 && switches_before[i] >= 0)
            counts[i].voluntary_switches = after - switches_before[i];
        if (tool.empty())
            continue;
        std::ifstream in(outputs[i]);
        std::string line;
        while (std::getline(in, line)) {
            if (!perf.empty() && line.find("raw_syscalls:sys_enter") != std::string::npos) {
                // "<not counted>": the counter never became active because
                // the process was never scheduled in the window, so it made
                // no system call. Anything else unparsable stays unknown.
                if (line.rfind("<not counted>", 0) == 0)
                    counts[i].syscalls = 0;
                else if (line[0] >= '0' && line[0] <= '9')
                    counts[i].syscalls = strtol(line.c_str(), nullptr, 10);
            } else if (perf.empty()) {
                // strace's summary ends with a "total" row: calls are the
                // fourth column, or there is no row when nothing was called.
                std::istringstream fields(line);
                std::vector<std::string> words;
                std::string w;
                while (fields >> w)
                    words.push_back(w);
                // A row "100.00 0.000012 4 3 total" has its calls in words[3], here 3. An errors
                // column stands after the calls, so a sixth word does not move them.
                if (!words.empty() && words.back() == "total" && words.size() >= 5)
                    counts[i].syscalls = strtol(words[3].c_str(), nullptr, 10);
            }
        }
        if (perf.empty() && counts[i].syscalls < 0 && in)
            counts[i].syscalls = 0;
        unlink(outputs[i].c_str());
    }
    return counts;
}

// Starts the staying contenders side by side and keeps them running through three steps: the idle
// window with the memory figures, the signal round trips, and the shutdown. The idle table must
// come first, since a relayed signal would wake the supervisors being watched.
void measure_staying(std::vector<Contender> &contenders, int trips, int idle_seconds,
                     const std::string &perf, const std::string &strace)
{
    auto active = usable(contenders, true);
    std::vector<Running> running;
    for (Contender *c : active) {
        pid_t pid = spawn(engine_args(*c, "serve", c->fifo->path()), c->env, c->dir);
        running.push_back({c, pid});
    }
    for (auto &r : running) {
        // All engines have to report before the window opens, or start-up work would be counted as
        // idle cost. The test is for a prefix, as more may follow the word; a timeout gives an
        // empty line and fails it.
        if (r.contender->fifo->line(10000).rfind("started", 0) != 0)
            die(r.contender->name + ": the serving engine did not start");
    }

    // Idle first: nothing has been relayed yet, every supervisor only waits.
    std::vector<pid_t> pids;
    for (auto &r : running)
        pids.push_back(r.pid);
    std::string tool;
    std::vector<IdleCount> idle;
    if (idle_seconds > 0)
        idle = count_idle(pids, idle_seconds, perf, strace, tool);
    printf("\n### Idle cost and memory\n\n");
    printf("System calls and voluntary context switches of the supervisor alone (not its engine) "
           "in the same %d s window for all, counted with %s; voluntary_ctxt_switches from "
           "/proc/<pid>/status before and after. VmRSS and VmHWM from /proc/<pid>/status after "
           "the window (RssFile counts pages of shared libraries that other processes share); "
           "shared libraries from /proc/<pid>/maps.\n\n",
           idle_seconds, tool.empty() ? "no tool (neither perf nor strace found)" : tool.c_str());
    printf("| contender | system calls | voluntary switches | VmRSS kB | VmHWM kB | RssAnon kB | "
           "RssFile kB | shared libraries |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|---|\n");
    // running, pids and idle share one order, so the same index names the same supervisor in all
    // three. With an idle time of 0 no window was run and idle is empty, which leaves the counts
    // at -1.
    for (size_t i = 0; i < running.size(); ++i) {
        auto &r = running[i];
        auto show = [](long v) { return v < 0 ? std::string("n/a") : std::to_string(v); };
        IdleCountRow row;
        row.syscalls = idle.empty() ? -1 : idle[i].syscalls;
        row.voluntary_switches = idle.empty() ? -1 : idle[i].voluntary_switches;
        row.rss_kb = status_field(r.pid, "VmRSS");
        row.rss_anon_kb = status_field(r.pid, "RssAnon");
        idle_rows[r.contender->name] = row;
        printf("| %s | %s | %s | %ld | %ld | %ld | %ld | %s |\n", r.contender->name.c_str(),
               show(row.syscalls).c_str(), show(row.voluntary_switches).c_str(), row.rss_kb,
               status_field(r.pid, "VmHWM"), row.rss_anon_kb, status_field(r.pid, "RssFile"),
               shared_libraries(r.pid).c_str());
    }
    for (auto &c : contenders) {
        if (!c.missing.empty())
            printf("| %s | %s | | | | | | |\n", c.name.c_str(), c.missing.c_str());
        else if (!c.stays)
            printf("| %s | 0: ended after the handover | | | | | | |\n", c.name.c_str());
    }
    fflush(stdout);

    std::map<std::string, std::vector<uint64_t>> samples;
    std::map<std::string, std::string> why_not;
    std::vector<Contender *> order;
    // A supervisor that passes nothing on must not be sent SIGHUP at all: the signal would end it
    // by default, and no acknowledgement would come.
    for (auto &r : running) {
        if (r.contender->relays)
            order.push_back(r.contender);
        else
            why_not[r.contender->name] = "relays nothing";
    }
    // The handover was never in running, as usable left it out, so its reason is entered from the
    // full list.
    for (auto &c : contenders) {
        if (!c.stays)
            why_not[c.name] = "ended after the handover";
    }
    std::map<Contender *, pid_t> pid_of;
    for (auto &r : running)
        pid_of[r.contender] = r.pid;
    interleave(order, trips, [&](Contender &c) {
        // The next signal is sent only after the answer to this one. Standard signals do not
        // queue, so a second SIGHUP sent while the first was pending would merge with it and leave
        // one acknowledgement missing.
        uint64_t start = now_ns();
        kill(pid_of[&c], SIGHUP);
        std::string line = c.fifo->line(10000);
        uint64_t end = now_ns();
        // The engine names the signal by its number, and SIGHUP is 1. A timeout gives an empty
        // line and ends the program here as well.
        if (line != "signal 1")
            die(c.name + ": no acknowledgement of SIGHUP, got \"" + line + "\"");
        samples[c.name].push_back(end - start);
    });
    print_timing_table("Signal relay round trip",
                       "SIGHUP sent to the supervisor (for the engine alone: to the engine) until "
                       "the engine's acknowledgement is read from its FIFO. Handover: the launcher "
                       "has ended once the engine took the pid file over, so there is nothing to "
                       "relay; the physical floor passes no signal on.",
                       contenders, samples, why_not);

    for (auto &r : running) {
        // A supervisor that relays nothing is stopped through its engine.
        pid_t target = r.pid;
        if (!r.contender->relays) {
            target = only_child(r.pid);
            // Without a child to signal, the supervisor itself is stopped, so that the wait below
            // can still end.
            if (target <= 0) {
                fprintf(stderr, "%s: its engine was not found\n", r.contender->name.c_str());
                target = r.pid;
            }
        }
        kill(target, SIGTERM);
        std::string line = r.contender->fifo->line(10000);
        int status = wait_for(r.pid);
        // An unexpected ending is reported on stderr but does not stop the program, since the
        // figures of this contender are already taken.
        if (line != "exiting" || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fprintf(stderr, "%s: SIGTERM gave \"%s\" and %s\n", r.contender->name.c_str(),
                    line.c_str(), describe_status(status).c_str());
    }
}

void print_verdicts(std::vector<Contender> &contenders)
{
    // mode and value become the last two arguments of the engine; for "die" the value is the
    // signal's number. The header is built from this array, so a further way needs only a further
    // entry.
    struct Way {
        const char *label, *mode, *value;
    } ways[] = {{"exit 0", "exit", "0"},
                {"exit 3", "exit", "3"},
                {"SIGTERM", "die", "15"},
                {"SIGKILL", "die", "9"}};
    printf("\n### Verdicts\n\nThe supervisor's exit status (or the signal that ended it) when its "
           "engine ends in each way.\n\n| contender |");
    for (auto &w : ways)
        printf(" engine %s |", w.label);
    printf("\n|---|");
    for (size_t i = 0; i < sizeof ways / sizeof ways[0]; ++i)
        printf("---|");
    printf("\n");
    for (auto &c : contenders) {
        printf("| %s |", c.name.c_str());
        for (auto &w : ways) {
            if (!c.missing.empty()) {
                printf(" %s |", c.missing.c_str());
                continue;
            }
            // Run once and not timed, as only the ending counts. With "die 9" the engine alone
            // shows "killed by 9", while the physical floor returns 128 + 9 and shows "137".
            int status = wait_for(spawn(engine_args(c, w.mode, w.value), c.env, c.dir));
            printf(" %s |", describe_status(status).c_str());
            if (c.claims)
                unlink(c.pidfile.c_str());
        }
        printf("\n");
    }
    fflush(stdout);
}

// Compares two medians from an earlier table. With medians of 160 and 200 µs the ratio is 0.800,
// which meets a bound of 0.85. If either side has no entry the row is left open instead of
// counting as missed.
void ratio_row(const char *label, const char *table, const char *a, const char *b, double bound)
{
    auto &t = timings[table];
    if (!t.count(a) || !t.count(b)) {
        printf("| %s | n/a | not measured |\n", label);
        return;
    }
    double r = t[a].median / t[b].median;
    printf("| %s | %.3f (%s / %s µs) | %s |\n", label, r, fixed(t[a].median).c_str(),
           fixed(t[b].median).c_str(), r <= bound ? "yes" : "no");
}

// The pointer to member selects the column of IdleCountRow, so one function serves both counts. An
// unknown value of -1 must be caught before the comparison, or it would be printed as a missed
// target.
void zero_row(const char *label, const char *contender, long IdleCountRow::*field)
{
    auto it = idle_rows.find(contender);
    long v = it == idle_rows.end() ? -1 : it->second.*field;
    if (v < 0)
        printf("| %s | n/a | not measured |\n", label);
    else
        printf("| %s | %ld | %s |\n", label, v, v == 0 ? "yes" : "no");
}

void memory_row(const char *label, const char *a, const char *b, long IdleCountRow::*field,
                double bound)
{
    auto x = idle_rows.find(a), y = idle_rows.find(b);
    // b is the divisor and so must be above 0, while a may be 0.
    if (x == idle_rows.end() || y == idle_rows.end() || x->second.*field < 0 ||
        y->second.*field <= 0) {
        printf("| %s | n/a | not measured |\n", label);
        return;
    }
    long u = x->second.*field, v = y->second.*field;
    double r = static_cast<double>(u) / static_cast<double>(v);
    printf("| %s | %.3f (%ld / %ld kB) | %s |\n", label, r, u, v, r <= bound ? "yes" : "no");
}

// The bound appears twice in each ratio row, in the label as text and as the last argument; only
// the argument is compared, so the two must be changed together.
void print_targets()
{
    printf(
        "\n### Targets\n\nEach as measured in this run; a missing peer leaves its rows open.\n\n");
    printf("| target | measured | met |\n|---|---|---|\n");
    ratio_row("whole run, orvaned watchdog / tini median, at most 1.00", "Whole run", kWatchdog,
              kTini, 1.0);
    ratio_row("whole run, orvaned watchdog / dumb-init median, at most 1.00", "Whole run",
              kWatchdog, kDumbInit, 1.0);
    ratio_row("relay round trip, orvaned watchdog / tini median, at most 1.00",
              "Signal relay round trip", kWatchdog, kTini, 1.0);
    ratio_row("relay round trip, orvaned watchdog / dumb-init median, at most 1.05",
              "Signal relay round trip", kWatchdog, kDumbInit, 1.05);
    zero_row("system calls of the idle watchdog, zero", kWatchdog, &IdleCountRow::syscalls);
    zero_row("voluntary context switches of the idle watchdog, zero", kWatchdog,
             &IdleCountRow::voluntary_switches);
    memory_row("idle RssAnon, orvaned watchdog / tini, at most 1.00", kWatchdog, kTini,
               &IdleCountRow::rss_anon_kb, 1.0);
    memory_row("idle VmRSS, orvaned watchdog / tini, at most 1.10", kWatchdog, kTini,
               &IdleCountRow::rss_kb, 1.1);
    ratio_row("whole run, orvaned static watchdog / tini median, at most 0.85", "Whole run",
              kStaticWatchdog, kTini, 0.85);
    memory_row("idle VmRSS, orvaned static watchdog / tini, at most 0.70", kStaticWatchdog, kTini,
               &IdleCountRow::rss_kb, 0.7);
    fflush(stdout);
}

// Each launcher build beside the least a supervisor can do; no target.
void print_floor_summary()
{
    printf(
        "\n### Against the physical floor\n\nEach launcher build in watchdog mode beside the "
        "physical "
        "floor: medians of this run as a ratio and as the difference, idle VmRSS, and the system "
        "calls of one whole run with the engine's.\n\n");
    printf("| launcher build | whole run / floor | whole run above µs | start / floor | start "
           "above µs | "
           "idle VmRSS / floor | whole-run system calls (floor) |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|\n");
    // Returns two table cells in one string, the ratio and the difference in µs. Medians of 500
    // and 400 give "1.25 | 100.0". The fallback also holds two cells, so the row keeps its seven
    // columns.
    auto compare = [](const char *table, const char *name) {
        auto &t = timings[table];
        if (!t.count(name) || !t.count(kPhysicalFloor))
            return std::string("n/a | n/a");
        return fixed(t[name].median / t[kPhysicalFloor].median, 2) + " | " +
               fixed(t[name].median - t[kPhysicalFloor].median);
    };
    for (const char *name : {kWatchdog, kStaticWatchdog}) {
        auto x = idle_rows.find(name), f = idle_rows.find(kPhysicalFloor);
        std::string memory = "n/a";
        if (x != idle_rows.end() && f != idle_rows.end() && x->second.rss_kb >= 0 &&
            f->second.rss_kb > 0)
            memory =
                fixed(static_cast<double>(x->second.rss_kb) / static_cast<double>(f->second.rss_kb),
                      2) +
                " (" + std::to_string(x->second.rss_kb) + " / " + std::to_string(f->second.rss_kb) +
                " kB)";
        auto calls = [](const char *who) {
            auto it = whole_run_syscalls.find(who);
            return it == whole_run_syscalls.end() ? std::string("n/a") : it->second;
        };
        printf("| %s | %s | %s | %s | %s (%s) |\n", name, compare("Whole run", name).c_str(),
               compare("Start to engine running", name).c_str(), memory.c_str(),
               calls(name).c_str(), calls(kPhysicalFloor).c_str());
    }
    fflush(stdout);
}

struct Options {
    std::string engine, orvaned, orvaned_static, floor, tini, dumb_init;
    std::string dir;
    // atoi turns text that is no number into 0, and a count of 0 skips that measurement. runs also
    // limits the perf count, and idle is in seconds.
    int runs = 1000, starts = 1000, trips = 10000, idle = 10;
};

Options parse(int argc, char **argv)
{
    Options o;
    // Looked up before the options are read, so that --tini and --dumb-init override what PATH
    // offers.
    o.tini = find_on_path("tini");
    o.dumb_init = find_on_path("dumb-init");
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Every option takes a value, so a last word without one is an error whatever its name.
        if (i + 1 >= argc) {
            fprintf(stderr, "launcher_bench: %s needs a value\n", a.c_str());
            exit(64);
        }
        std::string v = argv[++i];
        if (a == "--engine")
            o.engine = v;
        else if (a == "--orvaned")
            o.orvaned = v;
        else if (a == "--orvaned-static")
            o.orvaned_static = v;
        else if (a == "--floor")
            o.floor = v;
        else if (a == "--tini")
            o.tini = v;
        else if (a == "--dumb-init")
            o.dumb_init = v;
        else if (a == "--runs")
            o.runs = atoi(v.c_str());
        else if (a == "--starts")
            o.starts = atoi(v.c_str());
        else if (a == "--trips")
            o.trips = atoi(v.c_str());
        else if (a == "--idle")
            o.idle = atoi(v.c_str());
        else if (a == "--dir")
            o.dir = v;
        else {
            fprintf(stderr, "launcher_bench: unknown option %s\n", a.c_str());
            exit(64);
        }
    }
    if (o.engine.empty() || o.orvaned.empty()) {
        fprintf(stderr,
                "usage: launcher_bench --engine PATH --orvaned PATH [--orvaned-static PATH] "
                "[--floor PATH] [--tini PATH] [--dumb-init PATH] [--runs N] [--starts N] "
                "[--trips N] [--idle SECONDS] [--dir DIR]\n");
        exit(64);
    }
    return o;
}

// The paths given on the command line must be resolved before main changes directory, and the
// contenders run in directories of their own, where a relative path would lead elsewhere. realpath
// also follows symbolic links and fails for a file that does not exist; its result is allocated
// with malloc and freed here.
std::string absolute(const std::string &path)
{
    char *resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        die("realpath " + path);
    std::string out = resolved;
    free(resolved);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    std::string engine = absolute(o.engine);
    std::string orvaned = absolute(o.orvaned);
    std::string orvaned_static = o.orvaned_static.empty() ? "" : absolute(o.orvaned_static);
    std::string floor = o.floor.empty() ? "" : absolute(o.floor);
    // absolute returns a path with at least one slash, so both parts exist. The directory goes to
    // the front of PATH below, and the name is shown in the heading.
    std::string engine_dir = engine.substr(0, engine.rfind('/'));
    std::string engine_name = engine.substr(engine.rfind('/') + 1);

    // The launcher's pid file lives on tmpfs in service (/run), so the work
    // directory does too when the machine has one, unless --dir says where.
    std::string parent = o.dir;
    if (parent.empty())
        parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir_template = parent + "/orvaned-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so after the call the template string holds the
    // real directory name.
    if (mkdtemp(dir_template.data()) == nullptr)
        die("mkdtemp in " + parent);
    work_dir = dir_template;
    if (chdir(work_dir.c_str()) != 0)
        die("chdir");
    null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        die("open /dev/null");
    // Writing to a pipe whose reader has gone now returns an error instead of ending the driver.
    // An ignored signal stays ignored across exec, so the contenders start with the same setting.
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> base_env;
    for (char **e = environ; *e; ++e) {
        // Both variables are set anew below; leaving the old entries in would put two of the same
        // name into the environment. The lengths 11 and 5 include the equals sign, so PATHEXT, for
        // one, is kept.
        if (strncmp(*e, "ORVANE_SVC=", 11) != 0 && strncmp(*e, "PATH=", 5) != 0)
            base_env.push_back(*e);
    }
    const char *path = getenv("PATH");
    // With the engine's directory first, a search by name finds this engine and not one installed
    // elsewhere on the machine.
    base_env.push_back("PATH=" + engine_dir + ":" + (path ? path : "/usr/bin:/bin"));

    // Sized once because the rows are filled in by index below and later reached through pointers.
    // The index also fixes the row order in the tables and the numbers in the directory and FIFO
    // names.
    std::vector<Contender> contenders(7);
    for (size_t i = 0; i < contenders.size(); ++i) {
        Contender &c = contenders[i];
        c.env = base_env;
        // The launchers' pid file is relative: it lands in the directory
        // each starts in, so the two watchdogs that run at once keep apart.
        c.dir = work_dir + "/contender-" + std::to_string(i);
        if (mkdir(c.dir.c_str(), 0700) != 0)
            die("mkdir " + c.dir);
        c.pidfile = c.dir + "/orvaned.pid";
        c.fifo = std::make_unique<Fifo>(work_dir + "/report-" + std::to_string(i));
    }
    contenders[0].name = kEngineAlone;
    contenders[0].prefix = {engine};
    contenders[1].name = kPhysicalFloor;
    // The floor takes its pid file as an argument, so it gets the full path, followed by the path
    // of the engine, which it executes without a search.
    contenders[1].prefix = {floor, contenders[1].pidfile, engine};
    contenders[1].relays = false;
    contenders[2].name = kTini;
    contenders[2].prefix = {o.tini, "-s", "--", engine};
    contenders[3].name = kDumbInit;
    contenders[3].prefix = {o.dumb_init, engine};
    contenders[4].name = kWatchdog;
    contenders[4].prefix = {orvaned};
    contenders[4].env.push_back("ORVANE_SVC=global");
    contenders[5].name = kStaticWatchdog;
    contenders[5].prefix = {orvaned_static};
    contenders[5].env.push_back("ORVANE_SVC=global");
    contenders[6].name = "orvaned handover";
    contenders[6].prefix = {orvaned};
    contenders[6].env.push_back("ORVANE_SVC=global:daemon");
    contenders[6].claims = true;
    // Keeps the handover out of measure_staying: its launcher has ended by then and leaves nothing
    // to watch or to signal.
    contenders[6].stays = false;
    contenders[6].relays = false;
    // A reason in missing is what prevents a start with an empty command path: usable skips such
    // rows, and print_verdicts checks the field itself.
    if (floor.empty())
        contenders[1].missing = "not given (--floor)";
    if (o.tini.empty() || access(o.tini.c_str(), X_OK) != 0)
        contenders[2].missing = "not installed";
    if (o.dumb_init.empty() || access(o.dumb_init.c_str(), X_OK) != 0)
        contenders[3].missing = "not installed";
    if (orvaned_static.empty())
        contenders[5].missing = "not given (--orvaned-static)";

    printf(
        "## Launcher against peers\n\nengine %s (found by orvaned as \"%s\" along PATH), "
        "orvaned %s, orvaned static %s, physical floor %s, tini %s, dumb-init %s; %d whole runs, "
        "%d starts, %d relay trips per contender, %d s idle window; pid files and FIFOs in %s.\n",
        engine.c_str(), engine_name.c_str(), orvaned.c_str(),
        orvaned_static.empty() ? "-" : orvaned_static.c_str(), floor.empty() ? "-" : floor.c_str(),
        contenders[2].missing.empty() ? o.tini.c_str() : "-",
        contenders[3].missing.empty() ? o.dumb_init.c_str() : "-", o.runs, o.starts, o.trips,
        o.idle, work_dir.c_str());

    std::string perf = find_on_path("perf");
    if (!perf.empty()) {
        // perf may be installed yet unusable here (permissions, no events).
        pid_t probe = spawn({perf, "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "--", "true"},
                            base_env);
        int status = wait_for(probe);
        // Clearing perf has two effects: count_whole_run prints nothing, and count_idle falls back
        // to strace if there is one.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            perf.clear();
    }
    std::string strace = find_on_path("strace");

    measure_whole_run(contenders, o.runs);
    // Capped at 50 because a count varies far less than a time; with --runs 20 it is 20.
    count_whole_run(contenders, perf, std::min(o.runs, 50));
    measure_start(contenders, o.starts);
    measure_staying(contenders, o.trips, o.idle, perf, strace);
    print_verdicts(contenders);
    print_targets();
    print_floor_summary();

    std::vector<std::string> dirs;
    for (auto &c : contenders) {
        unlink(c.pidfile.c_str());
        dirs.push_back(c.dir);
    }
    // Destroys the Fifo objects, which close and unlink their files in work_dir. rmdir removes
    // only empty directories, so this must come before the last one; the directory names were
    // copied out first because clear discards them too.
    contenders.clear();
    for (auto &d : dirs)
        rmdir(d.c_str());
    rmdir(work_dir.c_str());
    return 0;
}
