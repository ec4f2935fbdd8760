// ConfigCenter: concrete centres (usually Python subclasses) supply
// _environment and configure; the base runs configure on a new thread.
#include "native/settings_hub/settings_hub.h"

namespace kvt::settings_hub {

namespace {

void cc_init(nb::handle self) {
    nb::setattr(self, KIT_NAME("_base_settings"), kit::import("korvantacore.base_settings").attr("base_settings_glbl"));
    nb::setattr(self, KIT_NAME("logger"), kit::logger("CORE"));
}

nb::object cc_environment(nb::handle) {
    return kit::import("korvantacore.settings_terms").attr("KVTEnvironment").attr("APP");
}

// A plain (non-daemon, unnamed, never joined) thread running self.configure,
// looked up on the instance so a subclass's version runs.
void cc_configure_async(nb::handle self, nb::handle wait_before_running_in_secs) {
    kit::require_int(wait_before_running_in_secs, "wait_before_running_in_secs", true);
    nb::object thread = kit::import("threading")
                            .attr("Thread")("target"_a = nb::getattr(self, KIT_NAME("configure")),
                                            "args"_a = nb::make_tuple(wait_before_running_in_secs), "daemon"_a = false);
    thread.attr("start")();
}

void cc_refresh_async(nb::handle self, nb::handle wait_before_running_in_secs) {
    kit::require_int(wait_before_running_in_secs, "wait_before_running_in_secs", true);
    nb::getattr(self, KIT_NAME("configure_async"))(wait_before_running_in_secs);
}

void cc_configure(nb::handle, nb::handle wait_before_running_in_secs) {
    kit::require_int(wait_before_running_in_secs, "wait_before_running_in_secs", true);
}

}  // namespace

void define_config_center(nb::module_ &m) {
    kit::import("korvantacore.settings_terms");
    kit::ClassBuilder c(m, "ConfigCenter");
    c.doc("The settings centre of the runtime context.");
    c.def("__init__", &cc_init, "self"_a);
    c.def("_environment", &cc_environment, "self"_a);
    c.def("refresh_async", &cc_refresh_async, "self"_a, "wait_before_running_in_secs"_a.none() = nb::none());
    c.def("configure_async", &cc_configure_async, "self"_a, "wait_before_running_in_secs"_a.none() = nb::none());
    c.def("configure", &cc_configure, "self"_a, "wait_before_running_in_secs"_a.none() = nb::none());
    c.types("_environment", {{"return", "KVTEnvironment"}});
    for (const char *name : {"refresh_async", "configure_async", "configure"})
        c.types(name, {{"wait_before_running_in_secs", "int | None"}, {"return", "None"}});
    c.doc("refresh_async",
          "Runs configure again on a new thread, through configure_async. Returns None.\n"
          "Raises TypeError when wait_before_running_in_secs is neither an integer nor None.");
    c.doc("configure_async",
          "Starts a new (non-daemon) thread that runs configure(wait_before_running_in_secs). Returns None.\n"
          "Raises TypeError when wait_before_running_in_secs is neither an integer nor None.");
    c.doc("configure",
          "Applies the configuration; the base does nothing and concrete centres supply their own.\n"
          "Returns None. Raises TypeError when wait_before_running_in_secs is neither an integer nor None.");
    c.finish();
}

}  // namespace kvt::settings_hub
