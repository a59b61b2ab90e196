/* The leveled logger: one process-wide configuration word, five loggers
 * writing to the standard streams or to syslog, fatal exits through exit,
 * and the background and null-device probes that the stream path uses. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "process/stream_buffer_internal.h"
#include "log/log_internal.h"
#include "process/environment.h"
#include "process/terminal_internal.h"

static constexpr LogFlags ACCEPTED_BITS = 0x377f;
static constexpr LogFlags IGNORED_REQUEST = 0x1000;
static constexpr LogFlags NEVER_STORED = IGNORED_REQUEST | LF_SET_DECORATIONS;
static constexpr LogFlags INITIAL_FLAGS =
    LF_TO_STREAMS | LF_ERROR | LF_WARNING | LF_NOTICE | LF_INFO;
/* Lines up to this size are assembled on the stack. */
static constexpr size_t STACK_LINE = 1024;

volatile LogFlags log_current_flags __asm__("log_flags_view") = INITIAL_FLAGS;

/* st_rdev of /dev/null once a stat of it has succeeded; -1 before. */
static volatile int64_t null_device_rdev = -1;

int log_flags(int value)
{
    if (value == -1)
        return static_cast<int>(log_current_flags);
    LogFlags request = static_cast<LogFlags>(value);
    if (request == 0 || (request & ~ACCEPTED_BITS) != 0) {
        errno = EINVAL;
        return -1;
    }
    sigset_t saved;
    block_all_signals(&saved);
    LogFlags old = log_current_flags;
    if ((request & LF_SET_DECORATIONS) == 0)
        request = (request & ~static_cast<LogFlags>(LF_DECORATIONS)) | (old & LF_DECORATIONS);
    if ((request & LF_LEVELS) == 0)
        request |= old & LF_LEVELS;
    LogFlags destination = request & LF_DESTINATION;
    if (destination == 0) {
        request |= old & LF_DESTINATION;
    } else if (destination != LF_TO_NONE && destination != LF_TO_STREAMS &&
               destination != LF_TO_SYSLOG) {
        restore_signal_mask(&saved);
        errno = EINVAL;
        return -1;
    }
    log_current_flags = request & ~NEVER_STORED;
    restore_signal_mask(&saved);
    return static_cast<int>(old);
}

/* A stream whose descriptor is a terminal in the background is not written:
 * its lines go to syslog instead, so there is nothing of ours to flush. */
static void flush_if_written(FILE *stream)
{
    /* Nothing buffered: the flush would write nothing, so neither it nor
     * the probe that guards it changes anything. */
    if (!stream_output_pending(stream))
        return;
    if (in_background() == 1 && isatty(fileno(stream)))
        return;
    fflush(stream);
}

int log_set_destination(int value)
{
    LogFlags word = log_current_flags;
    if (value == -1)
        return static_cast<int>(word);
    if ((word & LF_DESTINATION) == LF_TO_STREAMS) {
        flush_if_written(stdout);
        flush_if_written(stderr);
    }
    return log_flags(value);
}

char *log_timestamp(char *buffer)
{
    sigset_t saved;
    block_all_signals(&saved);
    time_t now = time(nullptr);
    struct tm *local = localtime(&now);
    if (local == nullptr || strftime(buffer, 64, "%F %T", local) == 0)
        buffer[0] = '\0';
    restore_signal_mask(&saved);
    return buffer;
}

size_t log_format_pid(char *buffer, unsigned long pid)
{
    char digits[21];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    size_t length = 0;
    for (size_t pad = count; pad < 5; ++pad)
        buffer[length++] = ' ';
    while (count > 0)
        buffer[length++] = digits[--count];
    buffer[length++] = ' ';
    buffer[length] = '\0';
    return length;
}

size_t log_format_prefix(char *buffer, LogFlags word)
{
    size_t length = 0;
    buffer[0] = '\0';
    if (word & LF_TIME) {
        log_timestamp(buffer);
        length = strlen(buffer);
        buffer[length++] = ' ';
        buffer[length] = '\0';
    }
    if (word & LF_PID)
        length += log_format_pid(buffer + length, static_cast<unsigned long>(getpid()));
    return length;
}

