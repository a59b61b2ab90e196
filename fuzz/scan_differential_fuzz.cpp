/* SPDX-License-Identifier: MIT */
/* The stream scanners against the character-wise reading they replace
 * (scan_reference.h): two streams of the same kind over the same content,
 * the same sequence of operations on both, one through the library and one
 * through the reference, and after every operation the same result, the
 * same text in the buffer, the same errno, end-of-file and error flags and
 * stream position. Finally both streams must hold the same rest.
 *
 * Input: a kind byte (pipe, file, fmemopen, or a cookie stream with short
 * reads that may end in a read error; and the buffering: the default, none,
 * or a small buffer), a size byte (buffer size, cookie chunk), an operation
 * count, the operations (stream_read_line with a buffer size,
 * stream_expect with a limit and up to three patterns, getc, ungetc of a
 * byte, fread, fwide), then the content.
 *
 * scan_differential_generic_fuzz.cpp builds the same target against the
 * scanners of the path that sees no stream buffer. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/scan.h"
#include "fuzz_common.h"
#include "scan_reference.h"

namespace {

enum Kind { PIPE, FILE_ON_DISK, MEMORY, COOKIE };

struct Cookie {
    std::string content;
    size_t at = 0;
    size_t chunk = 1;
    bool fails_at_end = false;
};

ssize_t cookie_read(void *state, char *buffer, size_t size)
{
    Cookie *c = static_cast<Cookie *>(state);
    if (c->at == c->content.size()) {
        if (!c->fails_at_end)
            return 0;
        errno = EIO;
        return -1;
    }
    size_t n = c->content.size() - c->at;
    if (n > c->chunk)
        n = c->chunk;
    if (n > size)
        n = size;
    memcpy(buffer, c->content.data() + c->at, n);
    c->at += n;
    return static_cast<ssize_t>(n);
}

int cookie_close(void *state)
{
    delete static_cast<Cookie *>(state);
    return 0;
}

/* The stream with the content, and the storage that must outlive it. */
struct Source {
    FILE *stream = nullptr;
    std::string memory; /* what fmemopen reads */
};

FILE *file_stream(const std::string &content)
{
    int fd = memfd_create("scan", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "memfd_create: errno %d", errno);
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        FUZZ_CHECK(n > 0, "write into the file: errno %d", errno);
        written += static_cast<size_t>(n);
    }
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0, "lseek: errno %d", errno);
    FILE *stream = fdopen(fd, "r");
    FUZZ_CHECK(stream != nullptr, "fdopen: errno %d", errno);
    return stream;
}

void open_source(Source &s, Kind kind, const std::string &content, size_t chunk, bool fails_at_end)
{
    switch (kind) {
    case PIPE:
        s.stream = fuzz::pipe_stream(content);
        break;
    case FILE_ON_DISK:
        s.stream = file_stream(content);
        break;
    case MEMORY:
        s.memory = content.empty() ? std::string(1, 'x') : content;
        s.stream = fmemopen(s.memory.data(), content.empty() ? 0 : s.memory.size(), "r");
        break;
    case COOKIE: {
        Cookie *c = new Cookie;
        c->content = content;
        c->chunk = chunk;
        c->fails_at_end = fails_at_end;
        cookie_io_functions_t io = {cookie_read, nullptr, nullptr, cookie_close};
        s.stream = fopencookie(c, "r", io);
        if (s.stream == nullptr)
            delete c;
        break;
    }
    }
}

struct State {
    int eof, error;
    long position;
    int position_errno;
};

State state_of(FILE *stream)
{
    State s;
    s.eof = feof(stream) != 0;
    s.error = ferror(stream) != 0;
    errno = 0;
    s.position = ftell(stream);
    s.position_errno = s.position == -1 ? errno : 0;
    return s;
}

std::string where;

void compare_states(FILE *a, FILE *b, const char *after)
{
    State sa = state_of(a), sb = state_of(b);
    FUZZ_CHECK(sa.eof == sb.eof && sa.error == sb.error,
               "%s, after %s: end of file %d/%d, error %d/%d (library/reference)", where.c_str(),
               after, sa.eof, sb.eof, sa.error, sb.error);
    FUZZ_CHECK(sa.position == sb.position && sa.position_errno == sb.position_errno,
               "%s, after %s: position %ld/%ld (library/reference)", where.c_str(), after,
               sa.position, sb.position);
}

