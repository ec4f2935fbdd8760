#include "kit/describe.h"

namespace kit {

void describe(ClassBuilder &c, std::initializer_list<Description> members) {
    // The members are kit functions already (ClassBuilder makes them so).
    for (const Description &d : members) {
        c.doc(d.name, d.doc);
        if (d.result) c.types(d.name, {{"return", d.result}});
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
    nb::object callables = kit::import("korvantacore._callables");
    return callables.attr("with_declared")(callables.attr("binding_signature")(fn), annotations);
}

}  // namespace kit
