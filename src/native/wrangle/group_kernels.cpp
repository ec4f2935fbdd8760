// GROUP_BY's sums, means, counts, minimums and maximums of float64 and int64
// columns, grouped by numpy ints of a narrow range (any width) and by texts
// pandas keeps in Arrow, natively. The summary is pandas' own to the bit: the
// groups in its order (each key's values sorted, a blank key last, the keys'
// tuples in that order), each summary computed as its group loops compute it,
// row by row (float sums and means with the same compensated sum; a sum of no
// number is 0, a mean, minimum or maximum of none NaN). Anything else (other
// kinds, infinite values, totals past int64 or float64, too many groups) is
// left to the caller: an invalid object. uint64 ids (numpy's, UInt64,
// Arrow's, the language's ints as objects, categories and Arrow dictionaries
// of them; blanks skipped) are summed and averaged exactly, counted, ordered
// and taken first and last, as the language's ints of their view (a sum of
// 128 bits, a mean the Fraction of it the caller writes).
//
// Two passes over the rows. The first, on threads by ranges of rows, gives
// each row the code of its keys' tuple: where the values of some rows (the
// first ones and some spread over the rest) are all the keys hold, the
// code of the tuple in sorted order, read straight from tables of those
// values; else each range's own code (the first text key numbered by a table
// of the range's own), the codes of all ranges then numbered in the tuples'
// sorted order. The second runs each column's sums (or counts, minimums,
// maximums) on a thread of its own over all rows in order, as pandas' loops
// add them: a group's rows in order is what makes its compensated sum
// pandas' own.
//
// Keys and values are read in place with the GIL held; the loops run without it.
#include "native/wrangle/wrangle.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

namespace kvt::wrangle {

namespace {

// An int key's values past this range (max - min) go to pandas: the codes
// come from a table as long as the range.
constexpr uint64_t kIntKeyRange = 1u << 22;
// An int key of a range within this codes each value by its distance from the
// lowest; a wider one by its rank among the values present.
constexpr uint64_t kDirectRange = 1u << 16;
// Float totals that may reach this go to pandas, whose sums past float64's
// range follow rules of their own.
constexpr double kLargestTotal = 1e300;
// Rows a thread takes at least.
constexpr size_t kRowsPerThread = 1 << 18;
// The product of the keys' counts of values past this goes to pandas.
constexpr uint64_t kMostCombinations = 1u << 22;
// Rows coded at a time: their partial codes stay in the first-level cache.
constexpr size_t kBlock = 2048;
// The first rows looked at for the keys' values, and as many spread over the
// rest: enough to meet every value of a key of a few, cheap beside the pass.
constexpr size_t kSampleRows = 4096;
// Tuples' codes the accumulators take by code; past this, by group.
constexpr uint64_t kMostSlots = 1u << 16;
// A range's row of a code it has not met.
constexpr uint32_t kNone = UINT32_MAX;

size_t pieces_of(size_t n) { return std::max<size_t>(1, std::min(kit::data_threads(), n / kRowsPerThread)); }

// ---------------------------------------------------------------- texts

// A text's first 8 bytes (zero-padded): of a text of at most 8 bytes, with
// its length, the text itself. `end`: the end of the memory the text lies in,
// which a whole word is read from where it holds one.
inline uint64_t head_of(const char *p, size_t size, const char *end) {
    uint64_t w = 0;
    if (size == 0) return 0;
    if (end - p >= 8) {
        std::memcpy(&w, p, 8);
        return size >= 8 ? w : w & ((uint64_t(1) << (8 * size)) - 1);
    }
    std::memcpy(&w, p, size);
    return w;
}

inline uint64_t text_hash(const char *p, size_t size, uint64_t head) {
    uint64_t h = (head ^ ((uint64_t)size << 56)) * 0x9e3779b97f4a7c15ULL;
    for (size_t i = 8; i < size; i += 8) {  // (only texts past 8 bytes)
        uint64_t w = 0;
        std::memcpy(&w, p + i, std::min<size_t>(size - i, 8));
        h = ((h ^ (h >> 29)) + w) * 0xbf58476d1ce4e5b9ULL;
    }
    return h ^ (h >> 32);
}

// The distinct texts met, numbered from 1 in the order met; number 0 stands
// for none (and for a blank, which no text finds).
struct TextTable {
    struct Slot {
        uint64_t head = 0;
        uint32_t size = 0, id = 0;  // id 0: an empty slot
    };
    std::vector<std::string_view> texts{std::string_view()};
    std::vector<uint64_t> heads{0}, hashes{0};
    std::vector<Slot> slots = std::vector<Slot>(64);
    int shift = 58;  // the hash's top bits number the slots

    bool same(const Slot &s, const char *p, uint32_t size, uint64_t head) const {
        return s.head == head && s.size == size &&
               (size <= 8 || std::memcmp(texts[s.id].data() + 8, p + 8, size - 8) == 0);
    }
    uint32_t find(const char *p, uint32_t size, uint64_t head, uint64_t h) const {
        for (size_t mask = slots.size() - 1, at = h >> shift;; at = (at + 1) & mask) {
            const Slot &s = slots[at];
            if (s.id == 0 || same(s, p, size, head)) return s.id;
        }
    }
    uint32_t id_of(const char *p, uint32_t size, uint64_t head, uint64_t h) {
        size_t mask = slots.size() - 1, at = h >> shift;
        for (;; at = (at + 1) & mask) {
            const Slot &s = slots[at];
            if (s.id == 0) return add(at, p, size, head, h);
            if (same(s, p, size, head)) return s.id;
        }
    }
    __attribute__((noinline)) uint32_t add(size_t at, const char *p, uint32_t size, uint64_t head, uint64_t h) {
        uint32_t id = (uint32_t)texts.size();
        slots[at] = {head, size, id};
        texts.emplace_back(p, size);
        heads.push_back(head);
        hashes.push_back(h);
        if (texts.size() * 2 > slots.size()) place(slots.size() * 4);
        return id;
    }
    // Every text placed again in `count` slots (a power of two).
    void place(size_t count) {
        slots.assign(count, Slot{});
        shift = 64 - std::countr_zero(count);
        for (uint32_t k = 1; k < texts.size(); ++k) {
            size_t to = hashes[k] >> shift;
            while (slots[to].id) to = (to + 1) & (count - 1);
            slots[to] = {heads[k], (uint32_t)texts[k].size(), k};
        }
    }
    // Room for few collisions, for a table only read from here on.
    void spread() {
        size_t count = slots.size();
        while (count < 8 * texts.size()) count *= 2;
        if (count > slots.size()) place(count);
    }
    // The number of the k-th text of another table, added where it is new.
    uint32_t take(const TextTable &other, uint32_t k) {
        return id_of(other.texts[k].data(), (uint32_t)other.texts[k].size(), other.heads[k], other.hashes[k]);
    }
};

// The codes of a table's texts of at most 7 bytes, each found by one word:
// its bytes and, in the top byte, its length.
struct ShortCodes {
    struct Slot {
        uint64_t word = ~uint64_t(0);  // (no short text's)
        uint32_t code = 0;
    };
    std::vector<Slot> slots = std::vector<Slot>(2);
    int shift = 63;

