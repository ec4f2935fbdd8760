// Columns of long whole numbers with blanks (ids of 19 digits, a blank among
// them) that the parser took as float64, rounding them past 2**53: read
// again by the parser's own integer reading (Int64, only those columns),
// which gives each text's digits exactly. That reading takes a column it
// cannot read as integers through floats; such a column, or one whose
// values do not agree with the first read's row for row, is left as it is,
// for the reading of its texts (kit::exact_integers) to take.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/columns.h"
#include "kit/values.h"
#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

constexpr double kFloatWhole = 9007199254740992.0;  // 2**53

// A 1-D float64 array's values, to be read only.
struct Floats {
    Py_buffer view{};
    bool held = false;
    explicit Floats(nb::handle array) {
        held = PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) == 0;
        if (!held) PyErr_Clear();
        else if (view.ndim != 1 || view.itemsize != 8 || !view.format || std::strcmp(view.format, "d") != 0) release();
    }
    ~Floats() { release(); }
    Floats(const Floats &) = delete;
    Floats &operator=(const Floats &) = delete;
    void release() {
        if (held) PyBuffer_Release(&view);
        held = false;
    }
    size_t size() const { return held ? (size_t)view.shape[0] : 0; }
    double at(size_t i) const {
        double x;
        std::memcpy(&x, static_cast<const char *>(view.buf) + (Py_ssize_t)i * view.strides[0], sizeof x);
        return x;
    }
};

// Whether float64 values are whole numbers with a blank, one of them past
// 2**53 (so perhaps rounded).
bool rounded_whole(const Floats &x) {
    bool blank = false, past = false;
    for (size_t i = 0, n = x.size(); i < n; ++i) {
        double v = x.at(i);
        if (std::isnan(v)) blank = true;
        else if (std::isinf(v) || v != std::floor(v)) return false;
        else if (std::fabs(v) >= kFloatWhole) past = true;
    }
    return blank && past;
}

// Whether an Int64 reading of a column is its texts' own digits: its blanks
// are the float64 reading's, each value is that reading's to within its
// rounding, and one of them is no double (a reading through floats gives
// doubles only, the whole column alike).
bool read_as_integers(const kit::MaskedInts &ints, const Floats &x) {
    if (ints.size != x.size()) return false;
    bool unspelled = false;
    for (size_t i = 0; i < ints.size; ++i) {
        double f = x.at(i);
        bool blank = ints.blank[i] != 0;
        if (blank != std::isnan(f)) return false;
        if (blank) continue;
        int64_t v = ints.values[i];
        double d = (double)v;
        if (std::fabs(d - f) > std::fabs(f) * 0x1p-50) return false;
        // a double of 2**63 or more is none of int64's values
        if (!unspelled && std::fabs(d) >= kFloatWhole)
            unspelled = d >= 9223372036854775808.0 || (int64_t)d != v;
    }
    return unspelled;
}

}  // namespace

nb::object read_as_ints(const CsvRead &read, nb::handle source, nb::handle extra, nb::handle positions) {
    return read_again(read, source, extra, positions, "Int64");
}

nb::object ids_as_ints(nb::handle df, const std::function<nb::object(nb::handle positions)> &read_ints) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr() || nb::len(df) == 0) return nb::borrow(df);
    nb::object np_float = kit::import("numpy").attr("dtype")("float64");
    std::vector<Py_ssize_t> at;
    Py_ssize_t i = 0;
    for (nb::handle dtype : kit::column_dtypes(df)) {
        if (dtype.equal(np_float)) {
            Floats x(kit::column_values(df, i));
            bool candidate;
            {
                nb::gil_scoped_release nogil;
                candidate = rounded_whole(x);
            }
            if (candidate) at.push_back(i);
        }
        ++i;
    }
    if (at.empty()) return nb::borrow(df);
    nb::list positions;
    for (Py_ssize_t j : at) positions.append(nb::int_(j));
    nb::object again;
    try {
        again = read_ints(positions);
    } catch (nb::python_error &e) {
        // past int64, or a text that is no whole number: the texts tell
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(df);
    }
    if (again.type().ptr() != pd.attr("DataFrame").ptr() || nb::len(again) != nb::len(df) ||
        nb::len(nb::object(again.attr("columns"))) != at.size())
        return nb::borrow(df);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object out;
    for (size_t k = 0; k < at.size(); ++k) {
        nb::object col = again.attr("iloc")[nb::make_tuple(all_rows, (Py_ssize_t)k)];
        kit::MaskedInts ints;
        if (!kit::masked_ints(col, &ints)) continue;
        Floats x(kit::column_values(df, at[k]));
        bool same;
        {
            nb::gil_scoped_release nogil;
            same = read_as_integers(ints, x);
        }
        if (!same) continue;
        if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
        out.attr("isetitem")(at[k], col.attr("array"));
    }
    return out.is_valid() ? out : nb::borrow(df);
}

}  // namespace kvt::host_file
