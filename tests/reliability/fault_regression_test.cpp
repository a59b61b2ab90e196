// Faults found by the system-call sweep, each made to happen on purpose:
// a seccomp filter in a child process makes the one call fail, and the
// library's answer to it is checked there.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "files/pidfile.h"
#include "process/environment.h"
#include "rel_support.h"

namespace {

using namespace orvrel;

// Makes system call nr fail with error when the low 32 bits of its first
// argument are those of arg0 (any, if none) and, with second_set, its
// second argument is not null.
bool fail_call(int nr, std::optional<long> arg0, bool second_set, int error)
{
    // Every test that does not match jumps to "allow"; the labels are
    // resolved once the program is complete.
    enum Target { NEXT, ALLOW, DENY };
    struct Step {
        struct sock_filter op;
        Target if_true, if_false;
    };
    auto load = [](size_t offset) {
        return Step{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset)), NEXT, NEXT};
    };
    auto equals = [](unsigned value, Target yes, Target no) {
        return Step{BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), yes, no};
    };
    std::vector<Step> steps = {load(offsetof(struct seccomp_data, arch)), equals(AUDIT_ARCH_X86_64, NEXT, ALLOW),
                               load(offsetof(struct seccomp_data, nr)), equals(static_cast<unsigned>(nr), NEXT, ALLOW)};
    if (arg0) {
        steps.push_back(load(offsetof(struct seccomp_data, args[0])));
        steps.push_back(equals(static_cast<unsigned>(*arg0), NEXT, ALLOW));
    }
    if (second_set) {
        // Not null: either half of the pointer is not zero.
        steps.push_back(load(offsetof(struct seccomp_data, args[1])));
        steps.push_back(equals(0, NEXT, DENY));
        steps.push_back(load(offsetof(struct seccomp_data, args[1]) + 4));
        steps.push_back(equals(0, ALLOW, DENY));
    } else {
        steps.push_back({BPF_STMT(BPF_JMP | BPF_JA, 0), NEXT, NEXT});  // on to "deny"
    }
    size_t allow = steps.size(), deny = allow + 1;
    std::vector<struct sock_filter> code;
    for (size_t i = 0; i < steps.size(); ++i) {
        struct sock_filter op = steps[i].op;
        auto offset = [&](Target t) {
            size_t to = t == ALLOW ? allow : t == DENY ? deny : i + 1;
            return static_cast<unsigned char>(to - (i + 1));
        };
        if (BPF_CLASS(op.code) == BPF_JMP && BPF_OP(op.code) == BPF_JEQ) {
            op.jt = offset(steps[i].if_true);
            op.jf = offset(steps[i].if_false);
        } else if (BPF_CLASS(op.code) == BPF_JMP) {
            op.k = static_cast<unsigned>(deny - (i + 1));
        }
        code.push_back(op);
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
    struct sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Runs body in a child; its return is the verdict, "ok" when all is well.
std::string in_child(const std::function<std::string()> &body)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        std::string verdict = body();
        ssize_t ignored = write(ends[1], verdict.data(), verdict.size());
        (void)ignored;
        _exit(0);
    }
    close(ends[1]);
    std::string verdict;
    char chunk[256];
    ssize_t n;
    while ((n = read(ends[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            verdict.append(chunk, static_cast<size_t>(n));
    close(ends[0]);
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended with wait status " + std::to_string(status) + ", said: " + verdict;
    return verdict;
}

// A block that fails changed nothing, so the restore that follows must
// not change anything either: before, it installed whatever the saved set
// held, which after a failed call is garbage.
TEST(FaultRegression, FailedBlockKeepsTheMaskInForce)
{
    std::string verdict = in_child([] {
        sigset_t usr1, before;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_SETMASK, &usr1, nullptr);
        sigprocmask(SIG_BLOCK, nullptr, &before);
        if (!fail_call(SYS_rt_sigprocmask, SIG_BLOCK, true, EINVAL))
            return std::string("no seccomp filter: ") + strerror(errno);
        sigset_t saved;
        memset(&saved, 0xff, sizeof saved);
        errno = 0;
        int blocked = block_all_signals(&saved);
        int error = errno;
        restore_signal_mask(&saved);
        sigset_t after;
        sigprocmask(SIG_BLOCK, nullptr, &after);
        if (blocked != -1 || error != EINVAL)
            return "block_all_signals gave " + std::to_string(blocked) + " with errno " + std::to_string(error);
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&before, s) != sigismember(&after, s))
                return "signal " + std::to_string(s) + " changed its blocking across a failed block and restore";
        }
        return std::string("ok");
    });
    EXPECT_EQ(verdict, "ok");
}

