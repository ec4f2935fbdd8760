// Searches of a text for the first or the last of a few bytes (a line break,
// a field's end), 16 bytes at a time: a field or a record of megabytes is
// passed over at the speed of memory, not a byte at a time. Shared by the
// look for long numerals, the scan of records and the samplers' record
// counts.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvt::host_file {

namespace byte_search_detail {

template <char... Bytes>
inline bool is_one_of(char b) {
    return ((b == Bytes) || ...);
}

#if defined(__SSE2__)
// Bit i: byte i of the 16 at p is one of Bytes.
template <char... Bytes>
inline unsigned matches16(const char *p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i any = _mm_setzero_si128();
    ((any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)))), ...);
    return (unsigned)_mm_movemask_epi8(any);
}
#endif

}  // namespace byte_search_detail

// The first position in p[from, to) holding one of Bytes, or `to`.
template <char... Bytes>
inline size_t first_of(const char *p, size_t from, size_t to) {
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= to; i += 16)
        if (unsigned m = byte_search_detail::matches16<Bytes...>(p + i)) return i + (size_t)__builtin_ctz(m);
#endif
    for (; i < to; ++i)
        if (byte_search_detail::is_one_of<Bytes...>(p[i])) return i;
    return to;
}

// The last position in p[from, to) holding one of Bytes, or `to` where none does.
template <char... Bytes>
inline size_t last_of(const char *p, size_t from, size_t to) {
    size_t i = to;
#if defined(__SSE2__)
    for (; i >= from + 16; i -= 16)
        if (unsigned m = byte_search_detail::matches16<Bytes...>(p + i - 16)) return i - 1 - (size_t)__builtin_clz(m << 16);
#endif
    while (i > from)
        if (byte_search_detail::is_one_of<Bytes...>(p[--i])) return i;
    return to;
}

// The line breaks a CSV text's records end at.
inline size_t first_line_break(const char *p, size_t from, size_t to) { return first_of<'\n', '\r'>(p, from, to); }
inline size_t last_line_break(const char *p, size_t from, size_t to) { return last_of<'\n', '\r'>(p, from, to); }

#if defined(__SSE2__)
// Bits i of the 64 bytes at p that are one of Bytes.
template <char... Bytes>
inline uint64_t matches64(const char *p) {
    using byte_search_detail::matches16;
    return (uint64_t)matches16<Bytes...>(p) | (uint64_t)matches16<Bytes...>(p + 16) << 16 |
           (uint64_t)matches16<Bytes...>(p + 32) << 32 | (uint64_t)matches16<Bytes...>(p + 48) << 48;
}
#endif

}  // namespace kvt::host_file
