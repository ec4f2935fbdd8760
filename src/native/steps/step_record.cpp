// Step: one recorded data-preparation step, its restoring, its configuration
// lookups and the small text conversions its users ask of it.
#include "native/steps/steps.h"

#include <vector>

namespace kvt::steps {

namespace {

// Null until define_step has run. It then holds a strong reference that is never given back, so
// the class outlives any use by create_from_dict.
PyObject *g_step_cls = nullptr;

nb::object module_attr(const char *name) { return kit::import("korvantacore.steps").attr(name); }

void require_params(nb::handle h, const char *param, bool none_ok) {
    // Subclasses of dict pass as well. None passes only where the caller allows it: the
    // constructor does, create_from_dict does not.
    if (PyDict_Check(h.ptr()) || (none_ok && h.is_none())) return;
    kit::raise_type(param, "dict", h, none_ok);
}

// Further positional and keyword arguments are accepted and ignored, which is why the last two
// parameters have no names.
void step_init(nb::handle self, nb::handle step_type, nb::handle step_params, nb::handle run_on_node, nb::args,
               nb::kwargs) {
    // Checked before any attribute is set, so a wrong type leaves no partly filled step behind.
    require_params(step_params, "step_params", true);
    nb::setattr(self, KIT_NAME("step_type"), step_type);
    // None is replaced by a new dict for this step, so two steps never share an empty one. A dict
    // that was passed in is stored without a copy being made here.
    if (step_params.is_none())
        nb::setattr(self, KIT_NAME("step_params"), nb::steal(PyDict_New()));
    else
        nb::setattr(self, KIT_NAME("step_params"), step_params);
    nb::setattr(self, KIT_NAME("run_on_node"), run_on_node);
    // Validation receives the step itself, so it has to follow the three assignments. A step
    // without a type is left unchecked, which lets create_from_dict start from an empty one.
    if (!step_type.is_none()) validate_step(self);
}

nb::object create_from_dict(nb::handle step_dict) {
    require_params(step_dict, "step_dict", false);
    // Called without arguments, the constructor skips validation; the fields are filled in next
    // and checked at the end.
    nb::object step = nb::handle(g_step_cls)();
    nb::object deserialize = module_attr("KvtDeserializer").attr("deserialize");
    nb::object step_type_cls = module_attr("StepType");
    // The results of the three calls are dropped, so the values can reach the step only through
    // the object passed in. step_type is the one field read with an enum class.
    deserialize(step, step_dict, KIT_NAME("step_type"), "enum_class"_a = step_type_cls);
    deserialize(step, step_dict, KIT_NAME("step_params"));
    deserialize(step, step_dict, KIT_NAME("run_on_node"));
    // Runs even when the step type is still None, unlike the check in the constructor.
    validate_step(step);
    return step;
}

// Reading this property can change the step: a type whose name begins with "NODE_" sets
// run_on_node to True, overriding a stored False. For other types the stored flag decides, and
// None counts as False. Nothing here sets the flag back after the type changes.
bool will_run_on_node(nb::handle self) {
    nb::object step_type = nb::getattr(self, KIT_NAME("step_type"));
    if (!step_type.is_none()) {
        ST t = type_of(step_type);
        // A type outside the known set has no entry to take a name from, so its str() is tested
        // for the prefix instead.
        nb::object text = t != ST::COUNT ? nb::borrow(type_name(t)) : nb::object(nb::str(step_type));
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), KIT_NAME("NODE_").ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        if (r) nb::setattr(self, KIT_NAME("run_on_node"), nb::handle(Py_True));
    }
    return kit::truthy(nb::getattr(self, KIT_NAME("run_on_node")));
}

// ---------------------------------------------------------------- comments

// Start offsets of the real comments of Python code, found with the interpreter's
// tokenizer so that a "#" inside a string literal is no comment.
std::vector<Py_ssize_t> comment_offsets(nb::handle code) {
    // kind and data point into the string object itself and are valid only while the caller keeps
    // code alive.
    int kind = PyUnicode_KIND(code.ptr());
    const void *data = PyUnicode_DATA(code.ptr());
    Py_ssize_t len = PyUnicode_GET_LENGTH(code.ptr());

    // The tokenizer's own lines (ends: LF, CR LF, CR). Indentation is left out
    // of what it sees: it only decides INDENT tokens, which do not matter here,
    // and a stray dedent would stop the tokenizer.
    std::vector<Py_ssize_t> starts;
    // Positions are translated back through the stripped indentation. For "  x = 1  # a" the line
    // starts at offset 2 and the tokenizer sees "x = 1  # a" with the comment at column 7, so the
    // recorded offset is 2 + 7 = 9.
    nb::list lines;
    Py_ssize_t i = 0;
    while (i < len) {
        Py_ssize_t lead = i;
        while (lead < len) {
            Py_UCS4 c = PyUnicode_READ(kind, data, lead);
            if (c != ' ' && c != '\t' && c != '\f') break;
            ++lead;
        }
        Py_ssize_t end = lead;
        while (end < len) {
            Py_UCS4 c = PyUnicode_READ(kind, data, end);
            ++end;
            if (c == '\n') break;
            if (c == '\r') {
                // CR LF has to count as one line end. Taken as two, it would add a line and shift
                // the rows of all comments after it.
                if (end < len && PyUnicode_READ(kind, data, end) == '\n') ++end;
                break;
            }
        }
        // starts and lines grow together, so row r of the tokenizer belongs to starts[r - 1].
        starts.push_back(lead);
        lines.append(nb::steal(PyUnicode_Substring(code.ptr(), lead, end)));
        i = end;
    }

    std::vector<Py_ssize_t> out;
    nb::object tokenize = kit::import("tokenize");
    int comment_type = nb::cast<int>(tokenize.attr("COMMENT"));
    // When the list runs out, __next__ raises StopIteration, which generate_tokens accepts as the
    // end of the input.
    nb::object readline = nb::iter(lines).attr("__next__");
    try {
        for (nb::handle tok : tokenize.attr("generate_tokens")(readline)) {
            if (nb::cast<int>(tok.attr("type")) != comment_type) continue;
            nb::object start = tok.attr("start");
            Py_ssize_t row = nb::cast<Py_ssize_t>(start[0]);
            // Token rows count from 1 and columns from 0. The check keeps a row outside the
            // collected lines from indexing past starts.
            if (row >= 1 && row <= (Py_ssize_t)starts.size())
                out.push_back(starts[row - 1] + nb::cast<Py_ssize_t>(start[1]));
        }
    } catch (nb::python_error &e) {
        // Code the tokenizer cannot read to its end (an unterminated string or
        // bracket): past that point nothing is taken for a comment, so no text
        // is cut that might belong to a string.
        if (!e.matches(tokenize.attr("TokenError")) && !e.matches(PyExc_SyntaxError)) throw;
    }
    // Offsets found before the tokenizer stopped are kept. They are in ascending order because
    // tokens arrive in source order, and remove_code_comments relies on that to go through them
    // once.
    return out;
}

nb::object remove_code_comments(nb::handle code) {
    kit::require_str(code, "code");
    // The offsets count from the start of the whole code, not from a line. The loop below can
    // therefore split lines by its own rule, kit::is_line_break, without having to agree with the
    // tokenizer's rows.
    std::vector<Py_ssize_t> comments = comment_offsets(code);

    int kind = PyUnicode_KIND(code.ptr());
    const void *data = PyUnicode_DATA(code.ptr());
    Py_ssize_t len = PyUnicode_GET_LENGTH(code.ptr());
    nb::list kept;
    size_t next_comment = 0;
    Py_ssize_t pos = 0;
    while (pos < len) {
        Py_ssize_t end = pos;
        while (end < len && !kit::is_line_break(PyUnicode_READ(kind, data, end))) ++end;
        // end stays at the last character of the line's text while after moves past the break, so
        // the break itself is never copied. CR LF is skipped as one.
        Py_ssize_t after = end;
        if (after < len) {
            Py_UCS4 c = PyUnicode_READ(kind, data, after);
            ++after;
            if (c == '\r' && after < len && PyUnicode_READ(kind, data, after) == '\n') ++after;
        }

        Py_ssize_t lead = pos;
        while (lead < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, lead))) ++lead;
        while (next_comment < comments.size() && comments[next_comment] < lead) ++next_comment;
        // Without a comment on this line, cut stays at its end and the line is kept in full.
        Py_ssize_t cut = end;
        if (next_comment < comments.size() && comments[next_comment] < end) cut = comments[next_comment];
        // A line holding just a comment has cut equal to lead and is dropped, while a blank line
        // has lead equal to end and is kept as an empty one. "a = 1 # x\n# y\n\nb = 2" gives "a =
        // 1 \n\nb = 2\n"; the blank before the comment stays.
        if (cut != lead || lead == end) {
            kept.append(nb::steal(PyUnicode_Substring(code.ptr(), lead, cut)));
        }
        pos = after;
    }
    // Empty code, or code made of nothing but comment lines, gives an empty text. Any other result
    // ends in a line feed, even if the input did not.
    if (nb::len(kept) == 0) return nb::str("");
    return nb::str("\n").attr("join")(kept) + nb::str("\n");
}

