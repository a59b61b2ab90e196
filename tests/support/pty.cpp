// SPDX-License-Identifier: MIT
#include "support/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/run.h"

namespace orvtest {

// Runs a function or program on a new pseudo-terminal and collects its output and wait status.
// run_on_pty opens a PtyPair and forks; in the child, start_session makes a new session with the
// slave as its controlling terminal, and run_body calls the body. For a Job the session leader
// forks a worker and sends its pid, then its status, through a pipe, and the parent must read them
// in that order. Meanwhile the parent collects output from the master, and kills the groups it
// knows of at the deadline.
PtyPair::PtyPair()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return;
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        // Marks the pair as unusable and keeps the destructor from closing the number again.
        master_ = -1;
        return;
    }
    slave_name_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode;
    if (slave_ >= 0 && tcgetattr(slave_, &mode) == 0) {
        // With OPOST set the terminal would turn "\n" into "\r\n"; cleared, output arrives byte
        // for byte.
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave_, TCSANOW, &mode);
    }
}

PtyPair::~PtyPair()
{
    close_slave();
    if (master_ >= 0)
        ::close(master_);
}

void PtyPair::close_slave()
{
    if (slave_ >= 0)
        ::close(slave_);
    // The destructor calls this again, when the old number may already belong to another file.
    slave_ = -1;
}

bool PtyResult::exited() const
{
    return status != -1 && WIFEXITED(status);
}
int PtyResult::exit_code() const
{
    return exited() ? WEXITSTATUS(status) : -1;
}

static bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        // write may take only part of the data, so the loop goes on with the rest.
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes unless the pipe ends or the deadline passes.
static bool read_all(int fd, void *data, size_t size, double deadline)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        double left = deadline - now_seconds();
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        // Rounded up: with half a millisecond left, a timeout of 0 would end the read before the
        // deadline.
        int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Keeps a process group of the session in the foreground while the session
// leader runs in the background. Ends with its parent.
[[noreturn]] static void hold_foreground(pid_t leader)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the leader ended before prctl took effect, no death signal will come; a changed parent
    // shows that.
    if (getppid() != leader)
        _exit(0);
    setpgid(0, 0);
    // Drops the terminal and the pipe as well: a slave held open here would keep the parent from
    // seeing the end of the output.
    close_range(0, ~0U, 0);
    for (;;)
        pause();
}

[[noreturn]] static void run_body(const std::function<int()> &body, int slave, int report,
                                  const PtyOptions &options)
{
    if (options.std_on_terminal) {
        for (int fd = 0; fd < 3; ++fd) {
            if (dup2(slave, fd) < 0)
                _exit(125);
        }
    }
    // A slave numbered 0 to 2 is itself a standard descriptor and has to stay open.
    if (slave > 2)
        close(slave);
    // The body must not hold a write end, or the parent could wait for the end of the pipe after
    // the leader has gone.
    close(report);
    // _exit skips the exit handlers and stdio buffers inherited from the test, which would
    // otherwise be flushed twice. Only the low 8 bits of the result survive.
    _exit(body());
}

