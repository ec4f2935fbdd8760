#include "native/store_kit/store_kit.h"
#include "kit/extras.h"

namespace kvt::store_kit {

kit::Globals g_names;

nb::object helper() { return SK_GLOBAL("DBHelper"); }

void log(const char *level, nb::handle text) { helper().attr("logger").attr(level)(text); }
void log(const char *level, const char *text) { log(level, nb::str(text)); }

nb::object join(std::initializer_list<nb::handle> parts) {
    nb::list args;
    for (nb::handle p : parts) args.append(p);
    return SK_GLOBAL("os").attr("path").attr("join")(*args);
}

namespace {

[[noreturn]] void alembic_missing(nb::python_error &e) {
    kit::raise_from(PyExc_FileNotFoundError, helper().attr("ALEMBIC_MISSING_ERROR"), e.value());
}

}  // namespace

nb::object import_db_module(const char *module, const char *missing) {
    try {
        return kit::import(module);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        kit::raise_from(PyExc_ModuleNotFoundError, kit::with_extra(helper().attr(missing), "db"), e.value());
    }
}

void require_alembic() { import_db_module("alembic", "ALEMBIC_MISSING_ERROR"); }

nb::object python_path() {
    try {
        return SK_GLOBAL("VirtualEnvHelper").attr("get_python_path")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        alembic_missing(e);
    }
}

void run_alembic(nb::handle python, std::initializer_list<nb::handle> args, nb::handle cwd) {
    nb::list command;
    command.append(python);
    command.append("-m");
    command.append("alembic");
    for (nb::handle a : args) command.append(a);
    nb::dict options;
    options["check"] = true;
    if (cwd.is_valid()) options["cwd"] = cwd;
    try {
        SK_GLOBAL("subprocess").attr("run")(command, **options);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        alembic_missing(e);
    }
}

nb::object validate_conn_str() {
    nb::object value = SK_GLOBAL("os").attr("environ").attr("get")("KVT_DB_CONN_STR");
    if (value.is_none() || !kit::truthy(value))
        kit::raise(PyExc_ConnectionError, "KVT_DB_CONN_STR OS environment variable not defined");
    return nb::none();
}

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "shutil", "subprocess", "sys", "tempfile"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.toolbox", {"VirtualEnvHelper"});
}

const char *const kGenericModuleError =
    "Please make sure you are using a Korvanta AI container that has the required packages, and selected the "
    "correct Python virtual environment.";

const char *const kInitDoc =
    "Initializes the app's database folder in `directory`:\n"
    "1. creates the db folder (refused when it exists, unless overwrite is True);\n"
    "2. writes db/__init__.py, which imports the models;\n"
    "3. writes db/models.py with sample models, unless it exists;\n"
    "4. writes db/static_data.py with a sample get_static_data(), unless it exists;\n"
    "5. runs 'alembic init migrations' in a temporary folder;\n"
    "6. moves the migrations folder to db/migrations (keeping existing revision scripts);\n"
    "7. moves alembic.ini to db/migrations.ini;\n"
    "8. points db/migrations.ini at db/migrations and at the KVT_DB_CONN_STR variable;\n"
    "9. makes db/migrations/env.py read KVT_DB_CONN_STR and compare with the SQLModel models;\n"
    "10. adds 'import sqlmodel' to the revision template.\n"
    "\n"
    "Args:\n"
    "    directory: The directory where the db folder will be created (default: current directory).\n"
    "    overwrite: Whether to overwrite existing files (except models.py and static_data.py).\n"
    "\n"
    "Example:\n"
    "    import korvantacore as kvt\n"
    "    kvt.db.init(overwrite=True)";

const char *const kRevisionDoc =
    "Generates a new Alembic revision with autogeneration, using the KVT_DB_CONN_STR variable as connection "
    "string.\n\nThe message must be 75 characters or fewer. After the revision is generated, review the migration "
    "script under db/migrations/versions and adjust the auto-detected changes before upgrading.\n\n"
    "Example:\n    db.revision(\"Added new model\")";

