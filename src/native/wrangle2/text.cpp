// The TEXT family of formula functions. The scalar forms apply the
// interpreter's own text operations to one cell. The vectorised forms call the
// pandas string accessor, with two exceptions that keep both forms equal:
// - over a column of general objects that holds only texts and missing values
//   (None, NaN), where the accessor would call a Python function per element,
//   the same operations run here in one native pass with the accessor's
//   results, missing values and dtypes (any other such column goes to pandas);
// - over a column of a pandas text dtype, the case changes and character tests
//   use the interpreter's text methods, not pyarrow's own Unicode tables,
//   with the dtypes pandas gives.
#include "native/wrangle2/wrangle2.h"

#include "kit/columns.h"
#include "kit/exact.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvt::wrangle2 {

namespace {

// A method of the interpreter's text type (the descriptor, called with the
// text first), looked up once.
#define STR_METHOD(name_)                                                    \
    ([]() -> nb::handle {                                                    \
        static PyObject *p_ = nullptr;                                       \
        if (!p_) {                                                           \
            p_ = PyObject_GetAttrString((PyObject *)&PyUnicode_Type, name_); \
            if (!p_) throw nb::python_error();                               \
        }                                                                    \
        return nb::handle(p_);                                               \
    }())

// Longest text that REPT builds, in characters.
constexpr Py_ssize_t kMaxRepeatLength = 10'000'000;

template <class... H>
nb::object vcall(nb::handle fn, H... args) {
    PyObject *argv[] = {nb::handle(args).ptr()...};
    return own(PyObject_Vectorcall(fn.ptr(), argv, sizeof...(H), nullptr));
}

template <class... H>
nb::object call_method(nb::handle obj, nb::handle name, H... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return own(
        PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(H) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object int_obj(Py_ssize_t v) { return own(PyLong_FromSsize_t(v)); }

// A pandas dtype of Arrow's string or large_string.
bool is_arrow_text(nb::handle dtype) {
    if (!kit::is_instance(dtype, CACHED("pandas", "ArrowDtype"))) return false;
    nb::object type = nb::getattr(dtype, "pyarrow_dtype");
    nb::object types = kit::import("pyarrow").attr("types");
    return kit::truthy(types.attr("is_string")(type)) || kit::truthy(types.attr("is_large_string")(type));
}

nb::object empty_text() { return own(PyUnicode_New(0, 0)); }
nb::object bool_obj(bool v) { return nb::borrow(v ? Py_True : Py_False); }

bool is_float(nb::handle v) { return PyFloat_CheckExact(v.ptr()); }

// An integer as a position in a text: an overflow error beyond a machine word.
Py_ssize_t index_of(nb::handle v) {
    Py_ssize_t r = PyLong_AsSsize_t(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// a + b and a + b + c with the interpreter's integers, as a position.
Py_ssize_t index_sum(nb::handle a, long b) { return index_of(own(PyNumber_Add(a.ptr(), int_obj(b).ptr()))); }
Py_ssize_t index_sum(nb::handle a, nb::handle b, long c) {
    nb::object ab = own(PyNumber_Add(a.ptr(), b.ptr()));
    return index_sum(ab, c);
}

// text[start:stop] by the slice rule, positions as given (PY_SSIZE_T_MAX for
// an absent stop).
nb::object substring(nb::handle text, Py_ssize_t start, Py_ssize_t stop) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (PySlice_AdjustIndices(n, &start, &stop, 1) <= 0) return empty_text();
    return own(PyUnicode_Substring(text.ptr(), start, stop));
}

// text[start:stop:step] with any slice bounds, as the interpreter slices.
nb::object slice_of(nb::handle text, nb::handle start, nb::handle stop, nb::handle step) {
    nb::object s = own(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    return own(PyObject_GetItem(text.ptr(), s.ptr()));
}

nb::object concat(nb::handle a, nb::handle b) { return own(PyUnicode_Concat(a.ptr(), b.ptr())); }

// within.find(sought, start, end) for two texts.
Py_ssize_t find_in(nb::handle within, nb::handle sought, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t r = PyUnicode_Find(within.ptr(), sought.ptr(), start, end, 1);
    if (r == -2) throw nb::python_error();
    return r;
}

// An end position that the interpreter accepts as a slice index, or None.
Py_ssize_t end_index(nb::handle end) {
    if (end.is_none()) return PY_SSIZE_T_MAX;
    if (!PyIndex_Check(end.ptr()))
        kit::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    return index_of(own(PyNumber_Index(end.ptr())));
}

// ================================================================ scalar forms: one text

#define SCALAR_METHOD(fn, method) \
    nb::object fn(const Args &a) { return vcall(STR_METHOD(method), a[0]); }

SCALAR_METHOD(s_lower, "lower")
SCALAR_METHOD(s_casefold, "casefold")
SCALAR_METHOD(s_upper, "upper")
SCALAR_METHOD(s_proper, "capitalize")
SCALAR_METHOD(s_trim, "strip")
SCALAR_METHOD(s_swapcase, "swapcase")
SCALAR_METHOD(s_title, "title")
SCALAR_METHOD(s_isalnum, "isalnum")
SCALAR_METHOD(s_isalpha, "isalpha")
SCALAR_METHOD(s_isdigit, "isdigit")
SCALAR_METHOD(s_isspace, "isspace")
SCALAR_METHOD(s_islower, "islower")
SCALAR_METHOD(s_isupper, "isupper")
SCALAR_METHOD(s_istitle, "istitle")
SCALAR_METHOD(s_isnumeric, "isnumeric")
SCALAR_METHOD(s_isdecimal, "isdecimal")

nb::object s_len(const Args &a) { return int_obj(PyUnicode_GET_LENGTH(a[0].ptr())); }

// ---------------------------------------------------------------- find and search

nb::object find_1based(nb::handle sought, nb::handle within, nb::handle start_num) {
    return int_obj(find_in(within, sought, index_sum(start_num, -1), PY_SSIZE_T_MAX) + 1);
}
nb::object find_0based(nb::handle sought, nb::handle within, nb::handle start, nb::handle end) {
    Py_ssize_t from = index_of(start);
    return int_obj(find_in(within, sought, from, end_index(end)));
}
nb::object upper(nb::handle t) { return vcall(STR_METHOD("upper"), t); }

nb::object s_find(const Args &a) { return find_1based(a[0], a[1], a[2]); }
nb::object s_find2(const Args &a) { return find_0based(a[0], a[1], a[2], a[3]); }
nb::object s_search(const Args &a) {
    nb::object within = upper(a[1]);
    return find_1based(upper(a[0]), within, a[2]);
}
nb::object s_search2(const Args &a) {
    nb::object within = upper(a[1]);
    return find_0based(upper(a[0]), within, a[2], a[3]);
}

// ---------------------------------------------------------------- pattern tests and counting

nb::object s_exact(const Args &a) { return bool_obj(PyUnicode_Compare(a[0].ptr(), a[1].ptr()) == 0); }

nb::object s_contains(const Args &a) {
    if (is_float(a[0])) return bool_obj(false);
    int r = PySequence_Contains(a[0].ptr(), a[1].ptr());
    if (r < 0) throw nb::python_error();
    return bool_obj(r);
}
nb::object s_startswith(const Args &a) {
    return is_float(a[0]) ? bool_obj(false) : vcall(STR_METHOD("startswith"), a[0], a[1]);
}
nb::object s_endswith(const Args &a) {
    return is_float(a[0]) ? bool_obj(false) : vcall(STR_METHOD("endswith"), a[0], a[1]);
}
nb::object s_countt(const Args &a) { return is_float(a[0]) ? int_obj(0) : vcall(STR_METHOD("count"), a[0], a[1]); }

// ---------------------------------------------------------------- substrings

nb::object s_left(const Args &a) { return substring(a[0], 0, index_of(a[1])); }
nb::object s_right(const Args &a) {
    return substring(a[0], index_of(own(PyNumber_Negative(a[1].ptr()))), PY_SSIZE_T_MAX);
}
nb::object s_mid(const Args &a) { return substring(a[0], index_sum(a[1], -1), index_sum(a[1], a[2], -1)); }

nb::object s_slice(const Args &a) { return is_float(a[0]) ? empty_text() : slice_of(a[0], a[1], a[2], a[3]); }

nb::object s_slice_repl(const Args &a) {
    if (is_float(a[0])) return empty_text();
    nb::object head = slice_of(a[0], nb::none(), a[1], nb::none());
    nb::object tail = slice_of(a[0], a[2], nb::none(), nb::none());
    nb::object r = own(PyNumber_Add(head.ptr(), a[3].ptr()));
    return own(PyNumber_Add(r.ptr(), tail.ptr()));
}

// ---------------------------------------------------------------- replace and substitute

nb::object s_replace(const Args &a) {
    Py_ssize_t p = index_sum(a[1], -1), q = index_sum(a[1], a[2], -1);
    nb::object head = substring(a[0], 0, p);
    return concat(concat(head, a[3]), substring(a[0], q, PY_SSIZE_T_MAX));
}

nb::object s_replace2(const Args &a) {
    if (a[3].is_none()) return own(PyUnicode_Replace(a[0].ptr(), a[1].ptr(), a[2].ptr(), -1));
    return vcall(STR_METHOD("replace"), a[0], a[1], a[2], a[3]);
}

// The instance_num-th occurrence counts overlapping occurrences: each search
// starts one character after the previous occurrence.
nb::object s_substitute(const Args &a) {
    nb::handle text = a[0], old = a[1], repl = a[2];
    Py_ssize_t instance = index_of(a[3]);
    if (instance == 0) return own(PyUnicode_Replace(text.ptr(), old.ptr(), repl.ptr(), -1));
    if (instance < 0) return nb::borrow(text);
    Py_ssize_t pos = -1;
    for (Py_ssize_t k = 0; k < instance; ++k) {
        pos = find_in(text, old, pos + 1, PY_SSIZE_T_MAX);
        if (pos < 0) return nb::borrow(text);
    }
    nb::object head = substring(text, 0, pos);
    return concat(concat(head, repl), substring(text, pos + PyUnicode_GET_LENGTH(old.ptr()), PY_SSIZE_T_MAX));
}

nb::object s_substitute2(const Args &a) { return own(PyUnicode_Replace(a[0].ptr(), a[1].ptr(), a[2].ptr(), -1)); }

// ---------------------------------------------------------------- padding, trimming, repetition

nb::object s_pad(const Args &a) {
    if (is_float(a[0])) return empty_text();
    auto is = [&](const char *side) {
        int r = PyObject_RichCompareBool(a[2].ptr(), kit::intern(side), Py_EQ);
        if (r < 0) throw nb::python_error();
        return r != 0;
    };
    if (is("right")) return vcall(STR_METHOD("ljust"), a[0], a[1], a[3]);
    if (is("left")) return vcall(STR_METHOD("rjust"), a[0], a[1], a[3]);
    if (is("both")) return vcall(STR_METHOD("center"), a[0], a[1], a[3]);
    return empty_text();
}

nb::object s_ljust(const Args &a) {
    return is_float(a[0]) ? empty_text() : vcall(STR_METHOD("ljust"), a[0], a[1], a[2]);
}
nb::object s_rjust(const Args &a) {
    return is_float(a[0]) ? empty_text() : vcall(STR_METHOD("rjust"), a[0], a[1], a[2]);
}
nb::object s_zfill(const Args &a) { return is_float(a[0]) ? empty_text() : vcall(STR_METHOD("zfill"), a[0], a[1]); }
nb::object s_ltrim(const Args &a) { return is_float(a[0]) ? empty_text() : vcall(STR_METHOD("lstrip"), a[0], a[1]); }
nb::object s_rtrim(const Args &a) { return is_float(a[0]) ? empty_text() : vcall(STR_METHOD("rstrip"), a[0], a[1]); }

// Refuses a repetition of `length` characters `n` times beyond the limit.
void check_repeat(Py_ssize_t length, nb::handle n) {
    if (length == 0) return;
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (!overflow && count <= 0)) return;
    if (overflow > 0 || count > kMaxRepeatLength / length) {
        nb::object text = nb::str("REPT result would be longer than {} characters ({} characters repeated {} times)")
                              .attr("format")(kMaxRepeatLength, length, n);
        PyErr_SetObject(PyExc_ValueError, text.ptr());
        throw nb::python_error();
    }
}

nb::object s_rept(const Args &a) {
    check_repeat(PyUnicode_GET_LENGTH(a[0].ptr()), a[1]);
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(a[1].ptr(), &overflow);
    if (overflow || count <= 0) return empty_text();  // an empty text repeated stays empty
    return own(PySequence_Repeat(a[0].ptr(), (Py_ssize_t)count));
}

// ---------------------------------------------------------------- joining

// The texts of the values, joined with nothing between them; a blank joins
// as the empty text.
nb::object join_texts(const Args &a) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    nb::list parts;
    for (size_t i = 0; i < a.nrest; ++i)
        if (!is_blank(a.tail(i))) parts.append(own(PyObject_Str(a.tail(i).ptr())));
    return own(PyUnicode_Join(empty_text().ptr(), parts.ptr()));
}

// TEXTJOIN's flag, read by its truth; a blank reads as false. A text is
// refused: the catalogue lists the texts right after the delimiter, so a
// formula that follows it passes its first text here, which would silently
// drop from the result.
bool ignore_empty_flag(nb::handle flag) {
    if (PyUnicode_Check(flag.ptr())) {
        nb::object shown = own(PyObject_Repr(flag.ptr()));
        PyErr_Format(PyExc_TypeError,
                     "TEXTJOIN takes the delimiter, then ignore_empty (a truth value), then the texts; "
                     "ignore_empty was given %U",
                     shown.ptr());
        throw nb::python_error();
    }
    return !is_blank(flag) && kit::truthy(flag);
}

nb::object s_textjoin(const Args &a) {
    nb::handle delimiter = a[0];
    bool ignore_empty = ignore_empty_flag(a[1]);
    if (a.nrest == 0) return empty_text();
    nb::handle first = a.tail(0);
    nb::object start;
    if (is_float(first) || is_blank(first)) {
        start = empty_text();
    } else if (PyUnicode_CheckExact(first.ptr())) {
        start = nb::borrow(first);
    } else {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(first.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::list parts;
    for (size_t i = 1; i < a.nrest; ++i) {
        nb::handle v = a.tail(i);
        if (is_float(v) || is_blank(v)) continue;
        if (ignore_empty) {
            Py_ssize_t n = PyObject_Size(v.ptr());
            if (n < 0) throw nb::python_error();
            if (n == 0) continue;
        }
        parts.append(delimiter);
        parts.append(own(PyObject_Str(v.ptr())));
    }
    if (parts.size() == 0) return start;
    return concat(start, own(PyUnicode_Join(empty_text().ptr(), parts.ptr())));
}

// ---------------------------------------------------------------- conversions and character codes

nb::object s_text(const Args &a) { return nb::borrow(a[0]); }
nb::object s_str(const Args &a) { return own(PyObject_Str(a[0].ptr())); }

nb::object s_code(const Args &a) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(a[0].ptr());
    if (n == 0) kit::raise(PyExc_ValueError, "ord() expected a character, but string of length 0 found");
    return int_obj((Py_ssize_t)PyUnicode_READ_CHAR(a[0].ptr(), 0));
}

// The character of a code, by the scalar rules: a signed 32-bit integer, then
// a code point.
nb::object char_of(nb::handle n) {
    int overflow = 0;
    long long code = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (code == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || code > INT_MAX || code < INT_MIN)
        kit::raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return own(PyUnicode_FromOrdinal((int)code));
}

nb::object s_char(const Args &a) { return char_of(a[0]); }

// Only the upper-case and lower-case letters (general categories Lu and Ll).
nb::object s_clean(const Args &a) {
    PyObject *t = a[0].ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    std::vector<Py_UCS4> kept;
    kept.reserve((size_t)n);
    nb::handle category = CACHED("unicodedata", "category");
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool keep;
        if (c < 128) {
            keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        } else {
            nb::object cat = vcall(category, own(PyUnicode_FromOrdinal((int)c)));
            keep = PyUnicode_CompareWithASCIIString(cat.ptr(), "Lu") == 0 ||
                   PyUnicode_CompareWithASCIIString(cat.ptr(), "Ll") == 0;
        }
        if (keep) kept.push_back(c);
    }
    return own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), (Py_ssize_t)kept.size()));
}

