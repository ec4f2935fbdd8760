// Snippet file analysis: a snippet's text is parsed into the interpreter's
// syntax tree (never run) and read into a SnippetMeta with its parameters.
#include "native/recipe_kit/recipe_kit.h"

namespace kvt::recipe_kit {

namespace {

// Node kinds are told apart by the fields they carry, not by class: a Name has id, a Subscript has
// value and slice, a Constant has value alone of these three. The order in which callers test the
// fields therefore matters.
bool has(nb::handle node, nb::handle field) { return nb::hasattr(node, field); }

// ---------------------------------------------------------------- parameters

nb::object find_enum_values(nb::handle enum_classes, nb::handle param_type) {
    kit::require_list(enum_classes, "enum_classes");
    kit::require_str(param_type, "param_type");
    nb::list entries;
    for (nb::handle cls : nb::list(nb::borrow(enum_classes))) {
        int eq = PyObject_RichCompareBool(nb::getattr(cls, KIT_NAME("name")).ptr(), param_type.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) continue;
        for (nb::handle stmt : nb::getattr(cls, KIT_NAME("body"))) {
            // Only plain assignments have both fields. Methods have neither, a docstring has value
            // but no targets, and an annotated member such as RED: str = "red" has target in the
            // singular, so all of these are passed over.
            if (!has(stmt, KIT_NAME("targets")) || !has(stmt, KIT_NAME("value"))) continue;
            nb::object value = nb::getattr(stmt, KIT_NAME("value"));
            // A literal's node carries its own value; a call such as auto() does not, and that
            // member is left out.
            if (!has(value, KIT_NAME("value"))) continue;
            nb::object targets = nb::getattr(stmt, KIT_NAME("targets"));
            if (nb::len(targets) == 0) continue;
            nb::dict entry;
            // In a chained assignment A = B = "x" only the first target, A, becomes a key.
            entry["key"] = nb::getattr(targets[0], KIT_NAME("id"));
            entry["value"] = nb::getattr(value, KIT_NAME("value"));
            entries.append(entry);
        }
    }
    // An unknown class and a class without usable members both end as None, so callers need a
    // single test.
    if (nb::len(entries) == 0) return nb::none();
    return entries;
}

// The working results of one _parse_arg call.
struct ArgParse {
    nb::object param_type = nb::none();
    bool is_list = false;
    nb::object enum_values = nb::none();
    // Borrowed and without a default: it must be set before primary_arg_part runs, and the list
    // must outlive this struct.
    nb::handle enum_classes;

