// The TEXT members that join, convert and test whole columns: the vectorised
// forms of CONCAT, CONCATENATE and TEXTJOIN's, TEXT, STR, CHAR and ISBLANK.
// CONCAT of texts Arrow stores joins their buffers natively into a new Arrow
// array; the others call the array library or pandas, as the scalar forms'
// rules read each value.
#include "native/wrangle2/text.h"

#include "kit/exact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace kvt::wrangle2::texts {

namespace {

// ---------------------------------------------------------------- joining

// A column of texts or general objects with its blanks made empty texts, as
// the joins read them; any other value as it is.
nb::object blanks_empty(nb::handle v) {
    if (!nb::hasattr(v, "fillna")) return nb::borrow(v);
    nb::object dtype = nb::getattr(v, "dtype", nb::none());
    int texts = PyObject_IsInstance(dtype.ptr(), CACHED("pandas", "StringDtype").ptr());
    if (texts < 0) throw nb::python_error();
    nb::object kind = nb::getattr(dtype, "kind", nb::none());
    bool objects = PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "O") == 0;
    if (!texts && !objects && !is_arrow_text(dtype)) return nb::borrow(v);
    return v.attr("fillna")(empty_text());
}

// The interpreter's text of every value of a pandas column as the
// row-by-row join writes them, a blank as the empty text; other columns
// convert with their own astype(str), blanks of texts first made empty.
nb::object as_texts(nb::handle v) {
    if (PyObject_TypeCheck(v.ptr(), (PyTypeObject *)series_type().ptr())) {
        nb::object values = v.attr("to_numpy")("dtype"_a = object_dtype());
        Py_ssize_t n = PyObject_Length(values.ptr());
        if (n < 0) throw nb::python_error();
        PyObject **out;
        nb::object arr = new_array((size_t)n, "O", (void **)&out);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = own(PySequence_GetItem(values.ptr(), i));
            PyObject *old = out[i];
            out[i] = is_blank(item) ? PyUnicode_New(0, 0) : PyObject_Str(item.ptr());
            Py_XDECREF(old);
            if (!out[i]) throw nb::python_error();
        }
        return series_type()(arr, "index"_a = v.attr("index"), "name"_a = v.attr("name"), "dtype"_a = object_dtype(),
                             "copy"_a = false);
    }
    return blanks_empty(v).attr("astype")(nb::handle((PyObject *)&PyUnicode_Type));
}

