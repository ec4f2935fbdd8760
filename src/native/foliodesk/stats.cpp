// Column statistics: summary statistics with a 10-bin histogram, distinct
// values and their count. The histogram of 64-bit float and integer columns
// is computed here over the column's buffer, without the interpreter lock,
// with numpy's arithmetic (same edges, same bin of every value); other
// element types go through numpy itself.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

constexpr int kBins = 10;

struct Histogram {
    int64_t counts[kBins] = {};
    double edges[kBins + 1] = {};
    bool not_finite = false;
    double low = 0, high = 0;  // the range found, for the error text
};

// numpy.linspace(first, last, kBins + 1) in float64.
void fill_edges(Histogram &h, double first, double last) {
    double delta = last - first;
    double step = delta / kBins;
    for (int i = 0; i <= kBins; ++i) {
        double y = (double)i;
        if (step == 0) {
            y /= kBins;
            y *= delta;
        } else {
            y *= step;
        }
        h.edges[i] = y + first;
    }
    h.edges[kBins] = last;
}

// One value's bin, as numpy's uniform-bin search finds it.
inline int bin_of(const Histogram &h, double x, double first, double denom) {
    double f = ((x - first) / denom) * kBins;
    auto index = (int64_t)f;
    if (index == kBins) --index;
    if (x < h.edges[index]) --index;
    if (x >= h.edges[index + 1] && index != kBins - 1) ++index;
    return (int)index;
}

void histogram_f64(const double *v, Py_ssize_t n, Histogram &h) {
    Py_ssize_t count = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = v[i];
        if (std::isnan(x)) continue;
        ++count;
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    double first = 0, last = 1;
    if (count > 0) {
        if (!std::isfinite(lo) || !std::isfinite(hi)) {
            h.not_finite = true;
            h.low = lo;
            h.high = hi;
            return;
        }
        first = lo;
        last = hi;
    }
    if (first == last) {
        first -= 0.5;
        last += 0.5;
    }
    fill_edges(h, first, last);
    double denom = last - first;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = v[i];
        if (!std::isnan(x)) ++h.counts[bin_of(h, x, first, denom)];
    }
}

void histogram_i64(const int64_t *v, Py_ssize_t n, Histogram &h) {
    double first = 0, last = 1, denom = 1;
    if (n > 0) {
        int64_t lo = v[0], hi = v[0];
        for (Py_ssize_t i = 1; i < n; ++i) {
            if (v[i] < lo) lo = v[i];
            if (v[i] > hi) hi = v[i];
        }
        if (lo == hi) {
            first = (double)lo - 0.5;
            last = (double)hi + 0.5;
            denom = last - first;
        } else {
            first = (double)lo;
            last = (double)hi;
            // numpy takes the range of integers as an unsigned difference.
            denom = (double)((uint64_t)hi - (uint64_t)lo);
        }
    }
    fill_edges(h, first, last);
    for (Py_ssize_t i = 0; i < n; ++i) ++h.counts[bin_of(h, (double)v[i], first, denom)];
}

