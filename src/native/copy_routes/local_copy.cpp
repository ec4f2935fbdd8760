// LocalToLocalFileTransferHandler: copies local files into a local folder,
// keeping their modification times and leaving out unchanged files.
#include "native/copy_routes/copy_routes.h"

namespace kvt::copy_routes {

namespace {

// The destination of one source file: the cut removed once, leading
// separators dropped, the rest joined under the folder.
nb::object destination(nb::handle source_path, nb::handle target_dir_path, nb::handle source_path_to_cut) {
    kit::require_str(source_path, "source_path");
    kit::require_str(target_dir_path, "target_dir_path");
    kit::require_str(source_path_to_cut, "source_path_to_cut", true);
    nb::object rest = cut_first(source_path, source_path_to_cut).attr("lstrip")("/\\");
    nb::object joined = os_path().attr("join")(target_dir_path, rest);
    kit::check(PyUnicode_Check(joined.ptr()));
    return joined;
}

// The target listing looks exactly where the copies are written.
nb::list target_paths(nb::handle self) {
    return paths_by_rule(self, KIT_NAME("_generate_path_for_target"), RuleOrder::SourceFirst, true);
}

nb::object load(nb::handle self, nb::handle paths_field, nb::handle out_field) {
    return run_listing(self, loader_cls("LocalFileStatusLoader")(), nb::getattr(self, paths_field), out_field);
}

void copy_files(nb::handle self) {
    nb::object listed = nb::getattr(self, KIT_NAME("source_file_status_list"));
    kit::check(!listed.is_none());
    nb::object rule = nb::getattr(self, KIT_NAME("_generate_path_for_target"));
    nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
    nb::object cut = nb::getattr(self, KIT_NAME("source_path_to_cut"));
    bool skip = kit::truthy(nb::getattr(self, KIT_NAME("skip_unmodified_files")));
    nb::object os = kit::import("os"), path = os_path();
    nb::object copy = kit::import_attr("shutil", "copy");
    TargetIndex targets(self);
    for (nb::handle status : listed) {
        nb::object source = nb::getattr(status, KIT_NAME("file_path"));
        nb::object size = nb::getattr(status, KIT_NAME("file_size"));
        nb::object dest = rule(source, folder, cut);
        bool same = targets.unchanged(dest, size, nb::getattr(status, KIT_NAME("file_epoch")));
        if (same && skip) {
            log_debug(self, kit::concat({nb::str("File not changed, will not be copied. "), source}));
            continue;
        }
        nb::object parent = path.attr("dirname")(dest);
        if (kit::truthy(parent) && !kit::truthy(path.attr("exists")(parent))) os.attr("makedirs")(parent);
        copy(source, dest);
        nb::object modified = os.attr("stat")(source).attr("st_mtime_ns");
        os.attr("utime")(dest, "ns"_a = nb::make_tuple(modified, modified));
        report(self, source, size);
        log_debug(self, kit::concat({nb::str("Saved file "), dest}));
    }
}

}  // namespace

void define_local_copy(nb::module_ &m) {
    kit::ClassBuilder c(m, "LocalToLocalFileTransferHandler", {handler_base_cls()});
    c.def("convert_source_paths_to_target_paths", &target_paths, "self"_a);
    c.def(
        "load_source_file_status",
        [](nb::handle self) { return load(self, KIT_NAME("source_path_list"), KIT_NAME("source_file_status_list")); },
        "self"_a);
    c.def(
        "load_target_file_status",
        [](nb::handle self) { return load(self, KIT_NAME("target_path_list"), KIT_NAME("target_file_status_list")); },
        "self"_a);
    c.def_static("_generate_path_for_target", &destination, "source_path"_a.none(), "target_dir_path"_a.none(),
                 "source_path_to_cut"_a.none() = nb::none());
    c.def("transfer", &copy_files, "self"_a);
    c.doc("Copies files between folders of the local disk.");
    c.doc("transfer", "Copies the files, skipping unmodified ones when asked.");
    describe_strategy(c);
    c.types("_generate_path_for_target",
            {{"source_path", "str"}, {"target_dir_path", "str"}, {"source_path_to_cut", "str | None"}, {"return", "str"}});
    c.finish();
}

}  // namespace kvt::copy_routes
