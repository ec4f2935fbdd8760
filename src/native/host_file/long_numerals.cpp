// The columns of a CSV text that may write a number no double spells: a
// numeral of more than 15 significant digits (0.10000000000000000001, which
// the parser reads as 0.1) or with an exponent of three digits (1e-400,
// read as 0). The doubles of such a column cannot tell it (0.1 is a short
// double), so the text's bytes are looked at: first all at once, in parts on
// the data threads, for a run of 16 digits and points or an exponent marker
// before three digits anywhere (byte_look.cpp: most texts hold none, and
// every column is then told at once); where one is met, the records are walked field by field to
// tell which columns hold one. No Python object is touched without the GIL.
#include "native/host_file/byte_search.h"
#include "native/host_file/host_file.h"
#include "native/host_file/numeral_digits.h"

#include "kit/columns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <memory>
#include <stdexcept>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kvt::host_file {

using namespace nb::literals;

namespace {

// A run of digits and points this long may hold more than 15 significant digits.
constexpr int kLongRun = 16;
// An exponent of this many digits may reach past a double's range.
constexpr int kLongExponent = 3;

// The classes of 64 bytes (fewer at a text's end): digits, digits and
// points, exponent markers, signs, zeros and blanks (' ', '\t'); bit k tells
// of p[k].
struct Classes {
    uint64_t digit = 0, number = 0, marker = 0, sign = 0, zero = 0, blank = 0;
};

Classes classes_one_by_one(const char *p, size_t m) {
    Classes c;
    for (size_t k = 0; k < m; ++k) {
        char b = p[k];
        uint64_t bit = uint64_t(1) << k;
        bool digit = b >= '0' && b <= '9';
        if (digit) c.digit |= bit;
        if (digit || b == '.') c.number |= bit;
        if (b == 'e' || b == 'E') c.marker |= bit;
        if (b == '-' || b == '+') c.sign |= bit;
        if (b == '0') c.zero |= bit;
        if (b == ' ' || b == '\t') c.blank |= bit;
    }
    return c;
}

Classes classes_of(const char *p, size_t m) {
#if defined(__x86_64__)
    if (m == 64) {
        Classes c;
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            auto bits = [](__m128i x) { return (uint64_t)(uint16_t)_mm_movemask_epi8(x); };
            auto eq = [&](char x) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(x)); };
            __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
            int at = 16 * k;
            c.digit |= bits(digit) << at;
            c.number |= bits(_mm_or_si128(digit, eq('.'))) << at;
            c.marker |= bits(_mm_or_si128(eq('e'), eq('E'))) << at;
            c.sign |= bits(_mm_or_si128(eq('-'), eq('+'))) << at;
            c.zero |= bits(eq('0')) << at;
            c.blank |= bits(_mm_or_si128(eq(' '), eq('\t'))) << at;
        }
        return c;
    }
#endif
    return classes_one_by_one(p, m);
}
// The parser's quoting rule: a quote opens a quoted field only at the
// field's start; inside one a doubled quote is a quote of the text, and a
// quote before anything else closes it (the field goes on unquoted); a
// quote anywhere else is a character of the text (`screen 27"`).
class Quoting {
  public:
    // Reads b: whether it stands outside quotes (a separator or a line
    // break there ends a field), not inside a quoted field or as one of its quotes.
    bool outside(char b) {
        switch (state_) {
            case State::quoted:
                if (b == '"') state_ = State::closing;
                return false;
            case State::closing:
                if (b == '"') {
                    state_ = State::quoted;
                    return false;
                }
                break;
            case State::start:
                if (b == '"') {
                    state_ = State::quoted;
                    return false;
                }
                break;
            case State::field:
                break;
        }
        state_ = b == ',' || b == '\n' || b == '\r' ? State::start : State::field;
        return true;
    }
    bool open() const { return state_ == State::quoted; }
    // After bytes that hold no quote, the last of them `last`.
    void went_past(char last) { state_ = last == ',' || last == '\n' || last == '\r' ? State::start : State::field; }

  private:
    enum class State : unsigned char { start, field, quoted, closing };
    State state_ = State::start;
};

// The common numeral, told at a look's pace: a plain one of at most 8
// digits before its point and 16 after ([-+]digits.digits, as to_csv writes
// most computed floats), read from the 8-byte words that end with its parts.
constexpr size_t kPlainBytes = 26;  // a sign, 8 + 16 digits and the point

// The top k bytes of a word (k up to 8) kept, the others made '0'.
inline uint64_t top_digits(uint64_t v, size_t k) {
    uint64_t kept = k ? ~uint64_t(0) << (8 * (8 - k)) : 0;
    return (v & kept) | (kZeroDigits & ~kept);
}

// The digits a word ends with (8: all are).
inline size_t digits_ending(uint64_t v) {
    uint64_t other = other_than_digits(v);
    return other ? (size_t)__builtin_clzll(other) / 8 : 8;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The digits 16 bytes end with (16: all are), and the number they write,
// converted 16 bytes at once (the walk built for AVX2 reads numerals so).
__attribute__((target("avx2"))) inline size_t fraction_avx2(const char *q, uint64_t *fraction) {
    __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), _mm_set1_epi8('0'));
    __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits);
    unsigned other = ~(unsigned)_mm_movemask_epi8(is_digit) & 0xFFFF;
    size_t part = other ? (size_t)__builtin_clz(other) - 16 : 16;
    // the bytes before them made zeros, then pairs, fours and eights of digits summed
    __m128i at = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    digits = _mm_and_si128(digits, _mm_cmpgt_epi8(at, _mm_set1_epi8((char)(15 - (int)part))));
    __m128i pairs = _mm_maddubs_epi16(digits, _mm_set1_epi16(0x010A));
    __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
    __m128i eights = _mm_madd_epi16(_mm_packus_epi32(fours, fours), _mm_set1_epi32(0x00012710));
    *fraction = (uint64_t)(uint32_t)_mm_cvtsi128_si32(eights) * 100000000 + (uint32_t)_mm_extract_epi32(eights, 1);
    return part;
}
#endif

// A plain numeral p[0, n) of 9 to kPlainBytes bytes, where the 8 bytes
// before p may be read, as the whole number of its digits (trailing zeros
// left out) and the power of ten of its last; false for any other text
// (digits_value reads those). `kVectors`: its digits after the point read
// 16 bytes at once.
template <bool kVectors = false>
inline bool plain_digits_at(const char *p, size_t n, uint64_t *digits, long *power) {
    if (n < 9 || n > kPlainBytes) return false;
    // the digits before the point, from the word that starts with them (apart from those after it)
    size_t i = p[0] == '-' || p[0] == '+' ? 1 : 0;
    uint64_t front = eight_bytes(p + i), other = other_than_digits(front);
    size_t whole = other ? (size_t)__builtin_ctzll(other) / 8 : 8;
    size_t part = 0;
    uint64_t fraction = 0, low = 0, high = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kVectors) part = fraction_avx2(p + n - 16, &fraction);
