/* SPDX-License-Identifier: MIT */
/* Child spawning: give the child's standard descriptors the null device,
 * descriptors of the caller or new pipes, then execute a program or call a
 * function.
 *
 * A request whose child only resets its signals, maybe starts a session or
 * asks for the parent-death signal, arranges descriptors and executes a
 * program runs in a child that shares the parent's memory until its exec
 * (clone with CLONE_VM | CLONE_VFORK, on a stack of its own), which spares
 * copying the parent's page tables. Such a child makes system calls on
 * memory the parent prepared and writes nothing of the parent's but the
 * failure record below and errno. Every other request, and the report of
 * any failure before the exec, takes an ordinary forked child. A child of
 * either kind allocates nothing for its set-up, but for the copy of the
 * environment that setenv makes for SPAWN_POSIX_LOCALE in a forked child,
 * and leaves only through exec, exit (SPAWN_CALL) or the signal-safe fatal
 * exits. */
#include "process/spawn.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "process/environment.h"
#include "process/signals.h"
#include "process/signals_internal.h"
#include "process/stream_buffer_internal.h"
#include "process/spawn_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define SPAWN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPAWN_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef SPAWN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

static int is_blank(char c)
{
    return isspace(static_cast<unsigned char>(c));
}

/* The end of the word that starts at text. */
template <typename Char>
static Char *word_end(Char *text)
{
    while (*text && !is_blank(*text))
        ++text;
    return text;
}

size_t spawn_count_words(const char *text)
{
    size_t words = 0;
    while (*text) {
        if (is_blank(*text)) {
            ++text;
        } else {
            ++words;
            text = word_end(text);
        }
    }
    return words;
}

size_t spawn_split_words(char *text, char **vector, size_t capacity)
{
    size_t words = 0;
    while (*text) {
        if (is_blank(*text)) {
            *text++ = '\0';
        } else {
            if (words + 1 < capacity)
                vector[words++] = text;
            text = word_end(text);
        }
    }
    vector[words] = nullptr;
    return words;
}

namespace {

/* The stack of a child in the parent's memory, beyond what its vector and
 * command line need: its own frames and execvp's path buffer, with room for
 * the deeper frames of a sanitizer build. */
constexpr size_t SHARED_STACK_BASE = 64 * 1024;

/* Slots on the parent's stack for an argument list with its terminator;
 * a longer list is copied into allocated memory. */
constexpr size_t SHORT_LIST = 32;

/* What a child sharing the parent's memory must not do: call a function of
 * the caller, edit the environment, write the privilege state. */
constexpr uint32_t NEEDS_OWN_MEMORY = SPAWN_CALL | SPAWN_POSIX_LOCALE | SPAWN_DROP_PRIVILEGES;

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
    char *const *vector;  /* SPAWN_ARGV's vector, or the argument list gathered by the parent */
    int pipes[3][2];      /* per standard stream: read end, write end */
    /* A command line to split: its strlen and word count, and the room the
     * parent prepares for the child's copy of it and its vector. */
    size_t line_length;
    size_t line_words;
    void *line_room;
    pid_t parent; /* SPAWN_PARENT_DEATH_KILL: the caller, whom the child checks for */
    /* A program the caller found itself: executed at this path, named in
     * messages as program. Null: program (or the vector's first element)
     * is looked up along PATH. */
    const char *exec_path;
};

/* The step of a child that failed before its program ran, for its report. */
enum ChildStep { STEP_NONE, STEP_DROP, STEP_MOVE, STEP_DUP2, STEP_PARENT_DEATH, STEP_EXEC };