    // Reads one annotation node into the fields and leaves them as they are when the node has none
    // of the known shapes. int gives param_type "int", List[str] gives "str" with is_list set, and
    // a quoted "Color" gives "Color". The slice test must come before the value test, because a
    // subscription has both fields.
    void primary_arg_part(nb::handle part) {
        if (has(part, KIT_NAME("id"))) {
            param_type = nb::getattr(part, KIT_NAME("id"));
            // A bare list says nothing about its elements, so the parameter is a list without a
            // type.
            if (kit::text_is(param_type, "list")) {
                param_type = nb::none();
                is_list = true;
            }
        } else if (has(part, KIT_NAME("slice"))) {
            if (has(part, KIT_NAME("value"))) {
                nb::object base = nb::getattr(part, KIT_NAME("value"));
                // Lower-casing the name lets both list[...] and List[...] count. Any other outer
                // name, as in Optional[int], still yields the inner type but leaves is_list unset.
                if (has(base, KIT_NAME("id")) && kit::text_is(nb::getattr(base, KIT_NAME("id")).attr("lower")(), "list"))
                    is_list = true;
            }
            nb::object inner = nb::getattr(part, KIT_NAME("slice"));
            if (has(inner, KIT_NAME("id"))) {
                param_type = nb::getattr(inner, KIT_NAME("id"));
            } else if (has(inner, KIT_NAME("value"))) {
                // Only a quoted name is a type; a nested subscription, a dotted name
                // or a number inside the brackets leaves the parameter untyped.
                nb::object value = nb::getattr(inner, KIT_NAME("value"));
                param_type = PyUnicode_Check(value.ptr()) ? value : nb::none();
            }
        } else if (has(part, KIT_NAME("value"))) {
            nb::object value = nb::getattr(part, KIT_NAME("value"));
            if (PyUnicode_Check(value.ptr())) param_type = value;
        }
        // Built-in type names skip the class search; any other name is looked up among the file's
        // Enum classes, and enum_values stays None if nothing is found there.
        if (!param_type.is_none()) {
            int builtin = PySequence_Contains(param_type_values().ptr(), param_type.ptr());
            if (builtin < 0) throw nb::python_error();
            if (!builtin) enum_values = find_enum_values(enum_classes, param_type);
        }
    }
};

// Turns one syntax tree argument into a SnippetParam. For size: int | None = 3 the annotation is a
// binary operation with int on the left and None on the right, which gives type "int" and optional
// true; the default 3 comes in from parse_func.
nb::object parse_arg(nb::handle arg, nb::handle default_value, nb::handle docs_dict, nb::handle enum_classes) {
    kit::require_dict(docs_dict, "docs_dict");
    kit::require_list(enum_classes, "enum_classes");
    nb::object name = nb::getattr(arg, KIT_NAME("arg"));
    ArgParse p;
    p.enum_classes = enum_classes;
    nb::object annotation = nb::getattr(arg, KIT_NAME("annotation"));
    // A parameter without annotation has None here, which carries none of the fields tested, so it
    // stays untyped.
    p.primary_arg_part(annotation);
    // A union node has no id, slice or value, so the call above leaves the fields untouched and
    // the type comes from the left side. Only one level is read: in int | str | None the left side
    // is itself a union, so the type stays None.
    if (has(annotation, KIT_NAME("left"))) p.primary_arg_part(nb::getattr(annotation, KIT_NAME("left")));

    bool optional = false;
    if (has(annotation, KIT_NAME("op")) && has(annotation, KIT_NAME("right"))) {
        nb::object right = nb::getattr(annotation, KIT_NAME("right"));
        // A plain type name on the right has no value field, so int | str is not optional; a
        // literal None has one, and it holds None.
        if (has(right, KIT_NAME("value"))) {
            int bit_or = PyObject_IsInstance(nb::getattr(annotation, KIT_NAME("op")).ptr(),
                                             kit::import("ast").attr("BitOr").ptr());
            if (bit_or < 0) throw nb::python_error();
            optional = bit_or && nb::getattr(right, KIT_NAME("value")).is_none();
        }
    }
    nb::object docs = get_function_param_docs(docs_dict, name);
    return snippet_param_cls()("name"_a = name, "optional"_a = optional, "param_type"_a = p.param_type,
                               "is_list"_a = p.is_list, "default_value"_a = default_value,
                               "enum_values"_a = p.enum_values, "docs"_a = docs);
}

// ---------------------------------------------------------------- the primary function

// A parameter's default: a literal, or a member of one of the file's Enum classes.
nb::object default_of(nb::handle expr, nb::handle enum_classes) {
    nb::object ast = kit::import("ast");
    // A check that fails returns -1 and matches neither branch; the pending error is thrown at the
    // end of the function.
    if (PyObject_IsInstance(expr.ptr(), ast.attr("Constant").ptr()) == 1) return nb::getattr(expr, KIT_NAME("value"));
    if (PyObject_IsInstance(expr.ptr(), ast.attr("Attribute").ptr()) == 1) {
        // For Color.RED the owner is the name Color and attr is "RED", so the result is that
        // member's value, such as "red". A longer path like a.Color.RED has an owner without id
        // and gives None.
        nb::object owner = nb::getattr(expr, KIT_NAME("value"));
        if (!has(owner, KIT_NAME("id"))) return nb::none();
        nb::object owner_id = nb::getattr(owner, KIT_NAME("id"));
        if (!kit::truthy(owner_id)) return nb::none();
        nb::object entries = find_enum_values(enum_classes, owner_id);
        if (entries.is_none()) return nb::none();
        nb::object attr = nb::getattr(expr, KIT_NAME("attr"));
        for (nb::handle entry : entries) {
            int eq = PyObject_RichCompareBool(kit::str(entry[KIT_NAME("key")]).ptr(), attr.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) return entry[KIT_NAME("value")];
        }
        return nb::none();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // Other expressions, such as calls or lists, are not evaluated; they give None, just like a
    // parameter without default.
    return nb::none();
}

// Returns (params, short description, long description), which get_snippet_meta picks apart by
// index. Throws ValueError when the function is absent, and AttributeError when its first
// parameter is missing or not called df.
nb::tuple parse_func(nb::handle primary_function_name, nb::handle functions, nb::handle enum_classes) {
    kit::require_str(primary_function_name, "primary_function_name");
    kit::require_list(functions, "functions");
    kit::require_list(enum_classes, "enum_classes");
    nb::object func;
    for (nb::handle f : nb::list(nb::borrow(functions))) {
        int eq = PyObject_RichCompareBool(nb::getattr(f, KIT_NAME("name")).ptr(), primary_function_name.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) {
            func = nb::borrow(f);
            // With several functions of this name, the first in the list is the one described.
            break;
        }
    }
    if (!func.is_valid()) {
        PyErr_Format(PyExc_ValueError, "%U() could not be located in snippet file.", primary_function_name.ptr());
        throw nb::python_error();
    }
    // A function without a docstring gives None here, and parse_docstring is called with it all
    // the same.
    nb::object docstring = kit::import("ast").attr("get_docstring")(func);
    nb::object docs_dict = parse_docstring(docstring);

    nb::object arguments = nb::getattr(func, KIT_NAME("args"));
    // This field holds the ordinary parameters only; *args, **kwargs, keyword-only and
    // positional-only parameters sit in other fields, which are not read.
    nb::list args = nb::list(nb::getattr(arguments, KIT_NAME("args")));
    nb::list defaults_exprs = nb::list(nb::getattr(arguments, KIT_NAME("defaults")));
    Py_ssize_t a = (Py_ssize_t)nb::len(args), d = (Py_ssize_t)nb::len(defaults_exprs);
    nb::list defaults;
    if (d > 0) {
        // The tree stores defaults for the last parameters only, so the front is padded with None
        // to line both lists up. For def f(df, a, b=2), a is 3 and d is 1, which gives [None,
        // None, 2].
        for (Py_ssize_t i = 0; i < a - d; ++i) defaults.append(nb::none());
        for (nb::handle expr : defaults_exprs) defaults.append(default_of(expr, enum_classes));
    }

    nb::object name = nb::getattr(func, KIT_NAME("name"));
    if (a == 0) {
        PyErr_Format(PyExc_AttributeError,
                     "Primary function %S() must take at lease one parameter, df. E.g. def %S(df, ..):", name.ptr(),
                     name.ptr());
        throw nb::python_error();
    }
    nb::list params;
    for (Py_ssize_t i = 0; i < a; ++i) {
        nb::object arg = args[i];
        if (i == 0) {
            // df is required by name but not listed, so the first entry of params describes the
            // function's second parameter.
            if (kit::text_is(nb::getattr(arg, KIT_NAME("arg")), "df")) continue;
            PyErr_Format(PyExc_AttributeError,
                         "The first parameter of the primary function %S() must be df. E.g. def %S(df, ..):",
                         name.ptr(), name.ptr());
            throw nb::python_error();
        }
        // With no defaults at all the list was left empty, hence the bounds test.
        nb::object def = i < (Py_ssize_t)nb::len(defaults) ? nb::object(defaults[i]) : nb::none();
        params.append(parse_arg(arg, def, docs_dict, enum_classes));
    }
    return nb::make_tuple(params, docs_dict[KIT_NAME("short_description")], docs_dict[KIT_NAME("long_description")]);
}

// Makes the record that the early returns of get_snippet_meta complete with an error text and
// has_errors.
nb::object make_meta(nb::handle snippet_path, nb::handle system_snippet, nb::handle category) {
    return snippet_meta_cls()("snippet_path"_a = snippet_path, "system_snippet"_a = system_snippet,
                              "category"_a = category, "short_desc"_a = "", "long_desc"_a = "",
                              "params"_a = nb::list());
}

// The snippet as Enum classes see it: class X(str, Enum) with exactly those two plain-named bases.
bool is_enum_class(nb::handle cls) {
    // The order of the bases counts, so (Enum, str) is refused. So is enum.Enum, because a dotted
    // name's node has no id.
    nb::object bases = nb::getattr(cls, KIT_NAME("bases"));
    if (nb::len(bases) != 2) return false;
    nb::object first = bases[0], second = bases[1];
    if (!has(first, KIT_NAME("id")) || !has(second, KIT_NAME("id"))) return false;
    return kit::text_is(nb::getattr(first, KIT_NAME("id")), "str") && kit::text_is(nb::getattr(second, KIT_NAME("id")), "Enum");
}

}  // namespace

nb::object get_snippet_meta(nb::handle snippet_path, nb::handle code_block, nb::handle system_snippet,
                            nb::handle category) {
    // A syntax error, a file without functions and a missing primary function are reported in the
    // returned record through has_errors. Later failures, such as a first parameter other than df,
    // are thrown; generate_snippets_for_dir logs them and leaves the file out.
    kit::require_str(snippet_path, "snippet_path");
    kit::require_str(code_block, "code_block");
    kit::require_str(category, "category", true);

    // Made before parsing, because the record supplies the primary function's name and also serves
    // the error returns.
    nb::object meta = make_meta(snippet_path, system_snippet, category);
    nb::object primary = nb::getattr(meta, KIT_NAME("primary_function_name"));
    nb::object ast = kit::import("ast");
    nb::object tree;
    try {
        tree = ast.attr("parse")(code_block);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and must pass through.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = nb::borrow(e.value());
        // exc_info=True and format_exc both read the exception the interpreter is currently
        // handling, which a C++ catch alone does not set. This object therefore has to live until
        // both calls are done.
        kit::HandledException handled(exc);
        nb::getattr(snippet_helper_cls(), KIT_NAME("logger"))
            .attr("error")(nb::str("Could not parse snippet code for ") + nb::borrow(snippet_path),
                           "exc_info"_a = true);
        nb::object text = nb::str(exc);
        nb::object kind = exc.type().attr("__name__");
        nb::setattr(meta, KIT_NAME("short_desc"), nb::str("ERROR: {}: {}").format(kind, text));
        nb::setattr(meta, KIT_NAME("long_desc"), text + nb::str("\n") + kit::import("traceback").attr("format_exc")());
        nb::setattr(meta, KIT_NAME("has_errors"), nb::handle(Py_True));
        return meta;
    }

    nb::list functions, enum_classes;
    nb::object function_def = ast.attr("FunctionDef"), class_def = ast.attr("ClassDef");
    // Only top-level statements are looked at, so methods and nested functions do not count.
    // Neither does async def, which has a node class of its own.
    for (nb::handle stmt : nb::getattr(tree, KIT_NAME("body"))) {
        if (PyObject_IsInstance(stmt.ptr(), function_def.ptr()) == 1)
            functions.append(stmt);
        else if (PyObject_IsInstance(stmt.ptr(), class_def.ptr()) == 1 && is_enum_class(stmt))
            enum_classes.append(stmt);
    }
    // A failed isinstance returns -1, which the == 1 tests treat as no match; its error surfaces
    // here.
    if (PyErr_Occurred()) throw nb::python_error();

    if (nb::len(functions) == 0) {
        nb::setattr(meta, KIT_NAME("short_desc"), nb::str("ERROR: No functions found in snippet file"));
        nb::setattr(meta, KIT_NAME("has_errors"), nb::handle(Py_True));
        return meta;
    }
    // Checked here so that a missing function becomes an error record instead of the ValueError
    // that parse_func would throw.
    bool found = false;
    for (nb::handle f : functions)
        if (PyObject_RichCompareBool(nb::getattr(f, KIT_NAME("name")).ptr(), primary.ptr(), Py_EQ) == 1) found = true;
    if (!found) {
        nb::setattr(meta, KIT_NAME("short_desc"),
                    nb::str("ERROR: {}() could not be located in snippet file.").format(primary));
        nb::setattr(meta, KIT_NAME("has_errors"), nb::handle(Py_True));
        return meta;
    }

    nb::tuple parsed = parse_func(primary, functions, enum_classes);
    nb::object code_meta = kit::import("korvantacore.toolbox").attr("CodeMetaUtil");
    // Both calls work on the tree already parsed, so the text is not parsed again.
    nb::object worker_required = code_meta.attr("is_worker_required_parsed")(tree, primary);
    nb::object engines = code_meta.attr("get_supported_engines_parsed")(tree, primary);
    kit::require_list(engines, "supported_engines", true);
    // A fresh record replaces the provisional one. Only this one is given the code block; the
    // error records go without it.
    return snippet_meta_cls()("snippet_path"_a = snippet_path, "system_snippet"_a = system_snippet,
                              "category"_a = category, "short_desc"_a = parsed[1], "long_desc"_a = parsed[2],
                              "params"_a = parsed[0], "worker_required"_a = worker_required,
                              "supported_engines"_a = engines, "code_block"_a = code_block);
}

// The lambdas drop the class they receive, since the functions need no state from it. With .none()
// the binding lets None through, so the require_ checks in the functions decide about it.
void add_analysis(kit::ClassBuilder &c) {
    c.def_class(
        "_parse_arg",
        [](nb::handle, nb::handle arg, nb::handle default_value, nb::handle docs_dict, nb::handle enum_classes) {
            return parse_arg(arg, default_value, docs_dict, enum_classes);
        },
        "cls"_a, "arg"_a.none(), "default_value"_a.none(), "docs_dict"_a.none(), "enum_classes"_a.none());
    c.def_class(
        "find_enum_values",
        [](nb::handle, nb::handle enum_classes, nb::handle param_type) {
            return find_enum_values(enum_classes, param_type);
        },
        "cls"_a, "enum_classes"_a.none(), "param_type"_a.none());
    c.def_class(
        "get_snippet_meta",
        [](nb::handle, nb::handle snippet_path, nb::handle code_block, nb::handle system_snippet, nb::handle category) {
            return get_snippet_meta(snippet_path, code_block, system_snippet, category);
        },
        "cls"_a, "snippet_path"_a.none(), "code_block"_a.none(), "system_snippet"_a.none() = nb::none(),
        "category"_a.none() = nb::none());
    c.def_class(
        "_parse_func",
        [](nb::handle, nb::handle primary_function_name, nb::handle functions, nb::handle enum_classes) {
            return parse_func(primary_function_name, functions, enum_classes);
        },
        "cls"_a, "primary_function_name"_a.none(), "functions"_a.none(), "enum_classes"_a.none());
}

}  // namespace kvt::recipe_kit