#endif
    if constexpr (!kVectors) {
        low = eight_bytes(p + n - 8);
        high = eight_bytes(p + n - 16);
        part = digits_ending(low);
        if (part == 8) part += digits_ending(high);
    }
    if (part == 0 || part > 16 || whole == 0 || i + whole + 1 + part != n || p[i + whole] != '.' ||
        whole + part > 19)
        return false;
    if constexpr (!kVectors)
        fraction = eight_digits(top_digits(high, part > 8 ? part - 8 : 0)) * 100000000 +
                   eight_digits(top_digits(low, part < 8 ? part : 8));
    // the first `whole` bytes of the word moved to its top, zeros before them
    uint64_t leading = whole == 8 ? front : front << (8 * (8 - whole)) | kZeroDigits >> (8 * whole);
    uint64_t d = eight_digits(leading) * kTens[part] + fraction;
    long zeros = 0;
    if (p[n - 1] == '0' && d != 0)
        while (d % 10 == 0) {
            d /= 10;
            ++zeros;
        }
    *digits = d;
    *power = d ? zeros - (long)part : 0;
    return true;
}

// plain_digits_at of a text whose bytes before it may not be read: of a copy.
inline bool plain_digits(std::string_view t, uint64_t *digits, long *power) {
    size_t n = t.size();
    if (n < 9 || n > kPlainBytes) return false;
    char buf[8 + kPlainBytes];
    std::memset(buf, '0', 8);
    std::memcpy(buf + 8, t.data(), n);
    return plain_digits_at(buf + 8, n, digits, power);
}

// Of d / 10**s (16 or 17 significant digits, s at most 16, the number
// below 10**8) the same verdict as double_of and shortest_digits give,
// without their general measures: x = m * 2**k the double nearest it, found
// from the quotient in doubles by at most two steps. Measured in units of
// 2**-t / 10**s (t = 1 - k - s), x and the numeral are whole numbers past 64
// bits, but they lie within a few of x's steps (5**s each) of each other, so
// their gap is the difference of their low 64 bits. `settled` false where a
// step would reach a power of two, or the numeral ties two of its own
// digits' neighbours around x (the general test tells those).
inline bool plain_shortest(uint64_t d, int s, bool *settled) {
    static constexpr double kExactTens[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                            1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    static constexpr uint64_t kFraction = (uint64_t(1) << 52) - 1;
    *settled = false;
    if (s > 16) return false;
    uint64_t bits = std::bit_cast<uint64_t>((double)d / kExactTens[s]);
    uint64_t field = bits >> 52, fraction = bits & kFraction;
    int t = 1075 + 1 - (int)field - s;
    if (field == 0 || t < 2 || t > 50 || fraction < 3 || fraction > kFraction - 2) return false;
    uint64_t m = fraction | uint64_t(1) << 52, five = kTens[s] >> s;
    // x * 10**s * 2**t = 2 * m * 5**s; half of x's step, 5**s; the numeral's last digit, 2**t
    int64_t half_step = (int64_t)five, gap = (int64_t)(2 * m * five - (d << t));  // x - d / 10**s
    if (gap > 8 * half_step || gap < -8 * half_step) return false;
    for (int moves = 0;; ++moves) {
        int64_t far = gap < 0 ? -gap : gap;
        if (far < half_step || (far == half_step && (m & 1) == 0)) break;
        if (moves == 2) return false;
        m += gap > 0 ? -1 : 1;
        gap += gap > 0 ? -2 * half_step : 2 * half_step;
    }
    int64_t ten = int64_t(1) << t, far = gap < 0 ? -gap : gap;
    if (2 * far == ten) return false;
    *settled = true;
    if (2 * far > ten) return false;
    bool even = (m & 1) == 0;
    int64_t rest = (int64_t)(d % 10), below = gap + rest * ten, above = (10 - rest) * ten - gap;
    auto reads = [&](int64_t far_) { return far_ < half_step || (far_ == half_step && even); };
    return !reads(below) && !reads(above);
}

// Whether a numeral is the shortest text of the double it reads as (as
// to_csv writes a computed float with its 17 digits): that double holds it,
// and the parser's reading of it is the number written. A numeral of at most
// 15 digits, in a normal double's range, always is; one of 16 or 17 is told
// without writing the double (plain_shortest, shortest_digits); powers of ten
// past kLargestFive, powers of two and subnormals by the double's written
// text. `padded`: the 8 bytes before t may be read; `kVectors`: the walk
// built for AVX2 reads it.
template <bool kVectors = false>
inline bool double_writes(std::string_view t, bool padded = false) {
    uint64_t d = 0;
    long q = 0;
    if (padded ? plain_digits_at<kVectors>(t.data(), t.size(), &d, &q) : plain_digits(t, &d, &q)) {
        if (d < kTens[15]) return true;  // at most 15 digits
        if (d >= kTens[kShortestDigits]) return false;
        bool settled = false;
        if (q <= 0) {
            bool shortest = plain_shortest(d, (int)-q, &settled);
            if (settled) return shortest;
        }
    }
    return double_writes_generally(t);
}

// A field's bytes past which it is no numeral a double writes.
constexpr size_t kFieldKept = 40;

// Follows a CSV text's fields (commas outside quotes; records ended by line
// breaks outside quotes; quotes read by the parser's rule) and marks the
// column of each field that holds a long run or a long exponent, unless the
// field is a numeral a double writes. Fed in pieces of any size.
class NumeralFields {
  public:
    explicit NumeralFields(size_t columns) : marked_(columns, 0) {}
    void feed(const char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // A field past what is kept, with a long run already met, is
            // marked when it ends: the digits that go on from two digits
            // change nothing else (no leading zero starts among them, nor a
            // quote or a field), and are passed over 8 bytes at a time.
            if (long_field_ && pending_ && is_digit(last_[0]) && is_digit(last_[1])) {
                size_t end = digits_leading(p, i, n);
                if (end > i) {
                    skip_digits(p + i, end - i);
                    i = end;
                    if (i == n) break;
                }
            }
            char b = p[i];
            // a "0" before a digit at a field's start, as the byte look tells it: quotes open a text too
            if (b >= '0' && b <= '9' && last_[0] == '0' &&
                (opens(last_[1]) || ((last_[1] == '-' || last_[1] == '+') && opens(last_[2]))))
                zero_leads_ = true;
            last_[2] = last_[1];
            last_[1] = last_[0];
            last_[0] = b;
            bool outside = quoting_.outside(b);
            if (b == '"' && !outside) {
                end_run();
                continue;
            }
            if (outside && (b == ',' || b == '\n' || b == '\r')) {
                settle();
                field_ = b == ',' ? field_ + 1 : 0;
                end_run();
                continue;
            }
            if (kept_ < kFieldKept) text_[kept_++] = b;
            else long_field_ = true;
            bool digit = b >= '0' && b <= '9';
            if (digit || b == '.') {
                if (++run_ >= kLongRun) pending_ = true;
            } else {
                run_ = 0;
            }
            if (exponent_ >= 0 && digit) {
                if (++exponent_ >= kLongExponent) pending_ = true;
            } else if (b == 'e' || b == 'E') {
                exponent_ = 0;
                signed_ = false;
            } else if (exponent_ == 0 && !signed_ && (b == '-' || b == '+')) {
                signed_ = true;
            } else {
                exponent_ = -1;
            }
        }
    }
    // (the text's last field told too, where no line break ends it)
    std::vector<char> &marked() {
        settle();
        return marked_;
    }
    // The columns another walk of other records marked, marked here too.
    void add(NumeralFields &other) {
        std::vector<char> &theirs = other.marked();
        for (size_t j = 0; j < marked_.size() && j < theirs.size(); ++j) marked_[j] |= theirs[j];
        zero_leads_ = zero_leads_ || other.zero_leads_;
    }
    // Whether a "0" before a digit starts a field of the bytes fed (or
    // `found` says so of other bytes).
    bool zero_leads() const { return zero_leads_; }
    void note_zero_leads(bool found) { zero_leads_ = zero_leads_ || found; }

  private:
    static bool opens(char b) { return b == ',' || b == '\n' || b == '\r' || b == ' ' || b == '\t' || b == '"'; }
    static bool is_digit(char b) { return b >= '0' && b <= '9'; }
    // The state after `k` digits, as feeding them one by one leaves it
    // (a run and an exponent at their bounds count as any longer one).
    void skip_digits(const char *d, size_t k) {
        for (size_t j = k > 3 ? k - 3 : 0; j < k; ++j) {
            last_[2] = last_[1];
            last_[1] = last_[0];
            last_[0] = d[j];
        }
        run_ = (int)std::min<size_t>((size_t)kLongRun, (size_t)run_ + k);
        if (exponent_ >= 0) exponent_ = (int)std::min<size_t>((size_t)kLongExponent, (size_t)exponent_ + k);
    }
    void end_run() {
        run_ = 0;
        exponent_ = -1;
    }
    // The field ended: its column marked where it holds a long run or
    // exponent that is no double's own text (a column marked is not told again).
    void settle() {
        if (pending_ && field_ < marked_.size() && !marked_[field_] &&
            (long_field_ || !double_writes(std::string_view(text_, kept_))))
            marked_[field_] = 1;
        pending_ = long_field_ = false;
        kept_ = 0;
    }
    std::vector<char> marked_;
    size_t field_ = 0;
    int run_ = 0, exponent_ = -1;  // exponent digits after a marker (-1: no marker before)
    Quoting quoting_;
    bool signed_ = false, pending_ = false, long_field_ = false;
    char text_[kFieldKept];  // the field's bytes (its quotes left out), the first kFieldKept
    size_t kept_ = 0;
    char last_[3] = {'\n', '\n', '\n'};  // the bytes before, the last first (a text starts as after a line break)
    bool zero_leads_ = false;
};

