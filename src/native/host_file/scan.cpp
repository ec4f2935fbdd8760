// Byte-level kernels of the samplers and the read statistics.
#include "native/host_file/scan.h"
#include "native/host_file/byte_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <string_view>

namespace kvt::host_file::scan {

int64_t count_lf(const char *p, size_t n) {
    int64_t count = 0;
    const char *end = p + n;
    while (p < end) {
        const void *hit = std::memchr(p, '\n', (size_t)(end - p));
        if (!hit) break;
        ++count;
        p = static_cast<const char *>(hit) + 1;
    }
    return count;
}

size_t find_break(const char *p, size_t n, size_t *len) {
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '\n') {
            *len = 1;
            return i;
        }
        if (c == '\r') {
            *len = (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
            return i;
        }
    }
    return npos;
}

size_t end_of_last_break(const char *p, size_t n) {
    for (size_t i = n; i > 0; --i) {
        char c = p[i - 1];
        if (c == '\n' || c == '\r') return i;
    }
    return 0;
}

namespace {

// Bytes of one decoded character of UTF-8 at p (n > 0 bytes left): a valid
// sequence, or the longest valid start of a broken one, which the decoder
// replaces by one U+FFFD. Returns 0 when the sequence runs past the buffer
// and the file goes on (more bytes needed).
size_t utf8_unit(const unsigned char *p, size_t n, bool at_eof) {
    unsigned char c = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c < 0xC2) return 1;
    if (c <= 0xDF) {
        need = 2;
    } else if (c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= n) return at_eof ? n : 0;
        unsigned char b = p[i];
        bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return i;
    }
    return need;
}

}  // namespace

size_t prefix_bytes(const char *p, size_t n, int64_t chars, Codec codec, bool at_eof, int64_t *counted) {
    *counted = chars;
    if (chars < 0) return n;
    size_t i = 0;
    int64_t got = 0;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    // Eight bytes without a carriage return (and, in UTF-8, each below 0x80)
    // are eight characters: taken at once while that many are still wanted.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const uint64_t crs = kOnes * '\r', high = codec == Codec::SingleByte ? 0 : kHigh;
    while (got < chars && i < n) {
        while (chars - got >= 8 && n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, u + i, 8);
            uint64_t x = w ^ crs;
            if (((x - kOnes) & ~x & kHigh) || (w & high)) break;  // a "\r", or a byte past ASCII
            i += 8;
            got += 8;
        }
        if (got >= chars || i >= n) break;
        if (u[i] == '\r') {
            if (i + 1 < n)
                i += (u[i + 1] == '\n') ? 2 : 1;
            else if (at_eof)
                i += 1;
            else
                break;
        } else if (codec == Codec::SingleByte) {
            i += 1;
        } else {
            size_t step = utf8_unit(u + i, n - i, at_eof);
            if (step == 0) break;
            i += step;
        }
        ++got;
    }
    *counted = got;
    return i;
}

double true_div(int64_t a, int64_t b) {
    if (b == 0) throw ArithmeticFault{ArithmeticFault::ZeroDivision};
    return (double)a / (double)b;
}

int64_t trunc_int(double x) {
    if (std::isnan(x)) throw ArithmeticFault{ArithmeticFault::NotANumber};
    if (std::isinf(x)) throw ArithmeticFault{ArithmeticFault::Infinity};
    double t = std::trunc(x);
    if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return (int64_t)t;
}

namespace {

int64_t ceil_int(double x) { return trunc_int(std::ceil(x)); }

}  // namespace

RandomPlan plan_random(int64_t estimate, int64_t file_size, int64_t samples) {
    RandomPlan plan{};
    plan.bytes_per_row = true_div(file_size, estimate);
    int64_t chunks = trunc_int(true_div(estimate, samples));
    if (chunks == 0) chunks = 1;

    // Shrink the count until each chunk's share of the file spans at least ten
    // rows' worth of bytes. The test only gets truer as the count grows, so the
    // stopping point is found by bisection instead of one step at a time.
    double ten_rows = plan.bytes_per_row * 10;
    auto too_many = [&](int64_t c) { return ten_rows > (double)file_size / (double)c; };
    if (chunks > 1 && too_many(chunks)) {
        if (too_many(1)) {
            chunks = 1;
        } else {
            int64_t lo = 1, hi = chunks;  // too_many(lo) false, too_many(hi) true
            while (hi - lo > 1) {
                int64_t mid = lo + (hi - lo) / 2;
                if (too_many(mid))
                    hi = mid;
                else
                    lo = mid;
            }
            chunks = lo;
        }
    }
    if ((__int128)chunks * 10 > (__int128)samples) chunks = trunc_int((double)samples / 10.0);
    if (chunks <= 0) chunks = 1;
    plan.chunks = chunks;

    double q = (double)samples / (double)chunks;
    if (samples < 50000)
        plan.rows_needed_per_chunk = ceil_int(q * 1.3);
    else if (samples < 100000)
        plan.rows_needed_per_chunk = ceil_int(q * 1.2);
    else
        plan.rows_needed_per_chunk = trunc_int(q * 1.05);
    plan.bytes_to_read_per_chunk = trunc_int((double)plan.rows_needed_per_chunk * plan.bytes_per_row);
    plan.bytes_per_chunk = trunc_int((double)file_size / (double)chunks);
    if (plan.bytes_to_read_per_chunk > plan.bytes_per_chunk) plan.bytes_to_read_per_chunk = plan.bytes_per_chunk;
    return plan;
}

int64_t bottom_block_size(int64_t samples, double bytes_per_row) {
    double wanted = (1.05 * (double)samples) * bytes_per_row;
    if (std::isnan(wanted)) throw ArithmeticFault{ArithmeticFault::NotANumber};
    if (std::isinf(wanted)) throw ArithmeticFault{ArithmeticFault::Infinity};
    // Halves go to the even neighbour, as round() does.
    double whole = std::floor(wanted);
    double diff = wanted - whole;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return trunc_int(whole);
}

// ---------------------------------------------------------------- cutting at records

