/* The launcher's own pieces, shared between its start-up and its supervision. */
#ifndef ORVANED_LAUNCHER_H
#define ORVANED_LAUNCHER_H

/* The syslog identity: argv[0] after its last "/", or default_name when
 * there is no argument vector. */
const char *launcher_identity(int argc, char *const argv[], const char *default_name);

/* Notes the mode, empties the child record and installs the handlers. */
void supervision_setup(void);

/* Claims the pid file, starts the engine and watches or hands over.
 * Never returns. */
__attribute__((noreturn)) void supervise(int argc, char *argv[]);

#endif
