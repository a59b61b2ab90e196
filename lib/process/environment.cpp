/* Process-environment helpers: the signal-blocking bracket, token lists,
 * millisecond sleeps, standard-descriptor redirection, the terminal's
 * foreground group and the effective-user-id switch. Everything here except
 * set_privilege's cache is stateless; the full signal set is built once and
 * shared with the signal groups. */
#include "process/environment.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "process/signals_internal.h"

/* Filled completely before the flag is set, so a first use that a handler
 * interrupts at worst builds the same set twice. */
static sigset_t full_set;
static volatile sig_atomic_t full_set_built = 0;

const sigset_t *full_signal_set(void)
{
    if (!full_set_built) {
        sigfillset(&full_set);
        __atomic_signal_fence(__ATOMIC_RELEASE);
        full_set_built = 1;
    }
    return &full_set;
}

int block_signal_set(const sigset_t *set, sigset_t *saved)
{
    if (sigprocmask(SIG_BLOCK, set, saved) == 0)
        return 0;
    int error = errno;
    sigprocmask(SIG_BLOCK, nullptr, saved);
    errno = error;
    return -1;
}

int block_all_signals(sigset_t *saved)
{
    return block_signal_set(full_signal_set(), saved);
}

int restore_signal_mask(const sigset_t *saved)
{
    return sigprocmask(SIG_SETMASK, saved, nullptr);
}

/* By hand rather than strspn and strcspn: the lists are short, and the C
 * library's versions touch tables that a launcher would otherwise never
 * page in. */
static bool is_separator(char c, const char *separators)
{
    for (; *separators != '\0'; ++separators) {
        if (*separators == c)
            return true;
    }
    return false;
}

const char *find_token(const char *list, const char *separators, const char *token,
                       const char **end)
{
    if (list == nullptr)
        return nullptr;
    if (token == nullptr || token[0] == '\0') {
        if (end != nullptr)
            *end = list + strlen(list);
        return list;
    }
    if (separators == nullptr)
        separators = ":";
    size_t token_length = strlen(token);

    const char *p = list;
    for (;;) {
        while (*p != '\0' && is_separator(*p, separators))
            ++p;
        if (*p == '\0')
            return nullptr;
        const char *item = p;
        while (*p != '\0' && !is_separator(*p, separators))
            ++p;
        /* The comparison stays inside the item: an item shorter than the
         * token never matches by borrowing characters from the next one. */
        if (static_cast<size_t>(p - item) >= token_length &&
            memcmp(item, token, token_length) == 0) {
            if (end != nullptr)
                *end = p;
            return item + token_length;
        }
    }
}

const char *env_has_token(const char *name, const char *separators, const char *token,
                          const char **end)
{
    if (name == nullptr)
        return nullptr;
    const char *value = getenv(name);
    if (value == nullptr)
        return nullptr;
    return find_token(value, separators, token, end);
}

void sleep_ms(int64_t ms)
{
    if (ms == 0)
        return;
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(ms / 1000);
    remaining.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    /* A negative request fails with EINVAL at once, which ends the sleep. */
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

int redirect_fd(int target, int source, int flags)
{
    int saved = -1;
    if (flags & REDIRECT_SAVE) {
        saved = dup(target);
        if (saved == -1)
            return -1;
    }
    if (dup2(source, target) == -1) {
        int error = errno;
        if (saved != -1)
            close(saved);
        errno = error;
        return -1;
    }
    /* A source that already is the target stays open: closing it would
     * undo the redirection just made. */
    if ((flags & REDIRECT_CLOSE) && source != target)
        close(source);
    return (flags & REDIRECT_SAVE) ? saved : target;
}

int redirect_std_fds(int saved[3], int in, int out, int err)
{
    int source[3] = {-1, -1, -1};
    int flags[3] = {0, 0, 0};

    if (in != -1) {
        source[0] = in;
        flags[0] = REDIRECT_CLOSE;
    }
    if (out != -1) {
        if (out == in) {
            source[1] = 0;
        } else {
            source[1] = out;
            flags[1] = REDIRECT_CLOSE;
        }
    }
    if (err != -1) {
        if (err == in) {
            source[2] = 0;
        } else if (err == out) {
            source[2] = 1;
        } else {
            source[2] = err;
            flags[2] = REDIRECT_CLOSE;
        }
    }

    int failure = 0;
    for (int fd = 0; fd < 3; ++fd) {
        int result = -1;
        if (source[fd] != -1) {
            result = redirect_fd(fd, source[fd], flags[fd] | (saved ? REDIRECT_SAVE : 0));
            if (result == -1) {
                failure = errno;
                if ((flags[fd] & REDIRECT_CLOSE) && source[fd] != fd)
                    close(source[fd]);
            }
        }
        if (saved != nullptr)
            saved[fd] = result;
    }
    if (failure == 0)
        return 0;

    if (saved != nullptr) {
        for (int fd = 0; fd < 3; ++fd) {
            if (saved[fd] != -1)
                redirect_fd(fd, saved[fd], REDIRECT_CLOSE);
        }
    }
    errno = failure;
    return -1;
}

/* Moves this process into the foreground group of the terminal on fd. */
static int join_foreground_of(int fd)
{
    pid_t group = tcgetpgrp(fd);
    if (group == -1)
        return -1;
    return setpgid(getpid(), group);
}

int join_terminal_foreground(void)
{
    char name[L_ctermid];
    if (ctermid(name) != nullptr && name[0] != '\0') {
        int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd != -1) {
            int result = join_foreground_of(fd);
            int error = errno;
            close(fd);
            errno = error;
            return result;
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (isatty(fd))
            return join_foreground_of(fd);
    }
    errno = ENOTTY;
    return -1;
}

/* The ids at the first call; the real-id slot at -1 means not recorded. */
static uid_t recorded_euid = static_cast<uid_t>(-1);
static uid_t recorded_ruid = static_cast<uid_t>(-1);

int set_privilege(int mode)
{
    sigset_t saved;
    block_all_signals(&saved);

    bool read_now = false;
    if (recorded_ruid == static_cast<uid_t>(-1)) {
        recorded_euid = geteuid();
        recorded_ruid = getuid();
        read_now = true;
    }

    int result;
    switch (mode) {
    case PRIV_DROP:
        /* Ids read just now and equal: the effective id is the real one
         * already (a program that is not set-user-ID), nothing to change. */
        result = read_now && recorded_euid == recorded_ruid ? 0 : seteuid(recorded_ruid);
        break;
    case PRIV_RESTORE:
        result = seteuid(recorded_euid);
        break;
    case PRIV_DROP_PERMANENT:
        /* Back to the recorded id first, so that a root-owned program may
         * set every id. setresuid rather than setuid: without root, setuid
         * would leave the saved id privileged and the drop undoable. */
        seteuid(recorded_euid);
        recorded_euid = recorded_ruid;
        result = setresuid(recorded_ruid, recorded_ruid, recorded_ruid);
        break;
    default:
        errno = EINVAL;
        result = -1;
        break;
    }

    int error = errno;
    restore_signal_mask(&saved);
    errno = error;
    return result;
}
