// The MCP tool server: app API endpoints listed in a configuration file,
// offered as MCP tools over standard input and output. Loading the module
// turns logging to standard output off for the whole process, since the
// protocol's messages travel there.
#pragma once

#include <functional>

#include "kit/coro.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::toolserver_kit {

// The module namespace (imports, mcp_logger, the classes); bound first by the body.
extern kit::Globals g_names;
#define TK_GLOBAL(s) ::kvt::toolserver_kit::g_names(KIT_NAME(s))

// The module logger of Log.MCP_SERVER.
inline nb::object logger() { return TK_GLOBAL("mcp_logger"); }

// Guards the C stack of a walk through a nested value (a schema): the
// interpreter's recursion limit holds for it too.
struct Nested {
    Nested() {
        if (Py_EnterRecursiveCall(" in a nested value")) throw nb::python_error();
    }
    ~Nested() { Py_LeaveRecursiveCall(); }
    Nested(const Nested &) = delete;
    Nested &operator=(const Nested &) = delete;
};

void define_api_meta(nb::module_ &m);          // config.cpp
void add_config_ops(kit::ClassBuilder &c);     // config.cpp: load_api_tools_from_file
void add_call_ops(kit::ClassBuilder &c);       // calls.cpp: get_or_update_token, call_api
void add_server_ops(kit::ClassBuilder &c);     // server.cpp: create_mcp_server
void define_server_lifespan(nb::module_ &m);   // server.cpp: _MCPServerLifespan

// MCPHelper.call_api without its check of the payload's type: posts any JSON
// value as the request's body (a coroutine).
nb::object post_body(nb::handle cls, nb::handle api_meta, nb::handle body);

// ".." and the token's last four characters (".." alone for four or fewer):
// how a configured token is shown.
nb::object token_mask(nb::handle token);
// A configuration entry as logged: a copy whose "token" is masked.
nb::object masked_entry(nb::handle entry);
// An error's text, or its type's name when the text is empty (a bare
// time-out or an out-of-memory error has none): a reason is never blank.
nb::object reason_of(nb::handle error);

// The value as JSON text can carry it: each lone surrogate in its texts (a
// JSON "\ud800" escape read in, a path the file system could not decode) as
// its escape; the value itself when it has none. The protocol's encoder and
// standard error refuse a lone surrogate.
nb::object writable(nb::handle value);

// Told one line for each configuration entry that is left out, or served with
// calls that fail for now, saying why and what to do (the command writes them
// on standard error); empty: nobody is.
using Report = std::function<void(nb::handle line)>;
// The line of an entry left out for want of a "url".
nb::object no_url_line(nb::handle entry);

// What the command tells of a configuration file before serving it: why it
// cannot be used (`problem`, in the loader's texts), else why it offers no
// tools whatever its entries (`note`: it has no "api_tools" list); None each.
struct ConfigCheck {
    nb::object problem, note;
};
ConfigCheck check_config(nb::handle file_path);
// MCPHelper.load_api_tools_from_file, each entry it skips also told to `report`.
nb::object load_tools(nb::handle file_path, const Report &report);
// MCPHelper.create_mcp_server after its argument checks, each entry it leaves
// out also told to `report`.
nb::object build_server(nb::handle server_name, nb::handle tool_config_list, const Report &report);

// Whether a request body is an object, so that the tool's arguments are the
// body; any other body is the tool's one argument "body".
bool object_body(nb::handle schema);
// Whether the schema holds a keyword that names a URI ("$ref", "$dynamicRef",
// "$schema", "$id", ...) where a schema may.
bool has_uri_keywords(nb::handle schema);
// The input schema a tool is listed with (schemas.cpp); what is left out of
// it: the references that name nothing, those that lead outside it, the
// other keywords that name a URI (pairs of keyword and value); and why no
// call could be checked against it (None when one can). `root` is what the
// references resolve against: the app's OpenAPI document, or None for the
// schema itself.
struct ListedSchema {
    nb::object schema;
    nb::list unresolved, outside, dropped;
    nb::object refused;
    // Dynamic references that the listing, whose references are fixed
    // pointers, cannot follow where a call's value may take them: the
    // tool's calls are refused.
    nb::list dynamic;
};
ListedSchema input_schema(nb::handle schema, nb::handle root);

// For a tool that needs session tokens: a PermissionError when `url` is not on
// the default region's own hosts, and the region's own error when there is no
// default region (nobody is logged in), also after the saved log-ins are read
// again.
void require_region_host(nb::handle url);

}  // namespace kvt::toolserver_kit
