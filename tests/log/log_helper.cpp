// SPDX-License-Identifier: MIT
// Drives both logger families from a fresh process, one action per argument,
// in order:
//   flags=N  dest=N            log_flags / log_set_destination; "rejected" raw
//                              on descriptor 1 when it returns -1
//   openlog=IDENT              openlog(IDENT, LOG_PID, LOG_LPR)
//   LEVEL=TEXT  s-LEVEL=TEXT   a stream or signal-safe logger function with "%s",
//                              TEXT; LEVEL is error, warning, notice, info or
//                              debug; TEXT "#N" stands for N characters 'a'..'z'
//                              repeating
//   m-LEVEL=TEXT  ms-LEVEL=TEXT  the same through the logger macros of log.h
//   evaluated                  "evaluated=N" raw on descriptor 1: how often the
//                              loggers' arguments were evaluated so far
//   fatal=TEXT  fatal-exit=S:TEXT  s-fatal=TEXT  s-fatal-exit=S:TEXT
//   fork-s-fatal-exit=S:TEXT   a forked child ends that way; the parent prints
//                              "child=STATUS" on stdout
//   printf=TEXT                TEXT on the buffered stdout, not flushed
//   wprintf=TEXT               the same on stdout turned wide
//   push-exit=TEXT             an exit handler writing TEXT to descriptor 1
//   swap-streams               the stdout and stderr stream objects exchanged
//   handler-line=TEXT          SIGUSR1 logs TEXT with log_error_sigsafe
//   raise-inside=TEXT          log_error of TEXT with SIGUSR1 raised while the
//                              message is being formatted
//   marker=TEXT                TEXT written raw to descriptor 1
//   utc                        the UTC time as "%F %T" and a newline, raw on
//                              descriptor 1, taken without the library
//   tz=ZONE                    TZ set to ZONE, then tzset()
//   disabled-debug             many disabled debug calls of both families
//   exit-background            ends with in_background() as status
#include <printf.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <string>

#include "log/log.h"
#include "process/signals.h"