// The separators of 64 bytes (fewer at a text's end): commas and line
// breaks; bit k tells of p[k].
struct Separators {
    uint64_t comma = 0, line = 0;
};

Separators separators_of(const char *p, size_t m) {
    Separators s;
#if defined(__SSE2__)
    if (m == 64) {
        s.comma = matches64<','>(p);
        s.line = matches64<'\n', '\r'>(p);
        return s;
    }
#endif
    for (size_t k = 0; k < m; ++k) {
        uint64_t bit = uint64_t(1) << k;
        if (p[k] == ',') s.comma |= bit;
        if (p[k] == '\n' || p[k] == '\r') s.line |= bit;
    }
    return s;
}

// The bits set in x (without the processor's own count, which the build does not assume).
inline size_t count_bits(uint64_t x) {
    x -= x >> 1 & 0x5555555555555555;
    x = (x & 0x3333333333333333) + (x >> 2 & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return (size_t)((x * 0x0101010101010101) >> 56);
}

// The bits set in x, by the processor's count where the walk is built for it.
template <bool kVectors>
inline size_t bits_set(uint64_t x) {
    if constexpr (kVectors) return (size_t)__builtin_popcountll(x);
    return count_bits(x);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KVT_WALK_VECTORS 1
// The walk built for processors with AVX2 and BMI2 (told at run time), the
// numerals' reading inlined into it.
#define KVT_WALK_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt"), flatten))

// classes_of and separators_of of 64 bytes, 32 at a time.
__attribute__((target("avx2"))) inline void classes_avx2(const char *p, Classes &c, Separators &sep) {
    for (int half = 0; half < 2; ++half) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * half));
        __m256i off = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
        __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(off, _mm256_set1_epi8(9)), off);
#define KVT_EQ(x) _mm256_cmpeq_epi8(v, _mm256_set1_epi8(x))
#define KVT_BITS(x) ((uint64_t)(uint32_t)_mm256_movemask_epi8(x) << (32 * half))
        c.digit |= KVT_BITS(digit);
        c.number |= KVT_BITS(_mm256_or_si256(digit, KVT_EQ('.')));
        c.marker |= KVT_BITS(_mm256_or_si256(KVT_EQ('e'), KVT_EQ('E')));
        c.sign |= KVT_BITS(_mm256_or_si256(KVT_EQ('-'), KVT_EQ('+')));
        c.zero |= KVT_BITS(KVT_EQ('0'));
        c.blank |= KVT_BITS(_mm256_or_si256(KVT_EQ(' '), KVT_EQ('\t')));
        sep.comma |= KVT_BITS(KVT_EQ(','));
        sep.line |= KVT_BITS(_mm256_or_si256(KVT_EQ('\n'), KVT_EQ('\r')));
#undef KVT_EQ
#undef KVT_BITS
    }
}

// Numerals as to_csv writes computed floats, told in batches: each field's
// numeral read from the 32 bytes that end with it, and those of 16 or 17
// digits then told four at once, apart from the walk's branches.
enum class Plain : unsigned char { other, writes, no, check };

// 32 bytes of c, loaded where they are used (the walk's loop has no register
// to spare for each, and builds them from a byte each time otherwise).
template <char c>
struct Bytes32 {
    alignas(32) static constexpr char of[32] = {c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c,
                                                c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c};
};
template <char c>
__attribute__((target("avx2"))) inline __m256i bytes_of() {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(Bytes32<c>::of));
}

