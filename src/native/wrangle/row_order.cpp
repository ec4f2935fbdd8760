// Sorting a pandas frame natively: the order of its rows is computed once, by
// a parallel sort of the keys packed into a few machine words, then every
// column is gathered in that order on worker threads. The order is pandas'
// sort_values order for the keys covered here: stable (rows of equal keys keep
// their order), missing values last in either direction, -0.0 equal to 0.0.
// A frame or key this does not cover is left to sort_values.
//
// Threading: keys and columns are read and the new arrays made with the GIL
// held; packing, sorting and gathering run with it released (the threads
// filling a selection's new arrays of fixed width each map their own part in
// first).
#include "native/wrangle/wrangle.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt::wrangle {

namespace {

// Below this many rows per thread, starting a thread costs more than it saves.
constexpr size_t kRowsPerThread = 1 << 15;
// The rows whose positions every column of fixed width is gathered by in
// turn (and the texts of an ascending order measured by): their positions
// (32 KiB) stay in the cache between the columns.
constexpr size_t kGatherBlock = 4096;
// The most machine words a packed key may take (four full 64-bit keys).
constexpr size_t kMaxWords = 4;

constexpr uint64_t kSign = 1ull << 63;

size_t threads_for(size_t rows) { return std::min(kit::data_threads(), std::max<size_t>(1, rows / kRowsPerThread)); }

// ---------------------------------------------------------------- keys

enum class KeyKind { f64, f32, i64, i32, i16, i8, u64, u32, u16, u8, stamp, code8, code16, code32, code64, blank_i64 };

// One sort key: its values read in place and each value's unsigned image,
// which orders as the values do (missing values have none).
struct Key {
    KeyKind kind;
    const void *data;
    bool ascending;
    nb::object owner;  // keeps the values
    const uint8_t *blank = nullptr;  // blank_i64: which values are missing
    nb::object blank_owner;
    uint64_t low = 0, high = 0;
    bool missing = false;
    unsigned width = 0;  // bits of the packed image

    // fn(i, missing, image) for rows [b, e).
    template <class Fn>
    void each(size_t b, size_t e, Fn &&fn) const {
        auto ints = [&](auto *p) {
            for (size_t i = b; i < e; ++i) fn(i, false, (uint64_t)(int64_t)p[i] ^ kSign);
        };
        auto uints = [&](auto *p) {
            for (size_t i = b; i < e; ++i) fn(i, false, (uint64_t)p[i]);
        };
        auto codes = [&](auto *p) {
            for (size_t i = b; i < e; ++i) fn(i, p[i] < 0, (uint64_t)(int64_t)p[i]);
        };
        auto floats = [&](auto *p) {
            for (size_t i = b; i < e; ++i) {
                double x = p[i];
                if (std::isnan(x)) {
                    fn(i, true, 0);
                    continue;
                }
                uint64_t bits = std::bit_cast<uint64_t>(x == 0 ? 0.0 : x);  // -0.0 is 0.0
                fn(i, false, bits & kSign ? ~bits : bits | kSign);
            }
        };
        switch (kind) {
            case KeyKind::f64: return floats((const double *)data);
            case KeyKind::f32: return floats((const float *)data);
            case KeyKind::i64: return ints((const int64_t *)data);
            case KeyKind::i32: return ints((const int32_t *)data);
            case KeyKind::i16: return ints((const int16_t *)data);
            case KeyKind::i8: return ints((const int8_t *)data);
            case KeyKind::u64: return uints((const uint64_t *)data);
            case KeyKind::u32: return uints((const uint32_t *)data);
            case KeyKind::u16: return uints((const uint16_t *)data);
            case KeyKind::u8: return uints((const uint8_t *)data);
            case KeyKind::stamp: {
                const auto *p = (const int64_t *)data;  // NaT is the smallest int64
                for (size_t i = b; i < e; ++i) fn(i, p[i] == INT64_MIN, (uint64_t)p[i] ^ kSign);
                return;
            }
            case KeyKind::code8: return codes((const int8_t *)data);
            case KeyKind::code16: return codes((const int16_t *)data);
            case KeyKind::code32: return codes((const int32_t *)data);
            case KeyKind::code64: return codes((const int64_t *)data);
            case KeyKind::blank_i64: {  // Arrow decimals at their scale
                const auto *p = (const int64_t *)data;
                for (size_t i = b; i < e; ++i) fn(i, blank[i] != 0, (uint64_t)p[i] ^ kSign);
                return;
            }
        }
    }

