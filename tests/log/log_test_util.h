// SPDX-License-Identifier: MIT
// Plumbing shared by the logging tests: the helper program, a packet-mode
// pipe that shows every write as one read, pseudo-terminals and new sessions
// for the background probes.
#pragma once

#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <syslog.h>

#include "support/run.h"
#include "support/syslog_capture.h"

namespace logtest {

// "YYYY-MM-DD hh:mm:ss" followed by a blank.
inline bool is_time_prefix(const std::string &text)
{
    const char *shape = "dddd-dd-dd dd:dd:dd ";
    if (text.size() < 20)
        return false;
    for (size_t i = 0; i < 20; ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// The process-id prefix as "%5lu ".
inline std::string pid_column(pid_t pid)
{
    std::string digits = std::to_string(pid);
    return std::string(digits.size() < 5 ? 5 - digits.size() : 0, ' ') + digits + " ";
}

inline orvtest::RunOptions helper(std::vector<std::string> actions)
{
    orvtest::RunOptions options;
    options.argv = {LOG_HELPER_PATH};
    options.argv.insert(options.argv.end(), actions.begin(), actions.end());
    options.timeout_seconds = 30;
    return options;
}

// Adds an option for AddressSanitizer builds of the helper; plain builds
// ignore the variable.
inline void add_asan_option(orvtest::RunOptions &options, const std::string &option)
{
    const char *current = getenv("ASAN_OPTIONS");
    std::string value = current && *current ? std::string(current) + ":" + option : option;
    options.env.push_back("ASAN_OPTIONS=" + value);
}

// Each write into a pipe in packet mode (O_DIRECT) of up to 4096 bytes is
// read back whole and alone, so the packets are exactly the writes made.
struct PacketPipe {
    int fds[2] = {-1, -1};

    PacketPipe()
    {
        if (pipe2(fds, O_DIRECT | O_CLOEXEC) != 0)
            ADD_FAILURE() << "pipe2(O_DIRECT) failed with " << errno;
        // Room for many packets: the test reads only after the writer ended.
        fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    }
    ~PacketPipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // A pre-exec step that puts the writing end on descriptor target.
    std::function<void()> onto(int target) const
    {
        int w = fds[1];
        return [w, target] {
            if (dup2(w, target) < 0)
                _exit(124);
        };
    }
    std::vector<std::string> packets()
    {
        std::vector<std::string> out;
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char buffer[65536];
        for (;;) {
            ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.emplace_back(buffer, static_cast<size_t>(got));
        }
        return out;
    }
};

struct Pty {
    int master = -1;
    int slave = -1;

    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << errno;
            return;
        }
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            t.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);  // background writes allowed
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);   // bytes as written
            tcsetattr(slave, TCSANOW, &t);
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~Pty()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    std::string drain()
    {
        std::string out;
        char buffer[4096];
        ssize_t got;
        while ((got = read(master, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(got));
        return out;
    }
};

// A pre-exec step that runs `then` and the program in a new session without
// a controlling terminal. The runner's child leads a process group and so
// cannot call setsid: it forks, and waits to pass the program's status on.
inline std::function<void()> in_new_session(std::function<void()> then)
{
    return [then] {
        pid_t pid = fork();
        if (pid < 0)
            _exit(124);
        if (pid > 0) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (setsid() < 0)
            _exit(124);
        if (then)
            then();
    };
}

// Takes slave as controlling terminal of the calling session leader and,
// when background is set, gives its foreground to another process group of
// the session: a child that stays until this process (the program, after
// exec) has ended.
inline void take_terminal(int slave, bool background)
{
    if (ioctl(slave, TIOCSCTTY, 0) != 0)
        _exit(124);
    if (!background)
        return;
    int sync[2];
    if (pipe(sync) != 0)
        _exit(124);
    pid_t holder = fork();
    if (holder < 0)
        _exit(124);
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        if (tcsetpgrp(slave, getpid()) != 0)
            _exit(1);
        ssize_t ignored = write(sync[1], "x", 1);
        (void)ignored;
        for (;;)
            pause();
    }
    close(sync[1]);
    char byte;
    if (read(sync[0], &byte, 1) != 1 || tcgetpgrp(slave) != holder)
        _exit(124);
    close(sync[0]);
}

inline void put_fd(int source, int target)
{
    if (dup2(source, target) < 0)
        _exit(124);
}

inline int open_null()
{
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

// Both families: prefix "" for the stream loggers, "s-" for the signal-safe ones.
inline void expect_levels_in_syslog(const std::string &prefix)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    struct Case {
        std::vector<std::string> setup;
        int facility;
        const char *identity;
        bool pid;
    } cases[] = {
        {{}, LOG_USER, "log_helper", false},
        {{"openlog=logident"}, LOG_LPR, "logident", true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> actions = c.setup;
        // Prefixes are asked for, but syslog lines carry the bare message.
        actions.push_back("flags=0x207f");
        actions.push_back(prefix == "" ? "dest=0x400" : "flags=0x400");
        for (const char *level : {"error", "warning", "notice", "info", "debug"})
            actions.push_back(prefix + level + "=" + level + " message");
        orvtest::SyslogRun run = orvtest::run_with_syslog(helper(actions));
        ASSERT_EQ(run.result.exit_code(), 0) << run.result.err;
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        ASSERT_EQ(run.messages.size(), 5u);
        const char *texts[] = {"error message", "warning message", "notice message", "info message",
                               "debug message"};
        for (size_t i = 0; i < 5; ++i) {
            const orvtest::SyslogMessage &m = run.messages[i];
            EXPECT_EQ(m.severity, LOG_ERR + static_cast<int>(i)) << m.raw;
            EXPECT_EQ(m.facility, c.facility) << m.raw;
            EXPECT_EQ(m.identity, c.identity) << m.raw;
            EXPECT_EQ(m.pid, c.pid ? static_cast<long>(run.result.pid) : -1) << m.raw;
            EXPECT_EQ(m.text, texts[i]) << m.raw;
        }
    }
}

// A background process whose standard error is its terminal: the terminal
// lines go to syslog, the lines for the regular file stay there.
inline void expect_background_diversion(const std::string &prefix)
{
    ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE();
    orvtest::TempDir dir;
    int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int null = logtest::open_null();
    logtest::Pty pty;
    int slave = pty.slave;
    orvtest::RunOptions options =
        helper({"flags=0x201f", prefix + "error=E", prefix + "warning=W", prefix + "notice=N",
                prefix + "info=I", prefix + "debug=D"});
    options.in_child = logtest::in_new_session([=] {
        logtest::take_terminal(slave, true);
        logtest::put_fd(null, 0);
        logtest::put_fd(file, 1);
        logtest::put_fd(slave, 2);
    });
    orvtest::SyslogRun run = orvtest::run_with_syslog(options);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.err;
    EXPECT_EQ(orvtest::read_file(dir / "out"), "N\nI\n");
    EXPECT_EQ(pty.drain(), "");
    ASSERT_EQ(run.messages.size(), 3u);
    const std::pair<int, const char *> expected[] = {
        {LOG_ERR, "E"}, {LOG_WARNING, "W"}, {LOG_DEBUG, "D"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run.messages[i].severity, expected[i].first) << run.messages[i].raw;
        EXPECT_EQ(run.messages[i].text, expected[i].second) << run.messages[i].raw;
    }
    close(file);
    close(null);
}

}  // namespace logtest
