/* Reads and writes that never wait in the kernel and give up after a
 * time-out, in whole seconds, without progress. */
#ifndef ORVANE_FILES_TIMED_IO_H
#define ORVANE_FILES_TIMED_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* timeout: seconds without progress; 0 never waits, TIMED_IO_FOREVER never
 * gives up. */
enum { TIMED_IO_FOREVER = 0xFFFFFFFFu };

int64_t read_all_timed(int fd, void *buffer, uint64_t count, uint32_t timeout);
int64_t write_all_timed(int fd, const void *buffer, uint64_t count, uint32_t timeout);
int64_t read_some_timed(int fd, void *buffer, uint64_t count, uint32_t timeout);
int64_t write_some_timed(int fd, const void *buffer, uint64_t count, uint32_t timeout);

#ifdef __cplusplus
}
#endif

#endif
