// App databases: DBHelper (scaffolding of an app's db folder, Alembic
// revisions and upgrades, the static-data merge) and the `db` facade.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::store_kit {

// The module namespace (imports, the classes); bound first by the body.
extern kit::Globals g_names;
#define SK_GLOBAL(s) ::kvt::store_kit::g_names(KIT_NAME(s))

// DBHelper's operations, one unit each.
nb::object validate_conn_str();                                // module.cpp
nb::object init(nb::handle directory, nb::handle overwrite);   // scaffold.cpp
nb::object revision(nb::handle message);                       // migrations.cpp
nb::object upgrade(nb::handle offline);                        // migrations.cpp
nb::object has_static_data();                                  // static_data.cpp
nb::object upsert_static_data();                               // static_data.cpp

// ---------------------------------------------------------------- shared helpers (module.cpp)

nb::object helper();  // DBHelper, looked up at each call
void log(const char *level, nb::handle text);
void log(const char *level, const char *text);
// os.path.join(a, b, ...)
nb::object join(std::initializer_list<nb::handle> parts);
// `import module`, a module of the db extra; when it cannot be imported,
// ModuleNotFoundError with DBHelper's text `missing` (an attribute name) and
// the extra to install, the import error as its cause.
nb::object import_db_module(const char *module, const char *missing);
// The Alembic command's module, checked before any work that runs it.
void require_alembic();
// The environment's interpreter (VirtualEnvHelper); a missing one raises
// FileNotFoundError with ALEMBIC_MISSING_ERROR, the original error as cause.
nb::object python_path();
// subprocess.run([python, "-m", "alembic", *args], check=True[, cwd=cwd]); an
// interpreter that cannot be started raises as python_path does.
void run_alembic(nb::handle python, std::initializer_list<nb::handle> args, nb::handle cwd = nb::handle());

}  // namespace kvt::store_kit
