/* SPDX-License-Identifier: MIT */
/* The launcher's own pieces, shared between its start-up and its supervision. */
#ifndef ORVANED_LAUNCHER_H
#define ORVANED_LAUNCHER_H

#include <limits.h>

/* The syslog identity: argv[0] after its last "/", or default_name when
 * there is no argument vector. */
const char *launcher_identity(int argc, char *const argv[], const char *default_name);

/* Closes every descriptor above 2, whatever the caller left open. */
void close_inherited_descriptors(void);

/* Finds the program name along the absolute elements of PATH, or of the C
 * library's default path when PATH is unset; empty and relative elements
 * are passed over, never standing for the working directory. An element
 * holds it when it has a regular file of that name that the effective ids
 * may execute. A name with a "/" is taken as it is. Returns 0 with the
 * full path in result, or -1 with errno: ENOENT when no element has an
 * entry of that name (or the name is empty), EACCES when the entries found
 * may not be executed or are no regular files. */
int find_engine(const char *name, char result[PATH_MAX]);

/* Notes the mode, empties the child record and blocks the signals that
 * supervision takes synchronously from here on. Ends the launcher with 1
 * when they cannot be blocked. */
void supervision_setup(void);

/* Acts on every supervised signal that is pending, without waiting: before
 * the engine exists a stop request ends the launcher (0 when another
 * process sent it, 1 when the launcher brought it on itself or the kernel
 * raised it); SIGCHLD reaps. Returns once none is pending. */
void take_pending_signals(void);

/* fatal() for the launcher's own failures. The message is written with
 * SIGPIPE blocked, so a broken standard error cannot end the launcher by
 * the signal instead of with status 1; and when the log goes to syslog but
 * its socket cannot be reached, it goes to the standard streams instead of
 * being lost. */
__attribute__((noreturn, format(printf, 1, 2))) void launcher_fatal(const char *format, ...);

/* log_notice() with the same way to the standard streams where syslog
 * cannot be reached. */
__attribute__((format(printf, 1, 2))) void launcher_notice(const char *format, ...);

/* Claims the pid file, starts the engine and watches or hands over.
 * Never returns. */
__attribute__((noreturn)) void supervise(int argc, char *argv[]);

#endif