// The first value's copy, or the value itself when it has none.
nb::object copy_of(nb::handle v) {
    PyObject *r = PyObject_CallMethodNoArgs(v.ptr(), KIT_NAME("copy").ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(v);
}

// One value that CONCAT joins: a text, or a column of texts that Arrow keeps
// read from a row on.
struct JoinPart {
    std::string_view text;
    std::vector<kit::ArrowTexts> chunks;
    std::vector<size_t> starts;  // the first row of each chunk
};

struct JoinCursor {
    const JoinPart *part;
    size_t k = 0, r = 0;

    void seek(size_t row) {
        k = (size_t)(std::upper_bound(part->starts.begin(), part->starts.end(), row) - part->starts.begin()) - 1;
        r = row - part->starts[k];
    }
    // The row's text, a missing one empty; then on to the next row.
    std::string_view next() {
        if (part->chunks.empty()) return part->text;
        const kit::ArrowTexts &c = part->chunks[k];
        std::string_view t = c.valid(r) ? std::string_view(c.text(r), c.size(r)) : std::string_view();
        for (++r; k < part->chunks.size() && r >= part->chunks[k].length; r = 0) ++k;
        return t;
    }
};

// CONCAT of texts and columns of texts that Arrow keeps, all of one dtype
// and index: each row's texts joined, a missing text counting as the empty
// text, into a new Arrow array of that dtype. An invalid object when any
// other value takes part.
nb::object arrow_concat(const Args &a) {
    std::vector<JoinPart> parts(a.nrest);
    nb::object first, name;
    size_t n = 0, bytes = 0, per_row = 0;
    for (size_t i = 0; i < a.nrest; ++i) {
        nb::handle v = a.tail(i);
        JoinPart &p = parts[i];
        if (PyUnicode_CheckExact(v.ptr())) {
            Py_ssize_t size;
            const char *t = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
            if (!t) {
                PyErr_Clear();
                return nb::object();
            }
            p.text = std::string_view(t, (size_t)size);
            per_row += (size_t)size;
            continue;
        }
        if ((PyObject *)Py_TYPE(v.ptr()) != series_type().ptr() || !kit::arrow_chunks(v, &p.chunks))
            return nb::object();
        size_t rows = 0;
        for (const kit::ArrowTexts &c : p.chunks) {
            p.starts.push_back(rows);
            rows += c.length;
            bytes += c.bytes();
        }
        if (!first.is_valid()) {
            first = nb::borrow(v);
            name = nb::getattr(v, KIT_NAME("name"));
            n = rows;
        } else {
            nb::object index = nb::getattr(first, KIT_NAME("index"));
            if (rows != n || !kit::equals(nb::getattr(v, KIT_NAME("dtype")), nb::getattr(first, KIT_NAME("dtype"))) ||
                !kit::truthy(index.attr("equals")(nb::getattr(v, KIT_NAME("index")))))
                return nb::object();
            // the name the columns share, else none (as adding columns names the result)
            if (!name.is_none() && !kit::equals(nb::getattr(v, KIT_NAME("name")), name)) name = nb::none();
        }
        if (p.chunks.empty()) p.starts.push_back(0);
    }
    if (!first.is_valid()) return nb::object();
    kit::ArrowTextsBuilder out(n, bytes + per_row * n, false);
    int64_t *offsets = out.offsets();
    char *data = out.data();
    size_t threads = threads_for(n);
    std::vector<size_t> totals(threads + 1, 0);
    auto cursors = [&](size_t row) {
        std::vector<JoinCursor> cs;
        for (const JoinPart &p : parts) {
            cs.push_back({&p});
            if (!p.chunks.empty() && row < n) cs.back().seek(row);
        }
        return cs;
    };
    {
        nb::gil_scoped_release release;
        // each range's rows sized, then (the ranges placed one after another) written
        kit::parallel_ranges(n, threads, 1, [&](size_t t, size_t b, size_t e) {
            std::vector<JoinCursor> cs = cursors(b);
            size_t sum = 0;
            for (size_t i = b; i < e; ++i) {
                size_t len = 0;
                for (JoinCursor &c : cs) len += c.next().size();
                offsets[i + 1] = (int64_t)len;
                sum += len;
            }
            totals[t + 1] = sum;
        });
        for (size_t t = 1; t <= threads; ++t) totals[t] += totals[t - 1];
        kit::parallel_ranges(n, threads, 1, [&](size_t t, size_t b, size_t e) {
            std::vector<JoinCursor> cs = cursors(b);
            size_t at = totals[t];
            for (size_t i = b; i < e; ++i) {
                for (JoinCursor &c : cs) {
                    std::string_view piece = c.next();
                    if (!piece.empty()) std::memcpy(data + at, piece.data(), piece.size());
                    at += piece.size();
                }
                offsets[i + 1] = (int64_t)at;
            }
        });
    }
    nb::object dtype = nb::getattr(first, KIT_NAME("dtype"));
    nb::object result = wrap(first, out.finish(totals[threads], dtype), dtype);
    nb::setattr(result, KIT_NAME("name"), name);
    return result;
}

nb::object f_concat(const Args &a) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    if (nb::object joined = arrow_concat(a); joined.is_valid()) return joined;
    nb::object npx = array_module(a.tail(0));
    nb::object result = copy_of(a.tail(0));
    if (nb::hasattr(result, "astype")) result = as_texts(result);
    nb::object add = npx.attr("add");
    // a lazy (Dask) column joins by its own operator: it takes no array function
    bool lazy = nb::hasattr(result, "__dask_graph__");
    for (size_t i = 1; i < a.nrest; ++i) {
        nb::handle v = a.tail(i);
        nb::object text = nb::hasattr(v, "astype") ? as_texts(v) : nb::borrow(v);
        result = lazy ? own(PyNumber_Add(result.ptr(), text.ptr())) : add(result, text);
    }
    return result;
}

nb::object f_concatenate(const Args &a) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    nb::object result = blanks_empty(copy_of(a.tail(0)));
    for (size_t i = 1; i < a.nrest; ++i)
        result = own(PyNumber_InPlaceAdd(result.ptr(), blanks_empty(a.tail(i)).ptr()));
    return result;
}

// ---------------------------------------------------------------- conversions and character codes

// The texts a text dtype over Arrow (pandas' own) gives a column's whole
// numbers: those of numpy's, nullable and Arrow's int kinds, and those of the
// language's ints within int64 with NaN blanks (whole numbers beside a blank
// as the members read them), their digits written straight into an Arrow
// array, the blanks missing: what astype(str) gives them, without a text
// object per value. An invalid object for any other column or dtype.
nb::object digits_of_ints(nb::handle col, nb::handle dtype) {
    if ((PyObject *)Py_TYPE(col.ptr()) != series_type().ptr() || !kit::is_instance(dtype, CACHED("pandas", "StringDtype")) ||
        !kit::text_is(nb::getattr(dtype, "storage", nb::none()), "pyarrow"))
        return {};
    if (nb::object digits = digits_of_whole_kind(col, dtype); digits.is_valid()) return wrap(col, digits, dtype);
    nb::object values = nb::getattr(col, KIT_NAME("values"));
    if (!kit::is_instance(values, CACHED("numpy", "ndarray")) ||
        !kit::text_is(nb::getattr(nb::getattr(values, KIT_NAME("dtype")), KIT_NAME("kind")), "O"))
        return {};
    ObjectValues in;
    if (!in.open(values)) return {};
    size_t n = in.size();
    std::vector<int64_t> ints(n);
    std::vector<uint8_t> blank(n);
    bool any_blank = false;
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = in[i];
        if (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))) {
            blank[i] = any_blank = true;
            continue;
        }
        if (!PyLong_CheckExact(v)) return {};
        int overflow = 0;
        ints[i] = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return {};
    }
    return wrap(col, digits_array(ints.data(), any_blank ? blank.data() : nullptr, n, dtype), dtype);
}

