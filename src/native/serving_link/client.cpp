// ModelHostClient: the constructor, the two request header sets, the model
// identity a model host sends in its reply headers, and the class with its
// operations in their order (upload and configuration read have units of
// their own).
#include "native/serving_link/serving_link.h"

namespace kvt::serving_link {

namespace {

void client_init(nb::handle self) {
    nb::setattr(self, KIT_NAME("model_host_url_resolver"), SL_GLOBAL("ModelHostUrlResolver")());
    nb::setattr(self, KIT_NAME("error_converter"), SL_GLOBAL("ApiErrorConverter")());
}

nb::object get_header_dict(nb::handle token) { return kit::bearer_header(token); }

nb::object get_in_cluster_header_dict(nb::handle token, nb::handle model_id, nb::handle prefix, nb::handle version) {
    kit::require_str(token, "token");
    kit::require_int(model_id, "model_id");
    kit::require_str(prefix, "prefix");
    kit::require_str(version, "version");
    nb::dict headers = kit::bearer_header(token);
    headers[KIT_NAME("x-kvt-model-id")] = nb::str(model_id);
    headers[KIT_NAME("x-kvt-model-version")] = version;
    headers[KIT_NAME("x-kvt-model-prefix")] = prefix;
    return headers;
}

// A header's integer: decimal digits with an optional sign, white space
// around them ignored. Anything else is a ValueError, as int() words it.
nb::object header_int(nb::handle value) {
    nb::object text = nb::borrow(value).attr("strip")();
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    Py_ssize_t i = (n > 0 && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool ok = i < n;
    for (Py_ssize_t j = i; j < n && ok; ++j) ok = s[j] >= '0' && s[j] <= '9';
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "invalid literal for int() with base 10: %R", value.ptr());
        throw nb::python_error();
    }
    PyObject *r = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

struct HeaderField {
    const char *header;
    const char *field;
    bool integer;
};

// The reply headers of a model host, in the order they are read.
const HeaderField kHeaderFields[] = {
    {"x-kvt-model-id", "model_id", true},
    {"x-kvt-model-version", "model_version", false},
    {"x-kvt-deployment-key", "model_deployment_key", false},
    {"x-kvt-pod-name", "pod_name", false},
    {"x-kvt-model-prefix", "model_prefix", false},
    {"x-kvt-model-name", "model_name", false},
    {"x-kvt-model-weight", "traffic_weight", true},
    {"x-kvt-auth-detail", "auth_detail", false},
    {"x-kvt-extra-config", "extra_config", false},
};

nb::object get_model_api_header_meta(nb::handle self, nb::handle response_headers) {
    nb::object meta = SL_GLOBAL("ModelAPIHeaderMeta")();
    if (response_headers.is_none()) return meta;
    try {
        for (const HeaderField &f : kHeaderFields) {
            nb::object name = nb::str(f.header);
            int present = PySequence_Contains(response_headers.ptr(), name.ptr());
            if (present < 0) throw nb::python_error();
            if (!present) continue;
            PyObject *raw = PyObject_GetItem(response_headers.ptr(), name.ptr());
            if (!raw) throw nb::python_error();
            nb::object value = nb::steal(raw);
            nb::setattr(meta, f.field, f.integer ? header_int(value) : nb::str(value));
        }
    } catch (...) {
        // Fields read so far stay; the rest keep their defaults.
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger_of(self), "error", KIT_NAME("Could not parse model api headers"), exc);
    }
    return meta;
}

}  // namespace

void define_model_host_client(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelHostClient");
    c.attr("__doc__", nb::str("The HTTP client of a model host: uploads a model version's files and reads a "
                              "deployed model's configuration and identity."));
    c.attr("logger", SL_GLOBAL("get_logger")(SL_GLOBAL("Log").attr("CORE")));
    c.def("__init__", &client_init, "self"_a);
    c.def_static("_get_header_dict", &get_header_dict, "token"_a.none(), "{\"Authorization\": \"Bearer <token>\"}.");
    c.def_static("_get_in_cluster_header_dict", &get_in_cluster_header_dict, "token"_a.none(), "model_id"_a.none(),
                 "prefix"_a.none(), "version"_a.none(),
                 "The bearer header and the model's id, version and prefix, for uploads to the in-cluster service.");
    c.def("upload_model_files", &upload_model_files, "self"_a, "host_url"_a.none(), "deployment_key"_a.none(),
          "token"_a.none(), "prefix"_a.none(), "model_id"_a.none(), "model_name"_a.none(), "version"_a.none(),
          "model_dir"_a.none(),
          "Uploads the standard model files of `model_dir` as a new version; (metadata address or None, "
          "OPResult). Retries while the host answers 404.");
    c.def("get_model_api_header_meta", &get_model_api_header_meta, "self"_a,
          "response_headers"_a.none() = nb::none(),
          "The model identity (ModelAPIHeaderMeta) read from a model host's x-kvt-* reply headers.");
    c.def("get_model_config", &get_model_config, "self"_a, "host_url"_a.none(), "token"_a.none(),
          "model_api_url"_a.none() = nb::none(), "prefix"_a.none() = nb::none(), "model_name"_a.none() = nb::none(),
          "version_info"_a.none() = nb::none(),
          "(header metadata, ModelConfig or None, OPResult) of a deployed model version, from its API "
          "address or from host, prefix, name and version.");
    c.types("_get_header_dict", {{"token", "str"}});
    c.types("_get_in_cluster_header_dict", {{"token", "str"}, {"model_id", "int"}, {"prefix", "str"}, {"version", "str"}});
    c.types("upload_model_files", {{"host_url", "str"},
                                   {"deployment_key", "str"},
                                   {"token", "str"},
                                   {"prefix", "str"},
                                   {"model_id", "int"},
                                   {"model_name", "str"},
                                   {"version", "str"},
                                   {"model_dir", "str"},
                                   {"return", "tuple[str | None, OPResult]"}});
    c.types("get_model_api_header_meta", {{"response_headers", "Mapping[str, str] | None"}, {"return", "ModelAPIHeaderMeta"}});
    c.types("get_model_config", {{"host_url", "str"},
                                 {"token", "str"},
                                 {"model_api_url", "str | None"},
                                 {"prefix", "str | None"},
                                 {"model_name", "str | None"},
                                 {"version_info", "ModelVersionInfo | None"},
                                 {"return", "tuple[ModelAPIHeaderMeta, ModelConfig | None, OPResult]"}});
    c.finish();
}

}  // namespace kvt::serving_link
