// WrangleC: the class with its members in definition order, the constructor,
// get_eng, run_step and sample. It lists the members every handler unit
// adds, so it is the top of the module's units: nothing calls back into it.
#include "native/wrangle/wrangle.h"

#include "kit/decimal_rows.h"
#include "kit/exact.h"

#include <cstring>
#include <string_view>

namespace kvt::wrangle {

namespace {

// ---------------------------------------------------------------- the member table

struct Row {
    // Key under which one of the add calls in define_wrangle registered the member's body. A
    // spelling that differs from the registered one stops the module from loading, because the
    // lookup there raises SystemError.
    const char *name;
    // Chooses between a method, which receives self, and a static method. It has to agree with the
    // body's own signature: run_step takes self first, sample does not.
    Kind kind;
};

// WrangleC's members in definition order.
const Row kMembers[] = {
    {"__init__", Kind::instance},
    {"get_eng", Kind::static_},
    {"populate_arr_f", Kind::instance},
    {"run_step", Kind::instance},
    {"_step_delete_columns", Kind::static_},
    {"_step_rename_column", Kind::static_},
    {"_step_rename_columns", Kind::static_},
    {"_step_change_column_type", Kind::static_},
    {"_replace_str_index", Kind::static_},
    {"_convert_filter_to_query", Kind::static_},
    {"_step_run_filter", Kind::static_},
    {"_step_save", Kind::static_},
    {"_step_join", Kind::static_},
    {"_step_one_hot", Kind::static_},
    {"_step_categorical_map", Kind::static_},
    {"_step_split_column", Kind::static_},
    {"_step_handle_missing", Kind::static_},
    {"_step_node_handle_missing_infer", Kind::static_},
    {"_step_update_values", Kind::static_},
    {"remove_indents", Kind::static_},
    {"_exec_code", Kind::static_},
    {"get_custom_code_block", Kind::static_},
    {"_step_run_code", Kind::static_},
    {"_step_run_sql", Kind::instance},
    {"_step_sort", Kind::static_},
    {"_step_group_by", Kind::static_},
    {"_step_time_sample", Kind::static_},
    {"_step_predict_with_api", Kind::static_},
    {"_compress_df", Kind::static_},
    {"_decompress_df", Kind::static_},
    {"_get_custom_function_code", Kind::static_},
    {"sample", Kind::static_},
    {"_replace_function_names", Kind::static_},
    {"_has_fast_f", Kind::static_},
    {"_replace_column_names_for_pandas", Kind::static_},
    {"_find_f", Kind::static_},
    {"_all_f_has_fast", Kind::static_},
    {"_convert_to_pandas_function", Kind::static_},
    {"_validate_eval", Kind::static_},
    {"instant_eval", Kind::static_},
    {"_get_lambda_compiled", Kind::static_},
    {"_step_run_formula", Kind::static_},
    {"_get_python_safe_name", Kind::static_},
    {"_get_spark_final_formula_name", Kind::static_},
    {"_get_spark_eval", Kind::static_},
    {"_get_formula_col_args", Kind::static_},
    {"has_node_only_step", Kind::static_},
    {"get_duplicate_snippets", Kind::static_},
    {"analyze_node_sync_steps", Kind::static_},
};

// ---------------------------------------------------------------- dispatch

struct Route {
    // Attribute read from StepType when the cache is built. run_step also compares this text with
    // "RUN_SQL", "CHANGE_COLUMN_TYPE" and "RUN_FORMULA", so changing one of those entries also
    // switches off its special treatment.
    const char *step_type;
    // Attribute looked up on self when a step runs, so it has to name a member of the class or one
    // that a subclass brings.
    const char *handler;
};

// run_step's table: the first member equal to the step's type wins.
const Route kRoutes[] = {
    {"SAVE", "_step_save"},
    {"JOIN", "_step_join"},
    {"DELETE_COLUMNS", "_step_delete_columns"},
    {"RENAME_COLUMN", "_step_rename_column"},
    {"RENAME_COLUMNS", "_step_rename_columns"},
    {"CHANGE_COLUMN_TYPE", "_step_change_column_type"},
    {"RUN_FILTER", "_step_run_filter"},
    {"RUN_FORMULA", "_step_run_formula"},
    {"ONE_HOT", "_step_one_hot"},
    {"CATEGORICAL_MAP", "_step_categorical_map"},
    {"SPLIT_COLUMN", "_step_split_column"},
    {"HANDLE_MISSING", "_step_handle_missing"},
    {"UPDATE_VALUES", "_step_update_values"},
    {"RUN_CODE", "_step_run_code"},
    {"RUN_SQL", "_step_run_sql"},
    {"SORT", "_step_sort"},
    {"GROUP_BY", "_step_group_by"},
    {"TIME_SAMPLE", "_step_time_sample"},
    {"PREDICT_API", "_step_predict_with_api"},
};
constexpr size_t kRouteCount = sizeof(kRoutes) / sizeof(kRoutes[0]);

// The Python objects behind kRoutes, index for index: members[3] and handlers[3] belong to
// kRoutes[3], RENAME_COLUMN. The pointers are plain, so no destructor touches Python objects after
// the interpreter has shut down.
struct RouteCache {
    PyObject *members[kRouteCount];
    PyObject *handlers[kRouteCount];
};

// Fills the cache on the first call, so korvantacore.steps is imported with the first step and not
// while this module loads. If the import or a lookup throws, the static stays uninitialised and
// the next call tries again.
const RouteCache &routes() {
    static RouteCache cache = [] {
        RouteCache c{};
        nb::object step_type = kit::import("korvantacore.steps").attr("StepType");
        for (size_t i = 0; i < kRouteCount; ++i) {
            // release() hands the reference to the cache, which never gives it back. The enum
            // member therefore stays alive at one address, which the pointer comparison in
            // run_step relies on.
            c.members[i] = nb::object(step_type.attr(kRoutes[i].step_type)).release().ptr();
            c.handlers[i] = kit::intern(kRoutes[i].handler);
        }
        return c;
    }();
    return cache;
}

// The list is created before populate_arr_f runs, since that member fills arr_f. The call goes
// through self, so a subclass that overrides populate_arr_f gets its own version called during
// construction.
void init(nb::handle self) {
    nb::setattr(self, KIT_NAME("arr_f"), nb::steal(PyList_New(0)));
    self.attr("populate_arr_f")();
}

nb::object get_eng(nb::handle df) { return module_attr("KVTEng").attr("get_eng")(df); }

// The most numpy blocks a step leaves in a pandas frame. Columns added one by
// one (formulas, type changes) each bring a block; past 100 the library warns
// of a fragmented frame on every insert and its row operations slow down.
// Merging them copies the frame once per this many added blocks, in place:
// a step that returns its own frame still returns that very object.
constexpr Py_ssize_t kMostBlocks = 32;

// Returns the object it was given in every case; at most its inner blocks are merged. The block
// manager is a private part of pandas, so each attribute is read with a default, and a frame that
// lacks one passes through as it is.
nb::object unfragmented(nb::object df) {
    if (!kit::is_instance(df, kit::import("pandas").attr("DataFrame"))) return df;
    // A frame without _mgr yields None here, and None has no blocks either, so the tuple test
    // below turns both cases into an early return.
    nb::object blocks = nb::getattr(nb::getattr(df, "_mgr", nb::none()), "blocks", nb::none());
    // A cheap first test: a frame with 32 blocks or fewer in total cannot have more than 32 that
    // merge, so the loop over the blocks is skipped.
    if (!PyTuple_Check(blocks.ptr()) || PyTuple_GET_SIZE(blocks.ptr()) <= kMostBlocks) return df;
    Py_ssize_t arrays = 0;  // a column of an extension kind is a block of its own, and stays one
    // Counts the blocks that can merge. A block without the is_extension flag is taken as an
    // extension block and not counted. With 40 blocks of which 10 are extensions the count is 30
    // and the frame is left alone; with 45 and 10 it is 35 and the merge runs.
    for (nb::handle block : blocks) arrays += !kit::truthy(nb::getattr(block, "is_extension", nb::bool_(true)));
    if (arrays <= kMostBlocks) return df;
    nb::object merge = nb::getattr(df, "_consolidate_inplace", nb::none());
    if (!merge.is_none()) merge();
    return df;
}

// The column a step made in a pandas frame, read as its first preview reads
// it, so that the finding is kept with it: a long column of Decimals is
// read once here, while the step has just made its objects, and not again
// by the preview that follows.
void note_made_column(nb::handle made, nb::handle step, nb::handle param_name) {
    // An exact type test, unlike the instance test in unfragmented: subclasses of DataFrame and
    // the frames of other engines are left without a note.
    if (made.type().ptr() != kit::import("pandas").attr("DataFrame").ptr()) return;
    if (!has_param(step, param_name)) return;
    nb::object label = param(step, param_name);
    nb::object columns = made.attr("columns");
    // The lookup gives 1, 0 or -1, the last with a Python error set, for example for an unhashable
    // label. The error is cleared because the note is an extra: a step that has already succeeded
    // must not fail here, nor leave an error pending.
    int in = PySequence_Contains(columns.ptr(), label.ptr());
    if (in < 0) PyErr_Clear();
    // With repeated column labels, indexing by label could give a frame instead of one column, so
    // such frames get no note.
    if (in != 1 || !kit::truthy(columns.attr("is_unique"))) return;
    kit::note_decimal_rows(made[label]);
}

// Finds the first route whose member equals the step's type, calls that handler on self and tidies
// the frame it returns. Routing uses the step_type object itself; its text serves only the worker
// check and the final error message.
nb::object run_step(nb::handle self, nb::handle df, nb::handle step) {
    nb::object step_type = nb::getattr(step, KIT_NAME("step_type"));
    // Checked before the conversion to text, which would turn None into the ordinary text "None".
    kit::check(!step_type.is_none());
    nb::str text(step_type);
    if (kit::assertions_enabled()) {
        // Direction -1 asks for a match at the start of the text. The result is 1 for a text that
        // begins with "NODE_", 0 for any other and -1 for a Python error, which is passed on
        // before the check reads the result.
        Py_ssize_t node = PyUnicode_Tailmatch(text.ptr(), KIT_NAME("NODE_").ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (node < 0) throw nb::python_error();
        kit::check(node == 0, nb::str("Worker steps need to be run in the child class at the Worker"));
    }
    // a step computes in the package's own decimal context, never the caller's
    kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));
    const RouteCache &r = routes();
    for (size_t i = 0; i < kRouteCount; ++i) {
        // Identity settles the usual case without a Python call. The equality test lets a value
        // that is equal to the member, but is another object, find its route too.
        if (step_type.ptr() != r.members[i] && !py_eq(step_type, r.members[i])) continue;
        // Looking the handler up on self lets a subclass replace a single step, and binds self for
        // _step_run_sql, the one handler in the table that is an instance member.
        nb::object handler = nb::getattr(self, r.handlers[i]);
        // Relies on SAVE being the first entry of kRoutes; an entry put in front of it would have
        // its result thrown away here. What the save handler returns is dropped.
        if (i == 0) {  // SAVE: the frame goes on unchanged
            handler(df, step);
            return nb::borrow(df);
        }
        // This handler gets its arguments by keyword, with the frame under the name table__4__sql.
        // The string_view makes the comparison one of characters; two const char pointers would be
        // compared by address.
        if (std::string_view(kRoutes[i].step_type) == "RUN_SQL")
            return unfragmented(handler("table__4__sql"_a = df, "step"_a = step));
        // The blocks are merged before the new column is read below, so the note is made on the
        // frame in the layout the caller receives.
        nb::object made = unfragmented(handler(df, step));
        std::string_view routed(kRoutes[i].step_type);
        // (a type change to another kind makes no Decimals: its objects, ints past int64, are not read again)
        bool to_decimals = routed == "CHANGE_COLUMN_TYPE" &&
                           kit::text_is(param_or(step, KVT_PARAM("COLUMN_TYPE"), nb::none()), "Decimal");
        if (to_decimals) note_made_column(made, step, KVT_PARAM("COLUMN_NAME"));
        // A formula can produce Decimals whatever its column is called, so its result is looked at
        // every time, while a type change is looked at only when its target is "Decimal".
        if (routed == "RUN_FORMULA") note_made_column(made, step, KVT_PARAM("NEW_COLUMN_NAME"));
        return made;
    }
    raise_attribute("Unknown step ", text);
}

// The rows of a frame that a worksheet file keeps.
nb::object sample(nb::handle df, nb::handle sampling_method, nb::handle sample_size) {
    // Both types are checked before the early returns, so an argument of the wrong type is
    // reported even when the method would not use it.
    kit::require_str(sampling_method, "sampling_method", true);
    kit::require_int(sample_size, "sample_size", true);
    // No size means no sampling: the caller gets the same frame object back, not a copy. A size of
    // 0 is a size and goes on to the methods below.
    if (sample_size.is_none()) return nb::borrow(df);
    if (sampling_method.is_none() || PyUnicode_GET_LENGTH(sampling_method.ptr()) == 0) return nb::borrow(df);
    // Upper-casing makes the method name case-insensitive, so "top" and "Top" both select the
    // first rows.
    nb::object method = sampling_method.attr("upper")();
    auto is = [&](const char *s) { return PyUnicode_CompareWithASCIIString(method.ptr(), s) == 0; };
    if (is("TOP")) return df.attr("head")(sample_size);
    if (is("RANDOM")) return df.attr("sample")(sample_size);
    if (is("BOTTOM")) return df.attr("tail")(sample_size);
    // Reached by the default method "ALL" and by any unknown name, for which sample_size has no
    // effect.
    return nb::borrow(df);
}

}  // namespace

