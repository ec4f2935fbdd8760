// Step.validate_step: which parameter keys each step type must, may and may not hold.
#include "native/steps/steps.h"

#include <initializer_list>

namespace kvt::steps {

namespace {

bool has(nb::handle params, SP key) {
    int r = PySequence_Contains(params.ptr(), param_name(key).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

[[noreturn]] void fail(nb::handle message) { kit::raise(PyExc_AssertionError, message); }

void require(nb::handle params, SP key) {
    if (!has(params, key)) fail(nb::str("Step parameter {} is missing").format(param_name(key)));
}

void require_pair(nb::handle params, SP a, SP b) {
    if (!has(params, a) && !has(params, b))
        fail(nb::str("Must have step parameter {} or {}").format(param_name(a), param_name(b)));
}

void require_all(nb::handle params, std::initializer_list<SP> keys) {
    for (SP k : keys) require(params, k);
}

// The count test: `text` sits between the type's text and the count in the message.
void count(nb::handle step_type, Py_ssize_t n, Py_ssize_t lo, Py_ssize_t hi, const char *text) {
    if (n >= lo && n <= hi) return;
    fail(nb::str("{}{}{}").format(nb::str(step_type), nb::str(text), n));
}

}  // namespace

void validate_step(nb::handle self) {
    nb::object params = nb::getattr(self, KIT_NAME("step_params"));
    if (!PyDict_Check(params.ptr())) kit::raise_type("step_params", "dict", params);
    Py_ssize_t n = PyDict_Size(params.ptr());

    nb::object step_type = nb::getattr(self, KIT_NAME("step_type"));
    ST t = type_of(step_type);
    if (t == ST::COUNT) {
        PyErr_Format(PyExc_AttributeError, "Unknown step type %S", step_type.ptr());
        throw nb::python_error();
    }
    if (!kit::assertions_enabled()) return;

    nb::handle p = params;
    switch (t) {
        case ST::LOAD:
            require_pair(p, SP::CONN_CONF, SP::CONN_CONF_FILE);
            count(step_type, n, 0, 3, " step expects 3 or less, got ");
            break;
        case ST::NODE_MODEL_BUILD:
            require_pair(p, SP::MODEL_CONF, SP::MODEL_CONF_FILE);
            count(step_type, n, 1, 1, " step expects 1 parameter(s), got ");
            break;
        case ST::SAVE:
            require_pair(p, SP::CONN_CONF, SP::CONN_CONF_FILE);
            count(step_type, n, 1, 1, " step expects 1 parameter(s), got ");
            break;
        case ST::JOIN:
            require_pair(p, SP::CONN_CONF, SP::CONN_CONF_FILE);
            require_all(p, {SP::LEFT_KEY_COLUMN_NAME, SP::RIGHT_KEY_COLUMN_NAME, SP::JOIN_TECHNIQUE,
                            SP::JOIN_SUFFIX_FOR_OVERLAP, SP::JOIN_SUMMARY_COLUMN});
            count(step_type, n, 6, 9, " step expects 6 to 9 parameters, got ");
            if (n > 6 && !has(p, SP::NODE_ENG_CONF) && !has(p, SP::RIGHT_FOLIO_UUID) && !has(p, SP::RIGHT_FOLIO_NAME))
                fail(nb::str("Optional parameter(s) can only be {}, {} or {}")
                         .format(param_name(SP::NODE_ENG_CONF), param_name(SP::RIGHT_FOLIO_UUID),
                                 param_name(SP::RIGHT_FOLIO_NAME)));
            break;
        case ST::DELETE_COLUMNS:
            require(p, SP::COLUMN_LIST);
            count(step_type, n, 1, 1, " step expects 1 parameter(s), got ");
            break;
        case ST::RENAME_COLUMN:
            require_all(p, {SP::FROM_COLUMN_NAME, SP::TO_COLUMN_NAME});
            count(step_type, n, 2, 2, " step expects 2 parameters, got ");
            break;
        case ST::RENAME_COLUMNS:
            require(p, SP::COLUMNS_DICT);
            count(step_type, n, 1, 1, " step expects 1 parameters, got ");
            break;
        case ST::CHANGE_COLUMN_TYPE:
            require_all(p, {SP::COLUMN_NAME, SP::COLUMN_TYPE});
            count(step_type, n, 2, 2, " step expects 2 parameters, got ");
            break;
        case ST::RUN_FILTER:
            require(p, SP::FILTER_EXPRESSION);
            count(step_type, n, 1, 1, " step expects 1 parameter, got ");
            break;
        case ST::RUN_FORMULA:
            require_all(p, {SP::NEW_COLUMN_NAME, SP::FORMULA_EXPRESSION});
            count(step_type, n, 0, 4, " step expects 4 or less parameters, got ");
            break;
        case ST::ONE_HOT:
            require_all(p, {SP::COLUMN_NAME, SP::COLUMN_PREFIX});
            count(step_type, n, 2, 2, " step expects 2 parameters, got ");
            break;
        case ST::CATEGORICAL_MAP:
            require_all(p, {SP::COLUMN_NAME, SP::COLUMN_SUFFIX});
            count(step_type, n, 2, 2, " step expects 2 parameters, got ");
            break;
        case ST::SPLIT_COLUMN:
            require_all(p, {SP::COLUMN_NAME, SP::SPLIT_USING});
            count(step_type, n, 0, 3, " step expects 3 or less parameters, got ");
            if (n == 3 && !has(p, SP::NUMBER_OF_SPLITS))
                fail(nb::str("3rd step parameter can be {}").format(param_name(SP::NUMBER_OF_SPLITS)));
            break;
        case ST::HANDLE_MISSING: {
            require(p, SP::HANDLE_MISSING_TECHNIQUE);
            count(step_type, n, 0, 3, " step expects 3 or less parameters, got ");
            if (n >= 2) {
                bool has_column_list_or_custom_val = has(p, SP::COLUMN_LIST) || has(p, SP::HANDLE_MISSING_CUSTOM_VALUE);
                if (!has_column_list_or_custom_val)
                    fail(nb::str("2nd or 3rd parameters need to be {} or {}")
                             .format(param_name(SP::COLUMN_LIST), param_name(SP::HANDLE_MISSING_CUSTOM_VALUE)));
            }
            break;
        }
        case ST::NODE_HANDLE_MISSING_INFER:
            count(step_type, n, 0, 2, " step expects 2 or less parameters, got ");
            if (n == 2 && !has(p, SP::COLUMN_LIST))
                fail(nb::str("2nd parameters need to be {}, or there shouldn't be a 2nd parameter to apply to all "
                             "columns")
                         .format(param_name(SP::COLUMN_LIST)));
            break;
        case ST::PREDICT_API: require_all(p, {SP::PREDICT_API_URL, SP::PREDICT_API_TOKEN}); break;
        case ST::NODE_PREDICT: require_all(p, {SP::NEW_COLUMN_NAME, SP::COLUMN_LIST}); break;
        case ST::UPDATE_VALUES:
            require_all(p, {SP::COLUMN_NAME, SP::OLD_VALUE, SP::NEW_VALUE});
            count(step_type, n, 3, 3, " step expects 3 parameters, got ");
            break;
        case ST::RUN_CODE: {
            require(p, SP::CODE_BLOCK);
            bool is_snippet = has(p, SP::SNIPPET_PATH);
            if (is_snippet) require(p, SP::SNIPPET_PARAMS);
            count(step_type, n, 1, 5, " step expects 1 to 5 parameters, got ");
            break;
        }
        // Stored worksheets still hold the older NODE_RUN_SQL steps, which carry the keys of RUN_SQL.
        case ST::RUN_SQL:
        case ST::NODE_RUN_SQL:
            require_all(p, {SP::CODE_BLOCK, SP::TABLE_NAME});
            count(step_type, n, 2, 2, " step expects 2 parameters, got ");
            break;
        case ST::SORT:
            require(p, SP::COLUMN_LIST);
            count(step_type, n, 0, 2, " step expects 2 or less parameters, got ");
            if (n == 2 && !has(p, SP::ASCENDING_LIST))
                fail(nb::str("Second parameter can only be {}").format(param_name(SP::ASCENDING_LIST)));
            break;
        case ST::GROUP_BY:
            require_all(p, {SP::COLUMN_LIST, SP::GROUP_BY_AGG_DICT});
            count(step_type, n, 2, 2, " step expects 2 parameters, got ");
            break;
        case ST::TIME_SAMPLE:
            require_all(p, {SP::TIME_SAMPLE_DATE_COL, SP::TIME_SAMPLE_SUMMARY_COL, SP::TIME_SAMPLE_AGG_METHOD,
                            SP::TIME_SAMPLE_FREQUENCY});
            count(step_type, n, 4, 4, " step expects 4 parameters, got ");
            break;
        case ST::COUNT: break;
    }
}

}  // namespace kvt::steps
