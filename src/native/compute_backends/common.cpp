// Helpers shared by the units of compute_backends.
#include "native/compute_backends/compute_backends.h"

namespace kvt::compute_backends {

nb::object bind_module(const char *name) {
    PyObject *mod = PyImport_ImportModule(name);
    if (!mod) throw nb::python_error();
    return nb::steal(mod);
}

namespace {

bool secret_key(nb::handle key) {
    nb::object text = kit::str(key);
    for (nb::handle suffix : {KIT_NAME("fs.s3a.secret.key"), KIT_NAME("fs.s3a.session.token")})
        if (kit::truthy(text.attr("endswith")(suffix))) return true;
    return false;
}

}  // namespace

nb::object masked_listing(nb::handle pairs) {
    nb::list lines;
    for (nb::handle pair : pairs) {
        nb::tuple kv = kit::unpack(pair, 2);
        nb::handle value = secret_key(kv[0]) ? KIT_NAME("*****") : kv[1];
        lines.append(kit::concat_str({kv[0], KIT_NAME(": "), value, KIT_NAME("\n")}));
    }
    return nb::str("").attr("join")(lines);
}

void log(nb::handle logger, const char *level, nb::handle text) { logger.attr(level)(text); }
void log(nb::handle logger, const char *level, const char *text) { logger.attr(level)(nb::str(text)); }

}  // namespace kvt::compute_backends
