// The MCP server: one tool per configuration entry (its record fetched once,
// at construction, then the entry's overrides), the list and call handlers on
// the SDK's low-level server, and the runner that serves standard input and
// output on a new event loop. The handlers only read registries that are
// complete before the loop starts, so nothing is locked.
#include "native/toolserver_kit/toolserver_kit.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>
#include "kit/extras.h"

namespace kvt::toolserver_kit {

namespace {

// Holds what the handlers and the runner share; build_server makes it and each closure keeps it
// alive through a shared pointer. register_entry fills api_meta_dict (what a call is sent with),
// api_tool_info (description, the schema before listing changes, kvt_meta) and input_schemas under
// one tool name. The list handler reads the last two, the call handler the first two and checks. A
// name must therefore go into the three dicts together, or a listed tool could not be called or a
// lookup in the list handler would fail.
struct ServerState {
    nb::object server_name, mcp_server, mcp_types, server;
    nb::dict api_meta_dict, api_tool_info;
    nb::dict input_schemas;    // name -> the schema listed, made once when the tool registers
    // The checks of a call's arguments against the schemas listed, made in a
    // process of their own with a time bound (korvantacore._argument_checks).
    nb::object checks;
};
using State = std::shared_ptr<ServerState>;

// Tells whether a text holds a code point from D800 to DFFF, which UTF-8 cannot encode. One-byte
// strings end at U+00FF, so they are answered without a scan.
bool has_surrogate(PyObject *text) {
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return false;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// Present and not empty: not None, False, "" or {}.
bool is_set(PyObject *v) { return v && v != Py_None && kit::truthy(v); }

// Returns a borrowed reference, or null for an absent key; it lives only as long as the dict keeps
// the value. A null can also mean that the lookup itself failed, so the error indicator is looked
// at before the key is taken as absent.
PyObject *entry_get(nb::handle entry, const char *key) {
    PyObject *v = PyDict_GetItemWithError(entry.ptr(), kit::intern(key));
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// entry[key] as text or None (absent: None); another type fails the entry.
nb::object text_or_none(nb::handle entry, const char *key) {
    PyObject *v = entry_get(entry, key);
    if (!v || v == Py_None) return nb::none();
    if (!PyUnicode_Check(v)) kit::raise_type(key, "str", v, true);
    return nb::borrow(v);
}

// record[key] with a default when absent; of the given kind or None.
nb::object record_value(nb::handle record, const char *key, nb::handle fallback, bool (*ok)(PyObject *),
                        const char *expected) {
    // The fallback stands in for an absent key only: a None in the record is handed on as None,
    // whatever kind was expected. With ok null, a value of any type passes, as for kvt_api_spec
    // and description.
    PyObject *v = entry_get(record, key);
    if (!v) return nb::borrow(fallback);
    if (v != Py_None && ok && !ok(v)) kit::raise_type(key, expected, v, true);
    return nb::borrow(v);
}

bool is_text(PyObject *v) { return PyUnicode_Check(v); }
bool is_mapping(PyObject *v) { return PyDict_Check(v); }

// How deep a tool's input schema and its kvt_meta may nest: the clients read
// a message that nests deeper than 200 levels as no message at all, so one
// such tool would take the whole tool list with it (the list's own levels
// come on top of the tool's).
constexpr size_t kMostListedNesting = 128;

// The levels of mappings and lists in `value` (a record as its JSON form),
// itself counted: 0 for a single value.
size_t nesting_of(nb::handle value) {
    // The dumped form is a new object that nothing else holds, so top has to outlive the loop: the
    // stack below keeps bare borrowed pointers into it.
    nb::object top = nb::hasattr(value, "model_dump") ? nb::object(value.attr("model_dump")("mode"_a = "json"))
                                                      : nb::borrow(value);
    size_t most = 0;
    // An explicit stack takes the place of recursion, so a deeply nested value cannot exhaust the
    // C++ stack while it is being measured. For {"a": [1]} the dict is popped at level 1, the list
    // at level 2 and the 1 at level 3, which is no container and does not count; the result is 2.
    std::vector<std::pair<PyObject *, size_t>> pending{{top.ptr(), 1}};
    while (!pending.empty()) {
        auto [v, level] = pending.back();
        pending.pop_back();
        if (PyDict_Check(v)) {
            // An empty mapping or list counts as a level too, because the level is taken before
            // its items are looked at.
            most = std::max(most, level);
            PyObject *key, *item;
            Py_ssize_t pos = 0;
            while (PyDict_Next(v, &pos, &key, &item)) pending.emplace_back(item, level + 1);
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            most = std::max(most, level);
            for (nb::handle item : nb::handle(v)) pending.emplace_back(item.ptr(), level + 1);
        }
    }
    return most;
}

// Where the registration of an entry failed, for what the operator is told to do.
enum class Stage { kEntry, kDocument, kToken };

// What to do about a tool left out for `error`, raised at `stage`.
const char *advice(Stage stage, nb::handle error, bool has_token) {
    // The stage is looked at before the error, so an HTTP status matters only for kDocument. A 403
    // with a token set gives "check this endpoint's token", a 401 without one "give this endpoint
    // a token", and a 404 or a refused connection falls through to the last line.
    if (stage == Stage::kToken) return "give this endpoint a token";
    if (stage == Stage::kEntry) return "correct this entry";
    if (kit::is_instance(error, TK_GLOBAL("httpx").attr("HTTPStatusError"))) {
        long status = nb::cast<long>(error.attr("response").attr("status_code"));
        if (status == 401 || status == 403)
            return has_token ? "check this endpoint's token" : "give this endpoint a token";
    }
    return "check the address and that its app is running";
}

// A tool that needs session tokens is left out when none can ever be had for
// it: its address is not on the default region's own hosts. Nobody logged in
// yet is no such case: the token step before each call looks for the default
// region again, so a log-in after the start makes the calls work. The reason
// there is no default region now, else None.
nb::object session_token_problem(nb::handle url) {
    try {
        require_region_host(url);
    } catch (nb::python_error &e) {
        // A PermissionError goes on to register_entry, which then leaves the tool out with the
        // advice of the kToken stage. Other ordinary exceptions are returned as the reason, and
        // the tool is still registered. What is not an Exception, such as KeyboardInterrupt, is
        // not held back here.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_PermissionError)) throw;
        return nb::borrow(e.value());
    }
    return nb::none();
}

// The app's OpenAPI document, which the references of its schemas point
// into: fetched for the tool record a moment ago, so it comes from the cache.
nb::object app_document(nb::handle url, nb::handle token) {
    // The loader gives a pair, of which the second item is the document; another length fails in
    // unpack.
    nb::tuple loaded = kit::unpack(
        TK_GLOBAL("OpenAPISpecHelper").attr("load_spec_online")("api_url"_a = url, "api_token"_a = token), 2);
    return loaded[1];
}

// An entry that is not a mapping, or whose "url" is set but is not text,
// stops the construction.
void check_entry(nb::handle entry) {
    if (!PyDict_Check(entry.ptr())) kit::raise_type("tool_config_list item", "dict", entry);
    PyObject *url_item = entry_get(entry, "url");
    // A missing, None or empty "url" passes here on purpose of the later step: register_entry
    // skips such an entry with a log line, while a "url" of another type, such as 5, ends
    // build_server with a TypeError.
    if (url_item && url_item != Py_None && !PyUnicode_Check(url_item)) kit::raise_type("url", "str", url_item, true);
}

// Takes one entry from configuration to registered tool: fetch the record, apply the entry's
// overrides, derive the listed schema, refuse what cannot be listed, and only then write to the
// registries. The refusals return before the first write, so an entry refused there leaves no
// trace in the state. Ordinary failures are logged and reported in the handler at the end, so that
// the next entries still get their turn.
void register_entry(ServerState &s, nb::handle entry, const Report &report) {
    nb::object log = logger();
    PyObject *url_item = entry_get(entry, "url");
    // Without an address there is nothing to fetch. The entry goes to the log in its masked form,
    // since it may still carry a token.
    if (!is_set(url_item)) {
        log.attr("error")(kit::concat_str(
            {nb::str("Ignoring configuration. No 'url' found in API tool configuration: "), masked_entry(entry)}));
        if (report) report(no_url_line(entry));
        return;
    }
    nb::object url = nb::borrow(url_item);
    // Kept in step with the work below, because the handler at the end picks its advice by it. A
    // step that can fail for another reason than the entry's own content has to set the stage
    // first and set it back afterwards.
    Stage stage = Stage::kEntry;
    // Declared outside the try block since the handler passes it to advice. It stays false if the
    // failure comes before the token is read.
    bool has_token = false;
    try {
        nb::object instructions = text_or_none(entry, "additional_instructions");
        // Debug texts are made only when they are logged: a schema's text can be large.
        const bool debug = kit::debug_on(log);
        if (debug && is_set(instructions.ptr()))
            log.attr("debug")(kit::concat(
                {nb::str("Will include additional instructions in description as requested: \n"), instructions}));
        PyObject *include = entry_get(entry, "include_resp_schema");
        // Only the True object itself or the text "true" in any letter case turns this on: "TRUE"
        // does, while 1 and "yes" do not.
        bool include_resp = include && (include == Py_True ||
                                        (PyUnicode_Check(include) &&
                                         kit::equals(nb::handle(include).attr("lower")(), KIT_NAME("true"))));
        if (debug && include_resp)
            log.attr("debug")(nb::str("Response schema will be included in description due to user request."));
        nb::object token = text_or_none(entry, "token");
        // An empty token counts as none, so an entry with "token": "" goes through the session
        // token step below like one without the key.
        has_token = is_set(token.ptr());
        stage = Stage::kDocument;
        nb::object record = TK_GLOBAL("OpenAPISpecHelper").attr("generate_agent_tool_metadata_from_url")(
            "api_url"_a = url, "api_token"_a = token, "additional_instructions"_a = instructions,
            "include_resp_schema_in_description"_a = nb::bool_(include_resp));
        // These reads still run under kDocument: a record value of the wrong type is put down to
        // the fetched document, not to the entry.
        nb::object name = record_value(record, "api_name", nb::str("?"), is_text, "str");
        nb::object schema = record_value(record, "req_schema", nb::dict(), is_mapping, "dict");
        nb::object spec = record_value(record, "kvt_api_spec", nb::none(), nullptr, nullptr);
        nb::object description = record_value(record, "description", nb::none(), nullptr, nullptr);
        nb::object app_meta = record_value(record, "app_meta_dict", nb::dict(), is_mapping, "dict");
        stage = Stage::kEntry;

        PyObject *new_name = entry_get(entry, "name");
        // An empty or None "name" leaves the record's name in place; a set one that is not text
        // fails the entry.
        if (is_set(new_name)) {
            if (!PyUnicode_Check(new_name)) kit::raise_type("name", "str", new_name);
            if (debug)
                log.attr("debug")(kit::concat_str({nb::str("Overriding API tool name to '"), new_name,
                                                   nb::str("' instead of '"), name, KIT_NAME("'")}));
            name = nb::borrow(new_name);
        }
        PyObject *new_description = entry_get(entry, "description");
        if (is_set(new_description)) {
            if (debug)
                log.attr("debug")(kit::concat_str({nb::str("Overriding API tool description to '"),
                                                   new_description, nb::str("' instead of '"), description,
                                                   KIT_NAME("'")}));
            description = nb::borrow(new_description);
            // The override replaces the whole generated description, so the instructions are added
            // to the new text here. "Adds numbers" with the instructions "Be brief" becomes "Adds
            // numbers\nAdditional Instructions: Be brief".
            if (is_set(instructions.ptr()))
                description = kit::concat({description, nb::str("\nAdditional Instructions: "), instructions});
        }
        // An empty dict is not set in the sense of is_set, so "req_schema": {} keeps the app's
        // schema instead of replacing it with one that has no properties.
        PyObject *new_schema = entry_get(entry, "req_schema");
        // An entry's own schema is a document of its own; the app's resolve against its OpenAPI document.
        nb::object schema_root = nb::none();
        if (is_set(new_schema)) {
            if (debug)
                log.attr("debug")(kit::concat_str({nb::str("Overriding API tool schema to: \n"), new_schema,
                                                   nb::str("\n\nOriginal Schema: \n"), schema}));
            if (!PyDict_Check(new_schema)) kit::raise_type("req_schema", "dict", new_schema);
            schema = nb::borrow(new_schema);
        } else if (has_uri_keywords(schema)) {
            // This step goes back to the app's document, so a failure in it is again a matter of
            // the address or the token. The document is asked for only when the schema has URI
            // keywords; otherwise schema_root stays None.
            stage = Stage::kDocument;
            schema_root = app_document(url, token);
            stage = Stage::kEntry;
        }
        // The result carries the schema to list together with what was found on the way: a reason
        // for refusal, and the dynamic, unresolved, outside and dropped items that are logged
        // further down, once the tool is in the registries.
        ListedSchema listed = input_schema(schema, schema_root);
        // Such a tool is left out as a whole, and the return comes before any write to the state.
        // The log line names the tool and its address; the report names the address and what to
        // correct.
        if (!listed.refused.is_none()) {
            log.attr("warning")(kit::concat_str({nb::str("Tool '"), writable(name), nb::str("' of '"), url,
                                                 nb::str("' is left out: "), listed.refused}));
            if (report)
                report(kit::concat_str({nb::str("left out the tool of '"), url, nb::str("': "), listed.refused,
                                        nb::str("; correct its input schema")}));
            return;
        }
        // Two forms of the schema live on from here. This one is listed and is what a call's
        // arguments are checked against; the one in schema goes into info as "req_schema", and
        // call_tool_coro decides from it how the payload is sent.
        nb::object listed_schema = writable(listed.schema);
        // A record without an API spec is taken to need authentication. Only a spec whose
        // disable_authentication is true lifts that.
        bool requires_auth =
            spec.is_none() || !kit::truthy(nb::getattr(spec, KIT_NAME("disable_authentication")));
        nb::object no_region = nb::none();
        // An entry with its own token needs no default region, so the host is looked at only when
        // a session token would have to be used. The stage moves to kToken for that step, and a
        // raised error gets the advice to add a token.
        if (requires_auth && !has_token) {
            stage = Stage::kToken;
            no_region = session_token_problem(url);
        }
        // The calls are made with this object, so it holds the token itself. The mapping below is
        // sent to clients and gets only the token's mask; the two must not be mixed up when a
        // field is added.
        nb::object meta = TK_GLOBAL("APIMeta")("url"_a = url, "token"_a = token,
                                               "requires_auth"_a = nb::bool_(requires_auth));
        nb::dict kvt_meta;
        kvt_meta[KIT_NAME("url")] = url;
        if (is_set(token.ptr())) kvt_meta[KIT_NAME("token")] = token_mask(token);
        // Written only when authentication is off, so a client has to read a missing key as true.
        if (!requires_auth) kvt_meta[KIT_NAME("requires_auth")] = nb::bool_(false);
        if (!spec.is_none()) kvt_meta[KIT_NAME("api_spec")] = spec;
        if (is_set(app_meta.ptr())) kvt_meta[KIT_NAME("app_meta")] = app_meta;
        // What the listing carries, as the protocol's JSON can carry it.
        name = writable(name);
        nb::dict info;
        info[KIT_NAME("description")] = writable(description);
        info[KIT_NAME("req_schema")] = schema;
        info[KIT_NAME("kvt_meta")] = writable(kvt_meta);
        for (auto [what, value] : {std::pair{"input schema", listed_schema.ptr()}, {"kvt_meta", kvt_meta.ptr()}}) {
            // The limit itself still passes: 128 levels are listed, 129 leave the tool out. Both
            // values are measured before the registries change, so a refused entry also does not
            // push out an earlier one of the same name.
            if (nesting_of(value) <= kMostListedNesting) continue;
            nb::object reason = kit::concat_str({nb::str("its "), nb::str(what), nb::str(" nests deeper than "),
                                                 nb::int_(kMostListedNesting),
                                                 nb::str(" levels, more than MCP clients read in a tool list")});
            log.attr("warning")(kit::concat_str(
                {nb::str("Tool '"), name, nb::str("' of '"), url, nb::str("' is left out: "), reason}));
            if (report)
                report(kit::concat_str({nb::str("left out the tool of '"), url, nb::str("': "), reason,
                                        nb::str("; correct its input schema")}));
            return;
        }
        // The later of two entries with one tool name wins, at the first's place in the list.
        if (s.api_meta_dict.contains(name)) {
            // The earlier entry's address has to be read now, since the assignment below replaces
            // its APIMeta. This point is reached only by an entry that passed the checks above, so
            // a later entry that was refused does not displace a working tool.
            nb::object earlier = nb::getattr(s.api_meta_dict[name], KIT_NAME("url"));
            nb::object reason = kit::concat_str({nb::str("the entry of '"), url,
                                                 nb::str("' after it has the same tool name, and the later entry "
                                                         "wins")});
            log.attr("warning")(kit::concat_str(
                {nb::str("Tool '"), name, nb::str("' of '"), earlier, nb::str("' is left out: "), reason}));
            if (report)
                report(kit::concat_str({nb::str("left out the tool of '"), earlier, nb::str("': "), reason,
                                        nb::str("; give one of them a \"name\" of its own")}));
        }
        // Assigning to a key that is already in a dict keeps its position, which is how a later
        // entry takes the earlier one's place in the list. With entries a, b, a the list reads a,
        // b, and a has the third entry's data.
        s.api_meta_dict[name] = meta;
        s.api_tool_info[name] = info;
        s.input_schemas[name] = listed_schema;
        // None lets calls through to the schema check; a text is the reason that the tool's calls
        // are refused. The tool stays in the list either way, so a client still sees it.
        nb::object calls_refused = nb::none();
        if (PyList_GET_SIZE(listed.dynamic.ptr()) > 0) {
            log.attr("warning")(kit::concat_str(
                {nb::str("Dynamic references in the input schema of '"), name,
                 nb::str("' may lead, by a call's value, elsewhere than the fixed references of its listing; its "
                         "calls are refused: "),
                 listed.dynamic}));
            nb::list named;
            // The repr puts quotes around each reference, which keeps them apart in the joined
            // text: #a and #b are shown as '#a', '#b'.
            for (nb::handle ref : listed.dynamic) named.append(nb::repr(ref));
            calls_refused = kit::concat_str(
                {nb::str("Input validation error: the tool's input schema has dynamic references ("),
                 nb::str(", ").attr("join")(named),
                 nb::str(") that other resources of it may take elsewhere, which its listing cannot follow; the "
                         "tool's calls are not made")});
        }
        // Registered under the same escaped name that call_tool_coro passes to check, and with the
        // listed schema, so a client is held to the schema it was shown.
        s.checks.attr("add")(name, listed_schema, calls_refused);
        if (PyList_GET_SIZE(listed.unresolved.ptr()) > 0)
            log.attr("warning")(kit::concat_str({nb::str("References that name nothing in the input schema of '"),
                                                 name, nb::str("' are left out of its listing: "),
                                                 listed.unresolved}));
        if (PyList_GET_SIZE(listed.outside.ptr()) > 0)
            log.attr("warning")(kit::concat_str({nb::str("References outside the input schema of '"), name,
                                                 nb::str("' are left out of its listing; nothing is retrieved: "),
                                                 listed.outside}));
        if (PyList_GET_SIZE(listed.dropped.ptr()) > 0)
            log.attr("warning")(kit::concat_str({nb::str("Keywords that name a URI in the input schema of '"), name,
                                                 nb::str("' are left out of its listing; nothing is retrieved: "),
                                                 listed.dropped}));
        // This is a notice and not a refusal: the tool is already registered by now, and its calls
        // can work after a log-in without a restart.
        if (!no_region.is_none()) {
            log.attr("warning")(kit::concat_str(
                {nb::str("No session token can be had for '"), url,
                 nb::str("' until someone logs in: there is no default region (nobody is logged in). "),
                 reason_of(no_region)}));
            if (report)
                report(kit::concat_str({nb::str("the tool of '"), url,
                                        nb::str("' needs a session token and nobody is logged in yet; its calls "
                                                "fail until you log in (kvt.auth.login()) or give this endpoint a "
                                                "token")}));
        }
        if (debug)
            log.attr("debug")(kit::concat_str({nb::str("Registering tool for API. \nURL: '"), url,
                                               nb::str("' \nName: '"), name, nb::str("' \nDescription: "),
                                               description, nb::str("\nInput Schema: "), schema}));
    } catch (...) {
        // The exception ends here instead of leaving the function, so one unreachable app costs
        // its own tool and not the whole server. The log gets the trace; the report gets a single
        // line.
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(
            log, "error",
            kit::concat_str({nb::str("Failed to register tool for API: '"), url, nb::str("': "), exc}), exc);
        // Only the part before the first line break is reported, since partition returns the text
        // before the separator first: "not found\nsee the log" becomes "not found". The advice
        // follows from the stage reached when the error was raised.
        if (report)
            report(kit::concat_str({nb::str("left out the tool of '"), url, nb::str("': "),
                                    reason_of(exc).attr("partition")(KIT_NAME("\n"))[0], nb::str("; "),
                                    nb::str(advice(stage, exc, has_token))}));
    }
}

// ---------------------------------------------------------------- handlers

kit::Coro list_tools_coro(State s) {
    // The state is taken by value, so the coroutine's frame holds a share of it while it waits to
    // be run. The Tool objects are made anew for each request from registries that no longer
    // change, in the order the names were first registered.
    nb::list tools;
    try {
        nb::object Tool = s->mcp_types.attr("Tool");
        for (auto [name, info] : s->api_tool_info)
            tools.append(Tool("name"_a = name, "description"_a = info[KIT_NAME("description")],
                              "inputSchema"_a = kit::item(s->input_schemas, name),
                              "kvt_meta"_a = info[KIT_NAME("kvt_meta")]));
    } catch (...) {
        // The failure is logged here with its trace and then raised again, so the caller of the
        // handler still sees it.
        nb::object exc = kit::exception_in_flight();
        kit::log_with_trace(logger(), "error", nb::str("Could not return tools list."), exc);
        kit::raise_exception(exc);
    }
    co_return tools;
}

// Wraps a text as a list of one content item, the shape in which the call handler returns its
// result.
nb::object text_content(const ServerState &s, nb::handle text) {
    nb::list out;
    out.append(s.mcp_types.attr("TextContent")("type"_a = "text", "text"_a = text));
    return out;
}

// The order matters here: the tool is looked up, the arguments are checked, and only then is a
// request created, so refused arguments never reach the app. The pointer in meta is borrowed from
// api_meta_dict and is used after a suspension; that holds because the state keeps the dict and no
// handler changes it.
kit::Coro call_tool_coro(State s, nb::object name, nb::object arguments) {
    PyObject *meta = PyDict_GetItemWithError(s->api_meta_dict.ptr(), name.ptr());
    if (!meta && PyErr_Occurred()) throw nb::python_error();
    // Raised, so that the SDK answers with an error result of this text.
    if (!meta) kit::raise(PyExc_Exception, writable(kit::concat({nb::str("Error: Unknown tool: "), name})));
    // A call without arguments is treated as one with an empty mapping, so the check and the
    // lookup of "body" below have a dict to work on.
    nb::object payload = arguments.is_none() ? nb::dict() : arguments;
    // Checked here rather than by the SDK, whose check retrieves what a schema
    // names by URI, and runs on the event loop for as long as it takes.
    co_await kit::await(s->checks.attr("check")(name, payload));
    nb::object schema = kit::item(kit::item(s->api_tool_info, name), KIT_NAME("req_schema"));
    nb::object calling;
    // Tool arguments are always a mapping, but a request body need not be. When the schema
    // describes an object body, the whole payload is sent; otherwise the body is the one argument
    // "body", so {"body": [1, 2]} sends [1, 2].
    if (object_body(schema)) {
        calling = TK_GLOBAL("MCPHelper").attr("call_api")("api_meta"_a = nb::handle(meta), "payload"_a = payload);
    } else {
        PyObject *body = PyDict_GetItemWithError(payload.ptr(), KIT_NAME("body").ptr());
        if (!body && PyErr_Occurred()) throw nb::python_error();
        // Only an absent key is refused here. A "body" that is None is present and is sent as the
        // body.
        if (!body)
            kit::raise(PyExc_Exception, kit::concat({nb::str("Error: the tool "), name,
                                                     nb::str(" takes its request body as the argument 'body'")}));
        calling = post_body(TK_GLOBAL("MCPHelper"), nb::handle(meta), nb::handle(body));
    }
    nb::object result;
    try {
        // The request is awaited inside the try block, so errors raised while it runs get their
        // text escaped where needed before the SDK turns it into a result.
        result = co_await kit::await(calling);
    } catch (nb::python_error &e) {
        // Its text becomes the error result: written as the protocol can carry it.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object text = kit::str(e.value());
        // writable returns the very same object when nothing had to be escaped, so identity is
        // enough to tell. In that case the original exception goes on unchanged; otherwise a plain
        // Exception with the escaped text replaces it and keeps the original as its cause.
        if (writable(text).is(text)) throw;
        kit::raise_from(PyExc_Exception, writable(text), e.value());
    }
    // A dict becomes indented JSON, a text is passed on without quotes, and other values take
    // their str() form, so None gives "None". The JSON needs no call of writable, as json.dumps
    // escapes non-ASCII characters, lone surrogates included, by default.
    nb::object text;
    if (PyDict_Check(result.ptr()))
        text = TK_GLOBAL("json").attr("dumps")(result, "indent"_a = 2);
    else if (PyUnicode_Check(result.ptr()))
        text = writable(result);
    else
        text = kit::str(result);
    co_return text_content(*s, text);
}

// ---------------------------------------------------------------- lifespan and runner

kit::Coro lifespan_enter(nb::object self) {
    logger().attr("info")(kit::concat_str({nb::str("Starting Korvanta AI MCP Server '"),
                                           nb::getattr(self, KIT_NAME("server_name")), nb::str("'.")}));
    co_return nb::none();
}

kit::Coro lifespan_exit(nb::object self) {
    logger().attr("info")(kit::concat_str({nb::str("Shutting down Korvanta AI MCP Server '"),
                                           nb::getattr(self, KIT_NAME("server_name")), KIT_NAME("'")}));
    // False tells the async with statement not to swallow an exception that ended the run.
    co_return nb::bool_(false);
}

// Enters and leaves the transport by hand, as async with would do in Python: __aenter__, the run,
// then __aexit__ with the error if there was one. What goes wrong is logged once at the outer
// handler and raised again to the caller of the runner.
kit::Coro run_server(State s) {
    try {
        nb::object transport = kit::import_extra("mcp.server.stdio", "mcp").attr("stdio_server")();
        nb::object entering = transport.attr("__aenter__")();
        nb::tuple streams = kit::unpack(co_await kit::await(entering), 2);
        // C++ allows no co_await inside a catch block, so the error is only stored there, and the
        // awaits for the clean-up come after it. An invalid object means that the run ended
        // normally.
        nb::object error;
        try {
            nb::object options = s->mcp_server.attr("InitializationOptions")(
                "server_name"_a = s->server.attr("name"),
                "server_version"_a = TK_GLOBAL("CoreDef").attr("CORE_VERSION"),
                "capabilities"_a = s->server.attr("get_capabilities")(
                    "notification_options"_a = s->mcp_server.attr("NotificationOptions")(),
                    "experimental_capabilities"_a = nb::dict()));
            nb::object running = s->server.attr("run")(streams[0], streams[1], options);
            co_await kit::await(running);
        } catch (...) {
            error = kit::exception_in_flight();
        }
        // Reached after a normal end and after a failed run alike, so the process behind the
        // checks is closed before the transport is left.
        co_await kit::await(s->checks.attr("close")());
        nb::object leaving = transport.attr("__aexit__")(*kit::exit_args(error));
        nb::object suppressed = co_await kit::await(leaving);
        // As in Python, a true result of __aexit__ suppresses the error; otherwise it is raised
        // again once the clean-up is done.
        if (error.is_valid() && !kit::truthy(suppressed)) kit::raise_exception(error);
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        kit::log_with_trace(logger(), "error", nb::str("Error executing MCP Server"), exc);
        kit::raise_exception(exc);
    }
    co_return nb::none();
}

// How long the check of one call's arguments against its tool's input schema
// may take, in seconds: the setting KVT_MCP_CHECK_TIMEOUT_SEC, 10 without it.
// A ValueError for a value that is no number of seconds above 0.
double check_seconds() {
    nb::object environ = kit::import("os").attr("environ");
    nb::object given = environ.attr("get")("KVT_MCP_CHECK_TIMEOUT_SEC");
    if (given.is_none()) return 10.0;
    // A text that float cannot read leaves this at 0, which the range test below turns into the
    // same error as a number out of range. "2.5" gives 2.5, while "abc", "0" and "-1" end in the
    // ValueError.
    double seconds = 0;
    try {
        seconds = nb::cast<double>(kit::import("builtins").attr("float")(given));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    // Written as a negated comparison so that "nan" is refused too: a comparison with NaN is
    // false, and seconds <= 0 would let it through. "inf" is caught by the second test.
    if (!(seconds > 0) || !std::isfinite(seconds))
        kit::raise(PyExc_ValueError, kit::concat_str({nb::str("KVT_MCP_CHECK_TIMEOUT_SEC must be a number of "
                                                              "seconds above 0, not "),
                                                     nb::repr(given)}));
    return seconds;
}

nb::object create_mcp_server(nb::handle server_name, nb::handle tool_config_list) {
    kit::require_str(server_name, "server_name");
    kit::require_list(tool_config_list, "tool_config_list");
    // An empty Report is false in a condition, so register_entry skips its report lines and only
    // the log tells about tools left out.
    return build_server(server_name, tool_config_list, Report());
}

}  // namespace

nb::object writable(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v))
        return has_surrogate(v) ? value.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8")
                                : nb::borrow(value);
    Nested guard;
    if (PyDict_Check(v)) {
        nb::dict out;
        bool changed = false;
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item)) {
            nb::object k = writable(key), i = writable(item);
            // A change anywhere below shows up as a new object from the recursive call, so
            // comparing identities carries it up to the top without a second pass. An unchanged
            // container is returned as it came, and the copy is dropped.
            changed = changed || !k.is(key) || !i.is(item);
            if (PyDict_SetItem(out.ptr(), k.ptr(), i.ptr()) < 0) throw nb::python_error();
        }
        return changed ? nb::object(out) : nb::borrow(value);
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        nb::list out;
        bool changed = false;
        for (nb::handle item : value) {
            nb::object i = writable(item);
            changed = changed || !i.is(item);
            out.append(i);
        }
        // A tuple with a changed item comes back as a list, while an unchanged one stays a tuple.
        return changed ? nb::object(out) : nb::borrow(value);
    }
    if (nb::hasattr(value, "model_dump")) {  // a record (an APISpec): as its JSON form when that needs escapes
        nb::object dumped = value.attr("model_dump")("mode"_a = "json");
        nb::object safe = writable(dumped);
        return safe.is(dumped) ? nb::borrow(value) : safe;
    }
    return nb::borrow(value);
}