    // The packed image of one value: its place among the key's values in
    // the key's direction, missing values after all of them.
    uint64_t packed(bool is_missing, uint64_t image) const {
        if (is_missing) return high - low + 1;
        return ascending ? image - low : high - image;
    }
};

// The contiguous one-dimensional data of a numpy array (kept alive by the key).
const void *array_data(nb::handle arr, size_t rows, size_t itemsize) {
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    bool ok = view.ndim == 1 && (size_t)view.shape[0] == rows && (size_t)view.itemsize == itemsize &&
              (rows <= 1 || (size_t)view.strides[0] == itemsize);
    const void *p = view.buf;
    PyBuffer_Release(&view);
    return ok ? p : nullptr;
}

// The kind of a numpy dtype's values as a key, or false.
bool numeric_kind(char kind, size_t itemsize, KeyKind *out) {
    static const KeyKind ints[] = {KeyKind::i8, KeyKind::i16, KeyKind::i32, KeyKind::i64};
    static const KeyKind uints[] = {KeyKind::u8, KeyKind::u16, KeyKind::u32, KeyKind::u64};
    static const KeyKind codes[] = {KeyKind::code8, KeyKind::code16, KeyKind::code32, KeyKind::code64};
    int at = itemsize == 1 ? 0 : itemsize == 2 ? 1 : itemsize == 4 ? 2 : itemsize == 8 ? 3 : -1;
    if (at < 0) return false;
    switch (kind) {
        case 'f':
            if (itemsize != 4 && itemsize != 8) return false;
            *out = itemsize == 8 ? KeyKind::f64 : KeyKind::f32;
            return true;
        case 'i':
            *out = ints[at];
            return true;
        case 'u':
        case 'b':
            *out = uints[at];
            return true;
        case 'c':  // category codes
            *out = codes[at];
            return true;
        default:
            return false;
    }
}

nb::handle pd() { return kit::import("pandas"); }

// A numpy dtype's kind letter.
char kind_of(nb::handle dtype) {
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    const char *s = PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8(kind.ptr()) : nullptr;
    if (!s) throw nb::python_error();
    return s[0];
}

bool is_string_dtype(nb::handle dtype) { return kit::is_instance(dtype, pd().attr("StringDtype")); }

// The distinct texts of one range of rows, each numbered in order of first
// appearance, with their ranks among all texts once known.
struct Distinct {
    std::vector<std::string_view> texts;
    std::vector<int32_t> slots;  // open addressing: a text's number + 1, 0 for free
    std::vector<int32_t> rank;

