// Row order and summaries: sort, group by with flat-named aggregations, and
// sampling one column over regular time intervals.
#include "native/wrangle/wrangle.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/frames.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvt::wrangle {

namespace {

const char *g_last_sort_path = "";

// "1 column", "2 columns"
nb::str counted(size_t n, const char *one, const char *many) {
    return nb::str("{} {}").format(n, n == 1 ? one : many);
}

// The values of `codes` (group numbers, row positions) as int64s, kept alive
// by `keep`, and their count.
const int64_t *int64_values(nb::handle codes, nb::object *keep, size_t *n) {
    *keep = kit::import("numpy").attr("ascontiguousarray")(codes, "dtype"_a = "int64");
    Py_buffer view;
    if (PyObject_GetBuffer(keep->ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const auto *numbers = (const int64_t *)view.buf;
    *n = (size_t)view.len / sizeof(int64_t);
    PyBuffer_Release(&view);  // `keep` holds the memory
    return numbers;
}

// A pandas frame sorted by `columns`, natively where the keys allow it (in
// pandas' stable order), else by sort_values.
nb::object sort_pandas(nb::handle df, nb::handle columns, nb::handle ascending, bool given) {
    nb::object rows = sorted_rows(df, columns, given ? ascending : nb::handle());
    g_last_sort_path = rows.is_valid() ? "native" : "sort_values";
    if (rows.is_valid()) return rows;
    // pandas sorts one key with an unstable algorithm by default: rows of
    // equal keys keep their order only when it is asked to be stable
    if (given) return df.attr("sort_values")("by"_a = columns, "ascending"_a = ascending, "kind"_a = "stable");
    return df.attr("sort_values")("by"_a = columns, "kind"_a = "stable");
}

// Whether an Arrow decimal key orders as it is, without its plain view: its
// values at one scale fit int64 (surely so within 18 digits), which the
// native sort orders as the Decimals they are.
bool arrow_decimal_key(nb::handle column) {
    nb::object dtype = column.attr("dtype");
    if (!kit::is_instance(dtype, kit::import("pandas").attr("ArrowDtype"))) return false;
    nb::object type = dtype.attr("pyarrow_dtype");
    if (!kit::truthy(kit::import("pyarrow").attr("types").attr("is_decimal128")(type))) return false;
    if (nb::cast<int>(type.attr("precision")) <= 18) return true;
    nb::object ints, blanks;
    return kit::arrow_decimal_int64s(column, &ints, &blanks);
}

// df's keys as the pandas route orders them: a category by the order of its
// categories (which its maker gave it), any other key in its plain kind
// (dictionaries by their values, narrow numbers widened); df itself where
// every key already is. Texts beside other values have no order (a sort of
// several keys would otherwise order them as their categories fall).
nb::object sort_view(nb::handle df, nb::handle keys) {
    nb::object pd = kit::import("pandas");
    nb::list plain_keys;
    nb::object categories = pd.attr("CategoricalDtype");
    for (nb::handle label : keys) {
        nb::object column = df[label];
        if (!kit::is_instance(column, pd.attr("Series")) ||
            !(kit::is_instance(column.attr("dtype"), categories) || arrow_decimal_key(column)))
            plain_keys.append(label);
    }
    nb::object view = with_plain_columns(df, plain_keys);
    for (nb::handle label : plain_keys) {
        nb::object column = view[label];
        if (!kit::is_instance(column, pd.attr("Series")) ||
            !kit::text_is(nb::getattr(column.attr("dtype"), KIT_NAME("kind")), "O"))
            continue;
        kit::ValueKind kind = kind_of(column);
        if (kind == kit::ValueKind::other && holds_text(column, kind))
            refuse_held_text("Cannot sort by column {}", label, kind);
    }
    return view;
}

// The positions of the rows of `view` (a sort_view) in their sorted order.
nb::object sorted_positions(nb::handle view, nb::handle by, nb::handle keys, nb::handle ascending, bool given) {
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object key_frame = view.attr("loc")[nb::make_tuple(all_rows, keys)].attr("reset_index")("drop"_a = true);
    return sort_pandas(key_frame, by, ascending, given).attr("index").attr("to_numpy")();
}

// A pandas frame sorted by `keys` (`by` as the step names them).
nb::object sort_pandas_frame(nb::handle df, nb::handle by, nb::handle keys, nb::handle ascending, bool given) {
    nb::object view = sort_view(df, keys);
    if (view.is(df)) return sort_pandas(df, by, ascending, given);
    return df.attr("take")(sorted_positions(view, by, keys, ascending, given));
}

// ---------------------------------------------------------------- sorting a Dask frame
//
// Dask's sort_values draws the boundaries of its partitions from quantiles of
// the first key alone: a key of a few values makes a few partitions, each
// holding every row of its values, more than one worker may hold. Here the
// boundaries are rows of the whole order: the keys, then each row's place in
// the frame (its partition's number, then its row there), which no two rows
// share, so that the rows of one key value may span partitions. A sample of
// every partition gives boundaries that split the frame into parts of about
// equal size; every partition's rows go to the part whose boundaries they lie
// between, as the pandas route orders them beside the boundary rows. Each
// part gathers its pieces in the partitions' order and sorts them stably by
// the keys alone: rows of equal keys keep the frame's order (a piece holds
// them in the order of their places), and the parts in their order are the
// frame sorted as the pandas route sorts it.

// A row's place: its partition's number above its row's.
constexpr int kPlaceRowBits = 40;

// Sample rows per partition, per part of the result: with k of them, a
// part's rows stray by about 1/(2 sqrt k) of its ideal size (5% for 100).
constexpr size_t kSamplesPerPart = 100;
constexpr size_t kMinSamples = 64, kMaxSamples = 8192;

// A new int64 array of n values, written through `*data`.
nb::object new_int64s(size_t n, int64_t **data) {
    nb::object out = kit::import("numpy").attr("empty")(n, "dtype"_a = "int64");
    Py_buffer view;
    if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = (int64_t *)view.buf;
    PyBuffer_Release(&view);  // `out` holds the memory
    return out;
}

// One stage of the sort, run on the workers; Dask ships it by its reduction
// and names it by its token.
struct DaskSortStage {
    enum Kind { sample = 0, split = 1, merge = 2, summary = 3 };
    int kind;
    nb::object keys, ascending;  // a tuple of labels; their directions as the step gave them, or None

    DaskSortStage(int kind_, nb::handle keys_, nb::handle ascending_)
        : kind(kind_), keys(nb::tuple(keys_)),
          ascending(ascending_.is_none() ? nb::object(nb::none()) : nb::object(nb::tuple(ascending_))) {
        if (kind < sample || kind > summary) kit::raise(PyExc_ValueError, "unknown sort stage");
    }

    bool given() const { return !ascending.is_none(); }
    nb::list key_list() const { return nb::list(keys); }
    nb::list direction_list() const { return given() ? nb::list(ascending) : nb::list(); }

    // The label of the rows' places: one that is no key.
    nb::object place_label() const {
        nb::object label = nb::str("__kvt_place");
        while (kit::contains(keys, label)) label = label + nb::str("_");
        return label;
    }

    // The keys, then the place, ascending.
    nb::list place_keys() const {
        nb::list out = key_list();
        out.append(place_label());
        return out;
    }
    nb::list place_directions() const {
        nb::list out;
        for (size_t k = 0; k < nb::len(keys); ++k)
            out.append(given() ? nb::object(ascending[k]) : nb::object(nb::bool_(true)));
        out.append(nb::bool_(true));
        return out;
    }

    // The keys of `part`'s rows `rows` (all of them when invalid), numbered
    // by their places.
    nb::object key_rows(nb::handle part, int64_t number, nb::handle rows) const {
        nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
        nb::object frame = part.attr("loc")[nb::make_tuple(all_rows, key_list())];
        size_t n = rows.is_valid() ? nb::len(rows) : nb::len(frame);
        int64_t *place;
        nb::object places = new_int64s(n, &place);
        nb::object keep;
        size_t count = 0;
        const int64_t *at = rows.is_valid() ? int64_values(rows, &keep, &count) : nullptr;
        for (size_t i = 0; i < n; ++i) place[i] = (number << kPlaceRowBits) + (at ? at[i] : (int64_t)i);
        if (rows.is_valid()) frame = frame.attr("iloc")[rows];
        frame = frame.attr("reset_index")("drop"_a = true);
        frame[place_label()] = places;
        return frame;
    }

    // (rows of the partition, `size` of its rows' keys evenly spread over it)
    nb::object take_sample(nb::handle part, int64_t number, size_t size) const {
        size_t n = nb::len(part), s = std::min(n, size);
        int64_t *row;
        nb::object rows = new_int64s(s, &row);
        for (size_t k = 0; k < s; ++k) row[k] = (int64_t)(((double)k + 0.5) * (double)n / (double)s);
        return nb::make_tuple(nb::int_(n), key_rows(part, number, rows));
    }

    // The partition's rows in one piece per part, each in the order of the
    // keys, then the rows' places.
    nb::object split_rows(nb::handle part, int64_t number, nb::handle bounds) const {
        size_t n = nb::len(part), parts = nb::len(bounds) + 1;
        nb::list both;
        both.append(key_rows(part, number, nb::handle()));
        both.append(bounds);
        nb::object keyed = kit::import("pandas").attr("concat")(both, "ignore_index"_a = true);
        nb::list by = place_keys();
        nb::object order_arr = sorted_positions(sort_view(keyed, by), by, by, place_directions(), true);
        nb::object keep;
        size_t total = 0;
        const int64_t *order = int64_values(order_arr, &keep, &total);
        // the rows in that order, a part's after each boundary row
        int64_t *row;
        nb::object rows = new_int64s(n, &row);
        std::vector<size_t> starts(1, 0);
        {
            nb::gil_scoped_release release;
            size_t at = 0;
            for (size_t k = 0; k < total; ++k) {
                if (order[k] >= (int64_t)n)
                    starts.push_back(at);
                else
                    row[at++] = order[k];
            }
            starts.push_back(at);
        }
        nb::object iloc = permuted_rows(part, rows).attr("iloc");
        nb::list pieces;
        for (size_t j = 0; j < parts; ++j)
            pieces.append(iloc[nb::slice(nb::int_(starts[j]), nb::int_(starts[j + 1]), nb::none())]);
        return nb::tuple(pieces);
    }

    // One part of the result: its pieces in the partitions' order, sorted stably by the keys.
    nb::object merge_pieces(nb::handle pieces) const {
        nb::object frame = nb::len(pieces) == 1 ? nb::object(pieces[0])
                                                : kit::import("pandas").attr("concat")(nb::list(pieces));
        nb::list by = key_list();
        return sort_pandas_frame(frame, by, by, direction_list(), given());
    }

    // (step, handler, read, part, ...): the pandas route's `handler` over
    // the columns `read` of the partitions' rows (in the partitions' order)
    // sorted stably by the keys, as the sorted frame holds them: rows of equal
    // keys keep the frame's order, as in the parts of the sort; in the step's
    // own decimal context (a worker thread's is not the client's).
    nb::object summarise(const nb::args &args) const {
        kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));
        nb::list parts;
        for (size_t i = 3; i < nb::len(nb::handle(args)); ++i) parts.append(args[i]);
        nb::object whole = nb::len(parts) == 1 ? nb::object(parts[0]) : kit::import("pandas").attr("concat")(parts);
        nb::list by = key_list();
        nb::object sorted = sort_pandas_frame(whole, by, by, direction_list(), given());
        nb::handle read = args[2];
        if (nb::len(read) != nb::len(nb::object(sorted.attr("columns")))) sorted = sorted[read];
        return wrangle_cls().attr(nb::str(args[1]).c_str())(sorted, args[0]);
    }

    nb::object operator()(nb::args args) const {
        switch (kind) {
            case sample: return take_sample(args[0], nb::cast<int64_t>(args[1]), nb::cast<size_t>(args[2]));
            case split: return split_rows(args[0], nb::cast<int64_t>(args[1]), args[2]);
            case summary: return summarise(args);
            default: return merge_pieces(args);
        }
    }
};

// The sample rows (as DaskSortStage::take_sample takes them) chosen as the
// boundaries of `parts` parts of about equal size, in their order.
nb::object choose_bounds(const DaskSortStage &stage, nb::handle samples, size_t parts) {
    nb::list frames;
    std::vector<double> weights;  // the rows each sample row stands for
    double rows = 0;
    for (nb::handle one : samples) {
        size_t n = nb::cast<size_t>(one[0]);
        nb::object frame = one[1];
        size_t s = nb::len(frame);
        frames.append(frame);
        weights.insert(weights.end(), s, s ? (double)n / (double)s : 0.0);
        rows += (double)n;
    }
    nb::object all = kit::import("pandas").attr("concat")(frames, "ignore_index"_a = true);
    nb::list by = stage.place_keys();
    nb::object order_arr = sorted_positions(sort_view(all, by), by, by, stage.place_directions(), true);
    nb::object keep;
    size_t total = 0;
    const int64_t *order = int64_values(order_arr, &keep, &total);
    nb::list chosen;
    double reached = 0;
    size_t j = 1;
    int64_t last = -1;
    for (size_t k = 0; k < total && j < parts; ++k) {
        reached += weights[(size_t)order[k]];
        // the boundary of part j: the first sample row with j/parts of the rows at or before it
        bool taken = false;
        while (j < parts && reached >= rows * (double)j / (double)parts) {
            if (!taken && (int64_t)k != last) {
                chosen.append(nb::int_(order[k]));
                last = (int64_t)k;
                taken = true;
            }
            ++j;
        }
    }
    return all.attr("take")(chosen).attr("reset_index")("drop"_a = true);
}

// The sorts of Dask frames made here, by the sorted frame's name: (a weak
// reference to its expression, the kept frame sorted, the keys, their
// directions or None). An entry goes with its expression.
nb::handle g_lazy_sorts;

void remember_sort(nb::handle sorted, nb::handle source, nb::handle keys, nb::handle directions) {
    nb::object expr = nb::getattr(sorted, "expr", nb::none());
    if (!g_lazy_sorts.is_valid() || expr.is_none()) return;
    nb::object weakref = kit::import("weakref"), name = sorted.attr("_name");
    nb::object ref;
    try {
        ref = weakref.attr("ref")(expr);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return;  // an expression without weak references: its summaries read the sorted parts
    }
    g_lazy_sorts[name] = nb::make_tuple(ref, source, nb::tuple(keys), directions);
    weakref.attr("finalize")(expr, g_lazy_sorts.attr("pop"), name, nb::none());
}

// The summary `handler` of the columns `read` of `df` where df is a sort made
// here that nothing has computed: on one worker, over the columns it reads
// (and the sort's keys) of the partitions as the sort found them, sorted
// there stably as the sort orders them (the same rows in the same order: a
// float's sums stay those of the sorted frame), without the sort's parts; an
// invalid object for any other frame. The sorted frame stays as it was, its
// parts made where a later step reads them.
nb::object summary_of_lazy_sort(nb::handle df, nb::handle step, const nb::list &read, const char *handler) {
    if (!g_lazy_sorts.is_valid()) return nb::object();
    nb::object expr = nb::getattr(df, "expr", nb::none());
    if (expr.is_none()) return nb::object();
    nb::object entry = g_lazy_sorts.attr("get")(df.attr("_name"), nb::none());
    if (entry.is_none() || !entry[0]().is(expr)) return nb::object();
    nb::object source = entry[1], keys = entry[2], directions = entry[3];
    nb::list columns;
    for (nb::handle label : read) columns.append(label);
    for (nb::handle label : keys)
        if (!kit::contains(columns, label)) columns.append(label);
    nb::object stage = nb::cast(DaskSortStage(DaskSortStage::summary, keys, directions), nb::rv_policy::move);
    nb::list args;
    args.append(step);
    args.append(nb::str(handler));
    args.append(read);
    for (nb::handle part : source[columns].attr("to_delayed")()) args.append(part);
    nb::object task = kit::import("dask").attr("delayed")(stage, "pure"_a = true)(*nb::tuple(args));
    return dask_summary_of_task(task, df);
}

// A Dask frame sorted across parts of about equal size, one per partition.
nb::object sort_dask(nb::handle df, nb::handle keys, nb::handle ascending, bool given) {
    nb::object dask = kit::import("dask");
    nb::object delayed = dask.attr("delayed");
    nb::object none = nb::none();
    nb::handle directions = given ? ascending : none;
    nb::object merge = nb::cast(DaskSortStage(DaskSortStage::merge, keys, directions), nb::rv_policy::move);
    nb::object meta = nb::getattr(df, "_meta");
    size_t partitions = nb::cast<size_t>(df.attr("npartitions"));
    if (partitions == 1) return df.attr("map_partitions")(merge, "meta"_a = meta);
    // the boundaries read the rows' keys: the frame is computed once and kept,
    // so that they and the sort read its partitions rather than every step before
    nb::object frame = kit::kept(df);
    nb::object sample = nb::cast(DaskSortStage(DaskSortStage::sample, keys, directions), nb::rv_policy::move);
    nb::object split = nb::cast(DaskSortStage(DaskSortStage::split, keys, directions), nb::rv_policy::move);
    nb::list blocks = nb::list(frame.attr("to_delayed")());
    size_t size = std::clamp(kSamplesPerPart * partitions, kMinSamples, kMaxSamples);
    nb::list tasks;
    for (size_t i = 0; i < nb::len(blocks); ++i)
        tasks.append(delayed(sample, "pure"_a = true)(blocks[i], nb::int_(i), nb::int_(size)));
    nb::object samples = dask.attr("compute")(*tasks);
    size_t rows = 0;
    for (nb::handle one : samples) rows += nb::cast<size_t>(one[0]);
    if (rows == 0) return frame;
    const char *path = g_last_sort_path;  // the client's ordering of the samples is no pandas SORT step
    nb::object bounds =
        choose_bounds(nb::cast<const DaskSortStage &>(sample), samples, partitions);
    g_last_sort_path = path;
    size_t parts = nb::len(bounds) + 1;
    nb::object shared_bounds = delayed(bounds, "pure"_a = true);
    nb::list pieces;
    for (size_t i = 0; i < nb::len(blocks); ++i)
        pieces.append(delayed(split, "nout"_a = parts, "pure"_a = true)(blocks[i], nb::int_(i), shared_bounds));
    nb::list outputs;
    for (size_t j = 0; j < parts; ++j) {
        nb::list mine;
        for (nb::handle of : pieces) mine.append(of[nb::int_(j)]);
        outputs.append(delayed(merge, "pure"_a = true)(*mine));
    }
    nb::object sorted =
        kit::import("dask.dataframe").attr("from_delayed")(outputs, "meta"_a = meta, "verify_meta"_a = false);
    remember_sort(sorted, frame, keys, directions);
    return sorted;
}

// Every engine sorts with its own sort_values (a pandas frame natively where
// the keys allow it, in the same stable order; a Dask frame across balanced
// partitions, in the pandas route's order); where a Dask engine cannot sort a
// combination it raises, and the step fails rather than pass the frame on
// unsorted. A pandas frame's rows are taken from the frame itself, whose
// columns keep their kinds.
// The directions are a list of truth values (whole numbers too, as the frame
// library takes them), one per column; a text such as "desc" fails naming it.
void require_directions(nb::handle ascending, const nb::list &keys) {
    if (!PyList_Check(ascending.ptr()) && !PyTuple_Check(ascending.ptr()))
        kit::raise(PyExc_TypeError, nb::str("SORT takes ASCENDING_LIST as a list of true or false, one per column in "
                                            "COLUMN_LIST (true sorts ascending), not {}")
                                        .format(nb::repr(ascending)));
    nb::object integer = kit::import("numbers").attr("Integral");
    Py_ssize_t i = 0;
    for (nb::handle flag : ascending) {
        if (!kit::is_instance(flag, integer) && !kit::is_instance(flag, kit::import("numpy").attr("bool_")))
            kit::raise(PyExc_TypeError,
                       nb::str("SORT takes true or false for each direction in ASCENDING_LIST (true sorts ascending), "
                               "not {}{}")
                           .format(nb::repr(flag), i < nb::len(keys)
                                                       ? nb::str(" for column {}").format(nb::repr(keys[i]))
                                                       : nb::str("")));
        ++i;
    }
}

nb::object sort(nb::handle df, nb::handle step) {
    Engine eng = engine_of(df);
    nb::object columns = param(step, KVT_PARAM("COLUMN_LIST"));
    nb::object ascending = param_or(step, KVT_PARAM("ASCENDING_LIST"), nb::list());
    if (eng.kind == Eng::OTHER) return nb::borrow(df);
    nb::list keys = labels_of(columns);
    require_columns(df, keys);
    require_directions(ascending, keys);
    bool given = nb::len(ascending) > 0;
    if (given && nb::len(ascending) != nb::len(keys))
        kit::raise(PyExc_ValueError, nb::str("SORT has {} in ASCENDING_LIST for {} in COLUMN_LIST; give one direction "
                                             "per column, or none to sort every column ascending")
                                         .format(counted(nb::len(ascending), "direction", "directions"),
                                                 counted(nb::len(keys), "column", "columns")));
    if (eng.kind == Eng::PANDAS) return sort_pandas_frame(df, columns, keys, ascending, given);
    if (eng.kind == Eng::DASK) return sort_dask(df, keys, ascending, given);
    if (given) return df.attr("sort_values")("by"_a = columns, "ascending"_a = ascending);
    return df.attr("sort_values")("by"_a = columns);
}

// ---------------------------------------------------------------- summaries

bool is_one_of(nb::handle agg, std::initializer_list<const char *> names) {
    if (!PyUnicode_Check(agg.ptr())) return false;
    for (const char *name : names)
        if (kit::text_is(agg, name)) return true;
    return false;
}

// Whole numbers as Python ints held as objects (NaN blanks), whose sums do
// not wrap.
nb::object python_ints(nb::handle column) {
    nb::object objects = column.attr("astype")("object");
    return objects.attr("where")(column.attr("notna")(), kit::import("numpy").attr("nan"));
}

// Whether a total of the column's whole numbers could pass 2**bits: its
// largest size times its length.
bool total_may_pass(nb::handle column, int bits) {
    if (int native = total_may_pass_natively(column, bits); native >= 0) return native;
    nb::object low = column.attr("min")(), high = column.attr("max")();
    if (kit::truthy(kit::import("pandas").attr("isna")(low))) return false;
    nb::object size =
        kit::import("builtins").attr("max")(nb::int_(low).attr("__abs__")(), nb::int_(high).attr("__abs__")());
    nb::object bound = size * nb::int_(nb::len(column));
    return kit::truthy(bound.attr("__ge__")(nb::int_(1).attr("__lshift__")(nb::int_(bits))));
}

// A summarised column and its aggregation as the aggregation needs them:
// texts are refused for numeric aggregations (and for an order when mixed
// with other values); truth values held as objects count as 1 and 0; whole
// numbers that could wrap sum as Python ints; means and medians that float64
// would round are worked out exactly. `column` stays invalid, and `agg` the
// given one, where nothing changes. `quotients`: the results are exact
// quotients, kept as floats only where floats hold them; `follows`: the
// results take their kind from the summarised column's (kit::result_column).
struct Summary {
    nb::object column, agg;
    bool quotients = false, follows = false;
    bool halves = false;  // an exact mean of int64 values, from the sums of their 32-bit halves
    bool medians = false;  // an exact median of int64 values, selected natively per group (group_medians)
    int places = 0;
    bool decimals = false;  // the quotients are of Decimals, whole ones too: Decimals
    std::shared_ptr<kit::ScaledDecimals> money;  // Decimals summed natively per group (group_money_sums)
    bool boxed = false;  // each group's Python int held in a Fraction, which pandas keeps as it is
    bool uints = false;  // uint64 ids past int64 summarised by pandas on uint_halves or uint_ids (`column`)
};

// 10**k as a 128-bit integer, k from 0 to 38.
__int128 power_of_ten(int k) {
    __int128 p = 1;
    while (k-- > 0) p *= 10;
    return p;
}

// The scaled Decimals of a column of money, where every group's total of
// them at the column's most places stays within 127 bits whatever the
// groups; none otherwise.
std::shared_ptr<kit::ScaledDecimals> money_of(nb::handle plain) {
    auto scaled = std::make_shared<kit::ScaledDecimals>();
    if (!kit::scaled_decimals(plain, scaled.get(), true) && !kit::arrow_scaled_decimals(plain, scaled.get()))
        return nullptr;
    int top = 0;
    for (size_t i = 0; i < scaled->places.size(); ++i)
        if (!scaled->blank[i]) top = std::max(top, (int)scaled->places[i]);
    __int128 largest = 0;
    for (size_t i = 0; i < scaled->digits.size(); ++i) {
        if (scaled->blank[i]) continue;
        __int128 v = (__int128)scaled->digits[i] * power_of_ten(top - scaled->places[i]);
        largest = std::max(largest, v < 0 ? -v : v);
    }
    __int128 bound = (__int128)1 << 126;
    if (largest > 0 && (__int128)scaled->digits.size() > bound / largest) return nullptr;
    return scaled;
}

// The most places of the scaled Decimals' values.
int most_places(const kit::ScaledDecimals &d) {
    int top = 0;
    for (size_t i = 0; i < d.places.size(); ++i)
        if (!d.blank[i]) top = std::max(top, (int)d.places[i]);
    return top;
}

// Each group's total of scaled Decimals at the column's most places (`top`),
// its count of values, the most places of its own values and whether every
// one of them is a negative zero. `codes` numbers each row's group from 0
// to `groups` - 1.
struct GroupTotals {
    int top = 0;
    std::vector<__int128> total, scale;  // scale[k]: 10**k
    std::vector<size_t> count;
    std::vector<uint8_t> most, minus_zeros;
};

GroupTotals group_totals(const kit::ScaledDecimals &d, nb::handle codes, size_t groups, const char *what) {
    size_t n = 0;
    nb::object code_array;
    const int64_t *group_of = int64_values(codes, &code_array, &n);
    if (n != d.digits.size()) kit::raise(PyExc_ValueError, nb::str("group {} need one group number per row").format(what));
    GroupTotals t;
    t.top = most_places(d);
    t.total.assign(groups, 0);
    t.scale.resize(t.top + 1);
    for (int k = 0; k <= t.top; ++k) t.scale[k] = power_of_ten(k);
    t.count.assign(groups, 0);
    t.most.assign(groups, 0);
    t.minus_zeros.assign(groups, 1);
    bool numbered = true;
    {
        nb::gil_scoped_release nogil;
        for (size_t i = 0; i < n && numbered; ++i) {
            int64_t g = group_of[i];
            numbered = g >= 0 && (size_t)g < groups;
            if (!numbered || d.blank[i]) continue;
            t.total[(size_t)g] += (__int128)d.digits[i] * t.scale[t.top - d.places[i]];
            ++t.count[(size_t)g];
            t.most[(size_t)g] = std::max(t.most[(size_t)g], d.places[i]);
            t.minus_zeros[(size_t)g] &= d.digits[i] == 0 && d.negative[i];
        }
    }
    if (!numbered)
        kit::raise(PyExc_ValueError,
                   nb::str("group {} need group numbers from 0 to the number of groups").format(what));
    return t;
}

// The sum of each group of scaled Decimals, as the language's decimal adds
// them one to the next: at the most places of the group's values, negative
// zero where every one is (a group of blanks only: 0).
nb::object group_money_sums(const kit::ScaledDecimals &d, nb::handle codes, size_t groups) {
    GroupTotals t = group_totals(d, codes, groups, "sums");
    nb::object decimal = kit::import("decimal").attr("Decimal"), context = kit::exact_decimal_context();
    nb::list sums;
    for (size_t g = 0; g < groups; ++g) {
        // (-0 + -0 is -0; a sum that comes to zero otherwise is +0)
        nb::object whole = t.count[g] && t.minus_zeros[g]
                               ? decimal("-0")
                               : decimal(int128_object(t.total[g] / t.scale[t.top - t.most[g]]));
        sums.append(whole.attr("scaleb")(-(int)t.most[g], "context"_a = context));
    }
    return kit::import("pandas").attr("array")(sums, "dtype"_a = "object");
}

// The mean of each group of scaled Decimals as the exact quotient it is (a
// Fraction; NaN for a group of blanks only), as exact_mean gives it, for
// exact_quotients to write at the column's places. The bound on the totals
// that money_of checks holds here too.
nb::object group_money_means(const kit::ScaledDecimals &d, nb::handle codes, size_t groups) {
    GroupTotals t = group_totals(d, codes, groups, "means");
    nb::object fraction = kit::import("fractions").attr("Fraction"), nan = kit::import("numpy").attr("nan");
    nb::object unit = int128_object(t.scale[t.top]);
    nb::list means;
    for (size_t g = 0; g < groups; ++g)
        means.append(t.count[g] ? fraction(int128_object(t.total[g]), nb::int_(t.count[g]) * unit) : nan);
    return kit::import("pandas").attr("array")(means, "dtype"_a = "object");
}

// The whole numbers of an int64 or Int64 column as their high and low 32 bits
// (Int64, blanks kept), whose sums over any group cannot wrap.
std::pair<nb::object, nb::object> halves_of(nb::handle column) {
    nb::object pd = kit::import("pandas"), np = kit::import("numpy");
    nb::object blank = column.attr("isna")().attr("to_numpy")();
    nb::object values = column.attr("to_numpy")("dtype"_a = "int64", "na_value"_a = 0);
    auto series = [&](nb::object part) {
        return pd.attr("Series")(pd.attr("arrays").attr("IntegerArray")(part, blank), "index"_a = column.attr("index"));
    };
    return {series(np.attr("right_shift")(values, 32)), series(np.attr("bitwise_and")(values, 0xffffffffLL))};
}

// uint64 ids (as kit::uint64_ids reads them) as int64 Series on
// `index`: their high and low 32 bits, 0 in a blank row (whose sums over
// fewer than 2**31 rows cannot wrap), and 1 in each row that is not blank
// (whose sums are the counts).
struct UintHalves {
    nb::object high, low, present;
};
UintHalves uint_halves(const kit::MaskedUints &u, nb::handle index) {
    size_t n = u.size;
    int64_t *high, *low, *present;
    nb::object highs = kit::new_array(n, "int64", (void **)&high), lows = kit::new_array(n, "int64", (void **)&low),
               presents = kit::new_array(n, "int64", (void **)&present);
    {
        nb::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) {
            bool held = !(u.blank && u.blank[i]);
            high[i] = held ? (int64_t)(u.values[i] >> 32) : 0;
            low[i] = held ? (int64_t)(u.values[i] & 0xffffffffu) : 0;
            present[i] = held;
        }
    }
    nb::object series = kit::import("pandas").attr("Series");
    return {series(highs, "index"_a = index), series(lows, "index"_a = index), series(presents, "index"_a = index)};
}

