// GROUP_BY's sums, means, counts, minimums and maximums of float64 and int64
// columns, grouped by int64 keys of a narrow range and by texts pandas keeps
// in Arrow, natively. The summary is pandas' own to the bit: the groups in its
// order (each key's values sorted, a blank key last, the keys' tuples in that
// order), each summary computed as its group loops compute it, row by row
// (float sums and means with the same compensated sum; a sum of no number is
// 0, a mean, minimum or maximum of none NaN). Anything else (other kinds,
// infinite values, too many groups) is left to pandas: an invalid object.
// Keys and values are read in place with the GIL held; the loops run without it.
#include "native/wrangle/wrangle.h"

#include "kit/columns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

namespace kvt::wrangle {

namespace {

// An int64 key's values past this range (max - min) go to pandas: the codes
// come from a table as long as the range.
constexpr uint64_t kIntKeyRange = 1u << 22;
// Float totals that may reach this go to pandas, whose sums past float64's
// range follow rules of their own.
constexpr double kLargestTotal = 1e300;
// Rows a thread takes at least.
constexpr size_t kRowsPerThread = 1 << 18;
// The product of the keys' counts of values past this goes to pandas.
constexpr uint64_t kMostCombinations = 1u << 22;

// One key's code of each row, codes in the key's sorted order, a blank last:
// of ints, rank[value - low]; of texts, ranked[piece][ids[row]] (each range
// of rows numbers its texts on its own).
struct KeyCodes {
    uint32_t count = 0;  // of codes, the blank's included
    const int64_t *values = nullptr;
    int64_t low = 0;
    std::vector<uint32_t> rank;
    std::unique_ptr<uint32_t[]> ids;
    std::vector<std::vector<uint32_t>> ranked;