    static uint64_t word_of(uint64_t head, uint32_t size) { return head | (uint64_t)size << 56; }
    static uint64_t hash(uint64_t word) { return word * 0x9e3779b97f4a7c15ULL; }
    // (a few texts each in a slot of its own: a lookup then takes no turn
    // the processor could mispredict)
    void fill(const TextTable &t, const std::vector<uint32_t> &code_of) {
        size_t count = 64;
        while (count < 4 * t.texts.size()) count *= 2;
        for (bool alone = false; !alone; count *= 2) {
            slots.assign(count, Slot{});
            shift = 64 - std::countr_zero(count);
            alone = true;
            for (uint32_t id = 1; id < t.texts.size(); ++id) {
                if (t.texts[id].size() > 7) continue;
                uint64_t word = word_of(t.heads[id], (uint32_t)t.texts[id].size());
                size_t at = hash(word) >> shift;
                alone = alone && slots[at].word == ~uint64_t(0);
                while (slots[at].word != ~uint64_t(0)) at = (at + 1) & (count - 1);
                slots[at] = {word, code_of[id]};
            }
            if (count >= (1u << 12)) break;
        }
    }
    // The code of a short text's word, or kNone.
    uint32_t find(uint64_t word) const {
        for (size_t mask = slots.size() - 1, at = hash(word) >> shift;; at = (at + 1) & mask) {
            const Slot &s = slots[at];
            if (s.word == word) return s.code;
            if (s.word == ~uint64_t(0)) return kNone;
        }
    }
};

// ---------------------------------------------------------------- keys

// One key as the loops read it: numpy ints in place, or Arrow texts.
struct Key {
    // ints
    nb::object owner;
    const void *data = nullptr;
    char type = 0;  // of the values: 1, 2, 4, 8 bytes signed ('b' 'h' 'i' 'l') or unsigned ('B' 'H' 'I')
    int64_t low = 0;
    std::vector<uint32_t> rank;  // by value - low, where the range is wide
    bool sampled = false;  // low and radix those of some rows: a value past them fails the pass
    // texts
    std::vector<kit::ArrowTexts> chunks;
    std::vector<size_t> starts;  // each chunk's first row, then the rows' end
    std::vector<const char *> ends;  // of each chunk's texts
    TextTable all;  // every text of the column, where it was numbered whole
    std::vector<uint32_t> code_of;  // by number in `all`: the text's rank, a blank's (0) last
    ShortCodes quick;  // code_of the short texts of `all`, found by their word
    uint32_t radix = 0;  // the key's codes, a blank's included

    bool texts() const { return data == nullptr; }
};

template <class F>
void with_ints(const Key &k, F &&f) {
    switch (k.type) {
        case 'b': return f((const int8_t *)k.data);
        case 'h': return f((const int16_t *)k.data);
        case 'i': return f((const int32_t *)k.data);
        case 'l': return f((const int64_t *)k.data);
        case 'B': return f((const uint8_t *)k.data);
        case 'H': return f((const uint16_t *)k.data);
        default: return f((const uint32_t *)k.data);
    }
}

// f(row, text, size, head) over the rows [begin, end) of a text key (a blank:
// a null text).
template <class F>
void each_text(const Key &k, size_t begin, size_t end, F &&f) {
    size_t c = (size_t)(std::upper_bound(k.starts.begin(), k.starts.end(), begin) - k.starts.begin()) - 1;
    for (size_t row = begin; row < end; ++c) {
        const kit::ArrowTexts &chunk = k.chunks[c];
        const int64_t *off = chunk.offsets + chunk.offset;
        const char *data = chunk.data, *data_end = k.ends[c];
        size_t first = k.starts[c], stop = std::min(end, k.starts[c + 1]);
        for (; row < stop; ++row) {
            size_t i = row - first;
            if (chunk.validity && !chunk.valid(i)) {
                f(row, (const char *)nullptr, 0u, uint64_t(0));
                continue;
            }
            const char *p = data + off[i];
            uint32_t size = (uint32_t)(off[i + 1] - off[i]);
            f(row, p, size, head_of(p, size, data_end));
        }
    }
}

// out[j] = the code of row b + j's text (a blank's last) by a text key's
// `all` and `quick`; false where a text is not among them.
bool text_codes(const Key &k, size_t b, size_t e, uint32_t *__restrict out) {
    size_t c = (size_t)(std::upper_bound(k.starts.begin(), k.starts.end(), b) - k.starts.begin()) - 1;
    const uint32_t blank = k.code_of[0];
    bool known = true;
    for (size_t row = b; row < e; ++c) {
        const kit::ArrowTexts &chunk = k.chunks[c];
        const int64_t *off = chunk.offsets + chunk.offset;
        const char *data = chunk.data, *end = k.ends[c];
        const uint8_t *validity = chunk.validity;
        size_t bit = chunk.offset, first = k.starts[c], stop = std::min(e, k.starts[c + 1]);
        for (; row < stop; ++row) {
            size_t i = row - first;
            uint32_t code;
            if (validity && !((validity[(bit + i) >> 3] >> ((bit + i) & 7)) & 1)) {
                code = blank;
            } else {
                const char *p = data + off[i];
                uint32_t size = (uint32_t)(off[i + 1] - off[i]);
                code = kNone;
                if (size <= 7 && end - p >= 8) {
                    uint64_t w;
                    std::memcpy(&w, p, 8);
                    code = k.quick.find(ShortCodes::word_of(w & ((uint64_t(1) << (8 * size)) - 1), size));
                }
                if (code == kNone) {  // a longer text, or one near the end of its memory
                    uint64_t head = head_of(p, size, end);
                    uint32_t id = k.all.find(p, size, head, text_hash(p, size, head));
                    known = known && id;
                    code = k.code_of[id];
                }
            }
            out[row - b] = code;
        }
    }
    return known;
}

// Reads a key column in place: numpy ints of any width but unsigned 64 bits,
// or texts kept in Arrow as large_string.
bool open_key(nb::handle col, size_t n, Key &k) {
    nb::object np = kit::import("numpy");
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (kit::is_instance(dtype, np.attr("dtype"))) {
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        int size = nb::cast<int>(dtype.attr("itemsize"));
        bool is_signed = kit::text_is(kind, "i");
        if (!is_signed && !(kit::text_is(kind, "u") && size < 8)) return false;
        static const char signed_types[] = {0, 'b', 'h', 0, 'i', 0, 0, 0, 'l'};
        static const char unsigned_types[] = {0, 'B', 'H', 0, 'I'};
        k.type = is_signed ? signed_types[size] : unsigned_types[size];
        k.owner = np.attr("ascontiguousarray")(col.attr("to_numpy")());
        Py_buffer view;
        if (PyObject_GetBuffer(k.owner.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        k.data = view.buf;
        size_t rows = (size_t)view.len / (size_t)size;
        PyBuffer_Release(&view);  // `owner` keeps the memory
        return rows == n && k.data;
    }
    if (!kit::arrow_chunks(col, &k.chunks)) return false;
    k.starts.push_back(0);
    for (const kit::ArrowTexts &c : k.chunks) {
        k.starts.push_back(k.starts.back() + c.length);
        k.ends.push_back(c.length ? c.data + c.at(c.length) : c.data);
    }
    return k.starts.back() == n;
}

// The least and greatest of n values. (Loops of a fixed count: the compiler
// vectorizes those at -O2; int64 compares have no vector form in the
// baseline instruction set, so four runs the processor overlaps.)
template <class T>
void int_extremes(const T *__restrict v, size_t n, int64_t *low, int64_t *high) {
    T lo = n ? v[0] : 0, hi = lo;
    size_t i = 0;
    if constexpr (sizeof(T) == 8) {
        T lo1 = lo, lo2 = lo, lo3 = lo, hi1 = hi, hi2 = hi, hi3 = hi;
        for (; i + 4 <= n; i += 4) {
            lo = v[i] < lo ? v[i] : lo;
            lo1 = v[i + 1] < lo1 ? v[i + 1] : lo1;
            lo2 = v[i + 2] < lo2 ? v[i + 2] : lo2;
            lo3 = v[i + 3] < lo3 ? v[i + 3] : lo3;
            hi = v[i] > hi ? v[i] : hi;
            hi1 = v[i + 1] > hi1 ? v[i + 1] : hi1;
            hi2 = v[i + 2] > hi2 ? v[i + 2] : hi2;
            hi3 = v[i + 3] > hi3 ? v[i + 3] : hi3;
        }
        lo = std::min(std::min(lo, lo1), std::min(lo2, lo3));
        hi = std::max(std::max(hi, hi1), std::max(hi2, hi3));
    } else {
        for (; i + 64 <= n; i += 64)
            for (size_t k = 0; k < 64; ++k) {
                T x = v[i + k];
                lo = x < lo ? x : lo;
                hi = x > hi ? x : hi;
            }
    }
    for (; i < n; ++i) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    *low = (int64_t)lo;
    *high = (int64_t)hi;
}

// part[j] += (v[j] - low) * stride over m values; nonzero where one is not
// within [low, high]. (Loops of a fixed count, as in int_extremes; the
// distances, within 2**22, taken mod 2**32.)
template <class T>
uint32_t add_offsets(const T *__restrict v, size_t m, uint32_t *__restrict part, T low, T high, uint32_t stride) {
    uint32_t outside = 0;
    size_t j = 0;
    for (; j + 64 <= m; j += 64)
        for (size_t k = 0; k < 64; ++k) {
            T x = v[j + k];
            outside |= (x < low) | (x > high);
            part[j + k] += ((uint32_t)x - (uint32_t)low) * stride;
        }
    for (; j < m; ++j) {
        T x = v[j];
        outside |= (x < low) | (x > high);
        part[j] += ((uint32_t)x - (uint32_t)low) * stride;
    }
    return outside;
}

// An int key's codes: by distance from its lowest value, or by rank among
// the values present where the range is wide. False past kIntKeyRange.
bool code_ints(Key &k, size_t n) {
    size_t pieces = pieces_of(n);
    std::vector<int64_t> lows(pieces, INT64_MAX), highs(pieces, INT64_MIN);
    with_ints(k, [&](auto *v) {
        kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
            int_extremes(v + begin, end - begin, &lows[piece], &highs[piece]);
        });
    });
    k.low = *std::min_element(lows.begin(), lows.end());
    uint64_t range = (uint64_t)*std::max_element(highs.begin(), highs.end()) - (uint64_t)k.low;
    if (range >= kIntKeyRange) return false;
    if (range < kDirectRange) {
        k.radix = (uint32_t)range + 1;
        return true;
    }
    // the values present, by range of rows, then merged
    std::vector<std::vector<uint8_t>> present(pieces, std::vector<uint8_t>(range + 1, 0));
    with_ints(k, [&](auto *v) {
        kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
            uint8_t *p = present[piece].data();
            for (size_t i = begin; i < end; ++i) p[(uint64_t)(int64_t)v[i] - (uint64_t)k.low] = 1;
        });
    });
    k.rank.assign(range + 1, 0);
    uint32_t next = 0;
    for (size_t r = 0; r <= range; ++r) {
        bool held = false;
        for (const auto &p : present) held = held || p[r];
        k.rank[r] = held ? next++ : 0;
    }
    k.radix = next;
    return true;
}

