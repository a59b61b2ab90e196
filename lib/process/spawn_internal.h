/* Splitting a command string into an argument vector. pspawn counts the
 * words before the child starts, and the child splits its copy of the line
 * in room that pspawn prepared for it, so these allocate nothing and are
 * async-signal-safe. */
#ifndef ORVANE_PROCESS_SPAWN_INTERNAL_H
#define ORVANE_PROCESS_SPAWN_INTERNAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number of words in text: maximal runs of characters that isspace
 * does not classify as white space. */
size_t spawn_count_words(const char *text);

/* Overwrites every white-space character of text with a terminator and
 * stores the start of each word in vector, in order, followed by a null
 * pointer. vector has room for capacity pointers (capacity >= 1); words
 * beyond capacity - 1 are not recorded. Returns the number recorded. */
size_t spawn_split_words(char *text, char **vector, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
