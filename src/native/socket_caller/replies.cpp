// Request operations that turn a worker's reply into a typed record, a data
// frame, an OPResult or a text, and the system statistics refresh.
#include "native/socket_caller/socket_caller.h"
#include "kit/values.h"

namespace kvt::socket_caller {

namespace {

// Inside a catch block: the exception in flight, or a rethrow when it lies
// outside the Exception family (SystemExit, KeyboardInterrupt).
nb::object caught_exception() {
    nb::object exc = kit::exception_in_flight();
    int r = PyObject_IsInstance(exc.ptr(), PyExc_Exception);
    if (r < 0) throw nb::python_error();
    if (!r) throw;
    return exc;
}

nb::object exc_type_name(nb::handle exc) { return exc.type().attr("__name__"); }

nb::object error_result(nb::handle exc, nb::handle msg) {
    kit::HandledException handled(exc);
    return op_result_cls()("error"_a = true, "msg"_a = msg, "details"_a = ex_details(exc));
}

nb::object exchange(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                    nb::handle retry_connecting = nb::handle(Py_True), Deadline *deadline = nullptr) {
    return exchange_within(self, request, reconnect, compress, Py_False, Py_False, retry_connecting, deadline);
}

bool empty_body(nb::handle body) {
    if (body.is_none()) return true;
    Py_ssize_t n = PyObject_Length(body.ptr());
    if (n < 0) throw nb::python_error();
    return n == 0;
}

nb::object item(nb::handle obj, const char *key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), nb::str(key).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool has_key(nb::handle mapping, nb::handle key) {
    int r = PyDict_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object empty_response(nb::handle op_result) {
    return kit::import("korvantacore.wire_base").attr("EmptyResponse")("op_result"_a = op_result);
}

nb::object read_typed_reply(nb::handle self, nb::handle request, nb::handle body) {
    if (!PyUnicode_Check(body.ptr())) kit::raise(PyExc_TypeError, "Expecting none or a string response object");
    nb::object parsed = kit::import("json").attr("loads")(body);
    nb::object meta = item(parsed, "meta");
    nb::object meta_type = item(meta, "meta_type");
    if (!PyUnicode_Check(meta_type.ptr()) || PyUnicode_CompareWithASCIIString(meta_type.ptr(), "Response") != 0)
        kit::raise(PyExc_ValueError, "Did not receive an KVT response json");
    nb::object name = nb::str(item(meta, "meta_name"));
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) kit::raise(PyExc_ValueError, "Could not locate Response name");
    nb::object record = create_response_obj(name, parsed);
    if (!skip_logging(request)) log_debug(self, kit::concat({nb::str("Returning "), nb::getattr(record.type(), "__name__")}));
    return record;
}

}  // namespace

nb::object create_response_obj(nb::handle name, nb::handle response_dict) {
    kit::require_str(name, "kvt_response_name");
    kit::require_dict(response_dict, "kvt_response_dict");
    nb::object class_name = kit::concat({name, nb::str("Response")});
    nb::object cls = kit::import("korvantacore.wire_types").attr(class_name);
    // The worker names the record: only reply records may be built from it.
    nb::object base = kit::import("korvantacore.wire_base").attr("KVTResponse");
    int is_record = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), base.ptr()) : 0;
    if (is_record < 0) throw nb::python_error();
    if (!is_record) {
        PyErr_Format(PyExc_TypeError, "%U is not a worker response record", class_name.ptr());
        throw nb::python_error();
    }
    return cls.attr("model_validate")(response_dict);
}

nb::object api_get_response(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                            nb::handle compress) {
    return get_response_within(self, request, reconnect, auto_shutdown, compress, nullptr);
}

nb::object get_response_within(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                               nb::handle compress, Deadline *deadline) {
    RequestLock held(self);
    nb::object record, result;
    try {
        nb::tuple t = nb::borrow<nb::tuple>(exchange(self, request, reconnect, compress, Py_True, deadline));
        result = t[2];
        nb::object body = t[0];
        t = nb::tuple();
        if (empty_body(body)) {
            record = empty_response(result);
        } else {
            record = read_typed_reply(self, request, body);
            nb::setattr(record, KIT_NAME("op_result"), result);
        }
    } catch (...) {
        nb::object exc = caught_exception();
        nb::object msg = kit::concat({nb::str("Could not run "), nb::getattr(request, KIT_NAME("name")),
                              nb::str(" API to get response. Error: "), nb::str(exc)});
        result = error_result(exc, msg);
        record = empty_response(result);
    }
    if (kit::truthy(auto_shutdown)) disconnect(self);
    if (!skip_logging(request)) verbose_log_op_result(self, result);
    return record;
}

nb::object api_get_op_result(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                             nb::handle compress, nb::handle retry_connecting) {
    RequestLock held(self);
    nb::object result;
    try {
        result = nb::borrow<nb::tuple>(exchange(self, request, reconnect, compress, retry_connecting))[2];
    } catch (...) {
        nb::object exc = caught_exception();
        nb::object msg = kit::concat({nb::str("Could not run "), nb::getattr(request, KIT_NAME("name")), nb::str(" API ("),
                              exc_type_name(exc), nb::str(")")});
        result = error_result(exc, msg);
    }
    if (kit::truthy(auto_shutdown)) disconnect(self);
    if (!skip_logging(request)) verbose_log_op_result(self, result);
    return result;
}

