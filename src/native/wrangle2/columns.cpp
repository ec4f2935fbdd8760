// The column helpers of the vectorised forms: the frame library, and a single
// value widened to a column of the frame's length.
#include "native/wrangle2/wrangle2.h"

#include <cstring>

namespace kvt::wrangle2 {

namespace {

// The ContextVar through which whole-column evaluation names the index of the
// frame it evaluates, so that built columns line up with the frame's rows.
PyObject *g_frame_index = nullptr;

// len(obj) == length
bool compare_len(nb::handle obj, nb::handle length) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    // The count is boxed so that Python equality decides, which lets length be any object that
    // compares equal to an int: 3 rows match a length of 3.0.
    nb::object len = nb::steal(PyLong_FromSsize_t(n));
    int r = PyObject_RichCompareBool(len.ptr(), length.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace

// Picks the index for a new column: the frame's own when the ContextVar holds a pandas Index of
// the wanted length, otherwise a plain range. With an index of 5, 7, 9, length 3 gives that index
// back, while length 4 gives range(0, 4).
nb::object index_for(nb::handle pdx, nb::handle length) {
    if (g_frame_index) {
        PyObject *idx = nullptr;
        // With None as the default, an unset variable reads as None rather than as an error. The
        // reference handed back is owned, hence the steal.
        if (PyContextVar_Get(g_frame_index, Py_None, &idx) < 0) throw nb::python_error();
        nb::object index = nb::steal(idx);
        if (!index.is_none()) {
            int is_index = PyObject_IsInstance(index.ptr(), pdx.attr("Index").ptr());
            if (is_index < 0) throw nb::python_error();
            if (is_index && compare_len(index, length)) return index;
        }
    }
    return nb::handle((PyObject *)&PyRange_Type)(0, length);
}

namespace {

bool starts_with_datetime(nb::handle dtype) {
    if (!PyUnicode_Check(dtype.ptr())) return false;
    // Direction -1 tests the start of the string, so "datetime64[ns]" matches.
    return PyUnicode_Tailmatch(dtype.ptr(), KIT_NAME("datetime").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

nb::object c_get_column(const Args &a) { return get_column(a[0], a[1], a[2], a[3]); }
nb::object c_get_column_n(const Args &a) { return nb::borrow(a[2]); }
nb::object c_get_pdx(const Args &a) { return get_pdx(a[0]); }

const ImplEntry members[] = {
    {"get_column", c_get_column},
    {"get_column_n", c_get_column_n},
    {"get_pdx", c_get_pdx},
};

}  // namespace

nb::object get_pdx(nb::handle) { return kit::import("pandas"); }

// A value with a dtype comes back as it is, or through to_datetime for a datetime dtype. A missing
// dtype or a failed conversion lands in the catch, and a Series is built instead.
nb::object get_column(nb::handle pdx, nb::handle length, nb::handle dtype, nb::handle value) {
    try {
        nb::object v = nb::borrow(value);
        nb::getattr(value, KIT_NAME("dtype"));  // only tells a column from a single value
        if (starts_with_datetime(dtype)) v = pdx.attr("to_datetime")(value);
        return v;
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    nb::object type = kit::truthy(dtype) ? nb::borrow(dtype) : nb::borrow((PyObject *)&PyUnicode_Type);
    // The index sets how far a single value is repeated: 5 with length 3 becomes three rows of 5.
    return pdx.attr("Series")(value, "dtype"_a = type, "index"_a = index_for(pdx, length));
}

// False means the column holds neither datetimes nor timedeltas, and out is then untouched. Errors
// past the dtype look-up are thrown, not reported as false.
bool nanosecond_counts(nb::handle col, Nanoseconds &out) {
    PyObject *got = PyObject_GetAttr(col.ptr(), KIT_NAME("dtype").ptr());
    if (!got) {
        drop_exception();
        return false;
    }
    nb::object dtype = nb::steal(got);
    nb::object pd = kit::import("pandas");
    // Zoned dtypes are pandas extension types, not numpy dtypes, so they must be accepted before
    // the numpy test turns them away.
    bool zoned = kit::is_instance(dtype, pd.attr("DatetimeTZDtype"));
    if (!zoned) {
        if (!kit::is_instance(dtype, kit::import("numpy").attr("dtype"))) return false;
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        if (!kit::text_is(kind, "M") && !kit::text_is(kind, "m")) return false;
    }
    nb::object series = kit::is_instance(col, pd.attr("Series")) ? nb::borrow(col) : nb::object(pd.attr("Series")(col));
    nb::object in_ns = series.attr("dt").attr("as_unit")("ns");
    // The integers depend on the column's unit, so it is made nanoseconds first: 1 in a column of
    // seconds becomes 1000000000.
    out.counts = nb::getattr(in_ns.attr("array"), "asi8");
    out.blank = series.attr("isna")().attr("to_numpy")();
    out.any_blank = kit::truthy(out.blank.attr("any")());
    return true;
}

// Call only with a Python exception pending.
void drop_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
}

nb::object array_module(nb::handle v) {
    PyObject *p = v.ptr();
    if (PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) || p == Py_None)
        return kit::import("numpy");
    PyObject *mod = PyObject_GetAttr((PyObject *)Py_TYPE(p), KIT_NAME("__module__").ptr());
    if (!mod) {
        PyErr_Clear();
        return kit::import("numpy");
    }
    nb::object m = nb::steal(mod);
    // The text belongs to the string object, which m keeps alive while name is in use.
    const char *name = PyUnicode_Check(mod) ? PyUnicode_AsUTF8(mod) : nullptr;
    if (!name) {
        PyErr_Clear();
        return kit::import("numpy");
    }
    // Matching the prefix also takes in submodules such as cudf.core.series.
    if (std::strncmp(name, "cudf", 4) != 0 && std::strncmp(name, "cupy", 4) != 0) return kit::import("numpy");
    try {
        return nb::module_::import_("cupy");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kit::import("numpy");
    }
}

void define_frame_index(nb::module_ &m) {
    PyObject *var = PyContextVar_New("kvt_frame_index", Py_None);
    if (!var) throw nb::python_error();
    // Until this is set, index_for falls back to a range.
    g_frame_index = var;  // kept for the life of the process
    nb::setattr(m, "_frame_index", nb::handle(var));
}

ImplTable column_members() { return table_of(members); }

}  // namespace kvt::wrangle2