// Ranks the texts of a text key's `all` in byte order (the code points'
// order) as code_of, a blank last.
void rank_all(Key &k, bool blank) {
    uint32_t count = (uint32_t)k.all.texts.size() - 1;
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 1u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return k.all.texts[a] < k.all.texts[b]; });
    k.code_of.assign(count + 1, count);  // a blank's: after every text
    for (uint32_t r = 0; r < count; ++r) k.code_of[order[r]] = r;
    k.radix = count + (blank ? 1 : 0);
    k.quick.fill(k.all, k.code_of);
}

// Numbers a text key's texts from the tables of its ranges into `all`, and
// ranks them; to_all: each range's numbers in `all`.
void rank_texts(Key &k, const std::vector<TextTable> &tables, bool blank, std::vector<std::vector<uint32_t>> *to_all) {
    for (const TextTable &t : tables) {
        std::vector<uint32_t> ids{0};
        for (uint32_t id = 1; id < t.texts.size(); ++id) ids.push_back(k.all.take(t, id));
        if (to_all) to_all->push_back(std::move(ids));
    }
    rank_all(k, blank);
}

// Numbers every text of a text key that is not the first: tables by range of
// rows on threads, then merged.
void code_texts(Key &k, size_t n) {
    size_t pieces = pieces_of(n);
    std::vector<TextTable> tables(pieces);
    std::vector<uint8_t> blanks(pieces, 0);
    kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
        TextTable &t = tables[piece];
        uint8_t blank = 0;
        each_text(k, begin, end, [&](size_t, const char *p, uint32_t size, uint64_t head) {
            if (!p) blank = 1;
            else t.id_of(p, size, head, text_hash(p, size, head));
        });
        blanks[piece] = blank;
    });
    rank_texts(k, tables, std::find(blanks.begin(), blanks.end(), 1) != blanks.end(), nullptr);
}

// ---------------------------------------------------------------- the rows' codes

// The keys as the first pass codes them: each key's code times its stride,
// summed. `dynamic`: the first text key, whose texts are numbered by a table
// the rows' ranges share (made from some rows) or each range by its own.
struct Plan {
    std::vector<Key> keys;
    int dynamic = -1;
    std::vector<uint32_t> strides;  // by key; the dynamic key's, in a range's own numbers: the others' codes
    uint64_t space = 1;  // codes of the keys the strides cover
    bool by_runs = false;  // pandas reduces groups whose rows come in group order by runs (summarise)
};

// The strides of the keys but the dynamic one (with `all`, of every key),
// the last key's 1, and the codes they cover; false past kMostCombinations.
bool stride(Plan &plan, bool all) {
    plan.strides.assign(plan.keys.size(), 0);
    plan.space = 1;
    for (size_t key = plan.keys.size(); key-- > 0;) {
        if ((int)key == plan.dynamic && !all) continue;
        plan.strides[key] = (uint32_t)plan.space;
        if ((plan.space *= std::max<uint32_t>(plan.keys[key].radix, 1)) > kMostCombinations) return false;
    }
    if (plan.dynamic >= 0 && !all) plan.strides[plan.dynamic] = (uint32_t)plan.space;
    return true;
}

// part[j] = the code of row b + j by every key but the dynamic one; false
// where an int is past the range its key was given.
bool code_part(const Plan &plan, size_t b, size_t e, uint32_t *part) {
    size_t m = e - b;
    std::fill(part, part + m, 0u);
    uint32_t outside = 0;
    for (size_t key = 0; key < plan.keys.size(); ++key) {
        if ((int)key == plan.dynamic) continue;
        const Key &k = plan.keys[key];
        uint32_t stride = plan.strides[key];
        if (k.texts()) {
            uint32_t texts[kBlock];
            text_codes(k, b, e, texts);  // (`all` holds every text)
            for (size_t j = 0; j < m; ++j) part[j] += texts[j] * stride;
            continue;
        }
        const uint32_t *rank = k.rank.empty() ? nullptr : k.rank.data();
        with_ints(k, [&](auto *v) {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(v)>>;
            T low = (T)k.low, high = (T)(k.low + (int64_t)k.radix - 1);
            if (!rank) outside |= add_offsets(v + b, m, part, low, high, stride);
            else
                for (size_t j = 0; j < m; ++j) part[j] += rank[(uint64_t)(int64_t)v[b + j] - (uint64_t)k.low] * stride;
        });
    }
    return !outside;
}

// A range of rows as the first pass leaves it: a row of each code met
// (kNone for the others) and, where it numbers the dynamic key's texts
// itself, its table of them.
struct Piece {
    size_t begin = 0, end = 0;
    std::vector<uint32_t> rows;
    TextTable table;
    bool blank = false, failed = false;
};

std::vector<Piece> pieces_for(size_t n) {
    size_t count = pieces_of(n), step = (n + count - 1) / count;
    std::vector<Piece> pieces;
    for (size_t b = 0; b < n; b += step) pieces.push_back(Piece{b, std::min(n, b + step)});
    return pieces;
}

