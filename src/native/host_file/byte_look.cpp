// One look at a CSV text's bytes, beside the parser's read of them, for what
// the parser's kinds cannot tell afterwards: whether the text may write a
// number no double spells (a run of 16 digits and points, or an exponent
// marker before three digits: see NumeralLook), and whether it may write a
// number with leading zeros (a "0" before a digit at a field's start: see
// scan::ZeroLook). Both are told in the same pass over each 64 bytes, in
// parts on the data threads; most texts hold neither, and are then told at
// the cost of reading them once.
//
// The leading zeros are looked for as ZeroLook finds them, with quoted
// fields followed too: a quote counts as a byte a field's text may begin
// after, so "007" in quotes is met like 007. Every field the notes would
// take for a number with leading zeros begins so, and a few more.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "kit/columns.h"
#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KVT_LOOK_VECTORS 1
#endif

namespace kvt::host_file {

namespace {

// The classes of a byte, one bit each.
enum : uint8_t {
    kDigit = 1,
    kPoint = 2,
    kMarker = 4,     // e, E
    kSign = 8,       // -, +
    kZero = 16,
    kOpensHigh = 32,  // a byte a field's text may begin after: ' ', '"', ','
    kOpensLow = 64,   // ... '\t', '\n', '\r'
};

struct ClassTable {
    uint8_t of[256] = {};
    constexpr ClassTable() {
        for (int c = '0'; c <= '9'; ++c) of[c] = kDigit;
        of[(int)'0'] |= kZero;
        of[(int)'.'] = kPoint;
        of[(int)'e'] = of[(int)'E'] = kMarker;
        of[(int)'-'] = of[(int)'+'] = kSign;
        of[(int)' '] = of[(int)'"'] = of[(int)','] = kOpensHigh;
        of[(int)'\t'] = of[(int)'\n'] = of[(int)'\r'] = kOpensLow;
    }
};
constexpr ClassTable kClasses;

// The classes of 64 bytes (fewer at a text's end), bit k telling of p[k].
struct Masks {
    uint64_t digit = 0, number = 0, marker = 0, sign = 0, zero = 0, opens = 0;
};

Masks masks_one_by_one(const char *p, size_t m) {
    Masks c;
    for (size_t k = 0; k < m; ++k) {
        uint8_t b = kClasses.of[(unsigned char)p[k]];
        uint64_t bit = uint64_t(1) << k;
        if (b & kDigit) c.digit |= bit;
        if (b & (kDigit | kPoint)) c.number |= bit;
        if (b & kMarker) c.marker |= bit;
        if (b & kSign) c.sign |= bit;
        if (b & kZero) c.zero |= bit;
        if (b & (kOpensHigh | kOpensLow)) c.opens |= bit;
    }
    return c;
}

// What has been told of a text, and what a block carries to the next.
struct Told {
    bool long_numeral = false, zero_leads = false;
    bool numeral_enough = false;  // leading zeros are told by the walk that follows a long numeral
    bool done() const { return long_numeral && (zero_leads || numeral_enough); }
};

struct Carry {
    Masks before;  // the previous block's (a text begins as if after a line break)
    // the previous block's markers before a digit or a sign (its last byte's not told), and
    // its bytes a number's text may begin after: openers, and signs right after one
    uint64_t marker_then = 0, opened_or_sign = ~uint64_t(0);
    Carry() { before.opens = ~uint64_t(0); }
};

// x shifted up by k bits, the previous block's top k bits below it.
inline uint64_t up(uint64_t x, uint64_t before, int k) { return x << k | before >> (64 - k); }

// Bit 8k: bytes 8k to 8k + 7 all set. A run of 16 bytes holds 8 such.
inline uint64_t whole_eights(uint64_t x) {
    x &= x >> 1;
    x &= x >> 2;
    x &= x >> 4;
    return x & 0x0101010101010101u;
}

// One block's verdicts: `next_digit` whether the byte after it is a digit,
// `from` the first byte whose leading zero counts (those before it belong to
// an earlier part, which tells of them).
inline void judge(const Masks &c, Carry &carry, size_t m, bool next_digit, size_t from, Told &told) {
    const Masks &b = carry.before;
    // a run of 16 digits and points ending here holds 8 of them from a multiple of 8 on, here or in
    // the previous block's last 8 bytes; most blocks hold none, and are told without the runs
    if (whole_eights(c.number) | (~b.number >> 56 == 0)) {
        // bit i: the 2, 4, 8 and 16 bytes up to i are digits and points (the previous block's
        // runs are right at its top 8 bits, all that are taken of them)
        uint64_t runs2 = c.number & up(c.number, b.number, 1), runs2_before = b.number & b.number << 1;
        uint64_t runs4 = runs2 & up(runs2, runs2_before, 2), runs4_before = runs2_before & runs2_before << 2;
        uint64_t runs8 = runs4 & up(runs4, runs4_before, 4), runs8_before = runs4_before & runs4_before << 4;
        told.long_numeral = told.long_numeral || (runs8 & up(runs8, runs8_before, 8)) != 0;
    }
    // bit i: the last of three digits after a marker, or after a marker and a sign: most blocks, and
    // the previous block's last bytes, hold no marker before a digit or a sign
    uint64_t digit_or_sign = c.digit | c.sign;
    uint64_t marker_then = c.marker & (digit_or_sign >> 1);
    if (marker_then | carry.marker_then >> 60 | (b.marker >> 63 & digit_or_sign)) {
        // a marker, or a marker and a sign after it
        uint64_t marked = c.marker | (c.sign & up(c.marker, b.marker, 1));
        uint64_t marked_before = b.marker | (b.sign & b.marker << 1);
        uint64_t exponent = c.digit & up(c.digit, b.digit, 1) & up(c.digit, b.digit, 2) & up(marked, marked_before, 3);
        told.long_numeral = told.long_numeral || exponent != 0;
    }
    // a "0" before a digit, right after a byte a field's text may begin after, or after a sign right after one
    uint64_t in_block = m == 64 ? ~uint64_t(0) : (uint64_t(1) << m) - 1;
    uint64_t then_digit = ((c.digit >> 1) | (uint64_t)next_digit << (m - 1)) & in_block;
    uint64_t opened_or_sign = c.opens | (c.sign & up(c.opens, b.opens, 1));
    uint64_t opened = up(opened_or_sign, carry.opened_or_sign, 1);
    uint64_t counted = from == 0 ? ~uint64_t(0) : ~((uint64_t(1) << from) - 1);
    told.zero_leads = told.zero_leads || (c.zero & then_digit & opened & counted) != 0;
    carry.before = c;
    carry.marker_then = marker_then;
    carry.opened_or_sign = opened_or_sign;
}

bool is_digit(char c) { return (unsigned char)(c - '0') < 10; }

// Looks at p[0, n), where p[n] is readable when `after` (the byte after a
// block tells whether a "0" ending it is before a digit); leading zeros are
// counted from p[from] (from < 64).
void look_plain(const char *p, size_t n, bool after, size_t from, Carry &carry, Told &told) {
    for (size_t base = 0; base < n && !told.done(); base += 64) {
        size_t m = std::min<size_t>(64, n - base);
        bool next_digit = base + m < n ? is_digit(p[base + m]) : after && is_digit(p[n]);
        judge(masks_one_by_one(p + base, m), carry, m, next_digit, base == 0 ? from : 0, told);
    }
}

#ifdef KVT_LOOK_VECTORS
#define KVT_LOOK_AVX2 __attribute__((target("avx2,popcnt"), flatten))

// The classes of 32 bytes at once: digits, points, markers, signs and zeros
// looked up by each byte's low and high four bits (the classes being those
// bytes whose halves share them), each class at a bit the mask takes with
// one shift; the openers are the bytes equal to the one opener of their low
// four bits (no two share them).
KVT_LOOK_AVX2 void masks_avx2(const char *p, Masks &c, int at) {
    constexpr char D = (char)0x80, P = 0x40, M = 0x20, S = 0x10, Z = 0x08;
    // by the high half: 0x2_ points and signs, 0x3_ digits and zero, 0x4_ and 0x6_ exponent markers
    const __m256i high_table = _mm256_setr_epi8(0, 0, P | S, D | Z, M, 0, M, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, P | S, D | Z, M, 0, M, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i low_table = _mm256_setr_epi8(D | Z, D, D, D, D, D | M, D, D, D, D, 0, S, 0, S, P, 0,
                                               D | Z, D, D, D, D, D | M, D, D, D, D, 0, S, 0, S, P, 0);
    // ' ' '"' ',' '\t' '\n' '\r' by their low half; 0 where none, which no byte of that half equals
    const __m256i openers = _mm256_setr_epi8(' ', 0, '"', 0, 0, 0, 0, 0, 0, '\t', '\n', 0, ',', '\r', 0, 0,
                                             ' ', 0, '"', 0, 0, 0, 0, 0, 0, '\t', '\n', 0, ',', '\r', 0, 0);
    const __m256i halves = _mm256_set1_epi8(0x0F);
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m256i low = _mm256_and_si256(v, halves), high = _mm256_and_si256(_mm256_srli_epi16(v, 4), halves);
    __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(low_table, low), _mm256_shuffle_epi8(high_table, high));
#define KVT_BITS(x) ((uint64_t)(uint32_t)_mm256_movemask_epi8(x) << at)
    c.digit |= KVT_BITS(cls);
    c.number |= KVT_BITS(_mm256_or_si256(cls, _mm256_add_epi8(cls, cls)));
    c.marker |= KVT_BITS(_mm256_slli_epi16(cls, 2));
    c.sign |= KVT_BITS(_mm256_slli_epi16(cls, 3));
    c.zero |= KVT_BITS(_mm256_slli_epi16(cls, 4));
    c.opens |= KVT_BITS(_mm256_cmpeq_epi8(v, _mm256_shuffle_epi8(openers, v)));
#undef KVT_BITS
}

// The line feeds and carriage returns of 64 bytes.
KVT_LOOK_AVX2 void breaks_avx2(const char *p, uint64_t &lf, uint64_t &cr) {
    const __m256i lfs = _mm256_set1_epi8('\n'), crs = _mm256_set1_epi8('\r');
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    lf = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lfs)) |
         (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lfs)) << 32;
    cr = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, crs)) |
         (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, crs)) << 32;
}