// ---------------------------------------------------------------- value-type tests

nb::handle module_pd() { return CACHED("korvantacore.wrangle2", "pd"); }

nb::object s_isblank(const Args &a) {
    nb::handle v = a[0];
    if (PyUnicode_Check(v.ptr())) return bool_obj(PyUnicode_GET_LENGTH(v.ptr()) == 0);
    if (v.is_none()) return bool_obj(true);
    if (is_float(v)) return bool_obj(std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
    if (PyLong_CheckExact(v.ptr()) || PyBool_Check(v.ptr())) return bool_obj(false);
    nb::object r = nb::borrow(module_pd()).attr("isna")(v);
    // isna of a container answers per element: a container is not a missing value
    int single = PyBool_Check(r.ptr()) ? 1 : PyObject_IsInstance(r.ptr(), CACHED("numpy", "bool_").ptr());
    if (single < 0) throw nb::python_error();
    return bool_obj(single && kit::truthy(r));
}

nb::object s_istext(const Args &a) { return bool_obj(PyUnicode_Check(a[0].ptr())); }
nb::object s_isnontext(const Args &a) { return bool_obj(!PyUnicode_Check(a[0].ptr())); }
nb::object s_type(const Args &a) {
    return nb::getattr(nb::handle((PyObject *)Py_TYPE(a[0].ptr())), KIT_NAME("__name__"));
}

nb::object s_t(const Args &a) {
    PyObject *f = PyFloat_FromString(a[0].ptr());
    if (f) {
        Py_DECREF(f);
        return empty_text();
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(a[0]);
}

// ================================================================ object columns

nb::handle series_type() { return CACHED("pandas", "Series"); }

nb::handle object_dtype() {
    static PyObject *p = nullptr;
    if (!p) p = kit::import("numpy").attr("dtype")("O").release().ptr();
    return nb::handle(p);
}

// A new numpy array of n elements of `dtype` and its writable data.
nb::object new_array(size_t n, const char *dtype, void **data) {
    nb::object arr = CACHED("numpy", "empty")(n, "dtype"_a = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_FORMAT) != 0) throw nb::python_error();
    *data = view.buf;
    PyBuffer_Release(&view);  // the array keeps the memory
    return arr;
}

// The elements of an object array, read in place.
class ObjectValues {
  public:
    ObjectValues() = default;
    ObjectValues(const ObjectValues &) = delete;
    ObjectValues &operator=(const ObjectValues &) = delete;
    ~ObjectValues() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False when `values` is not a contiguous one-dimensional object array.
    bool open(nb::object values) {
        owner_ = std::move(values);
        if (PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return view_.ndim == 1 && view_.format && std::strcmp(view_.format, "O") == 0 &&
               view_.itemsize == (Py_ssize_t)sizeof(PyObject *) &&
               (view_.shape[0] <= 1 || view_.strides[0] == view_.itemsize);
    }

    size_t size() const { return (size_t)view_.shape[0]; }
    PyObject *operator[](size_t i) const { return ((PyObject *const *)view_.buf)[i]; }
    nb::handle array() const { return owner_; }

  private:
    nb::object owner_;
    Py_buffer view_{};
    bool held_ = false;
};

enum class Cell : unsigned char { text, missing, other };

// How the accessor sees one element of a plain column: an exact text, a
// missing value it passes through (None or a float NaN), or anything else.
inline Cell cell_of(PyObject *x) {
    if (PyUnicode_CheckExact(x)) return Cell::text;
    if (x == Py_None || (PyFloat_CheckExact(x) && std::isnan(PyFloat_AS_DOUBLE(x)))) return Cell::missing;
    return Cell::other;
}

// A Series of `values` with the column's index and name, as the accessor
// wraps its results.
nb::object wrap(nb::handle col, nb::handle values, nb::handle dtype) {
    nb::object s = series_type()(values, "index"_a = nb::getattr(col, KIT_NAME("index")),
                                 "name"_a = nb::getattr(col, KIT_NAME("name")), "dtype"_a = dtype, "copy"_a = false);
    return s.attr("__finalize__")(col, "method"_a = "str");
}
nb::object wrap(nb::handle col, nb::handle values) { return wrap(col, values, nb::getattr(values, KIT_NAME("dtype"))); }

// How a text column reaches the native loops.
enum class Source : unsigned char {
    pandas,   // the accessor does the work
    objects,  // a Series of general objects: its own array, when it holds only texts and missing values
    texts,    // a Series of a pandas text dtype: its texts as objects, missing values as None
};

// The string accessor of a column and how its element-wise methods run.
struct Accessor {
    nb::object col, str;
    Source source = Source::pandas;
    bool na_missing = false;  // a text dtype whose missing value is pd.NA (results nullable)

    // The cells of the column, or false when the accessor must do the work.
    bool open(ObjectValues &in) const {
        if (source == Source::objects) return in.open(nb::getattr(col, KIT_NAME("values")));
        if (source == Source::texts)
            return in.open(col.attr("to_numpy")("dtype"_a = object_dtype(), "na_value"_a = nb::none()));
        return false;
    }
};

Accessor accessor_of(nb::handle col) {
    Accessor acc{nb::borrow(col), nb::getattr(col, KIT_NAME("str"))};
    if ((PyObject *)Py_TYPE(col.ptr()) != series_type().ptr()) return acc;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    int texts = PyObject_IsInstance(dtype.ptr(), CACHED("pandas", "StringDtype").ptr());
    if (texts < 0) throw nb::python_error();
    if (texts) {
        acc.source = Source::texts;
        acc.na_missing = nb::getattr(dtype, KIT_NAME("na_value")).ptr() == CACHED("pandas", "NA").ptr();
        return acc;
    }
    int same = PyObject_RichCompareBool(dtype.ptr(), object_dtype().ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    // the accessor found only texts and missing values (a bytes column goes to pandas)
    PyObject *inferred = PyObject_GetAttr(acc.str.ptr(), KIT_NAME("_inferred_dtype").ptr());
    if (!inferred) {
        PyErr_Clear();
        return acc;
    }
    if (same && PyUnicode_Check(inferred) &&
        (PyUnicode_CompareWithASCIIString(inferred, "string") == 0 ||
         PyUnicode_CompareWithASCIIString(inferred, "empty") == 0))
        acc.source = Source::objects;
    Py_DECREF(inferred);
    return acc;
}

// The text argument of a vectorised form as a column (the text template) and its accessor.
// A column without texts is refused by the accessor's attribute error, in
// the formula's terms: the function, the column and the column's type.
Accessor text_accessor(const Args &a, size_t i) {
    nb::object pdx = get_pdx(a[0]);
    nb::object col = get_column(pdx, a[1], KIT_NAME("string"), a[i]);
    try {
        return accessor_of(col);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError) || !nb::hasattr(col, "dtype")) throw;
    }
    std::string member = a.name;  // kvt_<name>_fast
    std::string name = member.substr(4, member.size() - 4 - 5);
    for (char &c : name) c = (char)std::toupper((unsigned char)c);
    nb::object column = nb::getattr(col, "name", nb::none());
    nb::object label = column.is_none() ? nb::object(nb::str("a column"))
                                        : nb::object(nb::str("column {!r}").format(column));
    PyErr_Format(PyExc_AttributeError, "%s works on texts, but %U holds values of type %S", name.c_str(), label.ptr(),
                 nb::getattr(col, KIT_NAME("dtype")).ptr());
    throw nb::python_error();
}

// The accessor's map with a text result: the texts mapped by `op` (a new
// reference, or nullptr with an error set), missing values kept. An empty
// object when the column is not plain.
template <class Op>
nb::object map_to_text(const Accessor &acc, Op op) {
    ObjectValues in;
    if (!acc.open(in)) return nb::object();
    size_t n = in.size();
    PyObject **out;
    nb::object arr = new_array(n, "O", (void **)&out);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = in[i], *r;
        switch (cell_of(x)) {
            case Cell::text:
                r = op(x);
                if (!r) throw nb::python_error();
                break;
            case Cell::missing:
                r = Py_NewRef(x);
                break;
            default:
                return nb::object();
        }
        PyObject *old = out[i];
        out[i] = r;
        Py_XDECREF(old);
    }
    // a text dtype keeps its dtype; general objects stay general objects
    if (acc.source == Source::texts) return wrap(acc.col, arr, nb::getattr(acc.col, KIT_NAME("dtype")));
    return wrap(acc.col, arr);
}