// Each row's code by keys whose codes are all known (the dynamic key's by the
// texts of its `all`): false where a range meets a text not in it.
template <class C>
bool code_rows_shared(const Plan &plan, C *codes, std::vector<Piece> &pieces) {
    kit::on_threads(pieces.size(), [&](size_t at) {
        Piece &piece = pieces[at];
        piece.rows.assign(plan.space, kNone);
        uint32_t *__restrict rows = piece.rows.data();
        C *__restrict c = codes;
        uint32_t part[kBlock];
        for (size_t b = piece.begin; b < piece.end && !piece.failed; b += kBlock) {
            size_t e = std::min(piece.end, b + kBlock);
            if (!code_part(plan, b, e, part)) {
                piece.failed = true;
                break;
            }
            if (plan.dynamic < 0) {
                for (size_t row = b; row < e; ++row) {
                    uint32_t code = part[row - b];
                    c[row] = (C)code;
                    rows[code] = (uint32_t)row;
                }
                continue;
            }
            uint32_t texts[kBlock], stride = plan.strides[plan.dynamic];
            bool known = text_codes(plan.keys[plan.dynamic], b, e, texts);
            for (size_t row = b; row < e; ++row) {
                uint32_t code = part[row - b] + texts[row - b] * stride;
                c[row] = (C)code;
                rows[code] = (uint32_t)row;
            }
            piece.failed = !known;
        }
    });
    for (const Piece &p : pieces)
        if (p.failed) return false;
    return true;
}

// Each row's code within its range, the dynamic key's texts numbered by the
// range's own table: false where a range's codes pass what C holds (the
// caller tries a wider C).
template <class C>
bool code_rows_local(const Plan &plan, C *codes, std::vector<Piece> &pieces) {
    const uint64_t most = std::min<uint64_t>((uint64_t)std::numeric_limits<C>::max() + 1, kMostCombinations);
    kit::on_threads(pieces.size(), [&](size_t at) {
        Piece &piece = pieces[at];
        TextTable &t = piece.table;
        const uint64_t rest = plan.space;
        piece.rows.assign(std::min<uint64_t>(most, 64 * rest), kNone);
        C *__restrict c = codes;
        uint32_t part[kBlock];
        for (size_t b = piece.begin; b < piece.end && !piece.failed; b += kBlock) {
            size_t e = std::min(piece.end, b + kBlock);
            code_part(plan, b, e, part);  // (every int key's range is its own)
            uint32_t *rows = piece.rows.data();
            size_t room = piece.rows.size();
            each_text(plan.keys[plan.dynamic], b, e, [&](size_t row, const char *p, uint32_t size, uint64_t head) {
                uint32_t id = 0;
                if (p) id = t.id_of(p, size, head, text_hash(p, size, head));
                else piece.blank = true;
                uint64_t code = id * rest + part[row - b];
                if (code >= room) {  // (a new text)
                    if (code >= most || piece.failed) {
                        piece.failed = true;
                        return;
                    }
                    piece.rows.resize(std::min<uint64_t>(most, std::max<uint64_t>(2 * room, (id + 1) * rest)), kNone);
                    room = piece.rows.size();
                    rows = piece.rows.data();
                }
                c[row] = (C)code;
                rows[code] = (uint32_t)row;
            });
        }
    });
    for (const Piece &p : pieces)
        if (p.failed) return false;
    return true;
}

// The groups of the codes the ranges met, numbered in the keys' tuples'
// sorted order: each range's map from its codes to groups, and a row of each
// group. False where the keys' combinations pass kMostCombinations.
bool number_groups(Plan &plan, std::vector<Piece> &pieces, std::vector<std::vector<uint32_t>> &maps,
                   std::vector<uint32_t> &group_rows) {
    std::vector<TextTable> tables;
    bool blank = false;
    for (Piece &p : pieces) {
        tables.push_back(std::move(p.table));
        blank = blank || p.blank;
    }
    std::vector<std::vector<uint32_t>> to_all;
    Key &dynamic = plan.keys[plan.dynamic];
    rank_texts(dynamic, tables, blank, &to_all);
    uint64_t combinations = 1;
    for (const Key &k : plan.keys)
        if ((combinations *= std::max<uint32_t>(k.radix, 1)) > kMostCombinations) return false;
    struct Met {
        uint64_t tuple;
        uint32_t row, piece, code;
    };
    std::vector<Met> met;
    uint64_t rest = plan.space;
    for (uint32_t p = 0; p < pieces.size(); ++p) {
        const std::vector<uint32_t> &rows = pieces[p].rows;
        for (uint32_t code = 0; code < rows.size(); ++code) {
            if (rows[code] == kNone) continue;
            uint64_t tuple = 0;
            for (size_t key = 0; key < plan.keys.size(); ++key) {
                uint64_t k = (int)key == plan.dynamic ? dynamic.code_of[to_all[p][code / rest]]
                                                      : code % rest / plan.strides[key] % plan.keys[key].radix;
                tuple = tuple * plan.keys[key].radix + k;
            }
            met.push_back({tuple, rows[code], p, code});
        }
    }
    std::sort(met.begin(), met.end(), [](const Met &a, const Met &b) { return a.tuple < b.tuple; });
    maps.assign(pieces.size(), {});
    for (uint32_t p = 0; p < pieces.size(); ++p) maps[p].assign(pieces[p].rows.size(), 0);
    uint32_t group = 0;
    for (size_t i = 0; i < met.size(); ++i) {
        if (i && met[i].tuple != met[i - 1].tuple) ++group;
        if (!i || met[i].tuple != met[i - 1].tuple) group_rows.push_back(met[i].row);
        maps[met[i].piece][met[i].code] = group;
    }
    return true;
}

// ---------------------------------------------------------------- the summaries

// A contiguous numpy buffer of 8-byte values ('d' float64 or 'l'/'q' int64),
// or of uint64 values (`is_uint`: as kit::uint64_ids reads them, in place or
// from objects, a category or an Arrow dictionary, with a byte per row where
// a row may be blank).
struct Values {
    nb::object owner, blank_owner;
    const void *data = nullptr;
    const uint8_t *blank = nullptr;
    size_t n = 0;
    bool is_int = false, is_uint = false;
};

bool open_values(nb::handle col, Values &out) {
    nb::object pd = kit::import("pandas"), np = kit::import("numpy");
    if (col.type().ptr() != pd.attr("Series").ptr()) return false;
    if (kit::MaskedUints uints; kit::uint64_ids(col, &uints)) {
        out.owner = uints.owners[0];
        out.blank_owner = uints.owners[1];
        out.data = uints.values;
        out.blank = uints.blank;
        out.n = uints.size;
        out.is_uint = true;
        return true;
    }
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!kit::is_instance(dtype, np.attr("dtype"))) return false;
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    if (kit::text_is(kind, "O")) return false;
    if (nb::cast<int>(dtype.attr("itemsize")) != 8) return false;
    if (!kit::text_is(kind, "f") && !kit::text_is(kind, "i") && !kit::text_is(kind, "u")) return false;
    out.is_int = kit::text_is(kind, "i");
    out.is_uint = kit::text_is(kind, "u");
    out.owner = np.attr("ascontiguousarray")(col.attr("to_numpy")());
    Py_buffer view;
    if (PyObject_GetBuffer(out.owner.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    out.data = view.buf;
    out.n = (size_t)(view.len / 8);
    PyBuffer_Release(&view);  // `owner` keeps the memory
    return true;
}

enum class Agg { sum, mean, count, min, max, first, last };  // (first and last of uint64 ids only)

bool agg_of(nb::handle name, Agg *out) {
    static const std::pair<const char *, Agg> known[] = {
        {"sum", Agg::sum}, {"mean", Agg::mean}, {"count", Agg::count}, {"min", Agg::min},
        {"max", Agg::max}, {"first", Agg::first}, {"last", Agg::last}};
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const auto &[text, agg] : known)
        if (kit::text_is(name, text)) {
            *out = agg;
            return true;
        }
    return false;
}

