// ActivityType and ActivityState, text enumerations that classify a line of a
// worksheet's activity log, and ActivityLog, one such line.
#include "native/folio/folio.h"

namespace kvt::folio {

namespace {

PyObject *g_log_cls = nullptr;
PyObject *g_state_cls = nullptr;
PyObject *g_type_cls = nullptr;
PyObject *g_warning = nullptr;
PyObject *g_sys_log = nullptr;
PyObject *g_comment = nullptr;

PyObject *member(PyObject *cls, const char *name) { return nb::getattr(nb::handle(cls), name).release().ptr(); }

bool equals(nb::handle a, PyObject *b) {
    int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object member_str(nb::handle self) {
    PyObject *r = PyObject_CallMethodNoArgs(nb::getattr(self, KIT_NAME("value")).ptr(), KIT_NAME("upper").ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A (str, Enum) class whose members' values are their names.
PyObject *text_enum(nb::module_ &m, const char *name, const char *doc, std::initializer_list<const char *> members) {
    kit::ClassBuilder c(m, name, {(PyObject *)&PyUnicode_Type, kit::import_attr("enum", "Enum")});
    c.doc(doc);
    for (const char *member_name : members) c.attr(member_name, nb::str(member_name));
    c.from_value();
    c.doc("from_value", "The member whose value matches `value` (or its value), ignoring case.\n\nRaises ValueError when no member matches.");
    c.types("from_value", {{"value", "str"}, {"return", name}});
    c.def("__str__", &member_str, "self"_a);
    c.types("__str__", {{"return", "str"}});
    return c.finish().release().ptr();
}

void log_init(nb::handle self, nb::handle activity_state, nb::handle activity_text, nb::handle activity_type,
              nb::handle username, nb::args, nb::kwargs) {
    kit::require_str(activity_text, "activity_text", true);
    kit::require_str(username, "username", true);
    static PyObject *now = nb::getattr(kit::import_attr("datetime", "datetime"), "now").release().ptr();
    nb::setattr(self, KIT_NAME("log_time"), nb::handle(now)());
    nb::setattr(self, KIT_NAME("activity_state"), activity_state.is_none() ? nb::handle(g_warning) : activity_state);
    nb::setattr(self, KIT_NAME("activity_text"), activity_text);
    nb::setattr(self, KIT_NAME("activity_type"), activity_type);
    nb::setattr(self, KIT_NAME("activity_username"), username);
}

nb::object log_create_from_dict(nb::handle activity_log_dict) {
    kit::require_dict(activity_log_dict, "activity_log_dict");
    nb::object line = nb::handle(g_log_cls)();
    nb::object deserialize = module_attr("KvtDeserializer").attr("deserialize");
    nb::handle d = activity_log_dict;
    deserialize(line, d, KIT_NAME("log_time"), "is_date"_a = true);
    deserialize(line, d, KIT_NAME("activity_state"), "enum_class"_a = nb::handle(g_state_cls));
    deserialize(line, d, KIT_NAME("activity_text"));
    deserialize(line, d, KIT_NAME("activity_type"), "enum_class"_a = nb::handle(g_type_cls));
    deserialize(line, d, KIT_NAME("activity_username"));
    return line;
}

bool belongs_to(nb::handle self, nb::handle username) {
    kit::require_str(username, "username");
    return equals(nb::getattr(self, KIT_NAME("activity_username")), username.ptr());
}

bool is_comment(nb::handle self) { return equals(nb::getattr(self, KIT_NAME("activity_type")), g_comment); }

bool is_sys_log(nb::handle self) { return equals(nb::getattr(self, KIT_NAME("activity_type")), g_sys_log); }

}  // namespace

void define_activity(nb::module_ &m) {
    g_type_cls = text_enum(m, "ActivityType", "The kind of an activity log entry: a system log line or a user comment.", {"SYS_LOG", "COMMENT"});
    g_state_cls = text_enum(m, "ActivityState", "The outcome of an activity log entry: in progress, successful, warning or error.", {"IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"});
    g_sys_log = member(g_type_cls, "SYS_LOG");
    g_comment = member(g_type_cls, "COMMENT");
    g_warning = member(g_state_cls, "WARNING");

    kit::ClassBuilder c(m, "ActivityLog");
    c.doc("One entry of a worksheet's activity log.");
    c.def("__init__", &log_init, "self"_a, "activity_state"_a.none() = nb::handle(member(g_state_cls, "SUCCESSFUL")),
          "activity_text"_a.none() = nb::none(), "activity_type"_a.none() = nb::handle(g_sys_log),
          "username"_a.none() = nb::none(), "args"_a, "kwargs"_a);
    c.def_static("create_from_dict", &log_create_from_dict, "activity_log_dict"_a.none());
    c.def("belongs_to", &belongs_to, "self"_a, "username"_a.none());
    c.def_prop_ro("is_comment", &is_comment);
    c.def_prop_ro("is_sys_log", &is_sys_log);
    c.doc("create_from_dict", "An ActivityLog rebuilt from its dictionary form `activity_log_dict`.");
    c.doc("belongs_to", "Whether the entry was written by `username`.");
    c.doc("is_comment", "Whether the entry is a user comment.");
    c.doc("is_sys_log", "Whether the entry is a system log line.");
    c.fields({{"log_time", "datetime.datetime"},
              {"activity_state", "ActivityState"},
              {"activity_text", "str | None"},
              {"activity_type", "ActivityType | None"},
              {"activity_username", "str | None"}});
    c.types("__init__", {{"activity_text", "str | None"}, {"username", "str | None"}, {"return", "None"}});
    c.types("create_from_dict", {{"activity_log_dict", "dict[str, Any]"}, {"return", "ActivityLog"}});
    c.types("belongs_to", {{"username", "str"}, {"return", "bool"}});
    c.types("is_comment", {{"return", "bool"}});
    c.types("is_sys_log", {{"return", "bool"}});
    g_log_cls = c.finish().release().ptr();
}

}  // namespace kvt::folio
