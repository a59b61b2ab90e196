/* SPDX-License-Identifier: MIT */
/* What the launcher needs that C libraries do differently, in one place,
 * so the rest of the launcher has one name for it on every C library.
 * glibc has wrapped close_range since 2.34; musl does not, and goes to
 * syscall() for it, as older glibc does. getdents64 goes to syscall()
 * everywhere: glibc's wrapper (2.30) is that call and nothing more, and
 * musl has none (its LFS64 names went in 1.2.4). The socket that syslog
 * writes to, and how the C library tries to reach it, come last. */
#ifndef ORVANED_LIBC_COMPAT_H
#define ORVANED_LIBC_COMPAT_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

/* One record of getdents64 as the kernel lays it out; d_name ends with a
 * NUL inside the record, whose length is d_reclen. Declared here because
 * musl has no struct dirent64 and glibc's depends on feature macros. */
struct LauncherDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[256];
};
static_assert(offsetof(LauncherDirent64, d_name) == 19, "the kernel's linux_dirent64 layout");

/* close_range(first, ~0U, 0): -1 with errno ENOSYS on a kernel before 5.9
 * (or where the headers do not know the call), EPERM under a filter. */
static inline int launcher_close_range(unsigned first)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return close_range(first, ~0U, 0);
#elif defined(SYS_close_range)
    /* musl, and glibc before 2.34. */
    return static_cast<int>(syscall(SYS_close_range, first, ~0U, 0));
#else
    (void)first;
    errno = ENOSYS;
    return -1;
#endif
}

/* getdents64 into buffer: the bytes filled, 0 at the end, -1 with errno.
 * The system call on every C library: glibc's wrapper is that call too,
 * and musl has none. */
static inline ssize_t launcher_getdents64(int fd, void *buffer, size_t size)
{
    return static_cast<ssize_t>(syscall(SYS_getdents64, fd, buffer, size));
}

/* The socket of the C library's syslog, and the socket types its openlog
 * tries there, in order: glibc takes a datagram socket and, where the
 * listener is a stream one, a stream socket; musl has a datagram socket
 * alone, so a listener of streams never hears from it. Both name the path
 * _PATH_LOG in <syslog.h>. musl names itself by no macro: a C library that
 * is not glibc is taken to try what musl tries. */
#define LAUNCHER_SYSLOG_PATH _PATH_LOG
#if defined(__GLIBC__) && !defined(__UCLIBC__)
static constexpr int launcher_syslog_socket_types[] = {SOCK_DGRAM, SOCK_STREAM};
#else
static constexpr int launcher_syslog_socket_types[] = {SOCK_DGRAM};
#endif

#endif