// What one summarised column's loops give per slot (a group, or a code of
// the keys' tuples): pandas' compensated sum, the count of its numbers (of
// ints: the rows), its int sum, its least and greatest numbers (`*_held`:
// whether a slot has one).
struct Accumulated {
    const Values *v = nullptr;
    bool kahan = false, count = false, isum = false, min = false, max = false, first = false, last = false;
    bool wide = false;  // the exact sums of ints, for totals past what int64 (sums) or float64 (means) hold
    std::vector<double> sums, compensations;
    std::vector<int64_t> held, int_sums;
    std::vector<__int128> wide_sums;
    std::vector<double> least, most;  // int64 values kept in their bits
    std::vector<uint8_t> least_held, most_held;
    std::vector<uint64_t> firsts, lasts;  // each slot's first and last number, of uint64 ids
    std::vector<uint8_t> first_held, last_held;
    // the largest size of the numbers summed (as floats; as ints, for each
    // loop), for the bounds on totals
    double largest = 0;
    uint64_t largest_summed = 0, largest_averaged = 0;
    // the rows come in group order and the column holds no NaN: pandas sums
    // and takes extremes with numpy's reductions of each group's run of rows
    bool in_order = false;
    bool unsure = false;  // an extreme such a reduction gives either zero of
};

inline uint64_t size_of(int64_t v) { return v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v; }

// pandas' compensated sum, row by row: y = v - c; t = s + y; c = t - s - y;
// s = t. (pandas makes a NaN compensation 0: within the bound on totals the
// caller checks after, no compensation is NaN.)
template <class C, class T>
void compensated_sums(const T *__restrict v, const C *__restrict group, size_t n, Accumulated &a) {
    double *__restrict sums = a.sums.data(), *__restrict compensations = a.compensations.data();
    double largest = 0;
    uint64_t largest_int = 0;
    for (size_t i = 0; i < n; ++i) {
        double x = (double)v[i];
        if (x != x) continue;
        C g = group[i];
        double sum = sums[g], y = x - compensations[g], t = sum + y;
        compensations[g] = t - sum - y;
        sums[g] = t;
        if constexpr (std::is_same_v<T, double>) largest = std::max(largest, std::fabs(x));
        else largest_int = std::max(largest_int, size_of(v[i]));
    }
    a.largest = largest;
    a.largest_averaged = largest_int;
}

// numpy's pairwise sum of n values, as its reduction loop adds them: runs
// of fewer than 8 one by one, of up to 128 in 8 interleaved sums, longer ones
// halved (at a multiple of 8).
template <class T>
double pairwise_sum(const T *a, size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (size_t i = 0; i < n; ++i) res += (double)a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = (double)a[j];
        size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += (double)a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += (double)a[i];
        return res;
    }
    size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// Each slot's sum as numpy's add.reduceat gives it for the slot's run of
// rows [starts[s], starts[s + 1]): its first value, plus the pairwise sum of
// the others.
template <class T>
void run_sums(const T *v, const std::vector<size_t> &starts, Accumulated &a) {
    double largest = 0;
    uint64_t largest_int = 0;
    for (size_t s = 0; s + 1 < starts.size(); ++s) {
        size_t b = starts[s], e = starts[s + 1];
        if (b == e) continue;
        a.sums[s] = e - b == 1 ? (double)v[b] : (double)v[b] + pairwise_sum(v + b + 1, e - b - 1);
        for (size_t i = b; i < e; ++i) {
            if constexpr (std::is_same_v<T, double>) largest = std::max(largest, std::fabs(v[i]));
            else largest_int = std::max(largest_int, size_of(v[i]));
        }
    }
    a.largest = largest;
    a.largest_averaged = largest_int;
}

// Whether a float column holds a NaN.
bool holds_nan(const double *__restrict v, size_t n) {
    bool nan = false;
    size_t i = 0;
    for (; i + 64 <= n && !nan; i += 64)
        for (size_t k = 0; k < 64; ++k) nan |= v[i + k] != v[i + k];
    for (; i < n; ++i) nan |= v[i] != v[i];
    return nan;
}

// Whether a zero the slots' extremes are is also met with the other sign in
// the slot's run of rows (which of them numpy's vector loops give is theirs).
void find_unsure_zeros(const double *v, const std::vector<size_t> &starts, const std::vector<double> &best,
                       Accumulated &a) {
    for (size_t s = 0; s + 1 < starts.size(); ++s) {
        if (starts[s] == starts[s + 1] || best[s] != 0) continue;
        bool negative = false, positive = false;
        for (size_t i = starts[s]; i < starts[s + 1]; ++i)
            if (v[i] == 0) (std::signbit(v[i]) ? negative : positive) = true;
        a.unsure = a.unsure || (negative && positive);
    }
}

template <class C, class T>
void count_numbers(const T *__restrict v, const C *__restrict group, size_t n, int64_t *__restrict held) {
    for (size_t i = 0; i < n; ++i) held[group[i]] += v[i] == v[i];
}

// (wrapping: the caller declines totals that may pass int64)
template <class C>
void sum_ints(const int64_t *__restrict v, const C *__restrict group, size_t n, Accumulated &a) {
    int64_t *__restrict sums = a.int_sums.data();
    uint64_t largest = 0;
    for (size_t i = 0; i < n; ++i) {
        sums[group[i]] = (int64_t)((uint64_t)sums[group[i]] + (uint64_t)v[i]);
        largest = std::max(largest, size_of(v[i]));
    }
    a.largest_summed = largest;
}

template <class C>
void wide_sums(const int64_t *__restrict v, const C *__restrict group, size_t n, __int128 *__restrict sums) {
    for (size_t i = 0; i < n; ++i) sums[group[i]] += v[i];
}

// The exact sums of uint64 values but the blank rows' (a total of fewer than
// 2**32 rows stays within 96 bits).
template <class C>
void uint_sums(const uint64_t *__restrict v, const uint8_t *__restrict blank, const C *__restrict group, size_t n,
               __int128 *__restrict sums) {
    if (!blank) {
        for (size_t i = 0; i < n; ++i) sums[group[i]] += v[i];
        return;
    }
    for (size_t i = 0; i < n; ++i) sums[group[i]] += blank[i] ? 0 : v[i];
}

// Each slot's count of rows that are not blank.
template <class C>
void count_present(const uint8_t *__restrict blank, const C *__restrict group, size_t n, int64_t *__restrict held) {
    if (!blank) {
        for (size_t i = 0; i < n; ++i) ++held[group[i]];
        return;
    }
    for (size_t i = 0; i < n; ++i) held[group[i]] += !blank[i];
}

// The least (or greatest) number of each slot: the first of equals met wins,
// as in pandas' loop (-0.0 beside 0.0).
// (`blank`: a byte per row, nonzero where the row is blank, or null)
template <bool Max, class C, class T>
void extremes(const T *__restrict v, const C *__restrict group, size_t n, size_t slots, double *out, uint8_t *held,
              const uint8_t *__restrict blank = nullptr) {
    std::vector<T> best(slots);
    if constexpr (std::is_same_v<T, double>)
        std::fill(best.begin(), best.end(), Max ? -INFINITY : INFINITY);
    else
        std::fill(best.begin(), best.end(), Max ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max());
    auto take = [&](size_t i) {
        T x = v[i];
        if (x != x) return;
        C g = group[i];
        held[g] = 1;
        if (Max ? x > best[g] : x < best[g]) best[g] = x;
    };
    if (blank) {
        for (size_t i = 0; i < n; ++i)
            if (!blank[i]) take(i);
    } else {
        for (size_t i = 0; i < n; ++i) take(i);
    }
    std::memcpy(out, best.data(), slots * sizeof(T));
}

