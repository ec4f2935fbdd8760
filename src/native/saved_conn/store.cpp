// DefinedConnectionLocalReaderWriter: the data connections a user saves on
// their own machine, kept in the settings file's saved-connections entry (the
// records of every region in one list). Each operation reads the entry afresh
// from the settings object; each change is written back before it returns.
#include "native/saved_conn/saved_conn.h"

namespace kvt::saved_conn {

namespace {

nb::object settings(nb::handle self) { return nb::getattr(self, KIT_NAME("base_settings")); }
nb::object read_entry(nb::handle self) { return nb::getattr(settings(self), KIT_NAME("saved_conn_confs")); }
void write_entry(nb::handle self, nb::handle entry) { nb::setattr(settings(self), KIT_NAME("saved_conn_confs"), entry); }
nb::object records(nb::handle entry) { return nb::getattr(entry, KIT_NAME("saved_conn_conf_list")); }

// The position of the first record with this uuid, or -1.
Py_ssize_t find(nb::handle list, nb::handle uuid) {
    Py_ssize_t n = nb::len(list);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (kit::equals(nb::getattr(list[nb::int_(i)], KIT_NAME("uuid")), uuid)) return i;
    return -1;
}

void init(nb::handle self) {
    nb::setattr(self, KIT_NAME("base_settings"), SC_GLOBAL("base_settings_glbl"));
    nb::setattr(self, KIT_NAME("logger"), SC_GLOBAL("get_logger")(SC_GLOBAL("Log").attr("CORE")));
}

nb::list get_connections(nb::handle self, nb::handle region) {
    nb::list out;
    nb::object entry = read_entry(self);
    if (entry.is_none()) return out;
    nb::object cloud = nb::getattr(region, KIT_NAME("cloud")), name = nb::getattr(region, KIT_NAME("name"));
    nb::object rebuild = nb::getattr(SC_GLOBAL("DefinedConnection"), KIT_NAME("from_saved_conn_conf"));
    for (nb::handle record : records(entry)) {
        if (!kit::equals(nb::getattr(record, KIT_NAME("cloud")), cloud) ||
            !kit::equals(nb::getattr(record, KIT_NAME("region_name")), name))
            continue;
        out.append(rebuild(record));
    }
    return out;
}

void add_connection(nb::handle self, nb::handle saved_conn) {
    if (saved_conn.is_none()) {
        nb::getattr(self, KIT_NAME("logger")).attr("warning")(KIT_NAME("Can not add None connection!"));
        return;
    }
    nb::object entry = read_entry(self);
    records(entry).attr("append")(saved_conn.attr("to_saved_conn_conf")());
    write_entry(self, entry);
}

// Returns whether a record carried the connection's uuid; with none, nothing
// is written (there is nothing to change).
bool update_connection(nb::handle self, nb::handle saved_conn) {
    if (saved_conn.is_none()) {
        nb::getattr(self, KIT_NAME("logger")).attr("warning")(KIT_NAME("Can not update None connection!"));
        return false;
    }
    nb::object entry = read_entry(self);
    nb::object list = records(entry);
    Py_ssize_t at = find(list, nb::getattr(saved_conn, KIT_NAME("uuid")));
    if (at < 0) return false;
    list[nb::int_(at)] = saved_conn.attr("to_saved_conn_conf")();
    write_entry(self, entry);
    return true;
}

void delete_connection(nb::handle self, nb::handle conn_uuid) {
    kit::require_str(conn_uuid, "conn_uuid");
    nb::object entry = read_entry(self);
    nb::object list = records(entry);
    Py_ssize_t at = find(list, conn_uuid);
    if (at >= 0) list.attr("pop")(at);
    write_entry(self, entry);
}

}  // namespace

void define_store(nb::module_ &m) {
    kit::ClassBuilder c(m, "DefinedConnectionLocalReaderWriter");
    c.attr("__doc__", nb::str("The data connections saved in the per-user settings file, by region."));
    c.def("__init__", &init, "self"_a);
    c.def("get_connections", &get_connections, "self"_a, "region"_a.none(),
          "The saved connections of `region`, in the order they were first saved.");
    c.def("add_connection", &add_connection, "self"_a, "saved_conn"_a.none(),
          "Appends the connection to the saved connections and writes the settings file.");
    c.def("update_connection", &update_connection, "self"_a, "saved_conn"_a.none(),
          "Replaces the first saved connection with the same uuid (any region) in place and writes the settings "
          "file; returns whether one was found.");
    c.def("delete_connection", &delete_connection, "self"_a, "conn_uuid"_a.none(),
          "Removes the first saved connection with this uuid (any region) and writes the settings file.");
    c.types("get_connections", {{"region", "CloudRegion"}, {"return", "list[DefinedConnection]"}});
    c.types("add_connection", {{"saved_conn", "DefinedConnection | None"}});
    c.types("update_connection", {{"saved_conn", "DefinedConnection | None"}});
    c.types("delete_connection", {{"conn_uuid", "str"}});
    c.finish();
}

}  // namespace kvt::saved_conn
