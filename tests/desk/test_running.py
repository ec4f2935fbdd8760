"""Running steps here (through a given engine or the real step engine) and the
access tokens of prediction steps."""
import logging
import re
import types

import pandas as pd
import pytest

from korvantacore.base_terms import OPResult
from korvantacore.folio import ActivityState
from korvantacore.steps import Step, StepParam, StepType


def step(kind, **params):
    return Step(StepType[kind], step_params={StepParam[k]: v for k, v in params.items()})


class Engine:
    """A step engine that halves the frame, or fails for steps marked so."""

    def __init__(self):
        self.calls = []

    def run_step(self, df, step):
        self.calls.append(step)
        if step.step_params.get(StepParam.FILTER_EXPRESSION) == "boom":
            raise ValueError("no such column: boom")
        return df.head(len(df) // 2)


def test_run_step_replaces_the_frame_and_records(loaded):
    engine, s = Engine(), step("RUN_FILTER", FILTER_EXPRESSION="units > 1")
    result = loaded.run_step(s, dpc=engine)
    assert result.success and re.fullmatch(r"Filter with: units > 1 completed in [0-9.]+ seconds", result.msg)
    assert len(loaded.folio.df) == 3 and loaded.folio.step_list[-1] is s
    assert loaded.folio.activity_log_list[-1].activity_text == result.msg
    assert loaded.run_step(s, dpc=engine, record_step=False).success
    assert len(loaded.folio.df) == 1 and loaded.folio.step_list.count(s) == 1


def test_run_step_failure(loaded):
    before, steps = loaded.folio.df, list(loaded.folio.step_list)
    result = loaded.run_step(step("RUN_FILTER", FILTER_EXPRESSION="boom"), dpc=Engine())
    assert result.status == "error" and result.msg == "Filter with: boom failed (no such column: boom)"
    assert "ValueError: no such column: boom" in result.details
    assert loaded.folio.df is before and loaded.folio.step_list == steps
    entry = loaded.folio.activity_log_list[-1]
    assert entry.activity_state is ActivityState.ERROR and entry.activity_text.startswith(result.msg + "\nDetails: ")


DAY_NUMBERS = ("when held numbers, read as nanoseconds since 1970-01-01; a spreadsheet's day numbers (45292 for "
               "2024-01-01) count days since 1899-12-30, which this change does not read: save the dates as text to "
               "read them as dates")


@pytest.mark.parametrize(
    "values,type_name,note",
    [
        (["2024-01-02", "x", None, "soon", "2024-05-03", "2024-02-30"], "DateTime",
         ". 3 values of when could not be read as DateTime and are now blank"),
        (["2024-01-02", "x", None, "2024-03-01", None, "2024-01-05"], "Date Time",
         ". 1 value of when could not be read as Date Time and is now blank"),
        (["2024-01-02", None, None, "2024-03-01", None, "2024-01-05"], "DateTime", ""),
        (["1", None, "2", "3", "4", "5"], "Text", ""),
        (["2024-01-02", "2024-01-03", "2024-02-29", "2024-03-01", "2024-04-05", "2024-01-05"], "DateTime", ""),
        ([1, 2, 3, 4, 5, 6], "Decimal", ""),
        (["1.5", None, "2", "3", "4", "5"], "Decimal", ""),
        (["yes", "no", "TRUE", "false", "1", "0", "", None, "maybe"], "Boolean",
         ". 1 value of when could not be read as Boolean and is now blank"),
        (["on", " OFF ", "", "  ", "t", "n", "y", "f", None], "Boolean", ""),
        (["2024-01-02", "", "2024-01-03", None, "2024-01-04", "2024-01-05"], "DateTime", ""),
        # the order is named when the other one would read some value differently
        (["01/02/2022", "03/04/2022", None, "05/06/2022", "07/08/2022", "09/10/2022"], "DateTime",
         ". when was read month before day"),
        (["13/01/2022", "01/02/2022", "02/14/2022", None, "05/06/2022", "2022-03-04"], "DateTime",
         ". 1 value of when could not be read as DateTime and is now blank. when was read day before month"),
        (["13/01/2022", "2022-03-04", "25/12/2022", None, "31/01/2022", "14/02/2022"], "DateTime", ""),
        (["7.8.2022 2:06 pm", "13.8.2022 14:06 pm", None, "14.8.2022 2 PM", "15.8.2022", "16.8.2022"], "DateTime",
         ". 1 value of when could not be read as DateTime and is now blank. when was read day before month"),
        # a naive far date among zoned ones and a stray time are blank, each counted
        (["02.01.1973 07:52 +02:00", "26.10.2013 20:53 +02:00", "9999-12-31", None, "8am-5pm",
          "05.11.2001 10:00 +02:00"], "DateTime",
         ". 2 values of when could not be read as DateTime and are now blank. when was read day before month"),
        # a zone across a daylight saving change: the instants in UTC, told; a nanosecond beside a far
        # date blanks only that date
        (["2024-01-15 10:00:00-05:00", "2024-07-15 10:00:00-04:00", None, "2024-03-11 09:00:00-04:00", None, None],
         "DateTime", ". 3 dates with different UTC offsets read as UTC"),
        (["2024-03-06 09:00:00", "2024-03-05 14:30:00.123456789", "2024-03-07 09:00:00.25", "2024-03-07 09:00:00.123",
          "2024-03-07 09:00:00.123456", "9999-12-31 00:00:00"], "DateTime",
         ". 1 value of when could not be read as DateTime and is now blank"),
        # numbers read as nanoseconds, told beside what a spreadsheet's day numbers mean
        ([45292, 45293, 45294, 45295, 45296, 45297], "DateTime", ". " + DAY_NUMBERS),
        ([45292.5, None, 45294.0, 45295.0, 45296.0, 45297.0], "DateTime", ". " + DAY_NUMBERS),
        ([True, False, True, True, False, True], "DateTime",
         ". 6 values of when could not be read as DateTime and are now blank"),
    ],
    ids=["three", "one", "none-lost", "text", "all-dates", "integers", "blank-already", "boolean-words",
         "boolean-empty-texts", "empty-text-is-blank", "order-of-one-format", "order-of-mixed-orders",
         "one-order-possible", "hour-past-12", "zoned-with-far-and-stray", "offsets-across-dst",
         "nanoseconds-beside-a-far-date", "day-numbers", "day-numbers-with-a-blank", "truth-values"],
)
def test_a_type_change_says_how_many_values_became_blank(loaded, values, type_name, note):
    loaded.folio.df = loaded.folio.df.reindex(range(len(values)))
    loaded.folio.df["when"] = values
    result = loaded.run_step(step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE=type_name))
    assert result.success and re.fullmatch(
        rf"Change column when type to {type_name} completed in [0-9.]+ seconds{re.escape(note)}", result.msg)
    assert loaded.folio.activity_log_list[-1].activity_text == result.msg