[[noreturn]] static void start_session(const std::function<int()> &body, int master, int slave,
                                       int report, const PtyOptions &options)
{
    close(master);
    // Only a session leader without a terminal can take one, so setsid comes first. 125 is the
    // exit code for failed set-up throughout.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
        _exit(125);

    if (options.role == PtyRole::SessionLeader) {
        if (options.background) {
            pid_t leader = getpid();
            pid_t holder = fork();
            if (holder < 0)
                _exit(125);
            if (holder == 0)
                hold_foreground(leader);
            // Both sides set the group, so it exists before tcsetpgrp.
            setpgid(holder, holder);
            // The leader is still in the foreground group here, so the call raises no SIGTTOU.
            if (tcsetpgrp(slave, holder) < 0)
                _exit(125);
        }
        run_body(body, slave, report, options);
    }

    pid_t worker = fork();
    if (worker < 0)
        _exit(125);
    if (worker == 0) {
        if (setpgid(0, 0) < 0)
            _exit(125);
        if (!options.background) {
            // Still a background group here: block SIGTTOU to take the
            // terminal, as a shell's job-control child does.
            sigset_t ttou, old;
            sigemptyset(&ttou);
            sigaddset(&ttou, SIGTTOU);
            sigprocmask(SIG_BLOCK, &ttou, &old);
            if (tcsetpgrp(slave, getpid()) < 0)
                _exit(125);
            // Restored before the body runs, which thus starts with the mask the child inherited.
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
        run_body(body, slave, report, options);
    }
    // Set from both sides like the holder's group; the call fails without effect if the worker has
    // already run exec or ended.
    setpgid(worker, worker);
    // The leader outlives the worker, and its copy would hold back the end of the output.
    close(slave);
    int status = -1;
    // Sent before the wait, so that the parent knows which group to kill if the worker never ends.
    bool told = write_all(report, &worker, sizeof worker);
    while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
    if (told)
        write_all(report, &status, sizeof status);
    _exit(0);
}

PtyResult run_on_pty(const std::function<int()> &body, const PtyOptions &options)
{
    PtyResult result;
    PtyPair pty;
    if (!pty.ok())
        return result;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return result;

    pid_t child = fork();
    if (child == 0)
        start_session(body, pty.master(), pty.slave(), report[1], options);
    // Holding the write end or the slave here would keep the parent from ever seeing the end of
    // the pipe or the terminal.
    close(report[1]);
    pty.close_slave();
    if (child < 0) {
        close(report[0]);
        return result;
    }

    double deadline = now_seconds() + options.timeout_seconds;
    pid_t worker = child;
    // A session leader is the child itself, so only a Job's pid comes through the pipe. If it does
    // not arrive, -1 keeps the kill below from being tried.
    if (options.role == PtyRole::Job && !read_all(report[0], &worker, sizeof worker, deadline))
        worker = -1;
    result.pid = worker;

    // Read the terminal until every slave descriptor is gone (EIO). A
    // process that outlives the child and keeps the slave open ends the
    // reading one quiet second after the child has been reaped.
    int child_status = -1;
    bool reaped = false;
    double quiet_until = 0;
    for (;;) {
        double now = now_seconds();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        if (reaped && now >= quiet_until)
            break;
        struct pollfd pfd = {pty.master(), POLLIN, 0};
        // Wakes at least every 100 ms, so the deadline and the child are checked even without
        // output.
        int r = poll(&pfd, 1, 100);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0) {
            char buffer[4096];
            ssize_t n = read(pty.master(), buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<size_t>(n));
                // Output pushes the limit out again, so a survivor that keeps writing is read
                // until the deadline.
                quiet_until = now_seconds() + 1.0;
                continue;
            }
            if (n == 0 || errno != EINTR)
                break;
        }
        if (!reaped && waitpid(child, &child_status, WNOHANG) == child) {
            reaped = true;
            quiet_until = now_seconds() + 1.0;
        }
    }

    if (result.timed_out) {
        // A Job's worker leads its own group, which the signal to the child's group does not
        // reach.
        if (worker > 0)
            kill(-worker, SIGKILL);
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
    }
    if (!reaped) {
        while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
        }
    }
    if (options.role == PtyRole::Job) {
        int status;
        // The child has been reaped, so a status it sent is already in the pipe. If it sent none,
        // the read fails and result.status keeps its initial value.
        if (!result.timed_out && read_all(report[0], &status, sizeof status, deadline))
            result.status = status;
    } else if (!result.timed_out) {
        result.status = child_status;
    }
    close(report[0]);
    return result;
}

PtyResult run_program_on_pty(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env, const PtyOptions &options)
{
    if (argv.empty())
        return PtyResult{};
    // The pointer vectors need these strings alive until exec. Built before the fork, they cost
    // the child no allocation.
    std::vector<std::string> arguments = argv, environment = merged_environment(env);
    std::vector<char *> argv_ptrs = exec_vector(arguments), env_ptrs = exec_vector(environment);
    return run_on_pty(
        [&]() {
            reset_signals();
            execvpe(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
            // Reached only when execvpe fails; 127 is what shells return for a command not found.
            // The search uses the test's own PATH, not one given in env.
            return 127;
        },
        options);
}

}  // namespace orvtest
