/* SPDX-License-Identifier: MIT */
/* Shared between the stream loggers and their signal-safe twins. */
#ifndef ORVANE_LOG_LOG_INTERNAL_H
#define ORVANE_LOG_LOG_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "log/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The process-wide configuration word; written only by log_flags. This is
 * the writable name of the object that log.h exports read-only as
 * log_flags_view: one symbol, so that a program and a shared library read
 * and write the same word. */
extern volatile LogFlags log_current_flags __asm__("log_flags_view");

enum {
    /* Time text (at most 63 characters) and a blank, then the widest
     * "%5lu " of an unsigned long and the terminator. */
    LOG_PREFIX_MAX = 64 + 1 + 21 + 1,
};

/* Writes pid as "%5lu " into buffer (at least 22 bytes), NUL-terminated,
 * and returns the number of characters. Async-signal-safe. */
size_t log_format_pid(char *buffer, unsigned long pid);

/* Writes the clock reading of seconds since 1970-01-01 00:00:00 as
 * "%F %T" writes it for the years 1000 to 9999 (a date of the proleptic
 * Gregorian calendar; other years in at least four digits) into buffer (at
 * least 64 bytes), NUL-terminated, and returns the number of characters.
 * Async-signal-safe. */
size_t log_format_civil_time(char *buffer, int64_t seconds);

/* Writes the prefixes that word asks for (time and blank, process id) into
 * buffer (LOG_PREFIX_MAX bytes), NUL-terminated, and returns their length.
 * The time comes from log_timestamp; with sigsafe it is formed without
 * localtime (see log.h), which makes the whole call async-signal-safe. */
size_t log_format_prefix(char *buffer, LogFlags word, bool sigsafe);

/* Where a line of level goes under word: nowhere (LOG_ROUTE_NONE), to
 * syslog (LOG_ROUTE_SYSLOG), or to standard output or error, named by
 * descriptor (1, 2). A background process's line for a terminal goes to
 * syslog instead. Both families route through this and differ only in how
 * they write the line. Async-signal-safe. */
enum { LOG_ROUTE_NONE = -1, LOG_ROUTE_SYSLOG = 0 };
int log_route(LogFlags level, LogFlags word);

#ifdef __cplusplus
}
#endif

/* Defines the variadic logger name over its argument-list form vname; the
 * parentheses keep the macro of the same name out. */
#define LOG_VARIADIC_FORM(name, vname)                                                             \
    void(name)(const char *format, ...)                                                            \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        vname(format, args);                                                                       \
        va_end(args);                                                                              \
    }

#endif
