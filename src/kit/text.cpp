/*
 * Joins Python strings in order, either strictly from str parts or after converting each part with
 * str().
 */
#include "kit/text.h"

namespace kit {

nb::object concat(std::initializer_list<nb::handle> parts) {
    // With no parts, this empty str is the result.
    nb::object out = nb::str("");
    for (nb::handle p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!r) throw nb::python_error();
        out = nb::steal(r);
    }
    return out;
}

nb::object concat_str(std::initializer_list<nb::handle> parts) {
    nb::list texts;
    for (nb::handle p : parts) texts.append(nb::str(p));
    PyObject *r = PyUnicode_Join(nb::str("").ptr(), texts.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace kit