    // g[i] = code (first) or g[i] * count + code, over the piece's rows
    void combine(size_t piece, size_t begin, size_t end, uint32_t *g, bool first) const {
        if (values) {
            const uint32_t *r = rank.data();
            const uint64_t base = (uint64_t)low;
            if (first)
                for (size_t i = begin; i < end; ++i) g[i] = r[(uint64_t)values[i] - base];
            else
                for (size_t i = begin; i < end; ++i) g[i] = g[i] * count + r[(uint64_t)values[i] - base];
            return;
        }
        const uint32_t *r = ranked[piece].data(), *id = ids.get();
        if (first)
            for (size_t i = begin; i < end; ++i) g[i] = r[id[i]];
        else
            for (size_t i = begin; i < end; ++i) g[i] = g[i] * count + r[id[i]];
    }
};

// A contiguous numpy buffer of 8-byte values ('d' float64 or 'l'/'q' int64).
struct Values {
    nb::object owner;
    const void *data = nullptr;
    size_t n = 0;
    bool is_int = false;
};

bool open_values(nb::handle col, Values &out) {
    nb::object pd = kit::import("pandas"), np = kit::import("numpy");
    if (col.type().ptr() != pd.attr("Series").ptr()) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!kit::is_instance(dtype, np.attr("dtype")) || nb::cast<int>(dtype.attr("itemsize")) != 8) return false;
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    if (!kit::text_is(kind, "f") && !kit::text_is(kind, "i")) return false;
    out.is_int = kit::text_is(kind, "i");
    out.owner = np.attr("ascontiguousarray")(col.attr("to_numpy")());
    Py_buffer view;
    if (PyObject_GetBuffer(out.owner.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    out.data = view.buf;
    out.n = (size_t)(view.len / 8);
    PyBuffer_Release(&view);  // `owner` keeps the memory
    return true;
}

size_t pieces_of(size_t n) { return std::max<size_t>(1, std::min(kit::data_threads(), n / kRowsPerThread)); }

bool int_codes(const int64_t *v, size_t n, KeyCodes &out) {
    if (n == 0) return false;
    size_t pieces = pieces_of(n);
    std::vector<int64_t> lows(pieces, INT64_MAX), highs(pieces, INT64_MIN);
    nb::gil_scoped_release release;
    kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
        int64_t low = INT64_MAX, high = INT64_MIN;
        for (size_t i = begin; i < end; ++i) {
            low = std::min(low, v[i]);
            high = std::max(high, v[i]);
        }
        lows[piece] = low;
        highs[piece] = high;
    });
    int64_t low = *std::min_element(lows.begin(), lows.end()), high = *std::max_element(highs.begin(), highs.end());
    uint64_t range = (uint64_t)high - (uint64_t)low;
    if (range >= kIntKeyRange) return false;
    // the values present, by range where the table is small, then merged
    size_t counted = range < (1u << 16) ? pieces : 1;
    std::vector<std::vector<uint8_t>> present(counted, std::vector<uint8_t>(range + 1, 0));
    kit::parallel_ranges(n, counted, 1, [&](size_t piece, size_t begin, size_t end) {
        uint8_t *p = present[piece].data();
        for (size_t i = begin; i < end; ++i) p[(uint64_t)v[i] - (uint64_t)low] = 1;
    });
    out.rank.assign(range + 1, 0);
    uint32_t next = 0;
    for (size_t r = 0; r <= range; ++r) {
        bool held = false;
        for (const auto &p : present) held = held || p[r];
        out.rank[r] = held ? next++ : 0;
    }
    out.count = next;
    out.values = v;
    out.low = low;
    return true;
}

// A text's first 8 bytes (zero-padded): of a text of at most 8 bytes, with
// its length, the text itself.
// `end`: the end of the memory the text lies in, which a whole word is read
// from where it holds one (a store of fewer bytes would stall the load).
inline uint64_t head_of(std::string_view s, const char *end) {
    uint64_t w = 0;
    if (s.empty()) return 0;
    if (end - s.data() >= 8) {
        std::memcpy(&w, s.data(), 8);
        return s.size() >= 8 ? w : w & ((uint64_t(1) << (8 * s.size())) - 1);
    }
    std::memcpy(&w, s.data(), std::min<size_t>(s.size(), 8));
    return w;
}

uint64_t text_hash(std::string_view s, uint64_t head) {
    uint64_t h = (0x9e3779b97f4a7c15ULL ^ s.size()) + head * 0xbf58476d1ce4e5b9ULL;
    for (size_t i = 8; i < s.size(); i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, s.data() + i, std::min<size_t>(s.size() - i, 8));
        h = (h ^ (h >> 31)) * 0x94d049bb133111ebULL + w;
    }
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
}

// The distinct texts of a range of rows, each row's text by its number among
// them from 1 on: number 0 stands for a blank, which no text finds.
struct TextTable {
    struct Slot {
        uint64_t hash = 0, head = 0;
        int32_t id = -1;
    };
    std::vector<std::string_view> seen{std::string_view()};
    std::vector<uint64_t> hashes{0}, heads{0};
    std::vector<Slot> slots = std::vector<Slot>(256);

    size_t place(std::string_view s, uint64_t h, uint64_t head) const {
        size_t mask = slots.size() - 1, at = h & mask;
        for (;; at = (at + 1) & mask) {
            const Slot &slot = slots[at];
            if (slot.id < 0) return at;
            if (slot.hash != h || slot.head != head) continue;
            const std::string_view &known = seen[(size_t)slot.id];
            if (known.size() == s.size() && (s.size() <= 8 || std::memcmp(known.data(), s.data(), s.size()) == 0))
                return at;
        }
    }
    uint32_t id_of(std::string_view s, uint64_t h, uint64_t head) {
        size_t at = place(s, h, head);
        if (slots[at].id >= 0) return (uint32_t)slots[at].id;
        uint32_t id = (uint32_t)seen.size();
        slots[at] = {h, head, (int32_t)id};
        seen.push_back(s);
        hashes.push_back(h);
        heads.push_back(head);
        if (seen.size() * 2 > slots.size()) {  // grow: every text seen placed again
            slots.assign(slots.size() * 4, Slot{});
            for (size_t k = 1; k < seen.size(); ++k)
                slots[place(seen[k], hashes[k], heads[k])] = {hashes[k], heads[k], (int32_t)k};
        }
        return id;
    }
};