// Each slot's first (or last) uint64 value of a row that is not blank.
template <bool Last, class C>
void ends(const uint64_t *__restrict v, const uint8_t *__restrict blank, const C *__restrict group, size_t n,
          uint64_t *__restrict out, uint8_t *__restrict held) {
    for (size_t k = 0; k < n; ++k) {
        size_t i = Last ? n - 1 - k : k;
        if ((blank && blank[i]) || held[group[i]]) continue;
        held[group[i]] = 1;
        out[group[i]] = v[i];
    }
}

// One loop of the second pass: a column's sums, counts, extremes or ends.
struct Job {
    Accumulated *a;
    enum { kahan, count, isum, wide, min, max, first, last } what;
    int cost;
};

template <class C>
void run_job(const Job &job, const C *group, size_t n, size_t slots, const std::vector<size_t> &starts) {
    Accumulated &a = *job.a;
    const double *floats = (const double *)a.v->data;
    const int64_t *ints = (const int64_t *)a.v->data;
    const uint64_t *uints = (const uint64_t *)a.v->data;
    switch (job.what) {
        case Job::kahan:  // (pandas' mean of ints: of their floats)
            if (a.in_order && a.v->is_int) run_sums(ints, starts, a);
            else if (a.in_order) run_sums(floats, starts, a);
            else if (a.v->is_int) compensated_sums(ints, group, n, a);
            else compensated_sums(floats, group, n, a);
            return;
        case Job::count:
            if (a.v->is_uint) count_present(a.v->blank, group, n, a.held.data());
            else if (a.v->is_int) count_numbers(ints, group, n, a.held.data());
            else count_numbers(floats, group, n, a.held.data());
            return;
        case Job::isum: sum_ints(ints, group, n, a); return;
        case Job::wide:
            if (a.v->is_uint) uint_sums(uints, a.v->blank, group, n, a.wide_sums.data());
            else wide_sums(ints, group, n, a.wide_sums.data());
            return;
        case Job::min:
            if (a.v->is_uint) extremes<false>(uints, group, n, slots, a.least.data(), a.least_held.data(), a.v->blank);
            else if (a.v->is_int) extremes<false>(ints, group, n, slots, a.least.data(), a.least_held.data());
            else extremes<false>(floats, group, n, slots, a.least.data(), a.least_held.data());
            if (a.in_order && !a.v->is_int && !a.v->is_uint) find_unsure_zeros(floats, starts, a.least, a);
            return;
        case Job::max:
            if (a.v->is_uint) extremes<true>(uints, group, n, slots, a.most.data(), a.most_held.data(), a.v->blank);
            else if (a.v->is_int) extremes<true>(ints, group, n, slots, a.most.data(), a.most_held.data());
            else extremes<true>(floats, group, n, slots, a.most.data(), a.most_held.data());
            if (a.in_order && !a.v->is_int && !a.v->is_uint) find_unsure_zeros(floats, starts, a.most, a);
            return;
        case Job::first: ends<false>(uints, a.v->blank, group, n, a.firsts.data(), a.first_held.data()); return;
        case Job::last: ends<true>(uints, a.v->blank, group, n, a.lasts.data(), a.last_held.data()); return;
    }
}

// Whether the rows' slots never go down.
template <class C>
bool in_group_order(const C *group, size_t n) {
    uint32_t down = 0;
    size_t i = 1;
    for (; i + 64 <= n && !down; i += 64)
        for (size_t k = 0; k < 64; ++k) down |= group[i + k] < group[i + k - 1];
    for (; i < n; ++i) down |= group[i] < group[i - 1];
    return !down;
}

// The second pass: every column's loops over the rows' slots, each loop on a
// thread of its own (the longest first). `by_runs`: pandas reduces groups
// whose rows come in group order as numpy's reduceat does.
template <class C>
void summarise(const C *group, size_t n, size_t slots, std::vector<Accumulated> &accumulated, bool by_runs) {
    std::vector<size_t> starts;  // of each slot's run of rows, then n
    if (by_runs && in_group_order(group, n)) {
        for (size_t s = 0; s < slots; ++s) starts.push_back((size_t)(std::lower_bound(group, group + n, (C)s) - group));
        starts.push_back(n);
        for (Accumulated &a : accumulated)
            a.in_order = (a.kahan || a.min || a.max) &&
                         (a.v->is_int || a.v->is_uint || !holds_nan((const double *)a.v->data, n));
    }
    std::vector<Job> jobs;
    for (Accumulated &a : accumulated) {
        if (a.kahan) {
            a.sums.assign(slots, 0);
            a.compensations.assign(slots, 0);
            jobs.push_back({&a, Job::kahan, 3});
        }
        if (a.count) {
            a.held.assign(slots, 0);
            jobs.push_back({&a, Job::count, 1});
        }
        if (a.isum) {
            a.int_sums.assign(slots, 0);
            jobs.push_back({&a, Job::isum, 1});
        }
        if (a.wide) {
            a.wide_sums.assign(slots, 0);
            jobs.push_back({&a, Job::wide, 1});
        }
        for (bool max : {false, true}) {
            if (!(max ? a.max : a.min)) continue;
            (max ? a.most : a.least).assign(slots, 0);
            (max ? a.most_held : a.least_held).assign(slots, 0);
            jobs.push_back({&a, max ? Job::max : Job::min, 2});
        }
        for (bool last : {false, true}) {
            if (!(last ? a.last : a.first)) continue;
            (last ? a.lasts : a.firsts).assign(slots, 0);
            (last ? a.last_held : a.first_held).assign(slots, 0);
            jobs.push_back({&a, last ? Job::last : Job::first, 1});
        }
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job &a, const Job &b) { return a.cost > b.cost; });
    std::atomic<size_t> next{0};
    kit::on_threads(std::min(jobs.size(), std::max<size_t>(1, kit::data_threads())), [&](size_t) {
        for (size_t j; (j = next++) < jobs.size();) run_job(jobs[j], group, n, slots, starts);
    });
}

// Both passes with the codes the keys' tuples have in their sorted order (the
// dynamic key's texts those of its `all`): the slots are those codes, each
// group's the code it met. False where a range meets a text not in `all`.
template <class C>
bool group_by_shared_codes(const Plan &plan, size_t n, std::vector<Accumulated> &accumulated,
                           std::vector<uint32_t> &slot_of, std::vector<uint32_t> &group_rows) {
    std::unique_ptr<C[]> codes(new C[n]);
    std::vector<Piece> pieces = pieces_for(n);
    if (!code_rows_shared(plan, codes.get(), pieces)) return false;
    for (uint32_t code = 0; code < plan.space; ++code)
        for (const Piece &p : pieces)
            if (p.rows[code] != kNone) {
                slot_of.push_back(code);
                group_rows.push_back(p.rows[code]);
                break;
            }
    summarise(codes.get(), n, plan.space, accumulated, plan.by_runs);
    return true;
}

// Both passes with each range's own codes, numbered into groups in between:
// false where the codes pass what C holds (`wider`) or the groups are too
// many.
template <class C>
bool group_by_local_codes(Plan &plan, size_t n, std::vector<Accumulated> &accumulated, std::vector<uint32_t> &slot_of,
                          std::vector<uint32_t> &group_rows, bool *wider) {
    std::unique_ptr<C[]> codes(new C[n]);
    std::vector<Piece> pieces = pieces_for(n);
    if (!code_rows_local(plan, codes.get(), pieces)) {
        *wider = true;
        return false;
    }
    std::vector<std::vector<uint32_t>> maps;
    if (!number_groups(plan, pieces, maps, group_rows)) return false;
    if (group_rows.size() > (size_t)std::numeric_limits<C>::max() + 1) {  // (the ranges' codes fit, not all groups)
        *wider = true;
        return false;
    }
    kit::on_threads(pieces.size(), [&](size_t p) {
        const uint32_t *map = maps[p].data();
        C *c = codes.get();
        for (size_t i = pieces[p].begin; i < pieces[p].end; ++i) c[i] = (C)map[c[i]];
    });
    slot_of.resize(group_rows.size());
    std::iota(slot_of.begin(), slot_of.end(), 0u);
    summarise(codes.get(), n, group_rows.size(), accumulated, plan.by_runs);
    return true;
}