const char *const kUpgradeDoc =
    "Upgrades the database to the latest revision, using the KVT_DB_CONN_STR variable as connection string.\n\n"
    "Two modes: online (the default) applies the latest migration revisions directly; offline generates a SQL "
    "script (using --sql) that you review and apply by hand.\n\n"
    "Args:\n    offline: True generates the SQL script instead of applying changes.\n\n"
    "Example:\n    db.upgrade()\n    db.upgrade(offline=True)";

const char *const kDbDoc =
    "Database operations of an app.\n\n"
    "init: initialises the database structure (the db folder, models, static data, Alembic migrations).\n"
    "revision: creates a new database revision; its message is limited to 75 characters.\n"
    "upgrade: upgrades the database to the latest migration; supports an offline mode, which generates a SQL "
    "script, through the parameter `offline`.\n\n"
    "Examples:\n    db.init(overwrite=True)\n    db.revision(\"Added new model\")\n    db.upgrade()\n"
    "    db.upgrade(offline=True)";

// A static operation as a function object carrying its annotations and documentation.
template <typename F, typename... Extra>
void put_static(kit::ClassBuilder &c, const char *name, F &&f,
                std::initializer_list<std::pair<const char *, const char *>> annotations, const char *doc,
                const Extra &...extra) {
    std::string qualname = "DBHelper.";
    qualname += name;
    nb::object fn = kit::function(nb::cpp_function(std::forward<F>(f), nb::name(name), extra...), name,
                                  qualname.c_str(), "korvantacore.store_kit");
    nb::dict ann;
    for (auto &[k, v] : annotations) ann[k] = v;
    nb::setattr(fn, "__annotations__", ann);
    nb::setattr(fn, "__doc__", doc ? nb::object(nb::str(doc)) : nb::none());
    c.static_method(name, fn);
}

void define_db_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "DBHelper");
    c.attr("__doc__", nb::str("Operations of an app's own database: scaffolding, migrations and static data."));
    c.attr("logger", SK_GLOBAL("get_logger")(SK_GLOBAL("Log").attr("DB")));
    c.attr("GENERIC_MODULE_ERROR", nb::str(kGenericModuleError));
    c.attr("ALEMBIC_MISSING_ERROR",
           kit::concat({nb::str("Alembic python package is missing. "), nb::str(kGenericModuleError)}));
    c.attr("SQLMODEL_MISSING_ERROR",
           kit::concat({nb::str("Sqlmodel python package is missing. "), nb::str(kGenericModuleError)}));
    put_static(c, "validate_conn_str", &validate_conn_str, {{"return", "None"}},
               "Raises ConnectionError when KVT_DB_CONN_STR is unset or empty.");
    put_static(c, "init", &init, {{"directory", "str"}, {"overwrite", "bool"}, {"return", "None"}}, kInitDoc,
               "directory"_a.none() = ".", "overwrite"_a.none() = false);
    put_static(c, "revision", &revision, {{"message", "str"}, {"return", "None"}}, kRevisionDoc,
               "message"_a.none());
    put_static(c, "upgrade", &upgrade, {{"offline", "bool"}, {"return", "None"}}, kUpgradeDoc,
               "offline"_a.none() = false);
    put_static(c, "has_static_data", &has_static_data, {{"return", "bool"}},
               "True when db/static_data.py's get_static_data() returns rows.");
    put_static(c, "upsert_static_data", &upsert_static_data, {{"return", "dict[str, int]"}},
               "Inserts or updates the rows of db/static_data.py's get_static_data() in the database of "
               "KVT_DB_CONN_STR, in one transaction; returns the number of rows per model.");
    c.finish();
}

void define_db(nb::module_ &m) {
    kit::ClassBuilder c(m, "db");
    c.attr("__doc__", nb::str(kDbDoc));
    // The very staticmethod objects of DBHelper.
    nb::object from = helper().attr("__dict__");
    for (const char *name : {"init", "revision", "upgrade", "upsert_static_data"})
        c.attr(name, nb::object(from[name]));
    c.facade_use_methods();
    c.finish();
}

}  // namespace

}  // namespace kvt::store_kit

KIT_MODULE(store_kit, m) {
    m.doc() = "App databases: scaffolding, migrations and static data (the `db` facade).";
    using namespace kvt::store_kit;
    g_names.bind(m);
    define_imports(m);
    define_db_helper(m);  // DBHelper
    define_db(m);         // db
}