    // The number of `text`, a new one if it is new.
    int32_t number(std::string_view text) {
        std::hash<std::string_view> hash;
        size_t mask = slots.size() - 1, at = hash(text) & mask;
        while (slots[at] && texts[(size_t)slots[at] - 1] != text) at = (at + 1) & mask;
        if (slots[at]) return slots[at] - 1;
        texts.push_back(text);
        slots[at] = (int32_t)texts.size();
        if (2 * texts.size() > slots.size()) {  // grow at half full
            slots.assign(slots.size() * 2, 0);
            for (size_t j = 0; j < texts.size(); ++j) {
                size_t m = slots.size() - 1, p = hash(texts[j]) & m;
                while (slots[p]) p = (p + 1) & m;
                slots[p] = (int32_t)(j + 1);
            }
        }
        return (int32_t)texts.size() - 1;
    }
};

// Codes of texts that Arrow keeps, ordered as the texts are (UTF-8 bytes
// order as their code points do, as the categories of the texts are sorted),
// -1 for a missing text: each range of rows finds its distinct texts on its
// own thread, then all of them are ranked together. An invalid object for
// any other column, or when the texts are too many to number.
nb::object text_codes(nb::handle col, size_t n) {
    std::vector<kit::ArrowTexts> chunks;
    if (!kit::arrow_chunks(col, &chunks)) return nb::object();
    std::vector<size_t> starts;
    size_t rows = 0;
    for (const kit::ArrowTexts &c : chunks) {
        starts.push_back(rows);
        rows += c.length;
    }
    if (rows != n || n >= (size_t)INT32_MAX) return nb::object();
    nb::object codes_arr = kit::import("numpy").attr("empty")(n, "dtype"_a = "int32");
    auto *codes = (int32_t *)array_data(codes_arr, n, sizeof(int32_t));
    if (!codes) return nb::object();
    size_t threads = threads_for(n);
    std::vector<Distinct> found(threads);
    std::atomic<bool> numbered{true};
    {
        nb::gil_scoped_release release;
        kit::parallel_ranges(n, threads, 1, [&](size_t t, size_t b, size_t e) {
            Distinct &d = found[t];
            try {
                d.slots.assign(64, 0);
                size_t k = (size_t)(std::upper_bound(starts.begin(), starts.end(), b) - starts.begin()) - 1;
                for (size_t i = b; i < e; ++i) {
                    while (i - starts[k] >= chunks[k].length) ++k;
                    const kit::ArrowTexts &c = chunks[k];
                    size_t r = i - starts[k];
                    codes[i] = c.valid(r) ? d.number(std::string_view(c.text(r), c.size(r))) : -1;
                }
            } catch (const std::bad_alloc &) {  // the categorical takes them
                numbered = false;
            }
        });
        if (!numbered) return nb::object();
        std::vector<std::pair<std::string_view, std::pair<size_t, size_t>>> all;
        for (size_t t = 0; t < threads; ++t)
            for (size_t j = 0; j < found[t].texts.size(); ++j) all.push_back({found[t].texts[j], {t, j}});
        std::sort(all.begin(), all.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
        for (size_t t = 0; t < threads; ++t) found[t].rank.resize(found[t].texts.size());
        int32_t rank = -1;
        for (size_t j = 0; j < all.size(); ++j) {
            if (j == 0 || all[j].first != all[j - 1].first) ++rank;
            found[all[j].second.first].rank[all[j].second.second] = rank;
        }
        kit::parallel_ranges(n, threads, 1, [&](size_t t, size_t b, size_t e) {
            const std::vector<int32_t> &rank_of = found[t].rank;
            for (size_t i = b; i < e; ++i)
                if (codes[i] >= 0) codes[i] = rank_of[(size_t)codes[i]];
        });
    }
    return codes_arr;
}

// The key of a column, read as sort_values reads it; false where the column's
// type is not covered. Texts (and general objects when there are several
// keys, where pandas takes the same codes) order by the codes of an ordered
// categorical of their values, found natively where Arrow keeps the texts.
bool key_of(nb::handle col, size_t rows, bool ascending, bool several, Key *key) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    nb::object np_dtype = kit::import("numpy").attr("dtype");
    key->ascending = ascending;
    nb::object values;
    char kind;
    if (kit::is_instance(dtype, np_dtype)) {
        kind = kind_of(dtype);
        if (kind == 'M' || kind == 'm') {
            values = col.attr("to_numpy")().attr("view")("int64");
            key->kind = KeyKind::stamp;
        } else if (kind == 'O') {
            if (!several) return false;
        } else {
            values = col.attr("to_numpy")();
            if (!numeric_kind(kind, nb::cast<size_t>(dtype.attr("itemsize")), &key->kind)) return false;
        }
    } else if (kit::is_instance(dtype, pd().attr("DatetimeTZDtype"))) {
        values = col.attr("array").attr("asi8");
        key->kind = KeyKind::stamp;
    } else if (kit::arrow_decimal_int64s(col, &values, &key->blank_owner)) {
        // one scale for every value: the integers order as the decimals do
        key->kind = KeyKind::blank_i64;
        key->blank = (const uint8_t *)array_data(key->blank_owner, rows, 1);
        if (!key->blank) return false;
    } else if (!is_string_dtype(dtype)) {
        return false;
    } else if ((values = text_codes(col, rows)).is_valid()) {
        key->kind = KeyKind::code32;
    }
    if (!values.is_valid()) {
        nb::object codes = pd().attr("Categorical")(col, "ordered"_a = true).attr("codes");
        numeric_kind('c', nb::cast<size_t>(codes.attr("dtype").attr("itemsize")), &key->kind);
        values = codes;
    }
    // a column of a frame made from a two-dimensional array has its values apart
    values = kit::import("numpy").attr("ascontiguousarray")(values);
    size_t itemsize = nb::cast<size_t>(values.attr("dtype").attr("itemsize"));
    key->data = array_data(values, rows, itemsize);
    key->owner = values;
    return key->data != nullptr;
}

// ---------------------------------------------------------------- the parallel sort

// A packed key: words[W - 1] most significant, the row in the lowest bits.
template <size_t W>
struct Packed {
    uint64_t w[W];
    bool operator<(const Packed &o) const {
        for (size_t k = W; k-- > 0;)
            if (w[k] != o.w[k]) return w[k] < o.w[k];
        return false;
    }
};

// Where the first k elements of the merge of a and b split between them.
template <class R>
size_t merge_split(const R *a, size_t na, const R *b, size_t nb, size_t k) {
    size_t lo = k > nb ? k - nb : 0, hi = std::min(k, na);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (a[mid] < b[k - mid - 1])
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Digits of a packed key for the radix passes.
constexpr unsigned kDigitBits = 11;

template <size_t W>
uint32_t digit(const Packed<W> &r, unsigned at) {
    size_t word = at / 64, bit = at % 64;
    uint64_t v = r.w[word] >> bit;
    if (bit + kDigitBits > 64 && word + 1 < W) v |= r.w[word + 1] << (64 - bit);
    return (uint32_t)(v & ((1u << kDigitBits) - 1));
}

// Sorts records that are in row order by their bits from `from` up (the row
// bits below stay in order, every pass being stable), least significant
// digit first; `spare` holds as many records.
template <size_t W>
void radix_sort(Packed<W> *data, Packed<W> *spare, size_t n, unsigned from, unsigned to) {
    if (n < 2) return;
    Packed<W> *src = data, *dst = spare;
    std::vector<size_t> count(1u << kDigitBits);
    for (unsigned at = from; at < to; at += kDigitBits) {
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < n; ++i) ++count[digit(src[i], at)];
        if (count[digit(src[0], at)] == n) continue;  // one value of this digit: nothing moves
        size_t sum = 0;
        for (size_t &c : count) sum += std::exchange(c, sum);
        for (size_t i = 0; i < n; ++i) dst[count[digit(src[i], at)]++] = src[i];
        std::swap(src, dst);
    }
    if (src != data) std::memcpy(data, src, n * sizeof(Packed<W>));
}

// Sorts n distinct records in row order by their bits [from, to): runs
// sorted on each thread, then merged in pairs, each merge cut into pieces
// that the threads share.
template <class R>
void parallel_sort(R *data, size_t n, size_t threads, unsigned from, unsigned to) {
    std::vector<R> spare(n);
    kit::parallel_ranges(n, threads, 1,
                         [&](size_t, size_t b, size_t e) { radix_sort(data + b, spare.data() + b, e - b, from, to); });
    std::vector<size_t> runs;
    for (size_t b = 0, step = (n + threads - 1) / threads; b < n; b += step) runs.push_back(b);
    runs.push_back(n);
    R *src = data, *dst = spare.data();
    struct Piece {
        size_t a, a_end, b, b_end, out;
    };
    while (runs.size() > 2) {
        std::vector<Piece> pieces;
        std::vector<size_t> merged;
        for (size_t r = 0; r + 1 < runs.size(); r += 2) {
            size_t a = runs[r], m = runs[r + 1], e = r + 2 < runs.size() ? runs[r + 2] : m;
            merged.push_back(a);
            size_t total = e - a, cuts = std::max<size_t>(1, total * threads / n);
            size_t prev_i = 0, prev_k = 0;
            for (size_t c = 1; c <= cuts; ++c) {
                size_t k = c == cuts ? total : total * c / cuts;
                size_t i = c == cuts ? m - a : merge_split(src + a, m - a, src + m, e - m, k);
                pieces.push_back({a + prev_i, a + i, m + (prev_k - prev_i), m + (k - i), a + prev_k});
                prev_i = i;
                prev_k = k;
            }
        }
        merged.push_back(n);
        kit::parallel_ranges(pieces.size(), threads, 1, [&](size_t, size_t b, size_t e) {
            for (size_t p = b; p < e; ++p) {
                const Piece &q = pieces[p];
                std::merge(src + q.a, src + q.a_end, src + q.b, src + q.b_end, dst + q.out);
            }
        });
        std::swap(src, dst);
        runs.swap(merged);
    }
    if (src != data)
        kit::parallel_ranges(n, threads, 1,
                             [&](size_t, size_t b, size_t e) { std::memcpy(data + b, src + b, (e - b) * sizeof(R)); });
}

// The rows in key order into `order`: the keys packed into W words with the
// row below them, sorted, the rows read back.
template <size_t W>
void sort_packed(const std::vector<Key> &keys, unsigned row_bits, unsigned bits, size_t n, size_t threads,
                 int64_t *order) {
    std::vector<Packed<W>> recs(n);
    kit::parallel_ranges(n, threads, 1, [&](size_t, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            recs[i] = {};
            recs[i].w[0] = i;
        }
        unsigned shift = row_bits;
        for (size_t k = keys.size(); k-- > 0;) {
            const Key &key = keys[k];
            if (!key.width) continue;
            size_t word = shift / 64, bit = shift % 64;
            key.each(b, e, [&](size_t i, bool missing, uint64_t image) {
                uint64_t v = key.packed(missing, image);
                recs[i].w[word] |= v << bit;
                if (bit && bit + key.width > 64) recs[i].w[word + 1] |= v >> (64 - bit);
            });
            shift += key.width;
        }
    });
    parallel_sort(recs.data(), n, threads, row_bits, bits);
    uint64_t mask = row_bits >= 64 ? ~0ull : (1ull << row_bits) - 1;
    kit::parallel_ranges(n, threads, 1, [&](size_t, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) order[i] = (int64_t)(recs[i].w[0] & mask);
    });
}

