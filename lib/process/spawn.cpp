/* Child spawning: fork, give the child's standard descriptors the null
 * device, descriptors of the caller or new pipes, then execute a program or
 * call a function. Everything after the fork runs in the child on its own
 * stack, without heap memory, and leaves only through exec, exit or the
 * signal-safe fatal exits. */
#include "process/spawn.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log/log.h"
#include "process/environment.h"
#include "process/signals.h"
#include "process/spawn_internal.h"

static int is_blank(char c)
{
    return isspace(static_cast<unsigned char>(c));
}

size_t spawn_count_words(const char *text)
{
    size_t words = 0;
    int in_word = 0;
    for (; *text; ++text) {
        if (is_blank(*text)) {
            in_word = 0;
        } else if (!in_word) {
            in_word = 1;
            ++words;
        }
    }
    return words;
}

size_t spawn_split_words(char *text, char **vector, size_t capacity)
{
    size_t words = 0;
    int in_word = 0;
    for (; *text; ++text) {
        if (is_blank(*text)) {
            *text = '\0';
            in_word = 0;
        } else if (!in_word) {
            in_word = 1;
            if (words + 1 < capacity)
                vector[words++] = text;
        }
    }
    vector[words] = nullptr;
    return words;
}

namespace {

const uint32_t excluded_pairs[] = {
    SPAWN_STDIN_FD | SPAWN_STDIN_PIPE,
    SPAWN_STDOUT_FD | SPAWN_STDOUT_PIPE,
    SPAWN_STDERR_FD | SPAWN_STDERR_PIPE,
    SPAWN_COMMAND_LINE | SPAWN_ARGV,
};

const uint32_t fd_flag[3] = {SPAWN_STDIN_FD, SPAWN_STDOUT_FD, SPAWN_STDERR_FD};
const uint32_t pipe_flag[3] = {SPAWN_STDIN_PIPE, SPAWN_STDOUT_PIPE, SPAWN_STDERR_PIPE};

/* What the parent took from its variable arguments. */
struct SpawnRequest {
    uint32_t flags;
    const int *fds;
    const char *program;
    SpawnFunction function;
    const void *argument; /* command string, vector, call argument or first list element */
    int pipes[3][2];      /* per standard stream: read end, write end */
};

/* The end of stream's pipe that the child keeps, and the one the parent keeps. */
inline int child_end(const SpawnRequest *r, int stream)
{
    return r->pipes[stream][stream == 0 ? 0 : 1];
}

inline int parent_end(const SpawnRequest *r, int stream)
{
    return r->pipes[stream][stream == 0 ? 1 : 0];
}

inline int is_null_target(uint32_t flags, int stream)
{
    return !(flags & (fd_flag[stream] | pipe_flag[stream]));
}

inline int is_given(const SpawnRequest *r, int stream)
{
    return (r->flags & fd_flag[stream]) && r->fds[stream] != stream;
}

int request_valid(const SpawnRequest *r)
{
    if (r->flags & (SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD)) {
        if (!r->fds)
            return 0;
        /* A standard number other than the stream's own would be clobbered
         * by the child's own duplications. */
        for (int stream = 0; stream < 3; ++stream)
            if (is_given(r, stream) && r->fds[stream] < 3)
                return 0;
    }
    if (r->flags & SPAWN_CALL)
        return r->function != nullptr;
    if (r->flags & SPAWN_COMMAND_LINE) {
        const char *line = static_cast<const char *>(r->argument);
        return line && (r->program || spawn_count_words(line) > 0);
    }
    if (r->flags & SPAWN_ARGV) {
        char *const *vector = static_cast<char *const *>(r->argument);
        return vector && (r->program || vector[0]);
    }
    return r->argument != nullptr;
}

/* From here on everything runs in the child between fork and exec. It uses
 * system calls and the signal-safe fatal exits only, and no heap; the one
 * exception is the locale flag, which edits the environment with setenv and
 * unsetenv. */

/* Moves fd out of the way of the standard descriptors, preferably above
 * every descriptor of the caller's triple so that an entry the caller had
 * left closed cannot come to name it. */
int lift(int fd, int floor)
{
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (moved == -1 && floor > 3)
        moved = fcntl(fd, F_DUPFD_CLOEXEC, 3); /* floor beyond RLIMIT_NOFILE */
    if (moved == -1)
        fatal_sigsafe("fcntl(%d, F_DUPFD_CLOEXEC) failed with %d", fd, errno);
    close(fd);
    return moved;
}

void duplicate(int source, int target)
{
    if (dup2(source, target) == -1) {
        int error = errno;
        switch (target) {
        case 0:
            fatal_sigsafe("dup2(%d, 0) failed with %d", source, error);
        case 1:
            fatal_sigsafe("dup2(%d, 1) failed with %d", source, error);
        default:
            fatal_sigsafe("dup2(%d, 2) failed with %d", source, error);
        }
    }
}

/* Puts the null device, the caller's descriptors and the pipes on 0, 1 and
 * 2. Descriptors that pipe2 or open placed on a standard number because the
 * parent had it closed are first moved away unless they already sit where
 * they belong, so that every standard descriptor ends up exactly as the
 * flags ask and nothing else stays open. */
void arrange_descriptors(SpawnRequest *r)
{
    const uint32_t flags = r->flags;
    int floor = 3;
    for (int stream = 0; stream < 3; ++stream)
        if (is_given(r, stream) && r->fds[stream] >= floor)
            floor = r->fds[stream] + 1;

    for (int stream = 0; stream < 3; ++stream) {
        if (!(flags & pipe_flag[stream]))
            continue;
        close(parent_end(r, stream));
        int end = child_end(r, stream);
        if (end < 3 && end != stream)
            r->pipes[stream][stream == 0 ? 0 : 1] = lift(end, floor);
    }

    if (is_null_target(flags, 0) || is_null_target(flags, 1) || is_null_target(flags, 2)) {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            if (null_fd < 3 && !is_null_target(flags, null_fd))
                null_fd = lift(null_fd, floor);
            for (int stream = 0; stream < 3; ++stream) {
                if (!is_null_target(flags, stream))
                    continue;
                /* Unchecked: a failure leaves the stream as inherited, as a
                 * failed open would. */
                if (stream == null_fd)
                    fcntl(null_fd, F_SETFD, 0);
                else
                    dup2(null_fd, stream);
            }
            if (null_fd >= 3)
                close(null_fd);
        }
    }