// ---------------------------------------------------------------- configurations

// The configuration that a step names inline or through a file, made by `factory`.
nb::object conf_lookup(nb::handle self, SP inline_key, SP file_key, nb::handle factory) {
    nb::object params = nb::getattr(self, KIT_NAME("step_params"));
    nb::handle inline_name = param_name(inline_key), file_name = param_name(file_key);
    int r = PySequence_Contains(params.ptr(), inline_name.ptr());
    if (r < 0) throw nb::python_error();
    // The inline value is used whenever its key exists, whatever the value is, and the file entry
    // is then not looked at.
    if (r) return factory(params[inline_name]);
    r = PySequence_Contains(params.ptr(), file_name.ptr());
    if (r < 0) throw nb::python_error();
    if (!r) return nb::none();
    nb::object path = nb::str(params[file_name]);
    // The length test comes first because an empty path has no character 0 to read. "~/c.json"
    // becomes the home folder followed by "/c.json".
    if (PyUnicode_GET_LENGTH(path.ptr()) > 0 && PyUnicode_READ_CHAR(path.ptr(), 0) == '~') {
        nb::object home = kit::import("os.path").attr("expanduser")("~");
        path = home + nb::steal(PyUnicode_Substring(path.ptr(), 1, PY_SSIZE_T_MAX));
    }
    // A file that does not exist gives None, the same answer as a step that names no
    // configuration, so callers cannot tell the two apart.
    if (!kit::truthy(kit::import("os.path").attr("exists")(path))) return nb::none();
    // Here the factory receives the text of the file, while above it receives the inline value as
    // stored; a factory passed in must cope with both.
    return factory(kit::read_text(path));
}

