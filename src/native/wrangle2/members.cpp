// Formula members: native callables with the argument binding of a Python
// function (positional or by keyword, defaults, a variadic tail) and the exact
// type checks that the "int" and "str" annotations demand.
#include "native/wrangle2/wrangle2.h"

#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/values.h"

#include <structmember.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kvt::wrangle2 {

namespace {

enum class Check : unsigned char { none, integer, text };

Check check_of(const std::string &annotation) {
    if (annotation == "int") return Check::integer;
    if (annotation == "str") return Check::text;
    return Check::none;
}

struct Param {
    std::string name;
    std::string annotation;        // "" when not annotated
    PyObject *name_obj = nullptr;  // interned
    PyObject *default_ = nullptr;  // owned; nullptr when required
    Check check = Check::none;
};

constexpr size_t kMaxParams = 8;

struct Spec {
    std::string name, qualname;
    std::string function;  // the catalogue's name of it: DATE for kvt_date and kvt_date_fast
    std::vector<Param> params;  // the declared parameters before the tail
    bool variadic = false;
    std::string var_name, var_annotation;
    std::string ret_annotation;
    Check ret_check = Check::none;
    size_t required = 0;
    bool any_check = false;
    bool float_first = false;
    bool blank_texts_refused = false;
    bool whole_exact = false;
    bool keeps_written = false;
    bool whole_floats = false;
    bool whole_kinds = false;
    bool blank_cells = false;
    const NumberParams *numbers = nullptr;
    Impl impl = nullptr;
};

// ---------------------------------------------------------------- signature text

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits at commas outside brackets.
std::vector<std::string> split_top(const std::string &s) {
    std::vector<std::string> out;
    int depth = 0;
    bool quoted = false;
    std::string cur;
    for (char c : s) {
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '[') ++depth;
        if (!quoted && c == ']') --depth;
        if (!quoted && depth == 0 && c == ',') {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

PyObject *parse_default(const std::string &text) {
    if (text == "None") return Py_NewRef(Py_None);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return PyUnicode_FromStringAndSize(text.data() + 1, (Py_ssize_t)text.size() - 2);
    return PyLong_FromString(text.c_str(), nullptr, 10);
}

void parse_signature(Spec &spec, const char *signature) {
    std::string sig(signature);
    size_t open = sig.find('('), close = sig.rfind(')');
    if (open != 0 || close == std::string::npos) kit::raise(PyExc_SystemError, signature);
    size_t arrow = sig.find("->", close);
    if (arrow != std::string::npos) spec.ret_annotation = trim(sig.substr(arrow + 2));
    spec.ret_check = check_of(spec.ret_annotation);
    bool seen_default = false;
    for (const std::string &item : split_top(sig.substr(1, close - 1))) {
        std::string head = item, annotation, def;
        size_t eq = std::string::npos;
        int depth = 0;
        for (size_t i = 0; i < item.size(); ++i) {
            if (item[i] == '[') ++depth;
            if (item[i] == ']') --depth;
            if (item[i] == '=' && depth == 0) {
                eq = i;
                break;
            }
        }
        if (eq != std::string::npos) {
            def = trim(item.substr(eq + 1));
            head = trim(item.substr(0, eq));
        }
        size_t colon = head.find(':');
        if (colon != std::string::npos) {
            annotation = trim(head.substr(colon + 1));
            head = trim(head.substr(0, colon));
        }
        if (head[0] == '*') {
            spec.variadic = true;
            spec.var_name = head.substr(1);
            spec.var_annotation = annotation;
            continue;
        }
        Param p;
        p.name = head;
        p.annotation = annotation;
        p.check = check_of(annotation);
        p.name_obj = kit::intern(head.c_str());
        if (!def.empty()) {
            p.default_ = parse_default(def);
            if (!p.default_) throw nb::python_error();
            seen_default = true;
        } else if (seen_default) {
            kit::raise(PyExc_SystemError, signature);
        } else {
            ++spec.required;
        }
        spec.any_check = spec.any_check || p.check != Check::none;
        spec.params.push_back(std::move(p));
    }
    if (spec.params.size() > kMaxParams) kit::raise(PyExc_SystemError, signature);
}

void lay_numbers(Spec &spec, const CatalogueNumbers &c) {
    std::string name = spec.name;
    const std::string fast = "_fast";
    size_t skip = name.size() > fast.size() && name.compare(name.size() - fast.size(), fast.size(), fast) == 0 ? 2 : 0;
    auto n = std::make_unique<NumberParams>();
    n->function = c.function;
    n->returns_number = c.returns_number;
    size_t declared = spec.params.size();
    n->fixed.assign(declared, false);
    bool any = false;
    for (size_t i = skip; i < declared && i - skip < c.numeric.size(); ++i) {
        n->fixed[i] = c.numeric[i - skip];
        any = any || c.numeric[i - skip];
    }
    size_t taken = declared > skip ? declared - skip : 0;
    if (spec.variadic && taken < c.numeric.size()) {
        n->tail = true;
        for (size_t i = taken; i < c.numeric.size(); ++i) n->tail = n->tail && c.numeric[i];
        any = any || n->tail;
    }
    if (!any) return;
    spec.numbers = n.release();  // lives as long as the class
}

// ---------------------------------------------------------------- checks

const char *plural(size_t n) { return n == 1 ? "" : "s"; }

[[noreturn]] void raise_arg_type(const Spec &s, const Param &p, nb::handle value) {
    refuse_argument(p.name.c_str(), p.check == Check::integer ? "int" : "str", value, s.function.c_str());
}

// An integer of numpy (a cell of an integer column in a row), not a numpy bool.
bool is_numpy_integer(PyObject *v) {
    PyObject *np = PyImport_GetModule(KIT_NAME("numpy").ptr());
    if (!np) {
        PyErr_Clear();
        return false;
    }
    nb::object numpy = nb::steal(np);
    static PyObject *integer = nullptr;
    if (!integer) integer = nb::getattr(numpy, "integer").release().ptr();
    int r = PyObject_IsInstance(v, integer);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Returns a new value when the argument had to be normalised (a numpy integer
// becomes an int), else an empty object. `of_row`: the argument is a value a
// row formula computed from the row's cells, whose whole floats (an int
// column's beside a blank, in a row of objects beside texts) are as much the
// column's ints as numpy's are.
nb::object check_arg(const Spec &s, const Param &p, PyObject *v, bool of_row) {
    if (p.check == Check::integer) {
        if (PyLong_CheckExact(v)) return nb::object();
        if (!PyBool_Check(v) && is_numpy_integer(v)) return own(PyNumber_Index(v));
        // a whole amount of a column of Decimals (4, 4.00, 1E+2) is that whole number
        if (nb::object whole = kit::whole_decimal_int(v); whole.is_valid()) return whole;
        if (s.whole_floats && PyFloat_Check(v) &&
            (of_row || (!PyFloat_CheckExact(v) && std::strncmp(Py_TYPE(v)->tp_name, "numpy.", 6) == 0))) {
            double d = PyFloat_AS_DOUBLE(v);
            if (std::isfinite(d) && d == std::trunc(d)) return own(PyLong_FromDouble(d));
        }
        raise_arg_type(s, p, v);
    }
    if (PyUnicode_CheckExact(v)) return nb::object();
    raise_arg_type(s, p, v);
}

void check_result(const Spec &s, PyObject *r) {
    if (r == Py_None) return;
    if (s.ret_check == Check::integer ? PyLong_CheckExact(r) : PyUnicode_CheckExact(r)) return;
    // A missing value passes: it is what a function gives for a missing input.
    if (PyFloat_Check(r) && std::isnan(PyFloat_AS_DOUBLE(r))) return;
    // a far whole Decimal (1E+5000) is its own whole part: its int would hold all its zeros
    if (s.ret_check == Check::integer && PyObject_TypeCheck(r, (PyTypeObject *)CACHED("decimal", "Decimal").ptr()) &&
        !kit::decimal_held(r))
        return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", s.ret_check == Check::integer ? "int" : "str",
                 Py_TYPE(r)->tp_name);
    throw nb::python_error();
}

// ---------------------------------------------------------------- binding

[[noreturn]] void raise_count(const Spec &s, size_t given, bool too_many) {
    size_t n = too_many ? s.params.size() : s.required;
    bool fixed = !s.variadic && s.required == s.params.size();
    const char *how = fixed ? "exactly" : (too_many ? "at most" : "at least");
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zu given)", s.qualname.c_str(), how, n,
                 plural(n), given);
    throw nb::python_error();
}

// The keyword under which row-by-row formulas pass their arguments' labels.
constexpr const char *kLabelsKeyword = "_kvt_labels";

// The first text, or column holding texts, given to a number parameter, with
// its column label when the call passed labels.
struct TextGiven {
    nb::handle value, label;
};

TextGiven text_for_number(const NumberParams &n, const Args &a, PyObject *labels) {
    auto label_at = [&](size_t i) -> nb::handle {
        if (!labels || !PyTuple_Check(labels) || (Py_ssize_t)i >= PyTuple_GET_SIZE(labels)) return nb::handle();
        PyObject *label = PyTuple_GET_ITEM(labels, i);
        return label == Py_Ellipsis ? Py_None : label;  // a value computed from cells: no column's
    };
    for (size_t i = 0; i < a.nfixed && i < n.fixed.size(); ++i)
        if (n.fixed[i] && holds_texts(a[i])) return {a[i], label_at(i)};
    if (n.tail)
        for (size_t i = 0; i < a.nrest; ++i)
            if (holds_texts(a.tail(i))) return {a.tail(i), label_at(a.nfixed + i)};
    return {};
}

bool is_column_arg(PyObject *v) {
    int series = PyObject_IsInstance(v, CACHED("pandas", "Series").ptr());
    if (series < 0) throw nb::python_error();
    return series != 0;
}

// Whether a Series holds objects that are all the language's ints or NaN
// blanks, one blank at least: whole numbers beside a blank read exactly.
bool int_objects(PyObject *v) {
    kit::ObjectCells column;
    if (!kit::object_cells(v, &column)) return false;
    size_t n = column.n;
    PyObject *const *cells = column.cells;
    bool blank = false;
    for (size_t i = 0; i < n; ++i) {
        if (PyLong_CheckExact(cells[i])) continue;
        if (!PyFloat_CheckExact(cells[i]) || !std::isnan(PyFloat_AS_DOUBLE(cells[i]))) return false;
        blank = true;
    }
    return blank;
}

// Whether a call's arguments hold a written number of the formula (see
// kit::written_number) and a value that may hold Decimals: one Decimal, or a
// column of objects.
bool written_beside_decimals(PyObject *const *fixed, size_t nfixed, PyObject *const *rest, size_t nrest) {
    bool written = false;
    for (size_t i = 0; i < nfixed + nrest && !written; ++i)
        written = kit::is_written_number(i < nfixed ? fixed[i] : rest[i - nfixed]);
    if (!written) return false;
    for (size_t i = 0; i < nfixed + nrest; ++i) {
        PyObject *v = i < nfixed ? fixed[i] : rest[i - nfixed];
        if (PyObject_TypeCheck(v, (PyTypeObject *)CACHED("decimal", "Decimal").ptr())) return true;
        if (PyFloat_Check(v) || PyLong_Check(v) || PyUnicode_Check(v) || v == Py_None) continue;
        PyObject *dtype = PyObject_GetAttr(v, KIT_NAME("dtype").ptr());
        if (!dtype) {
            drop_exception();
            continue;
        }
        if (kit::text_is(nb::getattr(nb::steal(dtype), "kind", nb::none()), "O")) return true;
    }
    return false;
}

// A pandas column, or one value, in the plain kind of its values, or an
// invalid object when `v` already is: bodies compute on the kind a CSV load
// gives, so one set of values gives one answer whatever column kind holds it
// (a number of an int8 column as an int, which neither wraps nor narrows).
// `whole_exact`: whole numbers beside a blank as the language's ints (see
// ImplEntry).
// `written_plain`: a written number of the formula as the float it is.
nb::object plain_argument(PyObject *v, bool whole_exact, bool written_plain, bool whole_kinds) {
    if (kit::is_written_number(v)) return written_plain ? kit::plain_written(v) : nb::object();
    if (v == Py_None || PyLong_CheckExact(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyBool_Check(v)) return {};
    int series = PyObject_IsInstance(v, CACHED("pandas", "Series").ptr());
    if (series < 0) throw nb::python_error();
    // money: its plain kind is its exact one, read once
    if (nb::object money = series ? kit::decimal_column(v) : nb::object(); money.is_valid())
        return money.is(nb::handle(v)) ? nb::object() : money;
    if (series && whole_exact && int_objects(v)) return {};  // read exactly already
    if (series && whole_kinds && kit::whole_number_kind(v)) return {};  // the body reads them
    nb::object whole = series && whole_exact ? kit::whole_int64(v) : nb::object();
    nb::object plain = whole.is_valid() ? kit::exact_column(whole)
                       : series         ? kit::exact_column(kit::plain_column(v))
                                        : kit::wide_value(v);
    return plain.is(nb::handle(v)) ? nb::object() : plain;
}

// A value a body reads as float64 where it can't compute on it as it is: a
// column of numbers held as objects (ints past int64, Decimals), or one
// Decimal; an invalid object for any other.
nb::object as_float64(PyObject *v) {
    if (kit::holds_number_objects(v)) return nb::handle(v).attr("astype")("float64");
    if (PyObject_TypeCheck(v, (PyTypeObject *)CACHED("decimal", "Decimal").ptr())) return own(PyNumber_Float(v));
    return {};
}

// The warning of a body that computed numbers held exactly in float64.
void warn_rounded(const Spec &s, nb::handle named) {
    const char *function = s.numbers ? s.numbers->function.c_str() : s.name.c_str();
    if (named.is_none()
            ? PyErr_WarnFormat(PyExc_UserWarning, 1,
                               "%s computes in float64: its numbers held exactly are rounded to it", function)
            : PyErr_WarnFormat(PyExc_UserWarning, 1, "%s computes in float64: the numbers of column %R are rounded to it",
                               function, named.ptr()))
        throw nb::python_error();
}

// The body's value. A body that computes with numpy's or the language's
// floats can't read numbers held exactly as objects (ints past int64,
// Decimals): where it refuses their type (or the decimal module signals),
// it reads them as float64 and warns that its result is rounded. Its own
// error stands where that fails too.
nb::object run_body(const Spec &s, const Args &a) {
    try {
        return s.impl(a);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(CACHED("decimal", "DecimalException"))) throw;
        std::vector<PyObject *> values(a.fixed, a.fixed + a.nfixed);
        values.insert(values.end(), a.rest, a.rest + a.nrest);
        for (PyObject *v : values)
            if (is_column_arg(v) && kit::mixes_truths_and_numbers(v)) {
                const char *function = s.numbers ? s.numbers->function.c_str() : s.name.c_str();
                nb::object name = nb::getattr(nb::handle(v), "name", nb::none());
                PyErr_Format(PyExc_TypeError, "%s works on numbers, but column %R holds truth values beside numbers",
                             function, name.ptr());
                throw nb::python_error();
            }
        std::vector<nb::object> floats;
        nb::object named = nb::none();  // the first column read as floats
        for (PyObject *&v : values) {
            nb::object f = as_float64(v);
            if (!f.is_valid()) continue;
            if (named.is_none() && is_column_arg(v)) named = nb::getattr(nb::handle(v), "name", nb::none());
            floats.push_back(std::move(f));
            v = floats.back().ptr();
        }
        if (floats.empty()) throw;
        Args as_floats{a.name, values.data(), a.nfixed, values.data() + a.nfixed, a.nrest};
        nb::object r;
        try {
            r = s.impl(as_floats);
        } catch (nb::python_error &again) {
            if (!again.matches(PyExc_Exception)) throw;
        }
        if (!r.is_valid()) throw;
        warn_rounded(s, named);
        return r;
    }
}

bool float_result(nb::handle r) {
    if (!nb::hasattr(r, "dtype")) return false;
    nb::object kind = nb::getattr(nb::getattr(r, KIT_NAME("dtype")), "kind", nb::none());
    return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "f") == 0;
}

// The body's value, as run_body gives it. Where an int64 column holds an id
// past 2**53 and the body gave floats, which can't hold it, the body runs
// again on those ids as the language's ints, as it does for the same values
// with a blank: exact where it computes on the numbers themselves, its
// float64 warning where it can't (and the first floats where it fails there).
nb::object run_exactly(const Spec &s, const Args &a) {
    nb::object r = run_body(s, a);
    if (!float_result(r)) return r;
    std::vector<PyObject *> values(a.fixed, a.fixed + a.nfixed);
    values.insert(values.end(), a.rest, a.rest + a.nrest);
    std::vector<nb::object> objects;
    nb::object named = nb::none();
    for (PyObject *&v : values) {
        if (!is_column_arg(v)) continue;
        nb::object o = kit::exact_argument(v);
        if (o.is(nb::handle(v))) continue;
        if (named.is_none()) named = nb::getattr(nb::handle(v), "name", nb::none());
        objects.push_back(std::move(o));
        v = objects.back().ptr();
    }
    if (objects.empty()) return r;
    Args exact{a.name, values.data(), a.nfixed, values.data() + a.nfixed, a.nrest};
    try {
        return run_body(s, exact);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    warn_rounded(s, named);
    return r;
}

nb::object call(const Spec &s, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    const size_t nfixed = s.params.size();
    PyObject *bound[kMaxParams] = {};
    nb::object converted[kMaxParams];
    if (nargs > nfixed && !s.variadic) raise_count(s, nargs, true);
    size_t npos = nargs < nfixed ? nargs : nfixed;
    for (size_t i = 0; i < npos; ++i) bound[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // the column labels of the arguments, which row-by-row formulas pass last
    PyObject *labels = nullptr;
    if (nkw > 0 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, nkw - 1), kLabelsKeyword) == 0) {
        labels = args[nargs + nkw - 1];
        --nkw;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        for (; i < nfixed; ++i)
            if (s.params[i].name_obj == key) break;
        if (i == nfixed)
            for (i = 0; i < nfixed; ++i)
                if (PyUnicode_Compare(s.params[i].name_obj, key) == 0) break;
        if (i == nfixed) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.qualname.c_str(), key);
            throw nb::python_error();
        }
        if (bound[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", s.qualname.c_str(),
                         s.params[i].name.c_str());
            throw nb::python_error();
        }
        bound[i] = args[nargs + k];
    }
    for (size_t i = 0; i < nfixed; ++i) {
        if (bound[i]) continue;
        if (s.params[i].default_) {
            bound[i] = s.params[i].default_;
            continue;
        }
        if (nkw == 0) raise_count(s, nargs, false);
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", s.qualname.c_str(),
                     s.params[i].name.c_str());
        throw nb::python_error();
    }
    // which of them a row formula read or computed from its row's cells (not numbers it writes)
    bool of_row[kMaxParams] = {};
    Py_ssize_t nlabels = labels && PyTuple_Check(labels) ? PyTuple_GET_SIZE(labels) : 0;
    for (size_t i = 0; i < nfixed && (Py_ssize_t)i < nlabels; ++i) of_row[i] = PyTuple_GET_ITEM(labels, i) != Py_None;
    size_t ntail = nargs > nfixed ? nargs - nfixed : 0;
    PyObject *const *tail = args + npos;
    std::vector<PyObject *> filled;  // the tail without its blanks (blank_cells)
    if (s.blank_cells && labels && ntail > 0) {
        if (is_blank(tail[0])) return nb::none();
        for (size_t i = 0; i < ntail; ++i)
            if (!is_blank(tail[i])) filled.push_back(tail[i]);
        tail = filled.data();
        ntail = filled.size();
    }
    // a number of the formula keeps the text it was written as only beside Decimals
    bool written_plain = !s.keeps_written && !written_beside_decimals(bound, nfixed, tail, ntail);
    for (size_t i = 0; i < nfixed; ++i) {
        converted[i] = plain_argument(bound[i], s.whole_exact, written_plain, s.whole_kinds);
        if (converted[i].is_valid()) bound[i] = converted[i].ptr();
    }
    std::vector<PyObject *> plain_tail;
    std::vector<nb::object> plain_tail_held;
    for (size_t i = 0; i < ntail; ++i) {
        nb::object plain = plain_argument(tail[i], s.whole_exact, written_plain, s.whole_kinds);
        if (!plain.is_valid()) continue;
        if (plain_tail.empty()) plain_tail.assign(tail, tail + ntail);
        plain_tail[i] = plain.ptr();
        plain_tail_held.push_back(std::move(plain));
    }
    if (!plain_tail.empty()) tail = plain_tail.data();
    if (s.any_check) {
        for (size_t i = 0; i < nfixed; ++i) {
            if (s.params[i].check == Check::none) continue;
            // a blank cell of a float column (NaN) gives a blank, as the whole-column form gives NaT
            if (s.whole_floats && s.params[i].check == Check::integer && PyFloat_Check(bound[i]) &&
                std::isnan(PyFloat_AS_DOUBLE(bound[i])))
                return nb::none();
            if (i == 0 && s.float_first && PyFloat_CheckExact(bound[0])) continue;
            if (s.params[i].check == Check::text && !s.blank_texts_refused && is_blank(bound[i])) {
                // the body answers a blank first text as it answers NaN
                if (i == 0 && s.float_first) {
                    converted[0] = own(PyFloat_FromDouble(std::nan("")));
                    bound[0] = converted[0].ptr();
                    continue;
                }
                // a blank text gives a blank text, and NaN where a number or
                // truth value is due (so that number functions read it)
                if (s.ret_annotation == "str") return nb::borrow(bound[i]);
                return own(PyFloat_FromDouble(std::nan("")));
            }
            nb::object checked = check_arg(s, s.params[i], bound[i], of_row[i]);
            if (checked.is_valid()) {
                converted[i] = std::move(checked);
                bound[i] = converted[i].ptr();
            }
        }
    }
    Args a{s.name.c_str(), bound, nfixed, tail, ntail};
    TextGiven text = s.numbers ? text_for_number(*s.numbers, a, labels) : TextGiven{};
    if (!text.value) {
        nb::object r;
        try {
            r = run_exactly(s, a);
        } catch (TextNotNumber &e) {
            throw nb::python_error(std::move(e.error));
        }
        if (s.ret_check != Check::none) check_result(s, r.ptr());
        return r;
    }
    // A text that holds a number may be read as one; a text handed back as a
    // number's result, or a text the body cannot make anything of, is refused
    // in the formula's terms.
    nb::object r;
    try {
        r = run_exactly(s, a);
    } catch (TextNotNumber &e) {
        throw nb::python_error(std::move(e.error));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!r.is_valid() || (s.numbers->returns_number && holds_texts(r)))
        refuse_texts(s.numbers->function.c_str(), text.value, text.label);
    if (s.ret_check != Check::none) check_result(s, r.ptr());
    return r;
}

