/* The launcher's own pieces, shared between its start-up and its supervision. */
#ifndef ORVANED_LAUNCHER_H
#define ORVANED_LAUNCHER_H

/* The syslog identity: argv[0] after its last "/", or default_name when
 * there is no argument vector. */
const char *launcher_identity(int argc, char *const argv[], const char *default_name);

/* Closes every descriptor above 2, whatever the caller left open. */
void close_inherited_descriptors(void);

/* Notes the mode, empties the child record, installs the handlers and
 * unblocks their signals. */
void supervision_setup(void);

/* fatal() for the launcher's own failures. The message is written with
 * SIGPIPE blocked, so a broken standard error cannot hand the end to the
 * relay handler (status 0); and when the log goes to syslog but its socket
 * cannot be reached, it goes to the standard streams instead of being lost. */
__attribute__((noreturn, format(printf, 1, 2))) void launcher_fatal(const char *format, ...);

/* Claims the pid file, starts the engine and watches or hands over.
 * Never returns. */
__attribute__((noreturn)) void supervise(int argc, char *argv[]);

#endif