namespace {

constexpr int64_t kOpenAtEnd = std::numeric_limits<int64_t>::max();

enum class Cut { FieldStart, Field, Quoted, QuoteInQuoted };

bool is_break(char c) { return c == '\n' || c == '\r'; }

// Quotes out of place when p[0, n) is read from a record start, or from
// inside a quoted field; kOpenAtEnd when a quote is left open at the end of
// the file.
int64_t misplaced_quotes(const char *p, size_t n, bool quoted, bool at_eof) {
    Cut state = quoted ? Cut::Quoted : Cut::FieldStart;
    int64_t odd = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        switch (state) {
            case Cut::FieldStart:
                state = c == '"' ? Cut::Quoted : (c == ',' || is_break(c)) ? Cut::FieldStart : Cut::Field;
                break;
            case Cut::Field:
                if (c == ',' || is_break(c))
                    state = Cut::FieldStart;
                else if (c == '"')
                    ++odd;
                break;
            case Cut::Quoted: {
                const void *q = std::memchr(p + i, '"', n - i);
                if (!q) {
                    i = n;
                    break;
                }
                i = (size_t)(static_cast<const char *>(q) - p);
                state = Cut::QuoteInQuoted;
                break;
            }
            case Cut::QuoteInQuoted:
                if (c == '"') {
                    state = Cut::Quoted;
                } else if (c == ',' || is_break(c)) {
                    state = Cut::FieldStart;
                } else {
                    ++odd;
                    state = Cut::Field;
                }
                break;
        }
    }
    if (at_eof && state == Cut::Quoted) return kOpenAtEnd;
    return odd;
}

// Past the first line break outside quotes of p[0, n) read from inside a
// quoted field; n when there is none.
size_t past_quoted_break(const char *p, size_t n) {
    Cut state = Cut::Quoted;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (state == Cut::Quoted) {
            if (c == '"') state = Cut::QuoteInQuoted;
        } else if (state == Cut::QuoteInQuoted) {
            if (c == '"')
                state = Cut::Quoted;
            else if (is_break(c))
                return i + 1 + (c == '\r' && i + 1 < n && p[i + 1] == '\n');
            else
                state = Cut::Field;
        } else if (is_break(c)) {
            return i + 1 + (c == '\r' && i + 1 < n && p[i + 1] == '\n');
        } else if (state == Cut::FieldStart && c == '"') {
            state = Cut::Quoted;
        } else {
            state = c == ',' ? Cut::FieldStart : Cut::Field;
        }
    }
    return n;
}

bool has_quote(const char *p, size_t n) { return n > 0 && std::memchr(p, '"', n) != nullptr; }

// Past the line break that ends before `pos`, the one nearest to it; npos
// when p[0, pos) holds none before its last character.
size_t previous_line_start(const char *p, size_t pos) {
    if (pos < 2) return npos;
    for (size_t i = pos - 1; i > 0; --i) {
        char c = p[i - 1];
        if (c == '\n' || (c == '\r' && p[i] != '\n')) return i;
    }
    return npos;
}

// The most line starts the bottom sampler steps back over out of quoted fields.
constexpr int kMostStepsBack = 64;

}  // namespace

bool inside_quotes(const char *p, size_t n, bool at_eof) {
    if (!has_quote(p, n)) return false;
    int64_t as_record = misplaced_quotes(p, n, false, at_eof);
    if (as_record == 0) return false;
    return misplaced_quotes(p, n, true, at_eof) < as_record;
}

size_t bottom_rows_start(const char *p, size_t n, bool whole) {
    size_t start = 0;
    if (!whole) {
        size_t len = 0;
        size_t at = find_break(p, n, &len);
        if (at == npos) return npos;
        start = at + len;
        // past the block's first line there must be a row: a block shorter than
        // the last row reaches back
        bool row = false;
        for (size_t i = start; i < n && !row; ++i) row = p[i] != '\n' && p[i] != '\r' && p[i] != ' ' && p[i] != '\t';
        if (!row) return npos;
    }
    for (int steps = 0; inside_quotes(p + start, n - start, true); ++steps) {
        size_t earlier = previous_line_start(p, start);
        if (earlier == npos) {
            if (whole) return 0;
            return npos;
        }
        if (steps == kMostStepsBack) return start + past_quoted_break(p + start, n - start);
        start = earlier;
    }
    return start;
}

Piece chunk_records(const char *p, size_t n, bool first, bool at_eof) {
    Piece piece;
    if (!first) {
        size_t len = 0;
        size_t at = find_break(p, n, &len);
        if (at == npos) return piece;
        piece.begin = at + len;
        if (inside_quotes(p + piece.begin, n - piece.begin, at_eof))
            piece.begin += past_quoted_break(p + piece.begin, n - piece.begin);
    }
    const char *q = p + piece.begin;
    size_t m = n - piece.begin;
    if (!has_quote(q, m)) {
        piece.end = piece.begin + end_of_last_break(q, m);
        return piece;
    }
    Cut state = Cut::FieldStart;
    size_t end = 0;
    for (size_t i = 0; i < m; ++i) {
        char c = q[i];
        switch (state) {
            case Cut::FieldStart:
            case Cut::Field:
                if (is_break(c)) {
                    end = i + 1;
                    state = Cut::FieldStart;
                } else if (c == '"' && state == Cut::FieldStart) {
                    state = Cut::Quoted;
                } else {
                    state = c == ',' ? Cut::FieldStart : Cut::Field;
                }
                break;
            case Cut::Quoted:
                if (c == '"') state = Cut::QuoteInQuoted;
                break;
            case Cut::QuoteInQuoted:
                if (c == '"') {
                    state = Cut::Quoted;
                } else if (is_break(c)) {
                    end = i + 1;
                    state = Cut::FieldStart;
                } else {
                    state = c == ',' ? Cut::FieldStart : Cut::Field;
                }
                break;
        }
    }
    piece.end = piece.begin + end;
    return piece;
}

namespace {

uint32_t unit_at(const unsigned char *p, size_t bytes, bool little) {
    uint32_t u = 0;
    for (size_t k = 0; k < bytes; ++k) u |= (uint32_t)p[k] << (8 * (little ? k : bytes - 1 - k));
    return u;
}

// Whether p[0, n) is UTF-16 in this byte order: each surrogate in a pair (a
// block may end on a half).
bool reads_as_utf16(const unsigned char *p, size_t n, bool little) {
    n -= n % 2;
    for (size_t i = 0; i < n; i += 2) {
        uint32_t u = unit_at(p + i, 2, little);
        if (u >= 0xDC00 && u < 0xE000) return false;
        if (u < 0xD800 || u >= 0xDC00) continue;
        if (i + 2 >= n) return true;
        uint32_t low = unit_at(p + i + 2, 2, little);
        if (low < 0xDC00 || low >= 0xE000) return false;
        i += 2;
    }
    return true;
}

bool reads_as_utf32(const unsigned char *p, size_t n, bool little) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t u = unit_at(p + i, 4, little);
        if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return false;
    }
    return true;
}

}  // namespace