const int ERRNO_MARK = 4242;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    uint8_t kind_byte = in.byte();
    uint8_t size_byte = in.byte();
    Kind kind = static_cast<Kind>(kind_byte & 3);
    int buffering = ((kind_byte >> 2) & 3) % 3; /* default, none, small */
    bool fails_at_end = (kind_byte & 0x10) != 0;
    size_t small = 1 + size_byte % 64;
    size_t operations = 1 + in.byte() % 12;

    struct Operation {
        uint8_t type;
        uint64_t size_or_limit;
        bool limited;
        std::vector<std::string> patterns;
        uint8_t byte;
    };
    std::vector<Operation> ops;
    for (size_t i = 0; i < operations && !in.empty(); ++i) {
        Operation op;
        op.type = in.byte() % 6;
        op.size_or_limit = 0;
        op.limited = false;
        op.byte = 0;
        if (op.type == 0) {
            op.size_or_limit = 1 + in.byte() % 24;
        } else if (op.type == 1) {
            uint8_t control = in.byte();
            op.limited = (control & 4) != 0;
            if (op.limited)
                op.size_or_limit = in.byte();
            for (size_t p = 0; p < static_cast<size_t>(control & 3); ++p) {
                std::string pattern = in.bytes(in.byte() % 5);
                op.patterns.push_back(pattern.substr(0, strnlen(pattern.c_str(), pattern.size())));
            }
        } else {
            op.byte = in.byte();
        }
        ops.push_back(op);
    }
    std::string content = in.rest();
    where = "kind " + std::to_string(kind) + " buffering " + std::to_string(buffering) +
            (kind == COOKIE ? " chunk " + std::to_string(small) + (fails_at_end ? " failing" : "")
                            : "") +
            " content " + fuzz::show(content);

    Source sa, sb;
    open_source(sa, kind, content, small, fails_at_end);
    open_source(sb, kind, content, small, fails_at_end);
    if (sa.stream == nullptr || sb.stream == nullptr) {
        if (sa.stream)
            fclose(sa.stream);
        if (sb.stream)
            fclose(sb.stream);
        return 0;
    }
    FILE *a = sa.stream, *b = sb.stream;
    /* Buffers of the caller's: glibc ignores the size that setvbuf is
     * given with a null buffer. They outlive the streams, closed below. */
    std::vector<char> small_a(small), small_b(small);
    if (buffering == 1) {
        setvbuf(a, nullptr, _IONBF, 0);
        setvbuf(b, nullptr, _IONBF, 0);
    } else if (buffering == 2) {
        setvbuf(a, small_a.data(), _IOFBF, small);
        setvbuf(b, small_b.data(), _IOFBF, small);
    }

    const unsigned char UNTOUCHED = 0xa5;
    /* glibc's fclose frees no backup area of a stream that has turned
     * wide: pushing back and wide orientation are not mixed. */
    bool pushed_back = false, wide = false;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Operation &op = ops[i];
        std::string what =
            "operation " + std::to_string(i) + " (type " + std::to_string(op.type) + ")";
        if (op.type == 0) {
            std::vector<char> ba(op.size_or_limit, static_cast<char>(UNTOUCHED));
            std::vector<char> bb = ba;
            errno = ERRNO_MARK;
            char *ra = stream_read_line(ba.data(), op.size_or_limit, a);
            int ea = errno;
            errno = ERRNO_MARK;
            char *rb = scan_reference::stream_read_line(bb.data(), op.size_or_limit, b);
            int eb = errno;
            FUZZ_CHECK((ra == nullptr) == (rb == nullptr),
                       "%s, %s size %llu: %s/%s (library/reference)", where.c_str(), what.c_str(),
                       static_cast<unsigned long long>(op.size_or_limit), ra ? "a line" : "null",
                       rb ? "a line" : "null");
            FUZZ_CHECK(ba == bb, "%s, %s size %llu: buffers %s/%s", where.c_str(), what.c_str(),
                       static_cast<unsigned long long>(op.size_or_limit),
                       fuzz::show(std::string(ba.begin(), ba.end())).c_str(),
                       fuzz::show(std::string(bb.begin(), bb.end())).c_str());
            FUZZ_CHECK(ea == eb, "%s, %s: errno %d/%d", where.c_str(), what.c_str(), ea, eb);
        } else if (op.type == 1) {
            std::vector<const char *> list;
            for (const std::string &p : op.patterns)
                list.push_back(p.c_str());
            list.push_back(nullptr);
            uint64_t limit = op.limited ? op.size_or_limit : STREAM_NO_LIMIT;
            errno = ERRNO_MARK;
            int ra = stream_expect(a, limit, list.data());
            int ea = errno;
            errno = ERRNO_MARK;
            int rb = scan_reference::stream_expect(b, limit, list.data());
            int eb = errno;
            FUZZ_CHECK(ra == rb, "%s, %s: result %d/%d", where.c_str(), what.c_str(), ra, rb);
            FUZZ_CHECK(ea == eb, "%s, %s: errno %d/%d", where.c_str(), what.c_str(), ea, eb);
        } else if (op.type == 2) {
            int ca = getc(a), cb = getc(b);
            FUZZ_CHECK(ca == cb, "%s, %s: getc %d/%d", where.c_str(), what.c_str(), ca, cb);
        } else if (op.type == 3) {
            if (wide)
                continue;
            pushed_back = true;
            int ua = ungetc(op.byte, a), ub = ungetc(op.byte, b);
            FUZZ_CHECK(ua == ub, "%s, %s: ungetc %d/%d", where.c_str(), what.c_str(), ua, ub);
        } else if (op.type == 4) {
            char ra[64], rb[64];
            size_t n = 1 + op.byte % sizeof ra;
            size_t ga = fread(ra, 1, n, a), gb = fread(rb, 1, n, b);
            FUZZ_CHECK(ga == gb && memcmp(ra, rb, ga) == 0, "%s, %s: fread %zu/%zu", where.c_str(),
                       what.c_str(), ga, gb);
        } else {
            int mode = op.byte & 1 && !pushed_back ? 1 : -1;
            int wa = fwide(a, mode), wb = fwide(b, mode);
            FUZZ_CHECK(wa == wb, "%s, %s: fwide %d/%d", where.c_str(), what.c_str(), wa, wb);
            wide = wa > 0;
        }
        compare_states(a, b, what.c_str());
    }

    std::string rest_a, rest_b;
    for (int c; (c = getc(a)) != EOF;)
        rest_a += static_cast<char>(c);
    for (int c; (c = getc(b)) != EOF;)
        rest_b += static_cast<char>(c);
    FUZZ_CHECK(rest_a == rest_b, "%s: rest %s/%s", where.c_str(), fuzz::show(rest_a).c_str(),
               fuzz::show(rest_b).c_str());
    compare_states(a, b, "the rest");
    fclose(a);
    fclose(b);
    return 0;
}