// Works in two passes: the add calls collect bodies by name in a map, then the loop over kMembers
// attaches them. The order of the class therefore comes from kMembers alone, and the add calls can
// be rearranged freely.
void define_wrangle(nb::module_ &m) {
    Members members;
    add(members, "__init__", &init, "self"_a);
    add(members, "get_eng", &get_eng, "df"_a.none());
    add(members, "run_step", &run_step, "self"_a, "df"_a.none(), "step"_a.none());
    add(members, "sample", &sample, "df"_a.none(), "sampling_method"_a.none() = nb::str("ALL"),
        "sample_size"_a.none() = nb::int_(50000));
    add_analysis(members);
    add_columns(members);
    add_values(members);
    add_filter(members);
    add_reshape(members);
    add_join(members);
    add_save_sql(members);
    add_prediction(members);
    add_formulas(members);
    add_formula_eval(members);
    add_code_blocks(members);

    kit::ClassBuilder c(m, "WrangleC");
    c.doc("The step engine: applies recorded steps to a data frame on its engine.");
    nb::dict annotations;
    // Reads KVTFunction from the module, so that attribute has to be set before this function
    // runs.
    annotations["arr_f"] = kit::import("typing").attr("List")[m.attr("KVTFunction")];
    c.attr("__annotations__", annotations);
    c.attr("logger", kit::logger("CORE"));
    // Matches a function name with its opening bracket: "SUM(", "LOG2(" and "RANK_EQ(" match,
    // "sum(" does not, because the name has to start with a capital letter and hold no small ones.
    c.attr("FORMULA_REGEX", nb::str("[A-Z]+[A-Z0-9\\.\\_]*\\("));
    for (const Row &row : kMembers) {
        auto it = members.find(row.name);
        // A row without a body stops the load, so the gap shows at import and not at the first
        // call. The reverse is not reported: a body without a row in kMembers does not become a
        // member.
        if (it == members.end()) kit::raise(PyExc_SystemError, (std::string("WrangleC lacks ") + row.name).c_str());
        if (row.kind == Kind::instance)
            c.method(row.name, it->second);
        else
            c.static_method(row.name, it->second);
    }
    c.doc("get_eng", "The compute engine of data frame `df` (pandas, Polars, Spark, ...).");
    c.doc("populate_arr_f", "Fills `arr_f` with one KVTFunction per formula function, sorted by name.");
    c.doc("run_step", "Applies `step` to `df` and returns the resulting data frame.\n\n"
          "A SAVE step returns `df` unchanged. Steps that only a worker runs (NODE_ types) are refused.");
    c.doc("sample", "A sample of `df`: the first, last or random `sample_size` rows for sampling method\n"
          "\"TOP\", \"BOTTOM\" or \"RANDOM\"; `df` itself for any other method or no size.");
    c.doc("remove_indents", "`code` without the indentation of its first non-blank line.");
    c.doc("get_custom_code_block", "The decoded code text of RUN_CODE step `step`, without its common indentation.");
    c.doc("instant_eval", "Evaluates `formula_statement` over `df` for a preview: the value at row `row_no`,\n"
          "or the formula's value without rows when `row_no` is -1.\n\n"
          "Raises when the formula is not valid.");
    c.doc("_step_change_column_type",
          "CHANGE_COLUMN_TYPE: converts column COLUMN_NAME of `df` to COLUMN_TYPE in place and returns `df`.\n\n"
          "DateTime reads the whole column in one day/month order, the one that reads more values\n"
          "(a tie keeps the order inferred from the first value); a text that reads only the other\n"
          "way becomes blank. A 12-hour clock (pm, PM, p.m., P.M.) reads as its 24-hour time, and an hour\n"
          "past 12 beside its marker cannot be read. Zoned dates beside naive ones keep the kind more distinct\n"
          "texts are written in (the zoned one on a tie), the other becomes blank; so does a time of no date\n"
          "(8am-5pm) in a column of dates, and a date its unit cannot hold. Boolean reads the texts true/false, t/f, yes/no, y/n,\n"
          "on/off and 1/0 in any case and with blanks around them; an empty or other text becomes blank\n"
          "(pd.NA, in a nullable boolean column). Other values convert as astype(bool), with blanks kept blank.\n\n"
          "The column is read by its values, whatever kind holds them (objects, nullable, narrow, Arrow\n"
          "or category columns read as a CSV load of the same values, in a kind that holds each exactly).\n"
          "Integer and Decimal of dates and durations count nanoseconds; a blank stays blank. Integer\n"
          "and Decimal keep whole numbers past int64 and decimals float64 cannot hold as exact Python\n"
          "ints and Decimals; texts read as numbers keep each text's value the same way. Integer of a\n"
          "column with blanks (empty texts among them) is refused with ValueError, saying how many.\n"
          "A label that names more than one column is refused with ValueError.");
    c.doc("_step_rename_column", "RENAME_COLUMN: `df` with FROM_COLUMN_NAME renamed to TO_COLUMN_NAME.\n\n"
          "Raises ValueError, naming the label, when the result would have two columns of one label.");
    c.doc("_step_rename_columns", "RENAME_COLUMNS: `df` with its columns renamed by the COLUMNS_DICT mapping.\n\n"
          "Raises ValueError, naming the labels, when the result would repeat a label (swaps are fine).");
    c.doc("has_node_only_step", "Whether any step of `step_list` can only run on a worker.");
    c.doc("get_duplicate_snippets", "The names shared by two different snippet files among the RUN_CODE steps of `steps_list`.");
    c.doc("analyze_node_sync_steps", "Compares the worker's `current_steps_list` with `new_steps_list`.\n\n"
          "Returns (any worker-only step in the new list, a worker step needs to run, all steps must rerun).");
    describe_types(c);
    // The reference is moved into g_cls and not given back, so the class object stays valid for
    // other code that reads g_cls.
    g_cls = c.finish().release().ptr();
}

}  // namespace kvt::wrangle
