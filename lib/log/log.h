/* Leveled logging to the standard streams, to syslog or nowhere, with fatal
 * exits; and a signal-safe twin for signal handlers and forked children. */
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

/* -1 returns the word; any other value is merged into it and the previous
 * word is returned, or -1 with EINVAL for a rejected value. */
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

/* Writes the local time as "%F %T" into buffer (at least 64 bytes). */
char *log_timestamp(char *buffer);

/* 1 when stream output would land on a terminal whose foreground this
 * process does not hold, else 0. */
int in_background(void);

/* 1 when fd refers to /dev/null, 0 when not, -1 with errno. */
int is_null_device(int fd);

/* Signal-safe twins: each line goes out in one write(2) of at most 4096
 * bytes; the fatal exits leave through exit_now. */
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