nb::object f_text(const Args &a) {
    nb::object pdx = get_pdx(a[0]);
    nb::object col = get_column(pdx, a[1], KIT_NAME(""), a[2]);
    nb::handle text_type((PyObject *)&PyUnicode_Type);
    if (nb::object digits = digits_of_ints(col, CACHED("pandas.api.types", "pandas_dtype")(text_type)); digits.is_valid())
        return digits;
    return col.attr("astype")(text_type);
}

nb::object f_str(const Args &a) {
    // A duration is written as its count of nanoseconds whatever unit holds
    // it, in full (numpy's own text of one is cut short).
    Nanoseconds ns;
    nb::object dtype = nb::getattr(a[2], "dtype", nb::none());
    if (kit::text_is(nb::getattr(dtype, "kind", nb::none()), "m") && nanosecond_counts(a[2], ns)) {
        nb::object np = kit::import("numpy");
        nb::object digits = ns.counts.attr("astype")(nb::handle((PyObject *)&PyUnicode_Type));
        nb::object texts = np.attr("char").attr("add")(digits, " nanoseconds");
        return ns.any_blank ? nb::object(np.attr("where")(ns.blank, "NaT", texts)) : texts;
    }
    nb::object npx = array_module(a[2]);
    nb::object arr = nb::borrow(a[2]);
    int is_array = PyObject_IsInstance(arr.ptr(), npx.attr("ndarray").ptr());
    if (is_array < 0) throw nb::python_error();
    if (!is_array) arr = npx.attr("array")(arr);
    // Dates are written to the nanosecond whatever unit holds them, so one
    // date gives one text.
    nb::object kind = nb::getattr(nb::getattr(arr, KIT_NAME("dtype")), KIT_NAME("kind"));
    if (PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "M") == 0)
        return npx.attr("datetime_as_string")(arr, "unit"_a = "ns");
    return arr.attr("astype")(nb::handle((PyObject *)&PyUnicode_Type));
}

// The characters of a column of codes, each by the scalar rules (an array of
// texts); a single code gives its character.
nb::object f_char(const Args &a) {
    nb::handle col = a[2];
    nb::object values;
    if (nb::hasattr(col, "to_numpy"))
        values = col.attr("to_numpy")().attr("tolist")();
    else if (nb::hasattr(col, "tolist"))
        values = col.attr("tolist")();
    else
        values = nb::borrow(col);
    if (!PyList_Check(values.ptr())) {
        if (!PyLong_CheckExact(values.ptr())) refuse_argument("n", "int", values);
        return char_of(values);
    }
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    PyObject **out;
    nb::object arr = new_array((size_t)n, "O", (void **)&out);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle code = PyList_GET_ITEM(values.ptr(), i);
        if (!PyLong_CheckExact(code.ptr())) refuse_argument("n", "int", code);
        PyObject *old = out[i];
        out[i] = char_of(code).release().ptr();
        Py_XDECREF(old);
    }
    return arr;
}

// ---------------------------------------------------------------- value-type tests

nb::object f_isblank(const Args &a) {
    // a column of objects of the common kinds (money, texts, ints) is told
    // natively, as isna tells it, on the same index
    nb::handle col = a[2];
    nb::handle pd = module_pd();
    bool series = Py_IS_TYPE(col.ptr(), (PyTypeObject *)CACHED("pandas", "Series").ptr());
    bool vector = !series && Py_IS_TYPE(col.ptr(), (PyTypeObject *)CACHED("numpy", "ndarray").ptr()) &&
                  nb::cast<int>(col.attr("ndim")) == 1;
    if (nb::object blanks = series ? kit::column_blanks(col) : vector ? kit::object_blanks(col) : nb::object();
        blanks.is_valid())
        return blanks;
    return nb::borrow(pd).attr("isna")(col);
}

// ================================================================ the members

const ImplEntry members[] = {
    {"kvt_textjoin2_fast", f_concatenate},
    {"kvt_textconcat_fast", f_concatenate},
    {"kvt_text_fast", f_text, false, false, true, false, false, true},
    {"kvt_str_fast", f_str, false, false, true},
    {"kvt_char_fast", f_char},
    {"kvt_unichar_fast", f_char},
    {"kvt_concat_fast", f_concat, false, false, true},
    {"kvt_concatenate_fast", f_concatenate},
    {"kvt_isblank_fast", f_isblank},
};

}  // namespace

}  // namespace kvt::wrangle2::texts

namespace kvt::wrangle2 {

ImplTable text_join_members() { return table_of(texts::members); }

}  // namespace kvt::wrangle2
