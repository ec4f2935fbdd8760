// AppHostClient: the constructor, the bearer header set, the read of an
// app's metadata from its API address, and the class with its operations in
// their order (the upload has a unit of its own).
#include "native/applet_uplink/applet_uplink.h"

namespace kvt::applet_uplink {

namespace {

// Seconds an app host has to accept a metadata read and to send each piece of its reply.
constexpr int kMetaTimeoutSec = 5;

void client_init(nb::handle self) {
    nb::setattr(self, KIT_NAME("app_host_url_resolver"), AU_GLOBAL("AppHostUrlResolver")());
    nb::setattr(self, KIT_NAME("error_converter"), AU_GLOBAL("ApiErrorConverter")());
}

nb::object get_header_dict(nb::handle token) { return kit::bearer_header(token); }

// The address with the metadata query: appended after "?", or after "&" to
// an address that holds a query already.
nb::object with_meta_query(nb::handle api_url) {
    nb::object url = nb::borrow(api_url);
    for (const char *end : {"?kvt_sys_task=meta", "&kvt_sys_task=meta"})
        if (kit::truthy(url.attr("endswith")(end))) return url;
    if (kit::truthy(url.attr("endswith")("?")) || kit::truthy(url.attr("endswith")("&")))
        return kit::concat({url, KIT_NAME("kvt_sys_task=meta")});
    int has_query = PySequence_Contains(url.ptr(), KIT_NAME("?").ptr());
    if (has_query < 0) throw nb::python_error();
    return kit::concat({url, has_query ? KIT_NAME("&kvt_sys_task=meta") : KIT_NAME("?kvt_sys_task=meta")});
}

nb::object read_app_config(nb::handle self, nb::handle url) {
    nb::tuple settings = proxy_settings();
    nb::object response = AU_GLOBAL("requests").attr("get")(url, "proxies"_a = settings[0], "verify"_a = settings[1],
                                                           "timeout"_a = kMetaTimeoutSec);
    nb::object header_dict = nb::getattr(response, "headers");
    if (kit::failed_status(response)) {
        nb::object msg = kit::concat({KIT_NAME("Could not read app metadata for "), url});
        nb::object result =
            nb::getattr(self, KIT_NAME("error_converter")).attr("get_exception_op_result")(response, "msg"_a = msg);
        return nb::make_tuple(header_dict, nb::none(), result);
    }
    nb::object meta = response.attr("json")();
    if (!meta.is_none() && !PyDict_Check(meta.ptr()))
        PyErr_Format(PyExc_ValueError, "The app metadata is not a JSON object but %s", Py_TYPE(meta.ptr())->tp_name);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::make_tuple(header_dict, meta, AU_GLOBAL("OPResult")("success"_a = true));
}

nb::object get_app_config(nb::handle self, nb::handle api_url) {
    kit::require_str(api_url, "api_url");
    kit::check(nb::len(api_url) > 0, KIT_NAME("Must provide API url"));
    nb::object url = nb::borrow(api_url);
    try {
        url = with_meta_query(api_url);
        return read_app_config(self, url);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        int api = PySequence_Contains(url.ptr(), KIT_NAME("/api/").ptr());
        if (api < 0) throw nb::python_error();
        nb::handle hint = api ? KIT_NAME("")
                              : KIT_NAME("Please make sure the url is for api (e.g. "
                                         "https://apps.example.com/my-prefix/my-app/api/) and not the url of the "
                                         "app only.");
        nb::object msg = kit::concat({KIT_NAME("Could not read metadata using api_url: "), url, KIT_NAME(". "), hint,
                                      KIT_NAME(". "), nb::str(exc)});
        kit::raise_from(PyExc_ConnectionError, msg, exc);
    }
}

}  // namespace

void define_app_host_client(nb::module_ &m) {
    kit::ClassBuilder c(m, "AppHostClient");
    c.attr("__doc__", nb::str("The HTTP client of an app host: uploads a new app version's files once it answers, "
                              "and reads an app's metadata."));
    c.attr("logger", AU_GLOBAL("get_logger")(AU_GLOBAL("Log").attr("CORE")));
    c.def("__init__", &client_init, "self"_a);
    c.def_static("_get_header_dict", &get_header_dict, "token"_a.none(), "{\"Authorization\": \"Bearer <token>\"}.");
    c.def("upload_app_files", &upload_app_files, "self"_a, "host_url"_a.none(), "token"_a.none(), "prefix"_a.none(),
          "app_id"_a.none(), "app_name"_a.none(), "version"_a.none(), "app_dir"_a.none(),
          "Waits until the new app version answers its pings, then uploads the files of `app_dir`; "
          "(AppHostUrlInfo or None, OPResult). Retries while the host answers 404.");
    c.def("_create_uploading_files_dict", &create_uploading_files_dict, "self"_a, "app_dir"_a.none(),
          "{relative path: path} of the files to upload: hidden entries, compiled files and notebook "
          "checkpoints left out.");
    c.def("get_app_config", &get_app_config, "self"_a, "api_url"_a.none(),
          "(reply headers, app metadata or None, OPResult) read from an app's API address; a connection "
          "failure raises ConnectionError.");
    c.types("_get_header_dict", {{"token", "str"}, {"return", "dict[str, str]"}});
    c.types("upload_app_files", {{"host_url", "str"},
                                 {"token", "str"},
                                 {"prefix", "str"},
                                 {"app_id", "int"},
                                 {"app_name", "str"},
                                 {"version", "str"},
                                 {"app_dir", "str"},
                                 {"return", "tuple[AppHostUrlInfo | None, OPResult]"}});
    c.types("_create_uploading_files_dict", {{"app_dir", "str"}});
    c.types("get_app_config",
            {{"api_url", "str"}, {"return", "tuple[CaseInsensitiveDict, dict[str, Any] | None, OPResult]"}});
    c.finish();
}

}  // namespace kvt::applet_uplink
