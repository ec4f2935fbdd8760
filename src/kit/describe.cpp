#include "kit/describe.h"

#include <string>

namespace kit {

using namespace nb::literals;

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

nb::object signature_template(const char *name, const char *signature) {
    std::string source = std::string("from __future__ import annotations\ndef ") + name + signature + ": pass\n";
    nb::dict scope;
    nb::object code = nb::steal(Py_CompileString(source.c_str(), "<signature>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    return scope[name];
}

nb::object shaped_function(nb::handle impl, const char *name, const char *qualname, const char *module,
                           nb::handle tmpl, const char *doc) {
    nb::object fn = function(impl, name, qualname, module);
    nb::setattr(fn, KIT_NAME("__annotations__"), nb::getattr(tmpl, KIT_NAME("__annotations__")));
    nb::setattr(fn, KIT_NAME("__defaults__"), nb::getattr(tmpl, KIT_NAME("__defaults__")));
    nb::setattr(fn, KIT_NAME("__kwdefaults__"), nb::getattr(tmpl, KIT_NAME("__kwdefaults__")));
    nb::setattr(fn, KIT_NAME("__signature__"), import_attr("inspect", "signature")(tmpl));
    nb::setattr(fn, KIT_NAME("__doc__"), doc ? nb::object(nb::str(doc)) : nb::none());
    return fn;
}

nb::object shaped_member(const ClassBuilder &c, const char *name, nb::handle impl, const char *signature,
                         const char *doc) {
    std::string qualname = std::string(c.name()) + "." + name;
    return shaped_function(impl, name, qualname.c_str(), c.module_name(), signature_template(name, signature), doc);
}

nb::object signature_of(nb::handle fn, nb::handle annotations) {
    nb::object inspect = kit::import("inspect");
    nb::object Parameter = inspect.attr("Parameter"), empty = Parameter.attr("empty");
    nb::tuple overload = nb::getattr(fn, "__nb_signature__")[0];
    nb::object text = overload[0], defaults = overload[2];
    nb::object inner = text.attr("split")("(", 1)[1].attr("rsplit")(") ->", 1)[0];
    nb::list params;
    for (nb::handle part : inner.attr("split")(", ")) {
        if (!kit::truthy(part)) continue;
        nb::object name = part.attr("split")(":")[0].attr("strip")();
        if (kit::truthy(name.attr("startswith")("**"))) {
            nb::object bare = name.attr("lstrip")("*");
            params.append(Parameter(bare, Parameter.attr("VAR_KEYWORD")));
            continue;
        }
        nb::object annotation = annotations.attr("get")(name, empty);
        nb::object def = empty;
        nb::list halves = nb::list(part.attr("rsplit")(" = \\", 1));
        if (halves.size() == 2) def = defaults[nb::steal(PyLong_FromUnicodeObject(halves[1].ptr(), 10))];
        params.append(
            Parameter(name, Parameter.attr("POSITIONAL_OR_KEYWORD"), "default"_a = def, "annotation"_a = annotation));
    }
    return inspect.attr("Signature")(params, "return_annotation"_a = annotations.attr("get")("return", empty));
}

}  // namespace kit
