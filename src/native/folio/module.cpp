/*
 * Builds the korvantacore.folio extension module and holds the small lookups that the other folio
 * sources share. Initialisation first copies the collaborators from their home modules into this
 * module's attributes, then defines the activity, column and worksheet types. That order matters:
 * define_worksheet reads Step, ConnConf and EngConf back through module_attr while it declares its
 * annotations.
 */
#include "native/folio/folio.h"

namespace kvt::folio {

nb::object module_attr(const char *name) { return kit::import("korvantacore.folio").attr(name); }

PyObject *steps_member(const char *cls, const char *name) {
    // release() gives up the owned reference without dropping it, so the pointer that
    // FOLIO_STEPS_MEMBER caches in a static stays valid.
    return nb::getattr(kit::import_attr("korvantacore.steps", cls), name).release().ptr();
}

bool contains(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

namespace {

void define_imports(nb::module_ &m) {
    m.attr("KvtDeserializer") = kit::import_attr("korvantacore.base_terms", "KvtDeserializer");
    m.attr("DataFrameUtil") = kit::import_attr("korvantacore.compute_backends", "DataFrameUtil");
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
    m.doc() = "The worksheet model: a data tab's frame, steps, column statistics and activity log, and their "
              "JSON form.";
    using namespace kvt::folio;
    define_imports(m);
    define_activity(m);
    define_columns(m);
    define_worksheet(m);
}