// uint64 ids as a UInt64 Series on `index` (whose extremes and ends of a
// group of blanks only are blank).
nb::object uint_ids(const kit::MaskedUints &u, nb::handle index) {
    size_t n = u.size;
    uint64_t *values;
    uint8_t *blank;
    nb::object wholes = kit::new_array(n, "uint64", (void **)&values);
    nb::object blanks = kit::new_array(n, "bool", (void **)&blank);
    {
        nb::gil_scoped_release release;
        std::memcpy(values, u.values, n * sizeof(uint64_t));
        if (u.blank) std::memcpy(blank, u.blank, n);
        else std::memset(blank, 0, n);
    }
    nb::object pd = kit::import("pandas");
    return pd.attr("Series")(pd.attr("arrays").attr("IntegerArray")(wholes, blanks), "index"_a = index);
}

// Each group's (or interval's) summary of uint64 ids as their view gives it
// (the language's ints), from pandas' own summaries of uint_halves and
// uint_ids: a sum from the sums of both halves (`results`, `lows`), a mean
// from them and the sum of `present` (`counts`; NaN for none), a least, greatest, first
// or last from that of the ids (`results`; none: NaN, and None as pandas'
// first and last of objects give it).
nb::object uint_cells(nb::handle agg, nb::handle results, nb::handle lows = nb::handle(),
                      nb::handle counts = nb::handle()) {
    nb::object nan = kit::import("numpy").attr("nan");
    nb::list cells;
    if (!lows.is_valid()) {
        bool ends = is_one_of(agg, {"first", "last"});
        kit::MaskedUints best;
        if (!kit::uint64_values(results, &best)) kit::raise(PyExc_TypeError, "summaries of uint64 ids are uint64");
        for (size_t i = 0; i < best.size; ++i)
            cells.append(!(best.blank && best.blank[i]) ? nb::steal(PyLong_FromUnsignedLongLong(best.values[i]))
                         : ends                         ? nb::none()
                                                        : nan);
    } else {
        kit::MaskedInts high, low, count;
        if (!kit::int64_values(results, &high) || !kit::int64_values(lows, &low) ||
            (counts.is_valid() && !kit::int64_values(counts, &count)))
            kit::raise(PyExc_TypeError, "sums of uint64 ids' halves are int64");
        nb::object fraction = kit::import("fractions").attr("Fraction");
        for (size_t i = 0; i < high.size; ++i) {
            nb::object total = int128_object(((__int128)high.values[i] << 32) + low.values[i]);
            if (!counts.is_valid()) cells.append(total);
            else if (count.values[i]) cells.append(fraction(total, nb::int_(count.values[i])));
            else cells.append(nan);
        }
    }
    return kit::import("pandas").attr("array")(cells, "dtype"_a = "object");
}