// A plain numeral ([-+]digits.digits, up to 32 bytes, at most 19 significant
// digits) of the 32 bytes that end at p + n: `writes` for one of at most 15
// digits (always its double's shortest text), `no` for one of more than 17,
// `check` for one of 16 or 17 with a last digit other than 0 and at most 24
// after its point, as the whole number d of its digits over 10**s; `other`
// for any other text (double_writes reads those). `kKnown`: the digits and
// points of those 32 bytes are `is_digit` and `points` (bit k of byte k),
// taken from the walk's classes of its blocks.
template <bool kKnown = false>
__attribute__((target("avx2,bmi,bmi2"))) inline Plain plain_numeral(const char *p, size_t n, uint64_t *d_out,
                                                                    int *s_out, uint32_t is_digit = 0,
                                                                    uint32_t points = 0) {
    if (n < 3 || n > 32) return Plain::other;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + n - 32));
    __m256i digits = _mm256_sub_epi8(v, bytes_of<'0'>());
    if constexpr (!kKnown) {
        is_digit = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(digits, bytes_of<9>()), digits));
        points = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, bytes_of<'.'>()));
    }
    // byte k of v is byte k - first of the numeral; its digits start after any sign
    unsigned first = 32 - (unsigned)n, lead = first + (p[0] == '-' || p[0] == '+');
    uint32_t body = ~uint32_t(0) << lead;
    points &= body;
    unsigned point = (unsigned)__builtin_ctz(points | 0x80000000u);
    if (((is_digit | points) & body) != body || points == 0 || (points & (points - 1)) != 0 || point <= lead ||
        point >= 31)
        return Plain::other;
    // the digits before the point moved up a byte, over it, and the bytes before them zeros:
    // the number's digits end the 32 bytes
    const __m256i at = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i up = _mm256_alignr_epi8(digits, _mm256_permute2x128_si256(digits, digits, 0x08), 15);
    __m256i joined = _mm256_blendv_epi8(digits, up, _mm256_cmpgt_epi8(_mm256_set1_epi8((char)(point + 1)), at));
    joined = _mm256_and_si256(joined, _mm256_cmpgt_epi8(at, _mm256_set1_epi8((char)lead)));
    // at most 19 significant digits: at most 19 digits, or the first 13 bytes zeros
    if (lead < 12) {
        uint32_t zeros = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(joined, _mm256_setzero_si256()));
        if ((~zeros & 0x1FFF) != 0) return Plain::other;
    }
    // pairs, fours and eights of digits summed: the eights of bytes 8, 16 and 24
    __m256i pairs = _mm256_maddubs_epi16(joined, _mm256_set1_epi16(0x010A));
    __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));
    __m256i eights = _mm256_madd_epi16(_mm256_packus_epi32(fours, fours), _mm256_set1_epi32(0x00012710));
    __m128i low = _mm256_castsi256_si128(eights), high = _mm256_extracti128_si256(eights, 1);
    uint64_t d = ((uint64_t)(uint32_t)_mm_extract_epi32(low, 1) * 100000000 + (uint32_t)_mm_cvtsi128_si32(high)) *
                     100000000 +
                 (uint32_t)_mm_extract_epi32(high, 1);
    *d_out = d;
    *s_out = 31 - (int)point;
    if (d < kTens[15]) return Plain::writes;
    if (p[n - 1] == '0' || *s_out > kBatchedPlaces) return Plain::other;
    return d >= kTens[kShortestDigits] ? Plain::no : Plain::check;
}

// Four 64-bit lanes of x, and the lanes where a is above b.
__attribute__((target("avx2"))) inline __m256i lanes_of(int64_t x) { return _mm256_set1_epi64x(x); }
__attribute__((target("avx2"))) inline __m256i lanes_above(__m256i a, __m256i b) { return _mm256_cmpgt_epi64(a, b); }

// Of four numerals d / 10**s (16 or 17 digits, the last r, not 0; s at most
// kBatchedPlaces) what plain_shortest tells of each, in 64-bit lanes: x =
// m * 2**k the double nearest it, found from its product with 10**-s (within
// two of x's steps) by the gap between them, in units of 2**-t / 10**s (t = 1
// - k - s): x is 2 * m * 5**s of them, the numeral d * 2**t, half of x's step
// 5**s and the numeral's last digit 2**t. Bit j of the result: numeral j is
// its double's shortest text; of `settled`: that is told (not where a step
// would reach a power of two or past the lanes' range, nor at a tie).
__attribute__((target("avx2"))) inline unsigned shortest_four(const uint64_t *d_at, const uint64_t *s_at,
                                                              const uint64_t *r_at, const uint64_t *five_at,
                                                              const double *tenth_at, unsigned *settled) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d_at));
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s_at));
    // d as a double, rounded once: its high and low 32 bits exactly, then their sum
    const __m256i magic = lanes_of(0x4330000000000000);  // 2**52's bits, whose low ones take a number below 2**52
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    __m256i low_bits = _mm256_and_si256(d, lanes_of(0xffffffff)), high_bits = _mm256_srli_epi64(d, 32);
    __m256d low = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(low_bits, magic)), two52);
    __m256d high = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(high_bits, magic)), two52);
    __m256d x = _mm256_add_pd(_mm256_mul_pd(high, _mm256_set1_pd(4294967296.0)), low);
    __m256i bits = _mm256_castpd_si256(_mm256_mul_pd(x, _mm256_loadu_pd(tenth_at)));
    const int64_t kFraction = (int64_t(1) << 52) - 1;
    __m256i field = _mm256_srli_epi64(bits, 52), fraction = _mm256_and_si256(bits, lanes_of(kFraction));
    __m256i t = _mm256_sub_epi64(_mm256_sub_epi64(lanes_of(1076), field), s);
    // t from 2 (a digit's half whole) to 59 (ten digits within 63 bits); two steps from a power of two
    __m256i off = _mm256_or_si256(lanes_above(lanes_of(2), t), lanes_above(t, lanes_of(59)));
    off = _mm256_or_si256(off, lanes_above(lanes_of(3), fraction));
    off = _mm256_or_si256(off, lanes_above(fraction, lanes_of(kFraction - 2)));
    __m256i m = _mm256_or_si256(fraction, lanes_of(int64_t(1) << 52));
    __m256i five = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(five_at));
    // 2 * m * 5**s - d * 2**t in 64 bits: the gap is far smaller, so the bits above cancel
    __m256i product = _mm256_add_epi64(
        _mm256_mul_epu32(m, five),
        _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(m, 32), five),
                                           _mm256_mul_epu32(m, _mm256_srli_epi64(five, 32))), 32));
    __m256i gap = _mm256_sub_epi64(_mm256_add_epi64(product, product), _mm256_sllv_epi64(d, t));
    __m256i zero = _mm256_setzero_si256(), two = _mm256_add_epi64(five, five);
    __m256i three = _mm256_add_epi64(two, five), five_halves = _mm256_add_epi64(three, two);
    off = _mm256_or_si256(off, lanes_above(gap, five_halves));
    off = _mm256_or_si256(off, lanes_above(_mm256_sub_epi64(zero, five_halves), gap));
    // x moved by up to two steps towards the numeral (each 2 * 5**s), and m with it
    __m256i down1 = lanes_above(gap, five), down2 = lanes_above(gap, three);
    __m256i up1 = lanes_above(_mm256_sub_epi64(zero, five), gap);
    __m256i up2 = lanes_above(_mm256_sub_epi64(zero, three), gap);
    gap = _mm256_add_epi64(gap, _mm256_and_si256(_mm256_or_si256(up1, up2), two));
    gap = _mm256_add_epi64(gap, _mm256_and_si256(_mm256_and_si256(up1, up2), two));
    gap = _mm256_sub_epi64(gap, _mm256_and_si256(_mm256_or_si256(down1, down2), two));
    gap = _mm256_sub_epi64(gap, _mm256_and_si256(_mm256_and_si256(down1, down2), two));
    __m256i one = lanes_of(1);
    __m256i odd_move = _mm256_xor_si256(_mm256_xor_si256(down1, down2), _mm256_xor_si256(up1, up2));
    __m256i even = _mm256_andnot_si256(_mm256_xor_si256(m, odd_move), one);
    __m256i negative = lanes_above(zero, gap);
    __m256i far = _mm256_sub_epi64(_mm256_xor_si256(gap, negative), negative);
    __m256i ten = _mm256_sllv_epi64(one, t), far2 = _mm256_add_epi64(far, far);
    off = _mm256_or_si256(off, _mm256_or_si256(_mm256_cmpeq_epi64(far, five), _mm256_cmpeq_epi64(far2, ten)));
    // the numerals of a digit less around the numeral: x reads neither, and
    // the numeral lies nearest x of those of its digits
    __m256i r = _mm256_sllv_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r_at)), t);
    __m256i below = _mm256_add_epi64(gap, r);
    __m256i above = _mm256_sub_epi64(_mm256_sub_epi64(_mm256_sllv_epi64(lanes_of(10), t), r), gap);
    __m256i reach = _mm256_sub_epi64(_mm256_add_epi64(five, even), one);  // the farthest a number x reads lies
    __m256i verdict = _mm256_and_si256(_mm256_and_si256(_mm256_sub_epi64(far2, ten), _mm256_sub_epi64(reach, below)),
                                       _mm256_sub_epi64(reach, above));
    *settled = ~(unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(off)) & 15;
    return (unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(verdict));
}