const char *unmarked_wide_text(const char *p, size_t n) {
    int64_t zeros[4] = {0, 0, 0, 0}, all[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        ++all[i % 4];
        if (p[i] == 0) ++zeros[i % 4];
    }
    int64_t total = zeros[0] + zeros[1] + zeros[2] + zeros[3];
    if (n < 2 || total == 0) return nullptr;
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    // UTF-32: the top byte of every unit is 0, and most of the byte below it
    // (all but characters past U+FFFF); the lowest byte rarely is
    auto wide32 = [&](int top, int next, int low) {
        return zeros[top] * 100 >= all[top] * 99 && zeros[next] * 2 >= all[next] && zeros[low] * 2 < zeros[top];
    };
    if (n >= 8 && wide32(3, 2, 0) && reads_as_utf32(u, n, true)) return "utf-32-le";
    if (n >= 8 && wide32(0, 1, 3) && reads_as_utf32(u, n, false)) return "utf-32-be";
    // UTF-16: the high bytes of the ASCII characters (separators, line
    // breaks, digits) are NULs; the low bytes of other characters seldom
    int64_t even = zeros[0] + zeros[2], odd = zeros[1] + zeros[3];
    int64_t odd_all = all[1] + all[3], even_all = all[0] + all[2];
    if (odd * 10 >= odd_all && even * 2 < odd && reads_as_utf16(u, n, true)) return "utf-16-le";
    if (even * 10 >= even_all && odd * 2 < even && reads_as_utf16(u, n, false)) return "utf-16-be";
    return nullptr;
}

// ---------------------------------------------------------------- long rows

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The classes of 64 bytes (fewer at the end of a text) the scan of plain
// records looks for: bit k of each tells of p[k]. The separators and line
// feeds, the bytes that make a record other than plain ('"', '\r'; the
// carriage returns among them apart too), the bytes numbers with leading
// zeros are made of, and the bytes that may stand first, second and third in
// a word.
struct ByteClasses {
    uint64_t comma = 0, lf = 0, other = 0, cr = 0, zero = 0, digit = 0, sign = 0, space = 0, tab = 0;
    uint64_t first = 0, second = 0, third = 0;
};

// The bytes of a set; a set of more than kMostBytes is taken for every byte
// where its bytes are compared one by one.
constexpr size_t kMostBytes = 16;
struct ByteSet {
    const bool *has;
    const char *list;
    size_t n;
    bool any() const { return n > kMostBytes; }
    bool holds(char c) const { return any() || has[(unsigned char)c]; }
};

// The bytes a word may begin with (one of the words' first bytes, then one
// of their second bytes, then one of their third ones or, after a word of
// two bytes, the field's end).
struct WordBytes {
    ByteSet first, second, third;
};

ByteClasses classes_one_by_one(const char *p, size_t m, const WordBytes &words) {
    ByteClasses b;
    for (size_t k = 0; k < m; ++k) {
        char c = p[k];
        uint64_t bit = uint64_t(1) << k;
        if (c == ',') b.comma |= bit;
        if (c == '\n') b.lf |= bit;
        if (c == '"' || c == '\r') b.other |= bit;
        if (c == '\r') b.cr |= bit;
        if (c == '0') b.zero |= bit;
        if (c >= '0' && c <= '9') b.digit |= bit;
        if (c == '-' || c == '+') b.sign |= bit;
        if (c == ' ') b.space |= bit;
        if (c == '\t') b.tab |= bit;
        if (words.first.holds(c)) b.first |= bit;
        if (words.second.holds(c)) b.second |= bit;
        if (words.third.holds(c)) b.third |= bit;
    }
    return b;
}

// The bits set in x, without the popcnt instruction, which not every x86-64
// processor has (the compiler would call a library routine for each count).
inline int64_t bits_set(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (int64_t)((x * 0x0101010101010101ULL) >> 56);
}

// Where the separators (commas and line feeds) of records that each hold
// `header` fields fall: bit j of the pattern is set when the j-th separator
// after a record's start ends it. Held for up to 64 fields.
struct Cadence {
    int64_t header;
    uint64_t low = 0, high = 0;  // the first 128 separators
    explicit Cadence(int64_t fields) : header(fields) {
        if (fields < 1 || fields > 64) return;
        for (int64_t j = fields - 1; j < 128; j += fields) (j < 64 ? low : high) |= uint64_t(1) << (j % 64);
    }
    bool held() const { return header >= 1 && header <= 64; }
    // The pattern from the separator `field` of a record on (field < header).
    uint64_t from(int64_t field) const { return field == 0 ? low : (low >> field) | (high << (64 - field)); }
};

// Whether each line feed of a block (bits `lf` among its `comma`s) ends a
// record of the header's fields, the first of them `field` fields into its
// record at the block's start: the commas before each line feed counted.
template <bool Popcount>
inline bool whole_records_counted(uint64_t comma, uint64_t lf, int64_t field, const Cadence &cadence) {
    auto count = [](uint64_t x) -> int64_t {
        if constexpr (Popcount) return __builtin_popcountll(x);
        return bits_set(x);
    };
    int64_t before = -field;
    bool whole = true;
    while (lf && whole) {
        size_t k = (size_t)__builtin_ctzll(lf);
        lf &= lf - 1;
        int64_t commas = count(comma & (k == 0 ? 0 : ~uint64_t(0) >> (64 - k)));
        whole = commas - before == cadence.header - 1;
        before = commas;
    }
    return whole;
}

// The classes of 64 bytes at once, one byte at a time where the processor
// has no vector instructions. A whole block of 64 is compared as vectors of
// 16 bytes (SSE2, every x86-64 processor), 32 (AVX2) or 64 (AVX-512); the
// classes are the same, but for the word bytes, which are a filter: a
// maker may take more bytes for them (and none where no word is looked for).
class PlainClasses {
  public:
    static constexpr bool kPopcount = false;
    explicit PlainClasses(const WordBytes &words) : words_(words) {}
    ByteClasses operator()(const char *p, size_t m) const { return classes_one_by_one(p, m, words_); }
    bool whole_records(uint64_t comma, uint64_t lf, int64_t field, const Cadence &cadence) const {
        return whole_records_counted<false>(comma, lf, field, cadence);
    }

  protected:
    WordBytes words_;
};

#if defined(__x86_64__) && defined(__GNUC__)
#define KVT_SCAN_VECTORS 1
// The kernel is inlined whole into the function made for each kind of vectors.
#define KVT_AVX2 __attribute__((target("avx2,popcnt")))
#define KVT_AVX512 __attribute__((target("avx512f,avx512bw,popcnt,bmi2")))
#define KVT_AVX2_KERNEL __attribute__((target("avx2,popcnt"), flatten))
#define KVT_AVX512_KERNEL __attribute__((target("avx512f,avx512bw,popcnt,bmi2"), flatten))