@pytest.mark.parametrize(
    "values,type_name,note",
    [
        (["1.5", "x", None, "y", "2", "3"], "Decimal", ". 2 values of when could not be read as Decimal"),
        (["1", "x", None, "4", "2", "3"], "Integer", ". 1 value of when could not be read as Integer"),
        (["1", "2", None, "4", "2", "3"], "Integer", ""),  # fails on the blank alone
    ],
)
def test_a_failed_numeric_type_change_says_how_many_values_are_not_numbers(loaded, values, type_name, note):
    loaded.folio.df["when"] = values
    result = loaded.run_step(step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE=type_name))
    assert result.status == "error" and re.fullmatch(
        rf"Change column when type to {type_name} failed \(.+\){re.escape(note)}", result.msg)
    assert loaded.folio.df["when"].isna().tolist() == [v is None for v in values]


@pytest.mark.parametrize("values,note,blanks", [
    (["2024-01-02", "x", None, "y", "2024-03-01", None],
     ". 2 values of when could not be read as DateTime and are now blank", 4),
    (["02.01.1973 07:52 +02:00", "26.10.2013 20:53 +02:00", "9999-12-31", None, "8am-5pm", "05.11.2001 10:00 +02:00"],
     ". 2 values of when could not be read as DateTime and are now blank. when was read day before month", 3),
    (["2024-01-15 10:00:00-05:00", "2024-07-15 10:00:00-04:00", None, None, None, None],
     ". 2 dates with different UTC offsets read as UTC", 4),
    # the middle one of three partitions holds only blanks (a text of spaces is none given)
    (["x", "2024-01-02", None, "  ", "2024-03-01", "y"],
     ". 2 values of when could not be read as DateTime and are now blank", 4),
], ids=["unreadable", "zoned-with-far-and-stray", "offsets-across-dst", "a-partition-of-blanks"])
@pytest.mark.parametrize("partitions", [2, 3])
def test_a_type_change_on_dask_counts_too(loaded, values, note, blanks, partitions):
    dask = pytest.importorskip("dask")  # the dask extra's
    import dask.dataframe as dd

    frame = loaded.folio.df.assign(when=values)
    with dask.config.set(scheduler="synchronous"):
        loaded.folio.df = dd.from_pandas(frame, npartitions=partitions)
        result = loaded.run_step(step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="DateTime"))
        assert result.msg.endswith(note)
        assert loaded.folio.df.compute()["when"].isna().sum() == blanks


@pytest.mark.parametrize("values,note", [
    (["01/02/2022", "03/04/2022", None, "05/06/2022", "07/08/2022", "09/10/2022"], "when was read month before day"),
    (["13/01/2022", "01/02/2022", None, "05/06/2022", "2022-03-04", "14/02/2022"], "when was read day before month"),
], ids=["one-format", "read-by-values"])
def test_the_order_is_named_on_dask_too(loaded, values, note):
    dask = pytest.importorskip("dask")  # the dask extra's
    import dask.dataframe as dd

    with dask.config.set(scheduler="synchronous"):
        loaded.folio.df = dd.from_pandas(loaded.folio.df.assign(when=values), npartitions=2)
        result = loaded.run_step(step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="DateTime"))
    assert result.success and result.msg.endswith(f" seconds. {note}")


