// The declared argument and result types of WrangleC's members, as texts.
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

// Each entry pairs a member's name with texts keyed by parameter name, where the key "return"
// stands for the result. The names and keys are plain strings, so the C++ compiler cannot catch a
// mismatch: renaming a member or argument where it is registered, as add_values does for
// _step_update_values with df and step, means changing it here too.
void describe_types(kit::ClassBuilder &c) {
    c.types("__init__", {{"return", "None"}});
    c.types("get_eng", {{"return", "KVTEng"}});
    c.types("populate_arr_f", {{"return", "None"}});
    c.types("run_step", {{"df", "AllEngineTypes"}, {"step", "Step"}, {"return", "AllEngineTypes"}});
    // The step handlers: a frame of any engine and the step to apply.
    for (const char *name :
         {"_step_delete_columns", "_step_rename_column", "_step_rename_columns", "_step_change_column_type",
          "_step_run_filter", "_step_save", "_step_join", "_step_one_hot", "_step_categorical_map",
          "_step_split_column", "_step_handle_missing", "_step_node_handle_missing_infer", "_step_update_values",
          "_step_run_code", "_step_sort", "_step_group_by", "_step_time_sample", "_step_predict_with_api",
          "_step_run_formula"})
        c.types(name, {{"df", "AllEngineTypes"}, {"step", "Step"}});
    // The loop above already gave _step_save its df and step; this second entry for the same name
    // carries only the result. The same goes for _step_predict_with_api below. The other handlers
    // in the loop get no result text, even where they hand back the frame, as update_values does.
    c.types("_step_save", {{"return", "None"}});
    c.types("_step_predict_with_api", {{"return", "AllEngineTypes"}});
    // Kept out of the loop because its frame argument has another name, table__4__sql, and the
    // keys here are argument names.
    c.types("_step_run_sql", {{"table__4__sql", "AllEngineTypes"}, {"step", "Step"}, {"return", "AllEngineTypes"}});
    c.types("_replace_str_index", {{"return", "str"}});
    c.types("_convert_filter_to_query", {{"filter_str", "str"}, {"engine", "KVTEng"}, {"return", "str"}});
    c.types("remove_indents", {{"code", "str"}, {"return", "str"}});
    c.types("_exec_code", {{"df", "AllEngineTypes"}, {"code_block", "str"}, {"primary_function_name", "str"}});
    c.types("get_custom_code_block", {{"step", "Step"}, {"return", "str"}});
    for (const char *name : {"_compress_df", "_decompress_df"})
        c.types(name, {{"compression_algo", "str"}, {"df_bytes", "bytes"}, {"return", "bytes"}});
    c.types("_get_custom_function_code", {{"return", "str"}});
    // Declared for pandas frames only, unlike the step handlers. "str | None" says that None is an
    // accepted value, not that the argument may be left out.
    c.types("sample", {{"df", "pd.DataFrame"},
                       {"sampling_method", "str | None"},
                       {"sample_size", "int | None"},
                       {"return", "pd.DataFrame"}});
    for (const char *name : {"_replace_function_names", "_convert_to_pandas_function"})
        c.types(name, {{"engine", "KVTEng"},
                       {"row_count", "int"},
                       {"formula_str", "str"},
                       {"use_fast", "bool"},
                       {"return", "str"}});
    c.types("_has_fast_f", {{"f_name", "str"}, {"return", "bool"}});
    c.types("_replace_column_names_for_pandas", {{"formula_str", "str"}, {"return", "str"}});
    // The result may be None, so a caller has to test it before use.
    c.types("_find_f", {{"f_name", "str"}, {"return", "KVTFunction | None"}});
    c.types("_all_f_has_fast", {{"formula_str", "str"}, {"return", "bool"}});
    c.types("_validate_eval", {{"formula", "str"}, {"return", "None"}});
    c.types("instant_eval", {{"formula_statement", "str"}, {"df", "pd.DataFrame"}, {"row_no", "int"}});
    // A types.CodeType is a code object: it is run through eval or exec, not called like a
    // function.
    c.types("_get_lambda_compiled", {{"eval_statement", "str"}, {"return", "types.CodeType"}});
    c.types("_get_python_safe_name", {{"statement", "str"}, {"return", "str"}});
    c.types("_get_spark_final_formula_name", {{"new_column_name", "str"}, {"return", "str"}});
    for (const char *name : {"_get_spark_eval", "_get_formula_col_args"})
        c.types(name, {{"formula_str", "str"}, {"return", "str"}});
    c.types("has_node_only_step", {{"step_list", "list[Step]"}, {"return", "bool"}});
    c.types("get_duplicate_snippets", {{"steps_list", "list[Step]"}, {"return", "list[str]"}});
    // The three truth values are told apart by position alone, so their order is part of the
    // contract with callers.
    c.types("analyze_node_sync_steps", {{"current_steps_list", "list[Step]"},
                                        {"new_steps_list", "list[Step]"},
                                        {"return", "tuple[bool, bool, bool]"}});
}

}  // namespace kvt::wrangle
