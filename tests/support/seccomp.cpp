// SPDX-License-Identifier: MIT
#include "support/seccomp.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace orvtest {

// The filter compares the architecture first: the numbers mean something
// only for the one they belong to.
#if defined(__x86_64__)
static constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
static constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
static constexpr unsigned kAuditArch = 0;
#endif

// Installs a filter that gives action to system call nr (see
// fail_system_call for the matching), with no_new_privs set first unless
// keep_privileges.
static bool install_filter(int nr, std::optional<long> arg0, bool second_set, unsigned action,
                           bool keep_privileges)
{
    if (kAuditArch == 0) {
        errno = ENOSYS;
        return false;
    }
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
    std::vector<Step> steps = {
        load(offsetof(struct seccomp_data, arch)), equals(kAuditArch, NEXT, ALLOW),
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
    code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    struct sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
    return (keep_privileges || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

static unsigned fail_with(int error)
{
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
}

bool fail_system_call(int nr, std::optional<long> arg0, bool second_set, int error)
{
    return install_filter(nr, arg0, second_set, fail_with(error), false);
}

bool fail_system_call_keeping_privileges(int nr, std::optional<long> arg0, int error)
{
    return install_filter(nr, arg0, false, fail_with(error), true);
}

bool trap_system_call(int nr)
{
    return install_filter(nr, std::nullopt, false, SECCOMP_RET_TRAP, false);
}

}  // namespace orvtest