// The numerals of 16 or 17 digits a walk of records has met, told a batch at
// a time (with the columns they stand in), and the others at once.
class NumeralBatch {
  public:
    // Tells the numeral p[start, end) of `column`, a column not marked, or
    // keeps it for the batch. `window`, where given: the walk's classes of
    // the 128 bytes that end at p + window_end, which the field ends within.
    KVT_WALK_AVX2 void tell(const char *p, size_t start, size_t end, size_t column, std::vector<char> &marked,
                            const Classes *window = nullptr, size_t window_end = 0) {
        uint64_t d = 0;
        int s = 0;
        Plain kind = Plain::other;
        if (end >= 32 && window) {
            // the field's last 32 bytes' digits and points, from those of the two blocks
            int shift = 96 - (int)(window_end - end);
            unsigned __int128 digit = (unsigned __int128)window[1].digit << 64 | window[0].digit;
            unsigned __int128 number = (unsigned __int128)window[1].number << 64 | window[0].number;
            uint32_t is_digit = (uint32_t)(digit >> shift), points = (uint32_t)(number >> shift) & ~is_digit;
            kind = plain_numeral<true>(p + start, end - start, &d, &s, is_digit, points);
        } else if (end >= 32) {
            kind = plain_numeral(p + start, end - start, &d, &s);
        }
        if (kind == Plain::check) {
            d_[held_] = d;
            s_[held_] = (uint64_t)s;
            last_[held_] = (uint64_t)(p[end - 1] - '0');
            five_[held_] = kFives[s];
            tenth_[held_] = kTenths[s];
            start_[held_] = start;
            length_[held_] = (uint32_t)(end - start);
            column_[held_] = (uint32_t)column;
            if (++held_ == kBatch) flush(p, marked);
        } else if (kind == Plain::no ||
                   (kind == Plain::other && !double_writes<true>(std::string_view(p + start, end - start), start >= 8))) {
            marked[column] = 1;
        }
    }
    // Tells the numerals kept, of the text p (once a batch: kept out of the walk's loop).
    [[gnu::noinline]] KVT_WALK_AVX2 void flush(const char *p, std::vector<char> &marked) {
        for (size_t j = held_; j % 4 != 0; ++j) {
            d_[j] = s_[j] = last_[j] = five_[j] = 0;
            tenth_[j] = 0;
        }
        for (size_t g = 0; g < held_; g += 4) {
            unsigned settled = 0, writes = shortest_four(d_ + g, s_ + g, last_ + g, five_ + g, tenth_ + g, &settled);
            if ((settled & writes) == 15) continue;  // the common case: each its double's shortest text
            for (size_t j = g; j < held_ && j < g + 4; ++j) {
                unsigned bit = 1u << (j - g);
                if (marked[column_[j]]) continue;
                bool shortest = settled & bit ? (writes & bit) != 0
                                              : double_writes<true>(std::string_view(p + start_[j], length_[j]),
                                                                    start_[j] >= 8);
                if (!shortest) marked[column_[j]] = 1;
            }
        }
        held_ = 0;
    }

  private:
    static constexpr size_t kBatch = 64;
    static constexpr auto kFives = [] {
        std::array<uint64_t, kBatchedPlaces + 1> f{};
        f[0] = 1;
        for (int j = 1; j <= kBatchedPlaces; ++j) f[j] = f[j - 1] * 5;
        return f;
    }();
    static constexpr double kTenths[kBatchedPlaces + 1] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,
                                                           1e-7,  1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13,
                                                           1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19, 1e-20,
                                                           1e-21, 1e-22, 1e-23, 1e-24};
    // the numerals (4 lanes past the last, for a last group)
    alignas(32) uint64_t d_[kBatch + 4], s_[kBatch + 4], last_[kBatch + 4], five_[kBatch + 4];
    alignas(32) double tenth_[kBatch + 4];
    size_t start_[kBatch];
    uint32_t length_[kBatch], column_[kBatch];
    size_t held_ = 0;
};
#else
inline void classes_avx2(const char *, Classes &, Separators &) {}
struct NumeralBatch {
    void tell(const char *, size_t, size_t, size_t, std::vector<char> &, const Classes * = nullptr, size_t = 0) {}
    void flush(const char *, std::vector<char> &) {}
};
#endif