// ---------------------------------------------------------------- the callable type

struct Member {
    PyObject_HEAD const Spec *spec;
    vectorcallfunc vectorcall;
};

void set_error_from_flight() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    }
}

PyObject *member_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    try {
        return call(*((Member *)self)->spec, args, (size_t)PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
    } catch (...) {
        set_error_from_flight();
        return nullptr;
    }
}

void member_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *member_repr(PyObject *self) {
    return PyUnicode_FromFormat("<formula member %s>", ((Member *)self)->spec->qualname.c_str());
}

PyMemberDef member_members[] = {{"__vectorcalloffset__", T_PYSSIZET, offsetof(Member, vectorcall), READONLY, nullptr},
                                {nullptr, 0, 0, 0, nullptr}};

PyType_Slot member_slots[] = {{Py_tp_dealloc, (void *)member_dealloc},
                              {Py_tp_repr, (void *)member_repr},
                              {Py_tp_call, (void *)PyVectorcall_Call},
                              {Py_tp_members, (void *)member_members},
                              {0, nullptr}};

PyType_Spec member_spec = {"korvantacore.wrangle2.formula_member", sizeof(Member), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, member_slots};

PyTypeObject *member_type() {
    static PyTypeObject *tp = [] {
        PyObject *t = PyType_FromSpec(&member_spec);
        if (!t) throw nb::python_error();
        return (PyTypeObject *)t;
    }();
    return tp;
}

