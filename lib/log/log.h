/* SPDX-License-Identifier: MIT */
/* Leveled logging to the standard streams, to syslog or nowhere, with fatal
 * exits; and a signal-safe twin for signal handlers and forked children.
 * Notice and info lines go to standard output (descriptor 1 for the
 * signal-safe twins), error, warning and debug lines to standard error (2).
 * The library serves single-threaded programs. */
#ifndef ORVANE_LOG_LOG_H
#define ORVANE_LOG_LOG_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t LogFlags;

enum {
    LF_DEBUG = 0x01,
    LF_INFO = 0x02,
    LF_NOTICE = 0x04,
    LF_WARNING = 0x08,
    LF_ERROR = 0x10,
    LF_TIME = 0x20,
    LF_PID = 0x40,
    LF_TO_NONE = 0x100,
    LF_TO_STREAMS = 0x200,
    LF_TO_SYSLOG = 0x400,
    LF_SET_DECORATIONS = 0x2000,

    LF_LEVELS = 0x1f,
    LF_DECORATIONS = 0x60,
    LF_DESTINATION = 0x700,
};

#define ORVANE_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* -1 returns the word and changes nothing. Any other value is merged into
 * the word and the previous word is returned:
 *   levels: level bits in value replace the enabled levels; none keeps them
 *     (so no value leaves the word without a level: silence is LF_TO_NONE);
 *   decorations: LF_TIME and LF_PID are taken from value only together with
 *     LF_SET_DECORATIONS, which sets exactly those given (neither: both
 *     prefixes off); without it they stay as they are;
 *   destination: one of LF_TO_NONE, LF_TO_STREAMS, LF_TO_SYSLOG replaces
 *     it; none keeps it;
 *   0x1000 is accepted and ignored; it and LF_SET_DECORATIONS are never
 *     stored.
 * Rejected with -1 and EINVAL, the word unchanged: 0, a bit outside 0x377f,
 * or more than one destination bit. Each call that leaves LF_TIME set also
 * takes the current offset of local time to UTC for the signal-safe
 * loggers (below) through tzset and localtime_r, so such a call is not for
 * a signal handler. */
int log_flags(int value);

/* As log_flags, after flushing the standard streams the loggers write to. */
int log_set_destination(int value);

/* The configuration word, for the level tests of the logger macros below.
 * Read-only: only log_flags and log_set_destination change it. */
extern const volatile LogFlags log_flags_view;