// SSE2 compares the first and second bytes of the words one by one (and
// takes every byte for a third one).
class Sse2Classes : public PlainClasses {
  public:
    explicit Sse2Classes(const WordBytes &words) : PlainClasses(words) {
        for (size_t k = 0; k < std::min(words.first.n, kMostBytes); ++k) first_[k] = _mm_set1_epi8(words.first.list[k]);
        for (size_t k = 0; k < std::min(words.second.n, kMostBytes); ++k)
            second_[k] = _mm_set1_epi8(words.second.list[k]);
    }
    ByteClasses operator()(const char *p, size_t m) const {
        if (m < 64) return PlainClasses::operator()(p, m);
        ByteClasses c;
        c.third = ~uint64_t(0);
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            int at = 16 * k;
            c.comma |= bits(eq(v, ',')) << at;
            c.lf |= bits(eq(v, '\n')) << at;
            __m128i cr = eq(v, '\r');
            c.other |= bits(_mm_or_si128(eq(v, '"'), cr)) << at;
            c.cr |= bits(cr) << at;
            c.zero |= bits(eq(v, '0')) << at;
            c.digit |= bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1))))
                       << at;
            c.sign |= bits(_mm_or_si128(eq(v, '-'), eq(v, '+'))) << at;
            c.space |= bits(eq(v, ' ')) << at;
            c.tab |= bits(eq(v, '\t')) << at;
            if (!words_.first.n) continue;
            c.first |= bits(any_of(v, words_.first, first_)) << at;
            c.second |= bits(any_of(v, words_.second, second_)) << at;
        }
        return c;
    }

  private:
    static __m128i eq(__m128i v, char x) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(x)); }
    static uint64_t bits(__m128i v) { return (uint64_t)(uint16_t)_mm_movemask_epi8(v); }
    static __m128i any_of(__m128i v, const ByteSet &set, const __m128i *bytes) {
        __m128i w = set.any() ? _mm_set1_epi8(-1) : _mm_setzero_si128();
        for (size_t s = 0; s < set.n && s < kMostBytes; ++s) w = _mm_or_si128(w, _mm_cmpeq_epi8(v, bytes[s]));
        return w;
    }
    __m128i first_[kMostBytes], second_[kMostBytes];
};

// A set of bytes as two tables of 16 entries, by a byte's low and high four
// bits, whose entries share a bit exactly for the bytes of the set: each
// high half of the set's bytes has a bit of its own. A set whose bytes have
// more than 8 high halves is taken for every byte.
struct HalfTables {
    uint8_t low[16] = {}, high[16] = {};
};

HalfTables half_tables(const ByteSet &set) {
    HalfTables t;
    int slot[16];
    std::fill(slot, slot + 16, -1);
    int used = 0;
    bool every = set.any();
    for (int c = 0; c < 256 && !every; ++c) {
        if (!set.has[c]) continue;
        int h = c >> 4;
        if (slot[h] < 0) {
            if (used == 8) {
                every = true;
                break;
            }
            slot[h] = used++;
            t.high[h] = uint8_t(1u << slot[h]);
        }
        t.low[c & 15] |= uint8_t(1u << slot[h]);
    }
    if (every) {
        std::fill(t.low, t.low + 16, 0xFF);
        std::fill(t.high, t.high + 16, 0xFF);
    }
    return t;
}

// The tables of the three sets of word bytes, each repeated over 64 bytes
// (the table look-up instructions look up within each 16 bytes).
struct WordTables {
    uint8_t low[3][64], high[3][64];
    explicit WordTables(const WordBytes &words) {
        const ByteSet *sets[3] = {&words.first, &words.second, &words.third};
        for (int s = 0; s < 3; ++s) {
            HalfTables t = half_tables(*sets[s]);
            for (int k = 0; k < 4; ++k) {
                std::memcpy(low[s] + 16 * k, t.low, 16);
                std::memcpy(high[s] + 16 * k, t.high, 16);
            }
        }
    }
};

class Avx2Classes : public PlainClasses {
  public:
    static constexpr bool kPopcount = true;
    KVT_AVX2 explicit Avx2Classes(const WordBytes &words) : PlainClasses(words) {
        WordTables t(words);
        for (int s = 0; s < 3; ++s) {
            low_[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.low[s]));
            high_[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.high[s]));
        }
    }
    KVT_AVX2 bool whole_records(uint64_t comma, uint64_t lf, int64_t field, const Cadence &cadence) const {
        return whole_records_counted<true>(comma, lf, field, cadence);
    }
    KVT_AVX2 ByteClasses operator()(const char *p, size_t m) const {
        if (m < 64) return PlainClasses::operator()(p, m);
        ByteClasses c;
        const __m256i halves = _mm256_set1_epi8(0x0F);
        for (int k = 0; k < 2; ++k) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * k));
            __m256i low = _mm256_and_si256(v, halves), high = _mm256_and_si256(_mm256_srli_epi16(v, 4), halves);
            int at = 32 * k;
            c.comma |= bits(eq(v, ',')) << at;
            c.lf |= bits(eq(v, '\n')) << at;
            __m256i cr = eq(v, '\r');
            c.other |= bits(_mm256_or_si256(eq(v, '"'), cr)) << at;
            c.cr |= bits(cr) << at;
            c.zero |= bits(eq(v, '0')) << at;
            c.digit |= bits(_mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                             _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v)))
                       << at;
            c.sign |= bits(_mm256_or_si256(eq(v, '-'), eq(v, '+'))) << at;
            c.space |= bits(eq(v, ' ')) << at;
            c.tab |= bits(eq(v, '\t')) << at;
            if (!words_.first.n) continue;
            c.first |= in_set(low, high, 0) << at;
            c.second |= in_set(low, high, 1) << at;
            c.third |= in_set(low, high, 2) << at;
        }
        return c;
    }

  private:
    KVT_AVX2 static __m256i eq(__m256i v, char x) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(x)); }
    KVT_AVX2 static uint64_t bits(__m256i v) { return (uint64_t)(uint32_t)_mm256_movemask_epi8(v); }
    KVT_AVX2 uint64_t in_set(__m256i low, __m256i high, int s) const {
        __m256i shared = _mm256_and_si256(_mm256_shuffle_epi8(low_[s], low), _mm256_shuffle_epi8(high_[s], high));
        return ~bits(_mm256_cmpeq_epi8(shared, _mm256_setzero_si256())) & 0xFFFFFFFFull;
    }
    __m256i low_[3], high_[3];
};

