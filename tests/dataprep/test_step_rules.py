import pytest

from korvantacore.steps import Step, StepParam, StepType

PAIR_CONN = "Must have step parameter CONN_CONF or CONN_CONF_FILE"
JOIN_KEYS = ["CONN_CONF", "LEFT_KEY_COLUMN_NAME", "RIGHT_KEY_COLUMN_NAME", "JOIN_TECHNIQUE",
             "JOIN_SUFFIX_FOR_OVERLAP", "JOIN_SUMMARY_COLUMN"]
TIME_KEYS = ["TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL", "TIME_SAMPLE_AGG_METHOD", "TIME_SAMPLE_FREQUENCY"]

# type, smallest passing keys, message when the first of them is missing,
# smallest failing count and its message (None: the type has no count bound).
RULES = [
    ("LOAD", ["CONN_CONF"], PAIR_CONN, 4, "LOAD step expects 3 or less, got 4"),
    ("NODE_MODEL_BUILD", ["MODEL_CONF"], "Must have step parameter MODEL_CONF or MODEL_CONF_FILE", 2,
     "NODE_MODEL_BUILD step expects 1 parameter(s), got 2"),
    ("SAVE", ["CONN_CONF_FILE"], PAIR_CONN, 2, "SAVE step expects 1 parameter(s), got 2"),
    ("JOIN", JOIN_KEYS, PAIR_CONN, 10, "JOIN step expects 6 to 9 parameters, got 10"),
    ("DELETE_COLUMNS", ["COLUMN_LIST"], "Step parameter COLUMN_LIST is missing", 2,
     "DELETE_COLUMNS step expects 1 parameter(s), got 2"),
    ("RENAME_COLUMN", ["FROM_COLUMN_NAME", "TO_COLUMN_NAME"], "Step parameter FROM_COLUMN_NAME is missing", 3,
     "RENAME_COLUMN step expects 2 parameters, got 3"),
    ("RENAME_COLUMNS", ["COLUMNS_DICT"], "Step parameter COLUMNS_DICT is missing", 2,
     "RENAME_COLUMNS step expects 1 parameters, got 2"),
    ("CHANGE_COLUMN_TYPE", ["COLUMN_NAME", "COLUMN_TYPE"], "Step parameter COLUMN_NAME is missing", 3,
     "CHANGE_COLUMN_TYPE step expects 2 parameters, got 3"),
    ("RUN_FILTER", ["FILTER_EXPRESSION"], "Step parameter FILTER_EXPRESSION is missing", 2,
     "RUN_FILTER step expects 1 parameter, got 2"),
    ("RUN_FORMULA", ["NEW_COLUMN_NAME", "FORMULA_EXPRESSION"], "Step parameter NEW_COLUMN_NAME is missing", 5,
     "RUN_FORMULA step expects 4 or less parameters, got 5"),
    ("ONE_HOT", ["COLUMN_NAME", "COLUMN_PREFIX"], "Step parameter COLUMN_NAME is missing", 3,
     "ONE_HOT step expects 2 parameters, got 3"),
    ("CATEGORICAL_MAP", ["COLUMN_NAME", "COLUMN_SUFFIX"], "Step parameter COLUMN_NAME is missing", 3,
     "CATEGORICAL_MAP step expects 2 parameters, got 3"),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING"], "Step parameter COLUMN_NAME is missing", 4,
     "SPLIT_COLUMN step expects 3 or less parameters, got 4"),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE"], "Step parameter HANDLE_MISSING_TECHNIQUE is missing", 4,
     "HANDLE_MISSING step expects 3 or less parameters, got 4"),
    ("NODE_HANDLE_MISSING_INFER", [], None, 3, "NODE_HANDLE_MISSING_INFER step expects 2 or less parameters, got 3"),
    ("PREDICT_API", ["PREDICT_API_URL", "PREDICT_API_TOKEN"], "Step parameter PREDICT_API_URL is missing", None, None),
    ("NODE_PREDICT", ["NEW_COLUMN_NAME", "COLUMN_LIST"], "Step parameter NEW_COLUMN_NAME is missing", None, None),
    ("UPDATE_VALUES", ["COLUMN_NAME", "OLD_VALUE", "NEW_VALUE"], "Step parameter COLUMN_NAME is missing", 4,
     "UPDATE_VALUES step expects 3 parameters, got 4"),
    ("RUN_CODE", ["CODE_BLOCK"], "Step parameter CODE_BLOCK is missing", 6,
     "RUN_CODE step expects 1 to 5 parameters, got 6"),
    ("RUN_SQL", ["CODE_BLOCK", "TABLE_NAME"], "Step parameter CODE_BLOCK is missing", 3,
     "RUN_SQL step expects 2 parameters, got 3"),
    # Older worksheets hold NODE_RUN_SQL steps with the keys of RUN_SQL.
    ("NODE_RUN_SQL", ["CODE_BLOCK", "TABLE_NAME"], "Step parameter CODE_BLOCK is missing", 3,
     "NODE_RUN_SQL step expects 2 parameters, got 3"),
    ("SORT", ["COLUMN_LIST"], "Step parameter COLUMN_LIST is missing", 3,
     "SORT step expects 2 or less parameters, got 3"),
    ("GROUP_BY", ["COLUMN_LIST", "GROUP_BY_AGG_DICT"], "Step parameter COLUMN_LIST is missing", 3,
     "GROUP_BY step expects 2 parameters, got 3"),
    ("TIME_SAMPLE", TIME_KEYS, "Step parameter TIME_SAMPLE_DATE_COL is missing", 5,
     "TIME_SAMPLE step expects 4 parameters, got 5"),
]