@pytest.mark.parametrize(
    "kind,params",
    [
        ("RENAME_COLUMN", {"FROM_COLUMN_NAME": "unit", "TO_COLUMN_NAME": "n"}),
        ("RENAME_COLUMNS", {"COLUMNS_DICT": {"units": "n", "unit": "m"}}),
    ],
)
def test_renaming_a_missing_column_fails_and_records_nothing(loaded, kind, params):
    before, steps = loaded.folio.df.copy(), list(loaded.folio.step_list)
    result = loaded.run_step(step(kind, **params))
    assert result.status == "error" and result.msg.endswith(
        " failed (Column 'unit' does not exist; the columns are 'region', 'units', 'price', 'paid')")
    pd.testing.assert_frame_equal(loaded.folio.df, before)
    assert loaded.folio.step_list == steps


@pytest.mark.parametrize(
    "kind,params,labels",
    [
        ("RENAME_COLUMN", {"FROM_COLUMN_NAME": "units", "TO_COLUMN_NAME": "price"}, "'price'"),
        ("RENAME_COLUMNS", {"COLUMNS_DICT": {"units": "n", "price": "n", "paid": "region"}}, "'region', 'n'"),
    ],
)
def test_a_rename_that_repeats_a_label_fails_and_records_nothing(loaded, kind, params, labels):
    before, steps = loaded.folio.df.copy(), list(loaded.folio.step_list)
    result = loaded.run_step(step(kind, **params))
    assert result.status == "error" and result.msg.endswith(
        f" failed (Renaming would give more than one column named {labels})")
    pd.testing.assert_frame_equal(loaded.folio.df, before)
    assert loaded.folio.step_list == steps


def test_run_step_list_goes_on_after_a_failed_step(loaded, monkeypatch):
    refreshed = []
    monkeypatch.setattr(loaded, "refresh_col_view_stat", lambda: refreshed.append(1))
    steps = [step("RUN_FILTER", FILTER_EXPRESSION=e) for e in ("a", "boom", "b")]
    results = loaded.run_step_list(steps, dpc=Engine())
    assert [r.status for r in results] == ["success", "error", "success"] and len(refreshed) == 3
    assert len(loaded.folio.df) == 1


def test_run_step_list_reset_and_its_failure(loaded, core_log):
    loaded.folio.df = loaded.folio.df.head(1)
    assert loaded.run_step_list([], reset_steps=True) == []
    assert len(loaded.folio.df) == 6
    loaded.folio.original_df = None
    results = loaded.run_step_list([step("RUN_FILTER", FILTER_EXPRESSION="a")], dpc=Engine(), reset_steps=True)
    assert len(results) == 1 and results[0].status == "error" and results[0].msg == "Could not run steps"
    assert results[0].details.startswith("AssertionError: ")
    assert [r.getMessage() for r in core_log.at(logging.ERROR)] == ["Could not run steps"]


def test_recording_into_the_walked_list_ends(loaded):
    # The worksheet's own list, recorded into while it is walked.
    loaded.folio.step_list = [step("RUN_FILTER", FILTER_EXPRESSION="a")]
    results = loaded.run_step_list(loaded.folio.step_list, dpc=Engine())
    assert len(results) == 1 and len(loaded.folio.step_list) == 2


@pytest.mark.parametrize("call", ["run_step_list", "run_step_list_on_node", "has_node_only_step"])
def test_step_lists_must_be_lists(loaded, call):
    with pytest.raises(TypeError, match="step_list"):
        getattr(loaded, call)((step("RUN_FILTER", FILTER_EXPRESSION="a"),))


def test_missing_frame_attribute_waits_then_fails(manager, monkeypatch, core_log):
    from korvantacore import foliodesk

    monkeypatch.setattr(foliodesk, "_MISSING_DF_WAIT_SEC", 0)
    del manager.folio.df
    result = manager.run_step(step("RUN_FILTER", FILTER_EXPRESSION="a"), dpc=Engine())
    assert result.status == "error" and result.msg.startswith("Filter with: a failed (")
    assert [r.getMessage() for r in core_log.at(logging.WARNING)] == ["Worksheet does not have df?"]


