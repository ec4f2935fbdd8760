// Defined connections of a region for applications built on the package: the
// kinds, the provider interface, the console provider with its factory, the
// saved connections of the settings file and the local provider.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::saved_conn {

// The module namespace, read at call time (tests may replace its names).
extern kit::Globals global;
#define SC_GLOBAL(s) ::kvt::saved_conn::global(KIT_NAME(s))

// Whether `saved_conn_type` selects the kind `member` of DefinedConnectionType:
// no filter selects every kind; members compare with members only.
bool selects(nb::handle saved_conn_type, const char *member);

// The provider operations' argument checks: `conn_uuid` and `name` text, `tree_path` text or None.
inline void check_texts(std::initializer_list<std::pair<nb::handle, const char *>> texts, nb::handle tree_path) {
    for (const auto &[value, name] : texts) kit::require_str(value, name);
    kit::require_str(tree_path, "tree_path", true);
}

// Declared types of the five provider operations, shared by the interface and
// every concrete provider.
void describe_provider_ops(kit::ClassBuilder &c);

void define_kinds(nb::module_ &m);             // DefinedConnectionType
void define_store(nb::module_ &m);             // DefinedConnectionLocalReaderWriter
void define_provider(nb::module_ &m);          // DefinedConnectionProvider
void define_console_provider(nb::module_ &m);  // K8sDefinedConnectionProvider, DefinedConnectionProviderFactory
void define_local_provider(nb::module_ &m);    // LocalSavedDefinedConnectionProvider

}  // namespace kvt::saved_conn
