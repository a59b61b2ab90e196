// SPDX-License-Identifier: MIT
// Faults made to happen on purpose: a seccomp filter that makes one system
// call fail with a chosen error in the calling process and in everything
// it starts or executes afterwards. For forked children of a test.
#pragma once

#include <optional>

namespace orvtest {

// Makes system call nr fail with error, for the audit architecture of this
// build, when the low 32 bits of its first argument are those of arg0 (any
// first argument, if none) and, with second_set, its second argument is not
// null. Filters add up: each call installs one more. False with errno set
// where no filter could be installed (ENOSYS on an architecture this
// helper does not know).
bool fail_system_call(int nr, std::optional<long> arg0, bool second_set, int error);

// As fail_system_call without second_set, leaving no_new_privs unset, so a
// set-user-ID program executed afterwards still gains its ids (and keeps
// the filter). Needs CAP_SYS_ADMIN.
bool fail_system_call_keeping_privileges(int nr, std::optional<long> arg0, int error);

// Makes system call nr raise SIGSYS instead, a fault that no mask holds
// back: the kernel unblocks it and takes its default action.
bool trap_system_call(int nr);

}  // namespace orvtest
