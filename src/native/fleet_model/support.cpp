// Module imports and the helpers shared by the units of fleet_model.
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

kit::Globals global;

void define_imports(nb::module_ &m) {
    m.attr("base64") = nb::module_::import_("base64");
    kit::from_import(m, "datetime", {"datetime"});
    m.attr("hashlib") = nb::module_::import_("hashlib");
    m.attr("threading") = nb::module_::import_("threading");
    kit::from_import(m, "abc", {"ABC"});
    kit::from_import(m, "enum", {"Enum"});
    kit::from_import(m, "typing", {"Optional", "cast", "Any"});
    kit::from_import(m, "uuid", {"uuid4", "UUID"});
    kit::from_import(m, "korvantacore.wire_base", {"WorkerFileConnConf", "ConnConf", "ConnConfFactory"});
    kit::from_import(m, "korvantacore.cluster_types", {"K8sConfig"});
    kit::from_import(m, "korvantacore.settings_model", {"DefinedConnectionConfiguration"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.trace_hub", {"LogManager"});
    kit::from_import(m, "korvantacore.grant_keeper", {"K8sTokenManager"});
    kit::from_import(m, "korvantacore.socket_frames", {"SysCmd"});
}

nb::object dict_item(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object str_result(nb::handle value, const char *what, bool none_ok) {
    if (PyUnicode_Check(value.ptr()) || (none_ok && value.is_none())) return nb::borrow(value);
    PyErr_Format(PyExc_TypeError, "%s must be str%s, not %s", what, none_ok ? " or None" : "",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

nb::object find_by_cloud_and_name(nb::handle items, nb::handle cloud, nb::handle name, nb::handle name_attr) {
    nb::object wanted_cloud = cloud.attr("upper")();
    nb::object wanted_name = name.attr("lower")();
    for (nb::handle item : items) {
        if (!nb::getattr(item, KIT_NAME("cloud")).attr("upper")().equal(wanted_cloud)) continue;
        if (nb::getattr(item, name_attr).attr("lower")().equal(wanted_name)) return nb::borrow(item);
    }
    PyErr_Format(PyExc_SystemError, "Could not find %U %U", cloud.ptr(), name.ptr());
    throw nb::python_error();
}

nb::object md5_hex(nb::handle text) {
    nb::object data = text.attr("encode")("utf-8");
    return kit::import("hashlib").attr("md5")(data).attr("hexdigest")();
}

nb::object uuid_text(nb::handle hex) { return nb::str(kit::import("uuid").attr("UUID")(hex)); }

void annotate(nb::handle fn, Annotations annotations) {
    nb::dict d;
    for (const auto &[name, type] : annotations) d[name] = nb::str(type);
    nb::setattr(fn, KIT_NAME("__annotations__"), d);
}

}  // namespace kvt::fleet_model
