// SPDX-License-Identifier: MIT
// What /proc tells about a process: its files and status lines, its state,
// its children, its descriptors and where it sleeps.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace orvtest {

// A file of /proc/<pid>, e.g. proc_text(pid, "stat"); empty once it is gone.
std::string proc_text(pid_t pid, const std::string &name);

// What the link /proc/<pid>/<name> points to ("exe", "cwd", "fd/3"); empty
// if it cannot be read.
std::string proc_link(pid_t pid, const std::string &name);

// Process state letter from /proc/<pid>/stat ('S', 'T', 'Z', ...), 0 if gone.
char proc_state(pid_t pid);

// There and not ended (neither a zombie nor dead).
bool alive(pid_t pid);

// A line of /proc/<pid>/status, e.g. status_field(pid, "SigBlk"); empty
// if there is none.
std::string status_field(pid_t pid, const std::string &field);

// The kernel function a process sleeps in, e.g. "do_wait" or
// "hrtimer_nanosleep"; empty once it is gone.
std::string wchan(pid_t pid);

// The children of pid, of all its threads, zombies included.
std::set<pid_t> children_of(pid_t pid);

// The id a process has in its own pid namespace (the last of NSpid).
pid_t inner_pid(pid_t pid);

// How often the process has gone to sleep: it grows by one each time a
// sleeping process is woken, runs, and sleeps again.
long voluntary_switches(pid_t pid);

// What descriptor fd of pid refers to; empty if it is not open.
std::string fd_target(pid_t pid, int fd);

// Every open descriptor of pid with what it refers to; for this process,
// without the descriptor of the listing itself.
std::map<int, std::string> open_fds(pid_t pid);

}  // namespace orvtest