// Texts kept in Arrow: codes by tables of the distinct texts (one per range
// of rows, on threads of their own, then merged), ranked in their byte order
// (the code points' order).
bool text_codes(nb::handle col, size_t n, KeyCodes &out) {
    std::vector<kit::ArrowTexts> chunks;
    if (!kit::arrow_chunks(col, &chunks)) return false;
    std::vector<size_t> starts{0};
    std::vector<const char *> data_end;  // of each chunk's texts
    for (const kit::ArrowTexts &c : chunks) {
        starts.push_back(starts.back() + c.length);
        data_end.push_back(c.length ? c.data + c.at(c.length) : c.data);
    }
    if (starts.back() != n) return false;
    size_t pieces = pieces_of(n);
    out.ids.reset(new uint32_t[n]);
    uint32_t *codes = out.ids.get();
    std::vector<TextTable> tables(pieces);
    std::vector<uint8_t> blanks(pieces, 0);
    bool blank = false;
    std::vector<std::string_view> texts;
    {
        nb::gil_scoped_release release;
        kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
            TextTable &t = tables[piece];
            size_t c = (size_t)(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
            for (size_t row = begin; row < end; ++row) {
                while (row >= starts[c + 1]) ++c;
                const kit::ArrowTexts &chunk = chunks[c];
                size_t i = row - starts[c];
                if (!chunk.valid(i)) {
                    codes[row] = 0;
                    blanks[piece] = 1;
                    continue;
                }
                std::string_view s(chunk.text(i), chunk.size(i));
                uint64_t head = head_of(s, data_end[c]);
                codes[row] = t.id_of(s, text_hash(s, head), head);
            }
        });
        // every range's texts numbered once, then ranked (a blank last)
        TextTable all;
        std::vector<std::vector<uint32_t>> to_all(pieces);
        for (size_t p = 0; p < pieces; ++p) {
            blank = blank || blanks[p];
            to_all[p].push_back(0);
            for (size_t k = 1; k < tables[p].seen.size(); ++k)
                to_all[p].push_back(all.id_of(tables[p].seen[k], tables[p].hashes[k], tables[p].heads[k]));
        }
        texts.assign(all.seen.begin() + 1, all.seen.end());
        std::vector<uint32_t> order(texts.size()), rank(texts.size() + 1);
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
        for (uint32_t r = 0; r < order.size(); ++r) rank[order[r] + 1] = r;
        rank[0] = (uint32_t)texts.size();
        for (auto &ids : to_all)
            for (auto &id : ids) id = rank[id];
        out.ranked = std::move(to_all);
    }
    out.count = (uint32_t)texts.size() + (blank ? 1 : 0);
    return true;
}

enum class Agg { sum, mean, count, min, max };

bool agg_of(nb::handle name, Agg *out) {
    static const std::pair<const char *, Agg> known[] = {
        {"sum", Agg::sum}, {"mean", Agg::mean}, {"count", Agg::count}, {"min", Agg::min}, {"max", Agg::max}};
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const auto &[text, agg] : known)
        if (kit::text_is(name, text)) {
            *out = agg;
            return true;
        }
    return false;
}

// pandas' compensated sum of one group's numbers, row by row.
struct Kahan {
    double sum = 0, compensation = 0;
    void add(double v) {
        double y = v - compensation, t = sum + y;
        compensation = t - sum - y;
        if (!std::isfinite(compensation)) compensation = 0;
        sum = t;
    }
};

