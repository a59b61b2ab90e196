/* SPDX-License-Identifier: MIT */
/* What pspawn shares with the project's own programs and tests but not
 * with the library's callers: the splitting of a command string, and the
 * start of a program its caller looked up itself. */
#ifndef ORVANE_PROCESS_SPAWN_INTERNAL_H
#define ORVANE_PROCESS_SPAWN_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "process/spawn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* pspawn counts the words before the child starts, and the child splits
 * its copy of the line in room that pspawn prepared for it, so these two
 * allocate nothing and are async-signal-safe. */

/* The number of words in text: maximal runs of characters that isspace
 * does not classify as white space. */
size_t spawn_count_words(const char *text);

/* Overwrites every white-space character of text with a terminator and
 * stores the start of each word in vector, in order, followed by a null
 * pointer. vector has room for capacity pointers (capacity >= 1); words
 * beyond capacity - 1 are not recorded. Returns the number recorded. */
size_t spawn_split_words(char *text, char **vector, size_t capacity);

/* pspawn(child, flags | SPAWN_ARGV, [fds,] name, argv) for a program that
 * the caller found itself: the child executes path (which names a file;
 * no PATH search), and its messages name the program as name, "execvp(name)
 * failed with %d" included, with the same exit statuses. Everything else,
 * the results and the errno values included, is pspawn's; fds is read only
 * with a *_FD flag. EINVAL also for SPAWN_CALL, SPAWN_COMMAND_LINE, or a
 * null path or name. For the launcher, whose look-up of the engine follows
 * rules of its own. */
int spawn_found_program(ChildProcess *child, uint32_t flags, const int *fds, const char *path,
                        const char *name, char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
