// SPDX-License-Identifier: MIT
// Captures what a program sends to syslog: the program runs in a private
// mount namespace whose /dev holds a datagram socket of the test at
// /dev/log (beside the real null, tty, zero, random and urandom devices,
// ptmx and pts), and the test receives and parses every datagram.
// Needs root (CAP_SYS_ADMIN); tests skip where syslog_capture_available
// says no.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

namespace orvtest {

struct SyslogMessage {
    int facility = -1;     // as the LOG_* facility constants (LOG_USER, LOG_LPR, ...)
    int severity = -1;     // LOG_ERR (3) ... LOG_DEBUG (7)
    std::string identity;  // what stands before "[pid]: " or ": "
    long pid = -1;         // -1 when the header carries none
    std::string text;      // the message after the header
    std::string raw;       // the datagram as received
};

// Parses "<PRI>Mmm dd hh:mm:ss ident[pid]: text"; false when the datagram
// has no priority or no header. raw is always filled.
bool parse_syslog_datagram(const std::string &datagram, SyslogMessage *message);

// Whether a mount namespace can be made here; why not, otherwise.
bool syslog_capture_available(std::string *why_not);

// Skips the running GoogleTest test (or returns from the calling function
// after marking it skipped) where no capture can be made.
#define ORVTEST_SKIP_WITHOUT_SYSLOG_CAPTURE()                                                      \
    do {                                                                                           \
        std::string orvtest_why_not;                                                               \
        if (!orvtest::syslog_capture_available(&orvtest_why_not))                                  \
            GTEST_SKIP() << "no syslog capture: " << orvtest_why_not;                              \
    } while (0)

// What stands at /dev/log in the programs' namespace.
enum class SyslogSocket {
    Listening,  // the capture's socket, receiving
    Missing,    // nothing: no /dev/log at all
    Refusing,   // a socket file that nothing is bound to: connect is refused
    Stream,     // a listening stream socket, as some syslog daemons keep: messages()
                // reads what the connections of programs that have ended sent
};

// A socket standing at /dev/log for the programs run through wrap(). It
// receives from construction until destruction; messages() drains. The
// other kinds give the programs a /dev where syslog cannot be reached.
class SyslogCapture {
public:
    explicit SyslogCapture(SyslogSocket kind = SyslogSocket::Listening);
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    // Empty when the socket is ready, else what failed.
    const std::string &error() const { return error_; }

    // The options with a pre-exec step that moves the child into a mount
    // namespace of its own with this capture's /dev. The caller's in_child
    // runs after it; uid and gid are applied after the mounts.
    RunOptions wrap(const RunOptions &options) const;

    // Everything received so far, after waiting up to timeout_ms for at
    // least at_least messages. Datagrams that a finished program sent are
    // always in, as the socket is drained first.
    std::vector<SyslogMessage> messages(size_t at_least = 0, int timeout_ms = 0);

private:
    void receive_loop();
    size_t drain();

    size_t drain_streams();

    std::string dir_;
    std::string error_;
    int socket_ = -1;
    bool stream_ = false;
    int stop_[2] = {-1, -1};
    std::thread reader_;
    std::mutex drain_mutex_;  // one drainer at a time keeps datagram order
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<SyslogMessage> received_;
};

struct SyslogRun {
    RunResult result;
    std::vector<SyslogMessage> messages;
};

// Runs the program with a fresh capture and collects until it has ended
// and the socket is drained. A failed set-up in the child shows as exit
// status 125 with the reason on its standard error.
SyslogRun run_with_syslog(const RunOptions &options);

}  // namespace orvtest