struct SetupFailure {
    ChildStep step;
    int source; /* the descriptor moved or duplicated */
    int target; /* dup2's target */
    int error;
    const char *program; /* the name execvp was given */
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

inline int forms_list(uint32_t flags)
{
    return !(flags & (SPAWN_CALL | SPAWN_COMMAND_LINE | SPAWN_ARGV));
}

/* With SPAWN_CALL the argument is the function's, whatever else is set. */
inline int splits_command_line(uint32_t flags)
{
    return (flags & (SPAWN_CALL | SPAWN_COMMAND_LINE)) == SPAWN_COMMAND_LINE;
}

/* The vector first, so that it starts where the room is aligned, then the
 * copy of the line. */
size_t line_room_size(const SpawnRequest *r)
{
    return (r->line_words + 1) * sizeof(char *) + r->line_length + 1;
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
    if (r->flags & SPAWN_COMMAND_LINE)
        return r->argument && (r->program || r->line_words > 0);
    if (r->flags & SPAWN_ARGV) {
        char *const *vector = static_cast<char *const *>(r->argument);
        return vector && (r->program || vector[0]);
    }
    return r->argument != nullptr;
}

/* From here on to the parent's own code everything runs in a child between
 * its start and its exec, in a child of its own or in one that shares the
 * parent's memory: system calls on the child's stack and on what the
 * parent prepared. The steps record a failure instead of reporting it; only
 * a child whose memory is its own reports, through the signal-safe fatal
 * exits. */

/* Moves fd out of the way of the standard descriptors, preferably above
 * every descriptor of the caller's triple so that an entry the caller had
 * left closed cannot come to name it. */
int lift(int fd, int floor, SetupFailure *failure)
{
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (moved == -1 && floor > 3)
        moved = fcntl(fd, F_DUPFD_CLOEXEC, 3); /* floor beyond RLIMIT_NOFILE */
    if (moved == -1) {
        *failure = SetupFailure{STEP_MOVE, fd, -1, errno, nullptr};
        return -1;
    }
    close(fd);
    return moved;
}

int duplicate(int source, int target, SetupFailure *failure)
{
    if (dup2(source, target) == -1) {
        *failure = SetupFailure{STEP_DUP2, source, target, errno, nullptr};
        return -1;
    }
    return 0;
}

/* Puts the null device, the caller's descriptors and the pipes on 0, 1 and
 * 2. Descriptors that pipe2 or open placed on a standard number because the
 * parent had it closed are first moved away unless they already sit where
 * they belong, so that every standard descriptor ends up exactly as the
 * flags ask and nothing else stays open. The parent's ends of the pipes are
 * closed as descriptors: their streams belong to the parent. Returns 0, or
 * -1 with the failed step in *failure. */
int arrange_descriptors(SpawnRequest *r, SetupFailure *failure)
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
        if (end < 3 && end != stream) {
            end = lift(end, floor, failure);
            if (end == -1)
                return -1;
            r->pipes[stream][stream == 0 ? 0 : 1] = end;
        }
    }

    if (is_null_target(flags, 0) || is_null_target(flags, 1) || is_null_target(flags, 2)) {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            if (null_fd < 3 && !is_null_target(flags, null_fd)) {
                null_fd = lift(null_fd, floor, failure);
                if (null_fd == -1)
                    return -1;
            }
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
        if (duplicate(in, 0, failure) == -1)
            return -1;
        if (!(is_given(r, 1) && out == in) && !(is_given(r, 2) && err == in))
            close(in);
    }
    if (is_given(r, 1)) {
        if (duplicate(out, 1, failure) == -1)
            return -1;
        if (!(is_given(r, 2) && err == out))
            close(out);
    }
    if (is_given(r, 2)) {
        if (duplicate(err, 2, failure) == -1)
            return -1;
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
            if (duplicate(end, stream, failure) == -1)
                return -1;
            close(end);
        }
    }
    return 0;
}

/* SIGKILL to the child once its parent ends. A parent that ended before
 * the prctl has already handed the child to another, which the parent
 * check catches: the kernel would never send the signal then. */
int arm_parent_death(const SpawnRequest *r, SetupFailure *failure)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1) {
        *failure = SetupFailure{STEP_PARENT_DEATH, -1, -1, errno, nullptr};
        return -1;
    }
    if (getppid() != r->parent) {
        *failure = SetupFailure{STEP_PARENT_DEATH, -1, -1, ESRCH, nullptr};
        return -1;
    }
    return 0;
}

[[noreturn]] void report_setup_failure(const SetupFailure *f)
{
    if (f->step == STEP_EXEC)
        fatal_exit_sigsafe(f->error == ENOENT ? 69 : 71, "execvp(%s) failed with %d", f->program,
                           f->error);
    if (f->step == STEP_DROP)
        fatal_sigsafe("setuid(%lu) failed with %d", static_cast<unsigned long>(getuid()), f->error);
    if (f->step == STEP_PARENT_DEATH)
        fatal_sigsafe("prctl(PR_SET_PDEATHSIG) failed with %d", f->error);
    if (f->step == STEP_MOVE)
        fatal_sigsafe("fcntl(%d, F_DUPFD_CLOEXEC) failed with %d", f->source, f->error);
    switch (f->target) {
    case 0:
        fatal_sigsafe("dup2(%d, 0) failed with %d", f->source, f->error);
    case 1:
        fatal_sigsafe("dup2(%d, 1) failed with %d", f->source, f->error);
    default:
        fatal_sigsafe("dup2(%d, 2) failed with %d", f->source, f->error);
    }
}