nb::object get_conn_conf(nb::handle self) {
    ST t = type_of(nb::getattr(self, KIT_NAME("step_type")));
    // Other step types get None even when their parameters hold a connection key.
    if (t != ST::LOAD && t != ST::SAVE && t != ST::JOIN) return nb::none();
    return conf_lookup(self, SP::CONN_CONF, SP::CONN_CONF_FILE, module_attr("ConnConfFactory").attr("create_or_get"));
}

nb::object get_model_conf(nb::handle self) {
    if (type_of(nb::getattr(self, KIT_NAME("step_type"))) != ST::NODE_MODEL_BUILD) return nb::none();
    return conf_lookup(self, SP::MODEL_CONF, SP::MODEL_CONF_FILE, module_attr("ModelConfig").attr("load"));
}

// ---------------------------------------------------------------- names

nb::object get_developer_friendly_type(nb::handle data_type) {
    kit::require_str(data_type, "data_type");
    // The comparison is exact and case-sensitive. Names outside the three below, such as "text" or
    // "Integer", come back unchanged.
    auto is = [&](const char *s) { return PyUnicode_CompareWithASCIIString(data_type.ptr(), s) == 0; };
    if (is("Text")) return nb::str("String");
    if (is("Decimal")) return nb::str("Double");
    if (is("Date Time")) return nb::str("DateTime");
    return nb::borrow(data_type);
}

