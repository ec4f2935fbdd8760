// OPResultErrorCode and OPResult: the outcome record of every operation that
// talks to another service.
#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

namespace {

// The UNAUTHORIZED_OPERATION member, kept for the identity test of is_unauthorized.
PyObject *g_unauthorized = nullptr;
PyObject *g_result_cls = nullptr;

bool str_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool nonempty_str(nb::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

nb::object status_of(nb::handle self) { return nb::getattr(self, KIT_NAME("status")); }

void op_init(nb::handle self, nb::handle unknown, nb::handle success, nb::handle warning, nb::handle error,
             nb::handle still_working, nb::handle status, nb::handle msg, nb::handle details,
             nb::handle exc_info, nb::handle exc_msg_in_details_only, nb::handle error_code,
             nb::handle process_uuid, nb::handle user_error) {
    kit::require_str(status, "status", true);
    kit::require_str(msg, "msg", true);
    kit::require_str(details, "details", true);
    kit::require_str(process_uuid, "process_uuid", true);

    nb::setattr(self, KIT_NAME("process_uuid"), process_uuid);
    nb::setattr(self, KIT_NAME("user_error"), user_error);

    nb::object new_msg = nb::borrow(msg);
    nb::object new_details = nb::borrow(details);

    if (nonempty_str(status)) {
        static const char *words[] = {"success", "warning", "error", "still_working", "unknown"};
        bool known = false;
        for (const char *w : words)
            if (PyUnicode_CompareWithASCIIString(status.ptr(), w) == 0) known = true;
        kit::check(known);
        nb::setattr(self, KIT_NAME("status"), status);
    } else {
        bool s = kit::truthy(success), w = kit::truthy(warning), e = kit::truthy(error),
             sw = kit::truthy(still_working);
        if (kit::truthy(exc_info)) {
            e = true;
            PyObject *t, *v, *tb;
            PyErr_GetExcInfo(&t, &v, &tb);
            nb::object exc_value = nb::steal(v);
            Py_XDECREF(t);
            Py_XDECREF(tb);
            if (exc_value.is_valid() && !exc_value.is_none()) {
                nb::object text = nb::str("{} occurred: {}")
                                      .format(exc_value.type().attr("__name__"), nb::str(exc_value));
                bool keep_msg = kit::truthy(exc_msg_in_details_only) && nonempty_str(msg);
                if (!keep_msg)
                    new_msg = nonempty_str(msg) ? nb::object(nb::borrow(msg) + nb::str("\n\n") + text) : text;
                nb::object tb_text = kit::import("traceback").attr("format_exc")();
                nb::object head = nonempty_str(details) ? nb::object(nb::borrow(details) + nb::str("\n\n"))
                                                        : nb::object(nb::str(""));
                new_details = head + text + nb::str("\n\n") + tb_text;
            } else {
                kit::import("builtins").attr("print")(
                    "WARNING: OPResult is requested to read exception info via exc_info=True, "
                    "but there is no exception found.");
            }
        }
        nb::handle st;
        if (kit::truthy(unknown) || !(s || w || e || sw)) st = KIT_NAME("unknown");
        if (s) {
            st = KIT_NAME("success");
            kit::check(!w && !e && !sw);
        }
        if (!success.is_none() && !s && warning.is_none() && error.is_none() && still_working.is_none())
            e = true;
        if (w) {
            st = KIT_NAME("warning");
            kit::check(!s && !e && !sw);
        }
        if (e) {
            st = KIT_NAME("error");
            kit::check(!s && !w && !sw);
        }
        if (sw) {
            st = KIT_NAME("still_working");
            kit::check(!s && !w && !e);
        }
        nb::setattr(self, KIT_NAME("status"), st);
    }
    nb::setattr(self, KIT_NAME("msg"), new_msg);
    nb::setattr(self, KIT_NAME("details"), new_details);
    nb::setattr(self, KIT_NAME("error_code"), error_code);
}

nb::object op_to_json(nb::handle self) {
    return nb::getattr(kit::import("json"), KIT_NAME("dumps"))(nb::getattr(self, KIT_NAME("__dict__")));
}

nb::object op_from_json(nb::handle json_str) {
    kit::require_str(json_str, "json_str");
    nb::object parsed = nb::getattr(kit::import("json"), KIT_NAME("loads"))(json_str);
    nb::handle cls(g_result_cls);
    if (!PyDict_Check(parsed.ptr())) {
        PyErr_Format(PyExc_TypeError, "korvantacore.base_terms.OPResult() argument after ** must be a mapping, not %s",
                     Py_TYPE(parsed.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject *empty = PyTuple_New(0);
    PyObject *r = PyObject_Call(cls.ptr(), empty, parsed.ptr());
    Py_DECREF(empty);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool op_is(nb::handle self, nb::handle word) { return str_eq(status_of(self), word); }

void op_set(nb::handle self, nb::handle value, nb::handle if_true, nb::handle if_false) {
    nb::setattr(self, KIT_NAME("status"), kit::truthy(value) ? if_true : if_false);
}

nb::object op_msgs(nb::handle self) {
    nb::object msg = nb::getattr(self, KIT_NAME("msg"));
    nb::object details = nb::getattr(self, KIT_NAME("details"));
    if (kit::truthy(details)) return nb::str(msg) + nb::str("\nDetails: ") + nb::str(details);
    if (kit::truthy(msg)) {
        if (!PyUnicode_Check(msg.ptr()))
            PyErr_Format(PyExc_TypeError, "msgs: msg must be str, not %s", Py_TYPE(msg.ptr())->tp_name);
        if (PyErr_Occurred()) throw nb::python_error();
        return msg;
    }
    return nb::str("");
}

bool op_is_unauthorized(nb::handle self) {
    if (!op_is(self, KIT_NAME("error"))) return false;
    nb::object code = nb::getattr(self, KIT_NAME("error_code"));
    return !code.is_none() && code.ptr() == g_unauthorized;
}

nb::object op_str(nb::handle self) {
    nb::object msg = nb::getattr(self, KIT_NAME("msg"));
    nb::object details = nb::getattr(self, KIT_NAME("details"));
    nb::object text = nb::str("");
    if (kit::truthy(msg)) text = text + nb::str(": ") + msg;
    if (kit::truthy(details)) text = text + nb::str("\nDetails:\n") + details;
    return status_of(self).attr("upper")() + text;
}

// What help(), inspect and the stubs show of OPResult.
void describe_result(kit::ClassBuilder &c) {
    c.doc("The outcome of an operation: a status (\"unknown\", \"success\", \"warning\", \"error\" or\n"
          "\"still_working\"), a message, details and an error code.");
    c.fields({{"process_uuid", "str | None"},
              {"user_error", "bool"},
              {"status", "str"},
              {"msg", "str | None"},
              {"details", "str | None"},
              {"error_code", "OPResultErrorCode | str | None"}});
    c.types("__init__", {{"unknown", "bool | None"},
                         {"success", "bool | None"},
                         {"warning", "bool | None"},
                         {"error", "bool | None"},
                         {"still_working", "bool | None"},
                         {"status", "str | None"},
                         {"msg", "str | None"},
                         {"details", "str | None"},
                         {"exc_info", "bool | None"},
                         {"exc_msg_in_details_only", "bool"},
                         {"error_code", "OPResultErrorCode | None"},
                         {"process_uuid", "str | None"},
                         {"user_error", "bool"}});
    c.doc("__init__", "The status comes from `status` when given, else from the first flag set; with\n"
                      "`exc_info`, the exception being handled becomes an error's message and details.");
    c.types("to_json", {{"return", "str"}});
    c.doc("to_json", "The record as a JSON object of its fields.");
    c.types("from_json", {{"json_str", "str"}, {"return", "OPResult"}});
    c.doc("from_json", "A record rebuilt from its JSON text.");
    c.doc("success", "Whether the status is \"success\"; assigning sets \"success\" or \"error\".");
    c.doc("warning", "Whether the status is \"warning\"; assigning sets \"warning\" or \"success\".");
    c.doc("error", "Whether the status is \"error\"; assigning sets \"error\" or \"success\".");
    c.doc("still_working", "Whether the status is \"still_working\".");
    c.types("msgs", {{"return", "str"}});
    c.doc("msgs", "The message and the details as one text.");
    c.doc("is_unauthorized", "Whether this is an error for want of authorisation.");
    c.types("__str__", {{"return", "str"}});
}

}  // namespace

void define_results(nb::module_ &m) {
    kit::ClassBuilder codes(m, "OPResultErrorCode", {&PyUnicode_Type, kit::import("enum").attr("Enum")});
    codes.doc("Machine-readable error codes an OPResult may carry.");
    for (const char *name :
         {"OPT_IN_REQUIRED", "DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED", "SSO_ERROR", "UNKNOWN"})
        codes.attr(name, nb::str(name));
    nb::object code_cls = codes.finish();
    g_unauthorized = code_cls.attr("UNAUTHORIZED_OPERATION").inc_ref().ptr();

    kit::ClassBuilder c(m, "OPResult");
    c.def("__init__", &op_init, "self"_a, "unknown"_a.none() = nb::none(), "success"_a.none() = nb::none(),
          "warning"_a.none() = nb::none(), "error"_a.none() = nb::none(), "still_working"_a.none() = nb::none(),
          "status"_a.none() = nb::none(), "msg"_a.none() = nb::none(), "details"_a.none() = nb::none(),
          "exc_info"_a.none() = nb::none(), "exc_msg_in_details_only"_a.none() = false,
          "error_code"_a.none() = nb::none(), "process_uuid"_a.none() = nb::none(), "user_error"_a.none() = false);
    c.def("to_json", &op_to_json, "self"_a);
    c.def_static("from_json", &op_from_json, "json_str"_a.none());
    c.def_prop_rw(
        "success", [](nb::handle self) { return op_is(self, KIT_NAME("success")); },
        [](nb::handle self, nb::handle v) { op_set(self, v, KIT_NAME("success"), KIT_NAME("error")); });
    c.def_prop_rw(
        "warning", [](nb::handle self) { return op_is(self, KIT_NAME("warning")); },
        [](nb::handle self, nb::handle v) { op_set(self, v, KIT_NAME("warning"), KIT_NAME("success")); });
    c.def_prop_rw(
        "error", [](nb::handle self) { return op_is(self, KIT_NAME("error")); },
        [](nb::handle self, nb::handle v) { op_set(self, v, KIT_NAME("error"), KIT_NAME("success")); });
    c.def_prop_ro("still_working", [](nb::handle self) { return op_is(self, KIT_NAME("still_working")); });
    c.def_prop_ro("msgs", &op_msgs);
    c.def_prop_ro("is_unauthorized", &op_is_unauthorized);
    c.def("__str__", &op_str, "self"_a);
    describe_result(c);
    g_result_cls = c.finish().inc_ref().ptr();
}

}  // namespace kvt::base_terms
