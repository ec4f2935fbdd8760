// The frame's columns the notes of a load look into: their kinds, and the
// float64 columns' blanks and numbers past 2**53, read from their buffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "kit/columns.h"
#include "kit/float_lanes.h"
#include "kit/values.h"
#include "native/host_file/host_file.h"

namespace kvt::host_file {

using namespace nb::literals;

namespace {

// Columns past which a frame's blanks are looked for in one array.
constexpr size_t kWideFrame = 1000;

// Doubles past which the columns are looked at on threads of their own, in
// runs of kFloatRun.
constexpr Py_ssize_t kThreadedFloats = Py_ssize_t(1) << 18;
constexpr Py_ssize_t kFloatRun = Py_ssize_t(1) << 18;

// Whether one of the doubles [from, to) of a buffer (`stride` bytes apart)
// is a blank (NaN), and whether one is past 2**53. The magnitude's bits order
// as the magnitudes do: no branch per value.
constexpr uint64_t kMagnitude = ~(uint64_t(1) << 63), kInfinity = 0x7FF0000000000000ULL,
                   kExact = 0x4340000000000000ULL;  // 2**53 (itself may be 2**53 + 1 rounded)

void float_marks_plain(const char *base, Py_ssize_t stride, Py_ssize_t from, Py_ssize_t to, bool &blank,
                       bool &past) {
    uint64_t any_blank = 0, any_past = 0;
    for (Py_ssize_t i = from; i < to; ++i) {
        uint64_t bits;
        std::memcpy(&bits, base + i * stride, sizeof bits);
        uint64_t a = bits & kMagnitude;
        any_blank |= a > kInfinity;
        any_past |= (a >= kExact) & (a < kInfinity);
    }
    blank = blank || any_blank;
    past = past || any_past;
}

#ifdef KIT_FLOAT_LANES
// The same of contiguous doubles, four at a time.
KIT_AVX2 void float_marks_avx2(const char *base, Py_ssize_t from, Py_ssize_t to, bool &blank, bool &past) {
    const __m256i magnitude = _mm256_set1_epi64x((int64_t)kMagnitude);
    const __m256i infinity = _mm256_set1_epi64x((int64_t)kInfinity), below_exact = _mm256_set1_epi64x(kExact - 1);
    __m256i any_blank = _mm256_setzero_si256(), any_past = _mm256_setzero_si256();
    Py_ssize_t i = from;
    for (; i + 4 <= to; i += 4) {
        __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + 8 * i)), magnitude);
        __m256i nan = _mm256_cmpgt_epi64(a, infinity);  // (magnitudes below 2**63: signed compares hold)
        any_blank = _mm256_or_si256(any_blank, nan);
        any_past = _mm256_or_si256(any_past, _mm256_and_si256(_mm256_cmpgt_epi64(infinity, a),
                                                              _mm256_cmpgt_epi64(a, below_exact)));
    }
    blank = blank || !_mm256_testz_si256(any_blank, any_blank);
    past = past || !_mm256_testz_si256(any_past, any_past);
    float_marks_plain(base, 8, i, to, blank, past);
}
#endif

void float_marks(const char *base, Py_ssize_t stride, Py_ssize_t from, Py_ssize_t to, bool &blank, bool &past) {
#ifdef KIT_FLOAT_LANES
    if (stride == 8 && kit::lanes::has_avx2()) return float_marks_avx2(base, from, to, blank, past);
#endif
    float_marks_plain(base, stride, from, to, blank, past);
}

}  // namespace

// The kind letter of a numpy dtype ('i', 'f', 'O', ...); 0 for another
// (pandas' own dtypes). Asked of each column by the notes, so read without a
// call into Python code.
char numpy_kind(nb::handle dtype) {
    static PyObject *numpy_dtype = kit::import_attr("numpy", "dtype").release().ptr();
    if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)numpy_dtype)) return 0;
    nb::object kind = nb::getattr(dtype, "kind");
    Py_ssize_t n = 0;
    const char *k = PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8AndSize(kind.ptr(), &n) : nullptr;
    return k && n == 1 ? k[0] : 0;
}

