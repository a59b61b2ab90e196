// SPDX-License-Identifier: MIT
// Races and load: many launchers released at one moment against one pid
// file, a storm of relayed signals from several senders, and long series
// of start/stop cycles that must leave nothing behind.
//
// The plain build runs 1,000 start/stop cycles and 100 rounds of start
// races; under the sanitizers CI runs 200 cycles and 50 rounds.
// ORVANED_LOAD=full runs 1,000 cycles and 2,000 rounds in either build.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "support/launcher_harness.h"

namespace {

using namespace orvtest;

const char kBusyMessage[] = "creation of pid file \"orvaned.pid\" failed with 16";

bool full_load()
{
    const char *mode = getenv("ORVANED_LOAD");
    return mode != nullptr && std::string(mode) == "full";
}

class Load : public ::testing::Test {
protected:
    void SetUp() override { become_subreaper(); }
    void TearDown() override { reap_all(5); }
};

RunOptions watchdog_start(const TempDir &dir, const ReportChannel &channel,
                          const std::string &steps = "start,wait")
{
    return clean_start(ORVREL_LAUNCHER, {"orvaned"},
                       reliability_environment("global", steps, channel.path(), dir / "orvaned.pid",
                                               ORVREL_ENGINE_DIR),
                       dir.path());
}

// One round of a start race: n launchers on dir's pid file, each blocked on
// one gate (its standard input) after entering the capture's namespace, all
// released at once by closing our end. Waits until each has ended or
// started its engine, then checks that exactly one engine runs, that the
// file names its launcher and that every other launcher was refused with
// EBUSY, and stops the winner. The number refused.
struct RaceSite {
    SyslogCapture capture;
    TempDir dir;
    ReportChannel channel{dir / "report"};
};

int race_round(RaceSite &site, int n)
{
    SyslogCapture &capture = site.capture;
    const TempDir &dir = site.dir;
    ReportChannel &channel = site.channel;
    int gate[2];
    EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
    RunOptions s = watchdog_start(dir, channel);
    s.stdio[0] = gate[0];
    std::function<void()> enter = capture.wrap(orvtest::RunOptions{}).in_child;
    s.in_child = [enter] {
        enter();
        char byte;
        while (read(0, &byte, 1) < 0 && errno == EINTR) {
        }
    };
    // Ids come round again in a long run: only this round's lines and
    // messages count. Those of earlier rounds are all in by now, as their
    // senders have ended.
    size_t first_line = channel.seen().size(), first_message = capture.messages().size();
    std::vector<pid_t> launchers;
    for (int i = 0; i < n; ++i)
        launchers.push_back(start_program(s));
    close(gate[0]);
    close(gate[1]);

    // A launcher with an engine is a winner; a second one shows here
    // instead of holding up the round.
    std::map<pid_t, int> ended;
    std::set<pid_t> with_engine;
    size_t scanned = first_line, waiting = 0;
    auto decided = [&] {
        size_t count = ended.size();
        for (pid_t p : with_engine)
            count += !ended.count(p);
        return static_cast<int>(count);
    };
    double deadline = now_seconds() + kPatience;
    while ((decided() < n || waiting < with_engine.size()) && now_seconds() < deadline) {
        for (pid_t p : launchers) {
            int status;
            if (!ended.count(p) && waitpid(p, &status, WNOHANG) == p)
                ended[p] = status;
        }
        channel.next(0.02);
        for (; scanned < channel.seen().size(); ++scanned) {
            const std::string &line = channel.seen()[scanned];
            if (line.compare(0, 6, "start ") == 0)
                with_engine.insert(static_cast<pid_t>(atol(line.c_str() + line.rfind(' '))));
            waiting += line == "waiting";
        }
    }
    EXPECT_EQ(decided(), n) << "launchers neither refused nor supervising";
    EXPECT_EQ(with_engine.size(), 1u) << "engines started";

    std::vector<SyslogMessage> messages = capture.messages();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first_message));
    int refused = 0;
    for (pid_t p : launchers) {
        if (with_engine.count(p))
            continue;
        SCOPED_TRACE("launcher " + std::to_string(p));
        std::vector<std::string> errors;
        for (const SyslogMessage &m : messages)
            if (m.pid == p && m.severity <= LOG_ERR)
                errors.push_back(m.text);
        // Every launcher may write the file (they all run as its owner), so
        // none is ended quietly by an unwritable one: EBUSY is the one way
        // to lose.
        auto status = ended.find(p);
        bool busy =
            status != ended.end() && WIFEXITED(status->second) && WEXITSTATUS(status->second) == 1;
        EXPECT_TRUE(busy) << "wait status " << (status != ended.end() ? status->second : -1);
        EXPECT_EQ(errors, std::vector<std::string>{kBusyMessage});
        refused += busy;
    }

    for (pid_t winner : with_engine) {
        SCOPED_TRACE("winner " + std::to_string(winner));
        EXPECT_FALSE(ended.count(winner)) << "ended with its engine running";
        if (with_engine.size() == 1) {
            EXPECT_EQ(read_file(dir / "orvaned.pid"), record(winner));
        }
        kill(winner, SIGTERM);
        std::optional<int> status = wait_child(winner, kPatience);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "status " << status.value_or(-1);
    }
    EXPECT_FALSE(orvtest::file_exists(dir / "orvaned.pid")) << "left behind by the winner";
    return refused;
}

