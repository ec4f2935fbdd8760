// The vocabulary of a transfer: its eight directions, its five states and the
// definition that derives its direction from the kinds of its two ends.
#include "native/copy_director/copy_director.h"

namespace kvt::copy_director {

namespace {

PyObject *g_type_cls = nullptr;
PyObject *g_status_cls = nullptr;
PyObject *g_definition_cls = nullptr;

const char *const kTypes[] = {"NODE_TO_LOCAL",  "LOCAL_TO_NODE",  "LOCAL_TO_LOCAL",    "LOCAL_TO_CLOUD",
                              "CLOUD_TO_CLOUD", "CLOUD_TO_LOCAL", "NODE_TO_SAME_NODE", "NODE_TO_CLOUD"};
const char *const kStatuses[] = {"INITIAL", "READY", "IN_PROGRESS", "FINISHED", "STOPPED_WITH_ERROR"};

// Two nodes are the same worker when both are absent or equal records.
bool same_node(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object derive_type(nb::handle source, nb::handle source_node, nb::handle target, nb::handle target_node) {
    nb::object local = conn_conf_cls("LocalFileConnConf"), worker = conn_conf_cls("WorkerFileConnConf"),
               s3 = conn_conf_cls("S3ConnConf");
    bool src_local = is_instance(source, local), src_worker = is_instance(source, worker),
         src_s3 = is_instance(source, s3);
    bool tgt_local = is_instance(target, local), tgt_worker = is_instance(target, worker),
         tgt_s3 = is_instance(target, s3);
    if (src_local && tgt_local) return transfer_type("LOCAL_TO_LOCAL");
    if (src_local && tgt_worker) return transfer_type("LOCAL_TO_NODE");
    if (src_worker && tgt_local) return transfer_type("NODE_TO_LOCAL");
    if (src_local && tgt_s3) return transfer_type("LOCAL_TO_CLOUD");
    if (src_s3 && tgt_s3) return transfer_type("CLOUD_TO_CLOUD");
    if (src_s3 && tgt_local) return transfer_type("CLOUD_TO_LOCAL");
    if (src_worker && tgt_worker && same_node(source_node, target_node)) return transfer_type("NODE_TO_SAME_NODE");
    if (src_worker && tgt_s3) return transfer_type("NODE_TO_CLOUD");
    kit::raise(
        PyExc_SystemError,
        kit::concat({nb::str("Transfer from "), kit::str(nb::getattr(source, KIT_NAME("conn_type"))), nb::str(" to "),
                     kit::str(nb::getattr(target, KIT_NAME("conn_type"))), nb::str(" is not supported")}));
}

void definition_init(nb::handle self, nb::handle source_conn_conf, nb::handle source_node, nb::handle target_conn_conf,
                     nb::handle target_node, nb::handle source_path_list, nb::handle target_dir_path,
                     nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count) {
    kit::require_list(source_path_list, "source_path_list");
    kit::require_str(target_dir_path, "target_dir_path");
    kit::require_str(source_path_to_cut, "source_path_to_cut", true);
    kit::require_int(max_files_count, "max_files_count");
    nb::setattr(self, KIT_NAME("source_conn_conf"), source_conn_conf);
    nb::setattr(self, KIT_NAME("source_node"), source_node);
    nb::setattr(self, KIT_NAME("target_conn_conf"), target_conn_conf);
    nb::setattr(self, KIT_NAME("target_node"), target_node);
    nb::setattr(self, KIT_NAME("source_path_list"), source_path_list);
    nb::setattr(self, KIT_NAME("target_dir_path"), target_dir_path);
    nb::setattr(self, KIT_NAME("source_path_to_cut"), source_path_to_cut);
    nb::setattr(self, KIT_NAME("skip_unmodified_files"), skip_unmodified_files);
    nb::setattr(self, KIT_NAME("max_files_count"), max_files_count);
    nb::setattr(self, KIT_NAME("file_transfer_type"),
                derive_type(source_conn_conf, source_node, target_conn_conf, target_node));
}

bool type_is(nb::handle self, const char *member) {
    return nb::getattr(self, KIT_NAME("file_transfer_type")).is(transfer_type(member));
}

nb::object node_address(nb::handle node) {
    kit::check(!node.is_none());
    return kit::str(nb::getattr(node, KIT_NAME("dns_address")));
}

nb::object side_text(nb::handle location, nb::handle path) {
    return kit::concat({location, nb::str(" : "), kit::str(path)});
}

nb::object source_text(nb::handle self) {
    nb::object location;
    if (type_is(self, "LOCAL_TO_NODE") || type_is(self, "LOCAL_TO_LOCAL") || type_is(self, "LOCAL_TO_CLOUD"))
        location = nb::str("Local");
    else if (type_is(self, "CLOUD_TO_CLOUD"))
        location = nb::str("Cloud");
    else
        location = node_address(nb::getattr(self, KIT_NAME("source_node")));
    return side_text(location, nb::getattr(self, KIT_NAME("source_path_to_cut")));
}

nb::object target_text(nb::handle self) {
    nb::object location;
    if (type_is(self, "LOCAL_TO_NODE"))
        location = node_address(nb::getattr(self, KIT_NAME("target_node")));
    else if (type_is(self, "LOCAL_TO_CLOUD") || type_is(self, "CLOUD_TO_CLOUD") || type_is(self, "NODE_TO_CLOUD"))
        location = nb::str("Cloud");
    else
        location = nb::str("Local");
    return side_text(location, nb::getattr(self, KIT_NAME("target_dir_path")));
}

}  // namespace

nb::object transfer_type(const char *member) { return nb::getattr(nb::handle(g_type_cls), member); }
nb::object transfer_status(const char *member) { return nb::getattr(nb::handle(g_status_cls), member); }
nb::handle definition_cls() { return g_definition_cls; }

nb::object conn_conf_cls(const char *name) { return kit::import_attr("korvantacore.wire_base", name); }

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void load_imports(nb::module_ &m) {
    nb::object base_terms = kit::import("korvantacore.base_terms");
    m.attr("OPResult") = base_terms.attr("OPResult");
    nb::object trace_hub = kit::import("korvantacore.trace_hub");
    m.attr("Log") = trace_hub.attr("Log");
    m.attr("get_logger") = trace_hub.attr("get_logger");
    m.attr("CloudNode") = kit::import_attr("korvantacore.fleet_model", "CloudNode");
    kit::import("korvantacore.socket_caller");
    kit::import("korvantacore.copy_routes");
}

void define_definitions(nb::module_ &m) {
    nb::object enum_cls = kit::import_attr("enum", "Enum");
    kit::ClassBuilder types(m, "FileTransferType", {enum_cls});
    types.doc("The directions of a file transfer.");
    long value = 1;
    for (const char *name : kTypes) types.attr(name, nb::int_(value++));
    g_type_cls = types.finish().inc_ref().ptr();

    kit::ClassBuilder statuses(m, "FileTransferStatus", {enum_cls});
    statuses.doc("The states of a file transfer.");
    value = 1;
    for (const char *name : kStatuses) statuses.attr(name, nb::int_(value++));
    g_status_cls = statuses.finish().inc_ref().ptr();

    kit::ClassBuilder c(m, "FileTransferDef");
    c.doc("What a file transfer moves, from where to where.");
    c.def("__init__", &definition_init, "self"_a, "source_conn_conf"_a.none(), "source_node"_a.none(),
          "target_conn_conf"_a.none(), "target_node"_a.none(), "source_path_list"_a.none(), "target_dir_path"_a.none(),
          "source_path_to_cut"_a.none() = nb::none(), "skip_unmodified_files"_a.none() = true,
          "max_files_count"_a.none() = 10000);
    c.def_prop_ro("source_text", &source_text);
    c.def_prop_ro("target_text", &target_text);
    c.doc("source_text", "Where the transfer reads from, as text: \"Local\", \"Cloud\" or the worker address,\nfollowed by \" : \" and the source path prefix to cut.");
    c.doc("target_text", "Where the transfer writes to, as text: \"Local\", \"Cloud\" or the worker address,\nfollowed by \" : \" and the target folder.");
    // The constructor's arguments are stored as the fields of the same names.
    std::initializer_list<std::pair<const char *, const char *>> arguments = {
        {"source_conn_conf", "ConnConf"},   {"source_node", "CloudNode | None"},
        {"target_conn_conf", "ConnConf"},   {"target_node", "CloudNode | None"},
        {"source_path_list", "list[str]"},  {"target_dir_path", "str"},
        {"source_path_to_cut", "str | None"}, {"skip_unmodified_files", "bool"},
        {"max_files_count", "int"}};
    c.fields(arguments);
    c.fields({{"file_transfer_type", "FileTransferType"}});
    c.types("__init__", arguments);
    c.types("__init__", {{"return", "None"}});
    c.types("source_text", {{"return", "str"}});
    c.types("target_text", {{"return", "str"}});
    g_definition_cls = c.finish().inc_ref().ptr();
}

}  // namespace kvt::copy_director