def params(keys, fillers=0, members=False):
    out = {(StepParam[k] if members else k): f"v-{k}" for k in keys}
    out.update({f"EXTRA_{i}": i for i in range(fillers)})
    return out


def failure(step_type, step_params, exc=AssertionError):
    with pytest.raises(exc) as err:
        Step(step_type, step_params)
    return str(err.value)


@pytest.mark.parametrize("row", RULES, ids=[r[0] for r in RULES])
def test_rule_table(row):
    name, keys, missing, bad_count, count_msg = row
    step_type = StepType[name]
    for members in (False, True):
        step = Step(step_type, params(keys, members=members))
        assert step.step_type is step_type
    # The type given as its text is the same type.
    Step(name, params(keys))
    if missing is not None:
        assert failure(step_type, params(keys[1:])) == missing
    if bad_count is None:
        Step(step_type, params(keys, fillers=12))
    else:
        assert failure(step_type, params(keys, fillers=bad_count - len(keys))) == count_msg


OPTIONAL_JOIN = "Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_FOLIO_UUID or RIGHT_FOLIO_NAME"
HANDLE_MSG = "2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE"
INFER_MSG = ("2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to all "
             "columns")


@pytest.mark.parametrize(
    "step_type, keys, message",
    [
        ("LOAD", ["CONN_CONF", "A", "B"], None),
        ("LOAD", ["CONN_CONF", "CONN_CONF_FILE"], None),
        ("LOAD", [], PAIR_CONN),
        ("SAVE", ["CONN_CONF", "CONN_CONF_FILE"], "SAVE step expects 1 parameter(s), got 2"),
        ("JOIN", JOIN_KEYS + ["A"], OPTIONAL_JOIN),
        ("JOIN", JOIN_KEYS + ["CONN_CONF_FILE"], OPTIONAL_JOIN),
        ("JOIN", JOIN_KEYS + ["RIGHT_FOLIO_NAME", "A", "B"], None),
        ("JOIN", JOIN_KEYS + ["NODE_ENG_CONF"], None),
        ("JOIN", [k for k in JOIN_KEYS if k != "LEFT_KEY_COLUMN_NAME"] + list("ABCDE"),
         "Step parameter LEFT_KEY_COLUMN_NAME is missing"),
        ("RUN_FORMULA", ["NEW_COLUMN_NAME", "FORMULA_EXPRESSION", "FORMULA_RETURN_TYPE", "A"], None),
        ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING", "A"], "3rd step parameter can be NUMBER_OF_SPLITS"),
        ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING", "NUMBER_OF_SPLITS"], None),
        ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "A"], HANDLE_MSG),
        ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "COLUMN_LIST", "A"], None),
        ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "HANDLE_MISSING_CUSTOM_VALUE"], None),
        ("NODE_HANDLE_MISSING_INFER", ["A"], None),
        ("NODE_HANDLE_MISSING_INFER", ["A", "B"], INFER_MSG),
        ("NODE_HANDLE_MISSING_INFER", ["A", "COLUMN_LIST"], None),
        ("SORT", ["COLUMN_LIST", "A"], "Second parameter can only be ASCENDING_LIST"),
        ("SORT", ["COLUMN_LIST", "ASCENDING_LIST"], None),
        ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PATH"], "Step parameter SNIPPET_PARAMS is missing"),
        ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PATH", "SNIPPET_PARAMS"], None),
        ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PARAMS"], None),
    ],
)
def test_key_rules(step_type, keys, message):
    step_params = {k: None for k in keys}  # a key counts even when its value is empty
    if message is None:
        Step(StepType[step_type], step_params)
    else:
        assert failure(StepType[step_type], step_params) == message


def test_failed_rule_leaves_nothing_and_values_are_not_judged():
    params = {"COLUMN_LIST": []}
    assert Step(StepType.DELETE_COLUMNS, params).step_params is params
    with pytest.raises(AssertionError):
        Step(StepType.DELETE_COLUMNS, {"COLUMN_LIST": [], "A": 1})


@pytest.mark.parametrize("step_type", ["FOO", "load", StepParam.CONN_CONF, 5])
def test_unknown_type(step_type):
    assert failure(step_type, {}, AttributeError) == f"Unknown step type {step_type}"


def test_replaced_parameter_map_is_refused_whatever_the_type():
    step = Step(StepType.NODE_HANDLE_MISSING_INFER)
    step.step_params = 5
    with pytest.raises(TypeError):
        step.validate_step()
    step.step_type = "FOO"
    with pytest.raises(TypeError):
        step.validate_step()


def test_rules_are_skipped_under_optimisation_but_unknown_types_raise(run_py):
    ran = run_py(
        """
        from korvantacore.steps import Step, StepType
        for t in StepType:
            s = Step(t, {"A": 1, "B": 2, "C": 3, "D": 4, "E": 5, "F": 6, "G": 7, "H": 8, "I": 9, "J": 10})
            s = Step(t)
        try:
            Step("FOO")
        except AttributeError as e:
            print(e)
        """,
        flags=("-O",),
    )
    assert ran.rc == 0, ran.err
    assert ran.out.strip() == "Unknown step type FOO"
