// Text built in a fixed buffer without the heap or stdio, for signal handlers.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace port::detail {

// Appends pieces to a fixed array; text past the end is dropped.
template <size_t N> struct SafeText {
    char buf[N];
    size_t len = 0;

    SafeText& add(const char* s) {
        if (!s)
            s = "(null)";
        while (*s && len + 1 < N)
            buf[len++] = *s++;
        buf[len] = '\0';
        return *this;
    }
    SafeText& addDec(uint64_t v, int minDigits = 1) { return addDigits(v, 10, minDigits); }
    SafeText& addSigned(int64_t v) {
        if (v < 0) {
            add("-");
            return addDec(uint64_t(0) - uint64_t(v));
        }
        return addDec(uint64_t(v));
    }
    // Lower-case hexadecimal without a prefix.
    SafeText& addHex(uint64_t v, int minDigits = 1) { return addDigits(v, 16, minDigits); }
    // The digits of v in base 10 or 16, padded with zeros to minDigits (at most 24).
    SafeText& addDigits(uint64_t v, unsigned base, int minDigits) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v);
        while (n < minDigits && n < int(sizeof tmp))
            tmp[n++] = '0';
        while (n > 0 && len + 1 < N)
            buf[len++] = tmp[--n];
        buf[len] = '\0';
        return *this;
    }
    SafeText& addPtr(const void* p) { return add("0x").addHex(uint64_t(uintptr_t(p)), 12); }
    const char* c_str() const { return buf; }
    SafeText() { buf[0] = '\0'; }
};

// write() until done or an error; async-signal-safe. 0, or the error that stopped it (EIO for a write
// that took nothing).
inline int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        data += n;
        size -= size_t(n);
    }
    return 0;
}

template <size_t N> int writeText(int fd, const SafeText<N>& t) { return writeAll(fd, t.buf, t.len); }

// writeAll for a stream that may be held (a terminal stopped with Ctrl+S, a full pipe nobody reads): each
// piece waits at most `waitMs` for the descriptor to take text, in pieces small enough that a pipe with
// room takes each whole. 0, EAGAIN when the stream took nothing in time, or the write's error;
// async-signal-safe.
inline int writeWhileTaken(int fd, const char* data, size_t size, int waitMs) {
    constexpr size_t kPiece = 512;
    while (size > 0) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !(p.revents & POLLOUT))
            return ready < 0 ? errno : (p.revents & (POLLERR | POLLHUP)) ? EPIPE : EAGAIN;
        const size_t piece = size < kPiece ? size : kPiece;
        if (const int error = writeAll(fd, data, piece))
            return error;
        data += piece;
        size -= piece;
    }
    return 0;
}

// Last component of a '/' path.
inline const char* baseName(const char* path) {
    if (!path || !*path)
        return "?";
    const char* b = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            b = p + 1;
    return *b ? b : "?";
}

} // namespace port::detail
