#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "sys", "traceback"}) nb::setattr(m, name, kit::import(name));
    nb::setattr(m, "Enum", kit::import("enum").attr("Enum"));
    nb::setattr(m, "Path", kit::import("pathlib").attr("Path"));
    nb::object typing = kit::import("typing");
    for (const char *name : {"List", "Optional", "Union"}) nb::setattr(m, name, typing.attr(name));
}

}  // namespace kvt::base_terms

KIT_MODULE(base_terms, m) {
    m.doc() = "Core definitions: package constants, the OPResult record, error helpers, engine and "
              "connection enumerations and saved-object restoring.";
    using namespace kvt::base_terms;
    define_imports(m);
    define_core_def(m);
    define_err(m);
    define_core_type(m);
    define_engines(m);
    define_function(m);
    define_connections(m);
    define_connection_names(m);
    define_connection_icons(m);
    define_results(m);
    define_addresses(m);
    define_docs_page_url(m);
    define_file_type(m);
    define_deserializer(m);
    define_model_type(m);
    define_model_algorithm(m);
}
