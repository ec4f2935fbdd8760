// What the strategies share: neighbours, the path rules, the unchanged-file
// test, the file-count limit, progress reports and the class-building helpers.
#include <cmath>
#include <cstring>

#include "native/copy_routes/copy_routes.h"

namespace kvt::copy_routes {

namespace {

struct LoaderSlot {
    const char *name;
    PyObject *cls;
};
LoaderSlot g_loaders[] = {{"FileStatusLoader", nullptr},
                          {"LocalFileStatusLoader", nullptr},
                          {"WorkerFileStatusLoader", nullptr},
                          {"CloudFileStatusLoader", nullptr}};
PyObject *g_handler_base = nullptr;
PyObject *g_upload_base = nullptr;


}  // namespace

// ---------------------------------------------------------------- neighbours

void load_imports(nb::module_ &m) {
    kit::import("korvantacore.base_settings");
    kit::import("korvantacore.socket_caller");
    kit::import("korvantacore.host_file");
    nb::object base_terms = kit::import("korvantacore.base_terms");
    m.attr("OPResult") = base_terms.attr("OPResult");
    m.attr("APIFooter") = kit::import("korvantacore.socket_frames").attr("APIFooter");
    nb::object trace_hub = kit::import("korvantacore.trace_hub");
    m.attr("Log") = trace_hub.attr("Log");
    m.attr("get_logger") = trace_hub.attr("get_logger");
    m.attr("FileStatus") = kit::import("korvantacore.wire_types").attr("FileStatus");
}

nb::object op_success() { return kit::import_attr("korvantacore.base_terms", "OPResult")("success"_a = true); }

nb::object wire_type(const char *name) { return kit::import_attr("korvantacore.wire_types", name); }

bool is_s3_conf(nb::handle conf) {
    nb::object cls = kit::import_attr("korvantacore.wire_base", "S3ConnConf");
    int r = PyObject_IsInstance(conf.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object footer_key(const char *name) {
    return kit::import_attr("korvantacore.socket_frames", "APIFooter").attr(name);
}

nb::object core_logger() { return kit::logger("CORE"); }

nb::object os_path() { return kit::import_attr("os", "path"); }

nb::object settings_glbl() { return kit::import_attr("korvantacore.base_settings", "base_settings_glbl"); }

void log_debug(nb::handle self, nb::handle text) { nb::getattr(self, KIT_NAME("logger")).attr("debug")(text); }

bool text_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// ---------------------------------------------------------------- paths

nb::object cut_first(nb::handle path, nb::handle to_cut) {
    if (to_cut.is_none() || !kit::truthy(to_cut)) return nb::borrow(path);
    return path.attr("replace")(to_cut, "", 1);
}

nb::object cut_all(nb::handle path, nb::handle to_cut) {
    if (!kit::truthy(to_cut)) return nb::borrow(path);
    return path.attr("replace")(to_cut, "");
}

nb::object join_one(nb::handle folder, nb::handle rest) {
    if (!kit::truthy(folder)) return nb::borrow(rest);
    return kit::concat({folder.attr("rstrip")("/"), nb::str("/"), rest.attr("lstrip")("/")});
}

nb::object local_path_for(nb::handle node_path, nb::handle client_path, nb::handle node_path_to_cut) {
    kit::require_str(node_path, "node_path");
    kit::require_str(client_path, "client_path");
    kit::require_str(node_path_to_cut, "node_path_to_cut", true);
    nb::object path = cut_first(node_path, node_path_to_cut);
    if (kit::truthy(path.attr("startswith")("/"))) path = path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    if (kit::truthy(kit::import_attr("korvantacore.toolbox", "OSHelper").attr("is_windows")()))
        path = path.attr("replace")("/", "\\");
    return os_path().attr("join")(client_path, path);
}

void require_inside(nb::handle local_path, nb::handle folder, nb::handle remote) {
    if (kit::path_inside(local_path, folder)) return;
    PyErr_Format(PyExc_PermissionError, "Refused to write %R: the path lies outside the target folder %R", remote.ptr(),
                 folder.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- listings and progress

bool TargetIndex::unchanged(nb::handle path, nb::handle size, nb::handle epoch) {
    if (!built_) {
        nb::object listed = nb::getattr(handler_, KIT_NAME("target_file_status_list"));
        kit::check(!listed.is_none());
        for (nb::handle status : listed) {
            nb::object key = nb::getattr(status, KIT_NAME("file_path"));
            if (!PyDict_SetDefault(index_.ptr(), key.ptr(), status.ptr())) throw nb::python_error();
        }
        built_ = true;
    }
    PyObject *found = PyDict_GetItemWithError(index_.ptr(), path.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::handle target(found);
    if (!text_eq(nb::getattr(target, KIT_NAME("file_size")), size)) return false;
    double a = PyFloat_AsDouble(epoch.ptr());
    if (a == -1.0 && PyErr_Occurred()) throw nb::python_error();
    nb::object other = nb::getattr(target, KIT_NAME("file_epoch"));
    double b = PyFloat_AsDouble(other.ptr());
    if (b == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return std::fabs(a - b) < 0.0001;
}

void check_file_count(nb::handle self) {
    nb::object listed = nb::getattr(self, KIT_NAME("source_file_status_list"));
    kit::check(!listed.is_none());
    nb::object count = nb::int_(PyObject_Length(listed.ptr()));
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object maximum = nb::getattr(self, KIT_NAME("max_files_count"));
    int over = PyObject_RichCompareBool(count.ptr(), maximum.ptr(), Py_GT);
    if (over < 0) throw nb::python_error();
    if (over)
        kit::raise(PyExc_ValueError, kit::concat({nb::str("Total number of files to transfer "), nb::str(count),
                                                  nb::str(" exceeds the current maximum "), kit::str(maximum),
                                                  nb::str(". Please decrease file count or increase maximum.")}));
}

void report(nb::handle self, nb::handle path, nb::handle length) {
    nb::getattr(self, KIT_NAME("_send_file_transfer_info"))(path, length);
}

nb::list paths_by_rule(nb::handle self, nb::handle rule, RuleOrder order, bool cut_required) {
    nb::object path_rule = nb::getattr(self, rule);
    nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
    nb::object cut = nb::getattr(self, KIT_NAME("source_path_to_cut"));
    nb::list out;
    for (nb::handle path : nb::getattr(self, KIT_NAME("source_path_list"))) {
        if (cut_required) kit::check(!cut.is_none());
        out.append(order == RuleOrder::FolderFirst ? path_rule(folder, path, cut) : path_rule(path, folder, cut));
    }
    return out;
}

nb::object run_listing(nb::handle self, nb::handle loader, nb::handle paths, nb::handle field) {
    nb::object pair = loader.attr("load")(paths);
    nb::object result = pair[nb::int_(0)];
    nb::setattr(self, field, pair[nb::int_(1)]);
    return result;
}

// ---------------------------------------------------------------- class building

void def_abstract(kit::ClassBuilder &c, const char *name, const char *param) {
    if (param)
        c.def_function(name, [](nb::handle, nb::handle) { return nb::none(); }, "self"_a, nb::arg(param).none());
    else
        c.def_function(name, [](nb::handle) { return nb::none(); }, "self"_a);
    nb::object fn = nb::steal(PyObject_GetItem(c.namespace_().ptr(), nb::str(name).ptr()));
    if (!fn.is_valid()) throw nb::python_error();
    kit::import_attr("abc", "abstractmethod")(fn);
}

void handler_init(nb::handle self, const Shared &a) {
    kit::require_list(a.source_path_list, "source_path_list");
    kit::require_str(a.target_dir_path, "target_dir_path");
    kit::require_str(a.source_path_to_cut, "source_path_to_cut", true);
    kit::require_int(a.max_files_count, "max_files_count");
    nb::setattr(self, KIT_NAME("logger"), core_logger());
    nb::setattr(self, KIT_NAME("base_settings"), settings_glbl());
    nb::setattr(self, KIT_NAME("source_path_list"), a.source_path_list);
    nb::setattr(self, KIT_NAME("target_dir_path"), a.target_dir_path);
    nb::setattr(self, KIT_NAME("on_file_package_transferred"), a.on_file_package_transferred);
    nb::setattr(self, KIT_NAME("source_path_to_cut"), a.source_path_to_cut);
    nb::setattr(self, KIT_NAME("skip_unmodified_files"), a.skip_unmodified_files);
    nb::setattr(self, KIT_NAME("source_file_status_list"), nb::none());
    nb::setattr(self, KIT_NAME("target_file_status_list"), nb::none());
    nb::setattr(self, KIT_NAME("target_path_list"),
                nb::getattr(self, KIT_NAME("convert_source_paths_to_target_paths"))());
    nb::setattr(self, KIT_NAME("max_files_count"), a.max_files_count);
}

void describe_handler_init(kit::ClassBuilder &c) {
    c.types("__init__", {{"source_path_list", "list[str]"},
                         {"target_dir_path", "str"},
                         {"on_file_package_transferred", "Callable[[str, int], Any] | None"},
                         {"source_path_to_cut", "str | None"},
                         {"skip_unmodified_files", "bool"},
                         {"max_files_count", "int"},
                         {"return", "None"}});
}

void describe_strategy(kit::ClassBuilder &c) {
    // `transfer` reads differently in every handler: each gives its own docstring.
    static const struct {
        const char *name, *result, *doc;
    } ops[] = {
        {"convert_source_paths_to_target_paths", "list[str]",
         "Maps each source path to its path at the target. Returns the list of target paths."},
        {"load_source_file_status", "OPResult",
         "Loads the file status of the files to transfer at the source and keeps it on the\nhandler. Returns the "
         "operation result."},
        {"load_target_file_status", "OPResult",
         "Loads the file status of the files already at the target and keeps it on the\nhandler. Returns the "
         "operation result."},
        {"transfer", "None", nullptr},
    };
    for (const auto &op : ops) {
        int has = PyMapping_HasKeyString(c.namespace_().ptr(), op.name);
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        c.types(op.name, {{"return", op.result}});
        if (op.doc) c.doc(op.name, op.doc);
    }
}

nb::handle loader_cls(const char *name) {
    for (const LoaderSlot &slot : g_loaders)
        if (std::strcmp(slot.name, name) == 0) return slot.cls;
    return nb::handle();
}

void set_loader_cls(const char *name, nb::handle cls) {
    for (LoaderSlot &slot : g_loaders)
        if (std::strcmp(slot.name, name) == 0) slot.cls = cls.inc_ref().ptr();
}

nb::handle handler_base_cls() { return g_handler_base; }
nb::handle upload_base_cls() { return g_upload_base; }
void set_handler_base_cls(nb::handle cls) { g_handler_base = cls.inc_ref().ptr(); }
void set_upload_base_cls(nb::handle cls) { g_upload_base = cls.inc_ref().ptr(); }

}  // namespace kvt::copy_routes
