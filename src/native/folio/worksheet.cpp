// Worksheet: one data tab. Its fields, the busy flag under its lock, the load
// step (the first step when it is a LOAD step) and the data frames.
#include "kit/frames.h"
#include "native/folio/folio.h"

#include <string>

namespace kvt::folio {

namespace {

// Set at the end of define_worksheet and kept for the process; new_worksheet can only be called
// after that.
PyObject *g_worksheet_cls = nullptr;

nb::object empty_frame() { return kit::import("pandas").attr("DataFrame")(); }

nb::object get(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

// The two named arguments are filled first, so a third positional argument is what lands in args
// and fails the check. Unknown keyword arguments are accepted and dropped. A folio_name of None is
// allowed and is the default.
void ws_init(nb::handle self, nb::handle folio_name, nb::handle keep_original_df, nb::args args, nb::kwargs) {
    kit::check(nb::len(args) == 0, KIT_NAME("Please only use keyword args"));
    kit::require_str(folio_name, "folio_name", true);
    nb::setattr(self, KIT_NAME("folio_uuid"), nb::str(kit::import("uuid").attr("uuid4")()));
    nb::setattr(self, KIT_NAME("folio_name"), folio_name);
    nb::setattr(self, KIT_NAME("activity_log_list"), nb::list());
    // Both frames start as empty frames rather than None, so row_count gives 0 on a new worksheet
    // instead of failing its check.
    nb::setattr(self, KIT_NAME("df"), empty_frame());
    nb::setattr(self, KIT_NAME("original_df"), empty_frame());
    nb::setattr(self, KIT_NAME("keep_original_df"), keep_original_df);
    nb::setattr(self, KIT_NAME("step_list"), nb::list());
    nb::setattr(self, KIT_NAME("col_view_stat_list"), nb::list());
    nb::setattr(self, KIT_NAME("export_data_step"), nb::none());
    nb::setattr(self, KIT_NAME("build_model_step"), nb::none());
    nb::setattr(self, KIT_NAME("busy_internal"), nb::bool_(false));
    // This kind of lock is not reentrant: a thread that holds it and then reads or sets busy waits
    // for itself until the timeout.
    nb::setattr(self, KIT_NAME("busy_internal_lock"), kit::import("_thread").attr("allocate_lock")());
    nb::setattr(self, KIT_NAME("sampling_settings"), module_attr("SamplingSettings")());
}

// ---------------------------------------------------------------- busy flag

// The flag's lock, held; TimeoutError when it is not had in time.
nb::object acquire_busy_lock(nb::handle self) {
    nb::object lock = get(self, KIT_NAME("busy_internal_lock"));
    kit::check(!lock.is_none());
    // Looked up at each call, so a changed module value applies from the next access on.
    nb::object timeout = module_attr("_BUSY_LOCK_TIMEOUT_SEC");
    // acquire returns false once the timeout has passed. After a true result the caller holds the
    // lock and has to release it on each path, including the one where an exception passes
    // through.
    if (!kit::truthy(lock.attr("acquire")(true, timeout))) {
        PyErr_SetNone(PyExc_TimeoutError);
        throw nb::python_error();
    }
    return lock;
}

// Reads the flag under the lock and releases it before rethrowing, since a lock left held would
// make later reads and writes of busy time out.
nb::object busy_get(nb::handle self) {
    nb::object lock = acquire_busy_lock(self);
    nb::object value;
    try {
        value = get(self, KIT_NAME("busy_internal"));
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    // The field may hold None, which reads as False, so callers of busy need not tell the two
    // apart.
    return value.is_none() ? nb::object(nb::bool_(false)) : value;
}

// Stores the value as given, without turning it into a bool, and can raise TimeoutError just as
// reading can.
void busy_set(nb::handle self, nb::handle value) {
    nb::object lock = acquire_busy_lock(self);
    try {
        nb::setattr(self, KIT_NAME("busy_internal"), value);
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// ---------------------------------------------------------------- load step

nb::object steps_without_load_step(nb::handle self) {
    nb::object steps = get(self, KIT_NAME("step_list"));
    // Without a load step the worksheet's own list is returned, so changing the result changes the
    // worksheet. With one, the slice is a new list: [LOAD, A, B] gives a separate [A, B].
    if (load_step(self).is_none()) return steps;
    PyObject *rest = PySequence_GetSlice(steps.ptr(), 1, PY_SSIZE_T_MAX);
    if (!rest) throw nb::python_error();
    return nb::steal(rest);
}

// None has two causes: there is no load step, or its parameters have no CONN_CONF entry. Otherwise
// the stored value goes through ConnConfFactory, so the result need not be the object held in the
// step.
nb::object load_step_conn_conf(nb::handle self) {
    nb::object step = load_step(self);
    if (step.is_none()) return nb::none();
    nb::object params = get(step, KIT_NAME("step_params"));
    nb::handle key = FOLIO_STEP_PARAM(CONN_CONF);
    if (!contains(params, key)) return nb::none();
    return module_attr("ConnConfFactory").attr("create_or_get")(params[key]);
}

void secure_load_step(nb::handle self) {
    nb::object step = load_step(self);
    if (step.is_none()) return;
    nb::object conf = load_step_conn_conf(self);
    if (conf.is_none()) return;
    // The secured copy is complete before the entry is replaced, so if copy_secure raises, the
    // step still has its former settings. The step is changed in place, and whoever else holds it
    // sees the new entry.
    nb::object secured = conf.attr("copy_secure")();
    get(step, KIT_NAME("step_params"))[FOLIO_STEP_PARAM(CONN_CONF)] = secured;
}

// None means that a setting stays as it is, so neither setting can be cleared through this call.
// Without a load step nothing happens and no error is raised.
void change_load_step(nb::handle self, nb::handle conn_conf, nb::handle eng_conf) {
    nb::object step = load_step(self);
    if (step.is_none()) return;
    nb::object params = get(step, KIT_NAME("step_params"));
    if (!conn_conf.is_none()) params[FOLIO_STEP_PARAM(CONN_CONF)] = conn_conf;
    if (!eng_conf.is_none()) params[FOLIO_STEP_PARAM(NODE_ENG_CONF)] = eng_conf;
}

// ---------------------------------------------------------------- frames

nb::object row_count(nb::handle self) {
    nb::object df = get(self, KIT_NAME("df"));
    kit::check(!df.is_none());
    // The conversion gives a Python int even when the frame reports its size as another integer
    // type.
    PyObject *n = PyNumber_Long(nb::object(df.attr("shape")[0]).ptr());
    if (!n) throw nb::python_error();
    return nb::steal(n);
}

// What may fail (the original's copy, the step's kinds) is made before the
// worksheet changes: a load that fails leaves its frames and steps as they were.
void load_df(nb::handle self, nb::handle df, nb::handle step) {
    kit::check(!df.is_none(), KIT_NAME("Dataframe to load = None"));
    nb::object original;
    // When the flag is false, original stays an invalid object and original_df keeps the frame it
    // had before the load.
    if (kit::truthy(get(self, KIT_NAME("keep_original_df")))) original = kit::frame_snapshot(df);
    nb::object params, kinds;
    nb::handle key = FOLIO_STEP_PARAM(DF_DTYPE_DICT);
    if (!step.is_none()) {
        params = get(step, KIT_NAME("step_params"));
        // A step that already has DF_DTYPE_DICT keeps that entry; the kinds are derived from the
        // frame only when the key is absent.
        if (!contains(params, key)) kinds = module_attr("DataFrameUtil").attr("get_df_dtype_dict")(df);
    }
    // Fetched before the first assignment because reading an attribute can raise as well.
    nb::object steps = get(self, KIT_NAME("step_list"));
    nb::setattr(self, KIT_NAME("df"), df);
    if (original.is_valid()) nb::setattr(self, KIT_NAME("original_df"), original);
    if (step.is_none()) return;
    if (kinds.is_valid()) params[key] = kinds;
    // The caller's step object itself is appended, so the kinds written to its parameters are
    // visible to the caller. Appending does not by itself make it the load step: load_step looks
    // at position 0 alone, so the list must have been empty and the step of type LOAD.
    steps.attr("append")(step);
}

// Puts new empty frames in place of both, not None, so that row_count still works. Steps, view
// entries and the activity log stay.
void delete_frames(nb::handle self) {
    nb::setattr(self, KIT_NAME("df"), empty_frame());
    nb::setattr(self, KIT_NAME("original_df"), empty_frame());
}

// ---------------------------------------------------------------- declaration

nb::object optional(nb::handle type) { return kit::import_attr("typing", "Optional")[type]; }

// Applies Python's own | operator to the type and None, so a type that does not support it raises
// here, during module initialisation.
nb::object or_none(nb::handle type) {
    PyObject *r = PyNumber_Or(type.ptr(), Py_None);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A function object of the class carrying the annotations its declaration names.
nb::object annotated(nb::handle fn, const char *name, nb::dict annotations) {
    // For "load_df" this gives "Worksheet.load_df", the name the function would have if it were
    // declared in the class body.
    std::string qualname = std::string("Worksheet.") + name;
    nb::object f = kit::function(fn, name, qualname.c_str(), "korvantacore.folio");
    nb::setattr(f, KIT_NAME("__annotations__"), annotations);
    return f;
}

// Wraps a C++ function as a Python callable; extra carries its argument names and defaults, which
// decide what keywords callers can use.
template <typename F, typename... Extra>
nb::object fn(const char *name, F &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
}

nb::dict returns(nb::handle type) {
    nb::dict d;
    d["return"] = type;
    return d;
}

}  // namespace

// Uses the constructor's defaults, so each call gives a fresh folio_uuid, no name and
// keep_original_df set to true.
nb::object new_worksheet() { return nb::handle(g_worksheet_cls)(); }

// Tests the first step alone: [LOAD, RUN_CODE] gives the LOAD step, while [RUN_CODE, LOAD] gives
// None. An empty list gives None too. The step itself is returned, not a copy, which
// secure_load_step and change_load_step depend on to edit it in place.
nb::object load_step(nb::handle self) {
    nb::object steps = get(self, KIT_NAME("step_list"));
    if (!kit::truthy(steps)) return nb::none();
    PyObject *first_ptr = PySequence_GetItem(steps.ptr(), 0);
    if (!first_ptr) throw nb::python_error();
    nb::object first = nb::steal(first_ptr);
    int eq = PyObject_RichCompareBool(get(first, KIT_NAME("step_type")).ptr(), FOLIO_STEP_TYPE(LOAD).ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq ? first : nb::none();
}

void define_worksheet(nb::module_ &m) {
    // These types are read once, for the annotations. Replacing the module attribute later affects
    // the lookups made inside the methods, but not the signatures declared here.
    nb::object step_cls = module_attr("Step");
    nb::object conn_conf = or_none(module_attr("ConnConf"));

    kit::ClassBuilder c(m, "Worksheet");
    c.doc("One data tab: its data frame, recorded steps, column view list and activity log.");
    c.fields({{"folio_uuid", "str"},
              {"folio_name", "str | None"},
              {"activity_log_list", "list[ActivityLog]"},
              {"df", "pandas.DataFrame | None"},
              {"original_df", "pandas.DataFrame | None"},
              {"keep_original_df", "bool"},
              {"step_list", "list[Step]"},
              {"col_view_stat_list", "list[ColViewStat]"},
              {"export_data_step", "Step | None"},
              {"build_model_step", "Step | None"},
              {"busy_internal", "bool | None"},
              {"busy_internal_lock", "Any"},
              {"sampling_settings", "SamplingSettings"}});
    c.def("__init__", &ws_init, "self"_a, "folio_name"_a.none() = nb::none(), "keep_original_df"_a.none() = true,
          "args"_a, "kwargs"_a);
    c.def_static("create_from_dict", &create_from_dict, "folio_dict"_a.none());
    c.def("get_trimmed_folio_for_json", &get_trimmed_folio_for_json, "self"_a);

    c.property("load_step", annotated(fn("load_step", &load_step, "self"_a), "load_step", returns(optional(step_cls))),
               nb::handle());
    // Subscripting the built-in list type gives the generic alias list[Step], used as the return
    // annotation.
    nb::object step_list_type = nb::borrow((PyObject *)&PyList_Type)[step_cls];
    c.property("steps_without_load_step",
               annotated(fn("steps_without_load_step", &steps_without_load_step, "self"_a), "steps_without_load_step",
                         returns(step_list_type)),
               nb::handle());
    c.property(
        "load_step_conn_conf",
        annotated(fn("load_step_conn_conf", &load_step_conn_conf, "self"_a), "load_step_conn_conf", returns(conn_conf)),
        nb::handle());
    c.def("secure_load_step", &secure_load_step, "self"_a);
    nb::dict change_ann;
    change_ann["conn_conf"] = conn_conf;
    change_ann["eng_conf"] = optional(module_attr("EngConf"));
    c.attr("change_load_step", annotated(fn("change_load_step", &change_load_step, "self"_a,
                                            "conn_conf"_a.none() = nb::none(), "eng_conf"_a.none() = nb::none()),
                                         "change_load_step", change_ann));

    c.def_class("json_converter", &json_converter, "cls"_a, "o"_a.none());
    c.def_prop_rw("busy", &busy_get, &busy_set);

    c.property(
        "row_count",
        annotated(fn("row_count", &row_count, "self"_a), "row_count", returns(nb::borrow((PyObject *)&PyLong_Type))),
        nb::handle());
    nb::dict load_ann;
    load_ann["df"] = kit::import_attr("pandas", "DataFrame");
    load_ann["load_step"] = optional(step_cls);
    // Python callers know the third parameter as load_step, although the C++ function calls it
    // step; its annotation key has to match the Python name.
    c.attr("load_df", annotated(fn("load_df", &load_df, "self"_a, "df"_a.none(), "load_step"_a.none() = nb::none()),
                                "load_df", load_ann));
    // The Python name, delete, is a C++ keyword, so the function behind it has a different name.
    c.def("delete", &delete_frames, "self"_a);

    c.def("update_col_view_stat_list_for_new_columns", &update_col_view_stat_list_for_new_columns, "self"_a);
    c.def("get_all_custom_code_to_review", &get_all_custom_code_to_review, "self"_a);
    c.def("get_activity_text", &get_activity_text, "self"_a);
    c.def("get_all_steps_dict_list", &get_all_steps_dict_list, "self"_a);
    c.doc("create_from_dict", "A Worksheet rebuilt from its dictionary form `folio_dict`.");
    c.doc("get_trimmed_folio_for_json", "A new worksheet with this one's fields but no data frames or busy state, for its JSON form.");
    c.doc("load_step", "The step that loads the worksheet's data, or None when it has none.");
    c.doc("steps_without_load_step", "The recorded steps after the load step.");
    c.doc("load_step_conn_conf", "The connection settings of the load step.");
    c.doc("secure_load_step", "Replaces the load step's connection settings with a copy that holds no secrets.");
    c.doc("change_load_step", "Replaces the load step's connection settings and, when given, its engine settings.");
    c.doc("json_converter", "The JSON-ready form of `o`, a value that JSON cannot hold as it is: dates as POSIX times,\n"
          "steps and settings without secrets, data frames, threads and loggers as empty text.");
    c.doc("busy", "Whether the worksheet is busy running a step.");
    c.doc("row_count", "The number of rows of the worksheet's data frame.");
    c.doc("load_df", "Sets `df` as the worksheet's data frame (and a deep copy as the original when kept).\n\n"
          "When `load_step` is given, it gets the frame's column types and is appended to the steps.");
    c.doc("delete", "Empties the worksheet's data frame and its original data frame.");
    c.doc("update_col_view_stat_list_for_new_columns",
          "Adds a column view entry for every column of the data frame that the view list lacks.");
    c.doc("get_all_custom_code_to_review", "The code of the RUN_CODE steps as one text, each distinct code once, for review.");
    c.doc("get_activity_text", "The worksheet's activity log as text, one dated line per entry; errors are marked \"ERROR: \".");
    c.doc("get_all_steps_dict_list", "The dictionary forms of all recorded steps, in order.");
    c.types("__init__", {{"folio_name", "str | None"}, {"return", "None"}});
    c.types("create_from_dict", {{"folio_dict", "Mapping[str, Any]"}, {"return", "Worksheet"}});
    c.types("get_trimmed_folio_for_json", {{"return", "Worksheet"}});
    c.types("json_converter", {{"return", "float | str | dict[str, Any]"}});
    c.types("busy", {{"return", "bool"}});
    c.types("update_col_view_stat_list_for_new_columns", {{"return", "None"}});
    c.types("get_all_custom_code_to_review", {{"return", "str"}});
    c.types("get_activity_text", {{"return", "str"}});
    c.types("get_all_steps_dict_list", {{"return", "list[dict[str, Any]]"}});
    // finish() comes after the members, docs and types have been given to the builder. release()
    // then keeps the class reference alive for new_worksheet.
    g_worksheet_cls = c.finish().release().ptr();
}

}  // namespace kvt::folio
