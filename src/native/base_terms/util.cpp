// Small helpers shared by the units of this module.
#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

nb::object text_of(nb::handle h) {
    if (PyUnicode_Check(h.ptr())) return nb::borrow(h);
    PyObject *r = PyObject_Format(h.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void print_to(Stream stream, std::initializer_list<nb::handle> items) {
    nb::object sys = kit::import("sys");
    nb::object file = nb::getattr(sys, stream == Stream::err ? KIT_NAME("stderr") : KIT_NAME("stdout"));
    nb::list args;
    for (nb::handle h : items) args.append(h);
    nb::dict kw;
    kw[KIT_NAME("file")] = file;
    kit::import("builtins").attr("print")(*nb::tuple(args), **kw);
}

bool py_eq(nb::handle a, nb::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    nb::object res = nb::steal(r);
    return kit::truthy(res);
}

bool has_attr(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw nb::python_error();
}

nb::object upper_text(nb::handle self) {
    PyObject *r = PyObject_CallMethodNoArgs(self.ptr(), KIT_NAME("upper").ptr());
    if (!r) throw nb::python_error();
    return nb::str(nb::steal(r));
}

}  // namespace kvt::base_terms