namespace {

std::string handler_text;
int evaluated = 0;

// The text argument of a logger call, counting its evaluations.
const char *counted(const std::string &text)
{
    ++evaluated;
    return text.c_str();
}

// The logger macros by level name; false for an unknown level.
bool log_through_macro(const std::string &level, bool sigsafe, const std::string &text)
{
    if (level == "error")
        sigsafe ? log_error_sigsafe("%s", counted(text)) : log_error("%s", counted(text));
    else if (level == "warning")
        sigsafe ? log_warning_sigsafe("%s", counted(text)) : log_warning("%s", counted(text));
    else if (level == "notice")
        sigsafe ? log_notice_sigsafe("%s", counted(text)) : log_notice("%s", counted(text));
    else if (level == "info")
        sigsafe ? log_info_sigsafe("%s", counted(text)) : log_info("%s", counted(text));
    else if (level == "debug")
        sigsafe ? log_debug_sigsafe("%s", counted(text)) : log_debug("%s", counted(text));
    else
        return false;
    return true;
}

void raw(int fd, const std::string &text)
{
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

std::string expand(const std::string &text)
{
    if (text.size() < 2 || text[0] != '#')
        return text;
    std::string out;
    long n = strtol(text.c_str() + 1, nullptr, 10);
    for (long i = 0; i < n; ++i)
        out.push_back(static_cast<char>('a' + i % 26));
    return out;
}

using Logger = void (*)(const char *, ...);

Logger logger(const std::string &level, bool sigsafe)
{
    struct Entry {
        const char *name;
        Logger stream;
        Logger safe;
    };
    static const Entry entries[] = {
        {"error", log_error, log_error_sigsafe},    {"warning", log_warning, log_warning_sigsafe},
        {"notice", log_notice, log_notice_sigsafe}, {"info", log_info, log_info_sigsafe},
        {"debug", log_debug, log_debug_sigsafe},
    };
    for (const Entry &e : entries)
        if (level == e.name)
            return sigsafe ? e.safe : e.stream;
    return nullptr;
}

void on_usr1(int)
{
    log_error_sigsafe("%s", handler_text.c_str());
}

void write_argument(void *argument)
{
    raw(1, static_cast<const char *>(argument));
}

// %Y raises SIGUSR1 in the middle of formatting and prints nothing.
int print_raise(FILE *, const struct printf_info *, const void *const *)
{
    raise(SIGUSR1);
    return 0;
}

int arginfo_raise(const struct printf_info *, size_t n, int *types, int *)
{
    if (n > 0)
        types[0] = PA_INT;
    return 1;
}

long parse_number(const std::string &s)
{
    return strtol(s.c_str(), nullptr, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        std::string key = arg.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        std::string text = expand(value);
        size_t colon = value.find(':');
        int status = static_cast<int>(parse_number(value.substr(0, colon)));
        std::string after = colon == std::string::npos ? "" : expand(value.substr(colon + 1));

        if (key == "flags" || key == "dest") {
            int v = static_cast<int>(parse_number(value));
            if ((key == "flags" ? log_flags(v) : log_set_destination(v)) == -1)
                raw(1, "rejected\n");
        } else if (key == "openlog") {
            static std::string ident;
            ident = value;
            openlog(ident.c_str(), LOG_PID, LOG_LPR);
        } else if (Logger l = logger(key, false)) {
            l("%s", counted(text));
        } else if (key.rfind("s-", 0) == 0 && logger(key.substr(2), true)) {
            logger(key.substr(2), true)("%s", counted(text));
        } else if (key.rfind("m-", 0) == 0 && log_through_macro(key.substr(2), false, text)) {
        } else if (key.rfind("ms-", 0) == 0 && log_through_macro(key.substr(3), true, text)) {
        } else if (key == "evaluated") {
            raw(1, "evaluated=" + std::to_string(evaluated) + "\n");
        } else if (key == "fatal") {
            fatal("%s", text.c_str());
        } else if (key == "fatal-exit") {
            fatal_exit(status, "%s", after.c_str());
        } else if (key == "s-fatal") {
            fatal_sigsafe("%s", text.c_str());
        } else if (key == "s-fatal-exit") {
            fatal_exit_sigsafe(status, "%s", after.c_str());
        } else if (key == "fork-s-fatal-exit") {
            pid_t pid = fork();
            if (pid == 0)
                fatal_exit_sigsafe(status, "%s", after.c_str());
            int st = 0;
            waitpid(pid, &st, 0);
            printf("child=%d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        } else if (key == "printf") {
            fputs(text.c_str(), stdout);
        } else if (key == "wprintf") {
            if (fwide(stdout, 1) <= 0 || wprintf(L"%s", text.c_str()) < 0)
                return 3;
        } else if (key == "push-exit") {
            push_exit_handler(write_argument, strdup(text.c_str()));
        } else if (key == "swap-streams") {
            FILE *out = stdout;
            stdout = stderr;
            stderr = out;
        } else if (key == "handler-line") {
            handler_text = text;
            signal(SIGUSR1, on_usr1);
        } else if (key == "raise-inside") {
            register_printf_specifier('Y', print_raise, arginfo_raise);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
            log_error("%s%Y%s", text.substr(0, text.size() / 2).c_str(), 0,
                      text.substr(text.size() / 2).c_str());
#pragma GCC diagnostic pop
        } else if (key == "marker") {
            raw(1, text);
        } else if (key == "utc") {
            time_t now = time(nullptr);
            struct tm utc;
            char stamp[64];
            if (gmtime_r(&now, &utc) == nullptr ||
                strftime(stamp, sizeof stamp, "%F %T", &utc) == 0)
                return 3;
            raw(1, std::string(stamp) + "\n");
        } else if (key == "tz") {
            setenv("TZ", value.c_str(), 1);
            tzset();
        } else if (key == "disabled-debug") {
            // A bad pointer for %s: formatting it would crash.
            const char *never = reinterpret_cast<const char *>(1);
            for (int n = 0; n < 1000; ++n) {
                log_debug("%s", never);
                log_debug_sigsafe("%s", never);
            }
        } else if (key == "exit-background") {
            return in_background();
        } else {
            fprintf(stderr, "log_helper: unknown action %s\n", arg.c_str());
            return 2;
        }
    }
    return 0;
}
