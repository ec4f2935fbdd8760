// Registry credentials: merges (registry, user, token) triples into the
// build service's Docker client configuration file, keeping every other
// member and registry. The file is replaced whole through a temporary file in
// its folder (mode 0600), so a crash never leaves a cut file; a ".docker"
// folder created here is 0700. User names and tokens are never logged.
#include "native/image_builder/image_builder.h"

namespace kvt::image_builder {

namespace {

// The example host of the warning about registry addresses with a path.
const char *const kExampleRegistry = "registry.example.com";

nb::object warning_text(nb::handle registry) {
    return kit::concat_str({nb::str("Container registry credentials for '"), registry, nb::str("' contains '/'. \n"),
                            nb::str("Docker uses auth credentials for base addresses only, e.g. '"),
                            nb::str(kExampleRegistry), nb::str("' and ignores sub folders, e.g. '"),
                            nb::str(kExampleRegistry), nb::str("/some-project'. \nYour provided credentials might "
                                                               "be ignored.")});
}

nb::object read_config(nb::handle os, nb::handle path) {
    if (!kit::truthy(os.attr("path").attr("exists")(path))) return nb::dict();
    nb::object file = nb::module_::import_("builtins").attr("open")(path, "r", "encoding"_a = "utf-8");
    nb::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    nb::object config = IB_GLOBAL("json").attr("loads")(text);
    if (!PyDict_Check(config.ptr()))
        kit::raise(PyExc_ValueError, kit::concat_str({nb::str("The registry credentials file "), path,
                                                      nb::str(" does not hold a JSON object")}));
    return config;
}

}  // namespace

void save_registry_credentials(nb::handle registry_credentials) {
    kit::require_list(registry_credentials, "registry_credentials");
    nb::object os = IB_GLOBAL("os");
    nb::object path = core_def("CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH");
    nb::object folder = os.attr("path").attr("dirname")(path);
    if (!kit::truthy(os.attr("path").attr("isdir")(folder))) os.attr("makedirs")(folder, 0700, "exist_ok"_a = true);

    nb::object config = read_config(os, path);
    if (!kit::truthy(config.attr("__contains__")("auths"))) config["auths"] = nb::dict();
    nb::object auths = config["auths"];
    if (!PyDict_Check(auths.ptr()))
        kit::raise(PyExc_ValueError, kit::concat_str({nb::str("The registry credentials file "), path,
                                                      nb::str(" has an \"auths\" member that is not an object")}));

    nb::object b64encode = IB_GLOBAL("base64").attr("b64encode");
    for (nb::handle item : registry_credentials) {
        nb::tuple triple = kit::unpack(item, 3);
        nb::object registry = triple[0];
        kit::require_str(registry, "registry");
        if (kit::truthy(registry.attr("__contains__")("/"))) log("warning", warning_text(registry));
        nb::object plain = kit::concat_str({triple[1], nb::str(":"), triple[2]});
        nb::dict entry;
        entry["auth"] = b64encode(plain.attr("encode")("utf-8")).attr("decode")("ascii");
        auths[registry] = entry;
    }

    nb::object text = IB_GLOBAL("json").attr("dumps")(config, "indent"_a = 4);
    kit::replace_text_file(path, text, 0600);
    log("info", kit::concat_str({nb::str("Saved container registry credentials to "), to_user_friendly_dir(path)}));
}

}  // namespace kvt::image_builder
