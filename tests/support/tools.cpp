// SPDX-License-Identifier: MIT
#include "support/tools.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvtest {

std::string find_tool(const std::string &name)
{
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    // With "/a:/b", end stops at 2 and then at the string's size; the next start is size + 1,
    // which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // An empty entry, as in "/a::/b", is skipped; it would otherwise look for the name in the
        // root directory.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

RunResult run_tool(std::vector<std::string> argv)
{
    RunOptions options;
    options.argv = std::move(argv);
    options.timeout_seconds = 30;
    return run(options);
}

bool strace_usable(std::string *why_not)
{
    std::string strace = find_tool("strace");
    if (strace.empty()) {
        *why_not = "strace is not installed";
        return false;
    }
    // Failing one getpid call tests injection as well as tracing. The trace goes to /dev/null,
    // leaving standard error for strace's own complaint.
    RunResult r = run_tool({strace, "-f", "-qq", "-o", "/dev/null", "-e",
                            "inject=getpid:error=EPERM:when=1", "--", "true"});
    if (r.exit_code() != 0) {
        *why_not = "strace cannot trace here: " + r.err;
        return false;
    }
    return true;
}

bool lock_is_free(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    // LOCK_NB makes a held lock fail at once; closing the only descriptor drops a lock this probe
    // took.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

FlockHolder::FlockHolder(const std::string &path)
{
    int in[2], out[2];
    // Without O_CLOEXEC the child would keep a write end of its own standard input and never read
    // end of file.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The shell starts only once flock has the lock, so "locked" proves it is held.
        execlp("flock", "flock", "-x", path.c_str(), "sh", "-c", "echo locked; read line",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    locked_ = pid_ > 0 && read_line(from_, 20000) == "locked";
}

FlockHolder::~FlockHolder()
{
    finish();
    if (from_ >= 0)
        close(from_);
}

void FlockHolder::let_go()
{
    // The exchange gives the descriptor to one caller, so concurrent calls cannot close it twice.
    int fd = to_.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void FlockHolder::finish()
{
    // Must precede waitpid, as the child's read blocks until this pipe end closes.
    let_go();
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace orvtest