// Sets up the state, registers the entries, attaches the handlers and returns the runner. The
// registries have to be complete before the runner is called, since nothing adds to them
// afterwards. A bad time setting or a malformed entry raises out of here; an entry whose app
// cannot be reached only loses its tool.
nb::object build_server(nb::handle server_name, nb::handle tool_config_list, const Report &report) {
    auto s = std::make_shared<ServerState>();
    s->server_name = nb::borrow(server_name);
    s->checks = kit::import("korvantacore._argument_checks").attr("ArgumentChecks")(check_seconds());
    s->mcp_server = kit::import_extra("mcp.server", "mcp");
    s->mcp_types = kit::import_extra("mcp.types", "mcp");
    nb::object lifespan = TK_GLOBAL("_MCPServerLifespan");
    nb::object name = s->server_name;
    // The server passes itself as app, which is ignored; each call makes a new lifespan object
    // from the captured name.
    nb::object lifespan_fn = nb::cpp_function([lifespan, name](nb::handle) { return lifespan(name); },
                                              nb::name("lifespan"), "app"_a);
    s->server = s->mcp_server.attr("Server")("name"_a = server_name,
                                             "version"_a = TK_GLOBAL("CoreDef").attr("CORE_VERSION"),
                                             "lifespan"_a = lifespan_fn);
    // Every entry is checked before any document is fetched.
    nb::list entries = nb::borrow<nb::list>(tool_config_list);
    for (nb::handle entry : entries) check_entry(entry);
    for (nb::handle entry : entries) register_entry(*s, entry, report);
    // The count is the size of the dict, so entries left out are not in it, and two entries with
    // one tool name count once.
    logger().attr("info")(kit::concat_str({nb::str("Registering a total of "),
                                           nb::int_(PyDict_GET_SIZE(s->api_tool_info.ptr())),
                                           nb::str(" API tools.")}));
    nb::object list_handler = nb::cpp_function(
        [s]() { return kit::coroutine(list_tools_coro(s), "handle_list_tools"); }, nb::name("handle_list_tools"));
    nb::object call_handler = nb::cpp_function(
        [s](nb::handle name, nb::handle arguments) {
            // These type checks run when the handler is called, before a coroutine exists, and
            // ensure that call_tool_coro gets a text and a dict or None.
            kit::require_str(name, "name");
            if (!arguments.is_none() && !PyDict_Check(arguments.ptr()))
                kit::raise_type("arguments", "dict", arguments, true);
            return kit::coroutine(call_tool_coro(s, nb::borrow(name), nb::borrow(arguments)), "handle_call_tool");
        },
        nb::name("handle_call_tool"), "name"_a.none(), "arguments"_a.none());
    s->server.attr("list_tools")()(list_handler);
    // With the SDK's own validation off, the await of checks in call_tool_coro is the only check
    // of a call's arguments on this path, and it must stay ahead of the request.
    s->server.attr("call_tool")("validate_input"_a = false)(call_handler);
    // The runner holds its own share of the state, so the server and its registries live on after
    // build_server returns. Calling it blocks until the run ends, and asyncio.run raises an error
    // if the thread already has a running loop.
    return nb::cpp_function(
        [s]() {
            logger().attr("debug")(nb::str("Creating MCP Server runner."));
            kit::import("asyncio").attr("run")(kit::coroutine(run_server(s), "_run_server"));
        },
        nb::name("run_server_wrapper"));
}