nb::object api_get_str(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                       nb::handle compress) {
    RequestLock held(self);
    nb::object body, result;
    try {
        nb::tuple t = nb::borrow<nb::tuple>(exchange(self, request, reconnect, compress));
        body = t[0];
        result = t[2];
    } catch (...) {
        nb::object exc = caught_exception();
        body = nb::none();
        nb::object msg = kit::concat({nb::str("Could not run "), nb::getattr(request, KIT_NAME("name")),
                              nb::str(" API to receive string. Error: "), nb::str(exc)});
        result = error_result(exc, msg);
    }
    if (kit::truthy(auto_shutdown)) disconnect(self);
    verbose_log_op_result(self, result);
    return nb::make_tuple(body, result);
}

nb::object api_get_df(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                      nb::handle compress) {
    RequestLock held(self);
    nb::object df_meta = nb::none(), df = nb::none(), result;
    try {
        nb::tuple t = nb::borrow<nb::tuple>(exchange(self, request, reconnect, compress));
        nb::object body = t[0], custom = t[1];
        result = t[2];
        t = nb::tuple();
        nb::object footer = api_footer();
        nb::object dtype = nb::none(), dates = nb::none();
        nb::object meta_key = footer.attr("DF_META"), dtype_key = footer.attr("DF_DTYPE");
        if (!custom.is_none() && has_key(custom, meta_key)) {
            nb::object meta = custom[meta_key];
            kit::require_dict(meta, "DF_META", true);
            df_meta = meta;
            if (meta.is_none()) kit::raise(PyExc_ValueError, "");
        }
        if (!df_meta.is_none() && has_key(df_meta, dtype_key)) {
            nb::object types = df_meta[dtype_key];
            kit::require_dict(types, "DF_DTYPE", true);
            if (!types.is_none()) {
                nb::tuple split = nb::borrow<nb::tuple>(
                    kit::import("korvantacore.compute_backends").attr("DataFrameUtil").attr("split_dates")(types));
                dtype = split[0];
                dates = split[1];
            }
        }
        if (!empty_body(body)) {
            if (!PyUnicode_Check(body.ptr()))
                kit::raise(PyExc_TypeError, "Expecting none, or a csv string response object");
            nb::object text = body;
            body = nb::none();
            nb::object read_csv = kit::import("pandas").attr("read_csv");
            nb::object string_io = kit::import("io").attr("StringIO");
            df = read_csv(string_io(text), "dtype"_a = dtype,
                          "parse_dates"_a = dates.is_none() ? nb::object(nb::bool_(false)) : dates);
            // integer columns with a blank, read exactly where float64 would change a digit
            df = kit::exact_integers(df, [&](nb::handle positions) {
                return read_csv(string_io(text), "usecols"_a = positions, "dtype"_a = "object");
            });
        }
    } catch (...) {
        nb::object exc = caught_exception();
        df = nb::none();
        nb::object msg = kit::concat({nb::str("Could not run "), nb::getattr(request, KIT_NAME("name")),
                              nb::str(" API to receive df. Error: "), nb::str(exc)});
        result = error_result(exc, msg);
    }
    if (kit::truthy(auto_shutdown)) disconnect(self);
    verbose_log_op_result(self, result);
    return nb::make_tuple(df, df_meta, result);
}

nb::object refresh_system_stat(nb::handle self) {
    nb::object types = kit::import("korvantacore.wire_types");
    nb::object response = api_get_response(self, types.attr("GetSystemStatRequest")(), Py_True, Py_True, nb::none());
    nb::object result = nb::getattr(response, KIT_NAME("op_result"));
    kit::check(!result.is_none());
    nb::object node = nb::getattr(self, KIT_NAME("node"));
    if (!kit::truthy(result.attr("success"))) {
        nb::setattr(node, KIT_NAME("system_stat"), nb::none());
        return result;
    }
    int is_stat = PyObject_IsInstance(response.ptr(), types.attr("GetSystemStatResponse").ptr());
    if (is_stat < 0) throw nb::python_error();
    if (!is_stat) return result;

    nb::object stat = nb::getattr(response, KIT_NAME("system_stat"));
    nb::object lock = nb::getattr(self, KIT_NAME("refresh_system_stat_lock"));
    if (!kit::truthy(lock.attr("acquire")("timeout"_a = core_def("LOCK_DEFAULT_TIMEOUT_SEC"))))
        kit::raise(PyExc_TimeoutError, nb::none());
    try {
        nb::setattr(node, KIT_NAME("system_stat"), stat);
        nb::setattr(node, KIT_NAME("version"), nb::getattr(response, KIT_NAME("node_version")));
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    log_debug(self, kit::concat({nb::str("Refreshed Worker system stat. Worker : "), nb::str(nb::getattr(node, "name")),
                         nb::str(" system_stat : "), nb::str(stat)}));
    return result;
}

}  // namespace kvt::socket_caller
