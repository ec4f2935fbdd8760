#include "kit/text.h"

namespace kit {

nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!r) throw nb::python_error();
        out = nb::steal(r);
    }
    return out;
}

}  // namespace kit
