// The LOGIC family: conditions, truth values, comparisons and the empty value.
// Row by row the interpreter's own truth test and rich comparison decide;
// over whole columns the column's own operators and the array library's
// element-wise logical functions do the work, never a loop over rows.
#include "native/wrangle2/wrangle2.h"

#include "kit/exact.h"
#include "kit/statements.h"

namespace kvt::wrangle2 {

namespace {

bool truth(nb::handle v) { return kit::truthy(v); }

nb::object py_bool(bool b) { return nb::borrow(b ? Py_True : Py_False); }

[[noreturn]] void raise_xor_count() { kit::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments"); }

// ================================================================ scalar forms

nb::object s_if(const Args &a) {
    return truth(a[0]) ? kit::float_beside_decimals(a[1], a[2]) : kit::float_beside_decimals(a[2], a[1]);
}

nb::object s_and(const Args &a) {
    for (size_t i = 0; i < a.nrest; ++i)
        if (!truth(a.tail(i))) return py_bool(false);
    return py_bool(true);
}

nb::object s_or(const Args &a) {
    for (size_t i = 0; i < a.nrest; ++i)
        if (truth(a.tail(i))) return py_bool(true);
    return py_bool(false);
}

// True when an odd number of the arguments count true, as the vectorised form
// computes it; every argument is tested.
nb::object s_xor(const Args &a) {
    if (a.nrest < 2) raise_xor_count();
    bool odd = false;
    for (size_t i = 0; i < a.nrest; ++i) odd ^= truth(a.tail(i));
    return py_bool(odd);
}

nb::object s_false_any(const Args &) { return py_bool(false); }
nb::object s_true(const Args &) { return py_bool(true); }
nb::object s_na(const Args &) { return nb::none(); }

nb::object s_islogical(const Args &a) { return py_bool(PyBool_Check(a[0].ptr())); }

nb::object s_not(const Args &a) { return py_bool(!truth(a[0])); }

// col % nth == 0, whatever the comparison yields.
nb::object nth_element(nb::handle col, nb::handle nth) {
    nb::object rem = own(PyNumber_Remainder(col.ptr(), nth.ptr()));
    nb::object zero = own(PyLong_FromLong(0));
    return own(PyObject_RichCompare(rem.ptr(), zero.ptr(), Py_EQ));
}
nb::object s_is_nth_element(const Args &a) { return nth_element(a[0], a[1]); }

// The empty value and the empty text are replaced; NaN, numbers, booleans and
// dates stay.
nb::object s_ifna(const Args &a) {
    nb::handle value = a[0];
    if (value.is_none()) return nb::borrow(a[1]);
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t n = PyObject_Length(value.ptr());
        if (n < 0) {
            drop_exception();
            return nb::borrow(a[1]);
        }
        if (n == 0) return nb::borrow(a[1]);
    }
    return nb::borrow(value);
}

nb::object compare(const Args &a, size_t first, int op) {
    return own(PyObject_RichCompare(a[first].ptr(), a[first + 1].ptr(), op));
}

nb::object s_is_equal(const Args &a) { return compare(a, 0, Py_EQ); }
nb::object s_is_unequal(const Args &a) { return compare(a, 0, Py_NE); }
nb::object s_is_lt_or_eq(const Args &a) { return compare(a, 0, Py_LE); }
nb::object s_is_gt_or_eq(const Args &a) { return compare(a, 0, Py_GE); }
nb::object s_is_greater_than(const Args &a) { return compare(a, 0, Py_GT); }
nb::object s_is_less_than(const Args &a) { return compare(a, 0, Py_LT); }

// ================================================================ vectorised forms

// numpy's dtype kind of a branch: "U" for a text, "i" for an int, ...
char kind_of(nb::handle np, nb::handle branch) {
    nb::object kind = nb::getattr(np.attr("asarray")(branch).attr("dtype"), KIT_NAME("kind"));
    const char *k = PyUnicode_AsUTF8(kind.ptr());
    if (!k) throw nb::python_error();
    return k[0];
}

bool is_promotion_error(nb::python_error &e) {
    nb::object np = kit::import("numpy");
    nb::object exceptions = nb::getattr(np, "exceptions", nb::none());
    nb::object error = nb::getattr(exceptions, "DTypePromotionError", nb::none());
    return !error.is_none() && e.matches(error);
}

// numpy's where, except for branches of two kinds: a text beside a number,
// a date or a truth value (or any pair numpy finds no common type for) gives
// an object array holding each branch's own value, as the scalar form gives
// row by row.
// A number of the formula beside a branch of Decimals is the decimal it is
// written as (1.000 as Decimal('1.000')), as arithmetic beside them reads it.
nb::object f_if(const Args &a) {
    nb::object np = kit::import("numpy");
    nb::object yes = kit::float_beside_decimals(a[3], a[4]), no = kit::float_beside_decimals(a[4], a[3]);
    if (!yes.is(a[3]) || !no.is(a[4])) {
        nb::object object = np.attr("dtype")("O");
        return np.attr("where")(a[2], np.attr("asarray")(yes, "dtype"_a = object),
                                np.attr("asarray")(no, "dtype"_a = object));
    }
    char k1 = kind_of(np, a[3]), k2 = kind_of(np, a[4]);
    auto text = [](char k) { return k == 'U' || k == 'S'; };
    bool mixed = (text(k1) && !text(k2) && k2 != 'O') || (text(k2) && !text(k1) && k1 != 'O');
    if (!mixed) {
        try {
            return np.attr("where")(a[2], a[3], a[4]);
        } catch (nb::python_error &e) {
            if (!is_promotion_error(e)) throw;
        }
    }
    nb::object object = np.attr("dtype")("O");
    return np.attr("where")(a[2], np.attr("asarray")(a[3], "dtype"_a = object),
                            np.attr("asarray")(a[4], "dtype"_a = object));
}

// A condition as numpy's logical functions read it: numbers held as objects
// (ints past int64, Decimals) by their float64, which is 0 exactly where they
// are, so that the result holds truth values, not the numbers themselves.
nb::object condition(nb::handle v) {
    if (kit::holds_number_objects(v)) return v.attr("astype")("float64");
    return nb::borrow(v);
}

// The conditions folded from the first to the last by the array library of
// the first condition; one condition comes back as it was given.
nb::object fold(const Args &a, const char *fn) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    nb::object op = array_module(a.tail(0)).attr(fn);
    nb::object r = condition(a.tail(0));
    for (size_t i = 1; i < a.nrest; ++i) r = op(r, condition(a.tail(i)));
    return r;
}

nb::object f_and(const Args &a) { return fold(a, "logical_and"); }
nb::object f_or(const Args &a) { return fold(a, "logical_or"); }

// logical_xor folded over the arguments: true where an odd number is true.
nb::object f_xor(const Args &a) {
    if (a.nrest < 2) raise_xor_count();
    return fold(a, "logical_xor");
}

nb::object f_not(const Args &a) { return array_module(a[2]).attr("logical_not")(condition(a[2])); }

nb::object f_true(const Args &) { return py_bool(true); }
nb::object f_false(const Args &) { return py_bool(false); }
nb::object f_na(const Args &) { return kit::import("numpy").attr("nan"); }

// Whether the argument's dtype (or, without one, its type) is bool: one
// answer for the whole argument.
nb::object f_islogical(const Args &a) {
    PyObject *taken = PyObject_GetAttr(a[2].ptr(), KIT_NAME("dtype").ptr());
    if (!taken) {
        drop_exception();
        taken = Py_NewRef((PyObject *)Py_TYPE(a[2].ptr()));
    }
    nb::object t = nb::steal(taken);
    int r = PyObject_RichCompareBool(t.ptr(), (PyObject *)&PyBool_Type, Py_EQ);
    if (r < 0) throw nb::python_error();
    return py_bool(r != 0);
}

nb::object f_is_nth_element(const Args &a) { return nth_element(a[2], a[3]); }

// A fill given as one value keeps its own type: 0 fills a column of numbers
// with the number 0, not with the text "0" of a column built from it. Where
// the column's dtype can't hold the value, the column becomes one of objects
// holding both. A column of fills (or a container) fills row by row.
nb::object f_ifna(const Args &a) {
    nb::object pdx = get_pdx(a[0]);
    nb::str no_dtype("");
    nb::object df = get_column(pdx, a[1], no_dtype, a[2]);
    nb::object fill_value = kit::float_beside_decimals(a[3], df);
    PyObject *fill = fill_value.ptr();
    bool single = !PyObject_HasAttr(fill, KIT_NAME("dtype").ptr()) && !PyDict_Check(fill) && !PyList_Check(fill) &&
                  !PyTuple_Check(fill) && !PyAnySet_Check(fill);
    if (!single) return df.attr("fillna")(get_column(pdx, a[1], no_dtype, a[3]));
    if (is_blank(a[3])) return df.attr("copy")();
    nb::object warnings = kit::import("warnings");
    try {
        // pandas warns where it would have to change the column's dtype
        return kit::within(warnings.attr("catch_warnings")(), [&](nb::handle) {
            warnings.attr("simplefilter")("error");
            return df.attr("fillna")(fill_value);
        });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return df.attr("astype")("object").attr("fillna")(fill_value);
}

nb::object f_is_equal(const Args &a) { return compare(a, 2, Py_EQ); }
nb::object f_is_unequal(const Args &a) { return compare(a, 2, Py_NE); }
nb::object f_is_lt_or_eq(const Args &a) { return compare(a, 2, Py_LE); }
nb::object f_is_gt_or_eq(const Args &a) { return compare(a, 2, Py_GE); }
nb::object f_is_greater_than(const Args &a) { return compare(a, 2, Py_GT); }
nb::object f_is_less_than(const Args &a) { return compare(a, 2, Py_LT); }

const ImplEntry members[] = {
    {"kvt_if", s_if, false, false, false, true},
    {"kvt_if_fast", f_if, false, false, true},
    {"kvt_and", s_and},
    {"kvt_and_fast", f_and},
    {"kvt_or", s_or},
    {"kvt_or_fast", f_or},
    {"kvt_iserr", s_false_any},
    {"kvt_iserror", s_false_any},
    {"kvt_islogical", s_islogical},
    {"kvt_islogical_fast", f_islogical},
    {"kvt_is_nth_element", s_is_nth_element},
    {"kvt_is_nth_element_fast", f_is_nth_element},
    {"kvt_na", s_na},
    {"kvt_na_fast", f_na},
    {"kvt_ifna", s_ifna, false, false, false, true},
    {"kvt_ifna_fast", f_ifna},
    {"kvt_not", s_not},
    {"kvt_not_fast", f_not},
    {"kvt_true", s_true},
    {"kvt_true_fast", f_true},
    {"kvt_false", s_false_any},
    {"kvt_false_fast", f_false},
    {"kvt_is_equal", s_is_equal},
    {"kvt_is_equal_fast", f_is_equal},
    {"kvt_is_unequal", s_is_unequal},
    {"kvt_is_unequal_fast", f_is_unequal},
    {"kvt_is_lt_or_eq", s_is_lt_or_eq},
    {"kvt_is_lt_or_eq_fast", f_is_lt_or_eq},
    {"kvt_is_gt_or_eq", s_is_gt_or_eq},
    {"kvt_is_gt_or_eq_fast", f_is_gt_or_eq},
    {"kvt_is_greater_than", s_is_greater_than},
    {"kvt_is_greater_than_fast", f_is_greater_than},
    {"kvt_is_less_than", s_is_less_than},
    {"kvt_is_less_than_fast", f_is_less_than},
    {"kvt_xor", s_xor},
    {"kvt_xor_fast", f_xor},
};

}  // namespace

ImplTable logic_members() { return table_of(members); }

}  // namespace kvt::wrangle2
