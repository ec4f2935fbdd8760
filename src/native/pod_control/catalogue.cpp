// WorkerSize and WorkerImage: read-only views of one worker size
// (CloudInstanceTypeDef) and one worker container image (InstanceTemplate).
// They keep the record itself and read it at every call.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

const char *const kSizeHeader = "name,cpu_cores,memory_gb,gpu_cores,default,auto_distributed";
const char *const kImageHeader =
    "url,name,image_id,service_type,order,version,min_client_v,recommended_client_v,description";

nb::object size_record(nb::handle self) { return nb::getattr(self, KIT_NAME("_instance_type")); }
nb::object image_record(nb::handle self) { return nb::getattr(self, KIT_NAME("_instance_template")); }

// A record's text field as it is; another type is the reader's type error.
nb::object text_field(nb::handle value, const char *property) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return nb::borrow(value);
    PyErr_Format(PyExc_TypeError, "%s must be str or None, not %s", property, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

template <const char *Field, const char *Property>
nb::object image_text(nb::handle self) {
    return text_field(nb::getattr(image_record(self), KIT_NAME(Field)), Property);
}

// Field and property names of the image's text properties.
constexpr char kId[] = "instance_template_id", kUrl[] = "WorkerImage.url";
constexpr char kName[] = "name", kNameP[] = "WorkerImage.name";
constexpr char kDesc[] = "description", kDescP[] = "WorkerImage.description";
constexpr char kVersion[] = "version", kVersionP[] = "WorkerImage.version";
constexpr char kMin[] = "min_app_version", kMinP[] = "WorkerImage.min_client_v";
constexpr char kRec[] = "rec_app_version", kRecP[] = "WorkerImage.recommended_client_v";
constexpr char kType[] = "service_type", kTypeP[] = "WorkerImage.service_type";

nb::object image_order(nb::handle self) {
    nb::object order = nb::getattr(image_record(self), KIT_NAME("order"));
    if (order.is_none() || (PyLong_Check(order.ptr()) && !PyBool_Check(order.ptr()))) return order;
    PyErr_Format(PyExc_TypeError, "WorkerImage.order must be int or None, not %s", Py_TYPE(order.ptr())->tp_name);
    throw nb::python_error();
}

nb::object image_id(nb::handle self) {
    nb::object url = nb::getattr(self, KIT_NAME("url"));
    return image_id_of(url, nb::getattr(self, KIT_NAME("logger")));
}

}  // namespace

void define_worker_size(nb::module_ &m) {
    kit::ClassBuilder c(m, "WorkerSize");
    c.doc("A worker size (instance type).");
    c.attr("logger", PC_GLOBAL("get_logger")(PC_GLOBAL("Log").attr("SDK")));
    c.def(
        "__init__",
        [](nb::handle self, nb::handle instance_type) { nb::setattr(self, KIT_NAME("_instance_type"), instance_type); },
        "self"_a, "instance_type"_a.none());
    c.def("get_csv_header", [](nb::handle) { return nb::str(kSizeHeader); }, "self"_a);
    c.def("__str__", [](nb::handle self) { return csv_row(self, kSizeHeader); }, "self"_a);
    c.def_prop_ro("name", [](nb::handle self) {
        return text_field(nb::getattr(size_record(self), KIT_NAME("instance_type")), "WorkerSize.name");
    });
    c.def_prop_ro("cpu_cores", [](nb::handle self) { return nb::getattr(size_record(self), KIT_NAME("cpu_cores")); });
    c.def_prop_ro("memory_gb", [](nb::handle self) { return nb::getattr(size_record(self), KIT_NAME("memory_gb")); });
    c.def_prop_ro("gpu_cores", [](nb::handle self) { return nb::getattr(size_record(self), KIT_NAME("gpu_cores")); });
    c.def_prop_ro("default", [](nb::handle self) { return nb::getattr(size_record(self), KIT_NAME("default")); });
    c.def_prop_ro("auto_distributed",
                  [](nb::handle self) { return nb::getattr(size_record(self), KIT_NAME("distributed")); });
    c.def("__repr__", [](nb::handle self) { return csv_listing(self, "WorkerSize"); }, "self"_a);
    c.doc("get_csv_header", "The header line of the worker size's CSV form.");
    c.doc("name", "The size's name (its instance type).");
    c.doc("cpu_cores", "The number of CPU cores of a worker of this size.");
    c.doc("memory_gb", "The memory of a worker of this size, in GB.");
    c.doc("gpu_cores", "The number of GPUs of a worker of this size.");
    c.doc("default", "Whether this is the region's default worker size.");
    c.doc("auto_distributed", "Whether a worker of this size is set up for distributed jobs.");
    c.types("__init__", {{"instance_type", "CloudInstanceTypeDef"}});
    c.types("get_csv_header", {{"return", "str"}});
    c.types("name", {{"return", "str | None"}});
    for (const char *name : {"cpu_cores", "memory_gb", "gpu_cores"}) c.types(name, {{"return", "float"}});
    c.types("default", {{"return", "bool"}});
    c.types("auto_distributed", {{"return", "bool"}});
    c.finish();
}

void define_worker_image(nb::module_ &m) {
    kit::ClassBuilder c(m, "WorkerImage");
    c.doc("A worker image.");
    c.attr("logger", PC_GLOBAL("get_logger")(PC_GLOBAL("Log").attr("SDK")));
    c.def(
        "__init__",
        [](nb::handle self, nb::handle instance_template) {
            nb::setattr(self, KIT_NAME("_instance_template"), instance_template);
        },
        "self"_a, "instance_template"_a.none());
    c.def("get_csv_header", [](nb::handle) { return nb::str(kImageHeader); }, "self"_a);
    c.def("__str__", [](nb::handle self) { return csv_row(self, kImageHeader, true); }, "self"_a);
    c.def_prop_ro("url", &image_text<kId, kUrl>);
    c.def_prop_ro("image_id", &image_id);
    c.def_prop_ro("name", &image_text<kName, kNameP>);
    c.def_prop_ro("description", &image_text<kDesc, kDescP>);
    c.def_prop_ro("order", &image_order);
    c.def_prop_ro("version", &image_text<kVersion, kVersionP>);
    c.def_prop_ro("min_client_v", &image_text<kMin, kMinP>);
    c.def_prop_ro("recommended_client_v", &image_text<kRec, kRecP>);
    c.def_prop_ro("service_type", &image_text<kType, kTypeP>);
    c.def("__repr__", [](nb::handle self) { return csv_listing(self, "WorkerImage"); }, "self"_a);
    c.doc("get_csv_header", "The header line of the worker image's CSV form.");
    c.types("__init__", {{"instance_template", "InstanceTemplate"}});
    c.types("get_csv_header", {{"return", "str"}});
    for (const char *name : {"url", "image_id", "name", "description", "version", "min_client_v", "recommended_client_v",
                             "service_type"})
        c.types(name, {{"return", "str | None"}});
    c.types("order", {{"return", "int | None"}});
    c.doc("url", "The image's address (its template identifier).");
    c.doc("image_id", "The image's identifier, taken from its address.");
    c.doc("name", "The image's display name.");
    c.doc("description", "The image's description.");
    c.doc("order", "The image's position in the region's image list.");
    c.doc("version", "The image's version.");
    c.doc("min_client_v", "The oldest client version that works with this image.");
    c.doc("recommended_client_v", "The client version recommended for this image.");
    c.doc("service_type", "The kind of service the image runs (a worker or a workspace).");
    c.finish();
}

}  // namespace kvt::pod_control
