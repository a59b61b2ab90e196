// SPDX-License-Identifier: MIT
// What the test engines share: report lines written to a FIFO or file, the
// parsing of their step lists, the listing of their descriptors and the
// take-over of a pid file. Uses the C library alone, so an engine that
// includes it still links without the C++ runtime; an engine also builds
// support/fd_list.cpp. Meant to be included by one source file per engine:
// the report descriptor is that file's own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/fd_list.h"

static int report_fd = -1;

// Async-signal-safe. A line that cannot be written (no channel, a full
// FIFO opened without blocking) is dropped.
static inline void report_write(const char *data, size_t size)
{
    if (report_fd < 0)
        return;
    while (size > 0) {
        ssize_t n = write(report_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// One line per call; lines stay below PIPE_BUF, so each write is atomic on
// a FIFO that several processes write to.
static inline void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static inline void say(const char *format, ...)
{
    char line[PIPE_BUF];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t size =
        static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[size++] = '\n';
    report_write(line, size);
}

// Steps are "name" or "name:number", separated by commas; plan is cut up in
// place. Pass plan first, then null, as to strtok_r. The next step's name,
// its number in *number (0 if none), or null after the last.
static inline char *next_step(char *plan, char **cursor, long *number)
{
    char *step = strtok_r(plan, ",", cursor);
    *number = 0;
    if (step == nullptr)
        return nullptr;
    char *value = strchr(step, ':');
    if (value != nullptr) {
        *value++ = '\0';
        *number = strtol(value, nullptr, 10);
    }
    return step;
}

// Printable text with every control byte, byte above 0x7e and backslash as
// \xNN, cut short to fit size.
static inline void escaped(const char *text, char *out, size_t size)
{
    size_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
         *p && at + 5 < size; ++p) {
        if (*p < 0x20 || *p >= 0x7f || *p == '\\')
            at += static_cast<size_t>(snprintf(out + at, size - at, "\\x%02x", *p));
        else
            out[at++] = static_cast<char>(*p);
    }
    out[at] = '\0';
}

// "fd <n> <cloexec|inherit> <target>" for every open descriptor but the
// report channel and the listing's own; targets escaped if asked.
static inline void report_fds(bool escape_targets)
{
    auto report_one = [](int fd, const char *target, void *escape) {
        if (fd == report_fd)
            return;
        char text[PIPE_BUF - 64];
        if (*static_cast<bool *>(escape))
            escaped(target, text, sizeof text);
        int flags = fcntl(fd, F_GETFD);
        say("fd %d %s %s", fd, (flags & FD_CLOEXEC) ? "cloexec" : "inherit",
            *static_cast<bool *>(escape) ? text : target);
    };
    if (visit_open_fds(0, report_one, &escape_targets) != 0)
        say("fds-failed %d", errno);
}

// Puts our id in the pid file in place of our parent's (the launcher's),
// under the file's lock; reports "claimed" or why not.
static inline void claim_pidfile(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        say("claim-failed open %d", errno);
        return;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            say("claim-failed lock %d", errno);
            close(fd);
            return;
        }
    }
    char content[64] = {};
    ssize_t n = pread(fd, content, sizeof content - 1, 0);
    long named = n > 0 ? strtol(content, nullptr, 10) : -1;
    char record[32];
    int size = snprintf(record, sizeof record, "%10lu\n", static_cast<unsigned long>(getpid()));
    if (named != static_cast<long>(getppid()))
        say("claim-failed names %ld", named);
    else if (pwrite(fd, record, static_cast<size_t>(size), 0) != size)
        say("claim-failed write %d", errno);
    else
        say("claimed");
    close(fd);
}
