// The step engine's module-level names, its errors for a missing column,
// and the helpers the handler units and the class WrangleC
// (wrangle_class.cpp) share.
#include "native/wrangle/wrangle.h"

#include "kit/columns.h"
#include "kit/exact.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace kvt::wrangle {

PyObject *g_cls = nullptr;

namespace {

PyObject *g_module = nullptr;

}  // namespace

// ---------------------------------------------------------------- shared helpers

nb::handle wrangle_cls() { return g_cls; }

nb::object module_attr(const char *name) { return nb::handle(g_module).attr(name); }

bool native_allowed() {
    const char *env = std::getenv("KVT_FORMULA_NATIVE");
    return !env || std::strcmp(env, "0") != 0;
}

nb::object import_now(const char *module) {
    PyObject *m = PyImport_ImportModule(module);
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

Engine engine_of(nb::handle df) {
    static PyObject *members[5];
    static const char *const names[] = {"PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"};
    if (!members[0]) {
        nb::object eng = kit::import("korvantacore.base_terms").attr("KVTEng");
        for (int i = 0; i < 5; ++i) members[i] = nb::object(eng.attr(names[i])).release().ptr();
    }
    nb::object member = nb::handle(g_cls).attr("get_eng")(df);
    for (int i = 0; i < 5; ++i)
        if (member.ptr() == members[i]) return {static_cast<Eng>(i), member};
    for (int i = 0; i < 5; ++i)
        if (py_eq(member, members[i])) return {static_cast<Eng>(i), member};
    return {Eng::OTHER, member};
}

nb::handle step_param_member(const char *name) {
    return nb::object(kit::import("korvantacore.steps").attr("StepParam").attr(name)).release();
}

nb::object param(nb::handle step, nb::handle key) {
    nb::object params = nb::getattr(step, KIT_NAME("step_params"));
    PyObject *v = PyObject_GetItem(params.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

bool has_param(nb::handle step, nb::handle key) {
    nb::object params = nb::getattr(step, KIT_NAME("step_params"));
    int r = PySequence_Contains(params.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object param_or(nb::handle step, nb::handle key, nb::handle fallback) {
    return has_param(step, key) ? param(step, key) : nb::borrow(fallback);
}

bool py_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_text_dtype(nb::handle dtype) {
    if (!kit::truthy(kit::import("pandas.api.types").attr("is_string_dtype")(dtype))) return false;
    int r = PyObject_IsInstance(dtype.ptr(), kit::import("pandas").attr("CategoricalDtype").ptr());
    if (r < 0) throw nb::python_error();
    return r == 0;
}

nb::list labels_of(nb::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return nb::list(value);
    nb::list one;
    one.append(value);
    return one;
}

void require_columns(nb::handle df, nb::handle labels) {
    // Frames with hundreds of columns would make an unreadable message.
    constexpr Py_ssize_t kColumnsShown = 40;
    nb::object columns = df.attr("columns");
    nb::list missing, missing_names;
    for (nb::handle label : labels) {
        if (kit::contains(columns, label)) continue;
        nb::str name = nb::repr(label);
        if (kit::contains(missing_names, name)) continue;
        missing.append(label);
        missing_names.append(name);
    }
    Py_ssize_t n_missing = nb::len(missing);
    if (n_missing == 0) return;
    nb::list all = nb::steal<nb::list>(PySequence_List(columns.ptr()));
    if (!all.is_valid()) throw nb::python_error();
    Py_ssize_t n_columns = nb::len(all);
    // Where only some columns are shown, the names closest to a missing one
    // come first (by their texts), so that the one meant is among them.
    std::vector<Py_ssize_t> shown;
    std::vector<bool> taken(static_cast<size_t>(n_columns));
    if (n_columns > kColumnsShown) {
        nb::list texts;
        for (nb::handle column : all) texts.append(kit::str(column));
        nb::object close = kit::import("difflib").attr("get_close_matches");
        for (nb::handle label : missing)
            for (nb::handle text : close(kit::str(label), texts, "n"_a = 5, "cutoff"_a = 0.5)) {
                auto at = nb::cast<Py_ssize_t>(texts.attr("index")(text));
                if (!taken[at] && static_cast<Py_ssize_t>(shown.size()) < kColumnsShown)
                    shown.push_back(at), taken[at] = true;
            }
    }
    for (Py_ssize_t at = 0; at < n_columns && static_cast<Py_ssize_t>(shown.size()) < kColumnsShown; ++at)
        if (!taken[at]) shown.push_back(at);
    nb::list shown_names;
    for (Py_ssize_t at : shown) shown_names.append(nb::repr(all[at]));
    nb::str sep(", ");
    nb::object text = nb::str(n_missing == 1 ? "Column " : "Columns ") + sep.attr("join")(missing_names) +
                      nb::str(n_missing == 1 ? " does not exist; " : " do not exist; ");
    if (n_columns == 0) {
        text = text + nb::str("the data has no columns");
    } else {
        text = text + nb::str("the columns are ") + sep.attr("join")(shown_names);
        if (n_columns > kColumnsShown)
            text = text + nb::str(" and ") + nb::str(nb::int_(n_columns - kColumnsShown)) + nb::str(" more");
    }
    PyErr_SetObject(module_attr("MissingColumnError").ptr(), text.ptr());
    throw nb::python_error();
}

void require_column(nb::handle df, nb::handle label) { require_columns(df, labels_of(label)); }

nb::object own_column(nb::handle df, nb::handle label) {
    require_column(df, label);
    nb::object columns = df.attr("columns");
    if (!kit::truthy(columns.attr("is_unique")) && !PyLong_Check(columns.attr("get_loc")(label).ptr()))
        kit::raise(PyExc_ValueError, nb::str("The data has more than one column named {}; rename them apart first")
                                         .format(nb::repr(label)));
    return df[label];
}

nb::object column_of(nb::handle df, nb::handle label) { return kit::plain_column(own_column(df, label)); }

kit::ValueKind kind_of(nb::handle column) {
    if (kit::is_instance(column, kit::import("pandas").attr("Series"))) return kit::value_kind(column);
    nb::object types = kit::import("pandas.api.types");
    nb::object dtype = column.attr("dtype");
    auto is = [&](const char *test) { return kit::truthy(types.attr(test)(dtype)); };
    if (is("is_bool_dtype")) return kit::ValueKind::truths;
    if (is("is_numeric_dtype")) return kit::ValueKind::numbers;
    if (is("is_datetime64_any_dtype")) return kit::ValueKind::dates;
    if (is("is_timedelta64_dtype")) return kit::ValueKind::durations;
    if (is_text_dtype(dtype)) return kit::ValueKind::texts;
    return kit::ValueKind::other;
}

nb::object with_plain_columns(nb::handle df, nb::handle labels) {
    nb::object view = nb::borrow(df);
    nb::object columns = df.attr("columns");
    bool unique = kit::truthy(columns.attr("is_unique"));
    for (nb::handle label : labels) {
        // a repeated label is left to the frame library, which refuses it as a key
        if (!unique && !PyLong_Check(columns.attr("get_loc")(label).ptr())) continue;
        nb::object column = df[label];
        nb::object plain = kit::plain_column(column);
        if (plain.is(column)) continue;
        if (view.is(df)) view = df.attr("copy")("deep"_a = false);
        view[label] = plain;
    }
    return view;
}

bool exact_numbers(nb::handle plain_column, kit::ValueKind kind) {
    if (kind != kit::ValueKind::numbers) return false;
    nb::object dtype = plain_column.attr("dtype");
    if (kit::is_instance(dtype, kit::import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype"))) return true;
    return kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O");
}

bool holds_text(nb::handle plain_column, kit::ValueKind kind) {
    if (kind == kit::ValueKind::texts) return true;
    if (kind != kit::ValueKind::other || !kit::text_is(nb::getattr(plain_column.attr("dtype"), KIT_NAME("kind")), "O"))
        return false;
    for (nb::handle v : plain_column.attr("array"))
        if (PyUnicode_Check(v.ptr())) return true;
    return false;
}

namespace {

// A value of an exact column as a Fraction: Python ints, Decimals and numpy
// ints alike.
nb::object as_fraction(nb::handle v) {
    nb::object fraction = kit::import("fractions").attr("Fraction");
    if (PyLong_Check(v.ptr()) || kit::is_instance(v, kit::import("decimal").attr("Decimal"))) return fraction(v);
    return fraction(nb::int_(v));
}

}  // namespace

// The values present as an int64 array where they are int64 or Int64, else
// an invalid object.
nb::object int64_values(nb::handle present) {
    nb::object dtype = present.attr("dtype");
    if (!kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "i") || nb::cast<int>(dtype.attr("itemsize")) != 8)
        return nb::object();
    return present.attr("to_numpy")("dtype"_a = "int64");
}

// The exact total of an int64 array, summed natively in 128 bits (which no
// column's length can make wrap); an invalid object where the array cannot be read.
nb::object int64_total(nb::handle ints) {
    Py_buffer view;
    if (PyObject_GetBuffer(ints.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return nb::object();
    }
    __int128 total = 0;
    bool readable = view.ndim == 1 && view.itemsize == 8;
    if (readable) {
        nb::gil_scoped_release nogil;
        const char *base = static_cast<const char *>(view.buf);
        Py_ssize_t stride = view.strides ? view.strides[0] : 8;
        for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
            int64_t v;
            std::memcpy(&v, base + i * stride, sizeof v);
            total += v;
        }
    }
    PyBuffer_Release(&view);
    if (!readable) return nb::object();
    return int128_object(total);
}

nb::object int128_object(__int128 total) {
    bool negative = total < 0;
    unsigned __int128 size = negative ? -(unsigned __int128)total : (unsigned __int128)total;
    nb::object high = nb::int_((unsigned long long)(uint64_t)(size >> 64));
    nb::object out = high.attr("__lshift__")(nb::int_(64)) + nb::int_((unsigned long long)(uint64_t)size);
    return negative ? nb::object(-out) : out;
}

// The values of a column of Decimals, blanks aside, as counts of 10**`low`,
// their least exponent: false where a value is another number, a Decimal is
// not finite or has more than 38 digits or places or an exponent past 38, or
// a count needs more than 128 bits (the values' Fractions then tell).
bool decimal_counts(nb::handle values, std::vector<__int128> *counts, int64_t *low) {
    kit::DecimalColumn parts;
    if (!kit::read_decimal_column(values, &parts)) return false;
    size_t n = parts.flags.size();
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < n; ++i)
        if (!(parts.flags[i] & kit::DecimalColumn::kBlank)) {
            lo = std::min<int64_t>(lo, parts.exponent[i]);
            hi = std::max<int64_t>(hi, parts.exponent[i]);
        }
    if (lo > hi || lo < -38 || hi > 38) return false;
    const unsigned __int128 *tens = kit::powers_of_ten();
    counts->clear();
    counts->reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (parts.flags[i] & kit::DecimalColumn::kBlank) continue;
        __int128 c = parts.coefficient[i], scaled = 0;
        int64_t shift = parts.exponent[i] - lo;
        if (c != 0 && (shift > 38 || __builtin_mul_overflow(c, (__int128)tens[shift], &scaled))) return false;
        counts->push_back(scaled);
    }
    *low = lo;
    return true;
}

// count / (n * 10**-low) as the Fraction it is (count * 10**low / n where low is not negative).
nb::object counted_fraction(nb::handle count, size_t n, int64_t low) {
    nb::object ten = nb::int_(10);
    nb::object fraction = kit::import("fractions").attr("Fraction");
    if (low >= 0) return fraction(nb::borrow(count) * ten.attr("__pow__")(low), nb::int_(n));
    return fraction(count, nb::int_(n) * ten.attr("__pow__")(-low));
}

// The values present as the exact numbers they are, for sums and orders:
// Decimals and ints as they are, other whole numbers (numpy's) as ints.
nb::list exact_values(nb::handle present) {
    PyTypeObject *decimal = (PyTypeObject *)kit::import("decimal").attr("Decimal").ptr();
    nb::list out;
    for (nb::handle v : present.attr("array")) {
        if (PyLong_Check(v.ptr()) || Py_IS_TYPE(v.ptr(), decimal)) out.append(v);
        else out.append(nb::int_(v));
    }
    return out;
}

// The exact total of Decimals and ints, added as Decimals (time linear in
// their digits); an invalid object when it needs more digits than an exact
// Decimal keeps.
nb::object decimal_total(nb::handle values) {
    nb::object decimal = kit::import("decimal");
    try {
        kit::DecimalScope exact(kit::exact_decimal_context());
        return kit::import("builtins").attr("sum")(values, decimal.attr("Decimal")(0));
    } catch (nb::python_error &e) {
        if (!e.matches(decimal.attr("Inexact"))) throw;
        return nb::object();
    }
}

bool holds_far_decimals(nb::handle values) {
    for (nb::handle v : values.attr("array"))
        if (!kit::decimal_held(v)) return true;
    return false;
}

namespace {

// What a far Decimal's exact route computes (a total, a midpoint), with
// decimal.Inexact of the exact context worded as the values' own failure.
// (`label`: the column's, where the values are a group's, which pandas names otherwise)
template <class F>
nb::object far_exactly(nb::handle values, nb::handle label, F &&work) {
    try {
        kit::DecimalScope exact(kit::exact_decimal_context());
        return work();
    } catch (nb::python_error &e) {
        nb::object cells = values.attr("to_numpy")();
        nb::object name = label.is_valid() ? nb::borrow(label) : nb::object(values.attr("name"));
        e.restore();
        kit::word_past_exact_digits({{cells, name}});  // any other error stays as it is
        throw nb::python_error();
    }
}

// The exact Decimal total of values some of which no int or Fraction holds.
nb::object far_total(nb::handle present, nb::handle label) {
    nb::list exact = exact_values(present);
    // from the first value, not 0: the total keeps the values' own exponents, not all the digits to the units
    nb::object first = kit::import("decimal").attr("Decimal")(exact[0]);
    nb::object rest = nb::handle(exact)[nb::slice(nb::int_(1), nb::none(), nb::none())];
    return far_exactly(present, label, [&] { return kit::import("builtins").attr("sum")(rest, first); });
}

}  // namespace

nb::object exact_sum(nb::handle values, nb::handle label) {
    nb::object present = values.attr("dropna")();
    if (nb::len(present) == 0) return nb::int_(0);
    return far_total(present, label);
}

nb::object exact_mean(nb::handle values, nb::handle label) {
    std::vector<__int128> counts;
    int64_t low;
    if (decimal_counts(values, &counts, &low)) {  // money: its total natively
        __int128 sum = 0;
        bool held = true;
        for (__int128 c : counts) held = held && !__builtin_add_overflow(sum, c, &sum);
        if (held) return counted_fraction(int128_object(sum), counts.size(), low);
    }
    nb::object present = values.attr("dropna")();
    size_t n = nb::len(present);
    nb::object np = kit::import("numpy");
    if (n == 0) return np.attr("nan");
    nb::object fraction = kit::import("fractions").attr("Fraction");
    nb::object ints = int64_values(present);
    nb::object total = ints.is_valid() ? int64_total(ints) : nb::object();
    if (total.is_valid()) return fraction(total, nb::int_(n));
    if (holds_far_decimals(present)) {
        // as the language's decimal divides the total: to its digits, 28 at least
        total = far_total(present, label);
        return kit::decimal_context(kit::decimal_digits(total)).attr("divide")(total, nb::int_(n));
    }
    nb::list exact = exact_values(present);
    // summed exactly, divided once
    total = decimal_total(exact);
    if (total.is_valid()) return fraction(total) / nb::int_(n);
    total = nb::int_(0);
    for (nb::handle v : exact) total = total + as_fraction(v);
    return total / nb::int_(n);
}

nb::object exact_median(nb::handle values, nb::handle label) {
    std::vector<__int128> counts;
    int64_t low;
    if (decimal_counts(values, &counts, &low)) {  // money: the middle values found natively
        size_t k = counts.size(), m = k / 2;
        std::nth_element(counts.begin(), counts.begin() + (std::ptrdiff_t)m, counts.end());
        nb::object middle = int128_object(counts[m]);
        if (k % 2) return counted_fraction(middle, 1, low);
        __int128 below = *std::max_element(counts.begin(), counts.begin() + (std::ptrdiff_t)m);
        return counted_fraction(middle + int128_object(below), 2, low);
    }
    nb::object held = values.attr("dropna")();
    size_t n = nb::len(held);
    if (n == 0) return kit::import("numpy").attr("nan");
    nb::object ints = int64_values(held);
    nb::list present;
    if (ints.is_valid()) {  // only the middle values become Python ints
        nb::object sorted = kit::import("numpy").attr("sort")(ints);
        for (size_t i = (n - 1) / 2; i <= n / 2; ++i) present.append(as_fraction(nb::int_(sorted[nb::int_(i)])));
        return nb::len(present) == 1 ? nb::object(present[0]) : (present[0] + present[1]) / nb::int_(2);
    }
    // ordered as the numbers they are (Decimals and ints compare exactly); only the middle ones become Fractions
    present = exact_values(held);
    present.sort();
    if (holds_far_decimals(held)) {
        if (n % 2) return present[n / 2];
        nb::object low = present[n / 2 - 1], high = present[n / 2];
        return far_exactly(held, label, [&] {
            return kit::exact_decimal_context().attr("divide")(low + high, kit::import("decimal").attr("Decimal")(2));
        });
    }
    if (n % 2) return as_fraction(present[n / 2]);
    return (as_fraction(present[n / 2 - 1]) + as_fraction(present[n / 2])) / nb::int_(2);
}

int decimal_places(nb::handle plain_column) {
    if (!kit::text_is(nb::getattr(plain_column.attr("dtype"), KIT_NAME("kind")), "O")) return 0;
    PyTypeObject *decimal = (PyTypeObject *)kit::import("decimal").attr("Decimal").ptr();
    kit::ObjectCells cells;
    kit::any_cells(plain_column.attr("to_numpy")(), &cells);
    int64_t places = 0;
    for (size_t i = 0; i < cells.n; ++i) {
        PyObject *v = cells.cells[i];
        if (!PyObject_TypeCheck(v, decimal)) continue;
        // the places a Decimal writes after its point: its exponent's (none where it is not finite)
        int64_t exponent;
        if (kit::decimal_exponent(v, &exponent)) places = std::max(places, -exponent);
    }
    return (int)std::min<int64_t>(places, INT32_MAX);
}

void refuse_held_text(const char *doing, nb::handle label, kit::ValueKind kind) {
    nb::object text = nb::str(doing).attr("format")(nb::repr(label)) +
                      nb::str(kind == kit::ValueKind::texts ? ": it holds text" : ": it holds text among its values");
    kit::raise(PyExc_TypeError, text);
}

void print_line(nb::handle text) { kit::import("builtins").attr("print")(text); }

void raise_attribute(const char *prefix, nb::handle value) {
    kit::raise(PyExc_AttributeError, nb::str(prefix) + nb::str(value));
}

// ---------------------------------------------------------------- the module

void define_imports(nb::module_ &m) {
    g_module = m.ptr();
    for (const char *name : {"base64", "os", "sys", "ast"}) nb::setattr(m, name, kit::import(name));
    nb::setattr(m, "pd", kit::import("pandas"));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "io", {"BytesIO"});
    kit::from_import(m, "typing", {"Optional", "cast", "Any"});
    nb::object wire_base = kit::import("korvantacore.wire_base");
    for (const char *name : {"ConnConfFactory", "InMemoryConnConf", "LocalFileConnConf"})
        nb::setattr(m, name, wire_base.attr(name));
    nb::setattr(m, "base_settings_glbl", kit::import_attr("korvantacore.base_settings", "base_settings_glbl"));
    nb::object trace_hub = kit::import("korvantacore.trace_hub");
    for (const char *name : {"get_logger", "Log"}) nb::setattr(m, name, trace_hub.attr(name));
    nb::object base_terms = kit::import("korvantacore.base_terms");
    for (const char *name : {"KVTFunction", "KVTEng", "CoreDef"}) nb::setattr(m, name, base_terms.attr(name));
    nb::setattr(m, "WrangleC2", kit::import_attr("korvantacore.wrangle2", "WrangleC2"));
    nb::setattr(m, "AllEngineTypes", kit::import_attr("korvantacore.compute_backends", "AllEngineTypes"));
    nb::object steps = kit::import("korvantacore.steps");
    for (const char *name : {"Step", "StepType", "StepParam"}) nb::setattr(m, name, steps.attr(name));
    nb::setattr(m, "SQLHelper", kit::import_attr("korvantacore.plain_src", "SQLHelper"));
    nb::object toolbox = kit::import("korvantacore.toolbox");
    for (const char *name : {"SQLUtil", "CodeMetaUtil"}) nb::setattr(m, name, toolbox.attr(name));
    // The host name of the local desktop deployment, named in the note of a
    // prediction that its model host answered with 404.
    nb::setattr(m, "LOCAL_DESKTOP_DOMAIN", nb::str("kvt.localhost"));
}

namespace {

nb::object missing_column_str(nb::handle self) {
    nb::object args = self.attr("args");
    return nb::len(args) > 0 ? nb::str(args[0]) : nb::str("");
}

}  // namespace

// A KeyError, so callers that catch the frame library's error for an unknown
// label still catch it, whose text reads as written (no repr quotes).
void define_missing_column_error(nb::module_ &m) {
    kit::ClassBuilder c(m, "MissingColumnError", {nb::handle(PyExc_KeyError)});
    c.attr("__doc__", nb::str("A step names a column that the data does not have."));
    c.def("__str__", &missing_column_str, "self"_a);
    c.finish();
    // A filter's name for a column the data lacks: told as every step tells it,
    // and still the query library's own error for an unknown name (a NameError).
    nb::object missing = m.attr("MissingColumnError");
    nb::object unknown_name = kit::import_attr("pandas.errors", "UndefinedVariableError");
    kit::ClassBuilder f(m, "MissingFilterColumnError", {missing, unknown_name});
    f.attr("__doc__", nb::str("A filter names a column that the data does not have."));
    // the message alone, as every step's error takes it (the exception keeps it as its args)
    f.def("__init__", [](nb::handle, nb::handle) {}, "self"_a, "message"_a);
    f.finish();
}

}  // namespace kvt::wrangle
