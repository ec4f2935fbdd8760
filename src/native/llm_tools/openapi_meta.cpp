// OpenAPISpecHelper's endpoint metadata: the request and response schemas,
// examples and property enumerations of one operation, the four values an
// agent tool is made of, and the platform's "x-kvt-" members of an operation
// (an APISpec) and of the document's "info" (the app metadata).
//
// Endpoint lookup: the exact path key, then the first key equal to the
// endpoint once both are in normal form, then the first key whose normal form
// ends with it; so "/add" finds its own operation.
#include "native/llm_tools/llm_tools.h"

#include <string>

namespace kvt::llm_tools {

namespace {

// d[key] (borrowed), or nullptr when absent.
PyObject *member(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

[[noreturn]] void wrong_member(nb::handle key, const char *expected, PyObject *value) {
    kit::raise(PyExc_TypeError, kit::concat_str({nb::str("The OpenAPI member '"), key, nb::str("' must be "),
                                                 nb::str(expected), nb::str(", not "),
                                                 nb::str(Py_TYPE(value)->tp_name)}));
}

// An object member: {} when absent.
nb::object object_member(nb::handle d, nb::handle key) {
    PyObject *v = member(d, key);
    if (!v) return new_dict();
    if (!PyDict_Check(v)) wrong_member(key, "an object", v);
    return nb::borrow(v);
}

// A text member: "" when absent or null.
nb::object text_member(nb::handle d, nb::handle key) {
    PyObject *v = member(d, key);
    if (!v || v == Py_None) return nb::str("");
    if (!PyUnicode_Check(v)) wrong_member(key, "a text", v);
    return nb::borrow(v);
}

// ---------------------------------------------------------------- lookup

// The operation of `method` at the endpoint, or an invalid object when the
// document does not describe the endpoint; a path without that method gives {}.
nb::object find_operation(nb::handle spec, nb::handle endpoint, nb::handle method) {
    nb::object paths = object_member(spec, KIT_NAME("paths"));
    nb::object norm = normalize_endpoint(endpoint);
    PyObject *item = member(paths, norm);
    if ((!item || !kit::truthy(item)) && !listed_path_item(spec, paths, norm, &item)) {
        item = nullptr;
        PyObject *by_suffix = nullptr, *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(paths.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) continue;
            nb::object key_norm = normalize_endpoint(key);
            if (kit::equals(key_norm, norm) && kit::truthy(value)) {
                item = value;
                break;
            }
            if (!by_suffix) {
                if (has_suffix(key_norm, norm)) by_suffix = value;
            }
        }
        if (!item) item = by_suffix;
    }
    if (!item || !kit::truthy(item)) return nb::object();
    if (!PyDict_Check(item)) wrong_member(norm, "an object", item);
    nb::object op = object_member(item, method.attr("lower")());
    // Paths of one normal form or end share an operation; each record copies from it.
    charge_listed_records(spec, 1 + (size_t)PyDict_GET_SIZE(op.ptr()));
    return op;
}

// ---------------------------------------------------------------- request and response

// A schema as the metadata gives it: expanded when it is itself a reference.
nb::object metadata_schema(nb::handle media, nb::handle spec) {
    PyObject *schema = member(media, KIT_NAME("schema"));
    if (!schema || !kit::truthy(schema)) return new_dict();
    if (PyDict_Check(schema) && member(schema, KIT_NAME("$ref"))) return resolve_all_refs(schema, spec);
    return nb::borrow(schema);
}

// Examples given as a list (taken as it is) or a map (its values).
nb::object examples_of(PyObject *value) {
    if (PyList_Check(value)) return nb::borrow(value);
    if (PyDict_Check(value)) {
        PyObject *values = PyDict_Values(value);
        if (!values) throw nb::python_error();
        return nb::steal(values);
    }
    return new_list();
}

nb::object schema_examples(nb::handle schema) {
    if (!PyDict_Check(schema.ptr())) return new_list();
    PyObject *examples = member(schema, KIT_NAME("examples"));
    return examples ? examples_of(examples) : new_list();
}

// The summary with " " as "-" and everything but ASCII letters, digits, "_" and "-" dropped.
nb::object name_like(nb::handle summary) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(summary.ptr());
    std::string out;
    out.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(summary.ptr(), i);
        if (c == ' ') c = '-';
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out.push_back((char)c);
    }
    return nb::str(out.data(), out.size());
}

nb::dict not_found_metadata() {
    nb::dict d = new_dict();
    d[KIT_NAME("schema")] = new_dict();
    d[KIT_NAME("description")] = nb::str("");
    d[KIT_NAME("examples")] = new_list();
    return d;
}

