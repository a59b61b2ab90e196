/* SPDX-License-Identifier: MIT */
/* Supervision: the pid-file claim, the engine's launch and the two modes.
 *
 * From the set-up on, every signal that supervision acts on stays blocked
 * and is taken synchronously, with the sender's siginfo at hand, in one
 * place: what is pending at fixed points before the engine exists, then
 * one wait loop. No handler runs, so no clean-up ever runs inside one. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "files/pidfile.h"
#include "launcher.h"
#include "launcher_config.h"
#include "log/log.h"
#include "process/environment.h"
#include "process/signals.h"
#include "process/spawn.h"
#include "process/spawn_internal.h"

static constexpr char pidfile_path[] = LAUNCHER_PIDFILE_PATH;
static constexpr bool pidfile_enabled = pidfile_path[0] != '\0';

/* pid: -1 before the spawn or after a failed one, else the engine. */
static ChildProcess engine_child;
static bool handover_mode = false;
static sigset_t supervised;

/* The termination, resource and fault groups, then every other signal
 * whose default action would end the launcher and leave the engine behind.
 * SIGWINCH, SIGURG, SIGCONT and the stop signals keep their defaults. */
static constexpr int relayed_signals[] = {
    SIGTERM,   SIGQUIT, SIGINT,  SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ, SIGFPE,    SIGABRT, SIGTRAP,
    SIGSYS,    SIGILL,  SIGSEGV, SIGBUS, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

static void build_supervised_set(void)
{
    sigemptyset(&supervised);
    sigaddset(&supervised, SIGCHLD);
    for (int signal_number : relayed_signals)
        sigaddset(&supervised, signal_number);
    /* As the C library reports them at run time: the lowest real-time
     * signals are its own, and it lets nobody block them. */
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&supervised, signal_number);
}

[[noreturn]] static void end_with_engine(int status)
{
    int verdict = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    /* A file the engine has taken over is its own: let go of it instead of
     * letting the clean-up delete it. */
    if (handover_mode && pidfile_enabled && pidfile_read(pidfile_path) != getpid())
        pidfile_ctl(pidfile_path, PIDFILE_RELEASE);
    exit_now(verdict);
}

/* Only the engine's end decides. Other children (inherited ones, or the
 * orphans a PID 1 is handed) are reaped and forgotten; a stopped or
 * continued engine is no end. */
static void reap_children(void)
{
    bool reaped = false;
    for (;;) {
        int status;
        pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0 && ended == engine_child.pid)
            end_with_engine(status);
        if (ended > 0) {
            reaped = true;
            continue;
        }
        if (ended == 0 || (errno == ECHILD && reaped))
            return;
        /* No child at all, as for a SIGCHLD before the engine exists, or a
         * wait that failed: that ends the launcher as a failure. */
        if (errno != EINTR)
            exit_now(1);
    }
}

/* A signal that no other process sent: one the launcher sent itself (the
 * kernel sends SIGXFSZ and SIGPIPE for a write in the writer's name) or
 * one the kernel raised (a timer, a fault, I/O readiness). A sender in an
 * ancestor pid namespace shows as si_pid 0: another process. */
static bool brought_on_itself(const siginfo_t *info)
{
    if (info->si_code > 0)
        return true;
    return (info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid == getpid();
}

static void act_on(int signal_number, const siginfo_t *info)
{
    if (signal_number == SIGCHLD) {
        reap_children();
        return;
    }
    pid_t engine = engine_child.pid;
    /* Before the engine exists: a stop request, unless it is a failure of
     * the launcher's own. */
    if (engine <= 0)
        exit_now(brought_on_itself(info) ? 1 : 0);
    /* To the engine alone, not its group: one kill for each instance taken,
     * and no queued value. A failure means it has just ended, and SIGCHLD
     * tells the rest. */
    kill(engine, signal_number);
}

void supervision_setup(void)
{
    bool handover = env_has_token("ORVANE_SVC", ":", "daemon", nullptr) != nullptr;
    engine_child.pid = -1;
    handover_mode = handover;
    build_supervised_set();
    /* Whatever the caller left blocked or pending: from here on these are
     * taken only synchronously. */
    if (sigprocmask(SIG_BLOCK, &supervised, nullptr) != 0)
        launcher_fatal("sigprocmask(SIG_BLOCK) failed with %d", errno);
    /* A blocked signal is queued whatever its disposition, but an ignored
     * SIGCHLD has the kernel reap the engine unseen. */
    signal(SIGCHLD, SIG_DFL);
}

void take_pending_signals(void)
{
    static const struct timespec no_wait = {0, 0};
    for (;;) {
        siginfo_t info;
        int signal_number = sigtimedwait(&supervised, &info, &no_wait);
        if (signal_number > 0)
            act_on(signal_number, &info);
        else if (errno != EINTR)
            return;
    }
}

static void claim_pidfile(void)
{
    if (!pidfile_enabled || pidfile_ctl(pidfile_path, PIDFILE_CREATE) == 0)
        return;
    int error = errno;
    if (error == EEXIST) {
        /* A file the launcher may not write: another instance's while it
         * names a living process. Any other such file (another user's, one
         * of an owner a user namespace does not map) no start will ever
         * take over, which a service manager must hear of. */
        pid_t holder = pidfile_read(pidfile_path);
        if (holder > 0 && holder != getpid()) {
            launcher_notice("pid file \"%s\" names running process %d", pidfile_path,
                            static_cast<int>(holder));
            exit(0);
        }
        error = EACCES;
    }
    launcher_fatal("creation of pid file \"%s\" failed with %d", pidfile_path, error);
}

/* null_fd: the null device opened for the spawn, or -1. */
[[noreturn]] static void watch(int null_fd)
{
    if (null_fd < 0)
        null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0)
        redirect_std_fds(nullptr, null_fd, null_fd, null_fd);
    for (;;) {
        siginfo_t info;
        int signal_number = sigwaitinfo(&supervised, &info);
        if (signal_number > 0)
            act_on(signal_number, &info);
    }
}