// Both passes: `slot_of` each group's slot in the accumulators, `group_rows`
// a row of each; false where the native loops do not cover the keys.
bool group_rows_natively(Plan &plan, size_t n, std::vector<Accumulated> &accumulated, std::vector<uint32_t> &slot_of,
                         std::vector<uint32_t> &group_rows) {
    // the rows looked at first: the first ones, and some spread over the rest
    auto some_rows = [&](auto &&f) {
        f(0, std::min(n, kSampleRows));
        for (size_t row = kSampleRows; row < n; row += std::max<size_t>(1, n / kSampleRows)) f(row, row + 1);
    };
    // the keys' codes: ints by the range of the rows looked at (else of all
    // rows), every text of a text key past the first numbered once, the first
    // one's texts by those of the rows looked at
    for (size_t key = 0; key < plan.keys.size(); ++key) {
        Key &k = plan.keys[key];
        if (!k.texts()) {
            int64_t low = INT64_MAX, high = INT64_MIN;
            with_ints(k, [&](auto *v) {
                some_rows([&](size_t b, size_t e) {
                    int64_t l, h;
                    int_extremes(v + b, e - b, &l, &h);
                    low = std::min(low, l);
                    high = std::max(high, h);
                });
            });
            k.sampled = (uint64_t)high - (uint64_t)low < kDirectRange;
            if (k.sampled) {
                k.low = low;
                k.radix = (uint32_t)((uint64_t)high - (uint64_t)low) + 1;
            } else if (!code_ints(k, n)) {
                return false;
            }
        } else if (plan.dynamic < 0) {
            plan.dynamic = (int)key;
        } else {
            code_texts(k, n);
        }
    }
    size_t sampled = 0;  // texts of the dynamic key in the rows looked at
    if (plan.dynamic >= 0) {
        Key &k = plan.keys[plan.dynamic];
        auto add = [&](size_t, const char *p, uint32_t size, uint64_t head) {
            if (p) k.all.id_of(p, size, head, text_hash(p, size, head));
        };
        some_rows([&](size_t b, size_t e) { each_text(k, b, e, add); });
        k.all.spread();
        rank_all(k, true);
        sampled = k.all.texts.size();
    }
    auto shared_codes = [&] {
        if (!stride(plan, true) || (plan.dynamic >= 0 && plan.space > kMostSlots)) return false;
        return plan.space <= 256     ? group_by_shared_codes<uint8_t>(plan, n, accumulated, slot_of, group_rows)
               : plan.space <= 65536 ? group_by_shared_codes<uint16_t>(plan, n, accumulated, slot_of, group_rows)
                                     : group_by_shared_codes<uint32_t>(plan, n, accumulated, slot_of, group_rows);
    };
    if (shared_codes()) return true;
    // an int past the range looked at, or a text not among those: every
    // int key by the range of all its rows
    bool widened = false;
    for (Key &k : plan.keys)
        if (k.sampled) {
            if (!code_ints(k, n)) return false;
            k.sampled = false;
            widened = true;
        }
    if (plan.dynamic < 0) return widened && shared_codes();
    // texts past those of the rows looked at: each range numbers its own
    slot_of.clear();
    group_rows.clear();
    Key &k = plan.keys[plan.dynamic];
    k.all = TextTable();
    if (!stride(plan, false)) return false;
    uint64_t space = plan.space * 2 * sampled;
    for (int width = space <= 256 ? 1 : space <= 65536 ? 2 : 4;; width *= 2) {
        bool wider = false;
        bool done = width == 1   ? group_by_local_codes<uint8_t>(plan, n, accumulated, slot_of, group_rows, &wider)
                    : width == 2 ? group_by_local_codes<uint16_t>(plan, n, accumulated, slot_of, group_rows, &wider)
                                 : group_by_local_codes<uint32_t>(plan, n, accumulated, slot_of, group_rows, &wider);
        if (done || !wider || width == 4) return done;
        slot_of.clear();
        group_rows.clear();
        k.all = TextTable();
    }
}

}  // namespace

bool group_key_in_place(nb::handle col) {
    nb::object pd = kit::import("pandas"), np = kit::import("numpy");
    if (col.type().ptr() != pd.attr("Series").ptr()) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (kit::is_instance(dtype, np.attr("dtype"))) {
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        return kit::text_is(kind, "i") || (kit::text_is(kind, "u") && nb::cast<int>(dtype.attr("itemsize")) < 8);
    }
    return kit::is_instance(dtype, pd.attr("StringDtype")) && kit::text_is(nb::getattr(dtype, "storage"), "pyarrow");
}

bool uint64_past_int64(nb::handle col) {
    kit::MaskedUints uints;
    if (!kit::uint64_ids(col, &uints)) return false;
    const uint64_t *v = uints.values;
    const uint8_t *blank = uints.blank;
    size_t n = uints.size;
    bool past = false;
    nb::gil_scoped_release release;
    for (size_t i = 0; i < n && !past; i += 4096) {
        size_t e = std::min(n, i + 4096);
        if (blank)
            for (size_t j = i; j < e; ++j) past |= v[j] > (uint64_t)INT64_MAX && !blank[j];
        else
            for (size_t j = i; j < e; ++j) past |= v[j] > (uint64_t)INT64_MAX;
    }
    return past;
}

int total_may_pass_natively(nb::handle col, int bits) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    kit::MaskedInts ints;
    if (!kit::text_is(kit::str(dtype), "int64") && !kit::text_is(kit::str(dtype), "Int64")) return -1;
    if (!kit::int64_values(col, &ints)) return -1;
    size_t n = ints.size, pieces = pieces_of(n);
    std::vector<uint64_t> sizes(pieces, 0);
    std::vector<uint8_t> held(pieces, 0);
    {
        nb::gil_scoped_release release;
        kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
            int64_t low = INT64_MAX, high = INT64_MIN;
            bool any = false;
            if (!ints.blank) {
                int_extremes(ints.values + begin, end - begin, &low, &high);
                any = end > begin;
            } else {
                for (size_t i = begin; i < end; ++i) {
                    if (ints.blank[i]) continue;
                    any = true;
                    low = std::min(low, ints.values[i]);
                    high = std::max(high, ints.values[i]);
                }
            }
            held[piece] = any;
            if (any) sizes[piece] = std::max(size_of(low), size_of(high));
        });
    }
    if (std::find(held.begin(), held.end(), 1) == held.end()) return 0;
    unsigned __int128 bound = (unsigned __int128)*std::max_element(sizes.begin(), sizes.end()) * n;
    return bound >= (unsigned __int128)1 << bits;
}

