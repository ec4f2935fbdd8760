// What the units of the worker process share: texts, the process's worksheet
// manager and socket client, requests through the worker API manager, steps
// and the checks of declared results.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

kit::Globals g_names;

nb::object cat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), kit::str(p).ptr());
        if (!r) throw nb::python_error();
        out = nb::steal(r);
    }
    return out;
}

void log(nb::handle self, const char *level, nb::handle text) { get(self, KIT_NAME("logger")).attr(level)(text); }

void log(nb::handle self, const char *level, const char *text) { log(self, level, nb::str(text)); }

nb::object desk(nb::handle self) {
    nb::object d = get(self, KIT_NAME("foliodesk"));
    kit::check(!d.is_none());
    return d;
}

nb::object folio_of(nb::handle self) { return get(desk(self), KIT_NAME("folio")); }

nb::object socket_caller_of(nb::handle self) { return get(desk(self), KIT_NAME("socket_caller")); }

nb::object send(nb::handle self, const char *op, nb::handle request) {
    nb::object caller = socket_caller_of(self);
    return JH_GLOBAL("endpoint_broker_glbl").attr(op)("socket_caller"_a = caller, "request"_a = request);
}

nb::object step_type(const char *name) { return JH_GLOBAL("StepType").attr(name); }

nb::object step_param(const char *name) { return JH_GLOBAL("StepParam").attr(name); }

nb::object make_step(const char *type_name, nb::handle params) {
    return JH_GLOBAL("Step")(step_type(type_name), params);
}

bool succeeded(nb::handle result) { return kit::truthy(get(result, KIT_NAME("success"))); }

void raise_result(const char *prefix, nb::handle result) {
    kit::raise(PyExc_SystemError,
               cat({nb::str(prefix), get(result, KIT_NAME("msg")), nb::str(" "), get(result, KIT_NAME("details"))}));
}

nb::object code_block(nb::handle text) {
    nb::object raw = nb::steal(PyUnicode_AsUTF8String(text.ptr()));
    if (!raw.is_valid()) throw nb::python_error();
    return JH_GLOBAL("base64").attr("b64encode")(raw).attr("decode")("utf-8");
}

namespace {

[[noreturn]] void raise_result_type(const char *op, const char *expected, nb::handle value, bool none_ok) {
    PyErr_Format(PyExc_TypeError, "%s must return %s%s, not %s", op, expected, none_ok ? " or None" : "",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

}  // namespace

nb::handle returned_str(nb::handle value, const char *op, bool none_ok) {
    if (!PyUnicode_CheckExact(value.ptr()) && !(none_ok && value.is_none()))
        raise_result_type(op, "str", value, none_ok);
    return value;
}

nb::handle returned_int(nb::handle value, const char *op, bool none_ok) {
    if (!PyLong_CheckExact(value.ptr()) && !(none_ok && value.is_none())) raise_result_type(op, "int", value, none_ok);
    return value;
}

void print_line(nb::handle text) { kit::import_attr("builtins", "print")(text); }

nb::object required(nb::handle obj, nb::handle name) {
    nb::object value = get(obj, name);
    kit::check(!value.is_none());
    return value;
}

void clear_prediction_tokens(nb::handle step_list) {
    nb::object predict = step_type("PREDICT_API"), token = step_param("PREDICT_API_TOKEN");
    for (nb::handle step : step_list) {
        if (!eq(get(step, KIT_NAME("step_type")), predict)) continue;
        nb::object params = get(step, KIT_NAME("step_params"));
        int has = PyDict_Check(params.ptr()) ? PyDict_Contains(params.ptr(), token.ptr()) : 0;
        if (has < 0) throw nb::python_error();
        if (has) params[token] = nb::none();
    }
}

}  // namespace kvt::job_host
