// SPDX-License-Identifier: MIT
#include "support/syslog_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "support/child.h"
#include "support/clock.h"

namespace orvtest {

// Captures what a program logs through /dev/log by giving it a private /dev with a test socket in
// it. The constructor makes a directory and its log socket; wrap adds placeholders for common
// devices and returns options whose in_child binds the devices there and the directory over /dev.
// Datagrams are drained by a reader thread and by messages, streams by messages alone, and each
// message goes through parse_syslog_datagram into received_. drain_mutex_ admits one draining
// thread at a time and mutex_ guards received_; where both are held, drain_mutex_ is taken first.
bool parse_syslog_datagram(const std::string &datagram, SyslogMessage *message)
{
    // Stored before any check, so a message that fails to parse still shows its raw bytes; other
    // fields may be partly set by then.
    message->raw = datagram;
    std::string d = datagram;
    while (!d.empty() && (d.back() == '\0' || d.back() == '\n'))
        d.pop_back();
    if (d.size() < 3 || d[0] != '<')
        return false;
    size_t close = d.find('>');
    if (close == std::string::npos || close == 1 || close > 4)
        return false;
    int priority = 0;
    for (size_t i = 1; i < close; ++i) {
        if (d[i] < '0' || d[i] > '9')
            return false;
        priority = priority * 10 + (d[i] - '0');
    }
    // Priority 30, for example, splits into facility 24 (LOG_DAEMON, still shifted as in syslog.h)
    // and severity 6 (LOG_INFO).
    message->facility = priority & LOG_FACMASK;
    message->severity = priority & LOG_PRIMASK;
    // "Mmm dd hh:mm:ss " follows the priority.
    size_t header = close + 1 + 16;
    // In "<30>Jan  2 03:04:05 app[42]: hi", close is 3 and header is 20: index 19 must be the
    // space after the time and index 13 the colon after the hour.
    if (d.size() < header || d[header - 1] != ' ' || d[close + 1 + 9] != ':')
        return false;
    size_t colon = d.find(": ", header);
    if (colon == std::string::npos)
        return false;
    std::string tag = d.substr(header, colon - header);
    message->pid = -1;
    size_t open = tag.rfind('[');
    // The tag "app[42]" gives pid 42 and identity "app"; "app[]" or a bracket without a number
    // stays whole in the identity, with pid -1.
    if (!tag.empty() && tag.back() == ']' && open != std::string::npos && open + 2 < tag.size()) {
        std::string digits = tag.substr(open + 1, tag.size() - open - 2);
        if (digits.find_first_not_of("0123456789") == std::string::npos) {
            message->pid = std::stol(digits);
            tag.resize(open);
        }
    }
    message->identity = tag;
    message->text = d.substr(colon + 2);
    return true;
}

bool syslog_capture_available(std::string *why_not)
{
    static int verdict = -1;  // -1 unknown, else the child's errno (0: fine)
    if (verdict < 0) {
        // Tried in a child, so the test process keeps its own mount namespace. The mask keeps
        // errno within the range of an exit code.
        ChildResult probe = run_in_child([](int) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return errno & 0x7f;
            return 0;
        });
        verdict = probe.exited() ? probe.exit_code() : EIO;
    }
    if (verdict != 0 && why_not != nullptr)
        *why_not = std::string("no private mount namespace for a test /dev/log (needs root): ") +
                   strerror(verdict);
    return verdict == 0;
}

namespace {

struct Mount {
    std::string source;
    std::string target;
    unsigned long flags;
};

// What the child does before exec; runs after fork in a process with a
// receiving thread, so only system calls on memory prepared in the parent.
struct ChildSetup {
    std::vector<Mount> mounts;  // the last one puts the directory over /dev
    uid_t uid;
    gid_t gid;
    std::function<void()> then;

    [[noreturn]] static void fail(const char *what)
    {
        int error = errno;
        const char *reason = strerror(error);
        const char *parts[] = {"syslog capture: ", what, ": ", reason, "\n"};
        for (const char *p : parts) {
            ssize_t ignored = write(2, p, strlen(p));
            (void)ignored;
        }
        // 125 tells a failed capture set-up from the 126 and 127 that set_up_and_exec uses.
        _exit(125);
    }

