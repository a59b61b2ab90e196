#include "support/run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace orvtest {

bool RunResult::exited() const { return status != -1 && WIFEXITED(status); }
int RunResult::exit_code() const { return exited() ? WEXITSTATUS(status) : -1; }
bool RunResult::signaled() const { return status != -1 && WIFSIGNALED(status); }
int RunResult::term_signal() const { return signaled() ? WTERMSIG(status) : -1; }

std::vector<std::string> merged_environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string &change : changes) {
        std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string &v) {
            return v.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

static double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

RunResult run(const RunOptions &options)
{
    RunResult result;
    std::vector<std::string> env =
        options.replace_environment ? options.env : merged_environment(options.env);
    std::vector<char *> argv_ptrs, env_ptrs;
    for (const std::string &a : options.argv)
        argv_ptrs.push_back(const_cast<char *>(a.c_str()));
    argv_ptrs.push_back(nullptr);
    for (const std::string &e : env)
        env_ptrs.push_back(const_cast<char *>(e.c_str()));
    env_ptrs.push_back(nullptr);
    std::string program = options.program.empty() ? options.argv.at(0) : options.program;

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.gid != static_cast<gid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0))
            _exit(126);
        if (options.uid != static_cast<uid_t>(-1) && setuid(options.uid) != 0)
            _exit(126);
        for (const auto &[resource, value] : options.rlimits) {
            struct rlimit limit = {value, value};
            if (setrlimit(resource, &limit) != 0)
                _exit(126);
        }
        if (options.in_child)
            options.in_child();
        // The caller's signal state must not leak into the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s)
            signal(s, SIG_DFL);
        if (argv_ptrs.size() == 1) {
            // An empty vector; Linux turns it into one empty argument.
            char *const empty[] = {nullptr};
            execve(program.c_str(), empty, env_ptrs.data());
        } else if (program.find('/') != std::string::npos) {
            execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
        } else {
            execvpe(program.c_str(), argv_ptrs.data(), env_ptrs.data());
        }
        _exit(127);
    }
    result.pid = pid;
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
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
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n && r > 0; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], options.input.data() + written,
                                  options.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 || written == options.input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buffer[4096];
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
        if (now_seconds() > deadline) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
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
    return lstat(path.c_str(), &st) == 0;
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
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvtest
