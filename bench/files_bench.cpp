// SPDX-License-Identifier: MIT
// File facilities against the C library: temporary files against mkstemp,
// a pid-file create/remove cycle against the same steps done by hand,
// stream scanning against a getc loop, getline and the character-wise
// scanners it replaced, and the timed read and sleep_ms(0) against a bare
// read.
//
//   bench_files [--stream-mib=N] [Google Benchmark options]
//
// The stream is a file of N MiB (default 64) in a directory below /tmp,
// read through the page cache; every iteration opens it and reads it whole.
// Temporary files go to that directory too; pid files to /dev/shm when it
// can be written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "../fuzz/scan_reference.h"
#include "bench_report.h"
#include "files/pidfile.h"
#include "files/scan.h"
#include "files/temp_file.h"
#include "files/timed_io.h"
#include "process/environment.h"

namespace {

std::string bench_dir;
std::string stream_path;
long stream_mib = 64;
int64_t stream_bytes = 0;

// Text lines of 1 to 120 characters, "\n" ends, and an end marker that
// stream_expect looks for.
void make_stream()
{
    if (!stream_path.empty())
        return;
    stream_path = bench_dir + "/stream.txt";
    FILE *out = fopen(stream_path.c_str(), "w");
    if (out == nullptr)
        return;
    const int64_t target = stream_mib * 1024 * 1024;
    uint32_t state = 12345;
    char line[128];
    int64_t written = 0;
    while (written < target - 200) {
        state = state * 1103515245u + 12345u;
        int length = 1 + static_cast<int>((state >> 16) % 120);
        for (int i = 0; i < length; ++i)
            line[i] = static_cast<char>('a' + (state >> (i % 16)) % 26);
        line[length] = '\n';
        fwrite(line, 1, static_cast<size_t>(length) + 1, out);
        written += length + 1;
    }
    fputs("<<END>>\n", out);
    written += 8;
    fclose(out);
    stream_bytes = written;
}

template <typename Reader>
void read_stream(benchmark::State &state, Reader reader)
{
    make_stream();
    for (auto _ : state) {
        FILE *stream = fopen(stream_path.c_str(), "r");
        if (stream == nullptr) {
            state.SkipWithError("cannot open the stream file");
            break;
        }
        benchmark::DoNotOptimize(reader(stream));
        fclose(stream);
    }
    state.SetBytesProcessed(state.iterations() * stream_bytes);
}

void BM_getc_loop(benchmark::State &state)
{
    read_stream(state, [](FILE *stream) {
        int64_t lines = 0;
        int c;
        while ((c = getc(stream)) != EOF)
            lines += c == '\n';
        return lines;
    });
}
BENCHMARK(BM_getc_loop)->Unit(benchmark::kMillisecond);

// What a character-wise reader costs without the stream lock of getc.
void BM_getc_unlocked_loop(benchmark::State &state)
{
    read_stream(state, [](FILE *stream) {
        int64_t lines = 0;
        int c;
        while ((c = getc_unlocked(stream)) != EOF)
            lines += c == '\n';
        return lines;
    });
}
BENCHMARK(BM_getc_unlocked_loop)->Unit(benchmark::kMillisecond);

void BM_getline(benchmark::State &state)
{
    read_stream(state, [](FILE *stream) {
        int64_t lines = 0;
        char *line = nullptr;
        size_t capacity = 0;
        while (getline(&line, &capacity, stream) != -1)
            ++lines;
        free(line);
        return lines;
    });
}
BENCHMARK(BM_getline)->Unit(benchmark::kMillisecond);

void BM_stream_read_line(benchmark::State &state)
{
    read_stream(state, [](FILE *stream) {
        int64_t lines = 0;
        char line[4096];
        while (stream_read_line(line, sizeof line, stream) != nullptr)
            ++lines;
        return lines;
    });
}
BENCHMARK(BM_stream_read_line)->Unit(benchmark::kMillisecond);

void BM_stream_expect(benchmark::State &state)
{
    static const char *const patterns[] = {"<<FAIL>>", "<<END>>", nullptr};
    read_stream(state,
                [](FILE *stream) { return stream_expect(stream, STREAM_NO_LIMIT, patterns); });
}
BENCHMARK(BM_stream_expect)->Unit(benchmark::kMillisecond);

// The scanners as they were first written, one getc per character: what
// the buffer-run readers above replace.
void BM_stream_read_line_charwise(benchmark::State &state)
{
    read_stream(state, [](FILE *stream) {
        int64_t lines = 0;
        char line[4096];
        while (scan_reference::stream_read_line(line, sizeof line, stream) != nullptr)
            ++lines;
        return lines;
    });
}
BENCHMARK(BM_stream_read_line_charwise)->Unit(benchmark::kMillisecond);

void BM_stream_expect_charwise(benchmark::State &state)
{
    static const char *const patterns[] = {"<<FAIL>>", "<<END>>", nullptr};
    read_stream(state, [](FILE *stream) {
        return scan_reference::stream_expect(stream, STREAM_NO_LIMIT, patterns);
    });
}
BENCHMARK(BM_stream_expect_charwise)->Unit(benchmark::kMillisecond);

void BM_mkstemp(benchmark::State &state)
{
    std::string pattern = bench_dir + "/tmpXXXXXX";
    for (auto _ : state) {
        std::string path = pattern;
        int fd = mkstemp(path.data());
        if (fd < 0) {
            state.SkipWithError("mkstemp failed");
            break;
        }
        unlink(path.c_str());
        close(fd);
    }
}
BENCHMARK(BM_mkstemp);

// Without a path the file is unlinked at once, as mkstemp's is above.
void BM_temp_file_create(benchmark::State &state)
{
    for (auto _ : state) {
        int fd = temp_file_create(bench_dir.c_str(), "tmp", nullptr, 0);
        if (fd < 0) {
            state.SkipWithError("temp_file_create failed");
            break;
        }
        close(fd);
    }
}
BENCHMARK(BM_temp_file_create);

// With a path: registered for removal at exit, then released and unlinked.
void BM_temp_file_create_named(benchmark::State &state)
{
    char path[4096];
    for (auto _ : state) {
        int fd = temp_file_create(bench_dir.c_str(), "tmp", path, 0600);
        if (fd < 0) {
            state.SkipWithError("temp_file_create failed");
            break;
        }
        temp_file_release(path, TF_UNLINK);
        close(fd);
    }
}
BENCHMARK(BM_temp_file_create_named);

// The anonymous temporary file and mkstemp, timed call by call in turn.
void BM_interleaved_temp_file_mkstemp(benchmark::State &state)
{
    std::string pattern = bench_dir + "/tmpXXXXXX";
    orvbench::interleave(
        state,
        [] {
            int fd = temp_file_create(bench_dir.c_str(), "tmp", nullptr, 0);
            return fd >= 0 && close(fd) == 0;
        },
        [&pattern] {
            std::string path = pattern;
            int fd = mkstemp(path.data());
            return fd >= 0 && unlink(path.c_str()) == 0 && close(fd) == 0;
        });
}
BENCHMARK(BM_interleaved_temp_file_mkstemp);

// The whole stream read with stream_read_line and with getline, in turn.
void BM_interleaved_read_line_getline(benchmark::State &state)
{
    make_stream();
    auto whole = [](auto reader) {
        FILE *stream = fopen(stream_path.c_str(), "r");
        if (stream == nullptr)
            return false;
        benchmark::DoNotOptimize(reader(stream));
        fclose(stream);
        return true;
    };
    orvbench::interleave(
        state,
        [&whole] {
            return whole([](FILE *stream) {
                int64_t lines = 0;
                char line[4096];
                while (stream_read_line(line, sizeof line, stream) != nullptr)
                    ++lines;
                return lines;
            });
        },
        [&whole] {
            return whole([](FILE *stream) {
                int64_t lines = 0;
                char *line = nullptr;
                size_t capacity = 0;
                while (getline(&line, &capacity, stream) != -1)
                    ++lines;
                free(line);
                return lines;
            });
        });
}
BENCHMARK(BM_interleaved_read_line_getline)->Unit(benchmark::kMillisecond);

// Pid files live on tmpfs in service (/run); so do these when the machine
// has /dev/shm, apart from the temporary files and the stream.
std::string pid_dir;

void BM_pidfile_cycle(benchmark::State &state)
{
    std::string path = pid_dir + "/cycle.pid";
    for (auto _ : state) {
        if (pidfile_ctl(path.c_str(), PIDFILE_CREATE) != 0 ||
            pidfile_ctl(path.c_str(), PIDFILE_REMOVE) != 0) {
            state.SkipWithError("pidfile_ctl failed");
            break;
        }
    }
}
BENCHMARK(BM_pidfile_cycle);

// The least a pid file takes: create, lock, write the 11 bytes, close, unlink.
void BM_pidfile_cycle_by_hand(benchmark::State &state)
{
    std::string path = pid_dir + "/hand.pid";
    char text[16];
    int length = snprintf(text, sizeof text, "%10lu\n", static_cast<unsigned long>(getpid()));
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            write(fd, text, static_cast<size_t>(length)) != length) {
            state.SkipWithError("the pid file steps failed");
            break;
        }
        close(fd);
        unlink(path.c_str());
    }
}
BENCHMARK(BM_pidfile_cycle_by_hand);

int open_zero(int flags)
{
    return open("/dev/zero", O_RDONLY | O_CLOEXEC | flags);
}

void BM_read(benchmark::State &state)
{
    int fd = open_zero(0);
    char buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
    close(fd);
}
BENCHMARK(BM_read);

// /dev/zero always has data: the timed read succeeds at its first attempt.
void BM_read_some_timed(benchmark::State &state)
{
    int fd = open_zero(0);
    char buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(read_some_timed(fd, buffer, sizeof buffer, 1));
    close(fd);
}
BENCHMARK(BM_read_some_timed);

void BM_read_some_timed_nonblocking(benchmark::State &state)
{
    int fd = open_zero(O_NONBLOCK);
    char buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(read_some_timed(fd, buffer, sizeof buffer, 1));
    close(fd);
}
BENCHMARK(BM_read_some_timed_nonblocking);

void BM_sleep_ms_0(benchmark::State &state)
{
    for (auto _ : state)
        sleep_ms(0);
}
BENCHMARK(BM_sleep_ms_0);

}  // namespace

int main(int argc, char **argv)
{
    stream_mib = orvbench::take_option(argc, argv, "stream-mib", 64);
    char dir[] = "/tmp/orvaned-bench-files-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    bench_dir = dir;
    char shm_dir[] = "/dev/shm/orvaned-bench-pid-XXXXXX";
    pid_dir = access("/dev/shm", W_OK) == 0 && mkdtemp(shm_dir) != nullptr ? shm_dir : bench_dir;
    int status = orvbench::run_and_compare(
        argc, argv, "File facilities",
        {
            {"temp_file_create (unlinked) / mkstemp+unlink+close, interleaved",
             "BM_interleaved_temp_file_mkstemp:a_ns", "BM_interleaved_temp_file_mkstemp:b_ns", 1.1},
            {"temp_file_create (unlinked) / mkstemp+unlink", "BM_temp_file_create", "BM_mkstemp",
             0},
            {"temp_file_create (registered, released) / mkstemp+unlink",
             "BM_temp_file_create_named", "BM_mkstemp", 0},
            {"pid-file create+remove / the same steps by hand", "BM_pidfile_cycle",
             "BM_pidfile_cycle_by_hand", 0},
            {"stream_read_line / getline, interleaved (time; target = throughput at least 0.85x)",
             "BM_interleaved_read_line_getline:a_ns", "BM_interleaved_read_line_getline:b_ns",
             1 / 0.85},
            {"stream_read_line / getline (time)", "BM_stream_read_line", "BM_getline", 0},
            {"stream_read_line / the character-wise reader", "BM_stream_read_line",
             "BM_stream_read_line_charwise", 0},
            {"stream_expect / the character-wise scan (target: twice the speed)",
             "BM_stream_expect", "BM_stream_expect_charwise", 0.5},
            {"stream_read_line / getc loop", "BM_stream_read_line", "BM_getc_loop", 0},
            {"getc loop / getline", "BM_getc_loop", "BM_getline", 0},
            {"getc_unlocked loop / getline", "BM_getc_unlocked_loop", "BM_getline", 0},
            {"stream_expect / getc loop", "BM_stream_expect", "BM_getc_loop", 0},
            {"stream_expect / getline", "BM_stream_expect", "BM_getline", 0},
            {"read_some_timed, blocking descriptor / read", "BM_read_some_timed", "BM_read", 0},
            {"read_some_timed, non-blocking descriptor / read", "BM_read_some_timed_nonblocking",
             "BM_read", 0},
            {"sleep_ms(0) / read", "BM_sleep_ms_0", "BM_read", 0},
        });
    if (!stream_path.empty())
        unlink(stream_path.c_str());
    if (pid_dir != bench_dir)
        rmdir(pid_dir.c_str());
    rmdir(bench_dir.c_str());
    return status;
}
