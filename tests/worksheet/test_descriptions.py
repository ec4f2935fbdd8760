import base64
import copy

import pytest

import korvantacore.steps as steps_module
from korvantacore.steps import Step, StepParam as P, StepType as T
from korvantacore.wire_base import PostgresqlConnConf


def step(step_type, params):
    """A step as recorded, without the constructor's validation (descriptions never rely on it)."""
    s = Step()
    s.step_type = step_type
    s.step_params = params
    return s


def b64(text):
    return base64.b64encode(text.encode()).decode()


CONF = PostgresqlConnConf(host="db", database="sales", password="pw")
DESC = "PostgreSQL sales on db:5432"
FUNC = "import x\n\ndef helper():\n    pass\n\ndef clean_up(df):\n    return df\n"

CASES = [
    (T.LOAD, {P.CONN_CONF: CONF, P.CONN_CONF_FILE: "c.json"}, "Loading " + DESC),
    (T.LOAD, {P.CONN_CONF: CONF.model_dump()}, "Loading " + DESC),
    (T.LOAD, {P.CONN_CONF_FILE: "~/conns/c.json"}, "Loading using conn file ~/conns/c.json"),
    (T.SAVE, {P.CONN_CONF: CONF}, "Saving " + DESC),
    (T.SAVE, {P.CONN_CONF: CONF.model_dump()}, "Saving " + DESC),
    (T.SAVE, {P.CONN_CONF: CONF.model_dump_json()}, "Saving " + DESC),
    (T.SAVE, {P.CONN_CONF_FILE: "out.json"}, "Saving using conn file out.json"),
    (T.JOIN, {P.LEFT_KEY_COLUMN_NAME: "id", P.RIGHT_KEY_COLUMN_NAME: "cust_id", P.JOIN_TECHNIQUE: "left",
              P.RIGHT_FOLIO_NAME: "customers", P.CONN_CONF: CONF}, "left join id to cust_id"),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a"]}, "Delete column a"),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a", "b", "c"]}, "Delete columns a, b, c"),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: []}, "Delete columns "),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: [1, 2]}, "Delete columns 1, 2"),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: "note"}, "Delete column note"),
    (T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "a", P.TO_COLUMN_NAME: "b"}, "Rename column a to b"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: {"a": "x", "b": "y"}}, "Rename columns a to x, b to y"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: {"a": "x"}}, "Rename columns a to x"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: {}}, "Rename columns "),
    (T.CHANGE_COLUMN_TYPE, {P.COLUMN_NAME: "a", P.COLUMN_TYPE: "Integer"}, "Change column a type to Integer"),
    (T.RUN_FILTER, {P.FILTER_EXPRESSION: "  a > 1\r\nand b < 2\n"}, "Filter with: a > 1\r and b < 2"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "a +\nb"}, "Formula: c=a + b"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "a", P.FORMULA_RETURN_TYPE: ""},
     "Formula: c=a Return Type: auto"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "a", P.FORMULA_RETURN_TYPE: None},
     "Formula: c=a Return Type: None"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "a", P.FORMULA_RETURN_TYPE: "Decimal"},
     "Formula: c=a Return Type: Decimal"),
    (T.ONE_HOT, {P.COLUMN_NAME: "a", P.COLUMN_PREFIX: "a_"}, "One Hot Encoding for a using prefix a_"),
    (T.CATEGORICAL_MAP, {P.COLUMN_NAME: "a", P.COLUMN_SUFFIX: "_n"}, "Categorical Mapping for a using suffix _n"),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: " ", P.NUMBER_OF_SPLITS: 0},
     "Splitting column for a using ' ' number of splits: 0"),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: ",", P.NUMBER_OF_SPLITS: -1}, "Splitting column for a using ','"),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: "'"}, "Splitting column for a using '''"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "mean", P.COLUMN_LIST: []},
     "Handling missing values with technique: mean"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "mean", P.COLUMN_LIST: ["a"], P.HANDLE_MISSING_CUSTOM_VALUE: ""},
     "Handling missing values with technique: mean for column(s): a"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "mean", P.COLUMN_LIST: "ab"},
     "Handling missing values with technique: mean for column(s): ab"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "custom", P.HANDLE_MISSING_CUSTOM_VALUE: 0},
     "Handling missing values with technique: custom custom_value: 0"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: ["a", "b"],
                        P.HANDLE_MISSING_CUSTOM_VALUE: "x"},
     "Handling missing values with technique: custom for column(s): a, b custom_value: x"),
    (T.NODE_HANDLE_MISSING_INFER, {}, "Handling missing values using AI (infer)"),
    (T.NODE_HANDLE_MISSING_INFER, {P.COLUMN_LIST: ["a", "b"]},
     "Handling missing values using AI (infer) for column(s): a, b"),
    (T.PREDICT_API, {}, "Predicting using API"),
    (T.PREDICT_API, {P.PREDICT_API_URL: "http://h/p", P.PREDICT_API_TOKEN: "tok"}, "Predicting using API URL: http://h/p"),
    (T.NODE_PREDICT, {}, "Predicting using AI/ML model "),
    (T.NODE_PREDICT, {P.NODE_MODEL_MLFLOW_MODEL_URI: "models:/m/1"}, "Predicting using AI/ML model models:/m/1"),
    (T.NODE_PREDICT, {P.MODEL_CONF_FILE: "m.json", P.NODE_MODEL_MLFLOW_MODEL_URI: "u"},
     "Predicting using AI/ML model um.json"),
    (T.UPDATE_VALUES, {P.COLUMN_NAME: "a", P.OLD_VALUE: None, P.NEW_VALUE: 0.5},
     "Update values a from value: None to value: 0.5"),
    (T.RUN_CODE, {P.SNIPPET_PATH: "/snips/fill_missing_VALUES.py", P.CODE_BLOCK: "%%%"},
     "Snippet: Fill missing values"),
    (T.RUN_CODE, {P.SNIPPET_PATH: None}, "Snippet: ?"),
    (T.RUN_CODE, {P.CODE_BLOCK: b64(FUNC)}, "Run custom code clean_up()"),
    (T.RUN_SQL, {P.CODE_BLOCK: b64("0123456789abcdefghijklmnopqrst")}, "Run SQL Query (0123456789abcdefghijklmnopqrst)"),
    (T.RUN_SQL, {P.CODE_BLOCK: b64("0123456789abcdefghijklmnopqrstu"), P.TABLE_NAME: "t"},
     "Run SQL Query (0123456789abcde ... ghijklmnopqrstu)"),
    (T.RUN_SQL, {P.CODE_BLOCK: b64("SELECT *\nFROM t")}, "Run SQL Query (SELECT *FROM t)"),
    (T.RUN_SQL, {P.CODE_BLOCK: b64("a\r\nb")}, "Run SQL Query (a\rb)"),
    (T.RUN_SQL, {P.CODE_BLOCK: b64("é" * 31)}, "Run SQL Query (" + "é" * 15 + " ... " + "é" * 15 + ")"),
    (T.SORT, {P.COLUMN_LIST: []}, "Sort "),
    (T.SORT, {P.COLUMN_LIST: "name"}, "Sort name Ascending"),
    (T.SORT, {P.COLUMN_LIST: ["a", "b"]}, "Sort a Ascending, b Ascending"),
    (T.SORT, {P.COLUMN_LIST: ["a", "b"], P.ASCENDING_LIST: []}, "Sort a Ascending, b Ascending"),
    (T.SORT, {P.COLUMN_LIST: ["a", "b"], P.ASCENDING_LIST: [True, 0, "x"]}, "Sort a Ascending, b Descending"),
    (T.GROUP_BY, {P.COLUMN_LIST: ["region", "year"], P.GROUP_BY_AGG_DICT: {"sales": "sum"}},
     "Group by ['region', 'year'] and summarize using {'sales': 'sum'}"),
    (T.TIME_SAMPLE, {P.TIME_SAMPLE_DATE_COL: "order_date", P.TIME_SAMPLE_SUMMARY_COL: "amount",
                     P.TIME_SAMPLE_AGG_METHOD: "sum", P.TIME_SAMPLE_FREQUENCY: "M"},
     "Time interval for order_date summarizing amount wth sum by M frequency"),
    (T.NODE_MODEL_BUILD, {P.MODEL_CONF_FILE: "m.json"}, "Unknown step type"),
    (T.NODE_RUN_SQL, {P.CODE_BLOCK: b64("x"), P.TABLE_NAME: "t"}, "Unknown step type"),
    (None, {}, "Unknown step type"),
    ("DELETE_COLUMNS", {"COLUMN_LIST": ["a"]}, "Delete column a"),
]