// Classes of 32 bytes, each byte 0xFF where it is of the class.
#define KVT_AVX2_HELPER __attribute__((target("avx2"), always_inline)) inline
KVT_AVX2_HELPER __m256i bytes_at(const char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
KVT_AVX2_HELPER __m256i equal(__m256i x, char b) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(b)); }
// (each a few bytes more than it names: enough to tell where nothing is)
// '-' and '+', with ')' and '/'
KVT_AVX2_HELPER __m256i signs_of(__m256i x) {
    return _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8((char)0xF9)), _mm256_set1_epi8(0x29));
}
// digits, with ':' to '?'
KVT_AVX2_HELPER __m256i digits_about(__m256i x) {
    return _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8((char)0xF0)), _mm256_set1_epi8(0x30));
}
KVT_AVX2_HELPER __m256i digits_of(__m256i x) {
    __m256i off = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(off, _mm256_set1_epi8(9)), off);
}
KVT_AVX2_HELPER __m256i openers_of(__m256i x) {
    const __m256i openers = _mm256_setr_epi8(' ', 0, '"', 0, 0, 0, 0, 0, 0, '\t', '\n', 0, ',', '\r', 0, 0,
                                             ' ', 0, '"', 0, 0, 0, 0, 0, 0, '\t', '\n', 0, ',', '\r', 0, 0);
    return _mm256_cmpeq_epi8(x, _mm256_shuffle_epi8(openers, x));
}
// Whether the 32 bytes at p (p[-2] to p[32] readable) may hold what judge
// looks for, as a start (nonzero bytes where they may): a byte of a whole 8
// of digits and points (8 bytes from a multiple of 8: a run of 16 holds such
// 8, here or in the 8 before), an exponent marker before a digit or a sign,
// or a "0" before a digit after a byte a field's text may begin after (or
// after a sign after one). Each byte is compared with those beside it in
// place, without masks.
KVT_LOOK_AVX2 __m256i may_hold(const char *p) {
    __m256i v = bytes_at(p), next = bytes_at(p + 1), before = bytes_at(p - 1);
    __m256i number = _mm256_or_si256(digits_of(v), equal(v, '.'));
    __m256i eights = _mm256_cmpeq_epi64(number, _mm256_set1_epi8(-1));
    __m256i next_digit = digits_about(next);
    __m256i marker = equal(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), 'e');
    __m256i exponent = _mm256_and_si256(marker, _mm256_or_si256(next_digit, signs_of(next)));
    __m256i opened = _mm256_or_si256(openers_of(before), _mm256_and_si256(signs_of(before), openers_of(bytes_at(p - 2))));
    __m256i zero = _mm256_and_si256(_mm256_and_si256(equal(v, '0'), next_digit), opened);
    return _mm256_or_si256(_mm256_or_si256(eights, exponent), zero);
}