// The range of every key's images and its width once packed, the widths
// added to *bits; false when the keys need more words than packing covers.
bool measure(std::vector<Key> &keys, size_t n, size_t threads, unsigned *bits) {
    for (Key &key : keys) {
        struct Range {
            uint64_t low = ~0ull, high = 0;
            bool missing = false;
        };
        std::vector<Range> parts(threads);
        kit::parallel_ranges(n, threads, 1, [&](size_t t, size_t b, size_t e) {
            Range r;
            key.each(b, e, [&](size_t, bool missing, uint64_t image) {
                if (missing) {
                    r.missing = true;
                    return;
                }
                r.low = std::min(r.low, image);
                r.high = std::max(r.high, image);
            });
            parts[t] = r;
        });
        key.low = ~0ull;
        for (const Range &r : parts) {
            key.low = std::min(key.low, r.low);
            key.high = std::max(key.high, r.high);
            key.missing |= r.missing;
        }
        if (key.low > key.high) key.low = key.high = 0;  // only missing values
        uint64_t span = key.high - key.low;
        if (key.missing && span == ~0ull) return false;
        key.width = (unsigned)std::bit_width(span + (key.missing ? 1 : 0));
        *bits += key.width;
    }
    return *bits <= 64 * kMaxWords;
}

// ---------------------------------------------------------------- gathering

// A column gathered natively: a numpy array of fixed-size items, or Arrow texts.
struct Gather {
    size_t column;
    size_t itemsize = 0;
    const char *in = nullptr;
    char *out = nullptr;
    std::vector<kit::ArrowTexts> chunks;
    std::unique_ptr<kit::ArrowTextsBuilder> texts;
    std::vector<size_t> chunk_start;
    nb::object source, result, dtype;
    bool map_in = false;  // fixed width: each thread maps its part of the result in first
    std::vector<size_t> range_bytes;  // texts of an ascending order: each range's bytes, measured beforehand
};

template <class T>
void gather_items(const T *in, T *out, const int64_t *order, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = in[order[i]];
}