// The accessor gives a column of general objects that holds only missing
// values back as it was.
nb::object all_missing(const Accessor &acc, const ObjectValues &in) {
    return wrap(acc.col, nb::getattr(in.array(), KIT_NAME("copy"))());
}

// An integer result in place of a missing value.
constexpr long long kMissingInteger = LLONG_MIN;

// Integers as the accessor gives them, `missing` of them kMissingInteger:
// Int64 with its mask where the column's missing value is pd.NA
// (`na_missing`), else int64 without missing values, float64 with NaN where
// they are.
nb::object integer_result(nb::handle col, const std::vector<long long> &r, size_t missing, bool na_missing) {
    size_t n = r.size();
    if (na_missing || missing == 0) {
        long long *out;
        nb::object arr = new_array(n, "int64", (void **)&out);
        std::memcpy(out, r.data(), n * sizeof(long long));
        if (!na_missing) return wrap(col, arr);
        bool *mask;
        nb::object na = new_array(n, "bool", (void **)&mask);
        for (size_t i = 0; i < n; ++i) mask[i] = r[i] == kMissingInteger;
        return wrap(col, CACHED("pandas.arrays", "IntegerArray")(arr, na));
    }
    double *out;
    nb::object arr = new_array(n, "float64", (void **)&out);
    for (size_t i = 0; i < n; ++i) out[i] = r[i] == kMissingInteger ? std::nan("") : (double)r[i];
    return wrap(col, arr);
}