@pytest.mark.parametrize("step_type, params, text", CASES)
def test_descriptions(capsys, step_type, params, text):
    s = step(step_type, params)
    before = copy.deepcopy(s.__dict__)
    assert s.get_friendly_name() == text
    assert capsys.readouterr().out == ""
    assert s.__dict__ == before


FALLBACKS = [
    (T.LOAD, {}, "CONN_CONF_FILE"),
    (T.SAVE, {}, "CONN_CONF_FILE"),
    (T.LOAD, {P.CONN_CONF: {"conn_type": "NO_SUCH_KIND"}}, "NO_SUCH_KIND"),
    (T.SAVE, {P.CONN_CONF: 3}, ""),
    (T.JOIN, {P.LEFT_KEY_COLUMN_NAME: "id", P.RIGHT_KEY_COLUMN_NAME: "id"}, "JOIN_TECHNIQUE"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: [["a", "x"]]}, ""),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: None}, ""),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "a", P.FORMULA_RETURN_TYPE: 5}, ""),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: ",", P.NUMBER_OF_SPLITS: "3"}, ""),
    (T.RUN_CODE, {P.CODE_BLOCK: base64.b64encode(b"\xff").decode()}, ""),
    (T.RUN_CODE, {P.CODE_BLOCK: b64("def (")}, ""),
    (T.RUN_CODE, {P.SNIPPET_PATH: 5}, ""),
    (T.RUN_SQL, {P.CODE_BLOCK: "abc"}, ""),
    (T.RUN_SQL, {P.CODE_BLOCK: "é"}, ""),
    (T.RUN_SQL, {P.CODE_BLOCK: None}, ""),
    (T.SORT, {P.COLUMN_LIST: ["a", "b"], P.ASCENDING_LIST: [False]}, ""),
    (T.SORT, {P.COLUMN_LIST: ["a"], P.ASCENDING_LIST: None}, ""),
    (T.TIME_SAMPLE, {P.TIME_SAMPLE_DATE_COL: "d"}, "TIME_SAMPLE_SUMMARY_COL"),
]


@pytest.mark.parametrize("step_type, params, named", FALLBACKS)
def test_fallback_to_the_type(capsys, step_type, params, named):
    assert step(step_type, params).get_friendly_name() == step_type.value
    out = capsys.readouterr().out
    assert out.startswith("Could not get friendly name: ") and out.count("\n") == 1 and named in out


class Interrupting:
    @staticmethod
    def create_or_get(value):
        raise KeyboardInterrupt


def test_interrupts_are_not_swallowed(monkeypatch):
    monkeypatch.setattr(steps_module, "ConnConfFactory", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        step(T.LOAD, {P.CONN_CONF: {}}).get_friendly_name()