// (counts, edges) of the column's values without NaN, as numpy.histogram
// gives them with its defaults.
nb::object histogram(nb::handle values) {
    nb::object np = kit::import("numpy");
    bool native = false, is_float = false;
    if (is_instance(values, np.attr("ndarray")) && nb::cast<int>(values.attr("ndim")) == 1) {
        nb::object dtype = values.attr("dtype");
        is_float = equals(dtype, np.attr("float64"));
        native = is_float || equals(dtype, np.attr("int64"));
    }
    if (!native) {
        nb::object kept = nb::borrow(values)[np.attr("isnan")(values).attr("__invert__")()];
        return np.attr("histogram")(kept);
    }
    nb::object contiguous = np.attr("ascontiguousarray")(values);
    Py_buffer view;
    if (PyObject_GetBuffer(contiguous.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    Histogram h;
    {
        nb::gil_scoped_release nogil;
        Py_ssize_t n = view.len / 8;
        if (is_float)
            histogram_f64((const double *)view.buf, n, h);
        else
            histogram_i64((const int64_t *)view.buf, n, h);
    }
    PyBuffer_Release(&view);
    if (h.not_finite) {
        nb::object msg = nb::str("autodetected range of [{}, {}] is not finite").format(h.low, h.high);
        kit::raise(PyExc_ValueError, msg);
    }
    nb::list counts, edges;
    for (int i = 0; i < kBins; ++i) counts.append(nb::int_(h.counts[i]));
    for (int i = 0; i <= kBins; ++i) edges.append(nb::float_(h.edges[i]));
    return nb::make_tuple(np.attr("array")(counts, "dtype"_a = np.attr("int64")),
                          np.attr("array")(edges, "dtype"_a = np.attr("float64")));
}

nb::object get_col_stats(nb::handle self, nb::handle col_name) {
    kit::require_str(col_name, "col_name");
    return guarded(
        [&] {
            nb::object folio = folio_of(self);
            nb::object df = frame_of(folio);
            nb::object dtype_text = kit::str(nb::object(df[col_name]).attr("dtype"));
            kit::check(!get(folio, KIT_NAME("df")).is_none());
            bool is_boolean = starts_with(dtype_text, nb::str("bool"));
            nb::object frame = df;
            if (is_boolean) {
                frame = kit::import_attr("pandas", "DataFrame")();
                frame[col_name] = nb::object(df[col_name]).attr("astype")("int", "errors"_a = "ignore");
            }
            nb::object column = frame[col_name];
            nb::object stats = column.attr("describe")();
            if (nb::hasattr(column, "__dask_graph__")) {
                // a Dask column: its summary and its values in one pass
                nb::object both = kit::import("dask").attr("compute")(stats, column);
                stats = both[0];
                column = both[1];
            }
            nb::object hist = histogram(column.attr("to_numpy")());
            return neighbour("folio", "ColStats")(
                "col_name"_a = col_name, "stats"_a = stats, "hist_values"_a = hist[nb::int_(0)],
                "hist_labels"_a = hist[nb::int_(1)], "is_boolean_field"_a = is_boolean);
        },
        [&] {
            log("debug", cat({nb::str("Could not generate histogram for column "), col_name}), true);
            return nb::object(nb::none());
        });
}

nb::object get_unique_values(nb::handle self, nb::handle col_name, nb::handle rows_to_return) {
    kit::require_str(col_name, "col_name");
    kit::require_int(rows_to_return, "rows_to_return");
    nb::object df = frame_of(folio_of(self));
    nb::object column = df[col_name];
    // a Dask column's distinct values, computed, in the order of its partitions
    if (nb::hasattr(column, "__dask_graph__")) column = column.attr("drop_duplicates")().attr("compute")();
    nb::object unique = column.attr("unique")();
    return unique[nb::slice(nb::none(), rows_to_return, nb::none())];
}

nb::object get_unique_values_count(nb::handle self, nb::handle col_name) {
    kit::require_str(col_name, "col_name");
    nb::object df = frame_of(folio_of(self));
    nb::object count = nb::object(df[col_name]).attr("nunique")();
    if (nb::hasattr(count, "__dask_graph__")) count = count.attr("compute")();
    if (!PyLong_Check(count.ptr()) && PyIndex_Check(count.ptr())) count = nb::steal(PyNumber_Index(count.ptr()));
    kit::require_int(count, "return");
    return count;
}

}  // namespace

void add_statistics(kit::ClassBuilder &c) {
    c.def("get_unique_values", &get_unique_values, "self"_a, "col_name"_a.none(), "rows_to_return"_a.none());
    c.def("get_unique_values_count", &get_unique_values_count, "self"_a, "col_name"_a.none());
    c.def("get_col_stats", &get_col_stats, "self"_a, "col_name"_a.none());
}

}  // namespace kvt::foliodesk