// The accessor's map with an integer result, over general objects: int64
// without missing values, float64 with NaN where they are. `op(text)` returns
// the integer, or a value below -1 with an error set.
template <class Op>
nb::object map_to_integer(const Accessor &acc, Op op) {
    ObjectValues in;
    if (acc.source != Source::objects || !acc.open(in)) return nb::object();
    size_t n = in.size(), missing = 0;
    std::vector<long long> r(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = in[i];
        switch (cell_of(x)) {
            case Cell::text:
                r[i] = op(x);
                if (r[i] < -1) throw nb::python_error();
                break;
            case Cell::missing:
                r[i] = kMissingInteger;
                ++missing;
                break;
            default:
                return nb::object();
        }
    }
    if (n > 0 && missing == n) return all_missing(acc, in);
    return integer_result(acc.col, r, missing, false);
}

// The accessor's map with a boolean result. General objects: a bool column
// without missing values, else an object column of True, False and the
// missing values. A text dtype: bool with False where a value is missing, or
// the nullable boolean dtype when its missing value is pd.NA. `op(text)`
// returns 1, 0, or -1 with an error set.
template <class Op>
nb::object map_to_bool(const Accessor &acc, Op op) {
    ObjectValues in;
    if (!acc.open(in)) return nb::object();
    size_t n = in.size(), missing = 0;
    std::vector<signed char> r(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = in[i];
        switch (cell_of(x)) {
            case Cell::text:
                r[i] = (signed char)op(x);
                if (r[i] < 0) throw nb::python_error();
                break;
            case Cell::missing:
                r[i] = 2;
                ++missing;
                break;
            default:
                return nb::object();
        }
    }
    if (acc.source == Source::texts || missing == 0) {
        bool *values, *mask;
        nb::object arr = new_array(n, "bool", (void **)&values);
        for (size_t i = 0; i < n; ++i) values[i] = r[i] == 1;
        if (!acc.na_missing) return wrap(acc.col, arr);
        nb::object na = new_array(n, "bool", (void **)&mask);
        for (size_t i = 0; i < n; ++i) mask[i] = r[i] == 2;
        return wrap(acc.col, CACHED("pandas.arrays", "BooleanArray")(arr, na));
    }
    if (n > 0 && missing == n) return all_missing(acc, in);
    PyObject **out;
    nb::object arr = new_array(n, "O", (void **)&out);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = r[i] == 2 ? in[i] : (r[i] ? Py_True : Py_False);
        PyObject *old = out[i];
        out[i] = Py_NewRef(v);
        Py_XDECREF(old);
    }
    return wrap(acc.col, arr);
}

// ================================================================ vectorised forms