// Of kAsked blocks asked, more than kHolding that may hold something: the
// next kUnasked are judged without asking.
constexpr int kAsked = 32, kHolding = 4;
constexpr size_t kUnasked = 512;

// The carry judge takes after 64 bytes, from their masks c alone: judge
// reads only those of its bits that the bytes before c do not change.
inline Carry carry_after(const Masks &c) {
    Carry carry;
    carry.before = c;
    carry.marker_then = c.marker & ((c.digit | c.sign) >> 1);
    carry.opened_or_sign = c.opens | (c.sign & c.opens << 1);
    return carry;
}

// Counts the line breaks of the 64 bytes at p + base into *breaks (see look_avx2).
__attribute__((target("avx2,popcnt"), always_inline)) inline void count_breaks(const char *p, size_t base, size_t n,
                                                                               bool after, size_t from,
                                                                               int64_t *breaks) {
    uint64_t lf, cr;
    breaks_avx2(p + base, lf, cr);
    bool next_lf = base + 64 < n ? p[base + 64] == '\n' : after && p[n] == '\n';
    uint64_t ends = lf | (cr & ~(lf >> 1 | (uint64_t)next_lf << 63));
    if (base == 0 && from) ends &= ~((uint64_t(1) << from) - 1);
    *breaks += __builtin_popcountll(ends);
}