void log_error(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_warning(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_notice(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_info(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_debug(const char *format, ...) ORVANE_PRINTF(1, 2);

void vlog_error(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_warning(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_notice(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_info(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_debug(const char *format, va_list args) ORVANE_PRINTF(1, 0);

/* Log at error level, then exit(1) or exit(status). */
__attribute__((noreturn)) void fatal(const char *format, ...) ORVANE_PRINTF(1, 2);
__attribute__((noreturn)) void vfatal(const char *format, va_list args) ORVANE_PRINTF(1, 0);
__attribute__((noreturn)) void fatal_exit(int status, const char *format, ...) ORVANE_PRINTF(2, 3);
__attribute__((noreturn)) void vfatal_exit(int status, const char *format, va_list args)
    ORVANE_PRINTF(2, 0);

/* Writes the local time as "%F %T" into buffer (at least 64 bytes), through
 * localtime with every signal blocked; it also takes the offset of local
 * time to UTC for the signal-safe loggers. Not for a signal handler: the
 * interrupted flow may be inside the C library's time-zone code. */
char *log_timestamp(char *buffer);

/* Whether this process is in the background, for the loggers' diversion of
 * terminal lines to syslog. The controlling terminal (ctermid, opened
 * write-only without becoming the controlling terminal) decides when it
 * names a foreground process group: 1 when that group is not the process's
 * own, else 0. Otherwise descriptors 0, 1 and 2 are asked in order, with a
 * verdict that starts at 1: one that cannot be examined or is the null
 * device is skipped; one that is not a terminal sets the verdict to 0; a
 * terminal that names its foreground group decides as above, and one that
 * is not this process's controlling terminal (ENOTTY) sets the verdict to
 * 0. The verdict is returned: so 1 also when no standard descriptor could
 * be examined or all are the null device. Never fails. Async-signal-safe. */
int in_background(void);

/* 1 when fd refers to /dev/null, 0 when not, -1 with errno. */
int is_null_device(int fd);

/* Signal-safe twins, for signal handlers and for a forked child before it
 * executes a program: the same word, levels, prefixes and line form, but
 * each line is assembled on the stack and goes out in one write(2) of at
 * most 4096 bytes (a longer message is cut), and the fatal exits leave
 * through exit_now, flushing nothing.
 *
 * To the streams they are async-signal-safe and take no lock: no stream
 * object, no heap, no localtime. Their LF_TIME prefix is the real-time
 * clock shifted by the offset of local time to UTC that the library took
 * at the last log_flags call leaving LF_TIME set or the last buffered
 * line with LF_TIME (log_timestamp); until the next of those, a change of
 * daylight-saving time or of the time zone is not seen
 * (log_flags(log_flags(-1)) refreshes it and changes nothing else).
 *
 * To syslog (the destination, or the diversion of a background process's
 * terminal lines) they call vsyslog, which takes the C library's syslog
 * lock and may use the heap and the time-zone code: safe in a forked child,
 * and in a handler only where the interrupted flow cannot be inside syslog,
 * localtime or the heap. */
void log_error_sigsafe(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_warning_sigsafe(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_notice_sigsafe(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_info_sigsafe(const char *format, ...) ORVANE_PRINTF(1, 2);
void log_debug_sigsafe(const char *format, ...) ORVANE_PRINTF(1, 2);

void vlog_error_sigsafe(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_warning_sigsafe(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_notice_sigsafe(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_info_sigsafe(const char *format, va_list args) ORVANE_PRINTF(1, 0);
void vlog_debug_sigsafe(const char *format, va_list args) ORVANE_PRINTF(1, 0);

__attribute__((noreturn)) void fatal_sigsafe(const char *format, ...) ORVANE_PRINTF(1, 2);
__attribute__((noreturn)) void vfatal_sigsafe(const char *format, va_list args) ORVANE_PRINTF(1, 0);
__attribute__((noreturn)) void fatal_exit_sigsafe(int status, const char *format, ...)
    ORVANE_PRINTF(2, 3);
__attribute__((noreturn)) void vfatal_exit_sigsafe(int status, const char *format, va_list args)
    ORVANE_PRINTF(2, 0);

/* 1 when a logger of level would write anything: the level is on and the
 * destination is not LF_TO_NONE. Async-signal-safe. */
static inline int log_level_enabled(LogFlags level)
{
    LogFlags word = log_flags_view;
    return (word & level) != 0 && (word & LF_DESTINATION) != LF_TO_NONE;
}

/* Takes the arguments of a logger that would write nothing: they are still
 * evaluated, once, and checked against the format. */
static inline ORVANE_PRINTF(1, 2) void log_discard(const char *format, ...)
{
    (void)format;
}

/* A disabled level costs the caller one test of the word and no call. The
 * functions stay callable, by address or as (log_error)(...). */
#define ORVANE_LOG_AT(level, logger, ...)                                                          \
    (log_level_enabled(level) ? (logger)(__VA_ARGS__) : log_discard(__VA_ARGS__))
#define log_error(...) ORVANE_LOG_AT(LF_ERROR, log_error, __VA_ARGS__)
#define log_warning(...) ORVANE_LOG_AT(LF_WARNING, log_warning, __VA_ARGS__)
#define log_notice(...) ORVANE_LOG_AT(LF_NOTICE, log_notice, __VA_ARGS__)
#define log_info(...) ORVANE_LOG_AT(LF_INFO, log_info, __VA_ARGS__)
#define log_debug(...) ORVANE_LOG_AT(LF_DEBUG, log_debug, __VA_ARGS__)
#define log_error_sigsafe(...) ORVANE_LOG_AT(LF_ERROR, log_error_sigsafe, __VA_ARGS__)
#define log_warning_sigsafe(...) ORVANE_LOG_AT(LF_WARNING, log_warning_sigsafe, __VA_ARGS__)
#define log_notice_sigsafe(...) ORVANE_LOG_AT(LF_NOTICE, log_notice_sigsafe, __VA_ARGS__)
#define log_info_sigsafe(...) ORVANE_LOG_AT(LF_INFO, log_info_sigsafe, __VA_ARGS__)
#define log_debug_sigsafe(...) ORVANE_LOG_AT(LF_DEBUG, log_debug_sigsafe, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
