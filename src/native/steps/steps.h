// The step model: step types, parameter keys and the Step record.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

// Step types in definition order.
#define KVT_STEP_TYPES(X)                                                                                       \
    X(LOAD) X(SAVE) X(JOIN) X(DELETE_COLUMNS) X(RENAME_COLUMN) X(RENAME_COLUMNS) X(CHANGE_COLUMN_TYPE)          \
    X(RUN_FILTER) X(RUN_FORMULA) X(ONE_HOT) X(CATEGORICAL_MAP) X(SPLIT_COLUMN) X(HANDLE_MISSING)                \
    X(UPDATE_VALUES) X(RUN_CODE) X(SORT) X(GROUP_BY) X(TIME_SAMPLE) X(PREDICT_API) X(RUN_SQL)                   \
    X(NODE_HANDLE_MISSING_INFER) X(NODE_PREDICT) X(NODE_MODEL_BUILD) X(NODE_RUN_SQL)

// Step parameter keys in definition order.
#define KVT_STEP_PARAMS(X)                                                                                      \
    X(CONN_CONF) X(CONN_CONF_FILE) X(NODE_ENG_CONF) X(COLUMN_NAME) X(NEW_COLUMN_NAME) X(COLUMN_LIST)            \
    X(MODEL_COLUMN_LIST) X(FROM_COLUMN_NAME) X(TO_COLUMN_NAME) X(COLUMNS_DICT) X(COLUMN_TYPE)                   \
    X(FILTER_EXPRESSION) X(FORMULA_EXPRESSION) X(FORMULA_RETURN_TYPE) X(COLUMN_PREFIX) X(COLUMN_SUFFIX)         \
    X(SPLIT_USING) X(NUMBER_OF_SPLITS) X(HANDLE_MISSING_TECHNIQUE) X(HANDLE_MISSING_CUSTOM_VALUE) X(OLD_VALUE)  \
    X(NEW_VALUE) X(CODE_BLOCK) X(TABLE_NAME) X(COMPRESSION_ALGO) X(DF_DTYPE_DICT) X(ASCENDING_LIST)             \
    X(GROUP_BY_AGG_DICT) X(SNIPPET_PATH) X(SNIPPET_PARAMS) X(TIME_SAMPLE_DATE_COL) X(TIME_SAMPLE_SUMMARY_COL)   \
    X(TIME_SAMPLE_AGG_METHOD) X(TIME_SAMPLE_FREQUENCY) X(PREDICT_API_URL) X(PREDICT_API_TOKEN)                  \
    X(PREDICT_API_BATCH_SIZE) X(PREDICT_API_MODEL_ID) X(PREDICT_API_GROUND_TRUTH_COL) X(LEFT_KEY_COLUMN_NAME)   \
    X(RIGHT_FOLIO_UUID) X(RIGHT_FOLIO_NAME) X(RIGHT_KEY_COLUMN_NAME) X(JOIN_TECHNIQUE)                          \
    X(JOIN_SUFFIX_FOR_OVERLAP) X(JOIN_SUMMARY_COLUMN) X(NODE_MODEL_MLFLOW_MODEL_URI) X(MODEL_CONF)              \
    X(MODEL_CONF_FILE) X(MODEL_FORECAST_HORIZON) X(MODEL_PROBLEM_TYPE)

namespace kvt::steps {

#define KVT_ENUM_ITEM(name) name,
enum class ST : int { KVT_STEP_TYPES(KVT_ENUM_ITEM) COUNT };
enum class SP : int { KVT_STEP_PARAMS(KVT_ENUM_ITEM) COUNT };
#undef KVT_ENUM_ITEM

// The interned name text of a type or key (equal to, and hashing like, its member).
nb::handle type_name(ST t);
nb::handle param_name(SP p);
// The enumeration members themselves.
nb::handle type_member(ST t);
nb::handle param_member(SP p);

// The step type that `value` equals, or ST::COUNT when it equals none.
ST type_of(nb::handle value);

// Step.validate_step.
void validate_step(nb::handle self);

// Step.get_friendly_name (descriptions.cpp).
nb::object get_friendly_name(nb::handle self);

void define_step_types(nb::module_ &m);
void define_step(nb::module_ &m);

}  // namespace kvt::steps