class Avx512Classes : public PlainClasses {
  public:
    static constexpr bool kPopcount = true;
    KVT_AVX512 explicit Avx512Classes(const WordBytes &words) : PlainClasses(words) {
        WordTables t(words);
        for (int s = 0; s < 3; ++s) {
            low_[s] = _mm512_loadu_si512(t.low[s]);
            high_[s] = _mm512_loadu_si512(t.high[s]);
        }
    }
    // The separators that are line feeds, drawn out of all of them in
    // order, against the cadence.
    KVT_AVX512 bool whole_records(uint64_t comma, uint64_t lf, int64_t field, const Cadence &cadence) const {
        if (!cadence.held()) return whole_records_counted<true>(comma, lf, field, cadence);
        uint64_t separators = comma | lf;
        int64_t n = __builtin_popcountll(separators);
        uint64_t in_order = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
        return ((_pext_u64(lf, separators) ^ cadence.from(field)) & in_order) == 0;
    }
    KVT_AVX512 ByteClasses operator()(const char *p, size_t m) const {
        if (m < 64) return PlainClasses::operator()(p, m);
        ByteClasses c;
        __m512i v = _mm512_loadu_si512(p);
        const __m512i halves = _mm512_set1_epi8(0x0F);
        __m512i low = _mm512_and_si512(v, halves), high = _mm512_and_si512(_mm512_srli_epi16(v, 4), halves);
        c.comma = eq(v, ',');
        c.lf = eq(v, '\n');
        c.cr = eq(v, '\r');
        c.other = eq(v, '"') | c.cr;
        c.zero = eq(v, '0');
        c.digit = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
        c.sign = eq(v, '-') | eq(v, '+');
        c.space = eq(v, ' ');
        c.tab = eq(v, '\t');
        if (!words_.first.n) return c;
        c.first = in_set(low, high, 0);
        c.second = in_set(low, high, 1);
        c.third = in_set(low, high, 2);
        return c;
    }

  private:
    KVT_AVX512 static uint64_t eq(__m512i v, char x) { return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(x)); }
    KVT_AVX512 uint64_t in_set(__m512i low, __m512i high, int s) const {
        return _mm512_test_epi8_mask(_mm512_shuffle_epi8(low_[s], low), _mm512_shuffle_epi8(high_[s], high));
    }
    __m512i low_[3], high_[3];
};

// The widest vectors the processor has: 2 AVX-512, 1 AVX2, 0 SSE2.
int vector_width() {
    static const int width = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
                                     __builtin_cpu_supports("bmi2")
                                 ? 2
                             : __builtin_cpu_supports("avx2")                                          ? 1
                                                                                                       : 0;
    return width;
}

// The breaks among the bytes up to the last whole 32 of p[0, n), whose end
// goes to *done: 32 bytes at a time, counted by the processor's own instruction.
KVT_AVX2 int64_t count_breaks_avx2(const char *p, size_t n, size_t *done) {
    int64_t count = 0;
    const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        uint32_t lfs = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf));
        uint32_t crs = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr));
        count += _mm_popcnt_u32(lfs);
        if (crs) {
            // a \r followed by a \n is one break with it
            uint32_t before_lf = (lfs >> 1) | (i + 32 < n && p[i + 32] == '\n' ? 0x80000000u : 0u);
            count += _mm_popcnt_u32(crs & ~before_lf);
        }
    }
    *done = i;
    return count;
}
#endif

}  // namespace

int64_t count_breaks(const char *p, size_t n) {
    int64_t count = 0;
    size_t i = 0;
#ifdef KVT_SCAN_VECTORS
    if (vector_width() >= 1) count = count_breaks_avx2(p, n, &i);
#endif
#if defined(__x86_64__)
    // 16 bytes at a time: a line of a few dozen bytes would cost a memchr call of its own
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        unsigned lfs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf));
        unsigned crs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr));
        count += __builtin_popcount(lfs);
        if (crs) {
            // a \r followed by a \n is one break with it
            unsigned before_lf = (lfs >> 1) | (i + 16 < n && p[i + 16] == '\n' ? 0x8000u : 0u);
            count += __builtin_popcount(crs & ~before_lf);
        }
    }
#endif
    for (; i < n; ++i)
        if (p[i] == '\n' || (p[i] == '\r' && (i + 1 >= n || p[i + 1] != '\n'))) ++count;
    return count;
}

namespace {

// Adds a byte to a set of them held as flags and a list.
void add_byte(unsigned char c, bool *has, char *list, size_t room, size_t &n) {
    if (has[c]) return;
    if (n < room) list[n] = (char)c;
    ++n;  // past the list's room every byte is taken for one
    has[c] = true;
}

}  // namespace

void LongRows::note_cells(std::vector<std::string> words) {
    note_cells_ = true;
    words_.clear();
    for (std::string &w : words) {
        if (w.empty() || w.size() > kWordCap) continue;
        word_lengths_ |= uint32_t(1) << w.size();
        unsigned char first = (unsigned char)w[0];
        add_byte(first, word_starts_, word_start_bytes_, sizeof word_start_bytes_, n_word_starts_);
        if (w.size() == 1) {
            single_words_ = true;
        } else {
            if (word_pairs_.empty()) word_pairs_.assign(65536 / 64, 0);
            unsigned char second = (unsigned char)w[1];
            unsigned pair = first << 8 | second;
            word_pairs_[pair / 64] |= uint64_t(1) << (pair % 64);
            add_byte(second, word_seconds_, word_second_bytes_, sizeof word_second_bytes_, n_word_seconds_);
            // a word of two bytes is followed by the end of its field
            for (unsigned char third : w.size() > 2 ? std::string(1, w[2]) : std::string(",\n\r"))
                add_byte(third, word_thirds_, word_third_bytes_, sizeof word_third_bytes_, n_word_thirds_);
        }
        words_.push_back(std::move(w));
    }
    // a word of one byte is followed by any byte
    if (single_words_) n_word_seconds_ = n_word_thirds_ = sizeof word_second_bytes_ + 1;
}

void LongRows::end_field() {
    if (!in_header() && fields_ >= header_fields_ && !field_empty_) past_header_value_ = true;
    if (note_cells_ && !in_header() && fields_ < header_fields_) {
        if (lead_ == kLeadZeros) record_zeros_.push_back(fields_);
        if (word_size_ > 0 && word_size_ <= kWordCap && is_word(word_, word_size_)) record_words_.push_back(fields_);
    }
    lead_ = kLeadStart;
    word_size_ = 0;
    if (in_header()) header_names_.push_back(std::move(name_));
    name_.clear();
    ++fields_;
    field_empty_ = true;
}

void LongRows::end_record() {
    if (in_header()) {
        header_fields_ = fields_ + widen_;
        if (collect_) {
            kept_text_ += record_;
            kept_text_ += '\n';
        }
    } else {
        end_data_record(record_.data(), record_.size(), fields_, cut_at_, past_header_value_);
    }
    record_zeros_.clear();
    record_words_.clear();
    record_.clear();
    fields_ = 0;
    past_header_value_ = false;
}

