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
// The product of the keys' counts of values past this goes to pandas.
constexpr uint64_t kMostCombinations = 1u << 24;

// One key's code per row, codes in the key's sorted order, a blank last.
struct KeyCodes {
    std::vector<uint32_t> codes;
    uint32_t count = 0;  // of codes, the blank's included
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

bool int_codes(const int64_t *v, size_t n, KeyCodes &out) {
    if (n == 0) return false;
    int64_t low = v[0], high = v[0];
    for (size_t i = 1; i < n; ++i) {
        low = std::min(low, v[i]);
        high = std::max(high, v[i]);
    }
    uint64_t range = (uint64_t)high - (uint64_t)low;
    if (range >= kIntKeyRange) return false;
    std::vector<uint32_t> rank(range + 1, 0);
    for (size_t i = 0; i < n; ++i) rank[(uint64_t)v[i] - (uint64_t)low] = 1;
    uint32_t next = 0;
    for (auto &r : rank) r = r ? next++ : 0;
    out.count = next;
    out.codes.resize(n);
    for (size_t i = 0; i < n; ++i) out.codes[i] = rank[(uint64_t)v[i] - (uint64_t)low];
    return true;
}

uint64_t text_hash(std::string_view s) {
    uint64_t h = 1469598103934665603ULL ^ s.size();
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h ^ (h >> 29);
}

// Texts kept in Arrow: codes by an open-addressing table of the distinct
// texts, then ranked in their byte order (the code points' order).
bool text_codes(nb::handle col, size_t n, KeyCodes &out) {
    std::vector<kit::ArrowTexts> chunks;
    if (!kit::arrow_chunks(col, &chunks)) return false;
    std::vector<std::string_view> seen;
    std::vector<int32_t> slots(64, -1);
    std::vector<uint32_t> first(n);
    bool blank = false;
    size_t row = 0;
    for (const kit::ArrowTexts &c : chunks)
        for (size_t i = 0; i < c.length; ++i, ++row) {
            if (row >= n) return false;
            if (!c.valid(i)) {
                first[row] = UINT32_MAX;
                blank = true;
                continue;
            }
            std::string_view s(c.text(i), c.size(i));
            size_t mask = slots.size() - 1, at = text_hash(s) & mask;
            while (slots[at] >= 0 && seen[(size_t)slots[at]] != s) at = (at + 1) & mask;
            if (slots[at] < 0) {
                slots[at] = (int32_t)seen.size();
                seen.push_back(s);
                if (seen.size() * 2 > slots.size()) {  // grow: rehash every text seen
                    slots.assign(slots.size() * 4, -1);
                    mask = slots.size() - 1;
                    for (size_t k = 0; k < seen.size(); ++k) {
                        size_t j = text_hash(seen[k]) & mask;
                        while (slots[j] >= 0) j = (j + 1) & mask;
                        slots[j] = (int32_t)k;
                    }
                    at = text_hash(s) & mask;
                    while (seen[(size_t)slots[at]] != s) at = (at + 1) & mask;
                }
            }
            first[row] = (uint32_t)slots[at];
        }
    if (row != n) return false;
    std::vector<uint32_t> order(seen.size()), rank(seen.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return seen[a] < seen[b]; });
    for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    out.count = (uint32_t)seen.size() + (blank ? 1 : 0);
    out.codes.resize(n);
    for (size_t i = 0; i < n; ++i) out.codes[i] = first[i] == UINT32_MAX ? (uint32_t)seen.size() : rank[first[i]];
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

    std::vector<uint32_t> group(n);
    std::vector<uint32_t> first_row;
    size_t groups;
    {
        nb::gil_scoped_release release;
        std::vector<uint64_t> combined(n, 0);
        for (const KeyCodes &k : codes)
            for (size_t i = 0; i < n; ++i) combined[i] = combined[i] * k.count + k.codes[i];
        std::vector<uint32_t> rank(combinations, UINT32_MAX);
        for (size_t i = 0; i < n; ++i) rank[combined[i]] = 0;
        uint32_t next = 0;
        for (auto &r : rank)
            if (r != UINT32_MAX) r = next++;
        groups = next;
        first_row.assign(groups, UINT32_MAX);
        for (size_t i = 0; i < n; ++i) {
            group[i] = rank[combined[i]];
            if (first_row[group[i]] == UINT32_MAX) first_row[group[i]] = (uint32_t)i;
        }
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
        for (size_t k = 0; k < asked.size(); ++k) {
            const Values &v = columns[targets[k].second];
            if (v.is_int)
                summarise(asked[k].first, (const int64_t *)v.data, group.data(), n, groups, targets[k].first);
            else
                summarise(asked[k].first, (const double *)v.data, group.data(), n, groups, targets[k].first);
        }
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
