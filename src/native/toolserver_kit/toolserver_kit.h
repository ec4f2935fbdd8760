// The MCP tool server: app API endpoints listed in a configuration file,
// offered as MCP tools over standard input and output. Loading the module
// turns logging to standard output off for the whole process, since the
// protocol's messages travel there.
#pragma once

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
// Why the configuration file cannot be used (the loader's texts), or None.
nb::object config_problem(nb::handle file_path);
// Why a readable configuration file gives no tools whatever its entries (no
// "api_tools", or one that is not a list), or None.
nb::object config_warning(nb::handle file_path);

}  // namespace kvt::toolserver_kit