// FloatLook of each of the frame's float64 columns, by position: their
// buffers looked at natively, the GIL released, in runs on every core the
// process may use.
std::vector<FloatLook> look_at_float_columns(nb::handle df) {
    static PyObject *float64_type = kit::import("numpy").attr("dtype")("float64").release().ptr();
    struct Column {
        size_t at;
        Py_buffer view;
    };
    std::vector<Column> columns;
    std::vector<FloatLook> looks;
    struct Released {
        std::vector<Column> &columns;
        ~Released() {
            for (Column &c : columns) PyBuffer_Release(&c.view);
        }
    } released{columns};
    for (nb::handle dtype : kit::column_dtypes(df)) {
        size_t i = looks.size();
        looks.emplace_back();
        if (!dtype.is(float64_type) && !(numpy_kind(dtype) == 'f' && dtype.equal(nb::handle(float64_type)))) continue;
        nb::object values = kit::column_values(df, (Py_ssize_t)i);
        Column c{i, {}};
        if (PyObject_GetBuffer(values.ptr(), &c.view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            continue;
        }
        columns.push_back(c);
        if (c.view.ndim != 1 || c.view.itemsize != 8 || !c.view.format || std::string_view(c.view.format) != "d")
            continue;
        looks[i].read = true;
    }
    // the runs of the columns read: (column, first value)
    std::vector<std::pair<size_t, Py_ssize_t>> runs;
    for (size_t k = 0; k < columns.size(); ++k)
        if (looks[columns[k].at].read)
            for (Py_ssize_t from = 0; from < columns[k].view.shape[0]; from += kFloatRun) runs.emplace_back(k, from);
    std::vector<uint8_t> blank(runs.size(), 0), past(runs.size(), 0);
    std::atomic<size_t> next{0};
    auto work = [&](size_t) {
        for (size_t r; (r = next.fetch_add(1)) < runs.size();) {
            const Py_buffer &view = columns[runs[r].first].view;
            const char *base = static_cast<const char *>(view.buf);
            Py_ssize_t stride = view.strides ? view.strides[0] : 8;
            Py_ssize_t to = std::min(view.shape[0], runs[r].second + kFloatRun);
            bool any_blank = false, any_past = false;
            float_marks(base, stride, runs[r].second, to, any_blank, any_past);
            blank[r] = any_blank;
            past[r] = any_past;
        }
    };
    Py_ssize_t total = 0;
    for (const Column &c : columns) total += looks[c.at].read ? c.view.shape[0] : 0;
    size_t threads = std::min(runs.size(), kit::data_threads());
    if (total < kThreadedFloats || threads < 2 || !run_parts(threads, work)) {
        nb::gil_scoped_release nogil;
        work(0);  // what a thread that could not start left
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        FloatLook &look = looks[columns[runs[r].first].at];
        look.blank = look.blank || blank[r];
        look.past = look.past || past[r];
    }
    return looks;
}

// The positions of the frame's columns that hold a blank. Columns of a kind
// without blanks are not looked into, and a wide frame is looked into as one
// array (pandas looks into its columns one by one).
nb::list blank_columns(nb::handle df, const std::vector<FloatLook> &floats) {
    nb::list candidates;
    Py_ssize_t i = 0;
    for (nb::handle dtype : kit::column_dtypes(df)) {
        char kind = numpy_kind(dtype);
        bool never_blank = kind == 'i' || kind == 'u' || kind == 'b';
        if (!never_blank) candidates.append(nb::int_(i));
        ++i;
    }
    nb::list positions;
    if (nb::len(candidates) == 0 || nb::len(df) == 0) return positions;
    nb::object isna = kit::import_attr("pandas", "isna");
    if (nb::len(candidates) <= kWideFrame) {
        // column by column on their values: a part of a small frame taken out
        // costs more than the look at its cells
        for (nb::handle at : candidates) {
            const FloatLook &look = floats[nb::cast<size_t>(at)];
            bool blank = look.blank;
            if (!look.read) {
                nb::object values = kit::column_values(df, nb::cast<Py_ssize_t>(at));
                // texts Arrow keeps count their blanks (nulls) already
                nb::object dtype = nb::getattr(values, "dtype");
                bool arrow_texts = kit::is_instance(dtype, pandas().attr("StringDtype")) &&
                                   kit::text_is(nb::getattr(dtype, "storage", nb::none()), "pyarrow");
                blank = arrow_texts ? kit::truthy(values.attr("__arrow_array__")().attr("null_count"))
                                    : kit::truthy(isna(values).attr("any")());
            }
            if (blank) positions.append(at);
        }
        return positions;
    }
    nb::object part = nb::len(candidates) == (size_t)i ? nb::borrow(df)
                                                        : nb::object(df.attr("iloc")[nb::make_tuple(
                                                              nb::slice(nb::none(), nb::none(), nb::none()), candidates)]);
    nb::object any_blank = isna(part.attr("to_numpy")()).attr("any")("axis"_a = 0).attr("tolist")();
    size_t k = 0;
    for (nb::handle blank : any_blank) {
        if (kit::truthy(blank)) positions.append(candidates[k]);
        ++k;
    }
    return positions;
}

// The positions of the frame's columns of numbers (not truth values).
std::vector<Py_ssize_t> number_columns(nb::handle df) {
    std::vector<Py_ssize_t> out;
    nb::object types = kit::import("pandas.api.types");
    nb::object is_number = types.attr("is_numeric_dtype"), is_truth = types.attr("is_bool_dtype");
    Py_ssize_t i = 0;
    for (nb::handle dtype : kit::column_dtypes(df)) {
        char kind = numpy_kind(dtype);
        bool number = kind ? std::strchr("iufc", kind) != nullptr
                           : kit::truthy(is_number(dtype)) && !kit::truthy(is_truth(dtype));
        if (number) out.push_back(i);
        ++i;
    }
    return out;
}

// Whether one of the frame's columns of objects begins with a whole number
// or a Decimal: how the exact reading holds ids past int64 and long
// decimals, numbers too (zero_columns tells which hold only them). Of a
// column without blanks, its first value tells.
bool opens_with_exact_number(nb::handle df) {
    static PyObject *decimal = kit::import_attr("decimal", "Decimal").release().ptr();
    Py_ssize_t i = 0;
    for (nb::handle dtype : kit::column_dtypes(df)) {
        if (numpy_kind(dtype) == 'O') {
            nb::object values = kit::column_values(df, i);
            if (nb::len(values) > 0) {
                nb::object first = values[nb::int_(0)];
                PyObject *v = first.ptr();
                if ((PyLong_Check(v) && !PyBool_Check(v)) || PyObject_TypeCheck(v, (PyTypeObject *)decimal)) return true;
            }
        }
        ++i;
    }
    return false;
}

}  // namespace kvt::host_file