// The bits below bit i (i up to 64).
uint64_t below(size_t i) { return i >= 64 ? ~uint64_t(0) : (uint64_t(1) << i) - 1; }

// Marks the columns of whole records that hold no quote, p[0, n) from a
// record's start, as NumeralFields does, 64 bytes at a time: the bytes that
// end a long run or a long exponent are found as the byte look finds
// them, and only their fields are read (one of a column already marked not).
// Sets `zero_leads` where a "0" before a digit starts a field (after a blank
// or a sign), as the byte look tells it.
template <bool kVectors>
inline void mark_records(const char *p, size_t n, std::vector<char> &marked, bool &zero_leads) {
    Classes before;
    uint64_t opened_before = ~uint64_t(0);  // a record starts as after a line break
    // the previous block's runs of 2, 4 and 8 digits and points (bit i: the run ends at byte i)
    uint64_t runs2_before = 0, runs4_before = 0, runs8_before = 0;
    // x shifted up by k bits, the previous block's top k bits below it
    auto up = [](uint64_t x, uint64_t then, int k) { return x << k | then >> (64 - k); };
    size_t field = 0;  // the column of the field going on where a block starts, and where that field starts
    size_t field_start = 0;
    size_t told = 0;  // the bytes before this are told
    NumeralBatch batch;
    for (size_t base = 0; base < n; base += 64) {
        size_t m = std::min<size_t>(64, n - base);
        Classes c;
        Separators sep;
        if constexpr (kVectors) {
            if (m == 64) classes_avx2(p + base, c, sep);
        }
        if (!kVectors || m < 64) {
            c = classes_of(p + base, m);
            sep = separators_of(p + base, m);
        }
        uint64_t ends = sep.comma | sep.line;
        uint64_t opened = ends | c.blank;  // the bytes a field's text may begin after
        if (c.digit & up(c.zero, before.zero, 1) &
            (up(opened, opened_before, 2) | (up(c.sign, before.sign, 2) & up(opened, opened_before, 3))))
            zero_leads = true;
        uint64_t runs2 = c.number & up(c.number, before.number, 1);
        uint64_t runs4 = runs2 & up(runs2, runs2_before, 2);
        uint64_t runs8 = runs4 & up(runs4, runs4_before, 4);
        uint64_t runs16 = runs8 & up(runs8, runs8_before, 8);
        uint64_t exponent = c.digit & up(c.digit, before.digit, 1) & up(c.digit, before.digit, 2) &
                            (up(c.marker, before.marker, 3) | (up(c.sign, before.sign, 3) & up(c.marker, before.marker, 4)));
        uint64_t long_ends = runs16 | exponent;
        if (told > base) long_ends &= ~below(told - base);
        while (long_ends) {
            size_t i = (size_t)__builtin_ctzll(long_ends);
            uint64_t ends_before = ends & below(i), lines_before = sep.line & below(i);
            size_t start = ends_before ? base + 64 - (size_t)__builtin_clzll(ends_before) : field_start;
            size_t column = field + bits_set<kVectors>(sep.comma & below(i));
            if (lines_before) {
                size_t line = 63 - (size_t)__builtin_clzll(lines_before);
                column = bits_set<kVectors>(sep.comma & below(i) & ~below(line + 1));
            }
            uint64_t ends_after = ends & ~below(i);
            size_t end = base + (ends_after ? (size_t)__builtin_ctzll(ends_after) : 64);
            if (!ends_after) {  // the field goes on past the block
                end = first_of<',', '\n', '\r'>(p, std::min(end, n), n);
            }
            if (column < marked.size() && !marked[column]) {
                if constexpr (kVectors) {
                    if (end - start > kFieldKept) marked[column] = 1;
                    else if (end <= base + 64) {
                        const Classes window[2] = {before, c};
                        batch.tell(p, start, end, column, marked, window, base + 64);
                    } else {
                        batch.tell(p, start, end, column, marked);
                    }
                } else if (end - start > kFieldKept ||
                           !double_writes<kVectors>(std::string_view(p + start, end - start), start >= 8)) {
                    marked[column] = 1;
                }
            }
            told = end;
            long_ends &= ~below(end - base);
        }
        if (sep.line) {
            size_t line = 63 - (size_t)__builtin_clzll(sep.line);
            field = bits_set<kVectors>(sep.comma & ~below(line + 1));
        } else {
            field += bits_set<kVectors>(sep.comma);
        }
        if (ends) field_start = base + 64 - (size_t)__builtin_clzll(ends);
        before = c;
        opened_before = opened;
        runs2_before = runs2;
        runs4_before = runs4;
        runs8_before = runs8;
    }
    if constexpr (kVectors) batch.flush(p, marked);
}

#ifdef KVT_WALK_VECTORS
KVT_WALK_AVX2 void mark_records_avx2(const char *p, size_t n, std::vector<char> &marked, bool &zero_leads) {
    mark_records<true>(p, n, marked, zero_leads);
}
#endif

void mark_plain_records(const char *p, size_t n, std::vector<char> &marked, bool &zero_leads) {
#ifdef KVT_WALK_VECTORS
    static const bool vectors = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                                __builtin_cpu_supports("lzcnt");
    if (vectors) return mark_records_avx2(p, n, marked, zero_leads);
#endif
    mark_records<false>(p, n, marked, zero_leads);
}

// Counts the records of a CSV text that hold more than blanks, at least (a
// record ended by a line break right after a blank is not counted), to find
// where a sample of its first records ends (quotes read as the parser reads
// them): 64 bytes at a time where no quote is met. Fed in pieces.
class RecordEnd {
  public:
    explicit RecordEnd(int64_t records) : left_(records) {}
    bool done() const { return left_ <= 0; }
    // The bytes of p[0, n) up to the end of the last record sought (n where it is not met).
    size_t feed(const char *p, size_t n) {
        for (size_t base = 0; base < n && !done(); base += 64) {
            size_t m = std::min<size_t>(64, n - base);
            const char *q = p + base;
            uint64_t quotes = 0, breaks = 0, blanks = 0;
#if defined(__SSE2__)
            if (m == 64) {
                quotes = matches64<'"'>(q);
                breaks = matches64<'\n', '\r'>(q);
                blanks = breaks | matches64<' ', '\t'>(q);
            } else
#endif
            {
                for (size_t k = 0; k < m; ++k) {
                    char b = q[k];
                    uint64_t bit = uint64_t(1) << k;
                    if (b == '"') quotes |= bit;
                    if (b == '\n' || b == '\r') breaks |= bit;
                    if (b == '\n' || b == '\r' || b == ' ' || b == '\t') blanks |= bit;
                }
            }
            if (!quoting_.open() && !quotes) {
                uint64_t ended = breaks & ~(blanks << 1 | (filled_ ? 0 : 1));
                int64_t count = __builtin_popcountll(ended);
                filled_ = !(blanks >> (m - 1) & 1);
                quoting_.went_past(q[m - 1]);
                if (count < left_) {
                    left_ -= count;
                    continue;
                }
                for (; left_ > 1; --left_) ended &= ended - 1;
                left_ = 0;
                return base + (size_t)__builtin_ctzll(ended) + 1;
            }
            for (size_t k = 0; k < m; ++k) {
                char b = q[k];
                bool outside = quoting_.outside(b);
                bool brk = b == '\n' || b == '\r';
                if (outside && brk && filled_ && --left_ == 0) return base + k + 1;
                filled_ = !brk && b != ' ' && b != '\t';
            }
        }
        return n;
    }