nb::object rename_col_for_spark(nb::handle col_name) {
    // "Unnamed: 3" becomes "_c3". Nothing checks the type beforehand, so a value without a
    // startswith method raises AttributeError.
    if (kit::truthy(col_name.attr("startswith")(KIT_NAME("Unnamed: "))))
        return col_name.attr("replace")(KIT_NAME("Unnamed: "), KIT_NAME("_c"));
    return nb::borrow(col_name);
}

// What help(), inspect and the stubs show of Step.
void describe_step(kit::ClassBuilder &c) {
    c.doc("One recorded data-preparation step: its type and its parameters.");
    c.fields(
        {{"step_type", "StepType | None"}, {"step_params", "dict[StepParam, Any]"}, {"run_on_node", "bool | None"}});
    c.types("__init__", {{"step_type", "StepType | None"},
                         {"step_params", "dict[StepParam, Any] | None"},
                         {"run_on_node", "bool | None"}});
    c.doc("__init__", "A step of `step_type` with `step_params` (validated for the type when a type is given).");
    c.types("create_from_dict", {{"step_dict", "dict[str, Any]"}, {"return", "Step"}});
    c.doc("create_from_dict", "A step rebuilt and validated from its dictionary.");
    c.types("will_run_on_node", {{"return", "bool"}});
    c.doc("will_run_on_node", "Whether the step runs on the worker.");
    c.types("validate_step", {{"return", "None"}});
    c.doc("validate_step", "Checks the parameters against the step type (AssertionError naming the fault).");
    c.types("remove_code_comments", {{"code", "str"}, {"return", "str"}});
    c.doc("remove_code_comments", "The code without comment lines and without the comment part of other lines.");
    c.types("get_conn_conf", {{"return", "ConnConf | None"}});
    c.doc("get_conn_conf", "The step's connection configuration, or None.");
    c.types("get_model_conf", {{"return", "ModelConfig | None"}});
    c.doc("get_model_conf", "The step's model configuration, or None.");
    c.types("get_friendly_name", {{"return", "str"}});
    c.doc("get_friendly_name", "A one-line description of the step for people.");
    c.types("get_developer_friendly_type", {{"data_type", "str"}, {"return", "str"}});
    c.doc("get_developer_friendly_type", "The developer's name of a column type.");
    c.types("rename_col_for_spark", {{"col_name", "str"}, {"return", "str"}});
    c.doc("rename_col_for_spark", "The column name with \"Unnamed: \" written as \"_c\", as Spark names such columns.");
}

}  // namespace

void define_step(nb::module_ &m) {
    kit::ClassBuilder c(m, "Step");
    // All three fields default to None so that Step() works without arguments, which
    // create_from_dict depends on.
    c.def("__init__", &step_init, "self"_a, "step_type"_a.none() = nb::none(), "step_params"_a.none() = nb::none(),
          "run_on_node"_a.none() = nb::none(), "args"_a, "kwargs"_a);
    // None is let through the binding so that the function's own check can reject it with an error
    // naming the parameter. The code and data_type arguments below work the same way.
    c.def_static("create_from_dict", &create_from_dict, "step_dict"_a.none());
    c.def_prop_ro("will_run_on_node", &will_run_on_node);
    c.def("validate_step", &validate_step, "self"_a);
    c.def_static("remove_code_comments", &remove_code_comments, "code"_a.none());
    c.def("get_conn_conf", &get_conn_conf, "self"_a);
    c.def("get_model_conf", &get_model_conf, "self"_a);
    c.def("get_friendly_name", &get_friendly_name, "self"_a);
    c.def_static("get_developer_friendly_type", &get_developer_friendly_type, "data_type"_a.none());
    c.def_static("rename_col_for_spark", &rename_col_for_spark, "col_name"_a.none());
    describe_step(c);
    // release() hands the reference over to the global instead of dropping it at the end of the
    // statement. From here on create_from_dict can build steps.
    g_step_cls = c.finish().release().ptr();
}

}  // namespace kvt::steps