template <class T>
void summarise(Agg agg, const T *v, const uint32_t *group, size_t n, size_t groups, void *out) {
    if constexpr (std::is_same_v<T, double>) {
        if (agg == Agg::sum || agg == Agg::mean) {
            std::vector<Kahan> k(groups);
            std::vector<int64_t> held(groups, 0);
            for (size_t i = 0; i < n; ++i)
                if (v[i] == v[i]) {
                    k[group[i]].add(v[i]);
                    ++held[group[i]];
                }
            auto *o = (double *)out;
            for (size_t g = 0; g < groups; ++g)
                o[g] = agg == Agg::sum ? k[g].sum : held[g] ? k[g].sum / (double)held[g] : NAN;
            return;
        }
    } else {
        if (agg == Agg::sum) {  // only totals within int64 reach here
            auto *o = (int64_t *)out;
            std::fill(o, o + groups, 0);
            for (size_t i = 0; i < n; ++i) o[group[i]] = (int64_t)((uint64_t)o[group[i]] + (uint64_t)v[i]);
            return;
        }
        if (agg == Agg::mean) {  // as float64 values
            std::vector<Kahan> k(groups);
            std::vector<int64_t> held(groups, 0);
            for (size_t i = 0; i < n; ++i) {
                k[group[i]].add((double)v[i]);
                ++held[group[i]];
            }
            auto *o = (double *)out;
            for (size_t g = 0; g < groups; ++g) o[g] = held[g] ? k[g].sum / (double)held[g] : NAN;
            return;
        }
    }
    if (agg == Agg::count) {
        auto *o = (int64_t *)out;
        std::fill(o, o + groups, 0);
        for (size_t i = 0; i < n; ++i) o[group[i]] += v[i] == v[i];
        return;
    }
    // minimum or maximum: from the far end, the first value past it wins
    bool max = agg == Agg::max;
    std::vector<T> best(groups);
    std::vector<uint8_t> held(groups, 0);
    if constexpr (std::is_same_v<T, double>)
        std::fill(best.begin(), best.end(), max ? -INFINITY : INFINITY);
    else
        std::fill(best.begin(), best.end(), max ? -INT64_MAX : INT64_MAX);
    for (size_t i = 0; i < n; ++i) {
        if (v[i] != v[i]) continue;
        uint32_t g = group[i];
        held[g] = 1;
        if (max ? v[i] > best[g] : v[i] < best[g]) best[g] = v[i];
    }
    auto *o = (T *)out;
    for (size_t g = 0; g < groups; ++g) {
        if constexpr (std::is_same_v<T, double>)
            o[g] = held[g] ? best[g] : NAN;
        else
            o[g] = best[g];
    }
}

}  // namespace