void check_lookup_args(nb::handle spec, const char *spec_param, nb::handle endpoint, nb::handle method) {
    require_mapping(spec, spec_param);
    kit::require_str(endpoint, "endpoint");
    kit::require_str(method, "method");
}

nb::object generate_tool_args_metadata(nb::handle spec, nb::handle endpoint, nb::handle method) {
    check_lookup_args(spec, "spec", endpoint, method);
    nb::object op = find_operation(spec, endpoint, method);
    if (!op.is_valid()) return not_found_metadata();
    nb::object summary = name_like(text_member(op, KIT_NAME("summary")));
    PyObject *given = member(op, KIT_NAME("description"));
    nb::object description = given && kit::truthy(given) ? nb::borrow(given) : summary;
    nb::object media = object_member(
        object_member(object_member(op, KIT_NAME("requestBody")), KIT_NAME("content")), KIT_NAME("application/json"));
    nb::object schema = metadata_schema(media, spec);
    PyObject *media_examples = member(media, KIT_NAME("examples"));
    nb::object examples = media_examples ? examples_of(media_examples) : schema_examples(schema);
    charge_listed_records(spec, (size_t)PyList_GET_SIZE(examples.ptr()));
    nb::dict d = new_dict();
    d[KIT_NAME("schema")] = schema;
    d[KIT_NAME("summary")] = summary;
    d[KIT_NAME("description")] = description;
    d[KIT_NAME("examples")] = examples;
    return d;
}

nb::object generate_api_return_meta(nb::handle spec, nb::handle endpoint, nb::handle method) {
    check_lookup_args(spec, "spec", endpoint, method);
    nb::object op = find_operation(spec, endpoint, method);
    if (!op.is_valid()) return not_found_metadata();
    nb::object response = object_member(object_member(op, KIT_NAME("responses")), KIT_NAME("200"));
    nb::object media =
        object_member(object_member(response, KIT_NAME("content")), KIT_NAME("application/json"));
    nb::object schema = metadata_schema(media, spec);
    nb::dict d = new_dict();
    d[KIT_NAME("schema")] = schema;
    d[KIT_NAME("description")] = text_member(response, KIT_NAME("description"));
    d[KIT_NAME("examples")] = schema_examples(schema);
    return d;
}

// ---------------------------------------------------------------- property metadata

nb::object extract_additional_metadata(nb::handle schema, nb::handle root) {
    require_mapping(schema, "schema");
    require_mapping(root, "root", true);
    nb::handle against = root.is_none() ? schema : root;
    nb::object properties = object_member(schema, KIT_NAME("properties"));
    nb::dict found = new_dict();
    PyObject *name, *definition;
    Py_ssize_t pos = 0;
    while (PyDict_Next(properties.ptr(), &pos, &name, &definition)) {
        if (!PyDict_Check(definition)) wrong_member(name, "an object", definition);
        nb::object source = nb::borrow(definition);
        if (PyObject *ref = member(definition, KIT_NAME("$ref"))) {
            PyObject *target = find_ref_target(ref, against);
            source = target ? nb::borrow(target) : new_dict();
        }
        nb::dict entry = new_dict();
        for (nb::handle key : {KIT_NAME("enum"), KIT_NAME("examples")})
            if (PyObject *v = member(source, key)) entry[key] = nb::handle(v);
        if (PyDict_GET_SIZE(entry.ptr()) > 0) found[name] = entry;
    }
    nb::dict out = new_dict();
    if (PyDict_GET_SIZE(found.ptr()) > 0) out[KIT_NAME("properties")] = found;
    return out;
}

nb::object metadata_summary_to_str(nb::handle metadata) {
    require_mapping(metadata, "metadata");
    PyObject *properties = member(metadata, KIT_NAME("properties"));
    if (!properties) return nb::str("");
    nb::list lines = new_list();
    lines.append(nb::str("Property metadata:"));
    if (!PyDict_Check(properties)) wrong_member(KIT_NAME("properties"), "an object", properties);
    for (auto [name, entry] : nb::borrow<nb::dict>(properties)) {
        lines.append(kit::concat_str({KIT_NAME("- "), name, KIT_NAME(":")}));
        if (!PyDict_Check(entry.ptr())) wrong_member(name, "an object", entry.ptr());
        for (auto [key, value] : nb::borrow<nb::dict>(entry)) {
            nb::object text;
            if (PyList_Check(value.ptr())) {
                nb::list parts = new_list();
                for (nb::handle v : value) parts.append(kit::str(v));
                text = nb::str("; ").attr("join")(parts);
            } else {
                text = kit::str(value);
            }
            lines.append(kit::concat_str({KIT_NAME("    "), key, KIT_NAME(": "), text}));
        }
    }
    return nb::str("\n").attr("join")(lines);
}

// ---------------------------------------------------------------- combined

