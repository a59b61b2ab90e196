/* SPDX-License-Identifier: MIT */
/* Adds one to the decimal count that a file holds, as one step: the new
 * count goes into a companion beside the file, which replaces the file on
 * commit. Readers see the old or the new count, never a half-written one;
 * two rewriters of one file never run at once (the second fails with
 * EWOULDBLOCK); an interrupted run leaves the file as it was.
 *
 *   commit_counter FILE [--discard]
 */
#define _POSIX_C_SOURCE 200809L
#include <orvane-support/files/commit_file.h>
#include <orvane-support/files/timed_io.h>
#include <orvane-support/log/log.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--discard") != 0))
        fatal_exit(2, "usage: commit_counter FILE [--discard]");

    /* The file must exist; it stays locked until commit_close. */
    CommitFile *file = commit_open(argv[1]);
    if (file == NULL)
        fatal("commit_open(%s) failed with %d", argv[1], errno);

    /* The old content, through the target's descriptor. */
    char old[32] = "";
    int64_t got = read_some_timed(file->target_fd, old, sizeof old - 1, 5);
    if (got < 0) {
        int error = errno;
        commit_close(file, 0);
        fatal("reading %s failed with %d", argv[1], error);
    }
    old[got] = '\0';
    unsigned long long count = strtoull(old, NULL, 10);

    /* The new content, through the companion's descriptor. */
    char new_text[32];
    int length = snprintf(new_text, sizeof new_text, "%llu\n", count + 1);
    if (write_all_timed(file->companion_fd, new_text, (uint64_t)length, 5) != length) {
        int error = errno;
        commit_close(file, 0);
        fatal("writing the companion %s failed with %d", file->companion_path, error);
    }

    /* Both descriptors belong to the handle: commit_close closes them. */
    int commit = argc == 2;
    if (commit_close(file, commit ? CF_COMMIT : 0) != 0)
        fatal("commit_close failed with %d", errno);
    if (commit)
        log_notice("%s: %llu -> %llu", argv[1], count, count + 1);
    else
        log_notice("%s: stays %llu, %llu discarded", argv[1], count, count + 1);
    return 0;
}