def test_real_engine(loaded):
    steps = [step("RUN_FILTER", FILTER_EXPRESSION="units > 2"),
             step("RENAME_COLUMN", FROM_COLUMN_NAME="price", TO_COLUMN_NAME="unit_price")]
    assert all(r.success for r in loaded.run_step_list(steps))
    assert list(loaded.folio.df.columns) == ["region", "units", "unit_price", "paid"]
    assert list(loaded.folio.df["units"]) == [3, 5, 7, 4]
    assert [v.col_name for v in loaded.folio.col_view_stat_list] == list(loaded.folio.df.columns)
    node_only = step("RUN_FILTER", FILTER_EXPRESSION="a")
    node_only.step_type = StepType.NODE_RUN_SQL
    assert loaded.has_node_only_step([node_only]) is True and loaded.has_node_only_step(steps) is False
    result = loaded.run_step(node_only)
    assert result.msg.endswith(" failed (Worker steps need to be run in the child class at the Worker)")


def test_a_replaced_step_engine_class_is_the_one_used(loaded, monkeypatch):
    import korvantacore.wrangle as wrangle

    made = []

    class Recording(wrangle.WrangleC):
        def __init__(self):
            super().__init__()
            made.append(self)
            self.seen = []

        def run_step(self, df, step):
            self.seen.append(step.step_type)
            return super().run_step(df, step)

    steps = [step("RUN_FILTER", FILTER_EXPRESSION="units > 2"),
             step("RENAME_COLUMN", FROM_COLUMN_NAME="price", TO_COLUMN_NAME="unit_price")]
    assert loaded.run_step(steps[0]).success  # the package's own engine
    monkeypatch.setattr(wrangle, "WrangleC", Recording)
    assert all(r.success for r in loaded.run_step_list(steps))
    assert [m.seen for m in made] == [[StepType.RUN_FILTER], [StepType.RENAME_COLUMN]]  # a new one per run
    monkeypatch.undo()
    assert loaded.run_step(step("RENAME_COLUMN", FROM_COLUMN_NAME="unit_price", TO_COLUMN_NAME="p")).success
    assert list(loaded.folio.df.columns) == ["region", "units", "p", "paid"] and len(made) == 2


# ---------------------------------------------------------------- prediction tokens


@pytest.fixture
def console(monkeypatch):
    """Two saved regions and a console client that hands out tokens (or refuses)."""
    from korvantacore import fleet_model, plane_rest

    regions = [types.SimpleNamespace(name=n, k8s_config=types.SimpleNamespace(host_dns=h))
               for n, h in [("first", "models.example"), ("second", "models.example"), ("third", "other:8443")]]
    asked = []

    class Client:
        refuse = False

        def __init__(self, region):
            self.region = region

        def get_model_token(self, model_id, upload):
            asked.append((self.region.name, model_id, upload))
            if Client.refuse:
                return None, OPResult(error=True, msg="Could not get model auth token")
            return f"token-{model_id}", OPResult(success=True)

    monkeypatch.setattr(fleet_model.CloudRegions, "get_k8s_regions", staticmethod(lambda: list(regions)))
    monkeypatch.setattr(plane_rest, "K8sConsoleClient", Client)
    return types.SimpleNamespace(asked=asked, client=Client)


def predict(**params):
    params.setdefault("PREDICT_API_TOKEN", None)
    return step("PREDICT_API", **params)


def test_token_from_the_first_matching_region(manager, console):
    s = predict(PREDICT_API_URL="https://models.example/v1/predict", PREDICT_API_MODEL_ID="12")
    same, result = manager._handle_auth(s)
    assert same is s and result.success and s.step_params[StepParam.PREDICT_API_TOKEN] == "token-12"
    assert console.asked == [("first", 12, False)]


@pytest.mark.parametrize("token", ["", "t"])
def test_present_token_is_used(manager, console, token):
    s = predict(PREDICT_API_URL="https://models.example/p", PREDICT_API_MODEL_ID=1, PREDICT_API_TOKEN=token)
    assert manager._handle_auth(s)[1].success and console.asked == []


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({}, AssertionError, "Either a api token or model id must be provided"),
        ({"PREDICT_API_MODEL_ID": 1}, AssertionError, "Predict api url must be provided"),
        ({"PREDICT_API_MODEL_ID": 1, "PREDICT_API_URL": "models.example/p"}, AssertionError,
         "Could not locate predict api dns"),
        ({"PREDICT_API_MODEL_ID": 1, "PREDICT_API_URL": None}, AssertionError, "Could not locate predict api dns"),
        ({"PREDICT_API_MODEL_ID": 1, "PREDICT_API_URL": 5}, TypeError, "PREDICT_API_URL"),
        ({"PREDICT_API_MODEL_ID": "x", "PREDICT_API_URL": "https://models.example/p"}, ValueError, "invalid literal"),
    ],
)
def test_malformed_prediction_steps(manager, console, params, error, message):
    s = predict(PREDICT_API_URL="https://models.example/p")
    s.step_params = {StepParam.PREDICT_API_TOKEN: None, **{StepParam[k]: v for k, v in params.items()}}
    with pytest.raises(error, match=message):
        manager._handle_auth(s)


