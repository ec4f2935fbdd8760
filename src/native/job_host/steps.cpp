// Steps on the worker: running one step (recorded only once the worker has
// reported success), the recorded step list, and the fourteen
// data-preparation builders that each run one step of a fixed type.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

nb::object step_list_of(nb::handle self) {
    nb::object folio = folio_of(self);
    kit::check(!folio.is_none());
    return get(folio, KIT_NAME("step_list"));
}

bool is_load_step(nb::handle step) {
    return kit::truthy(JH_GLOBAL("StepType").attr("is_load_step")(get(step, KIT_NAME("step_type"))));
}

// The step to send again: a prediction step whose token was cleared gets a
// fresh session token, on a copy, so the recorded step stays without one.
nb::object replayable(nb::handle self, nb::handle step) {
    if (!eq(get(step, KIT_NAME("step_type")), step_type("PREDICT_API"))) return nb::borrow(step);
    nb::object params = get(step, KIT_NAME("step_params"));
    nb::object token_key = step_param("PREDICT_API_TOKEN");
    nb::object token = params.attr("get")(token_key);
    if (!token.is_none() && kit::truthy(token)) return nb::borrow(step);
    nb::object copy = nb::steal(PyDict_Copy(params.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    copy[token_key] =
        self.attr("get_model_api_session_token")("api_url"_a = params.attr("get")(step_param("PREDICT_API_URL")));
    return JH_GLOBAL("Step")(get(step, KIT_NAME("step_type")), copy, get(step, KIT_NAME("run_on_node")));
}

}  // namespace

void run_step(nb::handle self, nb::handle step, nb::handle record_step) {
    nb::object manager = desk(self);
    nb::list one;
    one.append(step);
    nb::object result = manager.attr("run_step_list_on_node")("step_list"_a = one);
    if (!succeeded(result)) {
        nb::object msg = get(result, KIT_NAME("msg")), details = get(result, KIT_NAME("details"));
        nb::object text = msg.is_none() ? nb::object(nb::str("")) : kit::str(msg);
        if (!details.is_none() && kit::truthy(details)) text = cat({text, nb::str("\n"), details});
        kit::raise(PyExc_SystemError, cat({nb::str("Error occurred while running step: "), text}));
    }
    if (kit::truthy(record_step)) step_list_of(self).attr("append")(step);
    manager.attr("add_sys_log_success")(step.attr("get_friendly_name")());
}

void show_recorded_steps(nb::handle self) {
    long n = 1;
    for (nb::handle step : step_list_of(self)) {
        print_line(cat({nb::int_(n), nb::str(") "), step.attr("get_friendly_name")()}));
        ++n;
    }
}

void delete_recorded_steps(nb::handle self, nb::args args) {
    nb::object steps = step_list_of(self);
    Py_ssize_t step_count = PyObject_Length(steps.ptr());
    if (step_count < 0) throw nb::python_error();
    nb::object one = nb::int_(1), count = nb::int_(step_count), count_text = nb::str(count);
    nb::list kept;
    for (Py_ssize_t i = 0; i < step_count; ++i) {
        nb::object position = nb::int_(i + 1);
        bool deleted = false;
        for (nb::handle value : args) {
            nb::object as_int = nb::steal(PyNumber_Long(value.ptr()));
            if (!as_int.is_valid()) throw nb::python_error();
            int too_small = PyObject_RichCompareBool(as_int.ptr(), one.ptr(), Py_LT);
            int too_big = PyObject_RichCompareBool(as_int.ptr(), count.ptr(), Py_GT);
            if (too_small < 0 || too_big < 0) throw nb::python_error();
            if (!eq(as_int, value) || too_small || too_big)
                kit::raise(PyExc_AttributeError, cat({nb::str("Step number needs to be between 1 and "), count_text}));
            if (eq(position, value)) {
                deleted = true;
                break;
            }
        }
        if (!deleted) kept.append(steps[nb::int_(i)]);
    }
    nb::setattr(folio_of(self), KIT_NAME("step_list"), kept);
}

void reset_recorded_steps(nb::handle self) { nb::setattr(folio_of(self), KIT_NAME("step_list"), nb::list()); }

void run_recorded_steps(nb::handle self) {
    nb::object steps = nb::steal(PySequence_List(step_list_of(self).ptr()));
    if (!steps.is_valid()) throw nb::python_error();
    if (PyList_GET_SIZE(steps.ptr()) == 0) return;
    // The worker goes back to its loaded data first, so that no step is
    // applied twice; its load step stays in place and is not sent again.
    nb::object result = desk(self).attr("run_step_list_on_node")("step_list"_a = nb::list(), "reset_steps"_a = true);
    if (!succeeded(result)) raise_result("Could not reset the steps on the Worker. ", result);
    for (nb::handle step : steps) {
        if (is_load_step(step)) continue;
        self.attr("run_step")(replayable(self, step), "record_step"_a = false);
    }
}

// ---------------------------------------------------------------- builders

namespace {

enum class Kind { Str, List, Dict };

struct Param {
    const char *name;
    Kind kind;
    const char *key;  // StepParam member
};

void check_arg(nb::handle value, const Param &p) {
    switch (p.kind) {
        case Kind::Str: kit::require_str(value, p.name); break;
        case Kind::List: kit::require_list(value, p.name); break;
        case Kind::Dict: kit::require_dict(value, p.name); break;
    }
}

// Checks every argument in order, then builds the step with one entry per
// argument (the caller's objects themselves) and runs it.
void build_and_run(nb::handle self, const char *type_name, std::initializer_list<Param> params,
                   std::initializer_list<nb::handle> args) {
    auto arg = args.begin();
    for (const Param &p : params) check_arg(*arg++, p);
    nb::dict step_params;
    arg = args.begin();
    for (const Param &p : params) step_params[step_param(p.key)] = *arg++;
    self.attr("run_step")(make_step(type_name, step_params));
}

void delete_columns(nb::handle self, nb::handle column_list) {
    build_and_run(self, "DELETE_COLUMNS", {{"column_list", Kind::List, "COLUMN_LIST"}}, {column_list});
}

void rename_column(nb::handle self, nb::handle from_column_name, nb::handle to_column_name) {
    build_and_run(
        self, "RENAME_COLUMN",
        {{"from_column_name", Kind::Str, "FROM_COLUMN_NAME"}, {"to_column_name", Kind::Str, "TO_COLUMN_NAME"}},
        {from_column_name, to_column_name});
}

void rename_columns(nb::handle self, nb::handle columns_dict) {
    build_and_run(self, "RENAME_COLUMNS", {{"columns_dict", Kind::Dict, "COLUMNS_DICT"}}, {columns_dict});
}

void change_column_type(nb::handle self, nb::handle column_name, nb::handle column_type) {
    build_and_run(self, "CHANGE_COLUMN_TYPE",
                  {{"column_name", Kind::Str, "COLUMN_NAME"}, {"column_type", Kind::Str, "COLUMN_TYPE"}},
                  {column_name, column_type});
}

void filter(nb::handle self, nb::handle filter_expression) {
    build_and_run(self, "RUN_FILTER", {{"filter_expression", Kind::Str, "FILTER_EXPRESSION"}}, {filter_expression});
}

void one_hot(nb::handle self, nb::handle column_name, nb::handle column_prefix) {
    build_and_run(self, "ONE_HOT",
                  {{"column_name", Kind::Str, "COLUMN_NAME"}, {"column_prefix", Kind::Str, "COLUMN_PREFIX"}},
                  {column_name, column_prefix});
}

void categorical_map(nb::handle self, nb::handle column_name, nb::handle column_suffix) {
    build_and_run(self, "CATEGORICAL_MAP",
                  {{"column_name", Kind::Str, "COLUMN_NAME"}, {"column_suffix", Kind::Str, "COLUMN_SUFFIX"}},
                  {column_name, column_suffix});
}

void split_column(nb::handle self, nb::handle column_name, nb::handle split_using) {
    build_and_run(self, "SPLIT_COLUMN",
                  {{"column_name", Kind::Str, "COLUMN_NAME"}, {"split_using", Kind::Str, "SPLIT_USING"}},
                  {column_name, split_using});
}

void handle_missing(nb::handle self, nb::handle technique, nb::handle custom_value, nb::handle column_list) {
    kit::require_str(technique, "technique");
    kit::require_str(custom_value, "custom_value");
    kit::require_list(column_list, "column_list", true);
    nb::dict params;
    params[step_param("HANDLE_MISSING_TECHNIQUE")] = technique;
    params[step_param("HANDLE_MISSING_CUSTOM_VALUE")] = custom_value;
    if (!column_list.is_none()) params[step_param("COLUMN_LIST")] = column_list;
    self.attr("run_step")(make_step("HANDLE_MISSING", params));
}

void sort_column(nb::handle self, nb::handle column_list, nb::handle ascending) {
    kit::require_list(column_list, "column_list");
    kit::require_list(ascending, "ascending", true);
    nb::object directions = nb::borrow(ascending);
    Py_ssize_t n = PyList_GET_SIZE(column_list.ptr());
    // Missing directions, or a list that does not match the columns, sort every column ascending.
    if (directions.is_none() || PyList_GET_SIZE(directions.ptr()) != n) {
        nb::list all_up;
        for (Py_ssize_t i = 0; i < n; ++i) all_up.append(nb::bool_(true));
        directions = all_up;
    }
    nb::dict params;
    params[step_param("COLUMN_LIST")] = column_list;
    params[step_param("ASCENDING_LIST")] = directions;
    self.attr("run_step")(make_step("SORT", params));
}

void group_by_column(nb::handle self, nb::handle columns, nb::handle aggregation) {
    build_and_run(self, "GROUP_BY",
                  {{"columns", Kind::List, "COLUMN_LIST"}, {"aggregation", Kind::Dict, "GROUP_BY_AGG_DICT"}},
                  {columns, aggregation});
}

void time_sample(nb::handle self, nb::handle date_column, nb::handle summary_column, nb::handle summary_method,
                 nb::handle frequency) {
    build_and_run(self, "TIME_SAMPLE",
                  {{"date_column", Kind::Str, "TIME_SAMPLE_DATE_COL"},
                   {"summary_column", Kind::Str, "TIME_SAMPLE_SUMMARY_COL"},
                   {"summary_method", Kind::Str, "TIME_SAMPLE_AGG_METHOD"},
                   {"frequency", Kind::Str, "TIME_SAMPLE_FREQUENCY"}},
                  {date_column, summary_column, summary_method, frequency});
}

void update_values(nb::handle self, nb::handle column_name, nb::handle old_value, nb::handle new_value) {
    build_and_run(self, "UPDATE_VALUES",
                  {{"column_name", Kind::Str, "COLUMN_NAME"},
                   {"old_value", Kind::Str, "OLD_VALUE"},
                   {"new_value", Kind::Str, "NEW_VALUE"}},
                  {column_name, old_value, new_value});
}

void run_formula(nb::handle self, nb::handle new_column_name, nb::handle formula_expression) {
    build_and_run(
        self, "RUN_FORMULA",
        {{"new_column_name", Kind::Str, "NEW_COLUMN_NAME"}, {"formula_expression", Kind::Str, "FORMULA_EXPRESSION"}},
        {new_column_name, formula_expression});
}

}  // namespace

void add_step_builders(kit::ClassBuilder &c) {
    c.def("delete_columns", &delete_columns, "self"_a, "column_list"_a.none());
    c.def("rename_column", &rename_column, "self"_a, "from_column_name"_a.none(), "to_column_name"_a.none());
    c.def("rename_columns", &rename_columns, "self"_a, "columns_dict"_a.none());
    c.def("change_column_type", &change_column_type, "self"_a, "column_name"_a.none(), "column_type"_a.none());
    c.def("filter", &filter, "self"_a, "filter_expression"_a.none());
    c.def("one_hot", &one_hot, "self"_a, "column_name"_a.none(), "column_prefix"_a.none());
    c.def("categorical_map", &categorical_map, "self"_a, "column_name"_a.none(), "column_suffix"_a.none());
    c.def("split_column", &split_column, "self"_a, "column_name"_a.none(), "split_using"_a.none());
    c.def("handle_missing", &handle_missing, "self"_a, "technique"_a.none(), "custom_value"_a.none(),
          "column_list"_a.none() = nb::none());
    c.def("sort_column", &sort_column, "self"_a, "column_list"_a.none(), "ascending"_a.none() = nb::none());
    c.def("group_by_column", &group_by_column, "self"_a, "columns"_a.none(), "aggregation"_a.none());
    c.def("time_sample", &time_sample, "self"_a, "date_column"_a.none(), "summary_column"_a.none(),
          "summary_method"_a.none(), "frequency"_a.none());
    c.def("update_values", &update_values, "self"_a, "column_name"_a.none(), "old_value"_a.none(),
          "new_value"_a.none());
    c.def("run_formula", &run_formula, "self"_a, "new_column_name"_a.none(), "formula_expression"_a.none());

    // The declared types (checked on entry by the builders themselves).
    using Types = std::initializer_list<std::pair<const char *, const char *>>;
    struct Described {
        const char *name;
        Types types;
        const char *doc;
    };
    const Described described[] = {
        {"delete_columns", {{"column_list", "list[str]"}},
         "Removes the columns (each builder records its step and runs it on the worker)."},
        {"rename_column", {{"from_column_name", "str"}, {"to_column_name", "str"}}, "Renames one column."},
        {"rename_columns", {{"columns_dict", "dict"}}, "Renames columns, each current name to its new name."},
        {"change_column_type", {{"column_name", "str"}, {"column_type", "str"}},
         "Converts a column to a data type."},
        {"filter", {{"filter_expression", "str"}}, "Keeps the rows for which the expression holds."},
        {"one_hot", {{"column_name", "str"}, {"column_prefix", "str"}}, "One-hot encodes a categorical column."},
        {"categorical_map", {{"column_name", "str"}, {"column_suffix", "str"}},
         "Maps a column's categories to codes."},
        {"split_column", {{"column_name", "str"}, {"split_using", "str"}},
         "Splits a column's values at a delimiter."},
        {"handle_missing",
         {{"technique", "str"}, {"custom_value", "str"}, {"column_list", "list[str] | None"}},
         "Treats missing values with a technique, in some columns or all."},
        {"sort_column", {{"column_list", "list[str]"}, {"ascending", "list[bool] | None"}},
         "Sorts the rows by columns."},
        {"group_by_column", {{"columns", "list[str]"}, {"aggregation", "dict"}},
         "Groups the rows and summarises them."},
        {"time_sample",
         {{"date_column", "str"}, {"summary_column", "str"}, {"summary_method", "str"}, {"frequency", "str"}},
         "Resamples the rows in time on a date column."},
        {"update_values", {{"column_name", "str"}, {"old_value", "str"}, {"new_value", "str"}},
         "Replaces a value by another in a column."},
        {"run_formula", {{"new_column_name", "str"}, {"formula_expression", "str"}},
         "Creates a column from a formula over existing columns."},
    };
    for (const Described &d : described) {
        c.types(d.name, d.types);
        c.types(d.name, {{"return", "None"}});
        c.doc(d.name, d.doc);
    }
}

}  // namespace kvt::job_host