// Judges the 64 bytes at p + base by their masks, and counts their line
// breaks with `breaks` (see look_avx2).
__attribute__((target("avx2,popcnt"), always_inline)) inline void judge_block(const char *p, size_t base, size_t n,
                                                                              bool after, size_t from, Carry &carry,
                                                                              Told &told, int64_t *breaks) {
    Masks c;
    masks_avx2(p + base, c, 0);
    masks_avx2(p + base + 32, c, 32);
    bool next_digit = base + 64 < n ? is_digit(p[base + 64]) : after && is_digit(p[n]);
    judge(c, carry, 64, next_digit, base == 0 ? from : 0, told);
    if (breaks) count_breaks(p, base, n, after, from, breaks);
}

// The carry after the 64 bytes before p + base, of their masks.
__attribute__((target("avx2"), always_inline)) inline void carry_before(const char *p, size_t base, Carry &carry) {
    Masks then;
    masks_avx2(p + base - 64, then, 0);
    masks_avx2(p + base - 32, then, 32);
    carry = carry_after(then);
}

// With `breaks`, also counts the line breaks of the whole 64 bytes it looks
// at from p[from] on (a \r before a \n is one break with it, p[n] telling of
// the last where `after`), and gives the end of those bytes. Each 64 bytes
// is first asked whether it may hold anything (may_hold), and judged by its
// masks where it may, and after such (what starts in one may end in the
// next); the others only have their line breaks counted. Where many of
// kAsked blocks may hold something (numbers next to each other), asking
// costs more than it spares: the next kUnasked are all judged, unasked.
KVT_LOOK_AVX2 size_t look_avx2(const char *p, size_t n, bool after, size_t from, Carry &carry, Told &told,
                               int64_t *breaks) {
    size_t base = 0;
    bool judged = true, held = true;  // the block before was judged; it may have held something
    while (base + 64 <= n && !told.done()) {
        int holding = 0;
        for (size_t asked = base + 64 * kAsked; base + 64 <= n && base < asked && !told.done(); base += 64) {
            bool holds = base == 0 || base + 64 >= n ||
                         !_mm256_testz_si256(_mm256_or_si256(may_hold(p + base), may_hold(p + base + 32)),
                                             _mm256_set1_epi8(-1));
            holding += holds;
            if (!holds && !held) {
                held = judged = false;
                if (breaks) count_breaks(p, base, n, after, from, breaks);
                continue;
            }
            held = holds;
            if (!judged) carry_before(p, base, carry);
            judged = true;
            judge_block(p, base, n, after, from, carry, told, breaks);
        }
        if (holding <= kHolding || base + 64 > n || told.done()) continue;
        if (!judged) carry_before(p, base, carry);
        judged = held = true;
        for (size_t unasked = base + 64 * kUnasked; base + 64 <= n && base < unasked && !told.done(); base += 64)
            judge_block(p, base, n, after, from, carry, told, breaks);
    }
    if (!judged) carry_before(p, base, carry);  // for the bytes after the last block
    size_t counted = base;
    if (base < n && !told.done()) look_plain(p + base, n - base, after, base == 0 ? from : 0, carry, told);
    return counted;
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Looks at p[0, n) (see look_plain); with `breaks`, counts the line breaks
// of p[from, e) there too, e the end it gives (from where it counted none).
size_t look(const char *p, size_t n, bool after, size_t from, Carry &carry, Told &told,
            int64_t *breaks = nullptr) {
#ifdef KVT_LOOK_VECTORS
    if (has_avx2()) return std::max(from, look_avx2(p, n, after, from, carry, told, breaks));
#endif
    look_plain(p, n, after, from, carry, told);
    return from;
}

// Bytes a pattern reaches back from its last byte: the overlap of the parts
// and blocks looked at apart (16 for a run, 2 for a sign before a zero).
constexpr size_t kReach = 16;
// Bytes each thread looks at, at least, and the bytes read at a time (a
// block the processor's cache holds: read into a larger one, the copy costs
// the kernel several times the look).
constexpr size_t kPartBytes = size_t(1) << 20;
constexpr int64_t kBlock = int64_t(1) << 18;

size_t parts_of(size_t n) { return std::min(kit::data_threads(), std::max<size_t>(1, n / kPartBytes)); }

void merge(std::atomic<bool> &numeral, std::atomic<bool> &zeros, const Told &told) {
    if (told.long_numeral) numeral.store(true, std::memory_order_relaxed);
    if (told.zero_leads) zeros.store(true, std::memory_order_relaxed);
}

}  // namespace