def test_no_region_for_the_host_and_a_refusal(loaded, console):
    s = predict(PREDICT_API_URL="https://models.example:9000/p", PREDICT_API_MODEL_ID=3)
    _, result = loaded._handle_auth(s)
    assert result.status == "error" and result.msg == (
        "Unable to predict from url : https://models.example:9000/p \n"
        "You need to login for https://models.example:9000 \nEnter your credentials from settings.")
    console.client.refuse = True
    log_size = len(loaded.folio.activity_log_list)
    refused = loaded.run_step(predict(PREDICT_API_URL="https://other:8443/p", PREDICT_API_MODEL_ID=3), dpc=Engine())
    assert refused.msg == "Could not get model auth token" and len(loaded.folio.activity_log_list) == log_size


def test_other_steps_pass_and_tokens_are_cleared(manager, console):
    other = step("RUN_FILTER", FILTER_EXPRESSION="a")
    assert manager._handle_auth(other)[1].success and console.asked == []
    with_token = predict(PREDICT_API_URL="u", PREDICT_API_MODEL_ID=1, PREDICT_API_TOKEN="secret")
    without = predict(PREDICT_API_URL="u", PREDICT_API_MODEL_ID=1)
    manager.folio.step_list = [other, with_token, without]
    manager._filter_auth_from_steps()
    assert with_token.step_params[StepParam.PREDICT_API_TOKEN] is None
    assert without.step_params[StepParam.PREDICT_API_TOKEN] is None
    assert StepParam.PREDICT_API_TOKEN not in other.step_params
    del without.step_params[StepParam.PREDICT_API_TOKEN]
    manager._filter_auth_from_steps()
    assert without.step_params[StepParam.PREDICT_API_TOKEN] is None
    manager.folio = None
    with pytest.raises(AssertionError):
        manager._filter_auth_from_steps()


def test_token_filled_before_running(loaded, console):
    engine = Engine()
    s = predict(PREDICT_API_URL="https://other:8443/p", PREDICT_API_MODEL_ID=7)
    assert loaded.run_step(s, dpc=engine).success
    assert engine.calls[0].step_params[StepParam.PREDICT_API_TOKEN] == "token-7"
    pd.testing.assert_frame_equal(loaded.folio.df, loaded.folio.original_df.head(3))


def run_both(manager):
    """A formula that adds a column, then a fill of the blanks it leaves."""
    assert manager.run_step(step("RUN_FORMULA", NEW_COLUMN_NAME="total", FORMULA_EXPRESSION="col[units]*col[price]")).success
    assert manager.run_step(step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                     COLUMN_LIST=["price"], HANDLE_MISSING_CUSTOM_VALUE="0")).success


def test_steps_leave_the_callers_frame_as_handed_over(manager, sales):
    sales.loc[1, "price"] = None
    handed = sales.copy()
    manager.load_df(sales)
    run_both(manager)
    pd.testing.assert_frame_equal(sales, handed)
    assert list(manager.folio.df.columns) == ["region", "units", "price", "paid", "total"]
    assert manager.folio.df["price"].notna().all()


def test_a_dask_frame_loads_and_stays_the_callers(manager, sales):
    dask = pytest.importorskip("dask")  # the dask extra's
    import dask.dataframe as dd

    handed = dd.from_pandas(sales, npartitions=2)
    with dask.config.set(scheduler="synchronous"):
        manager.load_df(handed)
        assert manager.folio.df is not handed and manager.folio.original_df is not handed
        assert manager.run_step(step("RUN_FORMULA", NEW_COLUMN_NAME="total",
                                     FORMULA_EXPRESSION="col[units]*col[price]")).success
        assert list(handed.columns) == ["region", "units", "price", "paid"]
        assert manager.folio.df.compute()["total"].tolist() == (sales["units"] * sales["price"]).tolist()
        manager.reset_steps()
        assert list(manager.folio.df.columns) == ["region", "units", "price", "paid"]


def test_text_arithmetic_fails_the_step_and_leaves_the_frame(loaded):
    loaded.folio.df["amt"] = ["1.50", "2", None, "3", "4", "5"]
    before, steps = loaded.folio.df.copy(), list(loaded.folio.step_list)
    result = loaded.run_step(step("RUN_FORMULA", NEW_COLUMN_NAME="yearly", FORMULA_EXPRESSION="ROUND(col[amt]*12, 2)"))
    assert result.status == "error" and result.msg == (
        "Formula: yearly=ROUND(col[amt]*12, 2) failed (The operator * works on numbers, but column 'amt' holds texts)")
    pd.testing.assert_frame_equal(loaded.folio.df, before)
    assert loaded.folio.step_list == steps


SUMMARIES = "count, first, last, max, mean, median, min, nunique, prod, size, std, sum, var"


