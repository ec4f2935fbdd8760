#include "kit/frames.h"

namespace kit {

using namespace nb::literals;

namespace {

bool is_dask(nb::handle df) { return PyObject_HasAttr(df.ptr(), KIT_NAME("__dask_graph__").ptr()) == 1; }

bool is_pandas(nb::handle df) {
    PyObject *pd = PyImport_GetModule(KIT_NAME("pandas").ptr());
    if (!pd) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object module = nb::steal(pd);
    return is_instance(df, module.attr("DataFrame"));
}

// pandas 3 always copies on write; pandas 2 only with the option on (its
// "warn" mode still shares).
bool copy_on_write() {
    nb::object pd = import("pandas");
    nb::object major = nb::str(pd.attr("__version__")).attr("split")(".")[0];
    if (nb::cast<int>(nb::int_(major)) >= 3) return true;
    return pd.attr("get_option")("mode.copy_on_write").is(Py_True);
}

}  // namespace

nb::object own_frame(nb::handle df) {
    if (is_dask(df)) return df.attr("copy")();
    if (is_pandas(df) && copy_on_write()) return df.attr("copy")("deep"_a = false);
    return df.attr("copy")();
}

nb::object frame_snapshot(nb::handle df) {
    if (is_dask(df)) return df.attr("copy")();
    if (is_pandas(df) && copy_on_write()) return df.attr("copy")("deep"_a = false);
    return df.attr("copy")("deep"_a = true);
}

bool persisted(nb::handle df) {
    if (!is_dask(df)) return false;
    nb::object expr = nb::getattr(df, "expr", nb::none());
    return !expr.is_none() && text_is(nb::getattr(expr.type(), "__name__"), "FromGraph");
}

nb::object kept(nb::handle df) {
    if (!is_dask(df) || persisted(df)) return nb::borrow(df);
    return df.attr("persist")();
}

nb::object given_values(nb::handle column) {
    nb::object given = column.attr("notnull")();
    PyObject *texts = PyObject_GetAttrString(column.ptr(), "str");  // only columns of texts have it
    if (!texts) {
        PyErr_Clear();
        return given;
    }
    nb::object empty = nb::steal(texts).attr("strip")().attr("eq")("");
    return given & ~empty.attr("fillna")(false).attr("astype")("bool");
}

Py_ssize_t values_left_blank(nb::handle before, nb::handle after) {
    nb::object blank = after.attr("isnull")();
    if (!truthy(blank.attr("any")())) return 0;
    // by position where the rows are the same count, so that repeated labels read each row once
    nb::object rows = nb::len(blank) == nb::len(before) ? nb::object(blank.attr("to_numpy")("dtype"_a = "bool"))
                                                        : blank;
    nb::object kept_rows = nb::len(blank) == nb::len(before) ? nb::object(before.attr("iloc")) : nb::borrow(before);
    return nb::cast<Py_ssize_t>(nb::int_(given_values(kept_rows[rows]).attr("sum")()));
}

nb::object distributed_module() {
    PyObject *distributed = PyImport_ImportModule("distributed");
    if (!distributed) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    return nb::steal(distributed);
}

nb::object dask_client() {
    nb::object module = distributed_module();
    if (!module.is_valid()) return nb::none();
    try {
        return module.attr("default_client")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // "No clients found"
    }
    return nb::none();
}

}  // namespace kit