  private:
    int64_t left_;
    Quoting quoting_;
    bool filled_ = false;
};

// The fields of a text's first record, as far as p[0, n) holds it; `ended`
// tells whether a line break ended it there.
class FirstRecord {
  public:
    void feed(const char *p, size_t n) {
        for (size_t k = 0; k < n && !ended_; ++k) {
            char b = p[k];
            if (!quoting_.outside(b)) continue;
            if (b == ',') ++fields_;
            else if (b == '\n' || b == '\r') ended_ = true;
        }
    }
    bool ended() const { return ended_; }
    size_t fields() const { return fields_; }

  private:
    Quoting quoting_;
    size_t fields_ = 1;
    bool ended_ = false;
};

// Bytes each thread looks at, at least, and the bytes read at a time (a
// block the processor's cache holds: read into a larger one, the copy costs
// the kernel about as much as the walk).
constexpr size_t kPartBytes = size_t(1) << 20;
constexpr int64_t kBlock = int64_t(1) << 18;
// The first piece a sample's records are looked for in (a sample is often small).
constexpr int64_t kFirstPiece = int64_t(1) << 16;

// The walk of bytes [0, size) that hold no quote, in parts on the data
// threads: each part from the first record that starts in it (after a line
// break) to the first that starts in the next, so that every record is
// walked whole by one part, a block of whole records at a time (a record
// longer than a block, byte by byte). `reader()` makes a thread's reader of
// the bytes (as PartReader); false where a quote is met or a part is not read
// whole (the walk is then made in order). A quote may open a field holding
// line breaks, which no part could tell from records.
template <class Reader>
bool walk_apart(Reader reader, int64_t size, NumeralFields &fields, size_t columns) {
    size_t pieces = std::min(kit::data_threads(), std::max<size_t>(1, (size_t)size / kPartBytes));
    std::vector<std::vector<char>> marks(pieces, std::vector<char>(columns, 0));
    std::vector<std::unique_ptr<NumeralFields>> long_records(pieces);
    std::vector<char> zero_leads(pieces, 0);
    std::atomic<bool> failed{false};
    kit::parallel_ranges((size_t)size, pieces, 1, [&](size_t t, size_t begin, size_t end) {
        auto bytes = reader();
        // bytes given from a file cut short while they were read are not its: the part is not read
        struct CutTold {
            decltype(bytes) &read;
            std::atomic<bool> &failed;
            ~CutTold() {
                if (read.cut()) failed.store(true);
            }
        } cut_told{bytes, failed};
        try {
            // from the byte before `begin`: a record starts after a line break there or later
            int64_t at = begin > 0 ? (int64_t)begin - 1 : 0;
            bool started = begin == 0, open = false;  // open: a record longer than a block goes on
            while (at < size && !failed.load(std::memory_order_relaxed)) {
                int64_t got = std::min<int64_t>(kBlock, size - at);  // (all of it, or the part is not read)
                int err = 0;
                const char *q = bytes.at(at, got, &err);
                if (!q) throw std::runtime_error("unread");
                if (std::memchr(q, '"', (size_t)got)) throw std::runtime_error("quoted");
                size_t from = 0, to = (size_t)got;
                if (!started) {
                    from = first_line_break(q, from, to);
                    if (from == to) {  // no record starts in this block
                        at += got;
                        if (at >= (int64_t)end) return;  // nor in this part
                        continue;
                    }
                    ++from;
                    started = true;
                    if (at + (int64_t)from >= (int64_t)end) return;  // the first record starts in the next part
                }
                // up to the line break the next part's first record starts after
                bool last = false;
                if (at + got >= (int64_t)end) {
                    size_t k = first_line_break(q, std::max<int64_t>((int64_t)from, (int64_t)end - 1 - at), to);
                    if (k < to) {
                        to = k + 1;
                        last = true;
                    }
                }
                auto walk_long = [&](size_t n) {
                    if (!long_records[t]) long_records[t] = std::make_unique<NumeralFields>(columns);
                    long_records[t]->feed(q + from, n);
                    from += n;
                };
                if (open) {  // the long record's end
                    size_t k = first_line_break(q, from, to);
                    open = k == to;
                    walk_long(k < to ? k + 1 - from : to - from);
                    if (open) {
                        at += (int64_t)to;
                        continue;
                    }
                }
                // the block's whole records (to its end where the part or the text ends in it)
                size_t whole = to;
                if (!last && at + (int64_t)to < size) {
                    size_t at_break = last_line_break(q, from, to);
                    whole = at_break == to ? from : at_break + 1;
                    if (whole == from) {  // a record longer than a block begins
                        open = true;
                        walk_long(to - from);
                        at += (int64_t)to;
                        continue;
                    }
                }
                bool zeros = false;
                mark_plain_records(q + from, whole - from, marks[t], zeros);
                if (zeros) zero_leads[t] = 1;
                if (last) return;
                at += (int64_t)whole;
            }
        } catch (...) {
            failed.store(true);
        }
    });
    if (failed.load()) return false;
    for (size_t t = 0; t < pieces; ++t) {
        std::vector<char> &marked = fields.marked();
        for (size_t j = 0; j < columns && j < marked.size(); ++j) marked[j] |= marks[t][j];
        fields.note_zero_leads(zero_leads[t]);
        if (long_records[t]) fields.add(*long_records[t]);
    }
    return true;
}

// A text in memory, read as a PartReader reads a file.
struct TextBytes {
    const char *p;
    const char *at(int64_t from, int64_t, int *) const { return p + from; }
    bool cut() const { return false; }
};

// Marks the columns of a file's bytes [0, size) that hold a long numeral;
// false where a part cannot be read (the read's own error is the one raised).
bool walk_file(const InFile &file, NumeralFields &fields, int64_t size, size_t columns) {
    {
        NumeralFields apart(columns);
        if (walk_apart([&] { return PartReader(file, size); }, size, apart, columns)) {
            fields.add(apart);
            return true;
        }
    }
    std::string block;
    for (int64_t at = 0; at < size; at += kBlock) {
        block.clear();
        if (file.read_at_nogil(block, at, std::min(kBlock, size - at)) != 0) return false;
        fields.feed(block.data(), block.size());
    }
    return true;
}