/* The whole line is formatted first and handed to the stream in one call,
 * so on an unbuffered stream it leaves in one write and cannot be split by
 * another writer of the descriptor or by a signal-safe line of a handler. */
static void write_stream_line(FILE *stream, LogFlags word, const char *format, va_list args)
{
    char small[STACK_LINE];
    size_t prefix = log_format_prefix(small, word);
    va_list copy;
    va_copy(copy, args);
    int produced = vsnprintf(small + prefix, sizeof small - prefix, format, copy);
    va_end(copy);
    if (produced < 0)
        produced = 0;
    size_t message = static_cast<size_t>(produced);
    size_t length = prefix + message + 1;
    char *line = small;
    if (length > sizeof small) {
        line = static_cast<char *>(malloc(length));
        if (line == nullptr) {
            /* Out of memory: still the same bytes, in pieces. */
            fwrite(small, 1, prefix, stream);
            vfprintf(stream, format, args);
            putc('\n', stream);
            return;
        }
        memcpy(line, small, prefix);
        vsnprintf(line + prefix, message + 1, format, args);
    }
    line[prefix + message] = '\n';
    fwrite(line, 1, length, stream);
    if (line != small)
        free(line);
}

static void log_at(LogFlags level, int priority, const char *format, va_list args)
{
    LogFlags word = log_current_flags;
    if ((word & level) == 0)
        return;
    switch (word & LF_DESTINATION) {
    case LF_TO_SYSLOG:
        vsyslog(priority, format, args);
        return;
    case LF_TO_STREAMS: {
        FILE *stream = (level == LF_NOTICE || level == LF_INFO) ? stdout : stderr;
        if (in_background() == 1 && isatty(fileno(stream))) {
            vsyslog(priority, format, args);
            return;
        }
        write_stream_line(stream, word, format, args);
        return;
    }
    default:
        return;
    }
}

void vlog_error(const char *format, va_list args)
{
    log_at(LF_ERROR, LOG_ERR, format, args);
}
void vlog_warning(const char *format, va_list args)
{
    log_at(LF_WARNING, LOG_WARNING, format, args);
}
void vlog_notice(const char *format, va_list args)
{
    log_at(LF_NOTICE, LOG_NOTICE, format, args);
}
void vlog_info(const char *format, va_list args)
{
    log_at(LF_INFO, LOG_INFO, format, args);
}
void vlog_debug(const char *format, va_list args)
{
    log_at(LF_DEBUG, LOG_DEBUG, format, args);
}

LOG_VARIADIC_FORM(log_error, vlog_error)
LOG_VARIADIC_FORM(log_warning, vlog_warning)
LOG_VARIADIC_FORM(log_notice, vlog_notice)
LOG_VARIADIC_FORM(log_info, vlog_info)
LOG_VARIADIC_FORM(log_debug, vlog_debug)

void vfatal_exit(int status, const char *format, va_list args)
{
    vlog_error(format, args);
    exit(status);
}

void vfatal(const char *format, va_list args)
{
    vfatal_exit(1, format, args);
}

void fatal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfatal_exit(1, format, args);
}

void fatal_exit(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfatal_exit(status, format, args);
}

/* Records the identity on the first successful stat; it never changes. */
static int null_device_known(void)
{
    if (null_device_rdev != -1)
        return 1;
    struct stat st;
    if (stat("/dev/null", &st) != 0)
        return 0;
    null_device_rdev = static_cast<int64_t>(st.st_rdev);
    return 1;
}

static int is_null_stat(const struct stat *st)
{
    return S_ISCHR(st->st_mode) && static_cast<int64_t>(st->st_rdev) == null_device_rdev;
}

int is_null_device(int fd)
{
    if (!null_device_known())
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return is_null_stat(&st);
}

/* Async-signal-safe: system calls and the caller's stack only. */
int in_background(void)
{
    pid_t group;
    if (controlling_terminal_group(&group) && group != -1)
        return group != getpgrp();
    int verdict = 1;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (!null_device_known() || fstat(fd, &st) != 0 || is_null_stat(&st))
            continue;
        if (!isatty(fd)) {
            verdict = 0;
            continue;
        }
        group = tcgetpgrp(fd);
        if (group != -1)
            return group != getpgrp();
        if (errno == ENOTTY)
            verdict = 0;
    }
    return verdict;
}