    /* A descriptor given for several streams is closed after its last use. */
    const int in = r->fds ? r->fds[0] : -1;
    const int out = r->fds ? r->fds[1] : -1;
    const int err = r->fds ? r->fds[2] : -1;
    if (is_given(r, 0)) {
        duplicate(in, 0);
        if (!(is_given(r, 1) && out == in) && !(is_given(r, 2) && err == in))
            close(in);
    }
    if (is_given(r, 1)) {
        duplicate(out, 1);
        if (!(is_given(r, 2) && err == out))
            close(out);
    }
    if (is_given(r, 2)) {
        duplicate(err, 2);
        close(err);
    }

    for (int stream = 0; stream < 3; ++stream) {
        if (!(flags & pipe_flag[stream]))
            continue;
        int end = child_end(r, stream);
        if (end == stream) {
            /* dup2 onto itself would keep the close-on-exec flag. Cannot
             * fail on a descriptor known to be open. */
            fcntl(end, F_SETFD, 0);
        } else {
            duplicate(end, stream);
            close(end);
        }
    }
}

[[noreturn]] void exec_with(const char *program, char *const *vector)
{
    const char *name = program ? program : vector[0];
    execvp(name, vector);
    int error = errno;
    fatal_exit_sigsafe(error == ENOENT ? 69 : 71, "execvp(%s) failed with %d", name, error);
}

