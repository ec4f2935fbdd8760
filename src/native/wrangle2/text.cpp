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
//
// The family's units: this one (the scalar forms, and how a text column
// reaches the native loops, text.h), text_columns.cpp (the vectorised forms),
// text_chains.cpp (chains of members over one column in one pass) and
// text_joins.cpp (joins, conversions and ISBLANK over columns).
#include "native/wrangle2/text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kvt::wrangle2::texts {

namespace {

// Longest text that REPT builds, in characters.
constexpr Py_ssize_t kMaxRepeatLength = 10'000'000;

bool is_float(nb::handle v) { return PyFloat_CheckExact(v.ptr()); }

}  // namespace

bool is_arrow_text(nb::handle dtype) {
    if (!kit::is_instance(dtype, CACHED("pandas", "ArrowDtype"))) return false;
    nb::object type = nb::getattr(dtype, "pyarrow_dtype");
    nb::object types = kit::import("pyarrow").attr("types");
    return kit::truthy(types.attr("is_string")(type)) || kit::truthy(types.attr("is_large_string")(type));
}

Py_ssize_t index_of(nb::handle v) {
    Py_ssize_t r = PyLong_AsSsize_t(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

nb::object char_of(nb::handle n) {
    int overflow = 0;
    long long code = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (code == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || code > INT_MAX || code < INT_MIN)
        kit::raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return own(PyUnicode_FromOrdinal((int)code));
}

namespace {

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

}  // namespace

// ================================================================ object columns

nb::object new_array(size_t n, const char *dtype, void **data) {
    nb::object arr = CACHED("numpy", "empty")(n, "dtype"_a = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_FORMAT) != 0) throw nb::python_error();
    *data = view.buf;
    PyBuffer_Release(&view);  // the array keeps the memory
    return arr;
}

nb::object wrap(nb::handle col, nb::handle values, nb::handle dtype) {
    nb::object s = series_type()(values, "index"_a = nb::getattr(col, KIT_NAME("index")),
                                 "name"_a = nb::getattr(col, KIT_NAME("name")), "dtype"_a = dtype, "copy"_a = false);
    return s.attr("__finalize__")(col, "method"_a = "str");
}
nb::object wrap(nb::handle col, nb::handle values) { return wrap(col, values, nb::getattr(values, KIT_NAME("dtype"))); }

namespace {

// An array of the array library's texts (what STR gives, in numpy's
// fixed-width kind, and CHAR and UNICHAR, as objects) as a column of the
// texts it holds, on the rows of the evaluated frame; `col` itself for
// anything else.
nb::object array_texts(nb::handle col) {
    if (!kit::is_instance(col, kit::import("numpy").attr("ndarray")) || nb::cast<int>(nb::getattr(col, "ndim")) != 1)
        return nb::borrow(col);
    nb::object kind = nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind"));
    if (!kit::text_is(kind, "U") && !kit::text_is(kind, "O")) return nb::borrow(col);
    nb::object pd = kit::import("pandas");
    return pd.attr("Series")(col, "index"_a = index_for(pd, nb::int_((Py_ssize_t)nb::len(col))));
}

}  // namespace

Accessor accessor_of(nb::handle given) {
    nb::object col = array_texts(given);
    Accessor acc{col, nb::getattr(col, KIT_NAME("str"))};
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

nb::object all_missing(const Accessor &acc, const ObjectValues &in) {
    return wrap(acc.col, nb::getattr(in.array(), KIT_NAME("copy"))());
}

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

namespace {

// ================================================================ the members

const ImplEntry members[] = {
    {"kvt_left", s_left},
    {"kvt_right", s_right},
    {"kvt_mid", s_mid},
    {"kvt_len", s_len},
    {"kvt_trim", s_trim},
    {"kvt_clean", s_clean},
    {"kvt_proper", s_proper},
    {"kvt_title", s_title},
    {"kvt_casefold", s_casefold},
    {"kvt_swapcase", s_swapcase},
    {"kvt_isalnum", s_isalnum},
    {"kvt_isalpha", s_isalpha},
    {"kvt_isdigit", s_isdigit},
    {"kvt_isspace", s_isspace},
    {"kvt_islower", s_islower},
    {"kvt_isupper", s_isupper},
    {"kvt_istitle", s_istitle},
    {"kvt_isnumeric", s_isnumeric},
    {"kvt_isdecimal", s_isdecimal},
    {"kvt_find", s_find},
    {"kvt_find2", s_find2},
    {"kvt_search", s_search},
    {"kvt_search2", s_search2},
    {"kvt_exact", s_exact},
    {"kvt_t", s_t},
    {"kvt_upper", s_upper},
    {"kvt_lower", s_lower},
    {"kvt_rept", s_rept},
    {"kvt_textjoin", s_textjoin, false, true},
    {"kvt_textjoin2", join_texts},
    {"kvt_textconcat", join_texts},
    {"kvt_replace", s_replace},
    {"kvt_replace2", s_replace2},
    {"kvt_text", s_text},
    {"kvt_str", s_str},
    {"kvt_substitute", s_substitute},
    {"kvt_substitute2", s_substitute2},
    {"kvt_char", s_char},
    {"kvt_code", s_code},
    {"kvt_unichar", s_char},
    {"kvt_unicode", s_code},
    {"kvt_rjust", s_rjust, true},
    {"kvt_contains", s_contains, true},
    {"kvt_ljust", s_ljust, true},
    {"kvt_zfill", s_zfill, true},
    {"kvt_slice", s_slice, true},
    {"kvt_slice_repl", s_slice_repl, true},
    {"kvt_pad", s_pad, true},
    {"kvt_countt", s_countt, true},
    {"kvt_startswith", s_startswith, true},
    {"kvt_endswith", s_endswith, true},
    {"kvt_ltrim", s_ltrim, true},
    {"kvt_rtrim", s_rtrim, true},
    {"kvt_concat", join_texts},
    {"kvt_concatenate", join_texts},
    {"kvt_istext", s_istext},
    {"kvt_isnontext", s_isnontext},
    {"kvt_isblank", s_isblank},
    {"kvt_type", s_type},
};

}  // namespace

}  // namespace kvt::wrangle2::texts

namespace kvt::wrangle2 {

ImplTable text_members() { return table_of(texts::members); }

}  // namespace kvt::wrangle2