TEST_F(Load, FiftyLaunchersReleasedTogetherLeaveOneEngine)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    RaceSite site;
    ASSERT_EQ(site.capture.error(), "");
    constexpr int kLaunchers = 50;
    int refused = race_round(site, kLaunchers);
    printf("%d launchers at once: one engine, %d refused with EBUSY\n", kLaunchers, refused);
}

// A loser's create and lock straddle the winner's take-over only now and
// then (here about one round in thirty or forty), hence many rounds of a
// dozen or so.
TEST_F(Load, RoundsOfLaunchersReleasedTogetherLeaveOneEngineEach)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    RaceSite site;
    ASSERT_EQ(site.capture.error(), "");
    int rounds = full_load() ? 2000 : ORVREL_SANITIZED ? 50 : 100;
    int round = 0, launchers = 0;
    for (; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int n = 12 + round % 5;
        race_round(site, n);
        launchers += n;
    }
    printf("start races: %d rounds, %d launchers\n", round, launchers);
}

// A storm of relayed signals from several senders released together, then
// SIGTERM; the engine ends with its own status after that.
void storm(const char *steps, int verdict)
{
    TempDir dir;
    ReportChannel channel(dir / "report");
    pid_t launcher = start_program(watchdog_start(dir, channel, steps));
    ASSERT_TRUE(channel.until("waiting", kPatience));

    constexpr int kSenders = 4, kEach = 25000;
    const int relayed[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGXCPU, SIGXFSZ};
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> senders;
    for (int i = 0; i < kSenders; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            int failures = 0;
            for (int n = 0; n < kEach; ++n)
                failures += kill(launcher, relayed[(n + i) % std::size(relayed)]) != 0;
            _exit(failures == 0 ? 0 : 1);
        }
        senders.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t p : senders) {
        std::optional<int> status = wait_child(p, kPatience);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "a sender could not deliver all its signals: the launcher went away";
    }

    EXPECT_TRUE(alive(launcher)) << "state " << proc_state(launcher);
    // Still relaying: SIGTERM reaches the engine, which says how many it got
    // in all (pending ones may have merged).
    kill(launcher, SIGTERM);
    std::optional<std::string> caught = channel.until("caught ", kPatience);
    ASSERT_TRUE(caught) << "SIGTERM was not relayed after the storm";
    long total = atol(caught->c_str() + 7);
    EXPECT_GT(total, static_cast<long>(std::size(relayed)))
        << "the storm hardly reached the engine";
    EXPECT_LE(total, static_cast<long>(kSenders) * kEach + 1);
    std::optional<int> status = wait_child(launcher, kPatience);
    ASSERT_TRUE(status) << "the launcher did not end with its engine";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), verdict);
    EXPECT_FALSE(orvtest::file_exists(dir / "orvaned.pid"));
    printf("signal storm (%s): %d signals sent, %ld reached the engine\n", steps, kSenders * kEach,
           total);
}

TEST_F(Load, SignalStormIsRelayedAndTheVerdictHolds)
{
    struct Case {
        const char *steps;
        int verdict;
    };
    for (const Case &c : {Case{"start,wait", 0}, Case{"start,wait,exit:3", 1}}) {
        SCOPED_TRACE(c.steps);
        storm(c.steps, c.verdict);
    }
}