// A case change over texts that Arrow keeps in a pd.ArrowDtype column, by the
// interpreter's text method as over every other text column (pyarrow's own
// tables map the German sharp s to itself), in a column of the same dtype.
// An invalid object for any other column.
nb::object arrow_case_map(const Accessor &acc, nb::handle desc) {
    if ((PyObject *)Py_TYPE(acc.col.ptr()) != series_type().ptr()) return {};
    nb::object dtype = nb::getattr(acc.col, KIT_NAME("dtype"));
    if (!is_arrow_text(dtype)) return {};
    nb::object values = acc.col.attr("to_numpy")("dtype"_a = object_dtype(), "na_value"_a = nb::none());
    nb::object items = own(PySequence_Fast(values.ptr(), "a column's values"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    PyObject **out;
    nb::object arr = new_array((size_t)n, "O", (void **)&out);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = cells[i];
        PyObject *r = PyUnicode_Check(x) ? PyObject_Vectorcall(desc.ptr(), &x, 1, nullptr) : Py_NewRef(x);
        if (!r) throw nb::python_error();
        PyObject *old = out[i];
        out[i] = r;
        Py_XDECREF(old);
    }
    return wrap(acc.col, arr, dtype);
}

// An accessor method without arguments that maps each text with the text
// method of the same name (a case change or a character test).
nb::object case_map(const Accessor &acc, const char *method, nb::handle desc) {
    if (acc.source != Source::pandas) {
        nb::object r =
            map_to_text(acc, [desc](PyObject *s) { return PyObject_Vectorcall(desc.ptr(), &s, 1, nullptr); });
        if (r.is_valid()) return r;
    }
    if (nb::object r = arrow_case_map(acc, desc); r.is_valid()) return r;
    return acc.str.attr(method)();
}

nb::object char_test(const Accessor &acc, const char *method, nb::handle desc) {
    if (acc.source != Source::pandas) {
        nb::object r = map_to_bool(acc, [desc](PyObject *s) -> int {
            PyObject *v = PyObject_Vectorcall(desc.ptr(), &s, 1, nullptr);
            if (!v) return -1;
            int b = v == Py_True;
            Py_DECREF(v);
            return b;
        });
        if (r.is_valid()) return r;
    }
    return acc.str.attr(method)();
}

#define FAST_CASE(fn, method)                             \
    nb::object fn(const Args &a) {                        \
        Accessor acc = text_accessor(a, 2);               \
        return case_map(acc, method, STR_METHOD(method)); \
    }
#define FAST_TEST(fn, method)                              \
    nb::object fn(const Args &a) {                         \
        Accessor acc = text_accessor(a, 2);                \
        return char_test(acc, method, STR_METHOD(method)); \
    }

nb::object arrow_text_chain(nb::handle col, const std::vector<TextStep> &steps);

// A case change that a chain also makes: over texts Arrow stores, the chain's
// one pass over their buffers (the same texts the text method gives).
#define CHAIN_CASE(fn, method, step)                                             \
    nb::object fn(const Args &a) {                                               \
        Accessor acc = text_accessor(a, 2);                                      \
        if (acc.source == Source::texts)                                         \
            if (nb::object r = arrow_text_chain(acc.col, {step}); r.is_valid()) \
                return r;                                                        \
        return case_map(acc, method, STR_METHOD(method));                        \
    }

CHAIN_CASE(f_lower, "lower", TextStep::lower)
FAST_CASE(f_casefold, "casefold")
CHAIN_CASE(f_upper, "upper", TextStep::upper)
CHAIN_CASE(f_proper, "capitalize", TextStep::capitalize)
FAST_CASE(f_swapcase, "swapcase")
FAST_CASE(f_title, "title")
FAST_TEST(f_isalnum, "isalnum")
FAST_TEST(f_isalpha, "isalpha")
FAST_TEST(f_isdigit, "isdigit")
FAST_TEST(f_isspace, "isspace")
FAST_TEST(f_islower, "islower")
FAST_TEST(f_isupper, "isupper")
FAST_TEST(f_istitle, "istitle")
FAST_TEST(f_isnumeric, "isnumeric")
FAST_TEST(f_isdecimal, "isdecimal")

nb::object f_len(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    if (acc.source == Source::objects) {
        nb::object r = map_to_integer(acc, [](PyObject *s) -> long long { return PyUnicode_GET_LENGTH(s); });
        if (r.is_valid()) return r;
    }
    return acc.str.attr("len")();
}

// ---------------------------------------------------------------- chains of text members

// White space as the text method strip() sees it, for ASCII characters.
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// One text through the text methods of the chain in turn.
PyObject *chain_methods(PyObject *x, const std::vector<TextStep> &steps) {
    PyObject *r = Py_NewRef(x);
    for (TextStep step : steps) {
        nb::handle method = step == TextStep::strip   ? STR_METHOD("strip")
                            : step == TextStep::upper ? STR_METHOD("upper")
                            : step == TextStep::lower ? STR_METHOD("lower")
                                                      : STR_METHOD("capitalize");
        PyObject *next = PyObject_Vectorcall(method.ptr(), &r, 1, nullptr);
        Py_DECREF(r);
        if (!next) return nullptr;
        r = next;
    }
    return r;
}

// A chain as it acts on an ASCII text. A case change neither makes nor
// removes white space there and the last case change alone decides each
// letter's case, so the chain is: the window its strips leave, and the last
// case change over it, whose first letter is the first of the window the
// strips before it left.
struct AsciiChain {
    bool strip_before_case = false, strip = false;
    int last_case = -1;  // a TextStep, or -1 for none

    explicit AsciiChain(const std::vector<TextStep> &steps) {
        for (TextStep step : steps)
            if (step == TextStep::strip)
                strip = true;
            else
                last_case = (int)step, strip_before_case = strip;
    }

    // The text's window [*b, *e) and the first letter *first of its case change.
    void window(const char *s, size_t len, size_t *b, size_t *e, size_t *first) const {
        size_t lo = 0, hi = len;
        auto trim = [&] {
            while (lo < hi && ascii_space((unsigned char)s[lo])) ++lo;
            while (hi > lo && ascii_space((unsigned char)s[hi - 1])) --hi;
        };
        if (strip_before_case) trim();
        *first = lo;
        if (strip) trim();
        *b = lo;
        *e = hi;
    }

    // The window of `s` mapped into `o`.
    void map(const char *s, size_t b, size_t e, size_t first, char *o) const {
        const size_t n = e - b;
        s += b;
        switch (last_case) {
            case (int)TextStep::upper:
                swar_case(s, o, n, 'a');
                break;
            case (int)TextStep::lower:
                swar_case(s, o, n, 'A');
                break;
            case (int)TextStep::capitalize:
                swar_case(s, o, n, 'A');
                if (first == b && n) o[0] = ascii_upper(s[0]);
                break;
            default:
                std::memcpy(o, s, n);
        }
    }

    // n ASCII bytes with the letters from `from` to `from` + 25 switched to
    // the other case, eight at a time: a byte's top bit tells whether adding
    // an offset carried it past the range's ends (no byte reaches 0x80 alone).
    static void swar_case(const char *s, char *o, size_t n, char from) {
        const uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
        const uint64_t at_least = ones * (uint64_t)(0x80 - from), beyond = ones * (uint64_t)(0x80 - (from + 26));
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            uint64_t in_range = (w + at_least) & ~(w + beyond) & tops;
            w ^= in_range >> 2;
            std::memcpy(o + i, &w, 8);
        }
        for (; i < n; ++i) {
            char c = s[i];
            o[i] = c >= from && c < from + 26 ? (char)(c ^ 0x20) : c;
        }
    }
};

// One text through the chain; an ASCII text is made in one pass into one new text.
PyObject *chain_one(PyObject *x, const std::vector<TextStep> &steps, const AsciiChain &ascii) {
    if (!PyUnicode_IS_ASCII(x)) return chain_methods(x, steps);
    const char *s = (const char *)PyUnicode_DATA(x);
    size_t b, e, first;
    ascii.window(s, (size_t)PyUnicode_GET_LENGTH(x), &b, &e, &first);
    PyObject *r = PyUnicode_New((Py_ssize_t)(e - b), 127);
    if (r) ascii.map(s, b, e, first, (char *)PyUnicode_DATA(r));
    return r;
}

// The case mapping of one code point beyond ASCII under a case step (the
// capitalize table holds the first letter's mapping), as the text methods
// give it; learnt from those methods on first use, the GIL guarding the tables.
const std::u32string &case_of(TextStep step, char32_t c) {
    static std::unordered_map<char32_t, std::u32string> tables[4];
    auto &table = tables[(int)step];
    auto found = table.find(c);
    if (found != table.end()) return found->second;
    nb::object ch = nb::steal(PyUnicode_FromOrdinal((int)c));
    if (!ch.is_valid()) throw nb::python_error();
    std::vector<TextStep> one{step};
    nb::object r = nb::steal(chain_methods(ch.ptr(), one));
    if (!r.is_valid()) throw nb::python_error();
    std::u32string mapped;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(r.ptr()); ++i)
        mapped.push_back((char32_t)PyUnicode_READ_CHAR(r.ptr(), i));
    return table.emplace(c, std::move(mapped)).first->second;
}