void gather_fixed(const Gather &g, const int64_t *order, size_t b, size_t e) {
    switch (g.itemsize) {
        case 1: return gather_items((const uint8_t *)g.in, (uint8_t *)g.out, order, b, e);
        case 2: return gather_items((const uint16_t *)g.in, (uint16_t *)g.out, order, b, e);
        case 4: return gather_items((const uint32_t *)g.in, (uint32_t *)g.out, order, b, e);
        default: return gather_items((const uint64_t *)g.in, (uint64_t *)g.out, order, b, e);
    }
}

// The texts of rows [b, e) of an ascending order, the chunk of each found by
// walking the chunks as the rows come, read through locals only (stores to
// the result cannot alias them): with `Copy`, their bytes placed from `at`
// (the range's bytes end at `end`), where each text ends written to
// `offsets` and missing texts marked; else only the range's bytes counted
// (the result is not written, so its pages are first touched by the copy).
// Returns the range's bytes (without `Copy`).
template <bool Copy>
size_t walk_ascending(const Gather &g, const int64_t *order, size_t b, size_t e, size_t at, size_t end) {
    if (b == e) return 0;
    int64_t *offsets = g.texts->offsets();
    char *data = g.texts->data();
    const std::vector<kit::ArrowTexts> &chunks = g.chunks;
    const std::vector<size_t> &chunk_start = g.chunk_start;
    size_t k = (size_t)(std::upper_bound(chunk_start.begin(), chunk_start.end(), (size_t)order[b]) -
                        chunk_start.begin()) - 1;
    size_t lo = 0, hi = 0, first = 0, used_end = 0;
    const int64_t *at_of = nullptr;
    const uint8_t *validity = nullptr;
    const char *source = nullptr;
    auto enter = [&](size_t c) {
        const kit::ArrowTexts &t = chunks[c];
        lo = chunk_start[c];
        hi = lo + t.length;
        first = t.offset;
        at_of = t.offsets + t.offset;
        validity = t.validity;
        source = t.data;
        used_end = t.length ? (size_t)at_of[t.length] : 0;
    };
    enter(k);
    size_t sum = 0;
    for (size_t i = b; i < e; ++i) {
        size_t row = (size_t)order[i];
        while (row >= hi) enter(++k);
        size_t r = row - lo, bit = first + r;
        size_t from = (size_t)at_of[r], len = 0;
        if (!validity || (validity[bit >> 3] >> (bit & 7)) & 1)
            len = (size_t)at_of[r + 1] - from;
        else if constexpr (Copy)
            g.texts->set_missing(i);
        if constexpr (Copy) {
            // a short text is copied as 16 bytes where both sides have them
            // (the bytes past it are the next texts' to write, in this range)
            if (len <= 16 && at + 16 <= end && from + 16 <= used_end)
                std::memcpy(data + at, source + from, 16);
            else if (len)
                std::memcpy(data + at, source + from, len);
            at += len;
            offsets[i + 1] = (int64_t)at;
        } else {
            sum += len;
        }
    }
    return sum;
}

// Arrow texts in the new order: the bytes of each range of rows, then (the
// ranges placed one after another) their bytes and where each ends. Rows in
// ascending order (a selection) have their ranges' bytes measured already
// (`range_bytes`, ranges of parallel_ranges(n, threads, 64)) and are found
// again by walking the chunks; any other order keeps where each text starts
// between the passes.
void gather_texts(Gather &g, const int64_t *order, size_t n, size_t threads, bool ascending) {
    if (ascending) {
        std::vector<size_t> &ends = g.range_bytes;
        for (size_t t = 1; t <= threads; ++t) ends[t] += ends[t - 1];
        // missing marks of one byte of the map belong to one range
        kit::parallel_ranges(n, threads, 64, [&](size_t t, size_t b, size_t e) {
            walk_ascending<true>(g, order, b, e, ends[t], ends[t + 1]);
        });
        return;
    }
    std::vector<size_t> totals(threads + 1, 0);
    int64_t *offsets = g.texts->offsets();
    char *data = g.texts->data();
    std::vector<const char *> starts(n);
    const bool one = g.chunks.size() == 1;
    // each source row's chunk, where there are several: one look-up a row
    // instead of a search over the chunks' starts
    std::vector<uint32_t> chunk_of;
    if (!one) {
        size_t rows = g.chunk_start.back() + g.chunks.back().length;
        chunk_of.resize(rows);
        kit::parallel_ranges(g.chunks.size(), threads, 1, [&](size_t, size_t b, size_t e) {
            for (size_t k = b; k < e; ++k)
                std::fill(chunk_of.begin() + (ptrdiff_t)g.chunk_start[k],
                          chunk_of.begin() + (ptrdiff_t)(g.chunk_start[k] + g.chunks[k].length), (uint32_t)k);
        });
    }
    auto locate = [&](int64_t row, const kit::ArrowTexts **c) {
        if (one) {
            *c = &g.chunks[0];
            return (size_t)row;
        }
        uint32_t k = chunk_of[(size_t)row];
        *c = &g.chunks[k];
        return (size_t)row - g.chunk_start[k];
    };
    // missing marks of one byte of the map belong to one range
    kit::parallel_ranges(n, threads, 64, [&](size_t t, size_t b, size_t e) {
        size_t sum = 0;
        for (size_t i = b; i < e; ++i) {
            const kit::ArrowTexts *c;
            size_t r = locate(order[i], &c);
            size_t len = 0;
            if (c->valid(r)) {
                len = c->size(r);
                starts[i] = c->text(r);
            } else {
                g.texts->set_missing(i);
            }
            offsets[i + 1] = (int64_t)len;
            sum += len;
        }
        totals[t + 1] = sum;
    });
    for (size_t t = 1; t <= threads; ++t) totals[t] += totals[t - 1];
    kit::parallel_ranges(n, threads, 64, [&](size_t t, size_t b, size_t e) {
        size_t at = totals[t];
        for (size_t i = b; i < e; ++i) {
            size_t len = (size_t)offsets[i + 1];
            if (len) std::memcpy(data + at, starts[i], len);
            at += len;
            offsets[i + 1] = (int64_t)at;
        }
    });
}

