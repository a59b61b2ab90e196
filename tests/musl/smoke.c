/* SPDX-License-Identifier: MIT */
/* Every facility of the library once, as a C program of a musl build links
 * it: spawn with pipes, pid file create, claim and clean-up, commit file,
 * temporary file, timed I/O, search along PATH, stream scanning on each
 * kind of stream, both loggers. The scanners are the part that reads the C
 * library's stream buffer, so they get a table of cases; the rest one case
 * each.
 *
 *   library_smoke            run in a scratch directory; status 0 when all held
 *   library_smoke child      the spawned child: echoes a line through both loggers
 */
#define _GNU_SOURCE
#include <orvane-support/files/commit_file.h>
#include <orvane-support/files/pidfile.h>
#include <orvane-support/files/scan.h>
#include <orvane-support/files/search.h>
#include <orvane-support/files/temp_file.h>
#include <orvane-support/files/timed_io.h>
#include <orvane-support/log/log.h>
#include <orvane-support/process/spawn.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs the library's facilities one after another against real files, pipes and child processes,
   and turns the outcome into an exit status. With the argument child, main takes the other path
   and plays the spawned program for the pipe test. The test functions report through check, which
   counts into failures and lets the run go on, so one run shows what broke in several facilities.
   Files with fixed names are made in the current directory, so two runs must not share one. */
static int failures;

/* The format and its arguments describe the failure and are printed only when holds is zero. The
   caller is not stopped: one that cannot go on after a failed step has to return by itself. */
