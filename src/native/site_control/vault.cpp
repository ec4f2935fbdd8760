// The region's saved connections (a cached list sorted by name, looked up by
// uuid or name), the user's vault secrets and the region's add-ons (a cached
// list stamped only after a successful reload). Secret operations log the
// secret's name and the action, never its value.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

// A lookup that misses reloads the connection list only when it is older than this.
constexpr int kMissReloadAgeSec = 3;

nb::object field(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }

nb::object lower_text(nb::handle value) {
    nb::object text = PyUnicode_CheckExact(value.ptr()) ? nb::borrow(value) : nb::str(value);
    PyObject *lowered = PyObject_CallMethodNoArgs(text.ptr(), KIT_NAME("lower").ptr());
    if (!lowered) throw nb::python_error();
    return nb::steal(lowered);
}

nb::object msgs_of(nb::handle result) { return kit::str(field(result, KIT_NAME("msgs"))); }

// ConnectionError `prefix` + msgs unless the result is a success.
void require_success(nb::handle result, const char *prefix) {
    if (!succeeded(result)) kit::raise(PyExc_ConnectionError, nb::str(prefix) + msgs_of(result));
}

}  // namespace

// ---------------------------------------------------------------- connections

nb::object conn_list_sort_key(nb::handle conn) { return lower_text(field(conn, KIT_NAME("name"))); }

nb::object connection_list(nb::handle self) {
    reload_if_stale(self, KIT_NAME("_Region__connection_list_last_loaded"), KIT_NAME("SDK_RELOAD_CONNECTIONS_SEC"),
                    KIT_NAME("reload_connection_list"));
    nb::object connections = field(self, KIT_NAME("_Region__connection_list"));
    nb::getattr(connections,
                KIT_NAME("sort"))("key"_a = nb::getattr(SC_GLOBAL("Region"), KIT_NAME("_Region__conn_list_sort_key")));
    nb::setattr(connections, KIT_NAME("read_only"), nb::bool_(true));
    return connections;
}

void reload_connection_list(nb::handle self) {
    region_logger().attr("debug")(KIT_NAME("Reloading connections..."));
    nb::setattr(self, KIT_NAME("_Region__connection_list_last_loaded"), now());
    nb::tuple reply = kit::unpack(console_of(self).attr("get_connections")(), 2);
    // A failure was logged by the console client; the previous list stays.
    if (!succeeded(reply[1])) return;
    nb::object view = late_name("korvantacore.source_link", "Connection");
    nb::object connections = SC_GLOBAL("KvtList")();
    for (nb::handle defined : reply[0]) connections.attr("append")(view(defined));
    nb::setattr(self, KIT_NAME("_Region__connection_list"), connections);
}

nb::object get_connection(nb::handle self, nb::handle uuid_or_name) {
    kit::require_str(uuid_or_name, "uuid_or_name");
    nb::object wanted = lower_text(uuid_or_name);
    nb::list matches;
    for (int pass = 0;; ++pass) {
        for (nb::handle conn : field(self, KIT_NAME("connection_list"))) {
            if (equal(lower_text(field(conn, KIT_NAME("uuid"))), wanted)) return nb::borrow(conn);
            if (equal(lower_text(field(conn, KIT_NAME("name"))), wanted)) matches.append(conn);
        }
        if (nb::len(matches)) break;
        nb::object age = list_age(self, KIT_NAME("_Region__connection_list_last_loaded"));
        if (!age.is_none() && nb::cast<double>(age) <= kMissReloadAgeSec) return nb::none();
        nb::getattr(self, KIT_NAME("reload_connection_list"))();
        if (pass == 1) return nb::none();
    }
    if (nb::len(matches) == 1) return matches[0];
    kit::raise(PyExc_NameError,
               kit::concat_str({nb::int_(nb::len(matches)), KIT_NAME(" connections have the same name '"), wanted,
                                KIT_NAME("'. Please rename connections to avoid duplicates, or get the connection "
                                         "using the uuid instead of name.")}));
}