[[noreturn]] void run_child(SpawnRequest *r, va_list *rest)
{
    const uint32_t flags = r->flags;
    reset_all_signals();
    if (flags & SPAWN_DROP_PRIVILEGES)
        set_privilege(PRIV_DROP_PERMANENT); /* the program runs either way */
    if (flags & SPAWN_SETSID)
        setsid(); /* fails only for a group leader, which keeps its session */
    if (flags & SPAWN_POSIX_LOCALE) {
        /* Best effort: a failure leaves the inherited value. */
        setenv("LANG", "POSIX", 1);
        unsetenv("LC_COLLATE");
        unsetenv("LC_CTYPE");
        unsetenv("LC_MONETARY");
        unsetenv("LC_NUMERIC");
        unsetenv("LC_TIME");
        unsetenv("LC_MESSAGES");
    }
    arrange_descriptors(r);

    if (flags & SPAWN_CALL)
        exit(r->function(const_cast<void *>(r->argument)));

    if (flags & SPAWN_COMMAND_LINE) {
        const char *line = static_cast<const char *>(r->argument);
        size_t length = strlen(line);
        char copy[length + 1];
        memcpy(copy, line, length + 1);
        size_t words = spawn_count_words(copy);
        char *vector[words + 1];
        spawn_split_words(copy, vector, words + 1);
        exec_with(r->program, vector);
    }
    if (flags & SPAWN_ARGV)
        exec_with(r->program, static_cast<char *const *>(r->argument));

    va_list counting;
    va_copy(counting, *rest);
    size_t count = 1;
    while (va_arg(counting, const char *))
        ++count;
    va_end(counting);
    char *vector[count + 1];
    vector[0] = const_cast<char *>(static_cast<const char *>(r->argument));
    for (size_t i = 1; i <= count; ++i)
        vector[i] = va_arg(*rest, char *);
    exec_with(r->program, vector);
}

}  // namespace

int pspawn(ChildProcess *child, uint32_t flags, ...)
{
    for (uint32_t pair : excluded_pairs) {
        if ((flags & pair) == pair) {
            errno = EINVAL;
            return -1;
        }
    }
    if (!child) {
        errno = EINVAL;
        return -1;
    }

    SpawnRequest r;
    r.flags = flags;
    r.fds = nullptr;
    r.program = nullptr;
    r.function = nullptr;
    for (auto &ends : r.pipes)
        ends[0] = ends[1] = -1;

    va_list args;
    va_start(args, flags);
    if (flags & (SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD))
        r.fds = va_arg(args, const int *);
    if (flags & SPAWN_CALL)
        r.function = va_arg(args, SpawnFunction);
    else
        r.program = va_arg(args, const char *);
    r.argument = va_arg(args, const void *);
    if (!request_valid(&r)) {
        va_end(args);
        errno = EINVAL;
        return -1;
    }

    child->pid = -1;
    child->stdin_stream = nullptr;
    child->stdout_stream = nullptr;
    child->stderr_stream = nullptr;
    FILE **streams[3] = {&child->stdin_stream, &child->stdout_stream, &child->stderr_stream};

    for (int stream = 0; stream < 3; ++stream) {
        if (!(flags & pipe_flag[stream]))
            continue;
        /* Close-on-exec on both ends: a later child must not inherit this
         * one's pipe, or this child never sees end of file. */
        if (pipe2(r.pipes[stream], O_CLOEXEC) == -1)
            goto fail;
        *streams[stream] = fdopen(parent_end(&r, stream), stream == 0 ? "w" : "r");
        if (!*streams[stream])
            goto fail;
    }

    fflush(stdout);
    child->pid = fork();
    if (child->pid == -1)
        goto fail;
    if (child->pid == 0)
        run_child(&r, &args);

    for (int stream = 0; stream < 3; ++stream)
        if (flags & pipe_flag[stream])
            close(child_end(&r, stream));
    va_end(args);
    return 0;

fail : {
    int error = errno;
    for (int stream = 0; stream < 3; ++stream) {
        if (*streams[stream]) {
            fclose(*streams[stream]);
            r.pipes[stream][stream == 0 ? 1 : 0] = -1;
        }
        for (int end = 0; end < 2; ++end)
            if (r.pipes[stream][end] != -1)
                close(r.pipes[stream][end]);
    }
    va_end(args);
    errno = error;
    return -1;
}
}