BytesTold look_at_text_bytes(const char *p, size_t n, bool numeral_enough) {
    std::atomic<bool> numeral{false}, zeros{false};
    kit::parallel_ranges(n, parts_of(n), 1, [&](size_t, size_t begin, size_t end) {
        size_t from = begin > kReach ? begin - kReach : 0;
        Carry carry;
        Told told;
        told.numeral_enough = numeral_enough;
        look(p + from, end - from, end < n, begin - from, carry, told);
        merge(numeral, zeros, told);
    });
    return {numeral.load(), zeros.load()};
}

BytesTold look_at_file_bytes(const InFile &file, int64_t size, bool numeral_enough, LineCount *lines) {
    std::atomic<bool> numeral{false}, zeros{false};
    size_t n = (size_t)std::max<int64_t>(0, size);
    kit::parallel_ranges(n, parts_of(n), 1, [&](size_t, size_t begin, size_t end) {
        // told as a part not read: the walk and the notes' scan meet what stopped it
        auto unread = [&](int err) {
            numeral.store(true);
            zeros.store(true);
            if (lines) {
                if (err) lines->error.store(err);
                lines->failed.store(true);
            }
        };
        PartReader reader(file, size);
        for (int64_t at = (int64_t)begin; at < (int64_t)end; at += kBlock) {
            bool looked = numeral.load(std::memory_order_relaxed) &&
                          (numeral_enough || zeros.load(std::memory_order_relaxed));
            if (lines && (lines->failed.load(std::memory_order_relaxed) ||
                          lines->breaks.load(std::memory_order_relaxed) > lines->most))
                break;
            if (looked && !lines) break;
            // each block with the bytes before it a pattern reaches back to, and the byte after it
            int64_t from = std::max<int64_t>(0, at - (int64_t)kReach);
            int64_t to = std::min<int64_t>(at + kBlock, (int64_t)end);
            int64_t want = std::min<int64_t>(to + 1, size) - from;
            int err = 0;
            const char *p = reader.at(from, want, &err);
            if (!p) {
                unread(err);
                break;
            }
            // the breaks of [at, to): counted in the look's pass as far as it goes, the rest after it
            size_t first = (size_t)(at - from), last = (size_t)(to - from), counted = first;
            int64_t here = 0;
            Carry carry;
            Told told;
            told.numeral_enough = numeral_enough;
            if (!looked) counted = look(p, last, to < size, first, carry, told, lines ? &here : nullptr);
            if (lines && counted < last) {
                here += scan::count_breaks(p + counted, last - counted);
                // a \r that ends the block before a \n is one break with it, counted with the next block
                if (to < size && p[last - 1] == '\r' && p[last] == '\n') --here;
            }
            if (lines) lines->breaks.fetch_add(here, std::memory_order_relaxed);
            if (looked) continue;
            merge(numeral, zeros, told);
        }
        if (reader.cut()) unread(0);
    });
    return {numeral.load(), zeros.load()};
}

}  // namespace kvt::host_file
