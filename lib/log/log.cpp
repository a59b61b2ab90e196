/* SPDX-License-Identifier: MIT */
/* The leveled logger: one process-wide configuration word, five loggers
 * writing to the standard streams or to syslog, fatal exits through exit,
 * and the background and null-device probes that the stream path uses. */
#include <errno.h>
#include <limits.h>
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

/* Seconds east of UTC of local time as the last conversion found it, for
 * the time prefix of the signal-safe loggers; one int, which a handler
 * reads whole. */
static constexpr int LOCAL_OFFSET_UNKNOWN = INT_MIN;
static volatile sig_atomic_t local_offset = LOCAL_OFFSET_UNKNOWN;

/* Days from 1970-01-01 to a date of the proleptic Gregorian calendar,
 * counted in eras of 400 years that begin on a 1 March. */
static int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

/* The offset as the distance of the local clock reading from now, rather
 * than tm_gmtoff: it then also holds what a time zone with leap seconds
 * adds. */
static void note_local_offset(const struct tm *local, time_t now)
{
    int64_t reading =
        days_from_civil(local->tm_year + 1900LL, local->tm_mon + 1LL, local->tm_mday) * 86400 +
        local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
    int64_t offset = reading - static_cast<int64_t>(now);
    if (offset > -86400 * 2 && offset < 86400 * 2)
        local_offset = static_cast<sig_atomic_t>(offset);
}

/* Called with every signal blocked. localtime_r leaves the result area of
 * localtime, which the caller may still be reading, alone; tzset first
 * makes it see a time zone changed since, as localtime would. */
static void refresh_local_offset(void)
{
    time_t now = time(nullptr);
    struct tm local;
    tzset();
    if (localtime_r(&now, &local) != nullptr)
        note_local_offset(&local, now);
}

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
    if (request & LF_TIME)
        refresh_local_offset();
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
    if (local != nullptr)
        note_local_offset(local, now);
    restore_signal_mask(&saved);
    return buffer;
}

/* Writes value in decimal, padded on the left with pad to at least width
 * characters, and returns the count. */
static size_t put_decimal(char *buffer, uint64_t value, size_t width, char pad = '0')
{
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t length = 0;
    for (size_t padded = count; padded < width; ++padded)
        buffer[length++] = pad;
    while (count > 0)
        buffer[length++] = digits[--count];
    return length;
}

size_t log_format_civil_time(char *buffer, int64_t seconds)
{
    /* The inverse of days_from_civil. */
    int64_t days = seconds / 86400;
    int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t shifted_month = (5 * day_of_year + 2) / 153; /* 0 for March */
    int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    int64_t year = year_of_era + era * 400 + (month <= 2);

    size_t length = 0;
    if (year < 0) {
        buffer[length++] = '-';
        year = -year;
    }
    length += put_decimal(buffer + length, static_cast<uint64_t>(year), 4);
    const struct {
        char separator;
        int64_t value;
    } fields[] = {{'-', month},
                  {'-', day},
                  {' ', second_of_day / 3600},
                  {':', second_of_day / 60 % 60},
                  {':', second_of_day % 60}};
    for (const auto &field : fields) {
        buffer[length++] = field.separator;
        length += put_decimal(buffer + length, static_cast<uint64_t>(field.value), 2);
    }
    buffer[length] = '\0';
    return length;
}

/* The local time as "%F %T" without localtime, so without the C library's
 * time-zone lock: the real-time clock shifted by the offset last taken;
 * the empty text when none was ever taken. */
static size_t format_time_sigsafe(char *buffer)
{
    int offset = local_offset;
    struct timespec now;
    if (offset == LOCAL_OFFSET_UNKNOWN || clock_gettime(CLOCK_REALTIME, &now) != 0) {
        buffer[0] = '\0';
        return 0;
    }
    return log_format_civil_time(buffer, static_cast<int64_t>(now.tv_sec) + offset);
}

size_t log_format_pid(char *buffer, unsigned long pid)
{
    size_t length = put_decimal(buffer, pid, 5, ' ');
    buffer[length++] = ' ';
    buffer[length] = '\0';
    return length;
}

size_t log_format_prefix(char *buffer, LogFlags word, bool sigsafe)
{
    size_t length = 0;
    buffer[0] = '\0';
    if (word & LF_TIME) {
        if (sigsafe) {
            length = format_time_sigsafe(buffer);
        } else {
            log_timestamp(buffer);
            length = strlen(buffer);
        }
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
    size_t prefix = log_format_prefix(small, word, false);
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

int log_route(LogFlags level, LogFlags word)
{
    if ((word & level) == 0)
        return LOG_ROUTE_NONE;
    switch (word & LF_DESTINATION) {
    case LF_TO_SYSLOG:
        return LOG_ROUTE_SYSLOG;
    case LF_TO_STREAMS: {
        int fd = (level == LF_NOTICE || level == LF_INFO) ? 1 : 2;
        return in_background() == 1 && isatty(fd) ? LOG_ROUTE_SYSLOG : fd;
    }
    default:
        return LOG_ROUTE_NONE;
    }
}

static void log_at(LogFlags level, int priority, const char *format, va_list args)
{
    LogFlags word = log_current_flags;
    int route = log_route(level, word);
    if (route == LOG_ROUTE_SYSLOG)
        vsyslog(priority, format, args);
    else if (route != LOG_ROUTE_NONE)
        write_stream_line(route == 1 ? stdout : stderr, word, format, args);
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