@pytest.mark.parametrize("kind,params,error,told", [
    ("RUN_FILTER", {"FILTER_EXPRESSION": "units = 3"}, ValueError,
     "'units = 3' is not allowed: '=' assigns a value; a filter compares with '==' ('units == 3')"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "col[units] = 3 or price > 1"}, ValueError,
     "'`units` = 3 or price > 1' is not allowed: '=' assigns a value; a filter compares with '==' "
     "('`units` == 3 or price > 1')"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "units >= 3 and region = 'a=b'"}, ValueError,
     "'units >= 3 and region = 'a=b'' is not allowed: '=' assigns a value; a filter compares with '==' "
     "('units >= 3 and region == 'a=b'')"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "units > 0 && price < 5"}, SyntaxError,
     "Filter expressions join tests with 'and' and 'or' (or '&' and '|'), not '&&' and '||': 'units > 0 && price < 5'"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "(units > 0 || paid"}, SyntaxError,
     "Filter expressions join tests with 'and' and 'or' (or '&' and '|'), not '&&' and '||': '(units > 0 || paid'"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "units > 0 AND price < 5"}, SyntaxError,
     "Filter expressions join tests with 'and', 'or' and 'not' in lower case, not 'AND': 'units > 0 AND price < 5'"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "units > 0 Or paid"}, SyntaxError,
     "Filter expressions join tests with 'and', 'or' and 'not' in lower case, not 'Or': 'units > 0 Or paid'"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "units <> 3"}, SyntaxError,
     "Filter expressions test that values differ with '!=', not '<>': 'units <> 3'"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "(units > 0"}, SyntaxError,
     "Filter expression cannot be read: '(' was never closed ('(units > 0')"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "units > 0)"}, SyntaxError,
     "Filter expression cannot be read: unmatched ')' ('units > 0)')"),
    ("GROUP_BY", {"COLUMN_LIST": ["region"], "GROUP_BY_AGG_DICT": {"units": ["sum", "total"]}}, AttributeError,
     f"Unknown summary 'total' for column 'units'; the summaries are {SUMMARIES}"),
    ("GROUP_BY", {"COLUMN_LIST": ["region"], "GROUP_BY_AGG_DICT": {"units": "__class__"}}, AttributeError,
     f"Unknown summary '__class__' for column 'units'; the summaries are {SUMMARIES}"),
    ("GROUP_BY", {"COLUMN_LIST": [], "GROUP_BY_AGG_DICT": {"units": ["sum"]}}, ValueError,
     "GROUP_BY needs at least one column to group by; its COLUMN_LIST is empty"),
    ("TIME_SAMPLE", {"TIME_SAMPLE_DATE_COL": "region", "TIME_SAMPLE_SUMMARY_COL": "units",
                     "TIME_SAMPLE_AGG_METHOD": "sum", "TIME_SAMPLE_FREQUENCY": "D"}, TypeError,
     "TIME_SAMPLE takes its intervals from dates, but column 'region' holds texts; change its type to DateTime first"),
    ("TIME_SAMPLE", {"TIME_SAMPLE_DATE_COL": "units", "TIME_SAMPLE_SUMMARY_COL": "price",
                     "TIME_SAMPLE_AGG_METHOD": "sum", "TIME_SAMPLE_FREQUENCY": "D"}, TypeError,
     "TIME_SAMPLE takes its intervals from dates, but column 'units' holds numbers; change its type to DateTime first"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "r", "FORMULA_EXPRESSION": "ROUNDUP(col[units], 2)"}, NameError,
     "Unknown function ROUNDUP. Did you mean ROUND, AROUND?"),
    ("UPDATE_VALUES", {"COLUMN_NAME": "units", "OLD_VALUE": 3, "NEW_VALUE": "three"}, ValueError,
     "NEW_VALUE 'three' cannot be read in column 'units', which holds numbers: give a number (such as 3 or 2.5), or "
     "change the column's type to String first"),
    ("UPDATE_VALUES", {"COLUMN_NAME": "price", "OLD_VALUE": "two", "NEW_VALUE": 2}, ValueError,
     "OLD_VALUE 'two' cannot be read in column 'price', which holds numbers: give a number (such as 3 or 2.5), or "
     "change the column's type to String first"),
    ("SPLIT_COLUMN", {"COLUMN_NAME": "region", "SPLIT_USING": "r", "NUMBER_OF_SPLITS": "two"}, TypeError,
     "SPLIT_COLUMN takes NUMBER_OF_SPLITS as a whole number (such as 2, or -1 to split at every separator), not "
     "'two'"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "d", "FORMULA_EXPRESSION": "DATEVALUE(col[region], '%Y-%m-%d')"}, ValueError,
     "time data 'north' does not match format '%Y-%m-%d' (in row 1 of column 'region')"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "r", "FORMULA_EXPRESSION": "=ROUND(col[units], 2)"}, SyntaxError,
     "A formula is written without a leading '=': 'ROUND(col[units], 2)'"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "r", "FORMULA_EXPRESSION": "ROUND(col[units]; 2)"}, SyntaxError,
     "A formula separates a function's arguments with ',', not ';': 'ROUND(col[units], 2)'"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "r", "FORMULA_EXPRESSION": "col[region] & \"-x\""}, TypeError,
     "The operator & joins truth values in formulas; to join texts write CONCAT(a, b), such as "
     "CONCAT(col[region], \"-x\")"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "r", "FORMULA_EXPRESSION": "col[units] > 1 & col[region]"}, TypeError,
     "The operator & joins truth values in formulas; to join texts write CONCAT(a, b), such as "
     "CONCAT(col[region], \"-x\")"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "r", "FORMULA_EXPRESSION": "units * 2"}, NameError,
     "name 'units' is not available in formulas; a formula reads a column as col[units]"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "r", "FORMULA_EXPRESSION": "round(col[units], 1)"}, NameError,
     "name 'round' is not available in formulas. Did you mean ROUND?"),
    ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "mean", "COLUMN_LIST": ["units"]}, AttributeError,
     "Unknown technique mean; the techniques are delete, custom, minimum, average, maximum, polynomial"),
    ("SORT", {"COLUMN_LIST": ["units"], "ASCENDING_LIST": ["desc"]}, TypeError,
     "SORT takes true or false for each direction in ASCENDING_LIST (true sorts ascending), not 'desc' for column "
     "'units'"),
    ("SORT", {"COLUMN_LIST": ["units"], "ASCENDING_LIST": True}, TypeError,
     "SORT takes ASCENDING_LIST as a list of true or false, one per column in COLUMN_LIST (true sorts ascending), "
     "not True"),
    ("SORT", {"COLUMN_LIST": ["units", "region"], "ASCENDING_LIST": [True]}, ValueError,
     "SORT has 1 direction in ASCENDING_LIST for 2 columns in COLUMN_LIST; give one direction per column, or none to "
     "sort every column ascending"),
])
def test_a_slip_is_told_in_the_packages_words(loaded, kind, params, error, told):
    """The commonest slips of each step kind: the step fails naming the mistake and the way out, the frame unchanged."""
    before = loaded.folio.df.copy()
    result = loaded.run_step(step(kind, **params))
    assert result.status == "error" and result.msg.endswith(f" failed ({told})"), result.msg
    assert f"{error.__name__}: " in result.details
    pd.testing.assert_frame_equal(loaded.folio.df, before)


