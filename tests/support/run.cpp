// SPDX-License-Identifier: MIT
#include "support/run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/clock.h"

// Forks and executes programs with a prepared set-up, and adds small file, signal-mask and
// directory helpers. Both start_program and run go through fork_and_exec, which builds an Exec in
// the parent; the child applies the options in set_up_and_exec and never returns from it.
// start_program hands back the pid unreaped, while run feeds and drains pipes in a poll loop and
// then reaps the child under the same deadline. A failed fork aborts in start_program and leaves a
// pid of -1 in the result of run; a failed exec shows up only as exit status 127.
extern char **environ;

namespace orvtest {

bool RunResult::exited() const
{
    return status != -1 && WIFEXITED(status);
}
int RunResult::exit_code() const
{
    // An exit with code 3 gives 3; a death by SIGKILL gives -1 here and 9 from term_signal.
    return exited() ? WEXITSTATUS(status) : -1;
}
bool RunResult::signaled() const
{
    return status != -1 && WIFSIGNALED(status);
}
int RunResult::term_signal() const
{
    return signaled() ? WTERMSIG(status) : -1;
}

std::vector<std::string> merged_environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string &change : changes) {
        // Without a "=", find returns npos and substr takes the whole string, so a bare "NAME"
        // yields its own name.
        std::string name = change.substr(0, change.find('='));
        // The "=" is part of the comparison, so a change to PATH removes "PATH=/bin" but leaves
        // "PATHS=x". Removing before adding means the last of several changes to one name wins.
        std::erase_if(env, [&](const std::string &v) {
            return v.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

std::vector<char *> exec_vector(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool change_user(uid_t uid, gid_t gid)
{
    // Groups go first: once setuid has given up root, setgroups and setgid would be refused.
    if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0))
        return false;
    return uid == static_cast<uid_t>(-1) || setuid(uid) == 0;
}

void reset_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An exec keeps ignored signals ignored, and run() ignores SIGPIPE in the test process, so the
    // dispositions need this explicit reset. The calls for SIGKILL and SIGSTOP fail, which does no
    // harm.
    for (int s = 1; s < NSIG; ++s)
        signal(s, SIG_DFL);
}

namespace {

// What the child executes, prepared in the parent so that the child only
// makes system calls on memory that exists already.
struct Exec {
    std::string program;
    std::vector<std::string> argv, env;
    std::vector<char *> argv_pointers, env_pointers;

    // With program empty, argv must hold at least one element, or at(0) throws in the parent
    // before any fork. An empty argv therefore needs program set.
    explicit Exec(const RunOptions &o)
        : program(o.program.empty() ? o.argv.at(0) : o.program), argv(o.argv),
          env(o.replace_environment ? o.env : merged_environment(o.env))
    {
        // The pointers refer to the strings of this object's own argv and env, so they are taken
        // once both are filled. After the fork they hold the same addresses in the child's copy of
        // the memory.
        argv_pointers = exec_vector(argv);
        env_pointers = exec_vector(env);
    }
};

bool passed_to(const RunOptions &o, int fd)
{
    for (const auto &p : o.pass) {
        if (p.second == fd)
            return true;
    }
    return false;
}

// The child's side of every start: the steps in the order RunOptions gives.
[[noreturn]] void set_up_and_exec(const RunOptions &o, const int stdio[3], Exec &e)
{
    if (o.own_process_group)
        setpgid(0, 0);
    for (int fd = 0; fd < 3; ++fd)
        dup2(stdio[fd], fd);
    // dup2 leaves the new descriptor without close-on-exec, so the copy survives the exec even
    // where its source does not. Pairs take effect in turn: a number used as a target must not be
    // the source of a later pair.
    for (const auto &[from, to] : o.pass)
        dup2(from, to);
    if (o.close_other_fds) {
        // Runs after the dup2 calls, which still need their sources open.
        for (int fd = 3; fd < 1024; ++fd) {
            if (!passed_to(o, fd))
                close(fd);
        }
    }
    for (int fd : o.closed)
        close(fd);
    // Still as the original user, so the directory need not be reachable for the new one. Failures
    // leave through _exit, which neither flushes the stdio buffers copied from the test nor runs
    // its exit handlers.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        _exit(126);
    if (!change_user(o.uid, o.gid))
        _exit(126);
    // The caller's signal state must not leak into the program.
    reset_signals();
    if (o.in_child)
        o.in_child();
    for (const auto &[resource, value] : o.rlimits) {
        struct rlimit limit = {value, value};
        if (setrlimit(resource, &limit) != 0)
            _exit(126);
    }
    if (e.argv.empty()) {
        // An empty vector; Linux turns it into one empty argument.
        char *const empty[] = {nullptr};
        execve(e.program.c_str(), empty, e.env_pointers.data());
    } else if (e.program.find('/') != std::string::npos) {
        execve(e.program.c_str(), e.argv_pointers.data(), e.env_pointers.data());
    } else {
        // The search follows PATH in the child's current environ, inherited from the test, and not
        // a PATH in the environment being passed.
        execvpe(e.program.c_str(), e.argv_pointers.data(), e.env_pointers.data());
    }
    _exit(127);
}

pid_t fork_and_exec(const RunOptions &o, const int stdio[3])
{
    Exec e(o);
    pid_t pid = fork();
    if (pid == 0)
        set_up_and_exec(o, stdio, e);
    return pid;
}

void kill_run(pid_t pid)
{
    // The group may not exist, either because own_process_group is off or because the child has
    // not reached setpgid yet; the second kill reaches the child itself then. pid must be a real
    // child's id, as -1 would address every process.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

}  // namespace

pid_t start_program(const RunOptions &options)
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int stdio[3];
    for (int fd = 0; fd < 3; ++fd)
        stdio[fd] = options.stdio[fd] >= 0 ? options.stdio[fd] : null_fd;
    pid_t pid = fork_and_exec(options, stdio);
    // Saved at once, since close may overwrite errno.
    int error = errno;
    close(null_fd);
    if (pid < 0) {
        fprintf(stderr, "fork of %s: %s\n", options.argv.empty() ? "?" : options.argv[0].c_str(),
                strerror(error));
        abort();
    }
    return pid;
}

RunResult run(const RunOptions &options)
{
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return result;
    const int stdio[3] = {in[0], out[1], err[1]};
    pid_t pid = fork_and_exec(options, stdio);
    result.pid = pid;
    // The parent must give up its copies of the child's ends: while it held a write end of out or
    // err, reading would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // A child that exits without reading its input now makes write fail with EPIPE instead of
    // killing the test. The setting stays in force after run() returns.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // Closing straight away gives a child that reads its input an immediate end of file.
    if (options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    double deadline = now_seconds() + options.timeout_seconds;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0)
            fds[n++] = {in[1], POLLOUT, 0};
        double left = deadline - now_seconds();
        if (left <= 0) {
            result.timed_out = true;
            kill_run(pid);
            break;
        }
        // The extra millisecond makes up for the truncation: with 0.0004 s left the product
        // truncates to 0, and poll would return at once and spin until the deadline.
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n && r > 0; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in[1]) {
                ssize_t w =
                    write(in[1], options.input.data() + written, options.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // Both a failed write and the last byte end the input; -1 then keeps the
                // descriptor out of later poll sets.
                if (w < 0 || written == options.input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buffer[4096];
            // A hang-up also sets revents, and read then returns 0, which is how a closed stream
            // leaves the loop.
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            bool is_out = fds[i].fd == out[0];
            if (got <= 0) {
                (is_out ? out_open : err_open) = false;
            } else {
                (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    // The streams may close before the program ends (a launcher moves its own
    // descriptors to the null device), so the deadline holds for the wait too.
    for (;;) {
        pid_t w = waitpid(pid, &result.status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0) {
            result.status = -1;
            break;
        }
        // After a time-out in the poll loop the deadline has already passed, so a child not yet
        // reaped is killed again here and then waited for without a bound.
        if (now_seconds() > deadline) {
            result.timed_out = true;
            kill_run(pid);
            waitpid(pid, &result.status, 0);
            break;
        }
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return result;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string record(long pid)
{
    char text[32];
    // 1234 becomes six spaces, "1234" and a newline, 11 characters in all. Ten is a minimum width,
    // so a longer number is not cut.
    snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

std::string read_line(int fd, int timeout_ms)
{
    std::string line;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        char c;
        // Reading single bytes leaves whatever follows the newline in fd for the next call. An
        // empty line returns the same "" as a time-out.
        if (read(fd, &c, 1) != 1)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
}

sigset_t current_mask()
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

bool same_mask(const sigset_t &a, const sigset_t &b)
{
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&a, s) != sigismember(&b, s))
            return false;
    }
    return true;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/orvtest.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it gets a writable, terminated copy.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
    // Tests run steps as unprivileged users inside it.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload reports failures without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string make_deep_directory(const std::string &base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        // Never leave a single character, which would call for an empty name.
        size_t room = length - path.size() - 1;
        // With 202 characters missing, room is 201 and the name gets 199, leaving 2 for a final
        // "/d". A name of 200 would leave 1, enough for the slash alone.
        path += "/" + std::string(room > 200 ? std::min<size_t>(200, room - 2) : room, 'd');
        if (mkdir(path.c_str(), 0755) != 0)
            return "";
    }
    return path;
}

}  // namespace orvtest