// Marks the columns of a text in memory that hold a long numeral.
void walk_text(const char *p, size_t n, NumeralFields &fields, size_t columns) {
    NumeralFields apart(columns);
    if (walk_apart([p] { return TextBytes{p}; }, (int64_t)n, apart, columns)) {
        fields.add(apart);
        return;
    }
    fields.feed(p, n);
}

// Whether an encoding writes the bytes the look reads (digits, points,
// exponents, signs, separators, quotes, line breaks) as ASCII does, and no
// other character with them: so do UTF-8 and the single-byte encodings (and
// the double-byte ones, whose second bytes are never digits or separators);
// UTF-16 and UTF-32 do not.
bool looked_at_as_bytes(nb::handle encoding) {
    static const char kRead[] = "0123456789.eE+-,\"\r\n";
    nb::object written = nb::str(kRead).attr("encode")(encoding, "errors"_a = "strict");
    return nb::len(written) == sizeof kRead - 1 && std::memcmp(PyBytes_AsString(written.ptr()), kRead, sizeof kRead - 1) == 0;
}

}  // namespace

NumeralLook::NumeralLook(const CsvText &source, size_t columns, int64_t records)
    : columns_(columns), records_(records < 0 ? -1 : records + 1) {
    if (source.text.is_valid()) {
        Py_ssize_t n = 0;
        p_ = PyUnicode_AsUTF8AndSize(source.text.ptr(), &n);
        if (!p_) throw nb::python_error();
        n_ = (size_t)n;
        keep_ = nb::borrow(source.text);
    } else if (looked_at_as_bytes(source.encoding)) {
        file_.emplace(source.path);
    } else {  // UTF-16, UTF-32: looked at as the text it decodes to
        nb::object stream = kit::import("io").attr("open")(source.path, "r", "encoding"_a = source.encoding,
                                                           "errors"_a = "replace", "newline"_a = "");
        if (records_ >= 0) {
            // only as far as the records taken, here: the text comes in pieces through Python
            NumeralFields fields(columns_);
            RecordEnd end(records_);
            kit::within(stream, [&](nb::handle s) {
                while (!end.done()) {
                    nb::object piece = s.attr("read")(kFirstPiece);
                    Py_ssize_t n = 0;
                    const char *p = PyUnicode_AsUTF8AndSize(piece.ptr(), &n);
                    if (!p) throw nb::python_error();
                    if (n == 0) break;
                    fields.feed(p, end.feed(p, (size_t)n));
                }
                return nb::none();
            });
            marked_ = std::move(fields.marked());
            looked_ = true;
            return;
        }
        keep_ = kit::within(stream, [](nb::handle s) { return nb::object(s.attr("read")()); });
        Py_ssize_t n = 0;
        p_ = PyUnicode_AsUTF8AndSize(keep_.ptr(), &n);
        if (!p_) throw nb::python_error();
        n_ = (size_t)n;
    }
}

NumeralLook::NumeralLook(const char *bytes, size_t n, size_t columns, int64_t records)
    : p_(bytes), n_(n), columns_(columns), records_(records < 0 ? -1 : records + 1) {}

NumeralLook::~NumeralLook() { wait(); }

void NumeralLook::run() noexcept {
    kit::ready_for_throws();
    try {
        if (columns_ == kHeaderFields) {  // as many as the header's
            FirstRecord header;
            if (p_) {
                header.feed(p_, n_);
            } else if (file_) {
                std::string block;
                for (int64_t at = 0, want = kFirstPiece; !header.ended(); want = std::min(2 * want, kBlock)) {
                    block.clear();
                    if (file_->read_at_nogil(block, at, want) != 0) return;
                    if (block.empty()) break;
                    header.feed(block.data(), block.size());
                    at += (int64_t)block.size();
                }
            }
            columns_ = header.fields();
        }
        NumeralFields fields(columns_);
        if (records_ >= 0 && p_) {
            n_ = RecordEnd(records_).feed(p_, n_);  // the sample's records only
            told_ = look_at_text_bytes(p_, n_, true);
            if (told_->long_numeral) walk_text(p_, n_, fields, columns_);
        } else if (records_ >= 0 && file_) {
            // where the sample's records end: read in growing pieces, no further than that
            RecordEnd end(records_);
            std::string block;
            int64_t size = 0;
            for (int64_t want = kFirstPiece; !end.done(); want = std::min(2 * want, kBlock)) {
                block.clear();
                if (file_->read_at_nogil(block, size, want) != 0) return;
                if (block.empty()) break;
                size += (int64_t)end.feed(block.data(), block.size());
            }
            told_ = look_at_file_bytes(*file_, size, true);
            if (told_->long_numeral && !walk_file(*file_, fields, size, columns_)) {
                told_.reset();  // not told whole
                return;
            }
        } else if (p_) {
            told_ = look_at_text_bytes(p_, n_, true);
            if (told_->long_numeral) walk_text(p_, n_, fields, columns_);
        } else if (file_) {
            int err = 0;
            int64_t size = file_->size_nogil(&err);
            if (err) return;
            told_ = given_ ? *given_ : look_at_file_bytes(*file_, size, true, lines_);
            if (lines_ && !given_) lines_->counted.store(true);
            if (told_->long_numeral && !walk_file(*file_, fields, size, columns_)) {
                told_.reset();  // not told whole
                return;
            }
        } else {
            return;
        }
        // the look at the bytes stopped at a long numeral: the walk told of leading zeros
        if (told_ && told_->long_numeral) told_->zero_leads = told_->zero_leads || fields.zero_leads();
        marked_ = std::move(fields.marked());
        looked_ = true;
    } catch (...) {
        // out of memory: not looked at, the columns are told by their doubles
    }
}

// A text in memory of no more bytes is looked at here: a thread would take
// longer to start than the look takes.
constexpr size_t kLookHere = size_t(256) << 10;

void NumeralLook::start() {
    if (!p_ && !file_) return;
    if (p_ && n_ <= kLookHere) {
        nb::gil_scoped_release nogil;
        run();
        return;
    }
    try {
        if (!kit::threads_may_start(1)) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        nb::gil_scoped_release nogil;
        run();  // no thread to spare: here
    }
}

const std::vector<char> *NumeralLook::finish() {
    wait();
    return looked_ ? &marked_ : nullptr;
}

void NumeralLook::wait() {
    if (!worker_.joinable()) return;
    nb::gil_scoped_release nogil;
    worker_.join();
}

}  // namespace kvt::host_file