FREQUENCIES = ("D (days), W (weeks), MS (month starts), ME (month ends), QS (quarter starts), YS (year starts), "
               "or a count before the unit, such as 2D or 6h")


@pytest.mark.parametrize("summary, frequency, error, told", [
    ("sum", "monthly", ValueError, f"Unknown frequency 'monthly' for TIME_SAMPLE; a frequency is a unit such as "
                                   f"{FREQUENCIES}"),
    ("sum", "2 weeks", ValueError, f"Unknown frequency '2 weeks' for TIME_SAMPLE; a frequency is a unit such as "
                                   f"{FREQUENCIES}"),
    ("total", "D", AttributeError, f"Unknown summary 'total' for column 'units'; the summaries are {SUMMARIES}"),
    ("_downsample", "D", AttributeError,
     f"Unknown summary '_downsample' for column 'units'; the summaries are {SUMMARIES}"),
])
def test_a_time_sample_slip_is_told_in_the_packages_words(loaded, summary, frequency, error, told):
    loaded.folio.df = loaded.folio.df.assign(when=pd.date_range("2024-01-01", periods=6, freq="12h"))
    before = loaded.folio.df.copy()
    result = loaded.run_step(step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="units",
                                  TIME_SAMPLE_AGG_METHOD=summary, TIME_SAMPLE_FREQUENCY=frequency))
    assert result.status == "error" and result.msg.endswith(f" failed ({told})"), result.msg
    assert f"{error.__name__}: " in result.details and "DatetimeIndexResampler" not in result.msg
    pd.testing.assert_frame_equal(loaded.folio.df, before)
    # the frequencies and summaries named are ones the step takes
    for good in ("D", "W", "MS", "ME", "QS", "YS", "2D", "6h"):
        assert loaded.run_step(step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="units",
                                    TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY=good)).success, good
        loaded.folio.df = before.copy()


