// SnippetHelper: the snippet subsystem's class of class-level operations.
#include "native/recipe_kit/recipe_kit.h"

namespace kvt::recipe_kit {

namespace {

PyObject *g_helper_cls = nullptr;

}  // namespace

nb::handle snippet_helper_cls() { return g_helper_cls; }

void add_param_docs(kit::ClassBuilder &c) {
    c.def_class(
        "get_function_param_docs",
        [](nb::handle, nb::handle docs_dict, nb::handle param_name) {
            return get_function_param_docs(docs_dict, param_name);
        },
        "cls"_a, "docs_dict"_a.none(), "param_name"_a.none());
}

void define_snippet_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "SnippetHelper");
    c.doc("Discovery and analysis of snippet files.");
    nb::object log = m.attr("Log");
    c.attr("logger", m.attr("get_logger")(log.attr("CORE")));
    add_param_docs(c);
    add_analysis(c);
    add_discovery(c);
    add_call_arguments(c);
    c.doc("get_function_param_docs", "The documentation text of parameter `param_name` in the parsed `docs_dict`, or None.");
    c.doc("find_enum_values", "The members of the Enum class named `param_type` among the syntax-tree classes `enum_classes`,\n"
          "as a list of {\"key\": name, \"value\": value} dictionaries; None when there are none.");
    c.doc("get_snippet_meta", "Analyses the snippet source `code_block` of `snippet_path` without running it.\n\n"
          "Returns its SnippetMeta; a file that cannot be analysed gives one whose short description\n"
          "starts with \"ERROR: \".");
    c.doc("generate_snippets_for_root_dir", "Analyses every category folder under `snippet_root_dir`.\n\n"
          "Returns a list of (category name, list of SnippetMeta) pairs, in folder name order.");
    c.doc("generate_snippets_for_dir", "The SnippetMeta of every Python file in `snippet_dir_path`, under `category`.\n\n"
          "Files that cannot be read are logged and skipped.");
    c.doc("get_category_name", "The category name of folder `snippet_dir`: without a numeric \"NN_\" prefix,\n"
          "blanks for underscores, capitalised unless all upper case.");
    c.doc("get_snippet_sharing_friendly_path", "`snippet_path` with a leading home folder written \"~\" and \"/\" for backslashes.");
    c.doc("get_snippet_params_assigner", "The keyword-argument lines that pass the values of `params_dict` to the\n"
          "primary function of `snippet_meta`, each value written as a literal of its parameter's type.");
    c.doc("get_val_assignment_str", "`value` written as a literal of type `param_type`.");
    c.types("get_function_param_docs", {{"docs_dict", "dict"}, {"param_name", "str"}, {"return", "str | None"}});
    c.types("_parse_arg", {{"return", "SnippetParam"}});
    c.types("find_enum_values", {{"enum_classes", "list"}, {"param_type", "str"}, {"return", "list | None"}});
    c.types("get_snippet_meta", {{"snippet_path", "str"},
                                 {"code_block", "str"},
                                 {"system_snippet", "bool | None"},
                                 {"category", "str | None"},
                                 {"return", "SnippetMeta"}});
    c.types("_parse_func", {{"primary_function_name", "str"},
                            {"functions", "list"},
                            {"enum_classes", "list"},
                            {"return", "tuple[list[SnippetParam], str, str]"}});
    c.types("generate_snippets_for_root_dir", {{"snippet_root_dir", "str"},
                                               {"system_snippet", "bool"},
                                               {"return", "list[tuple[str, list[SnippetMeta]]]"}});
    c.types("generate_snippets_for_dir", {{"snippet_dir_path", "str"},
                                          {"system_snippet", "bool"},
                                          {"category", "str | None"},
                                          {"return", "list[SnippetMeta]"}});
    c.types("get_category_name", {{"snippet_dir", "str"}, {"return", "str"}});
    c.types("get_snippet_sharing_friendly_path", {{"snippet_path", "str"}, {"return", "str"}});
    c.types("get_snippet_params_assigner", {{"params_dict", "dict"},
                                            {"snippet_meta", "SnippetMeta"},
                                            {"indent_count", "int"},
                                            {"space_around_equals", "bool"},
                                            {"add_comma_to_end", "bool"},
                                            {"return", "str"}});
    c.types("get_val_assignment_str", {{"param_type", "str | None"}, {"return", "str"}});
    g_helper_cls = c.finish().release().ptr();
}

}  // namespace kvt::recipe_kit
