// Connection: a read-only view of one DefinedConnection. Every property reads
// the wrapped connection at the moment it is asked (nothing is cached); the
// text forms are a one-line CSV row and a "column: value" line per column.
#include "native/source_link/source_link.h"

namespace kvt::source_link {

namespace {

// multi_line pairs these column names with row values by position, so the order here must match
// the order in which csv_row joins its values. The help text given to get_csv_header in
// define_view spells the same list out again and has to change with it.
constexpr const char *kCsvHeader = "name,conn_type,can_write,owner,uuid";
// Keys of connections read from a region's console begin with this folder.
constexpr const char *kConsoleFolder = "Connections/";

nb::object saved(nb::handle self) { return nb::getattr(self, KIT_NAME("saved_conn")); }

// Text or None, else a TypeError naming the kind of value found.
nb::object text_or_none(nb::handle value, const char *what) {
    kit::require_str(value, what, true);
    return nb::borrow(value);
}

nb::object replace(nb::handle text, nb::handle old, nb::handle repl) {
    // The count of -1 replaces all occurrences. PyUnicode_Replace returns a new reference, which
    // steal takes over without another increment.
    PyObject *r = PyUnicode_Replace(text.ptr(), old.ptr(), repl.ptr(), -1);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object split_commas(nb::handle text) {
    // Split keeps empty pieces, so "a,,b" gives three items. An empty conn_type therefore still
    // takes up its place in the row.
    PyObject *r = PyUnicode_Split(text.ptr(), KIT_NAME(",").ptr(), -1);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void init(nb::handle self, nb::handle saved_conn) { nb::setattr(self, KIT_NAME("saved_conn"), saved_conn); }

nb::object uuid(nb::handle self) { return text_or_none(nb::getattr(saved(self), KIT_NAME("uuid")), "uuid"); }

nb::object name(nb::handle self) {
    nb::object key = nb::getattr(saved(self), KIT_NAME("key"));
    kit::require_str(key, "key");
    nb::handle prefix = KIT_NAME(kConsoleFolder);
    // The last argument, -1, asks for a match at the start of the text (+1 would test the end).
    // The result is 1, 0 or, with a Python error set, -1.
    Py_ssize_t n = PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (n < 0) throw nb::python_error();
    if (n == 0) return key;
    // "Connections/sales" becomes "sales" and "Connections/a/b" becomes "a/b": the leading folder
    // goes, deeper ones stay.
    return kit::slice(key, PyUnicode_GET_LENGTH(prefix.ptr()), PyUnicode_GET_LENGTH(key.ptr()));
}

nb::object conn_type(nb::handle self) {
    nb::object conf = nb::getattr(saved(self), KIT_NAME("conn_conf"));
    // A connection without a configuration gives an empty text here rather than an AttributeError,
    // so its row can still be built.
    if (conf.is_none()) return nb::str("");
    return nb::getattr(nb::getattr(conf, KIT_NAME("conn_type")), KIT_NAME("name"));
}

nb::object can_write(nb::handle self) { return nb::getattr(saved(self), KIT_NAME("can_write")); }

nb::object owner(nb::handle self) {
    return text_or_none(nb::getattr(saved(self), KIT_NAME("owner_email")), "owner_email");
}

nb::object conn_conf(nb::handle self) { return nb::getattr(saved(self), KIT_NAME("conn_conf")); }

nb::object csv_header(nb::handle) { return nb::str(kCsvHeader); }

nb::object csv_row(nb::handle self) {
    // The values are read through the Python properties of self, so the row shows the same
    // converted values that a caller sees, such as the name without its folder.
    nb::object shown = nb::getattr(self, KIT_NAME("name"));
    // Commas in the name would add items to the row, so they become blanks before joining. The
    // other columns are joined as they are; multi_line detects the extra items a comma there
    // produces.
    if (kit::truthy(shown)) shown = replace(shown, KIT_NAME(","), KIT_NAME(" "));
    nb::object row = kit::concat_str({shown, KIT_NAME(","), nb::getattr(self, KIT_NAME("conn_type")), KIT_NAME(","),
                                      nb::getattr(self, KIT_NAME("can_write")), KIT_NAME(","),
                                      nb::getattr(self, KIT_NAME("owner")), KIT_NAME(","),
                                      nb::getattr(self, KIT_NAME("uuid"))});
    // Done after joining, so line breaks from any column are covered and the row stays on one
    // line. A CR LF pair turns into two blanks.
    row = replace(row, KIT_NAME("\n"), KIT_NAME(" "));
    return replace(row, KIT_NAME("\r"), KIT_NAME(" "));
}

nb::object multi_line(nb::handle self) {
    nb::object header = split_commas(nb::getattr(self, KIT_NAME("get_csv_header"))());
    // str(self) runs csv_row. As multi_line itself is __repr__, the two must not be swapped or
    // this call would recurse.
    nb::object row = nb::str(self);
    nb::object items = split_commas(row);
    Py_ssize_t n = PyList_GET_SIZE(header.ptr());
    // An owner of "a,b" gives six items against five header names. Pairing them would put values
    // under the wrong columns, so the plain row is returned with a warning.
    if (n != PyList_GET_SIZE(items.ptr())) {
        nb::getattr(self, KIT_NAME("logger"))
            .attr("warning")(nb::str("Connection header items ({}) do not match row items ({}); returning the simpler "
                                     "representation.")
                                 .format(n, PyList_GET_SIZE(items.ptr())));
        return row;
    }
    nb::list lines;
    for (Py_ssize_t i = 0; i < n; ++i)
        lines.append(kit::concat({PyList_GET_ITEM(header.ptr(), i), KIT_NAME(": "), PyList_GET_ITEM(items.ptr(), i)}));
    // The lines are joined without a trailing line feed: "name: sales", then "conn_type: ..." and
    // so on.
    return nb::str("\n").attr("join")(lines);
}

}  // namespace

void define_view(nb::module_ &m) {
    kit::ClassBuilder c(m, "Connection");
    c.attr("__doc__", nb::str("A read-only view of one saved connection of a region: its uuid, name, type, write "
                              "flag, owner and configuration, read live from the saved connection."));
    // One logger is held by the class and shared by its instances; multi_line reaches it through
    // self.
    c.attr("logger", SL_GLOBAL("get_logger")(SL_GLOBAL("Log").attr("SDK")));
    // None is accepted here, and the constructor does not look at the value. With None, the first
    // property read raises the AttributeError.
    c.def("__init__", &init, "self"_a, "saved_conn"_a.none());
    c.def("get_csv_header", &csv_header, "self"_a, "The CSV header of a connection row: \"" "name,conn_type,can_write,owner,uuid\".");
    c.def("__str__", &csv_row, "self"_a);
    c.def("__repr__", &multi_line, "self"_a);
    c.def_prop_ro("uuid", &uuid);
    c.def_prop_ro("name", &name);
    c.def_prop_ro("conn_type", &conn_type);
    c.def_prop_ro("can_write", &can_write);
    c.def_prop_ro("owner", &owner);
    c.def_prop_ro("conn_conf", &conn_conf);
    c.types("get_csv_header", {{"return", "str"}});
    c.types("uuid", {{"return", "str | None"}});
    c.types("name", {{"return", "str"}});
    c.types("conn_type", {{"return", "str"}});
    c.types("can_write", {{"return", "bool"}});
    c.types("owner", {{"return", "str | None"}});
    c.types("conn_conf", {{"return", "ConnConf | None"}});
    c.doc("uuid", "The connection's unique identifier.");
    c.doc("name", "The connection's name.");
    c.doc("conn_type", "The connection's type (the kind of data source).");
    c.doc("can_write", "Whether the connection may be written to.");
    c.doc("owner", "The user who owns the connection.");
    c.doc("conn_conf", "The connection's configuration record.");
    c.finish();
}

}  // namespace kvt::source_link
