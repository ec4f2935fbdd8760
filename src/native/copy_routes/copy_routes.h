// File transfer strategies: the file status loaders, the strategy base with
// its S3 client factory, and one strategy per transfer direction. One
// define_* per area, called in loading order by module.cpp; the helpers the
// areas share live in common.cpp.
#pragma once

#include <utility>

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::copy_routes {

// ---------------------------------------------------------------- neighbours (common.cpp)

void load_imports(nb::module_ &m);
nb::object op_success();                  // OPResult(success=True)
nb::object wire_type(const char *name);   // wire_types.<name>, looked up at each call
bool is_s3_conf(nb::handle conf);         // isinstance(conf, wire_base.S3ConnConf)
nb::object footer_key(const char *name);  // APIFooter.<name>
nb::object core_logger();                 // the logger of Log.CORE
nb::object os_path();                     // os.path
nb::object settings_glbl();               // base_settings_glbl
void log_debug(nb::handle self, nb::handle text);
bool text_eq(nb::handle a, nb::handle b);

// ---------------------------------------------------------------- paths (common.cpp)

// The first occurrence of `to_cut` removed; None or "" cuts nothing.
nb::object cut_first(nb::handle path, nb::handle to_cut);
// Every occurrence of `to_cut` removed ("" cuts nothing).
nb::object cut_all(nb::handle path, nb::handle to_cut);
// A folder and a remainder as a "/"-separated path with exactly one "/"
// between them; an empty folder gives the remainder unchanged.
nb::object join_one(nb::handle folder, nb::handle rest);
// The local path of a worker path or object key (_generate_path_for_local).
nb::object local_path_for(nb::handle node_path, nb::handle client_path, nb::handle node_path_to_cut);
// Refuses a local path that resolves outside `folder` (PermissionError naming `remote`).
void require_inside(nb::handle local_path, nb::handle folder, nb::handle remote);

// ---------------------------------------------------------------- listings and progress (common.cpp)

// The first target status of each path, built on first use from the
// handler's target_file_status_list (which must then be loaded).
class TargetIndex {
  public:
    explicit TargetIndex(nb::handle handler) : handler_(handler) {}
    // Whether the first status listed for `path` has `size` and an epoch
    // less than 0.0001 s from `epoch`.
    bool unchanged(nb::handle path, nb::handle size, nb::handle epoch);

  private:
    nb::handle handler_;
    nb::dict index_;
    bool built_ = false;
};

// The source listing must be loaded; more records than max_files_count raise ValueError.
void check_file_count(nb::handle self);
// self._send_file_transfer_info(path, length)
void report(nb::handle self, nb::handle path, nb::handle length);
// Calls loader.load(paths), stores the list in self.<field> and returns the result.
nb::object run_listing(nb::handle self, nb::handle loader, nb::handle paths, nb::handle field);

// One target path per source path by the handler's path rule `rule` (a static
// taking the source path and the folder in the given order, then the cut).
// With `cut_required`, a cut of None fails an assertion at the first path.
enum class RuleOrder { FolderFirst, SourceFirst };
nb::list paths_by_rule(nb::handle self, nb::handle rule, RuleOrder order, bool cut_required);

// ---------------------------------------------------------------- class building (common.cpp)

// An abstract method whose body does nothing and returns None.
void def_abstract(kit::ClassBuilder &c, const char *name, const char *param = nullptr);

// The shared constructor arguments after a strategy's own ones.
template <typename F, typename... Own>
void def_handler_init(kit::ClassBuilder &c, F &&f, const Own &...own) {
    c.def("__init__", std::forward<F>(f), "self"_a, own..., "source_path_list"_a.none(), "target_dir_path"_a.none(),
          "on_file_package_transferred"_a.none() = nb::none(), "source_path_to_cut"_a.none() = nb::none(),
          "skip_unmodified_files"_a.none() = true, "max_files_count"_a.none() = 10000);
}

struct Shared {
    nb::handle source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
        skip_unmodified_files, max_files_count;
};
// FileTransferHandler.__init__ on `self`.
void handler_init(nb::handle self, const Shared &a);

// Declared types of a strategy's constructor arguments that the base
// constructor takes.
void describe_handler_init(kit::ClassBuilder &c);
// Declared types of the four strategy operations, and the docstrings of the
// three that read alike in every handler, on those the class itself defines.
void describe_strategy(kit::ClassBuilder &c);

nb::handle loader_cls(const char *name);  // one of the four loader classes
void set_loader_cls(const char *name, nb::handle cls);
nb::handle handler_base_cls();
nb::handle upload_base_cls();
void set_handler_base_cls(nb::handle cls);
void set_upload_base_cls(nb::handle cls);

// ---------------------------------------------------------------- areas

void define_loaders(nb::module_ &m);         // loaders.cpp
void define_handler_base(nb::module_ &m);    // handler_base.cpp
void define_uploads(nb::module_ &m);         // upload.cpp
void define_worker_side(nb::module_ &m);     // worker_side.cpp: download, to storage, inside one worker
void define_local_copy(nb::module_ &m);      // local_copy.cpp
void define_object_storage(nb::module_ &m);  // object_storage.cpp

}  // namespace kvt::copy_routes