@pytest.mark.parametrize("values,type_name,told,note", [
    (["1", "2,875", "3"], "Integer",
     "'2,875' in row 2 is not a number: remove the thousands separator first (UPDATE_VALUES, or a formula such as "
     "SUBSTITUTE)", "1 value of when could not be read as Integer"),
    (["2.5", "9.99", "$4961.03", "€5"], "Decimal",
     "'$4961.03' in row 3 is not a number: remove the currency sign first (UPDATE_VALUES, or a formula such as "
     "SUBSTITUTE)", "2 values of when could not be read as Decimal"),
    (["2,5", "1"], "Decimal",
     "'2,5' in row 1 is not a number: write the decimal comma as '.' first (UPDATE_VALUES, or a formula such as "
     "SUBSTITUTE)", "1 value of when could not be read as Decimal"),
    (["1", "10 %"], "Decimal",
     "'10 %' in row 2 is not a number: remove the percent sign first (UPDATE_VALUES, or a formula such as SUBSTITUTE)",
     "1 value of when could not be read as Decimal"),
    (["1.234,56", "1"], "Decimal",
     "'1.234,56' in row 1 is not a number: remove the thousands separator and write the decimal comma as '.' first "
     "(UPDATE_VALUES, or a formula such as SUBSTITUTE)", "1 value of when could not be read as Decimal"),
    (["1", "1234,56"], "Decimal",
     "'1234,56' in row 2 is not a number: write the decimal comma as '.' first (UPDATE_VALUES, or a formula such as "
     "SUBSTITUTE)", "1 value of when could not be read as Decimal"),
    (["1", "(12.50)"], "Decimal",
     "'(12.50)' in row 2 is not a number: write the negative number in parentheses with a leading '-' (-12.50) "
     "first (UPDATE_VALUES, or a formula such as SUBSTITUTE)", "1 value of when could not be read as Decimal"),
    (["1", "\u22125"], "Integer",
     "'\u22125' in row 2 is not a number: write the minus sign as '-' first (UPDATE_VALUES, or a formula such as "
     "SUBSTITUTE)", "1 value of when could not be read as Integer"),
    (["1", "n/a?"], "Decimal", "'n/a?' in row 2 is not a number", "1 value of when could not be read as Decimal"),
    # a no-break space, which the library names by its repr
    *[(["1", "1\u00a0200"], type_name,
       "'1\\xa0200' in row 2 is not a number: remove the thousands separator first (UPDATE_VALUES, or a formula such "
       f"as SUBSTITUTE)", f"1 value of when could not be read as {type_name}") for type_name in ("Integer", "Decimal")],
])
def test_a_failed_numeric_type_change_names_the_value_and_its_row(loaded, values, type_name, told, note):
    loaded.folio.df = loaded.folio.df.head(len(values)).assign(when=values)
    result = loaded.run_step(step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE=type_name))
    assert result.status == "error" and result.msg.endswith(f" failed ({told}). {note}"), result.msg
    assert loaded.folio.df["when"].fillna("-").tolist() == [v or "-" for v in values]


@pytest.mark.parametrize("expression, told", [
    ("unit price > 3", "Column 'unit price' has a space in its name: write the name in back-ticks (`unit price`) or "
                       "as col[unit price] ('unit price > 3')"),
    ("units > 0 and unit price < 3", "Column 'unit price' has a space in its name: write the name in back-ticks "
                                     "(`unit price`) or as col[unit price] ('units > 0 and unit price < 3')"),
])
def test_a_bare_name_with_a_space_is_told_to_take_back_ticks(loaded, expression, told):
    renamed = loaded.folio.df.rename(columns={"price": "unit price"})
    loaded.folio.df = renamed.copy()
    result = loaded.run_step(step("RUN_FILTER", FILTER_EXPRESSION=expression))
    assert result.status == "error" and result.msg.endswith(f" failed ({told})"), result.msg
    # the forms it names work
    for good in ("`unit price` > 3", "col[unit price] > 3"):
        loaded.folio.df = renamed.copy()
        assert loaded.run_step(step("RUN_FILTER", FILTER_EXPRESSION=good)).success
        assert loaded.folio.df["unit price"].tolist() == [4.0, 3.5, 10.0]


def test_a_filters_missing_column_is_the_query_librarys_error_too(loaded):
    """Callers catching pandas' error for an unknown name, or a KeyError, or the step's own class, all catch it."""
    from pandas.errors import UndefinedVariableError

    from korvantacore.wrangle import MissingColumnError, WrangleC

    for caught in (UndefinedVariableError, NameError, KeyError, MissingColumnError):
        with pytest.raises(caught, match=r"^Column 'unit' does not exist; the columns are 'region', 'units'"):
            WrangleC().run_step(loaded.folio.df, step("RUN_FILTER", FILTER_EXPRESSION="unit > 1"))


@pytest.mark.parametrize("column", [
    pd.array([5, None, 9007199254740993], dtype="Int64"),
    pd.array([5, None, 7], dtype="Int64"),
    pd.array([5, None, 7], dtype="UInt8"),
    pd.Series([5, None, 7], dtype=object),
    pd.Series([5, None, 7], dtype="Int64").astype(object).astype("category"),
], ids=["ids-past-2-53", "Int64", "UInt8", "objects", "category"])
def test_text_of_whole_numbers_beside_a_blank_writes_their_digits_and_reopens_so(loaded, tmp_path, column):
    from step_sweep import reopened

    loaded.folio.df = pd.DataFrame({"id": column})
    result = loaded.run_step(step("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Text"))
    want = [str(int(v)) if not pd.isna(v) else None for v in column]
    assert result.success, result.msg
    for frame in (loaded.folio.df, reopened(loaded.folio.df, str(tmp_path))):
        assert [None if pd.isna(v) else v for v in frame["id"]] == want
