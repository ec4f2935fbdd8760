// The vectorised forms of the TEXT members over a column of texts: case
// changes and character tests, LEN, TRIM, finding and searching, pattern
// tests and counts, substrings, replacing, padding and repetition. Each runs
// natively where the column's texts reach the native loops (text.h), with the
// string accessor's results, and calls the accessor for any other column.
#include "native/wrangle2/text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::wrangle2::texts {

namespace {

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

// ================================================================ the members

const ImplEntry members[] = {
    {"kvt_left_fast", f_left},
    {"kvt_mid_fast", f_mid},
    {"kvt_len_fast", f_len},
    {"kvt_trim_fast", f_trim},
    {"kvt_proper_fast", f_proper},
    {"kvt_title_fast", f_title},
    {"kvt_casefold_fast", f_casefold},
    {"kvt_swapcase_fast", f_swapcase},
    {"kvt_isalnum_fast", f_isalnum},
    {"kvt_isalpha_fast", f_isalpha},
    {"kvt_isdigit_fast", f_isdigit},
    {"kvt_isspace_fast", f_isspace},
    {"kvt_islower_fast", f_islower},
    {"kvt_isupper_fast", f_isupper},
    {"kvt_istitle_fast", f_istitle},
    {"kvt_isnumeric_fast", f_isnumeric},
    {"kvt_isdecimal_fast", f_isdecimal},
    {"kvt_find_fast", f_find},
    {"kvt_find2_fast", f_find2},
    {"kvt_search_fast", f_search},
    {"kvt_search2_fast", f_search2},
    {"kvt_exact_fast", f_exact},
    {"kvt_upper_fast", f_upper},
    {"kvt_lower_fast", f_lower},
    {"kvt_rept_fast", f_rept},
    {"kvt_replace2_fast", f_replace2},
    {"kvt_substitute2_fast", f_substitute2},
    {"kvt_rjust_fast", f_rjust},
    {"kvt_contains_fast", f_contains},
    {"kvt_ljust_fast", f_ljust},
    {"kvt_zfill_fast", f_zfill},
    {"kvt_slice_fast", f_slice},
    {"kvt_slice_repl_fast", f_slice_repl},
    {"kvt_pad_fast", f_pad},
    {"kvt_countt_fast", f_countt},
    {"kvt_startswith_fast", f_startswith},
    {"kvt_endswith_fast", f_endswith},
    {"kvt_ltrim_fast", f_ltrim},
    {"kvt_rtrim_fast", f_rtrim},
};

}  // namespace

}  // namespace kvt::wrangle2::texts

namespace kvt::wrangle2 {

ImplTable text_column_members() { return table_of(texts::members); }

}  // namespace kvt::wrangle2