void LongRows::end_data_record(const char *text, size_t size, int64_t fields, size_t cut, bool past_value) {
    bool taken = !take_line_ || take_line_(line_);
    if (taken && first_row_fields_ < 0) {
        first_row_fields_ = fields;
        first_row_line_ = line_;
    }
    if (taken && fields > header_fields_) {
        wide_least_ = wide_least_ < 0 ? fields : std::min(wide_least_, fields);
        wide_most_ = std::max(wide_most_, fields);
    }
    if (past_value) {
        refused_.push_back(line_);
        refused_one_more_ += fields == header_fields_ + 1;
        return;
    }
    size_t length = size;
    if (fields > header_fields_) {
        trailing_empties_ = true;
        length = cut;
    }
    if (!taken) return;
    kept_wide_ += fields > header_fields_;
    if (note_lines_) record_lines_.push_back(line_);
    if (note_cells_) {
        if (fields < header_fields_) short_records_.push_back({kept_, line_, fields});
        for (int64_t field : record_zeros_) zero_fields_.push_back({kept_, line_, field});
        for (int64_t field : record_words_) word_fields_.push_back({kept_, line_, field});
    }
    ++kept_;
    if (!collect_) return;
    // A record cut to one blank field would read as a blank line: quoted, it
    // stays a row.
    bool blank = length < size && std::string_view(text, length).find_first_not_of(" \t") == std::string_view::npos;
    if (blank) kept_text_ += '"';
    kept_text_.append(text, length);
    if (blank) kept_text_ += '"';
    kept_text_ += '\n';
}

void LongRows::line_break(char c) {
    ++line_;
    record_.clear();  // a blank line's white space
    word_size_ = 0;
    state_ = c == '\r' ? State::AfterCarriage : State::RecordStart;  // "\r\n" or a lone "\r"
}

void LongRows::step(char c) {
    for (;;) {
        switch (state_) {
            case State::AfterCarriage:
                state_ = State::RecordStart;
                if (c == '\n') return;
                continue;  // the character starts the next line
            case State::RecordStart:
                if (c == '\n' || c == '\r') {  // a blank line: counted, not a record
                    line_break(c);
                    return;
                }
                if (c == ' ' || c == '\t') {
                    keep(c);
                    word_char(c);
                    state_ = State::SpaceLine;
                    return;
                }
                state_ = State::FieldStart;
                continue;
            case State::SpaceLine:
                if (c == '\n' || c == '\r') {
                    line_break(c);
                    return;
                }
                if (c == ' ' || c == '\t') {
                    keep(c);
                    word_char(c);
                    return;
                }
                // Not blank after all: the spaces begin the first field.
                content();
                if (in_header()) name_ = record_;
                state_ = State::Field;
                continue;
            case State::FieldStart:
                if (c == '"') {
                    keep(c);
                    quote_line_ = physical_line_ + 1;
                    met_quote_ = true;
                    state_ = State::Quoted;
                    return;
                }
                state_ = State::Field;
                continue;
            case State::Field:
                if (c == '\n' || c == '\r') {
                    end_field();
                    end_record();
                    line_break(c);
                    return;
                }
                if (c == ',') {
                    end_field();
                    if (fields_ == header_fields_) cut_at_ = record_.size();
                    keep(c);
                    state_ = State::FieldStart;
                } else {
                    keep(c);
                    name_char(c);
                    content();
                    lead(c);
                }
                return;
            case State::Quoted:
                keep(c);
                if (c == '"') {
                    state_ = State::QuoteInQuoted;
                } else {
                    name_char(c);
                    content();
                    lead(c);
                }
                return;
            case State::QuoteInQuoted:
                if (c == '"') {  // a doubled quote: one quote of the text
                    keep(c);
                    name_char(c);
                    content();
                    state_ = State::Quoted;
                    return;
                }
                state_ = State::Field;  // the field goes on after its closing quote
                continue;
        }
    }
}

void LongRows::plain_record(const char *q, size_t m) {
    size_t base = record_.size();
    if (collect_) record_.append(q, m);
    for (size_t start = 0;;) {
        const char *comma = static_cast<const char *>(std::memchr(q + start, ',', m - start));
        size_t end = comma ? (size_t)(comma - q) : m;
        if (end > start) {
            content();
            if (note_cells_) {
                for (size_t k = start; k < end && lead_ < kLeadDone; ++k) lead(q[k]);
                word_text(q + start, end - start);
            }
        }
        if (!comma) {
            state_ = end > start ? State::Field : State::FieldStart;
            return;
        }
        end_field();
        if (fields_ == header_fields_) cut_at_ = collect_ ? base + end : base;
        start = end + 1;
    }
}

// The kernel of LongRows::plain_records, made for each kind of vectors.
struct PlainRecords {
    // The masks of a block that the records are read by, from its classes
    // and those of the two bytes after it (one past the end of the text: no
    // class). The bits of the candidates are where a field begins that may
    // be a word, and where a number with leading zeros may begin: a field's
    // start, or the end of the spaces it begins with (a space run begun at a
    // field start carries over to the next block).
    struct Masks {
        uint64_t comma, lf, other, blank_start, lead, word;
    };
    struct Carry {
        bool field_start = true;  // the block begins a field
        bool spaces = false;      // ... or goes on with the spaces a field begins with
    };
    static Masks masks_of(const ByteClasses &c, size_t m, const ByteClasses &after, size_t after_bytes, Carry &carry) {
        // the classes of the next byte and of the one after, the bits of the
        // bytes after the block from `after`; past the end of the text a
        // byte is in no class, or (`open`) in every one
        const uint64_t in_block = m == 64 ? ~uint64_t(0) : (uint64_t(1) << m) - 1;
        const uint64_t following = after_bytes == 0 ? 0 : after_bytes == 1 ? 1 : 3;
        auto then_of = [&](uint64_t then, bool open) { return (then & following) | (open ? ~following & 3 : 0); };
        auto next = [&](uint64_t block, uint64_t then, bool open = false) {
            uint64_t bits = block >> 1, more = then_of(then, open);
            return (m == 64 ? bits | more << 63 : bits | more << (m - 1)) & in_block;
        };
        auto next2 = [&](uint64_t block, uint64_t then, bool open = false) {
            uint64_t more = then_of(then, open);
            uint64_t bits = m == 64 ? (block >> 2) | more << 62 : m == 1 ? more >> 1 : (block >> 2) | more << (m - 2);
            return bits & in_block;
        };
        Masks b{};
        b.comma = c.comma;
        b.lf = c.lf;
        b.other = c.other;
        uint64_t ends = c.comma | c.lf;
        uint64_t starts = ((ends << 1) | (carry.field_start ? 1 : 0)) & in_block;
        if (m == 64) carry.field_start = (ends >> 63) != 0;
        // a record that begins with white space or is blank
        b.blank_start = (c.lf << 1) & (c.space | c.tab | c.lf);
        // "0" before a digit, and a sign before them
        uint64_t zeros = c.zero & next(c.digit, after.digit);
        uint64_t next_zeros = next(zeros, after.zero & (after.digit >> 1));
        uint64_t numbers = zeros | (c.sign & next_zeros);
        // past the blanks (spaces, tabs) a field begins with, which the parser skips before a number
        uint64_t spaces = (c.space | c.tab) & in_block;
        uint64_t begun = starts & spaces;
        unsigned long long past = 0;
        bool over = __builtin_uaddll_overflow(spaces, begun, &past);
        over |= __builtin_uaddll_overflow(past, carry.spaces ? 1 : 0, &past);
        carry.spaces = m == 64 && over;
        b.lead = numbers & (starts | (past & ~spaces));
        b.word = c.first & next(c.second, after.second, true) & next2(c.third, after.third, true) & starts;
        return b;
    }

