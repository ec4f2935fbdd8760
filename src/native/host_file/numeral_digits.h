// The digits of numerals, read 8 bytes at a time: shared by the look for
// long numerals (long_numerals.cpp) and the general check of whether a
// numeral is the shortest text of its double (double_texts.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kvt::host_file {

// The most significant digits a double's shortest text has.
inline constexpr int kShortestDigits = 17;
// The most digits after the point of a numeral told in a batch (5**24 and ten
// of its digits stay within a lane's 63 bits).
inline constexpr int kBatchedPlaces = 24;

inline constexpr uint64_t kTens[] = {1,
                              10,
                              100,
                              1000,
                              10000,
                              100000,
                              1000000,
                              10000000,
                              100000000,
                              1000000000,
                              10000000000,
                              100000000000,
                              1000000000000,
                              10000000000000,
                              100000000000000,
                              1000000000000000,
                              10000000000000000,
                              100000000000000000,
                              1000000000000000000,
                              10000000000000000000u};

inline uint64_t eight_bytes(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The bytes of 8 that are no digit, each a set top bit.
inline uint64_t other_than_digits(uint64_t v) {
    uint64_t x = v ^ 0x3030303030303030;  // a digit's byte is then 0 to 9
    return (((x & 0x7f7f7f7f7f7f7f7f) + 0x7676767676767676) | x) & 0x8080808080808080;
}

// The number 8 digits write, the first the most significant.
inline uint64_t eight_digits(uint64_t v) {
    v -= 0x3030303030303030;
    v = v * 10 + (v >> 8);
    return ((v & 0x000000ff000000ff) * (100 + (1000000ULL << 32)) +
            ((v >> 16) & 0x000000ff000000ff) * (1 + (10000ULL << 32))) >> 32;
}

inline constexpr uint64_t kZeroDigits = 0x3030303030303030;

// The digits of t[i, n) that lead it, 8 bytes at a time (the last 8 of t
// read again for fewer).
inline size_t digits_leading(const char *t, size_t i, size_t n) {
    for (; i + 8 <= n; i += 8)
        if (uint64_t other = other_than_digits(eight_bytes(t + i))) return i + (size_t)__builtin_ctzll(other) / 8;
    if (i == n) return n;
    if (n >= 8) {
        uint64_t other = other_than_digits(eight_bytes(t + n - 8)) & ~((uint64_t(1) << (8 * (i + 8 - n))) - 1);
        return other ? n - 8 + (size_t)__builtin_ctzll(other) / 8 : n;
    }
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i;
}

// The number the digits t[i, end) write (at most 19 of them; t holds n bytes).
inline uint64_t digits_number(const char *t, size_t i, size_t end, size_t n) {
    uint64_t d = 0;
    for (; i + 8 <= end; i += 8) d = d * 100000000 + eight_digits(eight_bytes(t + i));
    size_t rest = end - i;
    if (rest == 0) return d;
    uint64_t v;
    if (i + 8 <= n) {  // the rest first in 8 bytes: moved last, zeros before it
        v = eight_bytes(t + i) << (8 * (8 - rest)) | kZeroDigits >> (8 * rest);
    } else if (end >= 8) {  // the rest last in the 8 bytes before its end: zeros for the bytes before it
        uint64_t before = (uint64_t(1) << (8 * (8 - rest))) - 1;
        v = (eight_bytes(t + end - 8) & ~before) | (kZeroDigits & before);
    } else {
        for (; i < end; ++i) d = d * 10 + (uint64_t)(t[i] - '0');
        return d;
    }
    return d * kTens[rest] + eight_digits(v);
}

// Whether a numeral is the shortest text of the double it reads as, for the
// numerals the look's plain reading leaves open (exponents, more than 8
// digits before the point, subnormals, ties): told by exact measures of the
// numeral's distance to that double, or else by writing the double's
// shortest text. Kept apart from the walk, whose registers it would take.
bool double_writes_generally(std::string_view t);

}  // namespace kvt::host_file
