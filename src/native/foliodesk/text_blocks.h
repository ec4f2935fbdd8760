// The text exports' output: rows formatted in blocks on worker threads and
// written to the file in their order as they are finished, so that neither
// the whole text nor more than a few blocks of it are ever held.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace kvt::foliodesk {

// A growing text buffer written through a pointer: reserve room, write at
// at(), then advance() to where the writing ended.
class Out {
   public:
    void reserve(size_t n) {
        if (buf_.size() - used_ < n) buf_.resize(std::max(buf_.size() * 2, used_ + n));
    }
    char *at() { return buf_.data() + used_; }
    char *end() { return buf_.data() + buf_.size(); }
    void advance(char *p) { used_ = (size_t)(p - buf_.data()); }
    void put(std::string_view s) {
        reserve(s.size());
        std::memcpy(at(), s.data(), s.size());
        used_ += s.size();
    }
    void put(char ch) {
        reserve(1);
        buf_[used_++] = ch;
    }
    size_t size() const { return used_; }
    const char *data() const { return buf_.data(); }
    void clear() { used_ = 0; }

   private:
    std::vector<char> buf_;
    size_t used_ = 0;
};

// A float other than NaN as repr writes it: the shortest digits that read
// back to the same value (of a float32, the shortest that read back to it),
// positional for exponents -4 to 15, else d.ddde+XX; infinities as "inf" and
// "-inf". Takes at most 32 bytes.
template <typename Float>
char *put_float(char *p, Float v) {
    auto put = [](char *q, std::string_view s) {
        std::memcpy(q, s.data(), s.size());
        return q + s.size();
    };
    if (std::isinf(v)) return put(p, v < 0 ? "-inf" : "inf");
    char sci[32];  // [-]d[.ddd]e(+|-)dd[d]
    char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    char *e = end - 4;
    while (*e != 'e') --e;
    int exponent = 0;
    for (const char *q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
    if (e[1] == '-') exponent = -exponent;
    if (exponent < -4 || exponent >= 16) return put(p, {sci, (size_t)(end - sci)});
    const char *s = sci;
    if (*s == '-') *p++ = *s++;
    const char *fraction = s[1] == '.' ? s + 2 : s + 1;
    size_t n = (size_t)(e - fraction);
    if (exponent < 0) {
        p = put(p, std::string_view("0.0000", 1 - exponent));
        *p++ = *s;
        return put(p, {fraction, n});
    }
    *p++ = *s;
    size_t whole = (size_t)exponent;
    if (n <= whole) {
        p = put(p, {fraction, n});
        for (size_t i = n; i < whole; ++i) *p++ = '0';
        return put(p, ".0");
    }
    p = put(p, {fraction, whole});
    *p++ = '.';
    return put(p, {fraction + whole, n - whole});
}

// The threads this process may run on.
size_t worker_count();

// Writes all of `data` to `fd`; errno is kept on failure.
bool write_all(int fd, const char *data, size_t size);

// Where finished text goes: false, with errno set, when it could not take it.
using TextSink = std::function<bool(const char *, size_t)>;

// Blocks [0, blocks) made by `make(block, out)` on up to `threads` workers
// while the calling thread hands them to `sink` in order. Block b is made into
// outs[b % outs.size()] once block b - outs.size() is handed on, so the ring
// of buffers bounds what is held. Answers the errno of a failed sink, else
// 0; a worker's (or the sink's) exception is raised here. Runs without the GIL.
int write_blocks(size_t blocks, size_t threads, std::vector<Out> &outs, const TextSink &sink,
                 const std::function<void(size_t, Out &)> &make);

// The same, written to the file `fd`.
inline int write_blocks(size_t blocks, size_t threads, std::vector<Out> &outs, int fd,
                        const std::function<void(size_t, Out &)> &make) {
    return write_blocks(
        blocks, threads, outs, [fd](const char *data, size_t size) { return write_all(fd, data, size); }, make);
}

}  // namespace kvt::foliodesk