nb::object create_connection(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                             nb::handle can_write) {
    kit::require_str(name, "name");
    kit::require_str(tree_path, "tree_path", true);
    nb::object logger = region_logger();
    logger.attr("debug")(KIT_NAME("Creating new connection"));
    nb::tuple reply =
        kit::unpack(console_of(self).attr("create_connection")("name"_a = name, "conn_conf"_a = conn_conf,
                                                               "tree_path"_a = tree_path, "can_write"_a = can_write),
                    2);
    require_success(reply[1], "Could not create new connection: ");
    nb::object uuid = reply[0];
    kit::check(has_value(uuid));
    logger.attr("info")(nb::str("Created new connection with uuid: ") + kit::str(uuid));
    return uuid;
}

void update_connection(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                       nb::handle tree_path, nb::handle can_write) {
    kit::require_str(conn_uuid, "conn_uuid");
    kit::require_str(name, "name");
    kit::require_str(tree_path, "tree_path", true);
    nb::object logger = region_logger();
    logger.attr("debug")(nb::str("Updating connection with uuid: ") + nb::str(conn_uuid));
    nb::object result = console_of(self).attr("update_connection")("conn_uuid"_a = conn_uuid, "name"_a = name,
                                                                   "conn_conf"_a = conn_conf, "tree_path"_a = tree_path,
                                                                   "can_write"_a = can_write);
    require_success(result, "Could not update connection: ");
    logger.attr("info")(nb::str("Updated connection with uuid: ") + nb::str(conn_uuid));
}

// ---------------------------------------------------------------- secrets

nb::object get_secret(nb::handle self, nb::handle name, nb::handle shared) {
    kit::require_str(name, "name");
    nb::tuple reply = kit::unpack(console_of(self).attr("get_secret")("name"_a = name, "shared"_a = shared), 3);
    require_success(reply[2], "");
    return nb::make_tuple(reply[0], reply[1]);
}

nb::object create_or_update_secret(nb::handle self, nb::handle name, nb::handle key) {
    kit::require_str(name, "name");
    kit::require_str(key, "key");
    nb::tuple reply = kit::unpack(console_of(self).attr("create_or_update_secret")("name"_a = name, "key"_a = key), 2);
    require_success(reply[1], "");
    nb::object action = reply[0];
    kit::require_str(action, "action");
    region_logger().attr("info")(
        kit::concat({action.attr("capitalize")(), KIT_NAME(" personal secret '"), nb::str(name), KIT_NAME("'")}));
    return action;
}

void delete_secret(nb::handle self, nb::handle name) {
    kit::require_str(name, "name");
    require_success(console_of(self).attr("delete_secret")("name"_a = name), "");
    region_logger().attr("info")(kit::concat({KIT_NAME("Deleted personal secret '"), nb::str(name), KIT_NAME("'")}));
}

// ---------------------------------------------------------------- add-ons

nb::object addon_list(nb::handle self) {
    reload_if_stale(self, KIT_NAME("_Region__addon_list_last_loaded"), KIT_NAME("SDK_RELOAD_ADDONS_SEC"),
                    KIT_NAME("reload_addon_list"));
    return read_only_copy(field(self, KIT_NAME("_Region__addon_list")));
}

void reload_addon_list(nb::handle self) {
    region_logger().attr("debug")(KIT_NAME("Refreshing Add-ons..."));
    nb::tuple reply = kit::unpack(console_of(self).attr("get_external_services")(), 2);
    require_success(reply[1], "Could not load Add-ons: ");
    nb::object add_on = SC_GLOBAL("AddOn");
    nb::object add_ons = SC_GLOBAL("KvtList")();
    for (nb::handle service : reply[0])
        add_ons.attr("append")(add_on("external_service"_a = service, "region"_a = self));
    nb::setattr(self, KIT_NAME("_Region__addon_list"), add_ons);
    nb::setattr(self, KIT_NAME("_Region__addon_list_last_loaded"), now());
}

nb::object get_addon(nb::handle self, nb::handle key) {
    kit::require_str(key, "key");
    for (nb::handle add_on : field(self, KIT_NAME("addon_list")))
        if (equal(field(add_on, KIT_NAME("key")), key)) return nb::borrow(add_on);
    return nb::none();
}

void open_addon(nb::handle self, nb::handle key) {
    kit::require_str(key, "key");
    nb::object add_on = nb::getattr(self, KIT_NAME("get_addon"))(key);
    if (add_on.is_none()) {
        region_logger().attr("warning")(nb::str("Could not locate Addon ") + nb::str(key));
        return;
    }
    add_on.attr("open")();
}

}  // namespace kvt::site_control