static constexpr long poll_period_ns = 200'000'000;

static struct timespec monotonic_now(void)
{
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

static struct timespec period_after(struct timespec t)
{
    t.tv_nsec += poll_period_ns;
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    return t;
}

static bool earlier(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/* The poll keeps its period on the monotonic clock: a signal taken in
 * between neither restarts nor shortens the wait for the next one. */
[[noreturn]] static void hand_over(int null_fd, struct timespec spawned)
{
    if (null_fd >= 0)
        close(null_fd);
    if (!pidfile_enabled)
        exit(0);
    pid_t self = getpid();
    struct timespec next = period_after(spawned);
    for (;;) {
        struct timespec now = monotonic_now();
        if (!earlier(now, next)) {
            if (pidfile_read(pidfile_path) != self)
                break;
            next = period_after(next);
            if (!earlier(now, next))
                next = period_after(now); /* fell a whole period behind */
            continue;
        }
        struct timespec left = {next.tv_sec - now.tv_sec, next.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1'000'000'000;
            --left.tv_sec;
        }
        siginfo_t info;
        int signal_number = sigtimedwait(&supervised, &info, &left);
        if (signal_number > 0)
            act_on(signal_number, &info);
    }
    pidfile_ctl(pidfile_path, PIDFILE_RELEASE);
    exit(0);
}

/* Looks the engine up and starts it. Apart, so that the path's buffer
 * lies below the frames of the claim rather than above them: stack pages
 * once touched stay resident for the launcher's whole life. */
__attribute__((noinline)) static void launch_engine(char **engine_argv, int null_fd)
{
    char engine_path[PATH_MAX];
    if (find_engine(LAUNCHER_ENGINE_NAME, engine_path) != 0)
        launcher_fatal("execvp(%s) failed with %d", LAUNCHER_ENGINE_NAME, errno);
    take_pending_signals();
    /* A watchdog that dies without its clean-up (SIGKILL, the OOM killer)
     * takes the engine along; after a handover the engine outlives the
     * launcher by design. */
    uint32_t flags = SPAWN_SETSID | (handover_mode ? 0 : SPAWN_PARENT_DEATH_KILL);
    if (null_fd >= 0)
        flags |= SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD;
    const int null_fds[3] = {null_fd, null_fd, null_fd};
    /* Executed at the path found, named as the engine in every message. */
    if (spawn_found_program(&engine_child, flags, null_fds, engine_path, LAUNCHER_ENGINE_NAME,
                            engine_argv) != 0)
        launcher_fatal("pspawn() failed with %d", errno);
}

void supervise(int argc, char *argv[])
{
    /* The end of a handover would end the namespace, and the kernel would
     * kill the engine with it. */
    if (handover_mode && getpid() == 1)
        launcher_fatal("handover mode cannot run as process 1");

    claim_pidfile();
    /* What arrived during the claim, which may wait for a lock. */
    take_pending_signals();

    /* "orvaned", then the launcher's own arguments: argv itself, null at
     * argv[argc], with its first pointer replaced. Only the pointer
     * changes: the string it led to, into which openlog keeps the syslog
     * identity, stays as it was. */
    char *no_arguments[2] = {nullptr, nullptr};
    char **engine_argv = argc > 0 ? argv : no_arguments;
    engine_argv[0] = const_cast<char *>(LAUNCHER_DAEMON_NAME);

    /* One descriptor of the null device serves the engine's three standard
     * descriptors and then the watchdog's own; close-on-exec, so the engine
     * gets nothing else. Below 3 it would be one of the launcher's own
     * (started with it closed), which the engine must not lose: the child
     * then opens the null device itself. */
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0 && null_fd <= 2) {
        close(null_fd);
        null_fd = -1;
    }

    launch_engine(engine_argv, null_fd);

    if (handover_mode)
        hand_over(null_fd, monotonic_now());
    watch(null_fd);
}