/* Copies the command line into the room the parent prepared and splits it
 * there; returns the vector. */
char *const *split_in_room(const SpawnRequest *r)
{
    char **vector = static_cast<char **>(r->line_room);
    char *copy = reinterpret_cast<char *>(vector + r->line_words + 1);
    memcpy(copy, r->argument, r->line_length + 1);
    spawn_split_words(copy, vector, r->line_words + 1);
    return vector;
}

/* The vector to execute: the split command line or the one the parent
 * gathered. */
char *const *child_vector(const SpawnRequest *r)
{
    return r->flags & SPAWN_COMMAND_LINE ? split_in_room(r) : r->vector;
}

/* Executes the request's program; returns only when execvp failed. */
SetupFailure exec_program(const SpawnRequest *r, char *const *vector)
{
    const char *name = r->program ? r->program : vector[0];
    execvp(r->exec_path ? r->exec_path : name, vector);
    return SetupFailure{STEP_EXEC, -1, -1, errno, name};
}

/* The steps of either kind of child between its signal reset and its
 * exec, in their defined order. The privilege drop and the environment
 * edit come only with a forked child (NEEDS_OWN_MEMORY): they write
 * process-wide state. Returns 0, or -1 with the failed step in *failure. */
int set_up_child(SpawnRequest *r, SetupFailure *failure)
{
    const uint32_t flags = r->flags;
    /* A child that keeps a privilege it was to give up runs nothing. */
    if ((flags & SPAWN_DROP_PRIVILEGES) && set_privilege(PRIV_DROP_PERMANENT) == -1) {
        *failure = SetupFailure{STEP_DROP, -1, -1, errno, nullptr};
        return -1;
    }
    if (flags & SPAWN_SETSID)
        setsid(); /* fails only for a group leader, which keeps its session */
    /* After the drop and the session: a change of effective id clears it. */
    if ((flags & SPAWN_PARENT_DEATH_KILL) && arm_parent_death(r, failure) == -1)
        return -1;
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
    return arrange_descriptors(r, failure);
}

/* The child of its own: every request, and the report of a shared child's
 * failure. */
[[noreturn]] void run_child(SpawnRequest *r)
{
    reset_all_signals();
    SetupFailure failure;
    if (set_up_child(r, &failure) == -1)
        report_setup_failure(&failure);
    if (r->flags & SPAWN_CALL)
        exit(r->function(const_cast<void *>(r->argument)));
    failure = exec_program(r, child_vector(r));
    report_setup_failure(&failure);
}

/* What the parent prepares for a child that shares its memory. The child
 * writes only failure, and only when its set-up or exec fails; errno is the
 * parent's too, so the record carries the error. */
struct SharedChild {
    const SpawnRequest *request;
    sigset_t no_signals;
    SetupFailure failure;
};

/* Bytes of the stack region of a child in the parent's memory: execvp
 * copies the vector for a script, and a command line is split in room at
 * the top of the region, the rest being the child's stack. */
size_t shared_stack_size(size_t vector_length, size_t line_length, size_t line_words)
{
    const size_t page = static_cast<size_t>(getpagesize());
    size_t bytes = SHARED_STACK_BASE + (vector_length + 2) * sizeof(char *);
    if (line_length > 0)
        bytes += line_length + 1 + 2 * (line_words + 2) * sizeof(char *);
    return (bytes + page - 1) / page * page;
}

/* 1 unless the kernel tells that this child's memory is not its parent's:
 * an emulator (valgrind) may turn the clone into a fork, and such a child
 * reports its failure itself, as a forked child does. The parent found the
 * call allowed just before the clone (kcmp_answers), so a refusal here is
 * the access check between two processes (a caller whose user ids
 * differ), and the child counts as sharing, as the kernel's clone made it. */