static void check(int holds, const char *format, ...)
{
    if (holds)
        return;
    /* Started past the early return, so that va_start is matched by the va_end below on each path. */
    va_list args;
    va_start(args, format);
    fputs("FAIL: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    ++failures;
}

/* The close is part of the condition because buffered text may reach the file only then, and a
   full disk would show up there. */
static void write_file(const char *path, const char *text)
{
    FILE *f = fopen(path, "w");
    check(f != NULL && fputs(text, f) >= 0 && fclose(f) == 0, "writing %s: errno %d", path, errno);
}

/* A file that cannot be opened counts as not holding the text. At most 255 bytes are compared,
   ample for the three-byte counter file. */
static int file_holds(const char *path, const char *text)
{
    char content[256] = "";
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return 0;
    size_t n = fread(content, 1, sizeof content - 1, f);
    fclose(f);
    content[n] = '\0';
    return strcmp(content, text) == 0;
}

static int child_main(void)
{
    char line[64];
    if (stream_read_line(line, sizeof line, stdin) == NULL)
        return 3;
    /* The loggers end the line themselves: the parent expects "buffered hello\n" with one newline.
       Without a newline strcspn gives the length, and the terminator is written over itself. */
    line[strcspn(line, "\n")] = '\0';
    log_notice("buffered %s", line);
    log_error_sigsafe("signal-safe %s", line);
    return 0;
}

/* The program itself as a child on three pipes: a line in, a line out on
 * each logger's stream, and its status. */
static void spawn_with_pipes(const char *self)
{
    ChildProcess child;
    char *argv[] = {(char *)self, (char *)"child", NULL};
    if (pspawn(&child, SPAWN_STDIN_PIPE | SPAWN_STDOUT_PIPE | SPAWN_STDERR_PIPE | SPAWN_ARGV, self,
               argv) != 0) {
        check(0, "pspawn(%s) failed with %d", self, errno);
        return;
    }
    /* fputs may do no more than fill the buffer; fclose sends the line. Without it the child would
       wait for input while this process waits for its output. */
    check(fputs("hello\n", child.stdin_stream) >= 0 && fclose(child.stdin_stream) == 0,
          "writing to the child: errno %d", errno);
    char line[64] = "";
    check(stream_read_line(line, sizeof line, child.stdout_stream) != NULL &&
              strcmp(line, "buffered hello\n") == 0,
          "the child's standard output: \"%s\"", line);
    /* Emptied so that a failed read does not show the line of the other stream in its message. */
    line[0] = '\0';
    check(stream_read_line(line, sizeof line, child.stderr_stream) != NULL &&
              strcmp(line, "signal-safe hello\n") == 0,
          "the child's standard error: \"%s\"", line);
    fclose(child.stdout_stream);
    fclose(child.stderr_stream);
    int status = 0;
    /* A child that got no line returns 3, which appears here as status 0x300. */
    check(waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0,
          "the child ended with status %#x", status);
}

/* Runs in the spawned child, where getppid() is the process that made the file. The result becomes
   the exit status: 0 when the file names the child afterwards, 2 when it does not, 10 plus errno
   when the claim failed, so ENOENT gives 12. */
static int claim_from_parent(void *path)
{
    if (pidfile_ctl(path, PIDFILE_CLAIM, getppid()) != 0)
        return 10 + errno;
    return pidfile_read(path) == getpid() ? 0 : 2;
}

/* Created here, claimed by a child, deleted by the child's exit clean-up. */
static void pid_file(void)
{
    const char *path = "smoke.pid";
    check(pidfile_ctl(path, PIDFILE_CREATE) == 0, "PIDFILE_CREATE failed with %d", errno);
    check(pidfile_read(path) == getpid(), "the pid file names %ld", (long)pidfile_read(path));
    ChildProcess child;
    /* With -1 the low seven bits are all set, WIFEXITED is false, and a failed pspawn fails the
       check below too. */
    int status = -1;
    if (pspawn(&child, SPAWN_CALL, claim_from_parent, (void *)path) == 0)
        waitpid(child.pid, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the claiming child ended with %#x",
          status);
    check(access(path, F_OK) != 0 && errno == ENOENT,
          "the claimant's exit left the pid file (errno %d)", errno);
}

static void commit_file(void)
{
    const char *path = "counter";
    write_file(path, "41\n");
    CommitFile *file = commit_open(path);
    if (file == NULL) {
        check(0, "commit_open failed with %d", errno);
        return;
    }
    check(write(file->companion_fd, "42\n", 3) == 3, "write to the companion: errno %d", errno);
    /* Read between write and commit, to show that the new text stays in the companion until then. */
    check(file_holds(path, "41\n"), "the target changed before the commit");
    check(commit_close(file, CF_COMMIT) == 0, "commit_close failed with %d", errno);
    check(file_holds(path, "42\n"), "the commit did not replace the target");
    unlink(path);
}

static void temporary_file(void)
{
    char path[PATH_MAX];
    int fd = temp_file_create(".", "smk", path, 0640);
    if (fd < 0) {
        check(0, "temp_file_create failed with %d", errno);
        return;
    }
    struct stat st;
    /* The mask 07777 takes in the set-id and sticky bits, so an extra one fails as well. The path
       is the directory, a slash and then the prefix. */
    check(stat(path, &st) == 0 && (st.st_mode & 07777) == 0640 && strncmp(path, "./smk", 5) == 0,
          "the temporary file %s (mode %o)", path, (unsigned)(st.st_mode & 07777));
    close(fd);
    check(temp_file_release(path, TF_UNLINK) == 0 && access(path, F_OK) != 0,
          "temp_file_release left %s", path);
}

static void timed_io(void)
{
    int ends[2];
    if (pipe(ends) != 0) {
        check(0, "pipe: errno %d", errno);
        return;
    }
    char buffer[8];
    errno = 0;
    /* The write end is still open, so the empty pipe is not at its end: a timeout of 0 must give
       ETIME, not a count of 0. */
    check(read_some_timed(ends[0], buffer, sizeof buffer, 0) == -1 && errno == ETIME,
          "a read of an empty pipe without waiting: errno %d", errno);
    /* Six bytes fit into the pipe, so one process can write first and read afterwards without
       blocking. */
    check(write_all_timed(ends[1], "abcdef", 6, 5) == 6, "write_all_timed: errno %d", errno);
    check(read_all_timed(ends[0], buffer, 6, 5) == 6 && memcmp(buffer, "abcdef", 6) == 0,
          "read_all_timed: errno %d", errno);
    close(ends[0]);
    close(ends[1]);
}

static void path_search(void)
{
    char found[PATH_MAX] = "";
    check(find_in_path("sh", found) == 0 && access(found, X_OK) == 0, "find_in_path(sh): \"%s\"",
          found);
    errno = 0;
    check(find_in_path("no-such-program-here", found) == -1 && errno == ENOENT,
          "find_in_path of a missing name: errno %d", errno);
}

/* The values index kind_names, and stream_scanning loops from ON_FILE to IN_MEMORY: a new kind
   belongs between those two, with its name at the same position. */
enum StreamKind { ON_FILE, UNBUFFERED_FILE, SMALL_BUFFER_FILE, ON_PIPE, IN_MEMORY };
static const char *const kind_names[] = {"file", "unbuffered file", "file with a 3-byte buffer",
                                         "pipe", "memory"};

/* Static because stdio uses the buffer until the stream is closed, long after open_stream has
   returned. It serves one open stream at a time. */
static char small_buffer[3];

/* Returns a stream at the start of content, which the caller closes, or NULL. */
static FILE *open_stream(enum StreamKind kind, const char *content)
{
    if (kind == IN_MEMORY)
        return fmemopen((void *)content, strlen(content), "r");
    if (kind == ON_PIPE) {
        int ends[2];
        if (pipe(ends) != 0)
            return NULL;
        ssize_t n = write(ends[1], content, strlen(content));
        /* With the write end closed, the reader meets the end of input after the content instead
           of blocking. */
        close(ends[1]);
        return n == (ssize_t)strlen(content) ? fdopen(ends[0], "r") : NULL;
    }
    write_file("scan-input", content);
    FILE *stream = fopen("scan-input", "r");
    if (stream != NULL && kind == UNBUFFERED_FILE)
        setvbuf(stream, NULL, _IONBF, 0);
    if (stream != NULL && kind == SMALL_BUFFER_FILE)
        setvbuf(stream, small_buffer, _IOFBF, sizeof small_buffer);
    return stream;
}

/* Lines of every ending, split into pieces by a small buffer, and a match
 * that stops right where the next reader must go on. */
static void stream_scanning(void)
{
    /* A size of 4 leaves room for three characters and the terminator, so "abcdefg\n" comes as
       "abc", "def" and "g\n". In "\r\r\n\n" the endings are "\r", "\r\n" and "\n", which makes
       three empty lines. */
    static const struct {
        const char *content;
        unsigned size;
        const char *lines; /* the lines read, each shown with its "\n", joined by "|" */
    } cases[] = {
        {"one\ntwo\r\nthree\rfour\n\rfive", 64, "one\n|two\n|three\n|four\n|five"},
        {"abcdefg\n", 4, "abc|def|g\n"},
        {"\r\r\n\n", 64, "\n|\n|\n"},
    };
    for (int kind = ON_FILE; kind <= IN_MEMORY; ++kind) {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            FILE *stream = open_stream(kind, cases[i].content);
            if (stream == NULL) {
                check(0, "%s: no stream (errno %d)", kind_names[kind], errno);
                continue;
            }
            char lines[128] = "", line[64];
            while (stream_read_line(line, cases[i].size, stream) != NULL)
                snprintf(lines + strlen(lines), sizeof lines - strlen(lines), "%s%s",
                         lines[0] ? "|" : "", line);
            /* feof tells a loop that ended at the end of input from one that ended on a read
               error. */
            check(strcmp(lines, cases[i].lines) == 0 && feof(stream),
                  "%s, case %zu: lines \"%s\", expected \"%s\"", kind_names[kind], i, lines,
                  cases[i].lines);
            fclose(stream);
        }

        FILE *stream = open_stream(kind, "xxabcabd tail");
        if (stream == NULL)
            continue;
        const char *const patterns[] = {"abd", "tail", NULL};
        /* "abc" begins like "abd" and fails at its third character, so the search must start
           afresh within the text. The result 0 is the index of "abd", and the next character must
           be the space right after it. */
        int found = stream_expect(stream, STREAM_NO_LIMIT, patterns);
        int next = getc(stream);
        check(found == 0 && next == ' ', "%s: stream_expect gave %d, then '%c'", kind_names[kind],
              found, next);
        /* A character pushed back is read first, as getc would. */
        char line[64] = "";
        /* getc took the space, so "tail" is left, and the end of input closes the line without a
           newline. */
        check(ungetc('T', stream) == 'T' && stream_read_line(line, sizeof line, stream) != NULL &&
                  strcmp(line, "Ttail") == 0,
              "%s: after ungetc: \"%s\"", kind_names[kind], line);
        fclose(stream);
    }
    unlink("scan-input");
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "child") == 0)
        return child_main();
    spawn_with_pipes(argv[0]);
    pid_file();
    commit_file();
    temporary_file();
    timed_io();
    path_search();
    stream_scanning();
    if (failures == 0)
        printf("library smoke: every facility held\n");
    return failures == 0 ? 0 : 1;
}
