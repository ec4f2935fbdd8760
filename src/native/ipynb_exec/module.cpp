#include "native/ipynb_exec/ipynb_exec.h"

namespace kvt::ipynb_exec {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"sys", "os"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "pathlib", {"Path"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
}

void define_constants(nb::module_ &m) {
    nb::object error = nb::steal(
        PyErr_NewException("korvantacore.ipynb_exec.ValidationFailedError", PyExc_Exception, nullptr));
    if (!error.is_valid()) throw nb::python_error();
    nb::setattr(m, "ValidationFailedError", error);
    nb::setattr(m, "notebooks_logger", IE_GLOBAL("get_logger")(IE_GLOBAL("Log").attr("NOTEBOOKS")));
    // The home folder as found at load; notebook paths with "~" use it.
    nb::setattr(m, "HOME_DIR", kit::import("os").attr("path").attr("expanduser")("~"));
}

}  // namespace

}  // namespace kvt::ipynb_exec

KIT_MODULE(ipynb_exec, m) {
    m.doc() = "Notebook runs with parameters, output placement, history and validation (the `notebooks` facade).";
    using namespace kvt::ipynb_exec;
    g_names.bind(m);
    define_imports(m);
    define_constants(m);  // ValidationFailedError, notebooks_logger, HOME_DIR
    define_facade(m);     // notebooks
}
