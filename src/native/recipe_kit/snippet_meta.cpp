// SnippetMeta: the record of one snippet file, its names for users and its
// transfer record.
#include "native/recipe_kit/recipe_kit.h"

namespace kvt::recipe_kit {

namespace {

PyObject *g_meta_cls = nullptr;

nb::object get(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

bool is_windows_path(nb::handle path) {
    kit::require_str(path, "path");
    if (PyUnicode_FindChar(path.ptr(), '\\', 0, PY_SSIZE_T_MAX, 1) >= 0) return true;
    return PyUnicode_GET_LENGTH(path.ptr()) >= 2 && PyUnicode_READ_CHAR(path.ptr(), 1) == ':';
}

nb::object extract_name_from_path(nb::handle, nb::handle path) {
    kit::require_str(path, "path");
    const char *flavour = is_windows_path(path) ? "PureWindowsPath" : "PurePath";
    return kit::import("pathlib").attr(flavour)(path).attr("stem");
}

nb::object get_file_name(nb::handle snippet_path) {
    kit::require_str(snippet_path, "snippet_path", true);
    if (snippet_path.is_none()) return nb::str("?");
    nb::object os_path = kit::import("os.path");
    return os_path.attr("splitext")(os_path.attr("basename")(snippet_path))[0];
}

nb::object get_name_for_users(nb::handle file_name) {
    kit::require_str(file_name, "file_name");
    if (PyUnicode_GET_LENGTH(file_name.ptr()) == 0) return nb::str("?");
    return file_name.attr("replace")(KIT_NAME("_"), KIT_NAME(" ")).attr("capitalize")();
}

void meta_init(nb::handle self, nb::handle snippet_path, nb::handle system_snippet, nb::handle category,
               nb::handle short_desc, nb::handle long_desc, nb::handle params, nb::handle worker_required,
               nb::handle supported_engines, nb::handle has_errors, nb::handle code_block) {
    kit::require_str(snippet_path, "snippet_path");
    kit::require_str(category, "category", true);
    kit::require_str(short_desc, "short_desc", true);
    kit::require_str(long_desc, "long_desc", true);
    kit::require_list(params, "params");
    kit::require_list(supported_engines, "supported_engines", true);
    kit::require_str(code_block, "code_block", true);
    nb::setattr(self, KIT_NAME("snippet_path"), snippet_path);
    nb::setattr(self, KIT_NAME("primary_function_name"), extract_name_from_path(self, snippet_path));
    nb::setattr(self, KIT_NAME("system_snippet"), system_snippet);
    nb::setattr(self, KIT_NAME("category"), category);
    nb::setattr(self, KIT_NAME("short_desc"), short_desc);
    nb::setattr(self, KIT_NAME("long_desc"), long_desc);
    nb::setattr(self, KIT_NAME("params"), params);
    nb::setattr(self, KIT_NAME("worker_required"), worker_required);
    if (supported_engines.is_none())
        nb::setattr(self, KIT_NAME("supported_engines"), nb::steal(PyList_New(0)));
    else
        nb::setattr(self, KIT_NAME("supported_engines"), supported_engines);
    nb::setattr(self, KIT_NAME("has_errors"), has_errors);
    nb::setattr(self, KIT_NAME("code_block"), code_block);
}

nb::object file_name(nb::handle self) { return get_file_name(get(self, KIT_NAME("snippet_path"))); }
nb::object name_for_users(nb::handle self) { return get_name_for_users(file_name(self)); }

nb::object set_or_none(nb::handle v) {
    if (PyUnicode_Check(v.ptr())) return PyUnicode_GET_LENGTH(v.ptr()) > 0 ? nb::borrow(v) : nb::none();
    return kit::truthy(v) ? nb::borrow(v) : nb::none();
}

nb::object meta_to_pydantic_obj(nb::handle self) {
    nb::list params;
    for (nb::handle p : get(self, KIT_NAME("params"))) params.append(p.attr("to_pydantic_obj")());
    return module_attr("SnippetMetaJS")(
        "snippet_path"_a = get(self, KIT_NAME("snippet_path")),
        "primary_function_name"_a = get(self, KIT_NAME("primary_function_name")),
        "system_snippet"_a = set_or_none(get(self, KIT_NAME("system_snippet"))),
        "category"_a = get(self, KIT_NAME("category")), "short_desc"_a = set_or_none(get(self, KIT_NAME("short_desc"))),
        "long_desc"_a = set_or_none(get(self, KIT_NAME("long_desc"))), "params"_a = params,
        "worker_required"_a = set_or_none(get(self, KIT_NAME("worker_required"))),
        "supported_engines"_a = get(self, KIT_NAME("supported_engines")),
        "has_errors"_a = set_or_none(get(self, KIT_NAME("has_errors"))),
        "code_block"_a = get(self, KIT_NAME("code_block")), "file_name"_a = file_name(self),
        "name_for_users"_a = name_for_users(self));
}

}  // namespace

nb::handle snippet_meta_cls() { return g_meta_cls; }

void define_snippet_meta(nb::module_ &m) {
    kit::ClassBuilder c(m, "SnippetMeta");
    c.doc("What a snippet file holds: its function, parameters and documentation.");
    c.def("__init__", &meta_init, "self"_a, "snippet_path"_a.none(), "system_snippet"_a.none(), "category"_a.none(),
          "short_desc"_a.none(), "long_desc"_a.none(), "params"_a.none(), "worker_required"_a.none() = false,
          "supported_engines"_a.none() = nb::none(), "has_errors"_a.none() = false, "code_block"_a.none() = nb::none());
    c.def("_extract_name_from_path", &extract_name_from_path, "self"_a, "path"_a.none());
    c.def_static("_is_windows_path", &is_windows_path, "path"_a.none());
    c.def_static("get_file_name", &get_file_name, "snippet_path"_a.none());
    c.def_prop_ro("file_name", &file_name);
    c.def_static("get_name_for_users", &get_name_for_users, "file_name"_a.none());
    c.def_prop_ro("name_for_users", &name_for_users);
    c.def("to_pydantic_obj", &meta_to_pydantic_obj, "self"_a);
    c.doc("get_file_name", "The file name of `snippet_path` without folder and extension; \"?\" for None.");
    c.doc("file_name", "The snippet's file name without folder and extension.");
    c.doc("get_name_for_users", "`file_name` as shown to users: capitalised, blanks for underscores; \"?\" when empty.");
    c.doc("name_for_users", "The snippet's name as shown to users.");
    c.doc("to_pydantic_obj", "The snippet as a SnippetMetaJS transfer record.");
    c.fields({{"snippet_path", "str"},
              {"primary_function_name", "str"},
              {"system_snippet", "bool | None"},
              {"category", "str | None"},
              {"short_desc", "str | None"},
              {"long_desc", "str | None"},
              {"params", "list[SnippetParam]"},
              {"worker_required", "bool"},
              {"supported_engines", "list[KVTEng]"},
              {"has_errors", "bool"},
              {"code_block", "str | None"}});
    c.types("__init__", {{"snippet_path", "str"},
                         {"category", "str | None"},
                         {"short_desc", "str | None"},
                         {"long_desc", "str | None"},
                         {"params", "list"},
                         {"supported_engines", "list | None"},
                         {"code_block", "str | None"}});
    c.types("_extract_name_from_path", {{"path", "str"}, {"return", "str"}});
    c.types("_is_windows_path", {{"path", "str"}, {"return", "bool"}});
    c.types("get_file_name", {{"snippet_path", "str | None"}, {"return", "str"}});
    c.types("file_name", {{"return", "str"}});
    c.types("get_name_for_users", {{"file_name", "str"}, {"return", "str"}});
    c.types("name_for_users", {{"return", "str"}});
    c.types("to_pydantic_obj", {{"return", "SnippetMetaJS"}});
    g_meta_cls = c.finish().release().ptr();
}

}  // namespace kvt::recipe_kit
