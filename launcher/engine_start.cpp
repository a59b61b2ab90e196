/* Starting the engine at the full path that the launcher found, while every
 * message names it by its name, as pspawn's child would for a program it
 * looked up itself.
 *
 * pspawn executes a path of the caller's choosing only in a forked child
 * (SPAWN_CALL), and copying the launcher's page tables, then its pages on
 * write, cost about 130 µs of every start. So the engine's child runs in
 * the launcher's memory until its exec (clone with CLONE_VM | CLONE_VFORK,
 * on a stack of its own), with the steps of pspawn's child in the same
 * order: signals reset, new session, parent-death signal, the null device
 * on 0, 1 and 2. It writes nothing of the launcher's but the record of a
 * failed step. Whatever fails there is done again by pspawn with
 * SPAWN_CALL, whose forked child reports it; so is every start that this
 * path does not serve (the null device below 3, no room for a stack). */
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher.h"
#include "launcher_config.h"
#include "log/log.h"
#include "process/spawn.h"

#if defined(__SANITIZE_ADDRESS__)
#define ENGINE_START_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENGINE_START_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef ENGINE_START_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct EngineExec {
    const char *path;
    char *const *argv;
};

[[noreturn]] void report_exec_failure(int error)
{
    fatal_exit_sigsafe(error == ENOENT ? 69 : 71, "execvp(%s) failed with %d", LAUNCHER_ENGINE_NAME,
                       error);
}

/* pspawn's forked child, after its set-up. execvp rather than execv: a
 * script without "#!" still goes to the shell, as it did when the child
 * looked the engine up itself. */
[[noreturn]] int exec_engine(void *argument)
{
    const EngineExec *engine = static_cast<const EngineExec *>(argument);
    execvp(engine->path, engine->argv);
    report_exec_failure(errno);
}

enum FailedStep { STEP_NONE, STEP_PARENT_DEATH, STEP_DUP2, STEP_EXEC };

/* What the child in the launcher's memory reads, and the one thing it
 * writes: how it failed. errno is the launcher's too, so the record
 * carries the error. */
struct SharedStart {
    const EngineExec *engine;
    int null_fd;
    pid_t parent; /* the launcher, when the child is to die with it; else 0 */
    sigset_t no_signals;
    FailedStep step;
    int target; /* of the failed dup2 */
    int error;
};

constexpr int HIGHEST_SIGNAL = 64;

/* The child's own frames and execvp's copy of the vector for a script,
 * with room for the deeper frames of a sanitizer build. */
constexpr size_t STACK_BASE = 64 * 1024;

/* 1 unless the kernel tells that the child's memory is its own: an
 * emulator (valgrind) may turn the clone into a fork, and such a child
 * reports its failure itself, as a forked one does. */
bool memory_shared_with_parent(void)
{
    enum { KCMP_VM = 1 };
    long order = syscall(SYS_kcmp, static_cast<long>(getpid()), static_cast<long>(getppid()),
                         KCMP_VM, 0L, 0L);
    return order == 0 || order == -1;
}

[[noreturn]] void report(const SharedStart *start)
{
    switch (start->step) {
    case STEP_PARENT_DEATH:
        fatal_sigsafe("prctl(PR_SET_PDEATHSIG) failed with %d", start->error);
    case STEP_DUP2:
        fatal_sigsafe("dup2(%d, %d) failed with %d", start->null_fd, start->target, start->error);
    default:
        report_exec_failure(start->error);
    }
}

int failed(SharedStart *start, FailedStep step, int error)
{
    start->step = step;
    start->error = error;
    if (!memory_shared_with_parent())
        report(start);
    return 127;
}

/* In the launcher's memory, on its own stack: system calls on what the
 * parent prepared, no heap. Leaves by exec or by returning, which ends it. */
int run_shared_child(void *argument)
{
    SharedStart *start = static_cast<SharedStart *>(argument);
    /* Dispositions first, then the mask: nothing may be delivered to a
     * disposition of the launcher's. The calls that fail (SIGKILL, SIGSTOP,
     * the C library's own signals) change nothing. */
    for (int sig = 1; sig <= HIGHEST_SIGNAL; ++sig)
        signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &start->no_signals, nullptr);
    setsid();
    if (start->parent != 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
            return failed(start, STEP_PARENT_DEATH, errno);
        /* A parent that ended before the prctl has handed the child to
         * another: the kernel would never send the signal. */
        if (getppid() != start->parent)
            return failed(start, STEP_PARENT_DEATH, ESRCH);
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (dup2(start->null_fd, fd) == -1) {
            start->target = fd;
            return failed(start, STEP_DUP2, errno);
        }
    }
    execvp(start->engine->path, start->engine->argv);
    return failed(start, STEP_EXEC, errno);
}

/* Returns true once the engine's child runs, its id in the record; false
 * with nothing left running when this path cannot start it. */
bool start_in_shared_memory(ChildProcess *child, const EngineExec *engine, int null_fd,
                            bool parent_death_kill)
{
    SharedStart start;
    start.engine = engine;
    start.null_fd = null_fd;
    start.parent = parent_death_kill ? getpid() : 0;
    sigemptyset(&start.no_signals);
    start.step = STEP_NONE;
    start.target = -1;
    start.error = 0;

    size_t vector_length = 0;
    while (engine->argv[vector_length] != nullptr)
        ++vector_length;
    const size_t page = static_cast<size_t>(getpagesize());
    size_t stack_size = STACK_BASE + (vector_length + 2) * sizeof(char *);
    stack_size = (stack_size + page - 1) / page * page;
    void *mapping = mmap(nullptr, page + stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    /* Below the stack: an overflow faults instead of writing other memory.
     * Should the protection fail, the stack is still far larger than the
     * child's work. */
    mprotect(mapping, page, PROT_NONE);

    int caller_errno = errno;
    pid_t pid = clone(run_shared_child, static_cast<char *>(mapping) + page + stack_size,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
#ifdef ENGINE_START_ADDRESS_SANITIZER
    /* The child's frames left their redzones poisoned. */
    __asan_unpoison_memory_region(mapping, page + stack_size);
#endif
    munmap(mapping, page + stack_size);
    errno = caller_errno;
    if (pid == -1)
        return false;
    if (start.step != STEP_NONE) {
        /* Its SIGCHLD stays pending: the supervision's wait then finds the
         * child that takes its place. */
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        errno = caller_errno;
        return false;
    }
    child->pid = pid;
    child->stdin_stream = nullptr;
    child->stdout_stream = nullptr;
    child->stderr_stream = nullptr;
    return true;
}

}  // namespace

int start_engine(ChildProcess *child, const char *path, char *const argv[], int null_fd,
                 bool parent_death_kill)
{
    const EngineExec engine = {path, argv};
    if (null_fd > 2 && start_in_shared_memory(child, &engine, null_fd, parent_death_kill))
        return 0;
    uint32_t flags = SPAWN_SETSID | SPAWN_CALL | (parent_death_kill ? SPAWN_PARENT_DEATH_KILL : 0);
    if (null_fd > 2) {
        const int null_fds[3] = {null_fd, null_fd, null_fd};
        return pspawn(child, flags | SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD, null_fds,
                      exec_engine, &engine);
    }
    return pspawn(child, flags, exec_engine, &engine);
}
