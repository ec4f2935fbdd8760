// KVTFunction: one entry of the formula catalogue with named fields; refuses
// an entry that lists two parameters of the same name.
#include "native/base_terms/base_terms.h"

#include <vector>

namespace kvt::base_terms {

namespace {

// A parameter's display name without its "!" (required) and "*" (repeated) marks.
nb::object bare_param_name(nb::handle params, Py_ssize_t i) {
    nb::object item = nb::steal(PySequence_GetItem(params.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    nb::object name = item[nb::int_(0)];
    if (!PyUnicode_CheckExact(name.ptr())) return name.attr("replace")("*", "").attr("replace")("!", "");
    // a text: the same replacements without looking the method up
    for (nb::handle mark : {KIT_NAME("*"), KIT_NAME("!")}) {
        if (PyUnicode_Contains(name.ptr(), mark.ptr()) != 1) continue;
        name = nb::steal(PyUnicode_Replace(name.ptr(), mark.ptr(), KIT_NAME("").ptr(), -1));
        if (!name.is_valid()) throw nb::python_error();
    }
    return name;
}

void function_init(nb::handle self, nb::handle function_def) {
    kit::require_list(function_def, "function_def");
    const nb::handle fields[] = {KIT_NAME("category"),  KIT_NAME("name"),       KIT_NAME("description"),
                                 KIT_NAME("example"),   KIT_NAME("help_url"),   KIT_NAME("keywords"),
                                 KIT_NAME("arr_param"), KIT_NAME("return_type")};
    Py_ssize_t i = 0;
    for (nb::handle field : fields) {
        PyObject *item = PyList_GetItem(function_def.ptr(), i++);  // IndexError past the end
        if (!item) throw nb::python_error();
        nb::setattr(self, field, item);
    }

    nb::object params = nb::getattr(self, KIT_NAME("arr_param"));
    Py_ssize_t n = PyObject_Size(params.ptr());
    if (n < 0) throw nb::python_error();
    // Names are stripped on first use, in the order a pairwise walk needs them.
    std::vector<nb::object> names(n);
    auto name_at = [&](Py_ssize_t k) -> nb::handle {
        if (!names[k].is_valid()) names[k] = bare_param_name(params, k);
        return names[k];
    };
    for (Py_ssize_t a = 0; a + 1 < n; ++a) {
        for (Py_ssize_t b = a + 1; b < n; ++b) {
            nb::handle left = name_at(a), right = name_at(b);
            if (py_eq(left, right)) {
                nb::object fmt = nb::str("Function %s has two parameters with the same name");
                PyObject *msg = PyNumber_Remainder(fmt.ptr(), nb::getattr(self, KIT_NAME("name")).ptr());
                if (!msg) throw nb::python_error();
                kit::raise(PyExc_NameError, nb::steal(msg));
            }
        }
    }
}

}  // namespace

void define_function(nb::module_ &m) {
    kit::ClassBuilder c(m, "KVTFunction");
    c.doc("One function of the formula language, named from a row of the catalogue `WrangleC2.arr_fn`.");
    c.def("__init__", &function_init, "self"_a, "function_def"_a.none());
    c.types("__init__", {{"function_def", "list"}});
    c.fields({{"category", "str"},
              {"name", "str"},
              {"description", "str"},
              {"example", "str"},
              {"help_url", "str"},
              {"keywords", "str"},
              {"arr_param", "list[list[str]]"},
              {"return_type", "str"}});
    c.finish();
}

}  // namespace kvt::base_terms