    template <class Classes>
    static size_t run(LongRows &r, const char *p, size_t n, const Classes &classes) {
        auto count = [](uint64_t x) -> int64_t {
            if constexpr (Classes::kPopcount) return __builtin_popcountll(x);
            return bits_set(x);
        };
        auto below = [](size_t k) { return k == 0 ? 0 : ~uint64_t(0) >> (64 - k); };
        const int64_t header = r.header_fields_;
        // Where nothing is asked of each record but its fields' count, the
        // records of a block of 64 bytes with nothing to note are counted at once.
        const bool counted_whole = !r.take_line_ && !r.note_lines_ && !r.collect_ && !r.first_row_only_ &&
                                   r.first_row_fields_ >= 0 && header > 0;
        const Cadence cadence(header);
        size_t record = 0;  // where the current record begins
        int64_t field = 0;  // the index of the field being read
        Carry carry;
        ByteClasses next = classes(p, std::min<size_t>(64, n));
        for (size_t base = 0; base < n; base += 64) {
            size_t m = std::min<size_t>(64, n - base);
            const char *q = p + base;
            ByteClasses c = next;
            size_t after = std::min<size_t>(2, n - base - m);
            if (base + m < n) next = classes(q + m, std::min<size_t>(64, n - base - m));
            Masks b = masks_of(c, m, next, after, carry);
            uint64_t candidates = 0;
            if (r.note_cells_) candidates = b.lead | (r.words_.empty() ? 0 : b.word);
            if (counted_whole && m == 64 && !(b.other | candidates | b.blank_start) && field < header &&
                r.record_zeros_.empty() && r.record_words_.empty()) {
                // each line feed ends a record of the header's fields
                int64_t records = count(b.lf);
                bool whole = r.keep_limit_ < 0 || r.kept_ + records < r.keep_limit_;
                if (whole) whole = classes.whole_records(b.comma, b.lf, field, cadence);
                size_t last = records ? 63 - (size_t)__builtin_clzll(b.lf) : 0;
                if (whole) {
                    if (records) {
                        r.kept_ += records;
                        r.line_ += records;
                        r.physical_line_ += records;
                        record = base + last + 1;
                        field = last == 63 ? 0 : count(b.comma >> (last + 1));
                        if (record < n) {
                            char first = p[record];
                            if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '"')
                                return record;
                        }
                    } else {
                        field += count(b.comma);
                    }
                    continue;
                }
            }
            uint64_t events = b.lf | b.other | candidates;
            size_t counted = 0;  // the commas before this bit of the window are counted
            while (events) {
                size_t k = (size_t)__builtin_ctzll(events);
                events &= events - 1;
                field += count(b.comma & below(k) & ~below(counted));
                counted = k;
                uint64_t bit = uint64_t(1) << k;
                size_t at = base + k;
                if (b.other & bit) {  // a quote or a carriage return: not a plain record
                    r.record_zeros_.clear();
                    r.record_words_.clear();
                    return record;
                }
                if (candidates & bit) {
                    if (field < header) {
                        if ((b.lead & bit) && r.lead_of(p + at, n - at) == LongRows::kLeadZeros)
                            r.record_zeros_.push_back(field);
                        if ((b.word & bit) && r.may_be_word(p + at, n - at)) {
                            size_t e = at;
                            while (e < n && e - at <= LongRows::kWordCap && p[e] != ',' && p[e] != '\n') ++e;
                            if (r.is_word(p + at, e - at)) r.record_words_.push_back(field);
                        }
                    }
                    continue;
                }
                // the line feed that ends the record p[record, at)
                size_t cut = npos;
                bool past_value = false;
                if (field + 1 > header) {
                    int64_t seen = 0;
                    for (size_t j = record; j < at; ++j) {
                        if (p[j] == ',') {
                            if (++seen == header) cut = j - record;
                        } else if (seen >= header) {
                            past_value = true;
                        }
                    }
                }
                r.end_data_record(p + record, at - record, field + 1, cut, past_value);
                r.record_zeros_.clear();
                r.record_words_.clear();
                ++r.physical_line_;
                ++r.line_;
                field = 0;
                record = at + 1;
                if (r.done()) return record;
                if (record < n) {
                    char first = p[record];
                    if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '"') return record;
                }
                counted = k + 1;
            }
            if (counted < m) field += count(b.comma >> counted);
        }
        r.record_zeros_.clear();
        r.record_words_.clear();
        return record;
    }
};

#ifdef KVT_SCAN_VECTORS
namespace {

KVT_AVX512_KERNEL size_t plain_records_avx512(LongRows &r, const char *p, size_t n, const WordBytes &words) {
    return PlainRecords::run(r, p, n, Avx512Classes(words));
}

KVT_AVX2_KERNEL size_t plain_records_avx2(LongRows &r, const char *p, size_t n, const WordBytes &words) {
    return PlainRecords::run(r, p, n, Avx2Classes(words));
}

}  // namespace
#endif

size_t LongRows::plain_records(const char *p, size_t n) {
    WordBytes words{{word_starts_, word_start_bytes_, n_word_starts_},
                    {word_seconds_, word_second_bytes_, n_word_seconds_},
                    {word_thirds_, word_third_bytes_, n_word_thirds_}};
#ifdef KVT_SCAN_VECTORS
    switch (vector_width()) {
        case 2: return plain_records_avx512(*this, p, n, words);
        case 1: return plain_records_avx2(*this, p, n, words);
        default: return PlainRecords::run(*this, p, n, Sse2Classes(words));
    }
#else
    return PlainRecords::run(*this, p, n, PlainClasses(words));
#endif
}

