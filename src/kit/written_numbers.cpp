// Numbers as a formula writes them: a float that carries the text it was
// written as (2.50, 1E+2), so that beside a Decimal it is read as that
// decimal, and the floats of a column or a number beside Decimals read as
// the decimals they are written as.
#include "kit/written_numbers.h"

#include "kit/columns.h"
#include "kit/decimal_parts.h"

#include <cmath>

namespace kit {

using namespace nb::literals;

nb::handle written_number_type() {
    static PyObject *type = nullptr;  // not a guarded static: making it runs the interpreter
    if (!type) {
        nb::dict body;
        body["__slots__"] = nb::make_tuple("text");
        // the formula module binds it under this name, so that it pickles as itself
        body["__module__"] = "korvantacore.wrangle";
        body["__qualname__"] = "_WrittenNumber";
        body["__doc__"] = "A number of a formula with the text it was written as.";
        nb::object bases = nb::make_tuple(nb::handle((PyObject *)&PyFloat_Type));
        type = nb::object(import("builtins").attr("type")("_WrittenNumber", bases, body)).release().ptr();
    }
    return type;
}

nb::object written_number(double value, nb::handle text) {
    nb::object n = written_number_type()(value);
    nb::setattr(n, "text", text);
    return n;
}

nb::object decimal_of_float(nb::handle f) {
    if (is_written_number(f.ptr())) return nb::handle(decimal_type())(nb::getattr(f, "text"));
    return nb::handle(decimal_type())(nb::repr(f));
}

namespace {

// The cells of a 1-D column of objects (a pandas Series or a numpy array)
// into `read`, or false for any other value (another library's column too,
// whose cells are not here).
bool column_object_cells(nb::handle v, nb::object &values, ObjectCells &read) {
    PyObject *p = v.ptr();
    if (PyFloat_Check(p) || PyLong_Check(p) || PyUnicode_Check(p) || p == Py_None) return false;
    if (!is_series(v) && !PyObject_TypeCheck(p, (PyTypeObject *)import("numpy").attr("ndarray").ptr())) return false;
    PyObject *dtype = PyObject_GetAttr(p, KIT_NAME("dtype").ptr());
    if (!dtype) {
        PyErr_Clear();
        return false;
    }
    nb::object type = nb::steal(dtype);
    bool objects = text_is(nb::getattr(type, KIT_NAME("kind"), nb::none()), "O");
    // pandas' texts say "O" too, but hold texts and blanks only: nothing to look for
    if (objects && is_instance(type, import("pandas").attr("StringDtype"))) return false;
    if (!objects || !nb::hasattr(v, "shape") || nb::len(nb::getattr(v, KIT_NAME("shape"))) != 1 ||
        nb::hasattr(v, "__dask_graph__"))
        return false;
    values = is_series(v) ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    // the cells read in place (a list of a million of them costs more than the look)
    any_cells(values, &read);
    return true;
}

// `v` (a Series or an array whose cells are `values`) with the cells from
// `first` on that `mend` gives a value for (an invalid object for the others)
// replaced; `v` itself where none is.
template <class Mend>
nb::object mended_cells(nb::handle v, nb::handle values, const ObjectCells &read, size_t first, Mend mend) {
    nb::object out;
    for (size_t i = first; i < read.n; ++i) {
        nb::object m = mend(read.cells[i]);
        if (!m.is_valid()) continue;
        if (!out.is_valid()) out = import("numpy").attr("array")(values, "dtype"_a = "object");
        out[nb::int_(i)] = m;
    }
    if (!out.is_valid()) return nb::borrow(v);
    if (!is_series(v)) return out;
    return import("pandas").attr("Series")(out, "index"_a = v.attr("index"), "name"_a = v.attr("name"));
}

}  // namespace

nb::object floats_beside_decimals(nb::handle v) {
    nb::object values;
    ObjectCells read;
    if (!column_object_cells(v, values, read)) return nb::borrow(v);
    auto held = [](PyObject *c) { return PyFloat_Check(c) && std::isfinite(PyFloat_AS_DOUBLE(c)); };
    size_t first = read.n;
    bool decimals = false;
    for (size_t i = 0; i < read.n && !(decimals && first < read.n); ++i) {
        decimals = decimals || is_decimal(read.cells[i]);
        if (first == read.n && held(read.cells[i])) first = i;
    }
    if (!decimals || first == read.n) return nb::borrow(v);
    return mended_cells(v, values, read, first,
                        [&](PyObject *c) { return held(c) ? decimal_of_float(c) : nb::object(); });
}

nb::object float_beside_decimals(nb::handle number, nb::handle other) {
    PyObject *f = number.ptr();
    if (!PyFloat_Check(f) || !std::isfinite(PyFloat_AS_DOUBLE(f))) return nb::borrow(number);
    bool decimals = is_decimal(other.ptr());
    nb::object values;
    ObjectCells read;
    if (!decimals && column_object_cells(other, values, read))
        for (size_t i = 0; i < read.n && !decimals; ++i) decimals = is_decimal(read.cells[i]);
    return decimals ? decimal_of_float(number) : nb::borrow(number);
}

nb::object plain_written(nb::handle v) {
    if (is_written_number(v.ptr())) return nb::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v.ptr())));
    nb::object values;
    ObjectCells read;
    if (!column_object_cells(v, values, read)) return nb::borrow(v);
    size_t first = 0;
    while (first < read.n && !is_written_number(read.cells[first])) ++first;
    if (first == read.n) return nb::borrow(v);
    return mended_cells(v, values, read, first, [](PyObject *c) {
        return is_written_number(c) ? nb::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(c))) : nb::object();
    });
}

}  // namespace kit
