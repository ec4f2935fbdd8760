// The instant preview of a formula in one row, and its rows: the rows a
// formula's result kind is decided on, found for each column it reads in one
// pass over the column's buffers where they are numpy's numbers, a masked
// array's, objects that are texts or Decimals, or a category's codes (pandas'
// masked argmin and argmax copy the whole column, and its isna of objects
// calls per value), else by pandas.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "kit/decimal_rows.h"
#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/values.h"
#include "native/wrangle/formula_internal.h"
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

namespace {

// Where a column's first blank and its first least and greatest values are;
// -1 for none.
struct Extremes {
    Py_ssize_t blank = -1, least = -1, greatest = -1;
};

template <typename T, typename IsBlank>
void scan(const T *v, const uint8_t *mask, size_t n, IsBlank is_blank, Extremes &e) {
    size_t i = 0;
    for (; i < n; ++i) {  // to the first value
        if ((mask && mask[i]) || is_blank(v[i])) {
            if (e.blank < 0) e.blank = (Py_ssize_t)i;
            continue;
        }
        break;
    }
    if (i == n) return;
    T lo = v[i], hi = v[i];
    size_t at_lo = i, at_hi = i;
    for (++i; i < n; ++i) {
        if ((mask && mask[i]) || is_blank(v[i])) {
            if (e.blank < 0) e.blank = (Py_ssize_t)i;
            continue;
        }
        if (v[i] < lo) lo = v[i], at_lo = i;
        if (v[i] > hi) hi = v[i], at_hi = i;
    }
    e.least = (Py_ssize_t)at_lo;
    e.greatest = (Py_ssize_t)at_hi;
}

template <typename T>
void scan_numbers(const void *data, const uint8_t *mask, size_t n, Extremes &e) {
    const T *v = (const T *)data;
    if constexpr (std::is_floating_point_v<T>)
        scan(v, mask, n, [](T x) { return std::isnan(x); }, e);
    else
        scan(v, mask, n, [](T) { return false; }, e);
}

// Integers of `size` bytes; false for a width numpy has not.
template <typename I8, typename I16, typename I32, typename I64>
bool scan_ints(size_t size, const void *data, const uint8_t *blank, size_t n, Extremes &e) {
    switch (size) {
        case 1: scan_numbers<I8>(data, blank, n, e); return true;
        case 2: scan_numbers<I16>(data, blank, n, e); return true;
        case 4: scan_numbers<I32>(data, blank, n, e); return true;
        case 8: scan_numbers<I64>(data, blank, n, e); return true;
    }
    return false;
}

// A contiguous array's memory, kept by `keep`.
const void *buffer_of(nb::handle array, nb::object &keep, size_t *items = nullptr) {
    keep = kit::import("numpy").attr("ascontiguousarray")(array);
    Py_buffer view;
    if (PyObject_GetBuffer(keep.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const void *data = view.buf;
    if (items) *items = view.itemsize ? (size_t)(view.len / view.itemsize) : 0;
    PyBuffer_Release(&view);  // `keep` holds the memory
    return data;
}

// The extremes of a column of numpy's numbers, truth values or date-times
// (NaT a blank), pandas' zoned date-times, or a masked array of numbers or
// truths; false for any other kind.
bool native_extremes(nb::handle column, Extremes &e) {
    nb::object pd = kit::import("pandas"), np = kit::import("numpy");
    nb::object dtype = column.attr("dtype"), values, mask;
    nb::object array = column.attr("array");
    if (kit::is_instance(dtype, np.attr("dtype"))) {
        values = column.attr("to_numpy")();
    } else if (kit::is_instance(dtype, pd.attr("DatetimeTZDtype"))) {
        values = array.attr("asi8");
        dtype = np.attr("dtype")("M8[ns]");  // (any unit: NaT is the least int64 in each)
    } else if (kit::is_instance(array, kit::import("pandas.core.arrays.masked").attr("BaseMaskedArray"))) {
        values = nb::getattr(array, "_data");
        mask = nb::getattr(array, "_mask");
        dtype = values.attr("dtype");
    } else {
        return false;
    }
    std::string kind = nb::cast<std::string>(nb::getattr(dtype, "kind"));
    size_t size = nb::cast<size_t>(nb::getattr(dtype, "itemsize"));
    nb::object keep_values, keep_mask;
    size_t n = 0;
    const void *data = buffer_of(values, keep_values, &n);
    const uint8_t *blank = mask.is_valid() ? (const uint8_t *)buffer_of(mask, keep_mask) : nullptr;
    nb::gil_scoped_release release;
    if (kind == "f" && blank) {
        // pandas orders a NaN a masked float holds as a value, not as a blank
        for (size_t i = 0; i < n; ++i) {
            double x = size == 8 ? ((const double *)data)[i] : size == 4 ? ((const float *)data)[i] : 0.0;
            if (!blank[i] && std::isnan(x)) return false;
        }
    }
    if (kind == "M" || kind == "m") {
        scan((const int64_t *)data, blank, n, [](int64_t x) { return x == std::numeric_limits<int64_t>::min(); }, e);
        return true;
    }
    switch (kind[0]) {
        case 'b': scan_numbers<uint8_t>(data, blank, n, e); return true;
        case 'i': return scan_ints<int8_t, int16_t, int32_t, int64_t>(size, data, blank, n, e);
        case 'u': return scan_ints<uint8_t, uint16_t, uint32_t, uint64_t>(size, data, blank, n, e);
        case 'f':
            if (size == 8) scan_numbers<double>(data, blank, n, e);
            else if (size == 4) scan_numbers<float>(data, blank, n, e);
            else return false;
            return true;
    }
    return false;
}

// The extremes as pandas finds them, for the kinds native_extremes leaves;
// false where pandas cannot order the column.
bool pandas_extremes(nb::handle column, Extremes &e) {
    nb::object blanks = column.attr("isna")();
    if (kit::truthy(blanks.attr("any")())) e.blank = nb::cast<Py_ssize_t>(blanks.attr("argmax")());
    if (kit::truthy(blanks.attr("all")())) return true;
    try {
        e.least = nb::cast<Py_ssize_t>(column.attr("argmin")("skipna"_a = true));
        e.greatest = nb::cast<Py_ssize_t>(column.attr("argmax")("skipna"_a = true));
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

// A column of numpy's objects that holds texts and blanks (None, NaN, NA,
// NaT) only, and where its first blank is (-1 for none); false for any
// other column, whose kind pandas then tells.
bool object_texts(nb::handle column, Py_ssize_t &blank) {
    kit::ObjectCells cells;
    if (!kit::object_cells(column, &cells)) return false;
    nb::object pd = kit::import("pandas");
    PyObject *na = pd.attr("NA").ptr(), *nat = pd.attr("NaT").ptr();
    blank = -1;
    for (size_t i = 0; i < cells.n; ++i) {
        PyObject *o = cells.cells[i];
        if (PyUnicode_Check(o)) continue;
        if (!(o == Py_None || o == na || o == nat || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))))
            return false;
        if (blank < 0) blank = (Py_ssize_t)i;
    }
    return true;
}

// A category column of no more categories than this is previewed over a row of each.
constexpr size_t kPreviewCategories = 4096;

}  // namespace

nb::object preview_rows(nb::handle df, nb::handle read, Py_ssize_t row) {
    nb::object pd = kit::import("pandas"), types = kit::import("pandas.api.types");
    std::vector<Py_ssize_t> rows{row};
    nb::list seen;  // a column the formula names twice is looked into once
    for (nb::handle label : read) {
        if (PySequence_Contains(seen.ptr(), label.ptr()) == 1) continue;
        seen.append(label);
        nb::object column = df[label];
        if (!kit::is_instance(column, pd.attr("Series"))) return {};
        nb::object dtype = column.attr("dtype");
        bool ordered = kit::truthy(types.attr("is_numeric_dtype")(dtype)) ||
                       kit::truthy(types.attr("is_datetime64_any_dtype")(dtype)) ||
                       kit::truthy(types.attr("is_timedelta64_dtype")(dtype));
        Extremes e;
        if (!ordered) {
            // a category's values are its categories: a row of each holds them all
            if (category_first_rows(column, kPreviewCategories, rows)) continue;
            // texts decide nothing by each other; anything else, every value may
            if (Py_ssize_t blank; object_texts(column, blank)) {
                if (blank >= 0) rows.push_back(blank);
                continue;
            }
            if (kit::decimal_rows_of(column, rows)) continue;
            kit::ValueKind kind = kind_of(kit::plain_column(column));
            if (kind != kit::ValueKind::texts && kind != kit::ValueKind::blank) return {};
            nb::object blanks = column.attr("isna")();
            if (kit::truthy(blanks.attr("any")())) rows.push_back(nb::cast<Py_ssize_t>(blanks.attr("argmax")()));
            continue;
        }
        if (!native_extremes(column, e) && !pandas_extremes(column, e)) return {};
        for (Py_ssize_t at : {e.blank, e.least, e.greatest})
            if (at >= 0) rows.push_back(at);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    nb::list out;
    for (Py_ssize_t r : rows) out.append(r);
    return out;
}

// ---------------------------------------------------------------- instant preview

namespace {

// The result as the new column of a frame of no columns, as item assignment
// writes one (the same conversion of the value), by insert: an assignment
// from here has no frame of its own, and pandas' test of a chained
// assignment would read the caller's locals (which frees what the caller's
// last look at them held: a frame's copy of millions of values).
void write_result(nb::handle written, nb::handle label, nb::handle value) {
    written.attr("insert")(0, label, value);
}

}  // namespace

nb::object instant_eval(nb::handle formula_statement, nb::handle df, nb::handle row_no) {
    kit::require_str(formula_statement, "formula_statement");
    kit::require_int(row_no, "row_no");
    kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));  // as the step computes, not the caller's
    Engine eng = engine_of(df);
    Prepared p = prepare(formula_statement, eng, df, true, true);  // as RUN_FORMULA reads it
    // Without a row no frame is bound: a column reference fails as an unknown name.
    bool no_row = py_eq(row_no, nb::int_(-1));
    if (!no_row) require_columns(df, p.read);
    // The columns the formula reads in the kinds the step reads them in: made
    // over the whole frame only where the row alone is evaluated, or an
    // operand is judged by its column.
    nb::object frame;
    auto whole_frame = [&]() -> nb::object {
        if (!frame.is_valid()) frame = formula_frame(df, p);
        return frame;
    };
    ViewFrame view(df, whole_frame);

    if (no_row) return eval_code(p.code, formula_locals());
    if (eng.kind == Eng::PANDAS && df.type().ptr() == kit::import("pandas").attr("DataFrame").ptr()) {
        // what the step writes in that row: the kind of a column's result is
        // decided on all of its values (an id past 2**53 makes it exact, a
        // Decimal makes a number of the formula its decimal), so the whole
        // frame is evaluated as the step evaluates it; where that fails
        // (another row's value), the row alone as below. A row formula, whose
        // every row costs the interpreter, is evaluated so only over the rows
        // that decide its kind, where they are known.
        Py_ssize_t n = nb::len(df), at = nb::cast<Py_ssize_t>(row_no);
        nb::object rows = at >= 0 && at < n && nb::len(p.read) ? preview_rows(df, p.read, at) : nb::object();
        if (p.fast || rows.is_valid()) {
            try {
                nb::handle result_column = KIT_NAME("__KVT_FORMULA_RESULT__");
                const char *path = "";
                // The rows that decide the result's kind alone, where they are known
                // (the vectorised forms are still told the whole frame's row count);
                // a value that is not one per row of them (a constant spread over the
                // whole frame's rows) is worked out over the whole frame.
                if (rows.is_valid() && nb::len(rows) < static_cast<size_t>(n)) {
                    nb::object shown;
                    try {
                        nb::object source = nb::getattr(df, KIT_NAME("iloc"))[rows];
                        nb::object value = evaluate_pandas_or_columns(source, p, eng, &path);
                        bool per_row = !PyObject_HasAttrString(value.ptr(), "__len__") ||
                                       PyUnicode_Check(value.ptr()) || nb::len(value) == nb::len(rows);
                        if (per_row) {
                            nb::object written =
                                kit::import("pandas").attr("DataFrame")("index"_a = frame_index(source));
                            write_result(written, result_column, value);
                            nb::object at_row = rows.attr("index")(row_no);
                            shown = nb::getattr(nb::object(written[result_column]), KIT_NAME("iloc"))[at_row];
                        }
                    } catch (nb::python_error &e) {
                        if (!e.matches(PyExc_Exception)) throw;  // (the whole frame answers below)
                    }
                    if (shown.is_valid()) return shown;
                }
                nb::object value = evaluate_pandas_or_columns(df, p, eng, &path);
                nb::object written = kit::import("pandas").attr("DataFrame")("index"_a = frame_index(df));
                write_result(written, result_column, value);
                return nb::getattr(nb::object(written[result_column]), KIT_NAME("iloc"))[row_no];
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    nb::object end = row_no + nb::int_(1);
    nb::object rows = nb::steal(PySlice_New(row_no.ptr(), end.ptr(), nullptr));
    nb::object one = nb::getattr(whole_frame(), KIT_NAME("iloc"))[rows].attr("copy")();
    nb::object result_column = nb::str("__KVT_FORMULA_RESULT__");
    if (p.fast) {
        one[result_column] = eval_whole(p.code, one, frame_index(df));
    } else {
        // the row's own value, a number of the formula as written: beside a
        // column of Decimals, the decimal the step's column of them makes it
        RowsFrom the_row(nb::cast<Py_ssize_t>(row_no));
        nb::object raw = row_values(one, p);
        if (raw.is_valid()) {
            nb::object cell = raw[nb::int_(0)];
            for (nb::handle label : p.read) {
                if (!PyFloat_Check(cell.ptr())) break;
                nb::object col = frame_column(df, label);
                if (col.is_valid() && kit::is_instance(col, kit::import("pandas").attr("Series")))
                    cell = kit::float_beside_decimals(cell, kit::plain_column(col));
            }
            return kit::plain_written(cell);
        }
        nb::object values = one.attr("apply")(row_function(p.expression, p.code), "axis"_a = 1);
        nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
        nb::getattr(one, KIT_NAME("loc"))[nb::make_tuple(all_rows, result_column)] = values;
    }
    // the result's own cell: the row of a frame of several kinds would make a common kind of them
    return nb::getattr(nb::object(one[result_column]), KIT_NAME("iloc"))[0];
}


}  // namespace kvt::wrangle