nb::object group_summaries_natively(nb::handle frame, nb::handle keys, nb::handle aggregations) {
    nb::object pd = kit::import("pandas");
    if (frame.type().ptr() != pd.attr("DataFrame").ptr()) return {};
    if (!kit::truthy(nb::getattr(nb::getattr(frame, KIT_NAME("columns")), "is_unique"))) return {};
    size_t n = nb::cast<size_t>(nb::getattr(frame, KIT_NAME("shape"))[0]);
    if (n == 0 || n >= UINT32_MAX) return {};
    // the keys' codes
    std::vector<KeyCodes> codes;
    std::vector<nb::object> key_columns;
    for (nb::handle label : keys) {
        nb::object col = frame[label];
        if (col.type().ptr() != pd.attr("Series").ptr()) return {};
        KeyCodes k;
        Values v;
        nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
        bool ints = kit::is_instance(dtype, kit::import("numpy").attr("dtype")) && open_values(col, v) && v.is_int;
        if (ints ? !int_codes((const int64_t *)v.data, n, k) : !text_codes(col, n, k)) return {};
        codes.push_back(std::move(k));
        key_columns.push_back(col);
    }
    uint64_t combinations = 1;
    for (const KeyCodes &k : codes) {
        combinations *= std::max<uint64_t>(k.count, 1);
        if (combinations > kMostCombinations) return {};
    }
    // the summaries asked for, each of a column read in place
    std::vector<std::pair<Agg, size_t>> asked;  // the summary and its column's place
    std::vector<Values> columns;
    for (auto [label, aggs] : nb::borrow<nb::dict>(aggregations)) {
        if (kit::contains(keys, label)) return {};
        Values v;
        if (!open_values(frame[label], v)) return {};
        for (nb::handle name : aggs) {
            Agg agg;
            if (!agg_of(name, &agg)) return {};
            asked.emplace_back(agg, columns.size());
        }
        columns.push_back(std::move(v));
    }
    // an infinite value, or a total that may pass float64's range, takes
    // pandas' own rules on it
    for (const Values &v : columns) {
        if (v.is_int) continue;
        double largest = 0;
        for (size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(((const double *)v.data)[i]));
        if (!(largest * (double)n < kLargestTotal)) return {};  // (std::max passes a NaN by)
    }

    // each row's group: the keys' codes combined in their order (the tuples'
    // sorted order), then numbered among the combinations the rows hold
    std::unique_ptr<uint32_t[]> group(new uint32_t[n]);
    std::vector<uint32_t> first_row;
    size_t groups;
    {
        nb::gil_scoped_release release;
        uint32_t *g = group.get();
        size_t pieces = pieces_of(n);
        // (the ranges the text keys were numbered by)
        kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
            for (size_t k = 0; k < codes.size(); ++k) codes[k].combine(piece, begin, end, g, k == 0);
        });
        // the combinations the rows hold and each one's first row, by range
        // where they are few, then merged
        if (combinations > (1u << 16)) pieces = 1;
        std::vector<std::vector<uint32_t>> firsts(pieces);
        kit::parallel_ranges(n, pieces, 1, [&](size_t piece, size_t begin, size_t end) {
            std::vector<uint32_t> &f = firsts[piece];
            f.assign(combinations, UINT32_MAX);
            for (size_t i = end; i-- > begin;) f[g[i]] = (uint32_t)i;
        });
        std::vector<uint32_t> rank(combinations), first(combinations, UINT32_MAX);
        for (const auto &f : firsts)
            for (size_t c = 0; c < combinations; ++c) first[c] = std::min(first[c], f[c]);
        uint32_t next = 0;
        for (size_t c = 0; c < combinations; ++c)
            if (first[c] != UINT32_MAX) {
                rank[c] = next++;
                first_row.push_back(first[c]);
            }
        groups = next;
        kit::parallel_ranges(n, pieces_of(n), 1, [&](size_t, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) g[i] = rank[g[i]];
        });
    }
    nb::dict out;
    std::vector<std::pair<void *, size_t>> targets;
    for (size_t k = 0; k < asked.size(); ++k) {
        auto [agg, at] = asked[k];
        bool ints = columns[at].is_int && agg != Agg::mean;
        void *data;
        out[nb::int_(k)] = kit::new_array(groups, agg == Agg::count ? "int64" : ints ? "int64" : "float64", &data);
        targets.emplace_back(data, at);
    }
    {
        nb::gil_scoped_release release;
        // each summary on a thread of its own (a group's rows stay in order)
        size_t threads = std::min(asked.size(), std::max<size_t>(1, kit::data_threads()));
        kit::parallel_ranges(asked.size(), threads, 1, [&](size_t, size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) {
                const Values &v = columns[targets[k].second];
                if (v.is_int)
                    summarise(asked[k].first, (const int64_t *)v.data, group.get(), n, groups, targets[k].first);
                else
                    summarise(asked[k].first, (const double *)v.data, group.get(), n, groups, targets[k].first);
            }
        });
    }
    // the keys of each group, read from its first row in the keys' own kinds
    void *rows_data;
    nb::object rows = kit::new_array(groups, "int64", &rows_data);
    std::copy(first_row.begin(), first_row.end(), (int64_t *)rows_data);
    nb::list levels;
    for (nb::handle col : key_columns) levels.append(col.attr("array").attr("take")(rows));
    nb::object index = nb::len(keys) == 1
                           ? nb::object(pd.attr("Index")(levels[0], "name"_a = nb::borrow(keys)[0]))
                           : nb::object(pd.attr("MultiIndex").attr("from_arrays")(levels, "names"_a = nb::list(keys)));
    return pd.attr("DataFrame")(out, "index"_a = index);
}

}  // namespace kvt::wrangle
