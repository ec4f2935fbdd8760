// SnippetParamTypes and SnippetParam: one parameter of a snippet's primary
// function, its column-picker rules, its names for users and its transfer record.
#include "native/recipe_kit/recipe_kit.h"

namespace kvt::recipe_kit {

namespace {

PyObject *g_param_cls = nullptr;

const char *const k_type_members[][2] = {{"INT", "int"},      {"STR", "str"},   {"FLOAT", "float"},
                                         {"BOOL", "bool"},    {"DATE", "date"}, {"DATE_TIME", "datetime"},
                                         {"OBJECT", "object"}};

// Column rules: a base name ending with "_" + ending (or equal to it) picks a column of that type.
const char *const k_column_rules[][2] = {{"number", "number"}, {"numeric", "number"},  {"float", "number"},
                                         {"int", "integer"},   {"integer", "integer"}, {"str", "text"},
                                         {"string", "text"},   {"text", "text"},       {"date", "datetime"},
                                         {"time", "datetime"}, {"bool", "boolean"},    {"boolean", "boolean"}};

nb::object get(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

void param_init(nb::handle self, nb::handle name, nb::handle optional, nb::handle param_type, nb::handle is_list,
                nb::handle default_value, nb::handle enum_values, nb::handle docs) {
    kit::require_str(name, "name");
    if (!param_type.is_none() && !PyUnicode_Check(param_type.ptr()))
        kit::raise_type("param_type", "str", param_type, true);
    kit::require_list(enum_values, "enum_values", true);
    kit::require_str(docs, "docs", true);
    nb::setattr(self, KIT_NAME("name"), name);
    nb::setattr(self, KIT_NAME("optional"), optional);
    nb::setattr(self, KIT_NAME("param_type"), param_type);
    nb::setattr(self, KIT_NAME("is_list"), is_list);
    nb::setattr(self, KIT_NAME("default_value"), default_value);
    nb::setattr(self, KIT_NAME("enum_values"), enum_values);
    nb::setattr(self, KIT_NAME("docs"), docs);
}

bool is_column(nb::handle self) {
    nb::object param_type = get(self, KIT_NAME("param_type"));
    if (param_type.is_none()) return false;
    int eq = PyObject_RichCompareBool(param_type.ptr(), KIT_NAME("str").ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (!eq) return false;
    nb::object name = get(self, KIT_NAME("name"));
    return ends_with(name, KIT_NAME("_col")) || ends_with(name, KIT_NAME("_col_list"));
}

nb::tuple col_name_and_type(nb::handle col_name, nb::handle suffix, nb::handle col_type) {
    nb::object ending = nb::str("_") + nb::borrow(suffix);
    if (ends_with(col_name, ending)) {
        nb::object rest = substr(col_name, 0, nb::len(col_name) - nb::len(ending));
        return nb::make_tuple(true, rest + nb::str(" ") + nb::borrow(col_type), col_type);
    }
    int eq = PyObject_RichCompareBool(col_name.ptr(), suffix.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) return nb::make_tuple(true, col_type, col_type);
    return nb::make_tuple(false, col_name, nb::none());
}

nb::tuple friendly_column_name_and_type(nb::handle self) {
    if (!is_column(self)) return nb::make_tuple(nb::none(), nb::none());
    nb::object name = get(self, KIT_NAME("name"));
    Py_ssize_t cut = ends_with(name, KIT_NAME("_col_list")) ? 9 : 4;
    nb::object base = substr(name, 0, nb::len(name) - cut);
    for (const auto &rule : k_column_rules) {
        nb::tuple r = col_name_and_type(base, nb::str(rule[0]), nb::str(rule[1]));
        if (kit::truthy(r[0])) return nb::make_tuple(r[1], r[2]);
    }
    return nb::make_tuple(base, nb::none());
}

nb::object user_friendly_column_name(nb::handle self) { return friendly_column_name_and_type(self)[0]; }
nb::object actual_column_type(nb::handle self) { return friendly_column_name_and_type(self)[1]; }

nb::object name_for_users(nb::handle self) {
    nb::object text;
    if (is_column(self)) {
        nb::object col_name = user_friendly_column_name(self);
        // A picker named just "_col" or "_col_list" has no column name: it is shown by its own name.
        if (kit::truthy(col_name)) {
            text = col_name + nb::str(" column");
            if (kit::truthy(get(self, KIT_NAME("is_list")))) text = text + nb::str("s");
        }
    }
    if (!text.is_valid()) text = get(self, KIT_NAME("name"));
    return text.attr("replace")(KIT_NAME("_"), KIT_NAME(" ")).attr("capitalize")();
}

nb::object label_text(nb::handle self) {
    nb::str mark = kit::truthy(get(self, KIT_NAME("optional"))) ? nb::str("") : nb::str("* ");
    return mark + name_for_users(self) + nb::str(":");
}

nb::object nonempty_text_or_none(nb::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0 ? nb::borrow(v) : nb::none();
}

nb::object param_to_pydantic_obj(nb::handle self) {
    nb::object optional = kit::truthy(get(self, KIT_NAME("optional"))) ? nb::borrow(Py_True) : nb::none();
    nb::object is_list = kit::truthy(get(self, KIT_NAME("is_list"))) ? nb::borrow(Py_True) : nb::none();
    nb::object docs = nonempty_text_or_none(get(self, KIT_NAME("docs")));
    nb::object users = name_for_users(self);
    nb::object column = is_column(self) ? nb::borrow(Py_True) : nb::none();
    nb::tuple col = friendly_column_name_and_type(self);
    return module_attr("SnippetParamJS")("name"_a = get(self, KIT_NAME("name")), "optional"_a = optional,
                                         "param_type"_a = get(self, KIT_NAME("param_type")), "is_list"_a = is_list,
                                         "default_value"_a = get(self, KIT_NAME("default_value")),
                                         "enum_values"_a = get(self, KIT_NAME("enum_values")), "docs"_a = docs,
                                         "name_for_users"_a = users, "is_column"_a = column,
                                         "actual_column_type"_a = nonempty_text_or_none(col[1]),
                                         "user_friendly_column_name"_a = nonempty_text_or_none(col[0]));
}

nb::list values_of_types() { return param_type_values(); }

}  // namespace

nb::handle snippet_param_cls() { return g_param_cls; }

nb::list param_type_values() {
    nb::list out;
    for (const auto &m : k_type_members) out.append(nb::str(m[1]));
    return out;
}

nb::object module_attr(const char *name) { return kit::import("korvantacore.recipe_kit").attr(name); }

nb::object substr(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject *r = PyUnicode_Substring(text.ptr(), start, end);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool ends_with(nb::handle text, nb::handle suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void define_snippet_param(nb::module_ &m) {
    kit::ClassBuilder types(m, "SnippetParamTypes", {(PyObject *)&PyUnicode_Type, kit::import("enum").attr("Enum")});
    types.doc("The parameter types of snippet functions.");
    for (const auto &member : k_type_members) types.attr(member[0], nb::str(member[1]));
    types.def_class("values", [](nb::handle) { return values_of_types(); }, "cls"_a);
    types.doc("values", "The values of all members, in order.");
    types.types("values", {{"return", "list[str]"}});
    types.finish();

    kit::ClassBuilder c(m, "SnippetParam");
    c.doc("One parameter of a snippet function.");
    c.def("__init__", &param_init, "self"_a, "name"_a.none(), "optional"_a.none(), "param_type"_a.none(),
          "is_list"_a.none(), "default_value"_a.none(), "enum_values"_a.none(), "docs"_a.none());
    c.def_prop_ro("is_column", &is_column);
    c.def("_get_user_friendly_column_name_and_type", &friendly_column_name_and_type, "self"_a);
    c.def_prop_ro("user_friendly_column_name", &user_friendly_column_name);
    c.def_prop_ro("actual_column_type", &actual_column_type);
    c.def_static("_SnippetParam__get_col_name_and_type", &col_name_and_type, "col_name"_a.none(), "suffix"_a.none(),
                 "col_type"_a.none());
    c.def_prop_ro("name_for_users", &name_for_users);
    c.def_prop_ro("label_text", &label_text);
    c.def("to_pydantic_obj", &param_to_pydantic_obj, "self"_a);
    c.doc("is_column", "Whether the parameter asks for a column: a text parameter named \"..._col\" or \"..._col_list\".");
    c.doc("user_friendly_column_name", "The column's name as shown to users, or None when the parameter is no column.");
    c.doc("actual_column_type", "The kind of column the parameter asks for, or None when its name gives none.");
    c.doc("name_for_users", "The parameter's name as shown to users, capitalised and with blanks for underscores.");
    c.doc("label_text", "The parameter's label: its name for users followed by \":\", marked \"* \" when required.");
    c.doc("to_pydantic_obj", "The parameter as a SnippetParamJS transfer record.");
    c.fields({{"name", "str"},
              {"optional", "bool"},
              {"param_type", "str | None"},
              {"is_list", "bool"},
              {"default_value", "Any"},
              {"enum_values", "list | None"},
              {"docs", "str | None"}});
    c.types("__init__",
            {{"name", "str"}, {"param_type", "str | None"}, {"enum_values", "list | None"}, {"docs", "str | None"}});
    c.types("is_column", {{"return", "bool"}});
    c.types("_get_user_friendly_column_name_and_type", {{"return", "tuple[str | None, str | None]"}});
    c.types("user_friendly_column_name", {{"return", "str | None"}});
    c.types("actual_column_type", {{"return", "str | None"}});
    c.types("_SnippetParam__get_col_name_and_type",
            {{"col_name", "str"}, {"suffix", "str"}, {"col_type", "str"}, {"return", "tuple[bool, str, str | None]"}});
    c.types("name_for_users", {{"return", "str"}});
    c.types("label_text", {{"return", "str"}});
    c.types("to_pydantic_obj", {{"return", "SnippetParamJS"}});
    g_param_cls = c.finish().release().ptr();
}

}  // namespace kvt::recipe_kit
