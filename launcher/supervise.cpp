/* Supervision: the pid-file claim, the engine's launch and the two modes.
 * Once the engine runs, all work happens in the two signal handlers, which
 * use only async-signal-safe calls. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/pidfile.h"
#include "launcher.h"
#include "launcher_config.h"
#include "log/log.h"
#include "process/environment.h"
#include "process/signals.h"
#include "process/spawn.h"

static constexpr char pidfile_path[] = LAUNCHER_PIDFILE_PATH;
static constexpr bool pidfile_enabled = pidfile_path[0] != '\0';

/* pid: -1 before the spawn or after a failed one, 0 inside the fresh child,
 * else the engine. pspawn stores it while every signal is blocked. */
static ChildProcess engine_child;
static volatile sig_atomic_t handover_mode = 0;

static void relay_signal(int signal_number)
{
    int saved_errno = errno;
    pid_t engine = engine_child.pid;
    if (engine == -1 || engine == 0)
        exit_now(0);
    /* To the engine alone, not its group; a failure means it has just ended,
     * and SIGCHLD tells the rest. */
    kill(engine, signal_number);
    /* No re-installation: signal() keeps the handler installed. */
    errno = saved_errno;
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
 * continued engine is no end, so the handler returns to what it
 * interrupted. */
static void on_child_exit(int)
{
    int saved_errno = errno;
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
            break;
        /* No child at all, as for a SIGCHLD before the engine exists, or a
         * wait that failed: that ends the launcher as a failure. */
        if (errno != EINTR)
            exit_now(1);
    }
    errno = saved_errno;
}

/* SIGCHLD and the signals of catch_signals. */
static constexpr int supervision_signals[] = {SIGCHLD, SIGTERM, SIGQUIT, SIGINT,  SIGHUP,
                                              SIGPIPE, SIGXCPU, SIGXFSZ, SIGFPE,  SIGABRT,
                                              SIGTRAP, SIGSYS,  SIGILL,  SIGSEGV, SIGBUS};

static sigset_t supervision_set(void)
{
    sigset_t supervised;
    sigemptyset(&supervised);
    for (int signal_number : supervision_signals)
        sigaddset(&supervised, signal_number);
    return supervised;
}

void supervision_setup(void)
{
    bool handover = env_has_token("ORVANE_SVC", ":", "daemon", nullptr) != nullptr;
    engine_child.pid = -1;
    handover_mode = handover;
    catch_signals(relay_signal);
    signal(SIGCHLD, on_child_exit);
    /* A mask inherited from the caller must not switch supervision off.
     * A signal it kept pending reaches its handler right here; a failure
     * leaves the mask as it came, with nothing better to do about it. */
    sigset_t supervised = supervision_set();
    sigprocmask(SIG_UNBLOCK, &supervised, nullptr);
}

static void claim_pidfile(void)
{
    if (!pidfile_enabled || pidfile_ctl(pidfile_path, PIDFILE_CREATE) == 0)
        return;
    /* The file exists and may not be written: another instance's business. */
    if (errno == EEXIST)
        exit(0);
    launcher_fatal("creation of pid file \"%s\" failed with %d", pidfile_path, errno);
}

/* null_fd: the null device opened for the spawn, or -1.
 *
 * Once the engine runs, the main flow has nothing left to do but what the
 * two handlers do, so it takes their signals itself and calls them: a
 * signal accepted while blocked costs no signal frame to build and unwind,
 * which is most of what a relayed signal's trip through a handler adds.
 * Should the block fail, the handlers still take every signal as it comes,
 * and the wait merely returns early. */
[[noreturn]] static void watch(int null_fd)
{
    if (null_fd < 0)
        null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0)
        redirect_std_fds(nullptr, null_fd, null_fd, null_fd);
    sigset_t supervised = supervision_set();
    sigprocmask(SIG_BLOCK, &supervised, nullptr);
    for (;;) {
        int signal_number = sigwaitinfo(&supervised, nullptr);
        if (signal_number == SIGCHLD)
            on_child_exit(signal_number);
        else if (signal_number > 0)
            relay_signal(signal_number);
    }
}

[[noreturn]] static void hand_over(int null_fd)
{
    if (null_fd >= 0)
        close(null_fd);
    if (!pidfile_enabled)
        exit(0);
    pid_t self = getpid();
    do {
        sleep_ms(200);
    } while (pidfile_read(pidfile_path) == self);
    pidfile_ctl(pidfile_path, PIDFILE_RELEASE);
    exit(0);
}

void supervise(int argc, char *argv[])
{
    claim_pidfile();

    /* "orvaned", then the launcher's own arguments: argv itself, null at
     * argv[argc], with its first pointer replaced. Only the pointer
     * changes: the string it led to, into which openlog keeps the syslog
     * identity, stays as it was. */
    char *no_arguments[2] = {nullptr, nullptr};
    char **engine_argv = argc > 0 ? argv : no_arguments;
    engine_argv[0] = const_cast<char *>(LAUNCHER_DAEMON_NAME);

    /* Neither handler may see the record half-filled; whatever arrives
     * meanwhile is delivered at the restore, with pid already set. */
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
    const int null_fds[3] = {null_fd, null_fd, null_fd};

    /* Neither handler may see the record half-filled; whatever arrives
     * meanwhile is delivered at the restore, with pid already set. */
    sigset_t saved;
    block_all_signals(&saved);
    int spawned =
        null_fd >= 0
            ? pspawn(&engine_child,
                     SPAWN_SETSID | SPAWN_ARGV | SPAWN_STDIN_FD | SPAWN_STDOUT_FD | SPAWN_STDERR_FD,
                     null_fds, LAUNCHER_ENGINE_NAME, engine_argv)
            : pspawn(&engine_child, SPAWN_SETSID | SPAWN_ARGV, LAUNCHER_ENGINE_NAME, engine_argv);
    int spawn_error = errno;
    restore_signal_mask(&saved);
    if (spawned != 0)
        launcher_fatal("pspawn() failed with %d", spawn_error);

    if (handover_mode)
        hand_over(null_fd);
    watch(null_fd);
}