// The column's native gather made ready (its result allocated), or false:
// `n` rows read from a column of `rows` (each at most once, so its texts
// fit in the bytes the column holds). With `base`, a result of fixed width
// is mapped in base pages, each thread's part by the thread (kit::base_pages);
// texts stay in huge pages, which the deletes and sorts after a filter free
// and read faster.
bool prepare_gather(nb::handle col, size_t rows, size_t n, Gather *g, bool base = false) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (kit::is_instance(dtype, kit::import("numpy").attr("dtype"))) {
        char kind = kind_of(dtype);
        size_t itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
        if (kind == 'O' || kind == 'V' || kind == 'U' || kind == 'S' || kind == 'c') return false;
        if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8) return false;
        const char *as[] = {"", "u1", "u2", "", "u4", "", "", "", "u8"};
        g->source = col.attr("to_numpy")().attr("view")(as[itemsize]);
        g->in = (const char *)array_data(g->source, rows, itemsize);
        if (!g->in) return false;
        g->itemsize = itemsize;
        g->dtype = dtype;
        g->result = kit::import("numpy").attr("empty")(n, "dtype"_a = as[itemsize]);
        Py_buffer view;
        if (PyObject_GetBuffer(g->result.ptr(), &view, PyBUF_WRITABLE) != 0) throw nb::python_error();
        g->out = (char *)view.buf;
        PyBuffer_Release(&view);
        if (base) kit::base_pages(g->out, n * itemsize);
        g->map_in = base;
        return true;
    }
    if (!is_string_dtype(dtype) || !kit::arrow_chunks(col, &g->chunks)) return false;
    size_t bytes = 0, start = 0;
    bool nullable = false;
    for (const kit::ArrowTexts &c : g->chunks) {
        g->chunk_start.push_back(start);
        start += c.length;
        bytes += c.bytes();
        nullable |= c.validity != nullptr;
    }
    if (start != rows) return false;
    g->texts = std::make_unique<kit::ArrowTextsBuilder>(n, bytes, nullable);
    g->dtype = dtype;
    return true;
}

// ---------------------------------------------------------------- the frame

// The labels sort_values reads `by` as: a list gives its elements, anything
// else is one label.
nb::list by_labels(nb::handle by) {
    if (PyList_Check(by.ptr())) return nb::list(by);
    nb::list one;
    one.append(by);
    return one;
}