nb::object group_summaries_natively(nb::handle frame, nb::handle keys, nb::handle aggregations) {
    nb::object pd = kit::import("pandas");
    if (frame.type().ptr() != pd.attr("DataFrame").ptr()) return {};
    if (!kit::truthy(nb::getattr(nb::getattr(frame, KIT_NAME("columns")), "is_unique"))) return {};
    size_t n = nb::cast<size_t>(nb::getattr(frame, KIT_NAME("shape"))[0]);
    if (n == 0 || n >= UINT32_MAX) return {};
    // the keys, read in place
    Plan plan;
    std::vector<nb::object> key_columns;
    for (nb::handle label : keys) {
        nb::object col = frame[label];
        if (col.type().ptr() != pd.attr("Series").ptr()) return {};
        plan.keys.emplace_back();
        if (!open_key(col, n, plan.keys.back())) return {};
        key_columns.push_back(col);
    }
    // the summaries asked for, each of a column read in place
    std::vector<std::pair<Agg, size_t>> asked;  // the summary and its column's place
    std::vector<Values> columns;
    for (auto [label, aggs] : nb::borrow<nb::dict>(aggregations)) {
        if (kit::contains(keys, label)) return {};
        Values v;
        if (!open_values(frame[label], v) || v.n != n) return {};
        for (nb::handle name : aggs) {
            Agg agg;
            if (!agg_of(name, &agg)) return {};
            if (!v.is_uint && (agg == Agg::first || agg == Agg::last)) return {};
            asked.emplace_back(agg, columns.size());
        }
        columns.push_back(std::move(v));
    }
    std::vector<Accumulated> accumulated(columns.size());
    for (size_t at = 0; at < columns.size(); ++at) accumulated[at].v = &columns[at];
    for (auto [agg, at] : asked) {
        Accumulated &a = accumulated[at];
        bool is_int = columns[at].is_int;
        if (columns[at].is_uint) {  // exact sums and counts; means from them
            a.count |= agg == Agg::count || agg == Agg::mean;
            a.wide |= agg == Agg::sum || agg == Agg::mean;
            a.min |= agg == Agg::min;
            a.max |= agg == Agg::max;
            a.first |= agg == Agg::first;
            a.last |= agg == Agg::last;
            continue;
        }
        a.kahan |= agg == Agg::mean || (agg == Agg::sum && !is_int);
        a.isum |= agg == Agg::sum && is_int;
        a.count |= agg == Agg::count || agg == Agg::mean;
        a.min |= agg == Agg::min;
        a.max |= agg == Agg::max;
        a.wide |= is_int && (agg == Agg::sum || agg == Agg::mean);
    }

    // (pandas 3.1 took up numpy's reduceat for groups whose rows come in order)
    static const bool by_runs =
        nb::hasattr(kit::import("pandas.core.groupby.ops").attr("BaseGrouper"), "_reduceat_aggregate");
    plan.by_runs = by_runs;
    std::vector<uint32_t> slot_of, group_rows;
    bool grouped;
    {
        nb::gil_scoped_release release;
        grouped = group_rows_natively(plan, n, accumulated, slot_of, group_rows);
    }
    if (!grouped) return {};
    // an infinite value, or a total that may pass float64's range, takes
    // pandas' own rules on it; int totals that may pass int64 (sums) or
    // 2**53 (means) are the exact ones: the language's ints, and the exact
    // quotients of the means (floats where floats hold every one)
    auto may_pass = [n](uint64_t largest, int bits) {
        return (unsigned __int128)largest * n >= (unsigned __int128)1 << bits;
    };
    for (const Accumulated &a : accumulated) {
        if (a.kahan && !a.v->is_int && !(a.largest * (double)n < kLargestTotal)) return {};
        if (a.unsure) return {};
    }
    auto exact_sums = [&](const Accumulated &a) { return a.v->is_int && a.isum && may_pass(a.largest_summed, 63); };
    auto exact_means = [&](const Accumulated &a) { return a.v->is_int && a.kahan && may_pass(a.largest_averaged, 53); };

    size_t groups = group_rows.size();
    nb::dict out;
    for (size_t k = 0; k < asked.size(); ++k) {
        auto [agg, at] = asked[k];
        const Accumulated &a = accumulated[at];
        if ((agg == Agg::sum && exact_sums(a)) || (agg == Agg::mean && exact_means(a))) {
            nb::object fraction = kit::import("fractions").attr("Fraction");
            nb::list exact;
            for (size_t g = 0; g < groups; ++g) {
                nb::object total = int128_object(a.wide_sums[slot_of[g]]);
                exact.append(agg == Agg::sum ? total : fraction(total, a.held[slot_of[g]]));  // (no group is empty)
            }
            nb::object values = pd.attr("array")(exact, "dtype"_a = "object");
            out[nb::int_(k)] = agg == Agg::sum ? values : nb::object(kit::exact_quotients(pd.attr("Series")(values), 0).attr("array"));
            continue;
        }
        if (columns[at].is_uint && agg != Agg::count) {
            // the language's ints, as the plain view holds them (a group of
            // blanks only: a sum of 0, no least, greatest or mean, a first
            // and last None as pandas' of objects), the means as the exact
            // quotients the caller writes
            const std::vector<double> &best = agg == Agg::min ? a.least : a.most;
            const std::vector<uint8_t> &held = agg == Agg::min ? a.least_held : a.most_held;
            bool end = agg == Agg::first || agg == Agg::last;
            const std::vector<uint64_t> &ends = agg == Agg::first ? a.firsts : a.lasts;
            const std::vector<uint8_t> &end_held = agg == Agg::first ? a.first_held : a.last_held;
            nb::object fraction = kit::import("fractions").attr("Fraction"), nan = kit::import("numpy").attr("nan");
            nb::list cells;
            for (size_t g = 0; g < groups; ++g) {
                uint32_t slot = slot_of[g];
                if (agg == Agg::sum) {
                    cells.append(int128_object(a.wide_sums[slot]));
                } else if (agg == Agg::mean) {
                    nb::object total = int128_object(a.wide_sums[slot]);
                    cells.append(a.held[slot] ? fraction(total, nb::int_(a.held[slot])) : nan);
                } else if (end) {
                    cells.append(end_held[slot] ? nb::steal(PyLong_FromUnsignedLongLong(ends[slot])) : nb::none());
                } else if (!held[slot]) {
                    cells.append(nan);
                } else {
                    uint64_t v;
                    std::memcpy(&v, &best[slot], 8);
                    cells.append(nb::steal(PyLong_FromUnsignedLongLong(v)));
                }
            }
            out[nb::int_(k)] = pd.attr("array")(cells, "dtype"_a = "object");
            continue;
        }
        bool ints = columns[at].is_int && agg != Agg::mean;
        void *data;
        out[nb::int_(k)] = kit::new_array(groups, agg == Agg::count || ints ? "int64" : "float64", &data);
        auto *f = (double *)data;
        auto *i = (int64_t *)data;
        for (size_t g = 0; g < groups; ++g) {
            uint32_t at = slot_of[g];
            switch (agg) {
                case Agg::sum:
                    if (ints) i[g] = a.int_sums[at];
                    else f[g] = a.sums[at];
                    break;
                case Agg::mean: f[g] = a.held[at] ? a.sums[at] / (double)a.held[at] : NAN; break;
                case Agg::count: i[g] = a.held[at]; break;
                case Agg::min:
                case Agg::max: {
                    const std::vector<double> &best = agg == Agg::min ? a.least : a.most;
                    const std::vector<uint8_t> &held = agg == Agg::min ? a.least_held : a.most_held;
                    if (ints) std::memcpy(&i[g], &best[at], 8);  // every int group holds a number
                    else f[g] = held[at] ? best[at] : NAN;
                    break;
                }
                case Agg::first:
                case Agg::last: break;  // (of uint64 ids only, above)
            }
        }
    }
    // the keys of each group, read from a row of it, in the kind the keys'
    // plain columns hold
    void *rows_data;
    nb::object rows = kit::new_array(groups, "int64", &rows_data);
    std::copy(group_rows.begin(), group_rows.end(), (int64_t *)rows_data);
    nb::list levels;
    for (nb::handle col : key_columns)
        levels.append(nb::getattr(kit::plain_column(col.attr("take")(rows)), KIT_NAME("array")));
    nb::object index = nb::len(keys) == 1
                           ? nb::object(pd.attr("Index")(levels[0], "name"_a = nb::borrow(keys)[0]))
                           : nb::object(pd.attr("MultiIndex").attr("from_arrays")(levels, "names"_a = nb::list(keys)));
    return pd.attr("DataFrame")(out, "index"_a = index);
}

}  // namespace kvt::wrangle
