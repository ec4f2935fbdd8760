// The text exports' output: rows formatted in blocks on worker threads and
// written to the file in their order as they are finished, so that neither
// the whole text nor more than a few blocks of it are ever held.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>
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

// The text of a double that is a decimal of at most eight places and less
// than 2**51 in units of its last place (money, measures), as repr writes it,
// or null for any other: n = |v| * 10**K rounded, kept where it divides back
// to v exactly. Below 2**51 units the rounding finds the one decimal of K
// places that reads back as v (products err by less than half a unit), so
// with its trailing zeros dropped it is repr's shortest text.
inline char *put_short_decimal(char *p, double v) {
    static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    constexpr double kUnits = 2251799813685248.0;  // 2**51
    double a = std::fabs(v);
    if (!(a >= 1e-4) || a * kPow10[0] >= kUnits) return nullptr;
    int K = 8;
    while (K > 0 && a * kPow10[K] >= kUnits) --K;
    double scaled = a * kPow10[K];
    double rounded = std::nearbyint(scaled);
    if (std::fabs(scaled - rounded) > scaled * 0x1p-50 || rounded / kPow10[K] != a) return nullptr;
    uint64_t n = (uint64_t)rounded;
    int k = K;
    while (k > 0 && n % 10 == 0) n /= 10, --k;
    char digits[24];
    int len = 0;
    for (uint64_t m = n; m; m /= 10) digits[len++] = (char)('0' + m % 10);
    while (len <= k) digits[len++] = '0';  // a zero before the point
    if (std::signbit(v)) *p++ = '-';
    for (int i = len - 1; i >= k; --i) *p++ = digits[i];
    *p++ = '.';
    if (k == 0) *p++ = '0';
    for (int i = k - 1; i >= 0; --i) *p++ = digits[i];
    return p;
}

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
    if constexpr (std::is_same_v<Float, double>)
        if (char *q = put_short_decimal(p, v)) return q;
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

// Texts of fewer values than this are made by the calling thread alone: a
// small frame's text takes less time to make than a worker thread takes to
// start and join.
constexpr size_t kFewValues = 4096;

// Blocks [0, blocks) made by `make(block, out)` on up to `threads` workers
// while the calling thread hands them to `sink` in order. Block b is made into
// outs[b % outs.size()] once block b - outs.size() is handed on, so the ring
// of buffers bounds what is held. Answers the errno of a failed sink, else
// 0; a worker's (or the sink's) exception is raised here. Runs without the GIL.
// A single block, or no thread, is made by the calling thread.
int write_blocks(size_t blocks, size_t threads, std::vector<Out> &outs, const TextSink &sink,
                 const std::function<void(size_t, Out &)> &make);

// The same, written to the file `fd`.
inline int write_blocks(size_t blocks, size_t threads, std::vector<Out> &outs, int fd,
                        const std::function<void(size_t, Out &)> &make) {
    return write_blocks(
        blocks, threads, outs, [fd](const char *data, size_t size) { return write_all(fd, data, size); }, make);
}

}  // namespace kvt::foliodesk