// The rows of `df` (a pandas frame of unique labels on one level) in
// `order` (its int64 positions, `n` of them, each row at most once; with
// `ascending`, in ascending order): every column natively gathered where its
// kind allows, else taken by its array; `method` names the operation for
// pandas' finalize. `new_index`, where valid, is the result's index.
nb::object gathered(nb::handle df, nb::handle order_arr, const int64_t *order, size_t n, size_t threads,
                    const char *method, bool ascending = false, nb::handle new_index = nb::handle()) {
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    nb::object index = nb::getattr(df, KIT_NAME("index"));
    size_t ncols = nb::len(columns), rows = nb::len(df);
    std::vector<Gather> gathers;
    std::vector<nb::object> results(ncols + 1), dtypes(ncols);
    nb::object iloc = nb::getattr(df, KIT_NAME("iloc"));
    nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    for (size_t j = 0; j < ncols; ++j) {
        nb::object col = iloc[nb::make_tuple(all_rows, j)];
        dtypes[j] = nb::getattr(col, KIT_NAME("dtype"));
        Gather g;
        g.column = j;
        // the rows of a selection are fresh memory of the threads that fill them
        if (prepare_gather(col, rows, n, &g, ascending))
            gathers.push_back(std::move(g));
        else
            results[j] = col.attr("array").attr("take")(order_arr);
    }
    // a plain index of numbers is gathered as a column is (after the columns);
    // a range index is pandas' own to take, as it stays a range where the
    // order is one (a reversal)
    nb::handle index_type = index.type();
    if (!new_index.is_valid() && index_type.is(pd().attr("Index"))) {
        Gather g;
        g.column = ncols;
        if (prepare_gather(index, rows, n, &g, ascending) && !g.texts) gathers.push_back(std::move(g));
    }
    {
        nb::gil_scoped_release release;
        // the columns of fixed width together, a block of rows at a time,
        // beside the bytes of an ascending order's texts in each range:
        // each block's positions are read once (then from the cache) for all
        // (ranges of 64 rows: missing marks of one byte of a map belong to one)
        std::vector<const Gather *> fixed;
        std::vector<Gather *> measured;
        for (Gather &g : gathers) {
            if (!g.texts) {
                fixed.push_back(&g);
            } else if (ascending) {
                g.range_bytes.assign(threads + 1, 0);
                measured.push_back(&g);
            }
        }
        if (!fixed.empty() || !measured.empty())
            kit::parallel_ranges(n, threads, 64, [&](size_t t, size_t b, size_t e) {
                for (const Gather *g : fixed)
                    if (g->map_in) kit::map_in(g->out + b * g->itemsize, (e - b) * g->itemsize);
                for (size_t from = b; from < e; from += kGatherBlock) {
                    size_t to = std::min(e, from + kGatherBlock);
                    for (const Gather *g : fixed) gather_fixed(*g, order, from, to);
                    for (Gather *g : measured)
                        g->range_bytes[t + 1] += walk_ascending<false>(*g, order, from, to, 0, 0);
                }
            });
        for (Gather &g : gathers)
            if (g.texts) gather_texts(g, order, n, threads, ascending);
    }
    for (Gather &g : gathers)
        results[g.column] = g.texts ? g.texts->finish((size_t)g.texts->offsets()[n], g.dtype)
                                    : g.result.attr("view")(g.dtype);

    nb::object taken_index;
    if (new_index.is_valid())
        taken_index = nb::borrow(new_index);
    else if (results[ncols].is_valid())
        taken_index = pd().attr("Index")(results[ncols], "name"_a = index.attr("name"), "copy"_a = false);
    else
        taken_index = index.attr("take")(order_arr);
    // each column a Series of its own dtype (the frame would infer one for objects)
    nb::object series = pd().attr("Series");
    nb::dict data;
    for (size_t j = 0; j < ncols; ++j)
        data[nb::int_(j)] = series(results[j], "index"_a = taken_index, "dtype"_a = dtypes[j], "copy"_a = false);
    nb::object frame = pd().attr("DataFrame")(data, "copy"_a = false);
    nb::setattr(frame, KIT_NAME("columns"), columns);
    return frame.attr("__finalize__")(df, "method"_a = method);
}

}  // namespace

nb::object sorted_rows(nb::handle df, nb::handle by, nb::handle ascending) {
    if (!native_allowed() || df.type().ptr() != pd().attr("DataFrame").ptr()) return nb::object();
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    nb::object index = nb::getattr(df, KIT_NAME("index"));
    if (nb::cast<size_t>(columns.attr("nlevels")) != 1 || !kit::truthy(columns.attr("is_unique")))
        return nb::object();
    nb::list labels = by_labels(by);
    size_t nkeys = nb::len(labels);
    if (nkeys == 0) return nb::object();
    std::vector<bool> up(nkeys, true);
    if (ascending.is_valid()) {
        if (!PyList_Check(ascending.ptr()) && !PyTuple_Check(ascending.ptr())) return nb::object();
        if (nb::len(ascending) != nkeys) return nb::object();
        for (size_t k = 0; k < nkeys; ++k) {
            nb::object flag = ascending[k];
            if (!PyBool_Check(flag.ptr())) return nb::object();
            up[k] = flag.ptr() == Py_True;
        }
    }
    nb::object level_names = index.attr("names");
    size_t n = nb::len(df);
    std::vector<Key> keys(nkeys);
    for (size_t k = 0; k < nkeys; ++k) {
        nb::handle label = labels[k];
        // a label that also names an index level is pandas' to refuse
        if (kit::contains(level_names, label) || !kit::contains(columns, label)) return nb::object();
        nb::object col = df[label];
        if (!key_of(col, n, up[k], nkeys > 1, &keys[k])) return nb::object();
    }

    size_t threads = threads_for(n);
    unsigned row_bits = (unsigned)std::bit_width(n ? n - 1 : 0), bits = row_bits;
    nb::object order_arr = kit::import("numpy").attr("empty")(n, "dtype"_a = "int64");
    int64_t *order;
    {
        Py_buffer view;
        if (PyObject_GetBuffer(order_arr.ptr(), &view, PyBUF_WRITABLE) != 0) throw nb::python_error();
        order = (int64_t *)view.buf;
        PyBuffer_Release(&view);
    }
    bool packed, identity = true;
    {
        nb::gil_scoped_release release;
        packed = measure(keys, n, threads, &bits);
        if (packed) {
            switch ((bits + 63) / 64) {
                case 1: sort_packed<1>(keys, row_bits, bits, n, threads, order); break;
                case 2: sort_packed<2>(keys, row_bits, bits, n, threads, order); break;
                case 3: sort_packed<3>(keys, row_bits, bits, n, threads, order); break;
                default: sort_packed<4>(keys, row_bits, bits, n, threads, order); break;
            }
            for (size_t i = 0; i < n && identity; ++i) identity = order[i] == (int64_t)i;
        }
    }
    if (!packed) return nb::object();
    // rows already in order: the frame itself, as sort_values gives it
    if (identity) return df.attr("copy")("deep"_a = false);

    return gathered(df, order_arr, order, n, threads, "sort_values");
}