std::string catalogue_name(const std::string &member) {
    std::string n = member.rfind("kvt_", 0) == 0 ? member.substr(4) : member;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, "_fast") == 0) n.resize(n.size() - 5);
    for (char &ch : n) ch = (char)std::toupper((unsigned char)ch);
    return n;
}

nb::object annotation_text(const std::string &a) { return a.empty() ? nb::object() : nb::str(a.c_str()); }

}  // namespace

bool fractional_number(PyObject *v) {
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return !std::isnan(d) && !(std::isfinite(d) && d == std::trunc(d));
    }
    if (std::strncmp(Py_TYPE(v)->tp_name, "numpy.float", 11) == 0) {  // float16 and float32
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return !std::isnan(d) && !(std::isfinite(d) && d == std::trunc(d));
    }
    static PyObject *decimal = nullptr;
    if (!decimal) decimal = nb::object(kit::import("decimal").attr("Decimal")).release().ptr();
    if (!PyObject_TypeCheck(v, (PyTypeObject *)decimal) || kit::decimal_is_nan(v)) return false;
    return !kit::whole_decimal_int(nb::handle(v)).is_valid();
}

void refuse_argument(const char *param, const char *expected, nb::handle value, const char *function) {
    PyObject *v = value.ptr();
    bool subtype = std::strcmp(expected, "int") == 0 ? PyLong_Check(v) : PyUnicode_Check(v);
    if (function && *function && std::strcmp(expected, "int") == 0 && fractional_number(v)) {
        nb::object text = own(PyObject_Str(v));
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected int, got %.200s); %s takes whole numbers, "
                     "not %U",
                     param, Py_TYPE(v)->tp_name, function, text.ptr());
    } else if (subtype)
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s); a subtype of %s is "
                     "refused",
                     param, expected, Py_TYPE(v)->tp_name, expected);
    else
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                     expected, Py_TYPE(v)->tp_name);
    throw nb::python_error();
}