int memory_shared_with_parent(void)
{
    enum { KCMP_VM = 1 };
    long order = syscall(SYS_kcmp, static_cast<long>(getpid()), static_cast<long>(getppid()),
                         KCMP_VM, 0L, 0L);
    return order == 0 || order == -1;
}

/* A failure of a child in the parent's memory is recorded for the parent,
 * which has a forked child produce and report it again; a child whose
 * memory is its own reports it at once, as a forked child does. */
int shared_child_failed(SharedChild *shared, const SetupFailure *failure)
{
    if (!memory_shared_with_parent())
        report_setup_failure(failure);
    shared->failure = *failure;
    return 127;
}

/* The child in the parent's memory: it reads what the parent prepared,
 * works on its own stack and leaves by exec or by returning, which ends it.
 * Its only writes of the parent's memory are the failure record and errno.
 * The signal reset is the forked child's but for the empty mask, which the
 * parent prepared: reset_all_signals would build its cached set in the
 * parent's memory. */
int run_shared_child(void *argument)
{
    SharedChild *shared = static_cast<SharedChild *>(argument);
    SpawnRequest r = *shared->request; /* arrange_descriptors renumbers pipe ends */
    reset_signals_to_mask(&shared->no_signals);
    SetupFailure failure;
    if (set_up_child(&r, &failure) == 0)
        failure = exec_program(&r, child_vector(&r));
    return shared_child_failed(shared, &failure);
}

/* Reaps the short-lived child of a failed set-up and takes back the SIGCHLD
 * it raised while signals were blocked, so that the caller's handler is not
 * called for a child it never knew. When another child of the caller has
 * something to report, the signal is queued again with that child's
 * siginfo, as the kernel would have sent it; Linux lets a process queue a
 * kernel si_code to itself. Taken first and queued again, not the other
 * way round: a child that ended between the check and the taking would
 * lose its notification. */
void reap_unseen(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    const struct timespec now = {0, 0};
    if (sigtimedwait(&child_signal, nullptr, &now) != SIGCHLD)
        return; /* none pending: ignored, or already taken */
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int others = waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT);
    if (others == 0 ? info.si_pid == 0 : errno == ECHILD)
        return; /* nothing to report: the notification was the short-lived child's alone */
    if (others == 0 && syscall(SYS_rt_tgsigqueueinfo, static_cast<long>(getpid()),
                               static_cast<long>(syscall(SYS_gettid)), SIGCHLD, &info) == 0)
        return;
    raise(SIGCHLD); /* pending again until the caller's mask lets it through */
}

/* The child of its own; fork's result goes into the record at once. A
 * command line is split in the child's copy of room that the parent
 * prepared: the room of the request, or else a block allocated here for
 * the fork and freed after it. Returns 0, or -1 with errno. */
int start_forked_child(ChildProcess *child, SpawnRequest *r)
{
    void *own_room = nullptr;
    if (splits_command_line(r->flags) && r->line_room == nullptr) {
        own_room = malloc(line_room_size(r));
        if (own_room == nullptr) {
            child->pid = -1;
            errno = ENOMEM;
            return -1;
        }
        r->line_room = own_room;
    }
    child->pid = fork();
    if (child->pid == 0)
        run_child(r);
    if (own_room != nullptr) {
        int error = errno;
        free(own_room);
        r->line_room = nullptr;
        errno = error;
    }
    return child->pid == -1 ? -1 : 0;
}

/* Whether kcmp can compare two processes here. Where a seccomp filter or a
 * kernel without it refuses the call, a child in the parent's memory could
 * not tell whether it shares it, and a fork is the start that never loses
 * a failure. Asked once per process, since the call is slow (microseconds)
 * beside a spawn: a filter that this process installs after its first
 * spawn is not seen here, and its children's kcmp then fails, which they
 * read as sharing, as the kernel's clone gives it. Called with every
 * signal blocked. */
int kcmp_answers(void)
{
    enum { KCMP_VM = 1 };
    static pid_t asked_by = 0;
    static int answers = 0;
    const pid_t self = getpid();
    if (asked_by != self) {
        const int caller_errno = errno;
        answers = syscall(SYS_kcmp, static_cast<long>(self), static_cast<long>(self), KCMP_VM, 0L,
                          0L) == 0;
        errno = caller_errno;
        asked_by = self;
    }
    return answers;
}

