#include "kit/describe.h"

#include <string>

namespace kit {

namespace {

nb::object namespace_item(ClassBuilder &c, const char *name) {
    nb::object item = nb::steal(PyObject_GetItem(c.namespace_().ptr(), nb::str(name).ptr()));
    if (!item.is_valid()) throw nb::python_error();
    return item;
}

void annotate(nb::handle fn, const char *result) {
    if (!result) return;
    nb::dict annotations;
    annotations[KIT_NAME("return")] = nb::str(result);
    nb::setattr(fn, KIT_NAME("__annotations__"), annotations);
}

}  // namespace

void describe(ClassBuilder &c, std::initializer_list<Description> members) {
    for (const Description &d : members) {
        nb::object current = namespace_item(c, d.name);
        std::string qualname = std::string(c.name()) + "." + d.name;
        if (PyObject_TypeCheck(current.ptr(), &PyProperty_Type)) {
            nb::object getter =
                function(nb::getattr(current, KIT_NAME("fget")), d.name, qualname.c_str(), c.module_name());
            nb::setattr(getter, KIT_NAME("__doc__"), nb::str(d.doc));
            annotate(getter, d.result);
            nb::handle prop_type((PyObject *)&PyProperty_Type);
            c.attr(d.name, prop_type(getter, nb::getattr(current, KIT_NAME("fset")), nb::none(), nb::str(d.doc)));
            continue;
        }
        if (is_function(current)) {
            nb::setattr(current, KIT_NAME("__doc__"), nb::str(d.doc));
            annotate(current, d.result);
            continue;
        }
        bool is_static = PyObject_TypeCheck(current.ptr(), &PyStaticMethod_Type);
        nb::object fn = is_static ? nb::getattr(current, KIT_NAME("__func__"))
                                  : nb::borrow(PyInstanceMethod_Function(current.ptr()));
        if (is_static)
            c.static_method(d.name, function(fn, d.name, qualname.c_str(), c.module_name()));
        else
            c.method_function(d.name, fn);
        nb::object made = namespace_item(c, d.name);
        if (is_static) made = nb::getattr(made, KIT_NAME("__func__"));
        nb::setattr(made, KIT_NAME("__doc__"), nb::str(d.doc));
        annotate(made, d.result);
    }
}

}  // namespace kit
