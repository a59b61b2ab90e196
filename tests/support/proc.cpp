// SPDX-License-Identifier: MIT
#include "support/proc.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include "support/fd_list.h"
#include "support/run.h"

namespace orvtest {

// Reads facts about a process from /proc, afresh on each call and with nothing kept in between.
// proc_text and proc_link fetch a file or a link by the name proc_path builds, and the functions
// after them cut single values out of that text. A process that has gone yields empty text, which
// they pass on as an empty result, 0, -1 or false.
static std::string proc_path(pid_t pid, const std::string &name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string proc_text(pid_t pid, const std::string &name)
{
    return read_file(proc_path(pid, name));
}

std::string proc_link(pid_t pid, const std::string &name)
{
    char target[PATH_MAX];
    ssize_t n = readlink(proc_path(pid, name).c_str(), target, sizeof target);
    // The length comes from readlink, which does not terminate the text.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

char proc_state(pid_t pid)
{
    std::string stat = proc_text(pid, "stat");
    // The command name may hold spaces and parentheses; the state follows
    // the last ')'.
    size_t close_paren = stat.rfind(')');
    // In "7 (a b) S 1" the last ')' is at index 6 and the state at 8.
    return close_paren != std::string::npos && close_paren + 2 < stat.size() ? stat[close_paren + 2]
                                                                             : 0;
}

bool alive(pid_t pid)
{
    char state = proc_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

std::string status_field(pid_t pid, const std::string &field)
{
    std::string status = proc_text(pid, "status");
    // The newline ties the name to the start of a line, so "Pid" does not match within "PPid".
    size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return {};
    // The 2 counts that newline and the colon after the name.
    at = status.find_first_not_of(" \t", at + field.size() + 2);
    return status.substr(at, status.find('\n', at) - at);
}

std::string wchan(pid_t pid)
{
    return proc_text(pid, "wchan");
}

std::set<pid_t> children_of(pid_t pid)
{
    std::set<pid_t> children;
    std::string tasks = proc_path(pid, "task");
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr)
        return children;
    while (struct dirent *task = readdir(d)) {
        if (task->d_name[0] == '.')
            continue;
        // The kernel lists children by the thread that made them, so the lists of all tasks are
        // joined.
        std::string list = read_file(tasks + "/" + task->d_name + "/children");
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(' ', at);
            if (end == std::string::npos)
                end = list.size();
            // "12 34 " gives 12 and 34; an empty piece is passed over because stoi would throw on
            // it.
            if (end > at)
                children.insert(std::stoi(list.substr(at, end - at)));
            at = end + 1;
        }
    }
    closedir(d);
    return children;
}

pid_t inner_pid(pid_t pid)
{
    std::string ids = status_field(pid, "NSpid");
    size_t last = ids.find_last_of(" \t");
    // NSpid runs from the outer namespace to the inner: "4711 5" gives 5, a lone "4711" is taken
    // whole.
    return ids.empty() ? -1 : std::stoi(last == std::string::npos ? ids : ids.substr(last + 1));
}

long voluntary_switches(pid_t pid)
{
    std::string count = status_field(pid, "voluntary_ctxt_switches");
    return count.empty() ? -1 : std::stol(count);
}

std::string fd_target(pid_t pid, int fd)
{
    return proc_link(pid, "fd/" + std::to_string(fd));
}

std::map<int, std::string> open_fds(pid_t pid)
{
    std::map<int, std::string> fds;
    visit_open_fds(
        pid,
        [](int fd, const char *target, void *context) {
            (*static_cast<std::map<int, std::string> *>(context))[fd] = target;
        },
        &fds);
    return fds;
}

}  // namespace orvtest