namespace {

// The kernel of ZeroLook::feed, made for each kind of vectors: a "0" before
// a digit, right after a byte a field may begin after (or a blank a field
// may begin with), or after a sign right after such a byte; or a quote.
// `carry` holds the classes of the two bytes before p (bit 63: the last,
// 62: the one before it); a text begins as if after a line break.
struct ZeroLeads {
    struct Carry {
        uint64_t opens = uint64_t(3) << 62, sign = 0;
    };
    template <class Classes>
    static bool run(const char *p, size_t n, size_t avail, const Classes &classes, Carry &carry) {
        for (size_t base = 0; base < n; base += 64) {
            size_t m = std::min<size_t>(64, n - base);
            const uint64_t in_block = m == 64 ? ~uint64_t(0) : (uint64_t(1) << m) - 1;
            ByteClasses c = classes(p + base, m);
            if (c.other & ~c.cr) return true;  // a quote
            bool digit_after = base + m < avail && (unsigned char)(p[base + m] - '0') < 10;
            uint64_t opens = c.comma | c.lf | c.cr | c.space | c.tab;
            uint64_t then_digit = ((c.digit >> 1) | (uint64_t)digit_after << (m - 1)) & in_block;
            uint64_t opened = (opens << 1) | (carry.opens >> 63);
            uint64_t signed_open = ((c.sign << 1) | (carry.sign >> 63)) & ((opens << 2) | (carry.opens >> 62));
            if (c.zero & then_digit & (opened | signed_open)) return true;
            // past the end of a text the carry is not read
            carry = {opens, c.sign};
        }
        return false;
    }
};

// No word is looked for.
const WordBytes &no_words() {
    static const bool none[256] = {};
    static const WordBytes words{{none, "", 0}, {none, "", 0}, {none, "", 0}};
    return words;
}

#ifdef KVT_SCAN_VECTORS
KVT_AVX512_KERNEL bool zero_leads_avx512(const char *p, size_t n, size_t avail, ZeroLeads::Carry &carry) {
    return ZeroLeads::run(p, n, avail, Avx512Classes(no_words()), carry);
}

KVT_AVX2_KERNEL bool zero_leads_avx2(const char *p, size_t n, size_t avail, ZeroLeads::Carry &carry) {
    return ZeroLeads::run(p, n, avail, Avx2Classes(no_words()), carry);
}
#endif

}  // namespace

void ZeroLook::feed(const char *p, size_t n, size_t avail) {
    if (found_ || n == 0) return;
    ZeroLeads::Carry carry{opens_, signs_};
#ifdef KVT_SCAN_VECTORS
    switch (vector_width()) {
        case 2: found_ = zero_leads_avx512(p, n, avail, carry); break;
        case 1: found_ = zero_leads_avx2(p, n, avail, carry); break;
        default: found_ = ZeroLeads::run(p, n, avail, Sse2Classes(no_words()), carry);
    }
#else
    found_ = ZeroLeads::run(p, n, avail, PlainClasses(no_words()), carry);
#endif
    opens_ = carry.opens;
    signs_ = carry.sign;
}

void LongRows::take(char c) {
    if (state_ == State::Quoted && (c == '\r' || (c == '\n' && !after_cr_))) quoted_breaks_.push_back(line_);
    if (c == '\n' || after_cr_) ++physical_line_;  // "\r\n" counts once
    after_cr_ = c == '\r';
    step(c);
}

void LongRows::start() {
    started_ = true;
    for (size_t k = 0; k < bom_seen_; ++k) take(kByteOrderMark[k]);  // not a mark after all
}

void LongRows::feed(const char *p, size_t n) {
    size_t i = 0;
    while (!started_ && i < n) {
        if (p[i] != kByteOrderMark[bom_seen_]) {
            start();
            break;
        }
        ++i;
        if (++bom_seen_ == 3) {
            bom_seen_ = 0;
            started_ = had_mark_ = true;
        }
    }
    while (i < n && !done()) {
        // A data record without quotes that starts a line and ends in this
        // piece: its text up to the line break is taken at once.
        if (state_ == State::RecordStart && !after_cr_ && !in_header() && p[i] != ' ' && p[i] != '\t') {
            if (p[i] != '\n' && p[i] != '\r' && p[i] != '"') {
                size_t m = plain_records(p + i, n - i);
                if (m) {
                    i += m;
                    continue;
                }
            }
            size_t j = first_of<'\n', '\r', '"'>(p, i, n);
            if (j < n && j > i && p[j] != '"') {
                plain_record(p + i, j - i);
                i = j;
                continue;
            }
        }
        // A run of characters that only add to the current field (none ends
        // it or a line) is taken at once; a field's first characters still
        // go one by one while their leading zeros are followed.
        bool plain = !after_cr_ && (state_ == State::Field || state_ == State::Quoted) &&
                     (!note_cells_ || lead_ >= kLeadDone);
        if (plain) {
            size_t j = state_ == State::Field ? first_of<',', '\n', '\r'>(p, i, n) : first_of<'"', '\n', '\r'>(p, i, n);
            if (j > i) {
                if (collect_ || in_header()) record_.append(p + i, j - i);
                if (in_header()) name_.append(p + i, j - i);
                word_text(p + i, j - i);
                content();
                i = j;
                continue;
            }
        }
        take(p[i++]);
    }
}

void LongRows::resume_after(int64_t header_fields) {
    header_fields_ = header_fields;
    first_row_fields_ = header_fields;
    started_ = true;
}

int64_t LongRows::editor_line(int64_t line) const {
    return line + 1 + (std::lower_bound(quoted_breaks_.begin(), quoted_breaks_.end(), line) - quoted_breaks_.begin());
}

void LongRows::append(const LongRows &next) {
    for (int64_t line : next.quoted_breaks_) quoted_breaks_.push_back(line + line_);
    for (const CellNote &c : next.short_records_) short_records_.push_back({c.row + kept_, c.line + line_, c.column});
    for (const CellNote &c : next.zero_fields_) zero_fields_.push_back({c.row + kept_, c.line + line_, c.column});
    for (const CellNote &c : next.word_fields_) word_fields_.push_back({c.row + kept_, c.line + line_, c.column});
    for (int64_t line : next.refused_) refused_.push_back(line + line_);
    refused_one_more_ += next.refused_one_more_;
    if (next.wide_least_ >= 0) {
        wide_least_ = wide_least_ < 0 ? next.wide_least_ : std::min(wide_least_, next.wide_least_);
        wide_most_ = std::max(wide_most_, next.wide_most_);
    }
    kept_wide_ += next.kept_wide_;
    for (int64_t line : next.record_lines_) record_lines_.push_back(line + line_);
    trailing_empties_ = trailing_empties_ || next.trailing_empties_;
    met_quote_ = met_quote_ || next.met_quote_;
    if (next.open_quote_line_ > 0) open_quote_line_ = next.open_quote_line_ + physical_line_;
    kept_ += next.kept_;
    line_ += next.line_;
    physical_line_ += next.physical_line_;
}

void LongRows::finish() {
    if (!started_) start();
    if (done()) return;
    if (state_ == State::Quoted) open_quote_line_ = quote_line_;
    if (state_ == State::Field || state_ == State::FieldStart || state_ == State::Quoted ||
        state_ == State::QuoteInQuoted) {
        end_field();
        end_record();
    }
    state_ = State::RecordStart;
}

}  // namespace kvt::host_file::scan
