/* The descriptors a caller leaves open: an init script's lock, a terminal of
 * its own, a pipe it reads from. None of them may stay with the launcher or
 * reach the engine for the engine's whole life. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher.h"

static int close_from(unsigned first)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return close_range(first, ~0U, 0);
#elif defined(SYS_close_range)
    return static_cast<int>(syscall(SYS_close_range, first, ~0U, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

/* The descriptor a /proc/self/fd entry names; -1 for "." and "..". */
static int descriptor_of(const char *name)
{
    if (*name == '\0')
        return -1;
    int fd = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9')
            return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

void close_inherited_descriptors(void)
{
    if (close_from(3) == 0)
        return;
    /* Older kernels (ENOSYS) and seccomp filters (EPERM) refuse close_range:
     * close what the descriptor table holds instead of trying every number
     * up to the limit. The listing goes on from its offset, so closing
     * entries it has already returned is safe; its own descriptor stays
     * open until the end. */
    int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    alignas(struct dirent64) char entries[4096];
    for (;;) {
        ssize_t size = getdents64(listing, entries, sizeof entries);
        if (size <= 0)
            break;
        for (ssize_t at = 0; at < size;) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            int fd = descriptor_of(entry->d_name);
            if (fd > 2 && fd != listing)
                close(fd);
            at += entry->d_reclen;
        }
    }
    close(listing);
}