// The pid file's descriptor inside pidfile_ctl is the lowest free one.
int next_descriptor()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// An unreadable pid file may still name a living holder: a read error
// fails the create instead of counting as "names nobody" and taking the
// file over.
TEST(FaultRegression, ReadErrorDoesNotTakeOverTheFile)
{
    TempDir dir;
    std::string path = dir / "held.pid";
    std::string holder = record(getpid());  // this test process: alive
    write_file(path, holder);
    std::string verdict = in_child([&] {
        if (!fail_call(SYS_read, next_descriptor(), false, EIO))
            return std::string("no seccomp filter: ") + strerror(errno);
        errno = 0;
        int result = pidfile_ctl(path.c_str(), PIDFILE_CREATE);
        int error = errno;
        if (result != -1)
            return std::string("the create succeeded over an unreadable file");
        if (error != EIO)
            return "errno " + std::to_string(error) + ", not the read's EIO";
        return std::string("ok");
    });
    EXPECT_EQ(verdict, "ok");
    EXPECT_EQ(read_file(path), holder) << "the holder's record was overwritten";
}

// A create that made the file itself and then fails removes it again, so
// the failed claim leaves no file behind; but only while it can tell that
// the file is still its own: that the path names the file it made (by the
// status it took right after the open) and that the file holds nothing but
// all or part of its own record. Whatever keeps it from telling leaves the
// file, which is empty and so taken over by the next create: deleting it
// could delete a winner's file that took the empty one over.
TEST(FaultRegression, FailedCreateRemovesTheFileItMadeOnlyWhileItCanTellItsOwn)
{
    struct Fault {
        int nr;
        bool on_descriptor; // else on a path (AT_FDCWD)
        int error;
    };
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        int expected;
        bool removed;
    };
    const Case cases[] = {
        {"read fails", {{SYS_read, true, EIO}}, EIO, true},
        {"status of the new file unknown",
         {{SYS_newfstatat, true, ENOMEM}, {SYS_fstat, true, ENOMEM}},
         ENOMEM,
         false},
        {"read fails, the path cannot be looked at",
         {{SYS_read, true, EIO}, {SYS_newfstatat, false, ENOMEM}},
         EIO,
         false},
        {"read fails, the content cannot be read again",
         {{SYS_read, true, EIO}, {SYS_pread64, true, EIO}},
         EIO,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "new.pid";
        std::string verdict = in_child([&] {
            int fd = next_descriptor();
            for (const Fault &f : c.faults) {
                if (!fail_call(f.nr, f.on_descriptor ? fd : AT_FDCWD, false, f.error))
                    return std::string("no seccomp filter: ") + strerror(errno);
            }
            errno = 0;
            int result = pidfile_ctl(path.c_str(), PIDFILE_CREATE);
            int error = errno;
            if (result != -1 || error != c.expected)
                return "pidfile_ctl gave " + std::to_string(result) + " with errno " + std::to_string(error);
            return std::string("ok");
        });
        EXPECT_EQ(verdict, "ok");
        EXPECT_EQ(orvtest::file_exists(path), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(read_file(path), "");
        }
    }
}

// Taking over a stale file of exactly one record leaves nothing to cut
// off: a failing truncation must not fail the create, which then left the
// file naming the (ending) launcher.
TEST(FaultRegression, TakeOverOfOneRecordNeedsNoTruncation)
{
    TempDir dir;
    std::string path = dir / "stale.pid";
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    write_file(path, record(gone));
    std::string verdict = in_child([&] {
        if (!fail_call(SYS_ftruncate, next_descriptor(), false, EIO))
            return std::string("no seccomp filter: ") + strerror(errno);
        errno = 0;
        int result = pidfile_ctl(path.c_str(), PIDFILE_CREATE);
        int error = errno;
        if (result != 0)
            return "the take-over failed with errno " + std::to_string(error);
        if (read_file(path) != record(getpid()))
            return "the file holds \"" + read_file(path) + "\"";
        pidfile_ctl(path.c_str(), PIDFILE_RELEASE);
        return std::string("ok");
    });
    EXPECT_EQ(verdict, "ok");
}

}  // namespace
