#include "korvantacore/folio/folio.h"

namespace kvt::folio {

nb::object module_attr(const char *name) { return kit::import("korvantacore.folio").attr(name); }

PyObject *steps_member(const char *cls, const char *name) {
    return nb::getattr(kit::import_attr("korvantacore.steps", cls), name).release().ptr();
}

bool contains(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

namespace {

// The data frame helpers of the compute engines; until that module is part of
// the package, the toolbox's stand-in serves.
nb::object data_frame_util() {
    const char *name = "korvantacore.compute_backends";
    try {
        return kit::import_attr(name, "DataFrameUtil");
    } catch (nb::python_error &e) {
        bool absent = e.matches(PyExc_ModuleNotFoundError) &&
                      nb::str(nb::getattr(e.value(), "name", nb::none())).equal(nb::str(name));
        if (!absent) throw;
    }
    return kit::import_attr("korvantacore.toolbox", "DataFrameUtil");
}

void define_imports(nb::module_ &m) {
    m.attr("KvtDeserializer") = kit::import_attr("korvantacore.base_terms", "KvtDeserializer");
    m.attr("DataFrameUtil") = data_frame_util();
    for (const char *name : {"Step", "StepType", "StepParam"})
        m.attr(name) = kit::import_attr("korvantacore.steps", name);
    m.attr("SamplingSettings") = kit::import_attr("korvantacore.sampling", "SamplingSettings");
    for (const char *name : {"ConnConf", "ConnConfFactory", "EngConf"})
        m.attr(name) = kit::import_attr("korvantacore.wire_base", name);
    // Longest wait, in seconds, for the lock behind a worksheet's busy flag.
    m.attr("_BUSY_LOCK_TIMEOUT_SEC") = nb::int_(3);
}

}  // namespace

}  // namespace kvt::folio

KIT_MODULE(folio, m) {
    using namespace kvt::folio;
    define_imports(m);
    define_activity(m);
    define_columns(m);
    define_worksheet(m);
}
