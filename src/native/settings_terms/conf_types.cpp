// ConfType and KVTEnvironment: integer-valued enumerations (a member is not
// equal to its integer), and the kinds of configuration each environment takes.
#include "native/settings_terms/settings_terms.h"

namespace kvt::settings_terms {

namespace {

// ConfType members, fixed when the module loads.
PyObject *g_conf_type = nullptr;

nb::object name_to_lower(nb::handle self) { return nb::getattr(self, KIT_NAME("name")).attr("lower")(); }

// The environment's own kind of configuration first, then the core one.
nb::list supported_conf_types(nb::handle self) {
    nb::handle conf_type(g_conf_type);
    nb::list out;
    out.append(conf_type[nb::getattr(self, KIT_NAME("name"))]);
    out.append(nb::getattr(conf_type, KIT_NAME("CORE")));
    return out;
}

}  // namespace

void define_conf_types(nb::module_ &m) {
    nb::object enum_cls = kit::import("enum").attr("Enum");

    kit::ClassBuilder conf(m, "ConfType", {enum_cls});
    conf.doc("The kinds of configuration.");
    conf.attr("APP", nb::int_(0)).attr("CORE", nb::int_(1)).attr("NODE", nb::int_(2));
    conf.def("name_to_lower", &name_to_lower, "self"_a);
    conf.doc("name_to_lower", "Returns the member's name in lower case.");
    conf.types("name_to_lower", {{"return", "str"}});
    g_conf_type = conf.finish().inc_ref().ptr();

    kit::ClassBuilder env(m, "KVTEnvironment", {enum_cls});
    env.doc("The kinds of environment a process runs in.");
    env.attr("APP", nb::int_(0)).attr("NODE", nb::int_(1));
    env.def("name_to_lower", &name_to_lower, "self"_a);
    env.def("supported_conf_types", &supported_conf_types, "self"_a);
    env.doc("name_to_lower", "Returns the member's name in lower case.");
    env.types("name_to_lower", {{"return", "str"}});
    env.types("supported_conf_types", {{"return", "list[ConfType]"}});
    env.doc("supported_conf_types",
            "Returns the list of configuration kinds this environment takes: its own kind, then CORE.");
    env.finish();
}

}  // namespace kvt::settings_terms