/* Starts the child in the parent's memory; a failure before its exec is
 * produced again, reported and ended in a forked child, whose id the record
 * then holds. The caller has blocked all signals, so no handler sees the
 * short-lived child's id in the record, reaps it or hears of it. Returns 0,
 * or -1 with errno. */
int start_shared_child(ChildProcess *child, SpawnRequest *r)
{
    if (!kcmp_answers())
        return start_forked_child(child, r);
    SharedChild shared;
    shared.request = r;
    sigemptyset(&shared.no_signals);
    shared.failure.step = STEP_NONE;
    size_t vector_length = 0;
    if (!(r->flags & SPAWN_COMMAND_LINE)) {
        while (r->vector[vector_length] != nullptr)
            ++vector_length;
    }

    const size_t guard = static_cast<size_t>(getpagesize());
    const size_t stack_size = shared_stack_size(vector_length, r->line_length, r->line_words);
    void *mapping = mmap(nullptr, guard + stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return start_forked_child(child, r); /* a fork needs no stack of its own */
    /* Below the stack: an overflow faults instead of writing other memory.
     * Should the protection fail, the stack is still far larger than the
     * child's work. */
    mprotect(mapping, guard, PROT_NONE);
    char *stack_top = static_cast<char *>(mapping) + guard + stack_size;
    if (r->flags & SPAWN_COMMAND_LINE) {
        /* Rounded so that the stack below it keeps its alignment. */
        stack_top -= (line_room_size(r) + 15) / 16 * 16;
        r->line_room = stack_top;
    }

    int caller_errno = errno;
    child->pid = clone(run_shared_child, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
    int started = child->pid == -1 ? -1 : 0;
    int error = errno;
#ifdef SPAWN_ADDRESS_SANITIZER
    /* The child's frames left their redzones poisoned. */
    __asan_unpoison_memory_region(mapping, guard + stack_size);
#endif
    /* The forked child that repeats a failure splits its line in its own
     * copy of the same room, so the region goes only after the fork. */
    if (started == 0 && shared.failure.step != STEP_NONE) {
        reap_unseen(child->pid);
        started = start_forked_child(child, r);
        error = errno;
    }
    munmap(mapping, guard + stack_size);
    r->line_room = nullptr;
    if (started == -1) {
        errno = error;
        return -1;
    }
    errno = caller_errno;
    return 0;
}

/* After a failure of the parent's steps: closes the streams in the record
 * and every pipe descriptor still open, and leaves the record saying that
 * there is no child, keeping errno. */
void close_after_failure(ChildProcess *child, SpawnRequest *r)
{
    int error = errno;
    FILE **streams[3] = {&child->stdin_stream, &child->stdout_stream, &child->stderr_stream};
    for (int stream = 0; stream < 3; ++stream) {
        if (*streams[stream]) {
            fclose(*streams[stream]);
            *streams[stream] = nullptr;
            r->pipes[stream][stream == 0 ? 1 : 0] = -1;
        }
        for (int end = 0; end < 2; ++end)
            if (r->pipes[stream][end] != -1)
                close(r->pipes[stream][end]);
    }
    child->pid = -1;
    errno = error;
}

/* The parent's work once the record says that there is no child yet: the
 * pipes and their streams, the flush, the start, and the close of the
 * child's ends. */
int spawn_request(ChildProcess *child, SpawnRequest *r)
{
    FILE **streams[3] = {&child->stdin_stream, &child->stdout_stream, &child->stderr_stream};
    for (int stream = 0; stream < 3; ++stream) {
        if (!(r->flags & pipe_flag[stream]))
            continue;
        /* Close-on-exec on both ends: a later child must not inherit this
         * one's pipe, or this child never sees end of file. */
        if (pipe2(r->pipes[stream], O_CLOEXEC) == -1) {
            close_after_failure(child, r);
            return -1;
        }
        *streams[stream] = fdopen(parent_end(r, stream), stream == 0 ? "w" : "r");
        if (!*streams[stream]) {
            close_after_failure(child, r);
            return -1;
        }
    }

    /* Nothing buffered, nothing to flush: the stream code is not touched. */
    if (stream_output_pending(stdout))
        fflush(stdout);
    /* No handler of the caller may run in a child before the child has
     * reset its signals: in a child in the parent's memory it would change
     * the parent's state, in a forked one it would act as the caller in a
     * process that is not the caller. */
    sigset_t saved;
    block_all_signals(&saved);
    int started =
        r->flags & NEEDS_OWN_MEMORY ? start_forked_child(child, r) : start_shared_child(child, r);
    int error = errno;
    restore_signal_mask(&saved);
    errno = error;
    if (started == -1) {
        close_after_failure(child, r);
        return -1;
    }
    for (int stream = 0; stream < 3; ++stream)
        if (r->flags & pipe_flag[stream])
            close(child_end(r, stream));
    return 0;
}

/* The flag word's excluded pairs, and a null record. */
int call_valid(const ChildProcess *child, uint32_t flags)
{
    for (uint32_t pair : excluded_pairs) {
        if ((flags & pair) == pair)
            return 0;
    }
    return child != nullptr;
}

void init_request(SpawnRequest *r, uint32_t flags)
{
    r->flags = flags;
    r->fds = nullptr;
    r->program = nullptr;
    r->function = nullptr;
    r->argument = nullptr;
    r->vector = nullptr;
    for (auto &ends : r->pipes)
        ends[0] = ends[1] = -1;
    r->line_length = 0;
    r->line_words = 0;
    r->line_room = nullptr;
    r->parent = flags & SPAWN_PARENT_DEATH_KILL ? getpid() : 0;
    r->exec_path = nullptr;
}

void empty_record(ChildProcess *child)
{
    child->pid = -1;
    child->stdin_stream = nullptr;
    child->stdout_stream = nullptr;
    child->stderr_stream = nullptr;
}

}  // namespace

int spawn_found_program(ChildProcess *child, uint32_t flags, const int *fds, const char *path,
                        const char *name, char *const argv[])
{
    flags |= SPAWN_ARGV;
    if (!call_valid(child, flags) || (flags & (SPAWN_CALL | SPAWN_COMMAND_LINE)) ||
        path == nullptr || name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    SpawnRequest r;
    init_request(&r, flags);
    r.fds = fds;
    r.program = name;
    r.argument = argv;
    r.vector = argv;
    r.exec_path = path;
    if (!request_valid(&r)) {
        errno = EINVAL;
        return -1;
    }
    empty_record(child);
    return spawn_request(child, &r);
}

int pspawn(ChildProcess *child, uint32_t flags, ...)
{
    if (!call_valid(child, flags)) {
        errno = EINVAL;
        return -1;
    }

    SpawnRequest r;
    init_request(&r, flags);

    va_list args;
    va_start(args, flags);
    if (flags & (SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD))
        r.fds = va_arg(args, const int *);
    if (flags & SPAWN_CALL)
        r.function = va_arg(args, SpawnFunction);
    else
        r.program = va_arg(args, const char *);
    r.argument = va_arg(args, const void *);
    if (splits_command_line(flags) && r.argument != nullptr) {
        const char *line = static_cast<const char *>(r.argument);
        r.line_length = strlen(line);
        r.line_words = spawn_count_words(line);
    }
    if (!request_valid(&r)) {
        va_end(args);
        errno = EINVAL;
        return -1;
    }

    empty_record(child);

    /* The argument list is read here, before any child exists: a child in
     * the parent's memory could not read the parent's argument list. A
     * list longer than the array on the stack gets a block of its own. */
    char *short_list[SHORT_LIST];
    char **list = short_list;
    if (forms_list(flags)) {
        va_list counting;
        va_copy(counting, args);
        size_t list_length = 1;
        while (va_arg(counting, const char *))
            ++list_length;
        va_end(counting);
        if (list_length + 1 > SHORT_LIST) {
            list = static_cast<char **>(malloc((list_length + 1) * sizeof(char *)));
            if (list == nullptr) {
                va_end(args);
                errno = ENOMEM;
                return -1;
            }
        }
        list[0] = const_cast<char *>(static_cast<const char *>(r.argument));
        for (size_t i = 1; i <= list_length; ++i)
            list[i] = va_arg(args, char *);
        r.vector = list;
    } else if (flags & SPAWN_ARGV) {
        r.vector = static_cast<char *const *>(r.argument);
    }
    va_end(args);

    int result = spawn_request(child, &r);
    if (list != short_list) {
        int error = errno;
        free(list);
        errno = error;
    }
    return result;
}
