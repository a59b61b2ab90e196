// SPDX-License-Identifier: MIT
// A program for pspawn's tests to execute: it records what it was started
// with (arguments, environment, session, user ids, signal state and every
// open descriptor) in the file named by ORVTEST_PROBE_REPORT.
// ORVTEST_PROBE_CAT=1 makes it copy its standard input to its standard
// output and then write "to-stderr" to its standard error.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fd_list.h"

extern char **environ;

// Descriptors are listed before anything else is opened, so that the
// listing shows what the program inherited and nothing of its own.
static std::string list_descriptors()
{
    std::string out;
    auto describe = [](int fd, const char *target, void *context) {
        struct stat st;
        fstat(fd, &st);
        int flags = fcntl(fd, F_GETFD);
        char line[PATH_MAX + 100];
        snprintf(line, sizeof line, "fd %d %lu:%lu %d %s\n", fd,
                 static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
                 (flags & FD_CLOEXEC) ? 1 : 0, target);
        *static_cast<std::string *>(context) += line;
    };
    if (visit_open_fds(0, describe, &out) != 0)
        return "error opendir\n";
    return out;
}

static std::string status_lines()
{
    std::string out;
    FILE *status = fopen("/proc/self/status", "r");
    if (!status)
        return out;
    char line[256];
    while (fgets(line, sizeof line, status))
        if (!strncmp(line, "SigBlk:", 7) || !strncmp(line, "SigIgn:", 7) ||
            !strncmp(line, "SigCgt:", 7))
            out += line;
    fclose(status);
    return out;
}

int main(int argc, char **argv)
{
    std::string report = list_descriptors();

    const char *cat = getenv("ORVTEST_PROBE_CAT");
    if (cat && !strcmp(cat, "1")) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(0, buffer, sizeof buffer)) > 0)
            if (write(1, buffer, static_cast<size_t>(n)) != n)
                return 3;
        if (write(2, "to-stderr", 9) != 9)
            return 3;
    }

    for (int i = 0; i < argc; ++i)
        report += "arg " + std::to_string(i) + " " + argv[i] + "\n";
    for (char **e = environ; *e; ++e)
        report += std::string("env ") + *e + "\n";
    char ids[256];
    snprintf(ids, sizeof ids, "pid %d\nsid %d\npgid %d\n", static_cast<int>(getpid()),
             static_cast<int>(getsid(0)), static_cast<int>(getpgid(0)));
    report += ids;
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    snprintf(ids, sizeof ids, "uid %u %u %u\n", r, e, s);
    report += ids;
    report += status_lines();

    const char *path = getenv("ORVTEST_PROBE_REPORT");
    if (path) {
        FILE *out = fopen(path, "w");
        if (!out)
            return 2;
        fputs(report.c_str(), out);
        if (fclose(out) != 0)
            return 2;
    }
    return 0;
}