nb::object get_or(nb::handle d, nb::handle key, nb::handle fallback) {
    PyObject *v = member(d, key);
    return v ? nb::borrow(v) : nb::borrow(fallback);
}

nb::object generate_full_api_metadata(nb::handle doc, nb::handle endpoint, nb::handle method) {
    check_lookup_args(doc, "open_api_spec", endpoint, method);
    nb::object req = generate_tool_args_metadata(doc, endpoint, method);
    nb::object resp = generate_api_return_meta(doc, endpoint, method);
    nb::object props = extract_additional_metadata(get_or(req, KIT_NAME("schema"), new_dict()), doc);
    nb::object summary = metadata_summary_to_str(props);
    nb::str empty("");
    nb::dict request = new_dict(), response = new_dict(), full = new_dict();
    request[KIT_NAME("schema")] = get_or(req, KIT_NAME("schema"), new_dict());
    request[KIT_NAME("summary")] = get_or(req, KIT_NAME("summary"), empty);
    request[KIT_NAME("description")] = get_or(req, KIT_NAME("description"), empty);
    request[KIT_NAME("examples")] = get_or(req, KIT_NAME("examples"), new_list());
    response[KIT_NAME("schema")] = get_or(resp, KIT_NAME("schema"), new_dict());
    response[KIT_NAME("description")] = get_or(resp, KIT_NAME("description"), empty);
    response[KIT_NAME("examples")] = get_or(resp, KIT_NAME("examples"), new_list());
    full[KIT_NAME("request")] = request;
    full[KIT_NAME("response")] = response;
    full[KIT_NAME("additional_metadata_summary")] = summary;
    return full;
}

nb::object generate_agent_tool_metadata(nb::handle structure, nb::handle doc, nb::handle endpoint,
                                        nb::handle method) {
    require_mapping(structure, "structure");
    check_lookup_args(doc, "open_api_spec", endpoint, method);
    nb::object full = generate_full_api_metadata(doc, endpoint, method);
    nb::object request = full[KIT_NAME("request")], response = full[KIT_NAME("response")];
    nb::object name = request[KIT_NAME("summary")];
    if (!kit::truthy(name)) {
        log("OpenAPISpecHelper", "warning",
            kit::concat({nb::str("Could not receive summary information of API endpoint '"), endpoint,
                         nb::str("'\nPlease make sure that the endpoint is correct and it is documented in OpenAPI "
                                 "(Swagger) spec.")}));
        name = text_member(structure, KIT_NAME("api_name"));
    }
    name = name.attr("replace")(KIT_NAME(" / "), KIT_NAME("__")).attr("replace")(KIT_NAME("/"), KIT_NAME("__"));
    nb::object api_name = LT_GLOBAL("PythonModuleNameValidator").attr("to_python_variable_name")(name);
    return nb::make_tuple(api_name, request[KIT_NAME("description")], request[KIT_NAME("schema")],
                          response[KIT_NAME("schema")]);
}

// ---------------------------------------------------------------- extensions

// An "x-kvt-" flag: the texts "true" and "false" (any case, trimmed) name
// their value; anything else counts by its truth value.
nb::object flag_value(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        nb::object word = value.attr("strip")().attr("lower")();
        if (kit::equals(word, KIT_NAME("true"))) return nb::bool_(true);
        if (kit::equals(word, KIT_NAME("false"))) return nb::bool_(false);
    }
    return nb::bool_(kit::truthy(value));
}

nb::object integer_value(nb::handle value) {
    if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()) && !PyUnicode_Check(value.ptr()))
        kit::raise(PyExc_TypeError, kit::concat_str({nb::str("maturity-level must be an integer, not "),
                                                     nb::str(Py_TYPE(value.ptr())->tp_name)}));
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

const char *const kFlags[][2] = {
    {"read-only", "read_only"},         {"interactive", "interactive"},
    {"human-gated", "human_gated"},     {"deterministic", "deterministic"},
    {"idempotent", "idempotent"},       {"stateful", "stateful"},
    {"asynchronous", "asynchronous"},   {"disable-authentication", "disable_authentication"},
    {"sensitive-data", "sensitive_data"},
};

// extension name, field, enumeration in wire_base
const char *const kEnums[][3] = {
    {"execution-target", "execution_target", "APIExecutionTarget"},
    {"scope", "scope", "APIScope"},
    {"risk-profile", "risk_profile", "APIRiskProfile"},
};