    void operator()() const
    {
        if (unshare(CLONE_NEWNS) != 0)
            fail("unshare(CLONE_NEWNS)");
        // Where / is a shared mount, the mounts below would otherwise propagate back to the
        // parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("making / private");
        // The order matters: the device binds take their sources from the real /dev, which the
        // last mount covers.
        for (const Mount &m : mounts)
            if (mount(m.source.c_str(), m.target.c_str(), nullptr, m.flags, nullptr) != 0)
                fail(m.target.c_str());
        // Comes after the mounts, which need privileges that the new user may lack; the caller's
        // own hook then runs as that user, as it would without the capture.
        if (!change_user(uid, gid))
            _exit(126);
        if (then)
            then();
    }
};

}  // namespace

SyslogCapture::SyslogCapture(SyslogSocket kind)
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/orvlog.XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        // Failures are recorded in error_ rather than thrown; run_with_syslog checks it before it
        // uses the capture.
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir_ = name.data();
    chmod(dir_.c_str(), 0755);
    if (kind == SyslogSocket::Missing)
        return;

    stream_ = kind == SyslogSocket::Stream;
    // Non-blocking, because both drain functions keep receiving or accepting until the call fails
    // for want of more.
    socket_ =
        socket(AF_UNIX, (stream_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = dir_ + "/log";
    if (socket_ < 0 || path.size() >= sizeof address.sun_path) {
        error_ = "socket: " + std::string(strerror(errno));
        return;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(socket_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        error_ = "bind " + path + ": " + strerror(errno);
        return;
    }
    chmod(path.c_str(), 0666);  // children may run as another user
    if (kind == SyslogSocket::Refusing) {
        // The socket file stays behind its closed socket: connect is refused.
        close(socket_);
        // Keeps the destructor from closing this number again once it may have been reused.
        socket_ = -1;
        return;
    }
    if (stream_) {
        if (listen(socket_, 64) != 0)
            error_ = "listen " + path + ": " + strerror(errno);
        return;
    }
    // Asks for 4 MiB (1 << 22 bytes); the kernel may grant less, and the capture goes on with
    // that.
    int size = 1 << 22;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        error_ = "pipe: " + std::string(strerror(errno));
        return;
    }
    // Started last, since the thread reads socket_ and stop_ without a lock.
    reader_ = std::thread([this] { receive_loop(); });
}

SyslogCapture::~SyslogCapture()
{
    // The thread has to end before its descriptors are closed; the byte makes its endless poll
    // return.
    if (reader_.joinable()) {
        char byte = 0;
        ssize_t ignored = write(stop_[1], &byte, 1);
        (void)ignored;
        reader_.join();
    }
    for (int fd : {socket_, stop_[0], stop_[1]})
        if (fd >= 0)
            close(fd);
    if (!dir_.empty()) {
        // Placeholders only: the mounts on them lived in the children's namespaces.
        static const char *const names[] = {"log",     "null",  "zero",   "full",  "random",
                                            "urandom", "tty",   "ptmx",   "pts",   "shm",
                                            "fd",      "stdin", "stdout", "stderr"};
        for (const char *n : names) {
            std::string p = dir_ + "/" + n;
            // unlink refuses directories, so placeholders such as shm are removed by rmdir.
            if (unlink(p.c_str()) != 0)
                rmdir(p.c_str());
        }
        rmdir(dir_.c_str());
    }
}

RunOptions SyslogCapture::wrap(const RunOptions &options) const
{
    RunOptions wrapped = options;
    ChildSetup setup;
    setup.uid = options.uid;
    setup.gid = options.gid;
    setup.then = options.in_child;
    // Taken out of the options because set_up_and_exec changes the user before in_child runs,
    // which would leave the mounts without privileges. ChildSetup makes the change instead.
    wrapped.uid = static_cast<uid_t>(-1);
    wrapped.gid = static_cast<gid_t>(-1);
    static const char *const devices[] = {"null",  "zero",   "full",  "random", "urandom",
                                          "tty",   "ptmx",   "pts",   "shm",    "fd",
                                          "stdin", "stdout", "stderr"};
    for (const char *n : devices) {
        std::string source = std::string("/dev/") + n;
        std::string target = dir_ + "/" + n;
        struct stat st;
        if (lstat(source.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char link[256];
            ssize_t length = readlink(source.c_str(), link, sizeof link - 1);
            // The link is recreated with the same text, so a relative one resolves inside the new
            // /dev. readlink adds no terminator, hence the byte kept free for it.
            if (length > 0) {
                link[length] = '\0';
                if (symlink(link, target.c_str()) != 0 && errno != EEXIST)
                    continue;
            }
        } else if (S_ISDIR(st.st_mode)) {
            // EEXIST is accepted, so wrap can be called again on the same capture.
            if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
                continue;
            setup.mounts.push_back({source, target, MS_BIND | MS_REC});
        } else {
            // A bind mount needs an existing target of a matching kind; an empty file serves for a
            // device node.
            int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            close(fd);
            setup.mounts.push_back({source, target, MS_BIND});
        }
    }
    // MS_REC carries the device binds already made below dir_ along to /dev.
    setup.mounts.push_back({dir_, "/dev", MS_BIND | MS_REC});
    // The mounts name paths in dir_, which the destructor removes, so the capture must outlive the
    // run of the program.
    wrapped.in_child = setup;
    return wrapped;
}

// Every connection waiting on the stream socket, read to its end (the
// programs that made them have ended, so each ends within the bound); a
// NUL ends each message, as a stream gives no datagram boundaries.
size_t SyslogCapture::drain_streams()
{
    size_t count = 0;
    int connection;
    while ((connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        std::string text;
        char buffer[4096];
        struct pollfd ready = {connection, POLLIN, 0};
        ssize_t got;
        // The accepted connection itself is blocking; poll bounds each wait for more data to
        // kPatience seconds.
        while (poll(&ready, 1, static_cast<int>(kPatience * 1000)) == 1 &&
               (got = read(connection, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
        close(connection);
        // "a\0b" yields "a" from 0 to 1, then "b" from 2 to 3, where the end of the text stands in
        // for the missing NUL.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\0', start);
            if (end == std::string::npos)
                end = text.size();
            SyslogMessage message;
            parse_syslog_datagram(text.substr(start, end - start), &message);
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(std::move(message));
            ++count;
            start = end + 1;
        }
    }
    return count;
}

size_t SyslogCapture::drain()
{
    if (stream_)
        return drain_streams();
    size_t count = 0;
    std::unique_ptr<char[]> buffer(new char[1 << 17]);
    for (;;) {
        ssize_t got = recv(socket_, buffer.get(), 1 << 17, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        SyslogMessage message;
        // The result is not used: a datagram that does not parse is stored as well, so it still
        // counts and can be inspected.
        parse_syslog_datagram(std::string(buffer.get(), static_cast<size_t>(got)), &message);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(std::move(message));
        }
        ++count;
    }
    if (count > 0)
        arrived_.notify_all();
    return count;
}

void SyslogCapture::receive_loop()
{
    for (;;) {
        struct pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno != EINTR)
            break;
        // With two threads receiving at once, messages could enter received_ out of order; the
        // lock prevents that.
        std::lock_guard<std::mutex> serial(drain_mutex_);
        drain();
        // Checked after the drain, so datagrams that arrived before the stop byte are still
        // collected.
        if (fds[1].revents)
            break;
    }
}

std::vector<SyslogMessage> SyslogCapture::messages(size_t at_least, int timeout_ms)
{
    {
        // Takes what is already queued without relying on the reader thread. The lock is released
        // before the wait below, so that the thread can go on draining.
        std::lock_guard<std::mutex> serial(drain_mutex_);
        drain();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if enough messages are there, as with at_least 0. After a time-out the list
    // may be shorter than at_least.
    arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return received_.size() >= at_least; });
    return received_;
}

SyslogRun run_with_syslog(const RunOptions &options)
{
    SyslogRun run;
    SyslogCapture capture;
    if (!capture.error().empty()) {
        run.result.err = "syslog capture: " + capture.error();
        // The program was not run here: status stays -1 and err holds the reason.
        return run;
    }
    run.result = orvtest::run(capture.wrap(options));
    run.messages = capture.messages();
    return run;
}

}  // namespace orvtest