nb::object permuted_rows(nb::handle df, nb::handle positions) {
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    if (!native_allowed() || df.type().ptr() != pd().attr("DataFrame").ptr() ||
        nb::cast<size_t>(columns.attr("nlevels")) != 1 || !kit::truthy(columns.attr("is_unique")))
        return df.attr("take")(positions);
    nb::object order_arr = kit::import("numpy").attr("ascontiguousarray")(positions, "dtype"_a = "int64");
    size_t n = nb::len(order_arr);
    Py_buffer view;
    if (PyObject_GetBuffer(order_arr.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const auto *order = (const int64_t *)view.buf;
    PyBuffer_Release(&view);  // `order_arr` holds the memory
    // each row once: the gathers write as many rows and bytes as the frame holds
    bool permutation = n == nb::len(df);
    if (permutation) {
        std::vector<bool> seen(n, false);
        for (size_t i = 0; i < n && permutation; ++i) {
            int64_t r = order[i];
            permutation = r >= 0 && (size_t)r < n && !seen[(size_t)r];
            if (permutation) seen[(size_t)r] = true;
        }
    }
    if (!permutation) return df.attr("take")(positions);
    return gathered(df, order_arr, order, n, threads_for(n), "take");
}

// Below this many rows a selection is pandas' own take of the kept positions.
constexpr size_t kTakeBelow = size_t{1} << 17;

nb::object selected_rows(nb::handle df, nb::handle mask) {
    nb::object np = kit::import("numpy");
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    nb::object flags = np.attr("ascontiguousarray")(mask);
    size_t rows = nb::len(df);
    bool plain = nb::cast<std::string>(nb::getattr(nb::getattr(flags, KIT_NAME("dtype")), KIT_NAME("kind"))) == "b" &&
                 nb::cast<size_t>(flags.attr("ndim")) == 1 && nb::len(flags) == rows;
    if (!plain || !native_allowed() || df.type().ptr() != pd().attr("DataFrame").ptr() ||
        nb::cast<size_t>(columns.attr("nlevels")) != 1 || !kit::truthy(columns.attr("is_unique")))
        return nb::object();
    const uint8_t *kept;
    {
        Py_buffer view;
        if (PyObject_GetBuffer(flags.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        kept = (const uint8_t *)view.buf;
        PyBuffer_Release(&view);  // `flags` holds the memory
    }
    // the kept rows' positions, ascending (each row at most once): counted by
    // range, then written where each range's count places them
    size_t threads = threads_for(rows);
    std::vector<size_t> counts(threads + 1, 0);
    {
        nb::gil_scoped_release release;
        kit::parallel_ranges(rows, threads, 1, [&](size_t t, size_t b, size_t e) {
            size_t c = 0;
            for (size_t i = b; i < e; ++i) c += kept[i] != 0;
            counts[t + 1] = c;
        });
    }
    for (size_t t = 1; t <= threads; ++t) counts[t] += counts[t - 1];
    size_t n = counts[threads];
    // every row kept (a test no row fails): the frame itself, as pandas' own selection gives it
    if (n == rows) return df.attr("copy")("deep"_a = false);
    int64_t *order;
    nb::object order_arr = kit::new_array(n, "int64", (void **)&order);
    if (rows < kTakeBelow) {
        // a frame this short: its positions in one pass, and pandas' own take,
        // whose frame costs less to build than the threads and gathers save
        size_t c = 0;
        for (size_t i = 0; i < rows && c < n; ++i) {
            order[c] = (int64_t)i;
            c += kept[i] != 0;
        }
        return df.attr("take")(order_arr);
    }
    kit::base_pages(order, n * sizeof(int64_t));
    {
        nb::gil_scoped_release release;
        kit::parallel_ranges(rows, threads, 1, [&](size_t t, size_t b, size_t e) {
            int64_t *out = order + counts[t];
            size_t mine = counts[t + 1] - counts[t], c = 0;
            kit::map_in(out, mine * sizeof(int64_t));
            // every row written where the next kept one goes, without a branch on the
            // mask; the range ends once its kept rows are placed (no slot past them is written)
            for (size_t i = b; i < e && c < mine; ++i) {
                out[c] = (int64_t)i;
                c += kept[i] != 0;
            }
        });
    }
    // a range index from 0 by 1 takes the positions as its labels: where they
    // are not evenly spaced, its take gives them as a plain index, which can
    // hold the positions themselves (the gathers only read them); evenly
    // spaced ones are the index's own take (a range, in the releases that
    // keep one)
    nb::object index = nb::getattr(df, KIT_NAME("index"));
    nb::object new_index;
    if (n > 2 && index.type().is(pd().attr("RangeIndex")) && nb::cast<int64_t>(index.attr("start")) == 0 &&
        nb::cast<int64_t>(index.attr("step")) == 1) {
        bool even = true;
        int64_t step = order[1] - order[0];
        for (size_t i = 2; i < n && even; ++i) even = order[i] - order[i - 1] == step;
        if (!even) new_index = pd().attr("Index")(order_arr, "name"_a = index.attr("name"), "copy"_a = false);
    }
    return gathered(df, order_arr, order, n, threads_for(n), "take", true, new_index);
}

}  // namespace kvt::wrangle