// What log rotation and restarting scripts do: signal the process the pid
// file names, then start the service again. Whatever the signal, exactly
// one engine runs after every round: a relayed signal leaves launcher and
// engine in place and the new start is refused; SIGTERM (every tenth
// round) ends both, and the new start brings one engine back.
TEST_F(Load, SignalThePidInTheFileAndStartAgainLeavesOneEngine)
{
    TempDir dir;
    ReportChannel channel(dir / "report");
    const std::string pidfile = dir / "orvaned.pid";
    std::vector<int> relayed = {SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                                SIGPWR,  SIGSTKFLT, SIGHUP,  SIGPIPE,   SIGXCPU, SIGQUIT};
    for (int s = launcher_sigrtmin(); s <= SIGRTMAX; ++s)
        relayed.push_back(s);
    std::set<pid_t> engines;
    auto start_again = [&](bool expect_engine) {
        pid_t launcher = start_program(watchdog_start(dir, channel, "start,acks,wait"));
        if (!expect_engine) {
            std::optional<int> status = wait_child(launcher, kPatience);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
                << "a second launcher was not refused: status " << status.value_or(-1);
            return;
        }
        std::optional<std::string> started = channel.until("start ", kPatience);
        ASSERT_TRUE(started) << "no engine started";
        engines.insert(static_cast<pid_t>(atol(started->c_str() + 6)));
        ASSERT_TRUE(channel.until("waiting", kPatience));
    };
    start_again(true);
    int rounds = 100;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t named = static_cast<pid_t>(atol(read_file(pidfile).c_str()));
        ASSERT_GT(named, 0);
        bool stop = round % 10 == 9;
        int s = stop ? SIGTERM : relayed[static_cast<size_t>(round) % relayed.size()];
        ASSERT_EQ(kill(named, s), 0);
        if (stop) {
            std::optional<int> status = wait_child(named, kPatience);
            ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << "status " << status.value_or(-1);
            ASSERT_FALSE(orvtest::file_exists(pidfile));
        } else {
            std::string ack = "got " + std::to_string(s);
            ASSERT_EQ(channel.until(ack, kPatience).value_or("none"), ack)
                << strsignal(s) << " did not reach the engine";
        }
        start_again(stop);
        int running = 0;
        for (pid_t engine : engines)
            running += alive(engine);
        ASSERT_EQ(running, 1) << "engines after " << strsignal(s);
        ASSERT_TRUE(alive(static_cast<pid_t>(atol(read_file(pidfile).c_str()))))
            << "the pid file names no living launcher";
    }
    pid_t last = static_cast<pid_t>(atol(read_file(pidfile).c_str()));
    kill(last, SIGTERM);
    std::optional<int> status = wait_child(last, kPatience);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    printf("signal and start again: %d rounds, %zu engines in all\n", rounds, engines.size());
}

std::map<int, std::string> own_fds()
{
    return open_fds(getpid());
}

// Processes anywhere that hold something below dir open.
std::vector<std::string> holders_of(const std::string &dir)
{
    std::vector<std::string> found;
    DIR *d = opendir("/proc");
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        pid_t p = static_cast<pid_t>(atol(e->d_name));
        if (p <= 0)
            continue;
        for (const auto &[fd, target] : open_fds(p))
            if (target.compare(0, dir.size(), dir) == 0)
                found.push_back(std::to_string(p) + ":" + std::to_string(fd) + " " + target);
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

TEST_F(Load, StartStopCyclesLeaveNothingBehind)
{
    int cycles = full_load() || !ORVREL_SANITIZED ? 1000 : 200;
    TempDir dir;
    ReportChannel channel(dir / "report");
    std::map<int, std::string> fds_before = own_fds();
    std::set<pid_t> engines;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        pid_t launcher = start_program(watchdog_start(dir, channel));
        std::optional<std::string> started = channel.until("start ", kPatience);
        ASSERT_TRUE(started);
        pid_t engine = static_cast<pid_t>(atol(started->c_str() + 6));
        engines.insert(engine);
        ASSERT_TRUE(channel.until("waiting", kPatience));
        ASSERT_EQ(read_file(dir / "orvaned.pid"), record(launcher));
        kill(launcher, SIGTERM);
        std::optional<int> status = wait_child(launcher, kPatience);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "status " << status.value_or(-1);
        ASSERT_FALSE(orvtest::file_exists(dir / "orvaned.pid"));
        // The launcher reaped its engine before it ended: nothing came to us.
        ASSERT_EQ(proc_state(engine), 0) << "the engine outlived its launcher";
    }
    EXPECT_EQ(engines.size(), static_cast<size_t>(cycles));
    EXPECT_EQ(children_of(getpid()), std::set<pid_t>{}) << "processes left behind";
    EXPECT_EQ(own_fds(), fds_before) << "descriptors left open in the test";
    // The FIFO is ours; nothing else may still hold anything of the run.
    std::vector<std::string> holders = holders_of(dir.path());
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [](const std::string &h) { return atol(h.c_str()) == getpid(); }),
                  holders.end());
    EXPECT_EQ(holders, std::vector<std::string>{});
    printf("start/stop cycles: %d\n", cycles);
}

}  // namespace