// Code points of valid UTF-8; false for anything else.
bool utf8_decode(const char *s, size_t len, std::u32string &out) {
    out.clear();
    const auto *u = (const unsigned char *)s;
    for (size_t i = 0; i < len;) {
        unsigned char b = u[i];
        size_t extra = b < 0x80                ? 0
                       : b >= 0xc2 && b < 0xe0 ? 1
                       : b >= 0xe0 && b < 0xf0 ? 2
                       : b >= 0xf0 && b < 0xf5 ? 3
                                               : 9;
        if (extra == 9 || i + extra >= len) return false;
        char32_t c = extra == 0 ? b : extra == 1 ? b & 0x1f : extra == 2 ? b & 0x0f : b & 0x07;
        for (size_t k = 1; k <= extra; ++k) {
            if ((u[i + k] & 0xc0) != 0x80) return false;
            c = (c << 6) | (u[i + k] & 0x3f);
        }
        if ((extra == 2 && (c < 0x800 || (c >= 0xd800 && c < 0xe000))) || (extra == 3 && (c < 0x10000 || c > 0x10ffff)))
            return false;
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

void utf8_append(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back((char)c);
    } else if (c < 0x800) {
        out.push_back((char)(0xc0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back((char)(0xe0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    } else {
        out.push_back((char)(0xf0 | (c >> 18)));
        out.push_back((char)(0x80 | ((c >> 12) & 0x3f)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    }
}

// A UTF-8 text beyond ASCII through the chain by code points, appended to
// `out`; false (nothing appended) when it is not valid UTF-8 or holds a
// capital sigma under a lower-casing step (its lower case depends on the
// letters around it), which the text methods then take.
bool utf8_chain(const char *s, size_t len, const std::vector<TextStep> &steps, std::string &out, std::u32string &text,
                std::u32string &next) {
    if (!utf8_decode(s, len, text)) return false;
    size_t b = 0, e = text.size();
    for (TextStep step : steps) {
        if (step == TextStep::strip) {
            while (b < e && Py_UNICODE_ISSPACE(text[b])) ++b;
            while (e > b && Py_UNICODE_ISSPACE(text[e - 1])) --e;
            continue;
        }
        next.clear();
        for (size_t i = b; i < e; ++i) {
            char32_t c = text[i];
            TextStep as = step == TextStep::capitalize && i != b ? TextStep::lower : step;
            if (c < 0x80) {
                next.push_back(as == TextStep::lower ? (char32_t)ascii_lower((char)c) : (char32_t)ascii_upper((char)c));
                continue;
            }
            if (c == 0x3a3 && step != TextStep::upper) return false;
            next += case_of(as, c);
        }
        text.swap(next);
        b = 0;
        e = text.size();
    }
    for (size_t i = b; i < e; ++i) utf8_append(out, text[i]);
    return true;
}

// The chain over a column whose texts Arrow stores, written straight into the
// buffers of a new Arrow array: ASCII texts in one pass, any other text
// through the text methods. TRIM of such a column is Arrow's trim of white
// space, which strips the very characters the text method strip() strips.
nb::object arrow_text_chain(nb::handle col, const std::vector<TextStep> &steps) {
    std::vector<kit::ArrowTexts> chunks;
    if (!kit::arrow_chunks(col, &chunks)) return nb::object();
    size_t n = 0, bytes = 0;
    bool nullable = false;
    for (const kit::ArrowTexts &c : chunks) {
        n += c.length;
        bytes += c.bytes();
        nullable |= c.validity != nullptr;
    }
    AsciiChain ascii(steps);
    // ASCII texts never grow: the data is sized for them and grows only for others
    kit::ArrowTextsBuilder out(n, bytes, nullable);
    int64_t *offsets = out.offsets();
    size_t row = 0, at = 0;
    std::string other;
    std::u32string text, next;  // work space of texts beyond ASCII
    for (const kit::ArrowTexts &c : chunks) {
        bool chunk_ascii = kit::all_ascii(c.data + (c.length ? c.at(0) : 0), c.bytes());
        for (size_t i = 0; i < c.length; ++i, ++row) {
            if (!c.valid(i)) {
                out.set_missing(row);
                offsets[row + 1] = (int64_t)at;
                continue;
            }
            const char *s = c.text(i);
            size_t len = c.size(i);
            if (chunk_ascii || kit::all_ascii(s, len)) {
                size_t b, e, first;
                ascii.window(s, len, &b, &e, &first);
                out.reserve(at + e - b);
                ascii.map(s, b, e, first, out.data() + at);
                at += e - b;
            } else {
                other.clear();
                if (!utf8_chain(s, len, steps, other, text, next)) {
                    nb::object t = nb::steal(PyUnicode_DecodeUTF8(s, (Py_ssize_t)len, "strict"));
                    if (!t.is_valid()) throw nb::python_error();
                    nb::object r = nb::steal(chain_methods(t.ptr(), steps));
                    if (!r.is_valid()) throw nb::python_error();
                    Py_ssize_t size;
                    const char *u = PyUnicode_AsUTF8AndSize(r.ptr(), &size);
                    if (!u) throw nb::python_error();
                    other.assign(u, (size_t)size);
                }
                out.reserve(at + other.size());
                std::memcpy(out.data() + at, other.data(), other.size());
                at += other.size();
            }
            offsets[row + 1] = (int64_t)at;
        }
    }
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    return wrap(col, out.finish(at, dtype), dtype);
}

}  // namespace

// The chain over a column of general objects that holds only texts and
// missing values, or over one of a pandas text dtype, as the members one
// after the other give it; an invalid object for any other column.
nb::object text_chain(nb::handle col, const std::vector<TextStep> &steps) {
    Accessor acc;
    try {
        acc = accessor_of(col);
    } catch (nb::python_error &e) {  // no text accessor: the members refuse it in their own words
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
    if (acc.source == Source::texts) {
        nb::object r = arrow_text_chain(col, steps);
        if (r.is_valid()) return r;
    }
    AsciiChain ascii(steps);
    return map_to_text(acc, [&](PyObject *x) { return chain_one(x, steps, ascii); });
}

namespace {

// A column's texts stripped of white space at both ends, missing values and
// index kept; anything that is not a column goes to the array library.
nb::object f_trim(const Args &a) {
    nb::handle col = a[2];
    int series = PyObject_IsInstance(col.ptr(), series_type().ptr());
    if (series < 0) throw nb::python_error();
    if (series || (!PyUnicode_Check(col.ptr()) && nb::hasattr(col, "str") && nb::hasattr(col, "index"))) {
        Accessor acc = accessor_of(col);
        if (acc.source == Source::objects) {
            nb::object r = map_to_text(
                acc, [](PyObject *s) { return PyObject_Vectorcall(STR_METHOD("strip").ptr(), &s, 1, nullptr); });
            if (r.is_valid()) return r;
        }
        return acc.str.attr("strip")();
    }
    return array_module(col).attr("char").attr("strip")(col, nb::none());
}

// ---------------------------------------------------------------- find and search

// A slice index as the text methods read it: beyond a machine word it is clamped.
bool slice_index(nb::handle v, Py_ssize_t *out, Py_ssize_t absent) {
    if (v.is_none()) {
        *out = absent;
        return true;
    }
    if (!PyLong_Check(v.ptr())) return false;
    *out = PyNumber_AsSsize_t(v.ptr(), nullptr);
    return true;
}

// Below this many rows per thread, starting a thread costs more than it saves.
constexpr size_t kRowsPerThread = 1 << 15;

size_t threads_for(size_t rows) { return std::min(kit::data_threads(), std::max<size_t>(1, rows / kRowsPerThread)); }

// The characters of n bytes of UTF-8 (the bytes that start one).
size_t utf8_chars(const char *s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < n; ++i) chars += ((unsigned char)s[i] & 0xc0) != 0x80;
    return chars;
}

// The byte where character k of n bytes of UTF-8 starts (n past the last).
size_t utf8_skip(const char *s, size_t n, size_t k) {
    size_t i = 0;
    for (; i < n; ++i)
        if (((unsigned char)s[i] & 0xc0) != 0x80 && k-- == 0) break;
    return i;
}

// text.find(sub, start) over UTF-8, positions in characters as the text
// method counts them. A match of valid UTF-8 starts where a character does.
long long utf8_find(const char *s, size_t n, bool ascii, std::string_view sub, size_t sub_chars, Py_ssize_t start) {
    Py_ssize_t chars = ascii ? (Py_ssize_t)n : (Py_ssize_t)utf8_chars(s, n);
    if (start < 0) start = std::max<Py_ssize_t>(0, start + chars);
    if (chars - start < (Py_ssize_t)sub_chars) return -1;
    size_t from = ascii ? (size_t)start : utf8_skip(s, n, (size_t)start);
    const void *hit = memmem(s + from, n - from, sub.data(), sub.size());
    if (!hit) return -1;
    size_t at = (size_t)((const char *)hit - s);
    return ascii ? (long long)at : (long long)utf8_chars(s, at);
}

// within.str.find(sought, start) over texts that Arrow keeps, with the
// accessor's results: Int64 for a dtype whose missing value is pd.NA, else
// int64, or float64 with NaN where texts are missing. An invalid object for
// any other column.
nb::object arrow_find(const Accessor &acc, nb::handle sought, Py_ssize_t start) {
    std::vector<kit::ArrowTexts> chunks;
    if (!kit::arrow_chunks(acc.col, &chunks)) return nb::object();
    Py_ssize_t sub_size;
    const char *sub_data = PyUnicode_AsUTF8AndSize(sought.ptr(), &sub_size);
    if (!sub_data) {  // a text that UTF-8 cannot hold: the accessor answers it
        PyErr_Clear();
        return nb::object();
    }
    std::string_view sub(sub_data, (size_t)sub_size);
    size_t sub_chars = (size_t)PyUnicode_GET_LENGTH(sought.ptr()), n = 0;
    for (const kit::ArrowTexts &c : chunks) n += c.length;
    std::vector<long long> found(n);
    std::atomic<size_t> missing_count{0};
    {
        nb::gil_scoped_release release;
        size_t row = 0;
        for (const kit::ArrowTexts &c : chunks) {
            bool ascii = kit::all_ascii(c.data + (c.length ? c.at(0) : 0), c.bytes());
            kit::parallel_ranges(c.length, threads_for(c.length), 1, [&](size_t, size_t b, size_t e) {
                size_t none = 0;
                for (size_t i = b; i < e; ++i) {
                    if (!c.valid(i)) {
                        found[row + i] = kMissingInteger;
                        ++none;
                        continue;
                    }
                    const char *t = c.text(i);
                    size_t len = c.size(i);
                    found[row + i] = utf8_find(t, len, ascii || kit::all_ascii(t, len), sub, sub_chars, start);
                }
                missing_count += none;
            });
            row += c.length;
        }
    }
    return integer_result(acc.col, found, missing_count, acc.na_missing);
}

// within.str.find(sought, start[, end]) where `end` is None for no end.
nb::object column_find(const Accessor &acc, nb::handle sought, nb::handle start, nb::handle end) {
    Py_ssize_t from, to;
    if (acc.source == Source::objects && PyUnicode_CheckExact(sought.ptr()) && slice_index(start, &from, 0) &&
        slice_index(end, &to, PY_SSIZE_T_MAX)) {
        PyObject *sub = sought.ptr();
        nb::object r = map_to_integer(
            acc, [sub, from, to](PyObject *s) -> long long { return PyUnicode_Find(s, sub, from, to, 1); });
        if (r.is_valid()) return r;
    }
    if (acc.source == Source::texts && PyUnicode_CheckExact(sought.ptr()) && end.is_none() &&
        slice_index(start, &from, 0)) {
        nb::object r = arrow_find(acc, sought, from);
        if (r.is_valid()) return r;
    }
    if (end.is_none()) return acc.str.attr("find")(sought, start);
    return acc.str.attr("find")(sought, start, end);
}

nb::object plus_one(nb::handle col) { return own(PyNumber_Add(col.ptr(), int_obj(1).ptr())); }
nb::object minus_one(nb::handle v) { return own(PyNumber_Subtract(v.ptr(), int_obj(1).ptr())); }

nb::object f_find(const Args &a) {
    Accessor acc = text_accessor(a, 3);
    return plus_one(column_find(acc, a[2], minus_one(a[4]), nb::none()));
}
nb::object f_find2(const Args &a) {
    Accessor acc = text_accessor(a, 3);
    return column_find(acc, a[2], a[4], a[5]);
}

// The within column upper-cased (its accessor), then the sought text's own upper().
Accessor upper_column(const Args &a) {
    Accessor acc = text_accessor(a, 3);
    return accessor_of(case_map(acc, "upper", STR_METHOD("upper")));
}

nb::object f_search(const Args &a) {
    Accessor acc = upper_column(a);
    nb::object sought = call_method(a[2], KIT_NAME("upper"));
    return plus_one(column_find(acc, sought, minus_one(a[4]), nb::none()));
}
nb::object f_search2(const Args &a) {
    Accessor acc = upper_column(a);
    nb::object sought = call_method(a[2], KIT_NAME("upper"));
    return column_find(acc, sought, a[4], a[5]);
}

// ---------------------------------------------------------------- pattern tests and counting

nb::object f_exact(const Args &a) { return own(PyObject_RichCompare(a[2].ptr(), a[3].ptr(), Py_EQ)); }

// CONTAINS reads its pattern as plain text in both forms.
nb::object f_contains(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    nb::handle pat = a[3];
    // one text for all rows, refused otherwise as the scalar form refuses it
    // (the accessor would give every row a missing value)
    if (!PyUnicode_Check(pat.ptr())) {
        PyErr_Format(PyExc_TypeError, "'in <string>' requires string as left operand, not %.200s",
                     Py_TYPE(pat.ptr())->tp_name);
        throw nb::python_error();
    }
    if (acc.source == Source::objects && PyUnicode_CheckExact(pat.ptr())) {
        PyObject *p = pat.ptr();
        nb::object r = map_to_bool(acc, [p](PyObject *s) { return PyUnicode_Contains(s, p); });
        if (r.is_valid()) return r;
    }
    return acc.str.attr("contains")(pat, "regex"_a = false);
}

// A pattern of plain texts: one text, or a tuple of them.
bool plain_texts(nb::handle pat) {
    if (PyUnicode_CheckExact(pat.ptr())) return true;
    if (!PyTuple_CheckExact(pat.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pat.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(pat.ptr(), i))) return false;
    return true;
}

nb::object affix_test(const Args &a, const char *method, int direction) {
    Accessor acc = text_accessor(a, 2);
    nb::handle pat = a[3];
    if (acc.source == Source::objects && plain_texts(pat)) {
        PyObject *p = pat.ptr();
        nb::object r = map_to_bool(acc, [p, direction](PyObject *s) -> int {
            if (PyUnicode_CheckExact(p)) return (int)PyUnicode_Tailmatch(s, p, 0, PY_SSIZE_T_MAX, direction);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i)
                if (PyUnicode_Tailmatch(s, PyTuple_GET_ITEM(p, i), 0, PY_SSIZE_T_MAX, direction)) return 1;
            return 0;
        });
        if (r.is_valid()) return r;
    }
    return acc.str.attr(method)(pat);
}
nb::object f_startswith(const Args &a) { return affix_test(a, "startswith", -1); }
nb::object f_endswith(const Args &a) { return affix_test(a, "endswith", 1); }

// COUNTT counts its pattern as plain text in both forms: the accessor gets
// the pattern escaped.
nb::object f_countt(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    nb::handle pat = a[3];
    if (!PyUnicode_Check(pat.ptr())) {
        PyErr_Format(PyExc_TypeError, "must be str, not %.200s", Py_TYPE(pat.ptr())->tp_name);
        throw nb::python_error();
    }
    if (acc.source == Source::objects && PyUnicode_CheckExact(pat.ptr())) {
        PyObject *p = pat.ptr();
        nb::object r =
            map_to_integer(acc, [p](PyObject *s) -> long long { return PyUnicode_Count(s, p, 0, PY_SSIZE_T_MAX); });
        if (r.is_valid()) return r;
    }
    // the empty text occurs before every character and at the end (pyarrow
    // counts bytes there)
    if (acc.source == Source::texts && PyUnicode_CheckExact(pat.ptr()) && PyUnicode_GET_LENGTH(pat.ptr()) == 0)
        return plus_one(acc.str.attr("len")());
    return acc.str.attr("count")(CACHED("re", "escape")(pat));
}

// ---------------------------------------------------------------- substrings

// col.str.slice(start, stop, step), or col.str[start:stop] where `getitem`.
nb::object column_slice(const Accessor &acc, nb::handle start, nb::handle stop, nb::handle step, bool getitem) {
    Py_ssize_t from, to, by;
    if (acc.source == Source::objects && slice_index(start, &from, 0) && slice_index(stop, &to, PY_SSIZE_T_MAX) &&
        slice_index(step, &by, 1) && by == 1) {
        nb::object r = map_to_text(acc, [from, to](PyObject *s) -> PyObject * {
            Py_ssize_t b = from, e = to;
            if (PySlice_AdjustIndices(PyUnicode_GET_LENGTH(s), &b, &e, 1) <= 0) return PyUnicode_New(0, 0);
            return PyUnicode_Substring(s, b, e);
        });
        if (r.is_valid()) return r;
    } else if (acc.source == Source::objects && slice_index(start, &from, 0) && slice_index(stop, &to, 0) &&
               slice_index(step, &by, 1) && by != 0) {
        nb::object sl = own(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
        PyObject *slp = sl.ptr();
        nb::object r = map_to_text(acc, [slp](PyObject *s) { return PyObject_GetItem(s, slp); });
        if (r.is_valid()) return r;
    }
    if (getitem) return acc.str[own(PySlice_New(start.ptr(), stop.ptr(), step.ptr()))];
    return acc.str.attr("slice")(start, stop, step);
}

nb::object f_left(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    return column_slice(acc, nb::none(), a[3], nb::none(), true);
}
nb::object f_mid(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    nb::object start = minus_one(a[3]);
    nb::object stop = minus_one(own(PyNumber_Add(a[3].ptr(), a[4].ptr())));
    return column_slice(acc, start, stop, nb::none(), true);
}
nb::object f_slice(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    return column_slice(acc, a[3], a[4], a[5], false);
}
nb::object f_slice_repl(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    return acc.str.attr("slice_replace")(a[3], a[4], a[5]);
}

// ---------------------------------------------------------------- replace and substitute

// REPLACE2 replaces its old text as plain text in both forms, at most
// max_count times in each value when max_count is given (negative: all).
nb::object f_replace2(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    Py_ssize_t n = -1;
    if (!a[5].is_none()) {
        n = index_of(own(PyNumber_Index(a[5].ptr())));
        if (n < 0) n = -1;
    }
    return acc.str.attr("replace")(a[3], a[4], "n"_a = n, "regex"_a = false);
}

nb::object f_substitute2(const Args &a) {
    nb::handle cls = CACHED("korvantacore.wrangle2", "WrangleC2");
    return cls.attr("kvt_replace2_fast")(a[0], a[1], a[2], a[3], a[4]);
}

// ---------------------------------------------------------------- padding, trimming, repetition

nb::object f_pad(const Args &a) { return text_accessor(a, 2).str.attr("pad")(a[3], a[4], a[5]); }
nb::object f_ljust(const Args &a) { return text_accessor(a, 2).str.attr("ljust")(a[3], a[4]); }
nb::object f_rjust(const Args &a) { return text_accessor(a, 2).str.attr("rjust")(a[3], a[4]); }
nb::object f_zfill(const Args &a) { return text_accessor(a, 2).str.attr("zfill")(a[3]); }
nb::object f_ltrim(const Args &a) { return text_accessor(a, 2).str.attr("lstrip")(a[3]); }
nb::object f_rtrim(const Args &a) { return text_accessor(a, 2).str.attr("rstrip")(a[3]); }

// The length of the longest text of a column (0 when it has none).
Py_ssize_t longest_text(const Accessor &acc) {
    if (acc.source == Source::objects) {
        ObjectValues in;
        if (acc.open(in)) {
            Py_ssize_t m = 0;
            bool plain = true;
            for (size_t i = 0; i < in.size() && plain; ++i) {
                PyObject *x = in[i];
                Cell c = cell_of(x);
                if (c == Cell::text) m = std::max(m, PyUnicode_GET_LENGTH(x));
                plain = c != Cell::other;
            }
            if (plain) return m;
        }
    }
    nb::object longest = acc.str.attr("len")().attr("max")();
    if (kit::truthy(module_pd().attr("isna")(longest))) return 0;
    return index_of(own(PyNumber_Long(longest.ptr())));
}

nb::object f_rept(const Args &a) {
    Accessor acc = text_accessor(a, 2);
    int positive = PyObject_RichCompareBool(a[3].ptr(), int_obj(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    if (positive) check_repeat(longest_text(acc), a[3]);
    // a count below 0 repeats nothing, as 0 does (pyarrow refuses it)
    return acc.str.attr("repeat")(positive ? nb::borrow(a[3]) : int_obj(0));
}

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
    {"kvt_left", s_left},
    {"kvt_left_fast", f_left},
    {"kvt_right", s_right},
    {"kvt_mid", s_mid},
    {"kvt_mid_fast", f_mid},
    {"kvt_len", s_len},
    {"kvt_len_fast", f_len},
    {"kvt_trim", s_trim},
    {"kvt_trim_fast", f_trim},
    {"kvt_clean", s_clean},
    {"kvt_proper", s_proper},
    {"kvt_proper_fast", f_proper},
    {"kvt_title", s_title},
    {"kvt_title_fast", f_title},
    {"kvt_casefold", s_casefold},
    {"kvt_casefold_fast", f_casefold},
    {"kvt_swapcase", s_swapcase},
    {"kvt_swapcase_fast", f_swapcase},
    {"kvt_isalnum", s_isalnum},
    {"kvt_isalnum_fast", f_isalnum},
    {"kvt_isalpha", s_isalpha},
    {"kvt_isalpha_fast", f_isalpha},
    {"kvt_isdigit", s_isdigit},
    {"kvt_isdigit_fast", f_isdigit},
    {"kvt_isspace", s_isspace},
    {"kvt_isspace_fast", f_isspace},
    {"kvt_islower", s_islower},
    {"kvt_islower_fast", f_islower},
    {"kvt_isupper", s_isupper},
    {"kvt_isupper_fast", f_isupper},
    {"kvt_istitle", s_istitle},
    {"kvt_istitle_fast", f_istitle},
    {"kvt_isnumeric", s_isnumeric},
    {"kvt_isnumeric_fast", f_isnumeric},
    {"kvt_isdecimal", s_isdecimal},
    {"kvt_isdecimal_fast", f_isdecimal},
    {"kvt_find", s_find},
    {"kvt_find_fast", f_find},
    {"kvt_find2", s_find2},
    {"kvt_find2_fast", f_find2},
    {"kvt_search", s_search},
    {"kvt_search_fast", f_search},
    {"kvt_search2", s_search2},
    {"kvt_search2_fast", f_search2},
    {"kvt_exact", s_exact},
    {"kvt_exact_fast", f_exact},
    {"kvt_t", s_t},
    {"kvt_upper", s_upper},
    {"kvt_upper_fast", f_upper},
    {"kvt_lower", s_lower},
    {"kvt_lower_fast", f_lower},
    {"kvt_rept", s_rept},
    {"kvt_rept_fast", f_rept},
    {"kvt_textjoin", s_textjoin, false, true},
    {"kvt_textjoin2", join_texts},
    {"kvt_textjoin2_fast", f_concatenate},
    {"kvt_textconcat", join_texts},
    {"kvt_textconcat_fast", f_concatenate},
    {"kvt_replace", s_replace},
    {"kvt_replace2", s_replace2},
    {"kvt_replace2_fast", f_replace2},
    {"kvt_text", s_text},
    {"kvt_text_fast", f_text, false, false, true, false, false, true},
    {"kvt_str", s_str},
    {"kvt_str_fast", f_str, false, false, true},
    {"kvt_substitute", s_substitute},
    {"kvt_substitute2", s_substitute2},
    {"kvt_substitute2_fast", f_substitute2},
    {"kvt_char", s_char},
    {"kvt_char_fast", f_char},
    {"kvt_code", s_code},
    {"kvt_unichar", s_char},
    {"kvt_unichar_fast", f_char},
    {"kvt_unicode", s_code},
    {"kvt_rjust", s_rjust, true},
    {"kvt_rjust_fast", f_rjust},
    {"kvt_contains", s_contains, true},
    {"kvt_contains_fast", f_contains},
    {"kvt_ljust", s_ljust, true},
    {"kvt_ljust_fast", f_ljust},
    {"kvt_zfill", s_zfill, true},
    {"kvt_zfill_fast", f_zfill},
    {"kvt_slice", s_slice, true},
    {"kvt_slice_fast", f_slice},
    {"kvt_slice_repl", s_slice_repl, true},
    {"kvt_slice_repl_fast", f_slice_repl},
    {"kvt_pad", s_pad, true},
    {"kvt_pad_fast", f_pad},
    {"kvt_countt", s_countt, true},
    {"kvt_countt_fast", f_countt},
    {"kvt_startswith", s_startswith, true},
    {"kvt_startswith_fast", f_startswith},
    {"kvt_endswith", s_endswith, true},
    {"kvt_endswith_fast", f_endswith},
    {"kvt_ltrim", s_ltrim, true},
    {"kvt_ltrim_fast", f_ltrim},
    {"kvt_rtrim", s_rtrim, true},
    {"kvt_rtrim_fast", f_rtrim},
    {"kvt_concat", join_texts},
    {"kvt_concat_fast", f_concat, false, false, true},
    {"kvt_concatenate", join_texts},
    {"kvt_concatenate_fast", f_concatenate},
    {"kvt_istext", s_istext},
    {"kvt_isnontext", s_isnontext},
    {"kvt_isblank", s_isblank},
    {"kvt_isblank_fast", f_isblank},
    {"kvt_type", s_type},
};

}  // namespace

ImplTable text_members() { return table_of(members); }

}  // namespace kvt::wrangle2