// Builds the Python class that build_server looks up by name for the lifespan. The coroutine
// functions behind its methods take the object by value, so self stays alive until they finish.
void define_server_lifespan(nb::module_ &m) {
    kit::ClassBuilder c(m, "_MCPServerLifespan");
    c.attr("__doc__", nb::str("The tool server's lifespan: logs the start and the end of a run."));
    c.def(
        "__init__", [](nb::handle self, nb::handle server_name) { nb::setattr(self, "server_name", server_name); },
        "self"_a, "server_name"_a.none());
    c.def(
        "__aenter__",
        [](nb::handle self) { return kit::coroutine(lifespan_enter(nb::borrow(self)), "lifespan.__aenter__"); },
        "self"_a);
    // The three exception arguments are part of the context manager protocol but go unused: the
    // end of a run is logged the same way with or without an error.
    c.def(
        "__aexit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) {
            return kit::coroutine(lifespan_exit(nb::borrow(self)), "lifespan.__aexit__");
        },
        "self"_a, "exc_type"_a.none(), "exc"_a.none(), "tb"_a.none());
    // Both methods are plain functions that return a coroutine object, so they have to be marked
    // as coroutine methods separately, before finish.
    for (const char *name : {"__aenter__", "__aexit__"}) c.mark_coroutine(name);
    c.finish();
}

void add_server_ops(kit::ClassBuilder &c) {
    c.def_static("create_mcp_server", &create_mcp_server, "server_name"_a.none(), "tool_config_list"_a.none(),
                 "Builds the MCP server of these tool entries; returns the runner that serves it over standard "
                 "input and output.");
}

}  // namespace kvt::toolserver_kit