void apply_extension(nb::handle spec, nb::handle name, nb::handle value) {
    for (auto &e : kEnums) {
        if (!kit::equals(name, nb::str(e[0]))) continue;
        nb::object member_value;
        try {
            member_value = g_names(kit::intern(e[2]))(value);
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_ValueError)) throw;
            log("OpenAPISpecHelper", "warning",
                kit::concat_str({nb::str("Invalid "), nb::str(e[1]), nb::str(" value: "), value}));
            return;
        }
        nb::setattr(spec, e[1], member_value);
        return;
    }
    for (auto &f : kFlags)
        if (kit::equals(name, nb::str(f[0]))) {
            nb::setattr(spec, f[1], flag_value(value));
            return;
        }
    if (kit::equals(name, KIT_NAME("maturity-level"))) {
        nb::setattr(spec, "maturity_level", integer_value(value));
        return;
    }
    nb::object custom = nb::getattr(spec, "custom_attributes");
    if (custom.is_none()) {
        custom = new_dict();
        nb::setattr(spec, "custom_attributes", custom);
    }
    custom[name] = value;
}

nb::object extract_kvt_api_spec(nb::handle doc, nb::handle endpoint, nb::handle method) {
    check_lookup_args(doc, "open_api_spec", endpoint, method);
    nb::object op = find_operation(doc, endpoint, method);
    if (!op.is_valid()) return nb::none();
    nb::object spec;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(op.ptr(), &pos, &key, &value)) {
        if (!has_prefix(key, KIT_NAME("x-kvt-"))) continue;
        if (!spec.is_valid()) spec = LT_GLOBAL("APISpec")();
        apply_extension(spec, kit::slice(key, 6, PY_SSIZE_T_MAX), value);
    }
    return spec.is_valid() ? spec : nb::none();
}

nb::object extract_kvt_app_meta(nb::handle doc) {
    require_mapping(doc, "open_api_spec");
    // A listing makes the metadata once and gives each record its own copy.
    nb::object listed = listed_app_meta(doc);
    if (listed.is_valid()) return listed;
    nb::object info = object_member(doc, KIT_NAME("info"));
    nb::dict meta = new_dict();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(info.ptr(), &pos, &key, &value)) {
        if (!has_prefix(key, KIT_NAME("x-kvt-"))) continue;
        meta[kit::slice(key, 6, PY_SSIZE_T_MAX).attr("replace")(KIT_NAME("-"), KIT_NAME("_"))] = nb::handle(value);
    }
    PyObject *given = member(info, KIT_NAME("version"));
    nb::object version = given ? nb::borrow(given) : nb::str("");
    if (!PyUnicode_Check(version.ptr())) wrong_member(KIT_NAME("version"), "a text", version.ptr());
    if (has_prefix(version, KIT_NAME("v"))) version = kit::slice(version, 1, PY_SSIZE_T_MAX);
    meta[KIT_NAME("version")] = version;
    keep_listed_app_meta(doc, meta);
    return meta;
}

}  // namespace

void add_endpoint_metadata(kit::ClassBuilder &c) {
    c.def_static("extract_additional_metadata", &extract_additional_metadata, "schema"_a.none(),
                 "root"_a.none() = nb::none(),
                 "The 'enum' and 'examples' of the schema's top-level properties, by property name.");
    c.def_static("metadata_summary_to_str", &metadata_summary_to_str, "metadata"_a.none(),
                 "The property metadata as plain-text lines.");
    c.def_static("generate_tool_args_metadata", &generate_tool_args_metadata, "spec"_a.none(), "endpoint"_a.none(),
                 "method"_a.none() = "post",
                 "The request schema, name-like summary, description and examples of the endpoint's operation.");
    c.def_static("generate_api_return_meta", &generate_api_return_meta, "spec"_a.none(), "endpoint"_a.none(),
                 "method"_a.none() = "post", "The schema, description and examples of the operation's 200 response.");
    c.def_static("generate_full_api_metadata", &generate_full_api_metadata, "open_api_spec"_a.none(),
                 "endpoint"_a.none(), "method"_a.none() = "post",
                 "The request and response metadata with the summary of the request's property metadata.");
    c.def_static("generate_agent_tool_metadata", &generate_agent_tool_metadata, "structure"_a.none(),
                 "open_api_spec"_a.none(), "endpoint"_a.none(), "method"_a.none() = "post",
                 "(tool name, tool description, request schema, response schema) of the endpoint.");
    c.def_static("extract_kvt_api_spec_from_open_api_spec", &extract_kvt_api_spec, "open_api_spec"_a.none(),
                 "endpoint"_a.none(), "method"_a.none() = "post",
                 "The operation's \"x-kvt-\" members as an APISpec, or None when it has none.");
}

void add_app_meta(kit::ClassBuilder &c) {
    c.def_static("extract_kvt_app_meta", &extract_kvt_app_meta, "open_api_spec"_a.none(),
                 "The \"x-kvt-\" members of the document's info, then its version without a leading 'v'.");
}

}  // namespace kvt::llm_tools
