// Four float64 lanes (AVX2) for the element-wise kernels of several modules:
// int64 read as float64, each rounded as the scalar cast rounds it, and the
// comparison bits of four lanes as four bytes of 0 or 1. Header only; a
// caller asks has_avx2() before it runs a function compiled for AVX2.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#define KIT_FLOAT_LANES 1
#define KIT_AVX2 __attribute__((target("avx2")))

namespace kit::lanes {

inline bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The high half (biased by 2**63, placed at 2**84) and the low half (placed
// at 2**52) are exact doubles; their sum is the value, rounded once.
KIT_AVX2 inline __m256d int64_to_double(__m256i x) {
    const __m256i lo_place = _mm256_set1_epi64x(0x4330000000000000);                    // 2**52
    const __m256i hi_place = _mm256_set1_epi64x(0x4530000080000000);                    // 2**84 + 2**63
    const __m256d both = _mm256_castsi256_pd(_mm256_set1_epi64x(0x4530000080100000));  // 2**84 + 2**63 + 2**52
    __m256i lo = _mm256_blend_epi32(lo_place, x, 0x55);
    __m256i hi = _mm256_xor_si256(_mm256_srli_epi64(x, 32), hi_place);
    return _mm256_add_pd(_mm256_sub_pd(_mm256_castsi256_pd(hi), both), _mm256_castsi256_pd(lo));
}

constexpr uint32_t bytes_of(unsigned bits) {
    return (bits & 1) | (bits >> 1 & 1) << 8 | (bits >> 2 & 1) << 16 | (bits >> 3 & 1) << 24;
}

// By the four bits of a movemask: the lanes' bytes, in memory order.
inline constexpr uint32_t kBytes[16] = {bytes_of(0),  bytes_of(1),  bytes_of(2),  bytes_of(3),
                                        bytes_of(4),  bytes_of(5),  bytes_of(6),  bytes_of(7),
                                        bytes_of(8),  bytes_of(9),  bytes_of(10), bytes_of(11),
                                        bytes_of(12), bytes_of(13), bytes_of(14), bytes_of(15)};

}  // namespace kit::lanes
#endif
