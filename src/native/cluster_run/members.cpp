// Member function objects with the shape a Python definition would give them:
// the declared types as annotation texts, defaults and a signature, compiled
// once from the member's signature text.
#include "native/cluster_run/cluster_run.h"

#include "kit/describe.h"

#include <string>

namespace kvt::cluster_run {

namespace {

constexpr const char *kModule = "korvantacore.cluster_run";

// Wraps `impl` as a member function object shaped like `tmpl`.
nb::object shaped(const char *cls, const char *name, nb::handle impl, nb::handle tmpl, const char *doc) {
    // A private member is found under its class-qualified name but is named
    // as its class wrote it.
    std::string short_name = name;
    std::string mangled = std::string("_") + cls + "__";
    if (short_name.rfind(mangled, 0) == 0) short_name = short_name.substr(mangled.size() - 2);
    std::string qualname = std::string(cls) + "." + short_name;
    return kit::shaped_function(impl, short_name.c_str(), qualname.c_str(), kModule, tmpl, doc);
}

// The exact types that a declared `str`, `int` or `dict` demands.
PyTypeObject *checked_type(const std::string &annotation, bool &none_ok) {
    std::string base = annotation;
    none_ok = false;
    const std::string optional = " | None";
    if (base.size() > optional.size() && base.compare(base.size() - optional.size(), optional.size(), optional) == 0) {
        base.resize(base.size() - optional.size());
        none_ok = true;
    }
    if (base == "str") return &PyUnicode_Type;
    if (base == "int") return &PyLong_Type;
    if (base == "dict") return &PyDict_Type;
    return nullptr;
}

}  // namespace

nb::object member(const char *cls, const char *name, nb::handle impl, const char *signature, const char *doc) {
    return shaped(cls, name, impl, kit::signature_template(name, signature), doc);
}

namespace {

// The call's arguments bound to `sig` with the defaults applied, after a value
// that is not exactly of a declared `str`, `int` or `dict` type is refused.
nb::object bind_checked(nb::handle sig, nb::args args, nb::kwargs kwargs) {
    nb::object bound = sig.attr("bind")(*args, **kwargs);
    bound.attr("apply_defaults")();
    nb::object arguments = bound.attr("arguments");
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        nb::object annotation = p.attr("annotation");
        if (!PyUnicode_Check(annotation.ptr())) continue;
        bool none_ok = false;
        PyTypeObject *type = checked_type(nb::cast<std::string>(annotation), none_ok);
        if (!type) continue;
        nb::object pname = p.attr("name");
        if (!kit::truthy(arguments.attr("__contains__")(pname))) continue;
        nb::object value = arguments[pname];
        std::string pn = nb::cast<std::string>(pname);
        kit::require_exact(value, type, pn.c_str(), none_ok);
    }
    return arguments;
}

}  // namespace

nb::object checked_static(const char *name, const char *signature, nb::object (*fn)(nb::dict)) {
    nb::object sig = kit::import_attr("inspect", "signature")(kit::signature_template(name, signature));
    return nb::cpp_function(
        [sig, fn](nb::args args, nb::kwargs kwargs) {
            return fn(nb::borrow<nb::dict>(bind_checked(sig, args, kwargs)));
        },
        nb::name(name));
}

void add_method(kit::ClassBuilder &c, const char *name, nb::handle impl, const char *signature, const char *doc) {
    c.attr(name, member(c.name(), name, impl, signature, doc));
}

void add_static(kit::ClassBuilder &c, const char *name, nb::handle impl, const char *signature, const char *doc) {
    c.static_method(name, member(c.name(), name, impl, signature, doc));
}

void add_property(kit::ClassBuilder &c, const char *name, nb::handle getter, const char *result, nb::handle setter,
                  const char *setter_signature) {
    std::string sig = "(self)";
    if (result) sig += std::string(" -> ") + result;
    nb::object get = member(c.name(), name, getter, sig.c_str());
    nb::object set = setter.is_valid() ? member(c.name(), name, setter, setter_signature) : nb::object();
    c.property(name, get, set);
}

}  // namespace kvt::cluster_run