// The exact median of each group of an int64 or Int64 column, as
// exact_median gives it (the middle value, or the midpoint of the middle
// pair, as a Fraction; NaN for a group of blanks only). `codes` numbers each
// row's group from 0 to `groups` - 1. The values are gathered by group and
// each group's middle selected in place (nth_element), with the GIL released;
// only the medians become Python objects.
nb::object group_medians(nb::handle column, nb::handle codes, size_t groups) {
    kit::MaskedInts ints;
    if (!kit::int64_values(column, &ints)) kit::raise(PyExc_TypeError, "group medians need int64 values");
    size_t n = 0;
    nb::object code_array;
    const int64_t *group_of = int64_values(codes, &code_array, &n);
    if (n != ints.size) kit::raise(PyExc_ValueError, "group medians need one group number per row");
    std::vector<__int128> twice(groups);  // the middle pair's sum, or twice the middle value
    std::vector<uint8_t> held(groups, 0);
    bool numbered = true;
    {
        nb::gil_scoped_release nogil;
        std::vector<size_t> start(groups + 1, 0);
        for (size_t i = 0; i < n && numbered; ++i) {
            int64_t g = group_of[i];
            numbered = g >= 0 && (size_t)g < groups;
            if (numbered && !(ints.blank && ints.blank[i])) ++start[(size_t)g + 1];
        }
        if (numbered) {
            for (size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
            std::vector<int64_t> gathered(start[groups]);
            std::vector<size_t> at(start.begin(), start.end() - 1);
            for (size_t i = 0; i < n; ++i)
                if (!(ints.blank && ints.blank[i])) gathered[at[(size_t)group_of[i]]++] = ints.values[i];
            for (size_t g = 0; g < groups; ++g) {
                int64_t *b = gathered.data() + start[g], *e = gathered.data() + start[g + 1];
                size_t m = (size_t)(e - b);
                if (m == 0) continue;
                held[g] = 1;
                std::nth_element(b, b + m / 2, e);
                __int128 upper = b[m / 2];
                twice[g] = m % 2 ? 2 * upper : upper + *std::max_element(b, b + m / 2);
            }
        }
    }
    if (!numbered) kit::raise(PyExc_ValueError, "group medians need group numbers from 0 to the number of groups");
    nb::object fraction = kit::import("fractions").attr("Fraction"), nan = kit::import("numpy").attr("nan");
    nb::object two = nb::int_(2);
    nb::list medians;
    for (size_t g = 0; g < groups; ++g) {
        if (!held[g]) {
            medians.append(nan);
            continue;
        }
        medians.append(fraction(int128_object(twice[g]), two));
    }
    return kit::import("pandas").attr("array")(medians, "dtype"_a = "object");
}

// The least or greatest present value of a group's Python ints, compared
// exactly, as a Fraction (pandas makes floats of a summary's ints past int64
// beside a blank, but keeps Fractions as they are); NaN for a group of
// blanks only.
nb::object exact_extreme(nb::handle values, bool least) {
    kit::ObjectCells cells;
    kit::any_cells(values, &cells);
    static PyObject *na = nb::object(kit::import("pandas").attr("NA")).release().ptr();
    PyObject *best = nullptr;
    for (size_t i = 0; i < cells.n; ++i) {
        PyObject *v = cells.cells[i];
        if (v == Py_None || v == na || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) continue;
        int better = best ? PyObject_RichCompareBool(v, best, least ? Py_LT : Py_GT) : 1;
        if (better < 0) throw nb::python_error();
        if (better) best = v;
    }
    if (!best) return kit::import("numpy").attr("nan");
    return kit::import("fractions").attr("Fraction")(nb::handle(best));
}

// A summary's boxed ints (exact_extreme's Fractions) as the Python ints they
// hold, blanks NaN, as objects.
nb::object unboxed_ints(nb::handle results) {
    nb::object fraction = kit::import("fractions").attr("Fraction");
    nb::list cells;
    for (nb::handle v : results.attr("tolist")())
        cells.append(kit::is_instance(v, fraction) ? nb::object(v.attr("numerator")) : nb::borrow(v));
    return kit::import("pandas").attr("Series")(cells, "index"_a = results.attr("index"),
                                                "name"_a = results.attr("name"), "dtype"_a = "object");
}

Summary summary_of(nb::handle label, nb::handle plain, nb::handle agg, nb::handle source_dtype, bool totals_later) {
    Summary out{nb::object(), nb::borrow(agg)};
    if (!PyUnicode_Check(agg.ptr())) return out;
    kit::ValueKind kind = kind_of(plain);
    bool numeric = is_one_of(agg, {"sum", "mean", "median", "prod", "std", "var", "sem"});
    bool order = is_one_of(agg, {"min", "max"});
    if ((numeric || (order && kind == kit::ValueKind::other)) && holds_text(plain, kind)) {
        std::string doing = std::string("Cannot take the ") + PyUnicode_AsUTF8(agg.ptr()) + " of column {}";
        refuse_held_text(doing.c_str(), label, kind);
    }
    bool sum = kit::text_is(agg, "sum"), mean = kit::text_is(agg, "mean"), median = kit::text_is(agg, "median");
    if (kind == kit::ValueKind::truths && (sum || mean) &&
        kit::text_is(nb::getattr(plain.attr("dtype"), KIT_NAME("kind")), "O")) {
        out.column = plain.attr("astype")("boolean");
        return out;
    }
    if (kind != kit::ValueKind::numbers) return out;
    out.follows = sum || mean || median || order;
    nb::object dtype = plain.attr("dtype");
    char held = PyUnicode_AsUTF8(nb::str(nb::getattr(dtype, KIT_NAME("kind"))).ptr())[0];
    if (held == 'O' && sum && (out.money = money_of(plain))) {
        out.column = nb::borrow(plain);
        return out;
    }
    if (held == 'O' && sum && holds_far_decimals(plain)) {  // every digit kept, as a Decimal
        out.agg = nb::cpp_function([column = nb::borrow(label)](nb::handle v) { return exact_sum(v, column); },
                                   nb::name("sum"));
        return out;
    }
    // whole numbers of a nullable column the view holds as float64 (blanks
    // within 2**53) sum and order as the Int64 they are
    bool from_whole = kit::nullable_numbers(source_dtype) &&
                      std::string("iu").find(PyUnicode_AsUTF8(nb::str(source_dtype.attr("kind")).ptr())[0]) !=
                          std::string::npos;
    nb::object work = nb::borrow(plain);
    if (from_whole && held == 'f') {
        work = plain.attr("astype")("Int64");
        out.column = work;
    }
    bool whole = held == 'i' || (from_whole && held == 'f') ||
                 (held == 'O' && kit::text_is(kit::import("pandas.api.types").attr("infer_dtype")(plain, "skipna"_a = true),
                                              "integer"));
    // Int64 of a nullable column holds its values: only its totals decide
    bool exact = exact_numbers(plain, kind) && !(from_whole && held != 'O');
    bool later = totals_later && held == 'i' && !median;
    if (sum) {
        if (held == 'i' && (exact || (!later && total_may_pass(plain, 63)))) out.column = python_ints(plain);
        else if (from_whole && held == 'f' && total_may_pass(plain, 63)) out.column = python_ints(work);
    } else if (mean || median) {
        // a whole column's total past 2**53 is no float64; a decimal one's never was
        if (exact || (whole && !later && total_may_pass(work, 53))) {
            nb::object column = nb::borrow(label);
            out.agg = mean ? nb::cpp_function([column](nb::handle v) { return exact_mean(v, column); }, nb::name("mean"))
                           : nb::cpp_function([column](nb::handle v) { return exact_median(v, column); },
                                              nb::name("median"));
            out.quotients = true;
            out.places = decimal_places(plain);
            out.decimals = kit::holds_decimals(plain);
            nb::object work_dtype = work.attr("dtype");
            bool int64s = kit::text_is(nb::getattr(work_dtype, KIT_NAME("kind")), "i") &&
                          nb::cast<int>(work_dtype.attr("itemsize")) == 8;
            out.halves = mean && int64s;
            out.medians = median && int64s;
            if (out.halves || out.medians) out.column = work;
        }
    } else if (order && held == 'O' && whole &&
               !(totals_later && kit::text_is(nb::getattr(source_dtype, KIT_NAME("str"), nb::none()), "<u8"))) {
        // Python ints (past int64) ordered as they are: pandas orders such
        // objects as floats, and a group of blanks only makes floats of all
        // (uint64 ids, which hold no blank, the native summary orders first)
        bool least = kit::text_is(agg, "min");
        out.agg = nb::cpp_function([least](nb::handle v) { return exact_extreme(v, least); },
                                   nb::name(least ? "min" : "max"));
        out.boxed = true;
    }
    return out;
}

// The summary of ids past int64 held as uint64 that the native summary reads
// as they are, as summary_of gives it for their view (the language's ints):
// sums, means and extremes of the column's kind, a mean the exact quotient
// (of no places); counts, firsts and lasts as they come.
Summary uint_summary(nb::handle agg) {
    Summary out{nb::object(), nb::borrow(agg)};
    out.follows = is_one_of(agg, {"sum", "mean", "min", "max"});
    out.quotients = kit::text_is(agg, "mean");
    return out;
}

// A summary column in the kind its column gives (exact quotients first made
// floats or Decimals).
nb::object settled_summary(nb::handle results, const Summary &summary, nb::handle source_dtype) {
    nb::object out = nb::borrow(results);
    if (summary.boxed) out = unboxed_ints(out);
    if (summary.quotients) out = kit::exact_quotients(out, summary.places, summary.decimals);
    if (summary.follows) out = kit::result_column(out, source_dtype);
    return out;
}

// Rows whose grouping value is blank form a group of their own (every engine's
// groupby drops them by default), so no row's values go missing from the summary.
// The summaries most asked for, named where a summary is unknown.
constexpr const char *kSummariesTold = "count, first, last, max, mean, median, min, nunique, prod, size, std, sum, var";

// A summary named by a text is one of the frame library's group operations;
// one it lacks fails naming the summary and its column.
void require_summaries(const nb::dict &aggregations) {
    nb::object groups = kit::import("pandas.core.groupby").attr("SeriesGroupBy");
    for (auto [label, aggs] : aggregations)
        for (nb::handle agg : aggs) {
            if (!PyUnicode_Check(agg.ptr())) continue;
            if (!kit::truthy(agg.attr("startswith")("_")) && nb::hasattr(groups, agg)) continue;
            kit::raise(PyExc_AttributeError, nb::str("Unknown summary {} for column {}; the summaries are {}")
                                                 .format(nb::repr(agg), nb::repr(label), kSummariesTold));
        }
}

nb::object group_by(nb::handle df, nb::handle step) {
    nb::object columns = param(step, KVT_PARAM("COLUMN_LIST"));
    nb::object given = param(step, KVT_PARAM("GROUP_BY_AGG_DICT"));

    // One aggregation name stands for a list of one, so that it names one column.
    nb::dict aggregations;
    nb::list names;
    for (nb::handle item : given.attr("items")()) {
        nb::object key = item[0], value = item[1];
        if (PyUnicode_Check(value.ptr())) {
            nb::list one;
            one.append(value);
            value = one;
        }
        aggregations[key] = value;
        nb::object prefix = nb::str(key) + nb::str("_");
        for (nb::handle aggregation : value) names.append(prefix + nb::str(aggregation));
    }
    nb::list keys = labels_of(columns), summarised(aggregations);
    if (nb::len(keys) == 0)
        kit::raise(PyExc_ValueError, "GROUP_BY needs at least one column to group by; its COLUMN_LIST is empty");
    require_columns(df, keys);
    require_columns(df, summarised);
    require_summaries(aggregations);
    if (engine_of(df).kind == Eng::DASK) {  // a group's summary reads all of its rows
        nb::list read;
        for (nb::handle label : keys) read.append(label);
        for (nb::handle label : summarised)
            if (!kit::contains(read, label)) read.append(label);
        nb::object summary = summary_of_lazy_sort(df, step, read, "_step_group_by");
        if (summary.is_valid()) return summary;
        return dask_summary_on_workers(df, step, read, "_step_group_by");
    }
    // keys and summarised columns in their plain kind: a category column
    // sums, a blank key of any kind is one group
    // (whole numbers the view would read as float64 beside blanks are
    // summarised as the Int64 that holds them, so that no total rounds)
    // (keys the native summary reads in place are made plain only where
    // pandas groups by them)
    bool keys_in_place = engine_of(df).kind == Eng::PANDAS && native_allowed();
    for (nb::handle label : keys)
        keys_in_place = keys_in_place && !kit::contains(summarised, label) && group_key_in_place(df[label]);
    nb::list exact_ints, plain_labels;
    if (!keys_in_place)
        for (nb::handle label : keys) plain_labels.append(label);
    // money that is only summed: its Decimals read once from the frame's own
    // column, as its plain view would hold them, and summed per group below
    // (the view itself is never made)
    std::vector<std::pair<nb::object, std::shared_ptr<kit::ScaledDecimals>>> money_sums;
    nb::object series_type = kit::import("pandas").attr("Series");
    if (engine_of(df).kind == Eng::PANDAS)
        for (nb::handle label : summarised) {
            bool sums = !kit::contains(keys, label);
            for (nb::handle agg : aggregations[label])
                sums = sums && PyUnicode_Check(agg.ptr()) && (kit::text_is(agg, "sum") || kit::text_is(agg, "mean"));
            nb::object source = sums ? nb::object(df[label]) : nb::object();
            if (!sums || !kit::is_instance(source, series_type)) continue;
            if (auto scaled = money_of(source)) money_sums.emplace_back(nb::borrow(label), scaled);
        }
    auto money_sum_of = [&](nb::handle label) -> std::shared_ptr<kit::ScaledDecimals> {
        for (auto &[known, scaled] : money_sums)
            if (known.is(label)) return scaled;
        return nullptr;
    };
    // uint64 ids the native summary reads as they are (their view, the
    // language's ints, is made only where it declines): numpy's only
    // ordered, and any uint64 column holding ids past int64 (`exact_uints`)
    // summed, averaged, counted, ordered or taken first or last
    nb::list raw_uints, exact_uints;
    for (nb::handle label : summarised) {
        if (engine_of(df).kind != Eng::PANDAS || !native_allowed() || kit::contains(keys, label)) continue;
        nb::object source = df[label];
        if (!kit::is_instance(source, series_type)) continue;
        bool ordered = true, native = true;
        for (nb::handle agg : aggregations[label]) {
            ordered = ordered && is_one_of(agg, {"min", "max"});
            native = native && is_one_of(agg, {"sum", "mean", "count", "min", "max", "first", "last"});
        }
        if (native && nb::len(source) < (size_t)1 << 31 && uint64_past_int64(source)) {
            raw_uints.append(label);
            exact_uints.append(label);
        } else if (ordered &&
                   kit::text_is(nb::getattr(nb::getattr(source, KIT_NAME("dtype")), KIT_NAME("str"), nb::none()), "<u8")) {
            raw_uints.append(label);
        }
    }
    for (nb::handle label : summarised) {
        if (money_sum_of(label) || kit::contains(raw_uints, label)) continue;
        nb::object source = df[label];
        nb::object ints = kit::contains(keys, label) || !kit::is_instance(source, kit::import("pandas").attr("Series"))
                              ? nb::object()
                              : kit::whole_int64(source);
        if (ints.is_valid()) exact_ints.append(nb::make_tuple(label, ints));
        else plain_labels.append(label);
    }
    nb::object frame = with_plain_columns(df, plain_labels);
    for (nb::handle pair : exact_ints) {
        if (kit::is_instance(df, kit::import("pandas").attr("DataFrame")) && frame.is(df))
            frame = df.attr("copy")("deep"_a = false);
        frame[pair[0]] = pair[1];
    }
    auto plain_keys = [&] {
        if (keys_in_place) frame = with_plain_columns(frame, keys);
        keys_in_place = false;
    };
    Eng kind = engine_of(df).kind;
    nb::object by = nb::borrow(columns);
    std::vector<std::pair<nb::object, nb::object>> recoded;  // key label, its values by code
    if (kind == Eng::PANDAS) {
        // Keys held exactly as objects (ints past int64, long decimals) group by
        // their codes: the library would read a blank among them as a float key
        // and the others with it.
        nb::list key_columns;
        nb::object pd = kit::import("pandas"), np = kit::import("numpy");
        for (nb::handle label : keys) {
            nb::object plain = frame[label];
            kit::ValueKind of = kind_of(plain);
            if (!exact_numbers(plain, of) || !kit::text_is(nb::getattr(plain.attr("dtype"), KIT_NAME("kind")), "O")) {
                key_columns.append(plain);
                continue;
            }
            nb::object found = pd.attr("factorize")(plain, "sort"_a = true);
            nb::object codes = found[nb::int_(0)];
            nb::object uniques = np.attr("asarray")(found[nb::int_(1)], "dtype"_a = "object");
            nb::object blank_code = nb::int_(nb::len(uniques));
            codes = np.attr("where")(codes.attr("__lt__")(0), blank_code, codes);
            nb::object blank = np.attr("array")(nb::make_tuple(np.attr("nan")), "dtype"_a = "object");
            nb::object values = np.attr("append")(uniques, blank);
            key_columns.append(pd.attr("Series")(codes, "index"_a = frame.attr("index"), "name"_a = label));
            recoded.emplace_back(nb::borrow(label), values);
        }
        if (!recoded.empty()) by = key_columns;
    }
    // the summary with its keys as columns, recoded keys read back
    // each (column, aggregation) in the order given, as the summary reads it
    std::vector<std::pair<nb::object, Summary>> pairs;
    // (`totals_later`: int64 totals past what int64 and float64 hold are
    // left to the native summary to find, which then declines)
    auto summaries = [&](bool totals_later) {
        pairs.clear();
        for (auto [label, aggs] : aggregations) {
            if (auto scaled = money_sum_of(label)) {
                nb::object source = df[label];
                for (nb::handle agg : aggs) {
                    Summary money{source, nb::borrow(agg)};
                    money.follows = true;
                    money.money = scaled;
                    if (kit::text_is(agg, "mean")) {  // exact quotients, as summary_of makes them
                        money.quotients = money.decimals = true;
                        money.places = most_places(*scaled);
                    }
                    pairs.emplace_back(source.attr("dtype"), money);
                }
                continue;
            }
            if (kit::contains(exact_uints, label)) {
                nb::object source = df[label];
                for (nb::handle agg : aggs) {
                    Summary ids = uint_summary(agg);
                    if (!totals_later) {  // (where the native summary declines or is not asked)
                        ids.column = source;
                        ids.uints = true;
                    }
                    pairs.emplace_back(source.attr("dtype"), ids);
                }
                continue;
            }
            nb::object plain = frame[label];
            nb::object source = df[label];
            nb::object source_dtype = kit::is_instance(source, kit::import("pandas").attr("Series"))
                                          ? source.attr("dtype")
                                          : plain.attr("dtype");
            for (nb::handle agg : aggs)
                pairs.emplace_back(source_dtype, summary_of(label, plain, agg, source_dtype, totals_later));
        }
    };
    bool native_first = kind == Eng::PANDAS && recoded.empty() && native_allowed();
    // (ids past int64 are then summarised on their halves or UInt64, below)
    auto plain_uints = [&] {
        for (nb::handle label : raw_uints) {
            if (kit::contains(exact_uints, label)) continue;
            if (frame.is(df)) frame = df.attr("copy")("deep"_a = false);
            frame[label] = kit::plain_column(df[label]);
        }
        raw_uints = nb::list();
    };
    if (!native_first) plain_uints();
    if (kind == Eng::PANDAS) summaries(native_first);
    auto finish = [&](nb::object result) {
        nb::setattr(result, KIT_NAME("columns"), names);
        Py_ssize_t at = 0;
        for (auto &[source_dtype, summary] : pairs) {
            Py_ssize_t i = at++;
            if (!summary.quotients && !summary.follows) continue;
            nb::object column = result.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
            result.attr("isetitem")(i, settled_summary(column, summary, source_dtype));
        }
        result = result.attr("reset_index")();
        for (auto &[label, values] : recoded) result[label] = values[nb::object(result[label]).attr("to_numpy")()];
        return result;
    };
    // an aggregation that needs its column read otherwise gets a column of
    // its own, each (column, aggregation) then in the order given
    bool changed = false;
    std::vector<nb::object> labels;
    auto read_otherwise = [&] {
        changed = false;
        labels.clear();
        for (auto [label, aggs] : aggregations)
            for (nb::handle agg : aggs) {
                const Summary &summary = pairs[labels.size()].second;
                changed |= summary.column.is_valid() || !summary.agg.is(agg);
                labels.push_back(nb::borrow(label));
            }
    };
    if (native_first) {
        read_otherwise();
        if (!changed)
            if (nb::object native = group_summaries_natively(frame, keys, aggregations); native.is_valid())
                return finish(native);
        plain_uints();
        summaries(false);
    }
    if (kind == Eng::PANDAS) {
        read_otherwise();
        if (changed) {
            plain_keys();
            nb::object own = frame.is(df) ? nb::object(df.attr("copy")("deep"_a = false)) : frame;
            nb::dict spec;
            nb::object fresh = kit::import("builtins").attr("object");
            auto add = [&](nb::handle column, const char *agg) {
                nb::object temp = fresh();  // a label no column of the frame can have
                own[temp] = column;
                nb::list one;
                one.append(agg ? nb::object(nb::str(agg)) : nb::object());
                spec[temp] = one;
            };
            for (size_t k = 0; k < pairs.size(); ++k) {
                const Summary &summary = pairs[k].second;
                if (summary.medians || summary.money) continue;  // from the group numbers, below
                if (summary.uints) {  // the sums of both halves (and the count), or the ids' own summary
                    kit::MaskedUints u;
                    if (!kit::uint64_ids(summary.column, &u)) kit::raise(PyExc_TypeError, "ids past int64 are uint64");
                    if (is_one_of(summary.agg, {"sum", "mean"})) {
                        UintHalves halves = uint_halves(u, own.attr("index"));
                        add(halves.high, "sum");
                        add(halves.low, "sum");
                        if (kit::text_is(summary.agg, "mean")) add(halves.present, "sum");
                    } else {
                        add(uint_ids(u, own.attr("index")), PyUnicode_AsUTF8(summary.agg.ptr()));
                    }
                    continue;
                }
                if (summary.halves) {  // the sums of both halves and the count, in that order
                    auto [high, low] = halves_of(summary.column);
                    add(high, "sum");
                    add(low, "sum");
                    add(summary.column, "count");
                    continue;
                }
                nb::object temp = fresh();
                own[temp] = summary.column.is_valid() ? summary.column : nb::object(frame[labels[k]]);
                nb::list one;
                one.append(summary.agg);
                spec[temp] = one;
            }
            nb::object grouped = own.attr("groupby")(by, "dropna"_a = false);
            nb::object summed;
            if (nb::len(spec)) {
                kit::DecimalScope exact(kit::exact_decimal_context());  // Decimal totals keep every digit
                summed = grouped.attr("agg")(spec);
            }
            nb::object index = summed.is_valid() ? nb::object(summed.attr("index"))
                                                 : nb::object(grouped.attr("size")().attr("index"));
            nb::object codes;  // each row's group, in the summary's order, for the native medians
            // each exact mean from its three columns: (high * 2**32 + low) / count
            nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
            nb::object fraction = kit::import("fractions").attr("Fraction"), nan = kit::import("numpy").attr("nan");
            nb::dict columns;
            Py_ssize_t at = 0;
            for (size_t k = 0; k < pairs.size(); ++k) {
                auto part = [&](Py_ssize_t i) { return nb::object(summed.attr("iloc")[nb::make_tuple(all_rows, i)]); };
                if (pairs[k].second.medians || pairs[k].second.money) {
                    if (!codes.is_valid()) codes = grouped.attr("ngroup")().attr("to_numpy")("dtype"_a = "int64");
                    const Summary &summary = pairs[k].second;
                    columns[nb::int_(k)] = !summary.money ? group_medians(summary.column, codes, nb::len(index))
                                           : summary.quotients ? group_money_means(*summary.money, codes, nb::len(index))
                                                               : group_money_sums(*summary.money, codes, nb::len(index));
                    continue;
                }
                if (pairs[k].second.uints) {
                    nb::handle agg = pairs[k].second.agg;
                    bool sums = is_one_of(agg, {"sum", "mean"}), mean = kit::text_is(agg, "mean");
                    if (sums)
                        columns[nb::int_(k)] = uint_cells(agg, part(at), part(at + 1), mean ? part(at + 2) : nb::object());
                    else if (kit::text_is(agg, "count"))  // (as of the view's objects)
                        columns[nb::int_(k)] = part(at).attr("astype")("int64").attr("array");
                    else columns[nb::int_(k)] = uint_cells(agg, part(at));
                    at += sums ? (mean ? 3 : 2) : 1;
                    continue;
                }
                if (!pairs[k].second.halves) {
                    columns[nb::int_(k)] = part(at++).attr("array");
                    continue;
                }
                nb::object high = part(at).attr("tolist")(), low = part(at + 1).attr("tolist")(),
                           count = part(at + 2).attr("tolist")();
                at += 3;
                nb::list means;
                for (size_t g = 0; g < nb::len(count); ++g) {
                    nb::object n = count[nb::int_(g)];
                    if (!kit::truthy(n)) {
                        means.append(nan);
                        continue;
                    }
                    nb::object total = nb::int_(high[nb::int_(g)]).attr("__lshift__")(nb::int_(32)) +
                                       nb::int_(low[nb::int_(g)]);
                    means.append(fraction(total, n));
                }
                columns[nb::int_(k)] = kit::import("pandas").attr("array")(means, "dtype"_a = "object");
            }
            return finish(kit::import("pandas").attr("DataFrame")(columns, "index"_a = index));
        }
    }
    plain_keys();
    nb::object grouped =
        kind == Eng::OTHER ? frame.attr("groupby")(columns) : frame.attr("groupby")(by, "dropna"_a = false);
    nb::object result;
    try {
        kit::DecimalScope exact(kit::exact_decimal_context());
        result = grouped.attr("agg")(aggregations);
    } catch (nb::python_error &e) {
        // texts mixed with numbers have no least or greatest
        if (!e.matches(PyExc_TypeError) || kind != Eng::PANDAS) throw;
        for (nb::handle label : summarised) {
            nb::object plain = frame[label];
            kit::ValueKind of = kind_of(plain);
            if (holds_text(plain, of)) refuse_held_text("Cannot summarise column {}", label, of);
        }
        throw;
    }
    return finish(result);
}

// The intervals are taken from dates: a column of texts or numbers fails
// naming the column and what to do, before the library's own refusal.
void require_dates(nb::handle df, nb::handle label) {
    nb::object column = df[label];
    if (!kit::is_instance(column, kit::import("pandas").attr("Series"))) return;
    // dates held as objects or Arrow dates read as dates, as the step reads them
    nb::object plain = kit::plain_column(column);
    if (kit::truthy(kit::import("pandas.api.types").attr("is_datetime64_any_dtype")(plain.attr("dtype")))) return;
    kit::ValueKind kind = kind_of(plain);
    const char *held = kind == kit::ValueKind::texts     ? "texts"
                       : kind == kit::ValueKind::numbers ? "numbers"
                       : kind == kit::ValueKind::truths  ? "truth values"
                                                         : nullptr;
    if (!held) return;
    kit::raise(PyExc_TypeError, nb::str("TIME_SAMPLE takes its intervals from dates, but column {} holds {}; change "
                                        "its type to DateTime first")
                                    .format(nb::repr(label), held));
}

// The frequencies most asked for, shown where a frequency cannot be read.
constexpr const char *kFrequenciesTold =
    "D (days), W (weeks), MS (month starts), ME (month ends), QS (quarter starts), YS (year starts), or a count "
    "before the unit, such as 2D or 6h";

// A frequency given as text is one of the frame library's offset aliases, and a
// summary given as text one of its interval operations; anything else fails
// naming the value and what may be written, before the library's own refusal.
void require_sampling(nb::handle summary, nb::handle aggregation, nb::handle frequency) {
    if (PyUnicode_Check(frequency.ptr())) {
        try {
            kit::import("pandas.tseries.frequencies").attr("to_offset")(frequency);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            kit::raise(PyExc_ValueError, nb::str("Unknown frequency {} for TIME_SAMPLE; a frequency is a unit such as {}")
                                             .format(nb::repr(frequency), kFrequenciesTold));
        }
    }
    if (!PyUnicode_Check(aggregation.ptr())) return;
    nb::object intervals = kit::import("pandas.core.resample").attr("Resampler");
    if (!kit::truthy(aggregation.attr("startswith")("_")) && nb::hasattr(intervals, aggregation)) return;
    kit::raise(PyExc_AttributeError, nb::str("Unknown summary {} for column {}; the summaries are {}")
                                         .format(nb::repr(aggregation), nb::repr(summary), kSummariesTold));
}

// TIME_SAMPLE's sum, mean, count, minimum, maximum, first or last of ids
// past int64 within uint64 (of any kind kit::uint64_ids reads) without their view, the
// language's ints: pandas' own of uint_halves (sums, means) or of uint_ids
// (the others) over the intervals, made the view's by uint_cells and
// summary_of's rules. `date_column`: the dates (read in their plain view). An
// invalid object for any other summary or column, and from 2**31 rows.
nb::object sampled_uints(nb::handle date_column, nb::handle ids, nb::handle label, nb::handle agg,
                         nb::handle frequency) {
    if (!is_one_of(agg, {"sum", "mean", "count", "min", "max", "first", "last"}) || !uint64_past_int64(ids)) return {};
    kit::MaskedUints u;
    if (!kit::uint64_ids(ids, &u) || u.size >= (size_t)1 << 31) return {};  // (past: a half's total may pass int64)
    nb::object dates = kit::plain_column(date_column);
    nb::object work = dates.attr("to_frame")();
    nb::object fresh = kit::import("builtins").attr("object");
    nb::object h = fresh(), l = fresh(), c = fresh();  // labels no column of the frame can have
    bool sums = is_one_of(agg, {"sum", "mean"});
    if (sums) {
        UintHalves halves = uint_halves(u, work.attr("index"));
        work[h] = halves.high;
        work[l] = halves.low;
        if (kit::text_is(agg, "mean")) work[c] = halves.present;
    } else {
        work[h] = uint_ids(u, work.attr("index"));
    }
    nb::object intervals = work.attr("resample")(frequency, "on"_a = dates.attr("name"));
    nb::object results;
    if (kit::text_is(agg, "count")) {
        results = nb::object(intervals.attr("count")()[h]).attr("astype")("int64");  // (as of the view's objects)
    } else {
        nb::object summed = intervals.attr(sums ? "sum" : PyUnicode_AsUTF8(agg.ptr()))();
        nb::object counts = kit::text_is(agg, "mean") ? nb::object(summed[c]) : nb::object();
        nb::object cells = sums ? uint_cells(agg, summed[h], summed[l], counts) : uint_cells(agg, summed[h]);
        results = settled_summary(kit::import("pandas").attr("Series")(cells, "index"_a = summed.attr("index")),
                                  uint_summary(agg), ids.attr("dtype"));
    }
    nb::dict columns;
    columns[label] = results;
    return kit::import("pandas").attr("DataFrame")(columns).attr("reset_index")();
}

nb::object time_sample(nb::handle df, nb::handle step) {
    nb::object date = param(step, KVT_PARAM("TIME_SAMPLE_DATE_COL"));
    nb::object summary = param(step, KVT_PARAM("TIME_SAMPLE_SUMMARY_COL"));
    nb::object aggregation = param(step, KVT_PARAM("TIME_SAMPLE_AGG_METHOD"));
    nb::object frequency = param(step, KVT_PARAM("TIME_SAMPLE_FREQUENCY"));
    nb::list pair;
    pair.append(date);
    pair.append(summary);
    require_columns(df, pair);
    require_dates(df, date);
    require_sampling(summary, aggregation, frequency);
    if (engine_of(df).kind == Eng::DASK) return dask_summary(df, step, pair, "_step_time_sample");
    if (engine_of(df).kind == Eng::PANDAS && !py_eq(date, summary) && native_allowed() &&
        kit::is_instance(df[summary], kit::import("pandas").attr("Series")) &&
        kit::is_instance(df[date], kit::import("pandas").attr("Series")))
        if (nb::object fast = sampled_uints(df[date], df[summary], summary, aggregation, frequency); fast.is_valid())
            return fast;
    nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    nb::object two = kit::plain_frame(df.attr("loc")[nb::make_tuple(all_rows, pair)]);
    nb::object agg = nb::borrow(aggregation);
    if (engine_of(df).kind == Eng::PANDAS && !py_eq(date, summary)) {
        nb::object source = df[summary];
        nb::object source_dtype = source.attr("dtype");
        // whole numbers are summarised as the Int64 that holds them, as in a group-by
        nb::object ints = kit::is_instance(source, kit::import("pandas").attr("Series")) ? kit::whole_int64(source)
                                                                                         : nb::object();
        if (ints.is_valid()) {
            if (two.is(df)) two = two.attr("copy")("deep"_a = false);
            two[summary] = ints;
        }
        Summary read = summary_of(summary, two[summary], aggregation, source_dtype, false);
        if (read.column.is_valid()) {
            if (two.is(df)) two = two.attr("copy")("deep"_a = false);
            two[summary] = read.column;
        }
        nb::object sampled;
        {
            kit::DecimalScope exact(kit::exact_decimal_context());  // Decimal totals keep every digit, as in a group-by
            sampled = two.attr("resample")(frequency, "on"_a = date).attr("agg")(read.agg);
        }
        if (kit::is_instance(sampled, kit::import("pandas").attr("DataFrame")) && (read.quotients || read.follows))
            sampled[summary] = settled_summary(sampled[summary], read, source_dtype);
        return sampled.attr("reset_index")();
    }
    return two.attr("resample")(frequency, "on"_a = date).attr("agg")(agg).attr("reset_index")();
}

}  // namespace

const char *last_sort_path() { return g_last_sort_path; }

void define_dask_sort(nb::module_ &m) {
    m.attr("_lazy_sorts") = nb::dict();
    g_lazy_sorts = m.attr("_lazy_sorts");
    nb::class_<DaskSortStage>(m, "_DaskSortStage")
        .def(nb::init<int, nb::handle, nb::handle>(), "kind"_a, "keys"_a.none(), "ascending"_a.none())
        .def("__call__", &DaskSortStage::operator(), "args"_a)
        .def("__dask_tokenize__",
             [](const DaskSortStage &s) { return nb::make_tuple("kvt-dask-sort", s.kind, s.keys, s.ascending); })
        .def("__reduce__", [](nb::handle self) {
            const auto &s = nb::cast<const DaskSortStage &>(self);
            return nb::make_tuple(self.type(), nb::make_tuple(s.kind, s.keys, s.ascending));
        });
}

void add_reshape(Members &members) {
    add(members, "_step_sort", &sort, "df"_a.none(), "step"_a.none());
    add(members, "_step_group_by", &group_by, "df"_a.none(), "step"_a.none());
    add(members, "_step_time_sample", &time_sample, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
