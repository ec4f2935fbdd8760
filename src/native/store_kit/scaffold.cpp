// Scaffolding of an app's db folder: the package marker, the two samples the
// developer fills, and Alembic's migration environment with four edits, so
// that migrations take the connection string from KVT_DB_CONN_STR and compare
// the database with the app's SQLModel models.
//
// `alembic init` runs in a fresh temporary folder, never in the caller's
// working directory: nothing is left there, and an app's own "migrations"
// folder cannot collide with it. With overwrite, the revision scripts of the
// existing environment are carried into the new one, so a database stamped
// with one of them can still be upgraded.
#include "native/store_kit/store_kit.h"

namespace kvt::store_kit {

namespace {

const char *const kModelsSample =
    "from sqlmodel import SQLModel, Field\n"
    "\n"
    "                \n"
    "# Example of a Pydantic/SQLAlchemy compatible model. To learn more: https://sqlmodel.tiangolo.com/\n"
    "# class Hero(SQLModel, table=True):\n"
    "#     id: int | None = Field(default=None, primary_key=True)\n"
    "#     name: str\n"
    "#     secret_name: str\n"
    "#     age: int | None = None\n"
    "\n"
    "\n"
    "# Another model with static primary keys\n"
    "# class EnumLikeModel(SQLModel, table=True):\n"
    "#    key: str = Field(primary_key=True)\n"
    "#    name: str\n";

const char *const kStaticDataSample =
    "# You can upsert (insert, or update if exists) static data to your tables on application start\n"
    "# First import your table models\n"
    "# from .models import EnumLikeModel\n"
    "\n"
    "\n"
    "def get_static_data():\n"
    "    # Then add rows for 'enum like' tables with static primary keys\n"
    "    static_data = [\n"
    "        # EnumLikeModel(key=\"pending\", name=\"Pending\"),\n"
    "        # EnumLikeModel(key=\"in_progress\", name=\"In Progress\"),\n"
    "        # EnumLikeModel(key=\"completed\", name=\"Completed\"),\n"
    "        # SomeOtherModel(... \n"
    "    ]\n"
    "\n"
    "    return static_data\n"
    "\n"
    "# Finally, call kvt.db.upsert_static_data() to upsert the data in design time\n"
    "# This is automatically done in run-time during application start.\n";

const char *const kConnectionBlock =
    "import os\n"
    "config = context.config\n"
    "connection_string = os.environ.get(\"KVT_DB_CONN_STR\")\n"
    "if connection_string:\n"
    "    config.set_main_option(\"sqlalchemy.url\", connection_string)\n"
    "import db\n"
    "from sqlmodel import SQLModel\n"
    "target_metadata = SQLModel.metadata";

const char *const kScriptLocation = "script_location = migrations";
const char *const kScriptLocationDb = "script_location = db/migrations";
// What current Alembic writes: relative to the file, so right once the file is db/migrations.ini.
const char *const kScriptLocationHere = "script_location = %(here)s/migrations";
const char *const kUrlPlaceholder = "sqlalchemy.url = driver://user:pass@localhost/dbname";
const char *const kUrlNote =
    "sqlalchemy.url = <Use OS Environment variable KVT_DB_CONN_STR to set connection string dynamically>";
const char *const kImportsMarker = "${imports if imports else \"\"}";

nb::object os_path() { return SK_GLOBAL("os").attr("path"); }
bool exists(nb::handle p) { return kit::truthy(os_path().attr("exists")(p)); }
bool contains(nb::handle text, const char *part) { return kit::truthy(text.attr("__contains__")(part)); }

[[noreturn]] void fail(const char *level, PyObject *type, const char *text) {
    log(level, text);
    kit::raise(type, text);
}

void write_sample(nb::handle path, const char *name, const char *sample) {
    if (exists(path)) {
        log("warning", kit::concat_str({nb::str(name), nb::str(" already exists at: "), path,
                                        nb::str("; not overwriting.")}));
        return;
    }
    kit::write_text(path, nb::str(sample));
    log("debug", kit::concat_str({nb::str("Created "), nb::str(name), nb::str(" with sample content at: "), path}));
}

// Moves the revision scripts of the old environment into the new one.
void carry_versions(nb::handle old_env, nb::handle new_env) {
    nb::object old_versions = join({old_env, nb::str("versions")});
    if (!kit::truthy(os_path().attr("isdir")(old_versions))) return;
    nb::object new_versions = join({new_env, nb::str("versions")});
    SK_GLOBAL("shutil").attr("rmtree")(new_versions, "ignore_errors"_a = true);
    SK_GLOBAL("shutil").attr("move")(old_versions, new_versions);
}

void edit_ini(nb::handle ini) {
    nb::object text = kit::read_text(ini);
    if (contains(text, kScriptLocation)) {
        text = text.attr("replace")(kScriptLocation, kScriptLocationDb);
    } else if (!contains(text, kScriptLocationHere)) {
        log("warning", kit::concat_str({ini, nb::str(" does not container '"), nb::str(kScriptLocation),
                                        nb::str("' please update manually to use '"), nb::str(kScriptLocationDb),
                                        nb::str("'.")}));
    }
    text = text.attr("replace")(kUrlPlaceholder, kUrlNote);
    kit::write_text(ini, text);
    log("debug", "Updated db/migrations.ini.");
}

void edit_env(nb::handle env_py) {
    if (!exists(env_py)) fail("error", PyExc_FileNotFoundError, "env.py not found in the migrations folder.");
    kit::write_text(env_py, kit::read_text(env_py).attr("replace")("target_metadata = None", kConnectionBlock));
    log("debug", kit::concat_str({nb::str("Updated env.py for dynamic connection string retrieval from environment "
                                          "variable in "),
                                  env_py}));
}

void edit_mako(nb::handle mako) {
    if (!exists(mako)) fail("error", PyExc_FileNotFoundError, "script.py.mako not found in the migrations folder.");
    nb::object text = kit::read_text(mako);
    if (contains(text, "import sqlmodel")) {
        log("debug", "'import sqlmodel' already present in script.py.mako; not inserting.");
    } else if (contains(text, kImportsMarker)) {
        kit::write_text(mako, text.attr("replace")(kImportsMarker, kit::concat({nb::str("import sqlmodel\n"),
                                                                             nb::str(kImportsMarker)})));
        log("debug", "Inserted 'import sqlmodel' into script.py.mako.");
    } else {
        log("debug", "Marker not found in script.py.mako; no changes made.");
    }
}

void scaffold(nb::handle directory, bool overwrite, nb::handle work) {
    log("debug", kit::concat_str({nb::str("Starting database initialization in directory: "), directory}));
    nb::object db = join({directory, nb::str("db")});
    if (exists(db) && !overwrite)
        fail("info", PyExc_FileExistsError,
             "The 'db' folder already exists. Use overwrite=True to update existing files.");
    SK_GLOBAL("os").attr("makedirs")(db, "exist_ok"_a = true);
    log("debug", kit::concat_str({nb::str("Ensured existence of db folder at: "), db}));

    nb::object init_py = join({db, nb::str("__init__.py")});
    kit::write_text(init_py, nb::str("from .models import *\n"));
    log("debug", kit::concat_str({nb::str("Written __init__.py in db folder at: "), init_py}));
    write_sample(join({db, nb::str("models.py")}), "models.py", kModelsSample);
    write_sample(join({db, nb::str("static_data.py")}), "static_data.py", kStaticDataSample);

    log("debug", "Running 'alembic init migrations'.");
    run_alembic(python_path(), {nb::str("init"), nb::str("migrations")}, work);

    nb::object made_env = join({work, nb::str("migrations")});
    if (!exists(made_env))
        fail("error", PyExc_FileNotFoundError, "Expected migrations folder was not created by Alembic.");
    nb::object env = join({db, nb::str("migrations")});
    if (exists(env)) {
        if (!overwrite)
            fail("info", PyExc_FileExistsError, "Folder db/migrations already exists. Use overwrite=True to overwrite.");
        carry_versions(env, made_env);
        SK_GLOBAL("shutil").attr("rmtree")(env);
        log("debug", kit::concat_str({nb::str("Removed existing migrations folder at "), env,
                                      nb::str(" due to overwrite.")}));
    }
    SK_GLOBAL("shutil").attr("move")(made_env, env);
    log("debug", kit::concat_str({nb::str("Moved migrations folder to "), env}));

    nb::object made_ini = join({work, nb::str("alembic.ini")});
    if (!exists(made_ini))
        fail("error", PyExc_FileNotFoundError, "Expected alembic.ini was not created. Alembic might be misconfigured.");
    nb::object ini = join({db, nb::str("migrations.ini")});
    if (exists(ini) && !overwrite)
        fail("info", PyExc_FileExistsError, "File db/migrations.ini already exists. Use overwrite=True to overwrite.");
    SK_GLOBAL("shutil").attr("move")(made_ini, ini);
    log("debug", kit::concat_str({nb::str("Moved alembic.ini to "), ini}));

    edit_ini(ini);
    edit_env(join({env, nb::str("env.py")}));
    edit_mako(join({env, nb::str("script.py.mako")}));
    log("info", "Database initialization completed successfully. You can now open db/models.py and start adding "
                "your database models.");
}

}  // namespace

nb::object init(nb::handle directory, nb::handle overwrite) {
    kit::require_str(directory, "directory");
    require_alembic();
    bool replace = kit::truthy(overwrite);
    nb::object work;
    try {
        work = SK_GLOBAL("tempfile").attr("mkdtemp")("prefix"_a = "kvt-db-init-");
        scaffold(directory, replace, work);
    } catch (...) {
        if (work.is_valid()) SK_GLOBAL("shutil").attr("rmtree")(work, "ignore_errors"_a = true);
        nb::object error = kit::ordinary_exception_in_flight();
        log("debug", kit::concat_str({nb::str("Database initialization failed: "), error}));
        throw;
    }
    SK_GLOBAL("shutil").attr("rmtree")(work, "ignore_errors"_a = true);
    return nb::none();
}

}  // namespace kvt::store_kit
