/* SPDX-License-Identifier: MIT */
/* The signal-safe twins of the loggers and fatal exits, for signal handlers
 * and forked children: no stream object, no heap, each line assembled on the
 * stack and handed to descriptor 1 or 2 in one write; the fatal exits leave
 * through exit_now. The syslog path (destination or background diversion)
 * goes through vsyslog and is not free of those hazards. */
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "log/log.h"
#include "log/log_internal.h"
#include "process/signals.h"

enum { LINE_SIZE = 4096 };

static void log_at_sigsafe(LogFlags level, int priority, const char *format, va_list args)
{
    LogFlags word = log_current_flags;
    int route = log_route(level, word);
    if (route == LOG_ROUTE_SYSLOG) {
        vsyslog(priority, format, args);
    } else if (route != LOG_ROUTE_NONE) {
        char line[LINE_SIZE];
        size_t prefix = log_format_prefix(line, word, true);
        if (vsnprintf(line + prefix, LINE_SIZE - prefix, format, args) < 0)
            line[prefix] = '\0';
        size_t length = strlen(line);
        line[length] = '\n';
        /* A short or interrupted write is neither repeated nor reported. */
        ssize_t ignored = write(route, line, length + 1);
        (void)ignored;
    }
}

void vlog_error_sigsafe(const char *format, va_list args)
{
    log_at_sigsafe(LF_ERROR, LOG_ERR, format, args);
}
void vlog_warning_sigsafe(const char *format, va_list args)
{
    log_at_sigsafe(LF_WARNING, LOG_WARNING, format, args);
}
void vlog_notice_sigsafe(const char *format, va_list args)
{
    log_at_sigsafe(LF_NOTICE, LOG_NOTICE, format, args);
}
void vlog_info_sigsafe(const char *format, va_list args)
{
    log_at_sigsafe(LF_INFO, LOG_INFO, format, args);
}
void vlog_debug_sigsafe(const char *format, va_list args)
{
    log_at_sigsafe(LF_DEBUG, LOG_DEBUG, format, args);
}

LOG_VARIADIC_FORM(log_error_sigsafe, vlog_error_sigsafe)
LOG_VARIADIC_FORM(log_warning_sigsafe, vlog_warning_sigsafe)
LOG_VARIADIC_FORM(log_notice_sigsafe, vlog_notice_sigsafe)
LOG_VARIADIC_FORM(log_info_sigsafe, vlog_info_sigsafe)
LOG_VARIADIC_FORM(log_debug_sigsafe, vlog_debug_sigsafe)

void vfatal_exit_sigsafe(int status, const char *format, va_list args)
{
    vlog_error_sigsafe(format, args);
    exit_now(status);
}

void vfatal_sigsafe(const char *format, va_list args)
{
    vfatal_exit_sigsafe(1, format, args);
}

void fatal_sigsafe(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfatal_exit_sigsafe(1, format, args);
}

void fatal_exit_sigsafe(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfatal_exit_sigsafe(status, format, args);
}