nb::object make_member(const char *name, const char *signature, Impl impl, bool check_result, bool float_first,
                       const CatalogueNumbers *numbers, bool blank_texts_refused, bool whole_exact,
                       bool keeps_written, bool whole_floats, bool whole_kinds, bool blank_cells) {
    Spec *spec = new Spec();  // lives as long as the class
    spec->name = name;
    spec->qualname = std::string("WrangleC2.") + name;
    spec->function = catalogue_name(name);
    spec->impl = impl;
    spec->float_first = float_first;
    spec->blank_texts_refused = blank_texts_refused;
    spec->whole_exact = whole_exact;
    spec->keeps_written = keeps_written;
    spec->whole_floats = whole_floats;
    spec->whole_kinds = whole_kinds;
    spec->blank_cells = blank_cells;
    parse_signature(*spec, signature);
    if (numbers) lay_numbers(*spec, *numbers);
    if (!check_result) spec->ret_check = Check::none;

    Member *m = PyObject_New(Member, member_type());
    if (!m) throw nb::python_error();
    m->spec = spec;
    m->vectorcall = member_vectorcall;
    nb::object native = nb::steal((PyObject *)m);

    nb::object fn = kit::function(native, name, spec->qualname.c_str(), "korvantacore.wrangle2");

    // Introspection: what a Python function of this signature would show.
    nb::object inspect = kit::import("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    nb::object kind_pk = Parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::dict annotations;
    nb::list params;
    nb::list defaults;
    for (const Param &p : spec->params) {
        nb::object ann = annotation_text(p.annotation);
        if (ann.is_valid()) annotations[p.name.c_str()] = ann;
        nb::object def = p.default_ ? nb::borrow(p.default_) : empty;
        if (p.default_) defaults.append(def);
        params.append(
            Parameter(p.name.c_str(), kind_pk, "default"_a = def, "annotation"_a = ann.is_valid() ? ann : empty));
    }
    if (spec->variadic) {
        nb::object ann = annotation_text(spec->var_annotation);
        if (ann.is_valid()) annotations[spec->var_name.c_str()] = ann;
        params.append(Parameter(spec->var_name.c_str(), Parameter.attr("VAR_POSITIONAL"),
                                "annotation"_a = ann.is_valid() ? ann : empty));
    }
    nb::object ret = annotation_text(spec->ret_annotation);
    if (ret.is_valid()) annotations["return"] = ret;
    nb::setattr(fn, "__annotations__", annotations);
    nb::setattr(fn, "__defaults__", defaults.size() ? nb::object(nb::tuple(defaults)) : nb::none());
    nb::setattr(fn, "__kwdefaults__", nb::none());
    nb::setattr(fn, "__signature__",
                inspect.attr("Signature")(params, "return_annotation"_a = ret.is_valid() ? ret : empty));
    return fn;
}

namespace {

// Byte strings and containers: values that number functions would repeat,
// join or hand back rather than compute with.
bool is_container(PyObject *p) {
    return PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p) || PyList_Check(p) || PyTuple_Check(p) ||
           PyDict_Check(p) || PyAnySet_Check(p) || PyRange_Check(p);
}

// What `v` (one value, or a column's values) holds that is not a number: a
// text, else the type of the first container or byte string; nothing found
// leaves both empty.
struct NonNumber {
    bool text = false;
    nb::object type;  // the name of the type
    bool found() const { return text || type.is_valid(); }
};

NonNumber first_non_number(nb::handle v) {
    NonNumber r;
    PyObject *p = v.ptr();
    if (PyUnicode_Check(p)) {
        r.text = true;
        return r;
    }
    if (is_container(p)) {
        r.type = nb::str(Py_TYPE(p)->tp_name);
        return r;
    }
    if (p == Py_None || PyLong_Check(p) || PyFloat_Check(p)) return r;
    PyObject *got = PyObject_GetAttr(p, KIT_NAME("dtype").ptr());
    if (!got) {
        drop_exception();
        return r;
    }
    nb::object dtype = nb::steal(got);
    int texts = PyObject_IsInstance(got, CACHED("pandas", "StringDtype").ptr());
    if (texts < 0) throw nb::python_error();
    nb::object kind = nb::getattr(dtype, "kind", nb::none());
    Py_UCS4 k = PyUnicode_Check(kind.ptr()) && PyUnicode_GET_LENGTH(kind.ptr()) == 1
                    ? PyUnicode_READ_CHAR(kind.ptr(), 0)
                    : 0;
    if (texts || k == 'U') {
        r.text = true;
        return r;
    }
    if (k == 'S') {
        r.type = nb::str("bytes");
        return r;
    }
    // general objects: looked at one by one, except in a lazy (Dask) column
    if (k != 'O' || PyObject_HasAttr(p, KIT_NAME("__dask_graph__").ptr())) return r;
    nb::object values = nb::hasattr(v, "to_numpy") ? v.attr("to_numpy")() : nb::borrow(v);
    nb::object items = own(PySequence_Fast(values.ptr(), "a column's values"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < n && !r.text; ++i) {
        if (PyUnicode_Check(cells[i]))
            r.text = true;
        else if (!r.type.is_valid() && is_container(cells[i]))
            r.type = nb::str(Py_TYPE(cells[i])->tp_name);
    }
    return r;
}

}  // namespace

bool holds_texts(nb::handle v) { return first_non_number(v).found(); }

void refuse_texts(const char *what, nb::handle v, nb::handle label) {
    NonNumber found = first_non_number(v);
    if (!found.found()) return;
    bool one = PyUnicode_Check(v.ptr()) || is_container(v.ptr());
    nb::object kind = found.text ? nb::str("texts") : nb::str("values of type {}").format(found.type);
    nb::object name = label.is_valid() ? nb::borrow(label) : nb::none();
    if (name.is_none() && !one) name = nb::getattr(v, "name", nb::none());
    if (!name.is_none())
        PyErr_Format(PyExc_TypeError, "%s works on numbers, but column %R holds %U", what, name.ptr(), kind.ptr());
    else if (one && found.text)
        PyErr_Format(PyExc_TypeError, "%s works on numbers, but it was given the text %R", what, v.ptr());
    else if (one)
        PyErr_Format(PyExc_TypeError, "%s works on numbers, but it was given a value of type %U", what,
                     found.type.ptr());
    else
        PyErr_Format(PyExc_TypeError, "%s works on numbers, but it was given a column of %U", what, kind.ptr());
    throw nb::python_error();
}

bool is_blank(nb::handle v) {
    PyObject *p = v.ptr();
    if (p == Py_None) return true;
    if (PyUnicode_Check(p) || PyLong_Check(p)) return false;
    if (is_nan_value(v)) return true;
    return p == CACHED("pandas", "NA").ptr() || p == CACHED("pandas", "NaT").ptr();
}

bool is_nan_value(nb::handle v) {
    PyObject *p = v.ptr();
    if (PyFloat_Check(p)) return std::isnan(PyFloat_AS_DOUBLE(p));
    if (PyLong_Check(p) || PyUnicode_Check(p) || p == Py_None) return false;
    // numpy floating values other than float64 (float32, float16, longdouble):
    // told by their type, numpy's floating looked up once
    static PyTypeObject *floating = nullptr;  // not a guarded static: looking it up runs the interpreter
    if (!floating) {
        PyObject *np = PyImport_GetModule(KIT_NAME("numpy").ptr());
        if (!np) {
            PyErr_Clear();
            return false;
        }
        nb::object numpy = nb::steal(np);
        floating = (PyTypeObject *)nb::getattr(numpy, "floating").release().ptr();
    }
    if (!PyObject_TypeCheck(p, floating)) return false;
    double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return std::isnan(d);
}

namespace {

void refuse_texts_of(nb::handle what, nb::handle value, nb::handle label) {
    nb::str name(what);
    const char *text = PyUnicode_AsUTF8(name.ptr());
    if (!text) throw nb::python_error();
    refuse_texts(text, value, label);
}

}  // namespace

void define_number_checks(nb::module_ &m) {
    m.def("_refuse_texts", &refuse_texts_of, "what"_a, "value"_a.none(), "label"_a.none() = nb::none(),
          "Raises the type error of a text, or a column holding texts, where `what` computes with numbers.");
}

}  // namespace kvt::wrangle2
