"""One result whatever kind of column holds the values.

Each table runs one behaviour over the same values held in every column kind
(tests/column_kinds.py) and asserts the result of the reference kind, the kind
a CSV load gives; the sweep runs every step type the same way.
"""
import datetime as dt
import decimal
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from column_kinds import (BIG, DATES, DECIMALS, IDS, LONG_DECIMALS, NUMBERS, TRUTHS, ZONE, date_kinds, date_unit_kinds,
                          duration_kinds, exact_kinds, id_kinds, long_decimal_kinds, number_kinds, same_values,
                          text_kinds, truth_kinds)
from step_sweep import (EXEMPT_CHAIN_DIFFERENCES, EXEMPT_DIFFERENCES, EXPECTED_FAILURES, b64, chain_sweep,
                        frame_with, sweep)

# The tables use plain values: None for a blank, numbers, texts, truth values, timestamps.
T, F = True, False


@pytest.fixture(scope="module")
def engine():
    from korvantacore.wrangle import WrangleC

    return WrangleC()


def make(step_type, **params):
    from korvantacore.steps import Step, StepParam, StepType

    return Step(StepType[step_type], {StepParam[k]: v for k, v in params.items()})


def kinds_of(builder):
    """(kind name, column) pairs of one set, for parametrize."""
    return list(builder().items())


def stamps(values, zone=None):
    out = [None if v is None else pd.Timestamp(v) for v in values]
    return [None if v is None else v.tz_localize(zone) for v in out] if zone else out


def nanoseconds(values, zone=None):
    return [None if v is None else v.value for v in stamps(values, zone)]


# ---------------------------------------------------------------- the sweep


def test_every_step_type_gives_the_reference_result_on_every_kind(engine, capsys):
    runs, differences = sweep(engine)
    capsys.readouterr()  # the categorical map's printed mappings
    assert runs > 900
    assert differences == [], "\n".join(differences)


def test_decimal_numbers_and_days_read_as_numbers_and_dates(engine, capsys):
    """What Parquet and SQL loads give: decimals (Python or Arrow) and days (Python or Arrow dates)."""
    # at the Arrow type's two places, so that both kinds hold the same Decimals
    decimals = [None if v is None else decimal.Decimal(str(v)).quantize(decimal.Decimal("0.01")) for v in DECIMALS]
    days = [None if v is None else v.date() for v in DATES]
    sets = {
        "decimals": {
            "decimal objects": pd.Series(decimals, dtype=object, name="x"),
            "arrow decimal": pd.Series(pd.array(decimals, dtype=pd.ArrowDtype(pa.decimal128(10, 2))), name="x"),
        },
        "dates": {
            "datetime64[s]": pd.Series(pd.to_datetime(days), name="d").astype("datetime64[s]"),
            "date objects": pd.Series(days, dtype=object, name="d"),
            "arrow date32": pd.Series(pd.array(days, dtype=pd.ArrowDtype(pa.date32())), name="d"),
        },
    }
    runs, differences = sweep(engine, sets)
    capsys.readouterr()
    assert runs > 100
    assert differences == [], "\n".join(differences)


@pytest.mark.parametrize("set_name", list(exact_kinds()))
def test_every_step_type_keeps_values_a_kind_must_hold_exactly(engine, capsys, set_name):
    """Ids past 2**53 and 2**63, long decimals, narrow kinds, dates and durations in every unit, dictionaries,
    signed zeros, mixed and numpy-bool objects: one result on every kind."""
    runs, differences = sweep(engine, {set_name: exact_kinds()[set_name]})
    capsys.readouterr()
    assert runs > 30
    assert differences == [], "\n".join(differences)


@pytest.mark.parametrize("set_name", ["numbers", "texts", "dates", *exact_kinds()])
def test_chains_of_steps_give_one_result_straight_and_through_a_reopened_worksheet(engine, capsys, set_name):
    from column_kinds import all_kinds

    runs, differences = chain_sweep(engine, {set_name: {**all_kinds(), **exact_kinds()}[set_name]})
    capsys.readouterr()
    assert runs > 0
    assert differences == [], "\n".join(differences)


def test_exempted_differences_state_their_reason():
    assert all(reason.strip() for reason in [*EXEMPT_DIFFERENCES.values(), *EXPECTED_FAILURES.values(),
                                             *EXEMPT_CHAIN_DIFFERENCES.values()])


# ---------------------------------------------------------------- every step keeps every digit

D = decimal.Decimal
TEXTS_OF = {
    "ids": ["9007199254740993", None, "9007199254740992", "1", "9007199254740995", "4611686018427387905"],
    "long decimals": ["12345678901234567.89", None, "-0.10", "1.50", "99999999999999999.99", "3.00"],
}
FILTERED = {"ids": ("x == 9007199254740993", [IDS[0]]), "long decimals": ("x > 100", [LONG_DECIMALS[0], LONG_DECIMALS[4]])}
UPDATED = {"ids": ("1", "2", [*IDS[:3], 2, *IDS[4:]]),
           "long decimals": ("-0.10", "0.20", [*LONG_DECIMALS[:2], D("0.20"), *LONG_DECIMALS[3:]])}


def _ordered(values):
    return sorted(v for v in values if v is not None)


def _save(engine, frame, values, set_name):
    from korvantacore.wire_base import InMemoryConnConf

    conf = InMemoryConnConf(df=pd.DataFrame())
    engine.run_step(frame, make("SAVE", CONN_CONF=conf))
    return same_values(conf.df["x"], values)


def _join(engine, frame, values, set_name):
    from korvantacore.wire_base import InMemoryConnConf

    right = pd.DataFrame({"key": frame["x"].iloc[::-1].reset_index(drop=True), "w": range(6)})
    out = engine.run_step(frame, make("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="x",
                                      RIGHT_KEY_COLUMN_NAME="key", JOIN_TECHNIQUE="inner",
                                      JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)).sort_values("k")
    return same_values(out["x"], values) and out["w"].tolist() == [5, 4, 3, 2, 1, 0]


def _one_hot(engine, frame, values, set_name):
    out = engine.run_step(frame, make("ONE_HOT", COLUMN_NAME="x", COLUMN_PREFIX="p"))
    texts = [t for t in TEXTS_OF[set_name] if t is not None]
    return sorted(c for c in out.columns if c.startswith("p_")) == sorted(f"p_{t}" for t in texts)


def _categorical_map(engine, frame, values, set_name):
    out = engine.run_step(frame, make("CATEGORICAL_MAP", COLUMN_NAME="x", COLUMN_SUFFIX="code"))
    rank = {v: i + 1 for i, v in enumerate(_ordered(values))}
    return same_values(out["x_code"], [None if v is None else rank[v] for v in values])


def _step(step_type, expected, column="x", **params):
    """A check: the step's result column `column` holds `expected(values, set name)`."""
    def check(engine, frame, values, set_name):
        return same_values(engine.run_step(frame, make(step_type, **params))[column], expected(values, set_name))
    return check


PRECISION = {
    "SAVE": _save,
    "JOIN": _join,
    "DELETE_COLUMNS": _step("DELETE_COLUMNS", lambda v, s: v, COLUMN_LIST=["k"]),
    "RENAME_COLUMN": _step("RENAME_COLUMN", lambda v, s: v, column="z", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="z"),
    "RENAME_COLUMNS": _step("RENAME_COLUMNS", lambda v, s: v, column="z", COLUMNS_DICT={"x": "z"}),
    "CHANGE_COLUMN_TYPE": _step("CHANGE_COLUMN_TYPE", lambda v, s: TEXTS_OF[s], COLUMN_NAME="x", COLUMN_TYPE="Text"),
    "RUN_FILTER": lambda e, f, v, s: same_values(
        e.run_step(f, make("RUN_FILTER", FILTER_EXPRESSION=FILTERED[s][0]))["x"], FILTERED[s][1]),
    "RUN_FORMULA": _step("RUN_FORMULA", lambda v, s: v, column="f", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[x]"),
    "ONE_HOT": _one_hot,
    "CATEGORICAL_MAP": _categorical_map,
    "SPLIT_COLUMN": _step("SPLIT_COLUMN", lambda v, s: v, COLUMN_NAME="g", SPLIT_USING=" "),
    "HANDLE_MISSING": _step("HANDLE_MISSING", lambda v, s: [0 if x is None else x for x in v],
                            HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["x"]),
    "UPDATE_VALUES": lambda e, f, v, s: same_values(e.run_step(f, make(
        "UPDATE_VALUES", COLUMN_NAME="x", OLD_VALUE=UPDATED[s][0], NEW_VALUE=UPDATED[s][1]))["x"], UPDATED[s][2]),
    "RUN_CODE": _step("RUN_CODE", lambda v, s: v, CODE_BLOCK=b64("def transform(df):\n    return df\n")),
    "RUN_SQL": _step("RUN_SQL", lambda v, s: v, CODE_BLOCK=b64("select * from t"), TABLE_NAME="t"),
    "SORT": _step("SORT", lambda v, s: [*_ordered(v), None], COLUMN_LIST=["x"]),
    "GROUP_BY": _step("GROUP_BY", lambda v, s: [*_ordered(v), None], COLUMN_LIST=["x"],
                      GROUP_BY_AGG_DICT={"k": ["count"]}),
    "TIME_SAMPLE": _step("TIME_SAMPLE", lambda v, s: [v[0], v[2] + v[3], v[4] + v[5]], TIME_SAMPLE_DATE_COL="when",
                         TIME_SAMPLE_SUMMARY_COL="x", TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="2D"),
}


def test_the_precision_table_covers_every_step_the_engine_runs_here():
    from korvantacore.steps import StepType

    from step_sweep import EXEMPT_TYPES

    assert set(PRECISION) == {t.name for t in StepType} - set(EXEMPT_TYPES)


def _precision_rows():
    for set_name, values, kinds in (("ids", IDS, id_kinds()), ("long decimals", LONG_DECIMALS, long_decimal_kinds())):
        for kind, column in kinds.items():
            for step_type in PRECISION:
                yield pytest.param(step_type, set_name, values, column, id=f"{step_type}-{set_name}-{kind}")


@pytest.mark.parametrize("step_type,set_name,values,column", list(_precision_rows()))
def test_every_step_keeps_ids_and_long_decimals_exact(engine, capsys, step_type, set_name, values, column):
    assert PRECISION[step_type](engine, frame_with(column.copy()), values, set_name)
    capsys.readouterr()


# ---------------------------------------------------------------- type changes: kinds x types

YES_NO = ["yes", "no", "false", "0", "off", "maybe"]
NUMBER_TEXTS = ["3", None, "7.5", " 2 "]
WHOLE = [3, 0, 1, -1]
ERROR = "error"  # the type change fails and the column stays as it was
# 12-hour clocks in every form (an hour past 12 is unreadable); fractions with two-digit years, read day first
CLOCKS = ["14.5.2002 2:31 pm", None, "7.8.2022 2:06 PM", "4.1.2037 12:52 a.m.", "19.07.2026 6:03 P.M.",
          "7.8.2022 14:06 pm"]
CLOCK_STAMPS = ["2002-05-14 14:31", None, "2022-08-07 14:06", "2037-01-04 00:52", "2026-07-19 18:03", None]
FRACTIONS = ["19.04.13 21:49:16.646617", None, "07.03.25 23:28:39.224658", "x"]
FRACTION_STAMPS = ["2013-04-19 21:49:16.646617", None, "2025-03-07 23:28:39.224658", None]


def date_text_kinds(values):
    """Texts in every kind, an Arrow dictionary of them too."""
    encoded = pa.array(values, type=pa.string()).dictionary_encode()
    return {**text_kinds(values), "arrow dictionary": pd.Series(pd.arrays.ArrowExtensionArray(encoded), name="t")}


# Texts only an exact kind reads without a changed digit; on Dask's two
# partitions the first rows and the last read apart, in one kind for the column.
ID_TEXTS = ["9007199254740993", None, " 1 ", "9007199254740992", "-9007199254740993"]
LONG_TEXTS = ["0.10000000000000000000001", None, "2.5", "3"]
HUGE_TEXTS = ["99999999999999999999", "1", "-3", "18446744073709551617"]
APART = ["1.5", "2", "9007199254740993", "4"]  # float64 holds the first half, not the second
BLANK_LATE = ["1", "2", None, "9007199254740993"]  # a blank and an id past 2**53 in the second half only
BAD_LATE = ["1", "2", "3", "x"]

TYPE_CASES = [
    # (case, kinds, type, expected values)
    ("id texts", lambda: text_kinds(ID_TEXTS), "Decimal", [BIG + 1, None, 1, BIG, -BIG - 1]),
    ("id texts", lambda: text_kinds(ID_TEXTS), "Integer", ERROR),  # a blank
    ("long decimal texts", lambda: text_kinds(LONG_TEXTS), "Decimal",
     [D("0.10000000000000000000001"), None, D("2.5"), 3]),
    ("huge texts", lambda: text_kinds(HUGE_TEXTS), "Integer", [10**20 - 1, 1, -3, 2**64 + 1]),
    ("huge texts", lambda: text_kinds(HUGE_TEXTS), "Decimal", [10**20 - 1, 1, -3, 2**64 + 1]),
    ("apart texts", lambda: text_kinds(APART), "Decimal", [D("1.5"), 2, BIG + 1, 4]),
    ("apart texts", lambda: text_kinds(APART), "Integer", ERROR),
    ("blank-late texts", lambda: text_kinds(BLANK_LATE), "Decimal", [1, 2, None, BIG + 1]),
    ("bad-late texts", lambda: text_kinds(BAD_LATE), "Decimal", ERROR),
    ("bad-late texts", lambda: text_kinds(BAD_LATE), "Integer", ERROR),
    # whole numbers write their digits beside a blank in every kind of ints; floats their float text
    ("numbers", lambda: {k: v for k, v in number_kinds().items() if "loat" in k}, "Text",
     ["3.0", None, "7.0", "-2.0", "0.0", "4.0"]),
    ("numbers", lambda: {k: v for k, v in number_kinds().items() if "loat" not in k}, "Text",
     ["3", None, "7", "-2", "0", "4"]),
    ("narrow with a blank", lambda: {k: v for k, v in exact_kinds()["narrow with a blank"].items() if "loat" not in k},
     "Text", ["127", None, "-128", "0", "5", "100"]),
    ("dictionary numbers", lambda: {"arrow dictionary": exact_kinds()["dictionary numbers"]["arrow dictionary"]},
     "Text", ["3", None, "7", "-2", "0", "4"]),
    ("numbers", lambda: number_kinds(), "Integer", ERROR),
    ("numbers", lambda: number_kinds(), "Decimal", NUMBERS),
    ("numbers", lambda: number_kinds(), "Boolean", [T, None, T, T, F, T]),
    # float kinds write their numbers as decimals ("3.0"), as a float64 load of them does
    ("whole numbers", lambda: {k: v for k, v in number_kinds(WHOLE).items() if "loat" not in k}, "Text",
     ["3", "0", "1", "-1"]),
    ("whole numbers", lambda: number_kinds(WHOLE), "Integer", WHOLE),
    ("whole numbers", lambda: number_kinds(WHOLE), "Decimal", WHOLE),
    ("whole numbers", lambda: number_kinds(WHOLE), "Boolean", [T, F, T, T]),
    ("whole numbers", lambda: number_kinds(WHOLE), "DateTime", stamps([3, 0, 1, -1])),
    ("yes-no texts", lambda: text_kinds(YES_NO), "Boolean", [T, F, F, F, F, None]),
    ("yes-no texts", lambda: text_kinds(YES_NO), "Text", YES_NO),
    ("yes-no texts", lambda: text_kinds(YES_NO), "Integer", ERROR),
    ("yes-no texts", lambda: text_kinds(YES_NO), "Decimal", ERROR),
    ("yes-no texts", lambda: text_kinds(YES_NO), "DateTime", [None] * 6),
    ("12-hour texts", lambda: date_text_kinds(CLOCKS), "DateTime", stamps(CLOCK_STAMPS)),
    ("fraction texts", lambda: date_text_kinds(FRACTIONS), "DateTime", stamps(FRACTION_STAMPS)),
    ("number texts", lambda: text_kinds(NUMBER_TEXTS), "Decimal", [3, None, 7.5, 2]),
    ("number texts", lambda: text_kinds(NUMBER_TEXTS), "Integer", ERROR),
    ("number texts", lambda: text_kinds(NUMBER_TEXTS), "Boolean", [None] * 4),
    ("truths", lambda: truth_kinds(), "Text", ["True", None, "False", "True", "False", "True"]),
    ("truths", lambda: truth_kinds(), "Integer", ERROR),
    ("truths", lambda: truth_kinds(), "Decimal", [1, None, 0, 1, 0, 1]),
    ("truths", lambda: truth_kinds(), "Boolean", [T, None, F, T, F, T]),
    ("truths", lambda: truth_kinds(), "DateTime", [None] * 6),
    ("whole truths", lambda: truth_kinds([T, F, T]), "Integer", [1, 0, 1]),
    ("whole truths", lambda: truth_kinds([T, F, T]), "Decimal", [1.0, 0.0, 1.0]),
    ("dates", lambda: date_kinds(), "Text", ["2024-01-31 10:30:00", None, "2023-12-01 00:00:00",
                                             "2024-02-29 23:59:00", "2020-06-15 00:00:00", "2024-03-10 08:00:00"]),
    ("dates", lambda: date_kinds(), "Integer", nanoseconds(DATES)),
    ("dates", lambda: date_kinds(), "Decimal", nanoseconds(DATES)),
    ("dates", lambda: date_kinds(), "DateTime", stamps(DATES)),
    ("dates", lambda: date_kinds(), "Boolean", [T, None, T, T, T, T]),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "Text",
     ["2024-01-31 10:30:00+01:00", None, "2023-12-01 00:00:00+01:00", "2024-02-29 23:59:00+01:00",
      "2020-06-15 00:00:00+02:00", "2024-03-10 08:00:00+01:00"]),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "Integer", nanoseconds(DATES, ZONE)),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "Decimal", nanoseconds(DATES, ZONE)),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "DateTime", stamps(DATES, ZONE)),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "Boolean", [T, None, T, T, T, T]),
]


def _type_rows():
    for case, kinds, type_name, expected in TYPE_CASES:
        for kind, column in kinds().items():
            yield pytest.param(column, type_name, expected, id=f"{case}-{type_name}-{kind}")


@pytest.mark.parametrize("column,type_name,expected", list(_type_rows()))
def test_a_type_change_reads_the_same_on_every_kind(engine, column, type_name, expected):
    frame = frame_with(column.copy())
    before = frame[column.name].copy()
    step = make("CHANGE_COLUMN_TYPE", COLUMN_NAME=column.name, COLUMN_TYPE=type_name)
    if expected == ERROR:
        with pytest.raises((ValueError, TypeError)):
            engine.run_step(frame, step)
        pd.testing.assert_series_equal(frame[column.name], before)
        return
    result = engine.run_step(frame, step)[column.name]
    assert same_values(result, expected), list(result)
    if type_name == "Boolean":
        assert result.dtype in (np.dtype(bool), pd.BooleanDtype())
    if type_name in ("Integer", "Decimal"):  # numbers, exact objects only where no number kind holds them
        assert result.dtype.kind in "iuf" or all(isinstance(v, (int, D)) for v in result.dropna()), result.dtype


def _dask_type_rows():
    for case, kinds, type_name, expected in TYPE_CASES:
        if case.endswith(" texts") and type_name in ("Integer", "Decimal"):
            for kind, column in kinds().items():
                yield pytest.param(column, type_name, expected, id=f"{case}-{type_name}-{kind}")


@pytest.mark.parametrize("column,type_name,expected", list(_dask_type_rows()))
def test_texts_to_numbers_on_dask_read_as_on_pandas(engine, column, type_name, expected):
    """Two partitions read apart give the pandas route's values, kind and message."""
    import dask
    import dask.dataframe as dd

    step = make("CHANGE_COLUMN_TYPE", COLUMN_NAME=column.name, COLUMN_TYPE=type_name)
    outcomes = []
    for on_dask in (False, True):
        frame = frame_with(column.copy())
        try:
            with dask.config.set(scheduler="synchronous"):
                frame = dd.from_pandas(frame, npartitions=2) if on_dask else frame
                result = engine.run_step(frame, step)[column.name]
                outcomes.append(result.compute() if on_dask else result)
        except (ValueError, TypeError) as e:
            outcomes.append(f"{type(e).__name__}: {e}")
    on_pandas, on_dask = outcomes
    if expected == ERROR:
        assert on_pandas == on_dask and isinstance(on_dask, str)
        return
    assert same_values(on_dask, expected), list(on_dask)
    assert on_dask.dtype == on_pandas.dtype
    assert [type(v) for v in on_dask] == [type(v) for v in on_pandas]


@pytest.mark.parametrize("kind,column", kinds_of(lambda: {
    "timedelta64[ns]": pd.Series(pd.to_timedelta(["1 day", None, "90 min"]), name="s").astype("timedelta64[ns]"),
    "timedelta64[s]": pd.Series(pd.to_timedelta(["1 day", None, "90 min"]), name="s").astype("timedelta64[s]"),
    "object": pd.Series([dt.timedelta(days=1), None, dt.timedelta(minutes=90)], dtype=object, name="s"),
    "arrow duration": pd.Series(pd.array([dt.timedelta(days=1), None, dt.timedelta(minutes=90)],
                                         dtype=pd.ArrowDtype(pa.duration("us"))), name="s"),
}))
@pytest.mark.parametrize("type_name", ["Integer", "Decimal"])
def test_durations_count_nanoseconds_and_keep_blanks(engine, kind, column, type_name):
    frame = pd.DataFrame({"s": column})
    result = engine.run_step(frame, make("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE=type_name))["s"]
    assert same_values(result, [86_400 * 10**9, None, 5_400 * 10**9]) and result.dtype.kind in "iuf"


def test_integer_of_dates_without_blanks_is_int64(engine):
    frame = pd.DataFrame({"d": pd.to_datetime(["2024-01-02", "1969-12-31"]).astype("datetime64[us]")})
    result = engine.run_step(frame, make("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Integer"))["d"]
    assert result.dtype == np.int64 and result.tolist() == [1704153600 * 10**9, -86400 * 10**9]


@pytest.mark.parametrize("zone", [None, ZONE])
@pytest.mark.parametrize("type_name,expected", [("Integer", lambda ns: ns), ("Decimal", lambda ns: ns),
                                                ("Boolean", lambda ns: [None if n is None else T for n in ns])])
def test_dates_on_dask_convert_as_on_pandas(engine, zone, type_name, expected):
    import dask
    import dask.dataframe as dd

    column = date_kinds(zone=zone)["datetime64[us]"]
    with dask.config.set(scheduler="synchronous"):
        frame = dd.from_pandas(pd.DataFrame({"d": column}), npartitions=2)
        step = make("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE=type_name)
        result = engine.run_step(frame, step)["d"].compute()
    assert same_values(result, expected(nanoseconds(DATES, zone)))


@pytest.mark.parametrize("step_type,params", [
    *[("CHANGE_COLUMN_TYPE", {"COLUMN_TYPE": t}) for t in ("Text", "Integer", "Decimal", "DateTime", "Boolean")],
    ("UPDATE_VALUES", {"OLD_VALUE": "1", "NEW_VALUE": "2"}),
    ("ONE_HOT", {"COLUMN_PREFIX": "p"}),
    ("CATEGORICAL_MAP", {"COLUMN_SUFFIX": "c"}),
    ("SPLIT_COLUMN", {"SPLIT_USING": " "}),
])
def test_a_repeated_label_is_refused_and_nothing_changes(engine, step_type, params):
    frame = pd.DataFrame([[1, 2.0, 3], [4, None, 6]], columns=["x", "x", "y"])
    before = frame.copy()
    with pytest.raises(ValueError, match=r"^The data has more than one column named 'x'; rename them apart first$"):
        engine.run_step(frame, make(step_type, COLUMN_NAME="x", **params))
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("technique,fills", [("average", [2.0, 5.0]), ("custom", [0, 0])])
def test_missing_values_fill_each_column_of_a_repeated_label(engine, technique, fills):
    frame = pd.DataFrame([[1.0, None, "a"], [None, 4.0, None], [3.0, 6.0, "c"]], columns=["x", "x", "t"])
    result = engine.run_step(frame, make("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=["x"]))
    assert result.iloc[1, 0] == fills[0] and result.iloc[0, 1] == fills[1] and pd.isna(result.iloc[1, 2])


def test_the_worksheet_answers_a_repeated_label_with_its_name():
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=pd.DataFrame([[1, 2.0], [4, None]], columns=["x", "x"]))).success
    result = manager.run_step(make("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Integer"))
    assert result.status == "error" and "more than one column named 'x'" in result.msg
    assert manager.folio.df.dtypes.tolist() == [np.dtype("int64"), np.dtype("float64")]


@pytest.mark.parametrize("kind,column", kinds_of(lambda: text_kinds(YES_NO)))
def test_boolean_of_texts_counts_what_it_could_not_read(kind, column):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=pd.DataFrame({"t": column}))).success
    result = manager.run_step(make("CHANGE_COLUMN_TYPE", COLUMN_NAME="t", COLUMN_TYPE="Boolean"))
    assert result.success and result.msg.endswith(". 1 value of t could not be read as Boolean and is now blank")
    assert same_values(manager.folio.df["t"], [T, F, F, F, F, None])


@pytest.mark.parametrize("kind,column", kinds_of(lambda: date_text_kinds(CLOCKS)))
def test_datetime_of_texts_counts_what_it_could_not_read_and_names_the_order(kind, column):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=pd.DataFrame({"t": column}))).success
    result = manager.run_step(make("CHANGE_COLUMN_TYPE", COLUMN_NAME="t", COLUMN_TYPE="DateTime"))
    assert result.success and result.msg.endswith(
        ". 1 value of t could not be read as DateTime and is now blank. t was read day before month")
    assert same_values(manager.folio.df["t"], stamps(CLOCK_STAMPS))


# ---------------------------------------------------------------- fills keep the type of their values

FILL_CASES = [
    # (case, kinds, step parameters, expected column)
    ("numbers custom", number_kinds, {"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": ["x"]},
     [3, 0, 7, -2, 0, 4]),
    ("numbers whole frame", number_kinds, {"HANDLE_MISSING_TECHNIQUE": "custom"}, [3, 0, 7, -2, 0, 4]),
    ("texts custom", text_kinds, {"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": ["t"]},
     ["apple", "0", "Banana", "", "cherry pie", "42"]),
    ("texts whole frame", text_kinds, {"HANDLE_MISSING_TECHNIQUE": "custom"},
     ["apple", "0", "Banana", "", "cherry pie", "42"]),
    ("truths custom", truth_kinds, {"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": ["b"]},
     [T, F, F, T, F, T]),
    ("dates custom", date_kinds, {"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": ["d"],
                                  "HANDLE_MISSING_CUSTOM_VALUE": "2021-01-01"},
     stamps([DATES[0], "2021-01-01", *DATES[2:]])),
    ("dates whole frame", date_kinds, {"HANDLE_MISSING_TECHNIQUE": "custom"}, stamps(DATES)),
]
FILL_UPDATES = [
    ("numbers", number_kinds, "0", [3, 0, 7, -2, 0, 4]),
    ("texts", text_kinds, "0", ["apple", "0", "Banana", "", "cherry pie", "42"]),
    ("truths", truth_kinds, "FALSE", [T, F, F, T, F, T]),
    ("dates", date_kinds, "2021-01-01", stamps([DATES[0], "2021-01-01", *DATES[2:]])),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "2021-01-01",
     stamps([DATES[0], "2021-01-01", *DATES[2:]], ZONE)),
]


def _fill_rows():
    for case, kinds, params, expected in FILL_CASES:
        for kind, column in kinds().items():
            yield pytest.param(column, make("HANDLE_MISSING", **params), expected, id=f"{case}-{kind}")
    for case, kinds, value, expected in FILL_UPDATES:
        for kind, column in kinds().items():
            step = make("UPDATE_VALUES", COLUMN_NAME=column.name, OLD_VALUE=None, NEW_VALUE=value)
            yield pytest.param(column, step, expected, id=f"{case} update-{kind}")


@pytest.mark.parametrize("column,step,expected", list(_fill_rows()))
def test_a_fill_keeps_the_type_of_the_values_it_stands_among(engine, column, step, expected):
    result = engine.run_step(frame_with(column.copy()), step)[column.name]
    assert same_values(result, expected), list(result)
    assert all(isinstance(v, str) == isinstance(expected[i], str) for i, v in enumerate(result) if not pd.isna(v))


@pytest.mark.parametrize("kind,column", kinds_of(date_kinds))
def test_a_custom_value_a_column_cannot_hold_is_refused_by_name(engine, kind, column):
    frame = frame_with(column.copy())
    before = frame.copy()
    with pytest.raises(ValueError, match=r"^Cannot fill the blanks of column 'd' with '0': it is not a date$"):
        engine.run_step(frame, make("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["k", "d"]))
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("kind,column", kinds_of(number_kinds))
def test_a_text_is_no_fill_for_numbers(engine, kind, column):
    with pytest.raises(ValueError, match=r"^Cannot fill the blanks of column 'x' with 'abc': it is not a number$"):
        engine.run_step(frame_with(column.copy()), make("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                                        COLUMN_LIST=["x"], HANDLE_MISSING_CUSTOM_VALUE="abc"))


def test_a_whole_frame_fill_leaves_columns_without_blanks_in_their_kind(engine):
    frame = pd.DataFrame({"i": pd.Series([1, 2], dtype="Int64"), "a": pd.array([1.5, None], dtype="Float64"),
                          "t": pd.Series(["x", None], dtype="string")})
    result = engine.run_step(frame, make("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom"))
    assert result["i"].dtype == "Int64" and same_values(result["a"], [1.5, 0]) and same_values(result["t"], ["x", "0"])
    assert frame["a"].isna().sum() == 1  # a new frame


# ---------------------------------------------------------------- filters

FILTERS = [
    ("numbers", number_kinds, "x != 3", [1, 2, 3, 4, 5]),
    ("numbers", number_kinds, "x > 0", [0, 2, 5]),
    ("numbers", number_kinds, "not (x <= 0)", [0, 1, 2, 5]),
    ("numbers", number_kinds, "col[x] == BLANK", [1]),
    ("texts", text_kinds, "t != 'apple'", [1, 2, 3, 4, 5]),
    ("texts", text_kinds, "col[t].contains('an')", [2]),
    ("truths", truth_kinds, "b != False", [0, 1, 3, 5]),
    ("truths", truth_kinds, "b == True", [0, 3, 5]),
    ("dates", date_kinds, "d > '2024-01-01'", [0, 3, 5]),
    ("dates", date_kinds, "d != BLANK and k > 2", [3, 4, 5]),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "d > '2024-01-01'", [0, 3, 5]),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "d <= '2023-12-01'", [2, 4]),
]


def _filter_rows():
    for case, kinds, text, rows in FILTERS:
        for kind, column in kinds().items():
            yield pytest.param(column, text, rows, id=f"{case}-{text}-{kind}")


@pytest.mark.parametrize("column,text,rows", list(_filter_rows()))
def test_a_filter_keeps_the_same_rows_on_every_kind(engine, column, text, rows):
    frame = frame_with(column.copy())
    result = engine.run_step(frame, make("RUN_FILTER", FILTER_EXPRESSION=text))
    assert result["k"].tolist() == rows
    assert result.dtypes.tolist() == frame.dtypes.tolist()  # the columns keep their kinds


# ---------------------------------------------------------------- updates

UPDATES = [
    ("numbers", number_kinds, "3", "30", [30, None, 7, -2, 0, 4]),
    ("numbers", number_kinds, "7", "7.5", [3, None, 7.5, -2, 0, 4]),
    ("numbers", number_kinds, "3", None, [None, None, 7, -2, 0, 4]),
    ("texts", text_kinds, "apple", "pear", ["pear", None, "Banana", "", "cherry pie", "42"]),
    ("texts", text_kinds, "apple", None, [None, None, "Banana", "", "cherry pie", "42"]),
    ("truths", truth_kinds, "false", "true", [T, None, T, T, T, T]),
    ("truths", truth_kinds, "1", "0", [F, None, F, F, F, F]),
    ("dates", date_kinds, "2020-06-15", "2021-01-01", stamps([*DATES[:4], "2021-01-01", DATES[5]])),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "2020-06-15", "2021-01-01",
     stamps([*DATES[:4], "2021-01-01", DATES[5]], ZONE)),
]


def _update_rows():
    for case, kinds, old, new, expected in UPDATES:
        for kind, column in kinds().items():
            yield pytest.param(column, old, new, expected, id=f"{case}-{old} to {new}-{kind}")


@pytest.mark.parametrize("column,old,new,expected", list(_update_rows()))
def test_an_update_replaces_on_every_kind(engine, column, old, new, expected):
    frame = frame_with(column.copy())
    frame["other"] = pd.Series([1, 2, 3, 4, 5, 6], dtype="Int64")
    step = make("UPDATE_VALUES", COLUMN_NAME=column.name, OLD_VALUE=old, NEW_VALUE=new)
    result = engine.run_step(frame, step)
    assert same_values(result[column.name], expected), list(result[column.name])
    assert result["other"].dtype == "Int64"


# ---------------------------------------------------------------- missing-value techniques

TECHNIQUES = [
    ("numbers", number_kinds, "average", [3, 2.4, 7, -2, 0, 4]),
    ("numbers", number_kinds, "minimum", [3, -2, 7, -2, 0, 4]),
    ("numbers", number_kinds, "maximum", [3, 7, 7, -2, 0, 4]),
    ("texts", text_kinds, "average", ["apple", "", "Banana", "", "cherry pie", "42"]),
    ("truths", truth_kinds, "average", [T, None, F, T, F, T]),
    ("dates", date_kinds, "minimum", stamps(DATES)),
    ("zoned dates", lambda: date_kinds(zone=ZONE), "maximum", stamps(DATES, ZONE)),
]


def _technique_rows():
    for case, kinds, technique, expected in TECHNIQUES:
        for kind, column in kinds().items():
            yield pytest.param(column, technique, expected, id=f"{case}-{technique}-{kind}")


@pytest.mark.parametrize("column,technique,expected", list(_technique_rows()))
def test_a_missing_value_technique_fills_by_the_values_kind(engine, column, technique, expected):
    frame = frame_with(column.copy())
    step = make("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=[column.name])
    result = engine.run_step(frame, step)[column.name]
    assert same_values(result, expected), list(result)
    assert not any(isinstance(v, str) for v in result) or isinstance(expected[0], str)


# ---------------------------------------------------------------- group-by and time-sample aggregates

# x by g: a holds 3, 7, 0; b holds a blank, -2, 4. Per two days: 3 and a blank, 7 and -2, 0 and 4.
AGGREGATES = {"sum": ([10, 2], [3, 5, 4]), "min": ([0, -2], [3, -2, 0]), "max": ([7, 4], [3, 7, 4]),
              "mean": ([10 / 3, 1], [3, 2.5, 2]), "count": ([3, 2], [1, 2, 2])}


def _aggregate_rows():
    for agg in AGGREGATES:
        for kind, column in number_kinds().items():
            yield pytest.param(column, agg, id=f"{agg}-{kind}")


@pytest.mark.parametrize("column,agg", list(_aggregate_rows()))
def test_group_by_and_time_sample_aggregate_numbers_of_every_kind(engine, column, agg):
    by_group, by_days = AGGREGATES[agg]
    grouped = engine.run_step(frame_with(column.copy()), make("GROUP_BY", COLUMN_LIST=["g"],
                                                               GROUP_BY_AGG_DICT={"x": [agg]}))
    assert grouped["g"].tolist() == ["a", "b"] and same_values(grouped[f"x_{agg}"], by_group)
    sampled = engine.run_step(frame_with(column.copy()), make(
        "TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x", TIME_SAMPLE_AGG_METHOD=agg,
        TIME_SAMPLE_FREQUENCY="2D"))
    assert same_values(sampled["x"], by_days)


@pytest.mark.parametrize("kind,column", kinds_of(text_kinds))
def test_group_by_takes_the_least_and_greatest_text_of_every_kind(engine, kind, column):
    result = engine.run_step(frame_with(column.copy()), make("GROUP_BY", COLUMN_LIST=["g"],
                                                              GROUP_BY_AGG_DICT={"t": ["min", "max"]}))
    assert result.values.tolist() == [["a", "Banana", "cherry pie"], ["b", "", "42"]]


@pytest.mark.parametrize("kind,column", kinds_of(lambda: date_kinds(zone=ZONE)) + kinds_of(date_kinds))
def test_time_sample_on_dates_of_every_kind(engine, kind, column):
    frame = frame_with(column.copy())
    result = engine.run_step(frame, make("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="d", TIME_SAMPLE_SUMMARY_COL="k",
                                         TIME_SAMPLE_AGG_METHOD="count", TIME_SAMPLE_FREQUENCY="YS"))
    assert result["k"].tolist() == [1, 0, 0, 1, 3]


# ---------------------------------------------------------------- joins on dates of differing kinds


def _join_rows():
    for zone in (None, ZONE):
        kinds = date_kinds(zone=zone)
        for left in kinds:
            for right in kinds:
                yield pytest.param(kinds[left], kinds[right], id=f"{zone or 'no zone'}-{left} with {right}")


@pytest.mark.parametrize("left,right", list(_join_rows()))
def test_a_join_matches_dates_whatever_their_kinds(engine, left, right):
    from korvantacore.wire_base import InMemoryConnConf

    frame = frame_with(left.copy())
    frame["i"] = pd.Series(range(6), dtype="Int64")
    other = pd.DataFrame({"key": right.iloc[::-1].reset_index(drop=True), "w": range(6)})
    step = make("JOIN", CONN_CONF=InMemoryConnConf(df=other), LEFT_KEY_COLUMN_NAME="d", RIGHT_KEY_COLUMN_NAME="key",
                JOIN_TECHNIQUE="inner", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)
    result = engine.run_step(frame, step).sort_values("k")
    assert result["k"].tolist() == [0, 1, 2, 3, 4, 5] and result["w"].tolist() == [5, 4, 3, 2, 1, 0]
    assert result["i"].dtype == "Int64"  # a column that is no key keeps its kind


def test_the_sweep_names_its_differences():
    from step_sweep import difference

    got, want = pd.DataFrame({"x": [1, 2]}), pd.DataFrame({"x": [1, 3]})
    assert difference(got, want) == "got x=[1, 2] want [1, 3]"
    assert re.fullmatch(r"got TypeError: boom want success", difference(("error", "TypeError", "boom"), want))


# ---------------------------------------------------------------- refusals that name the column

NUMBER_TEXTS_KINDS = text_kinds(["1.50", "2.25", None, "3", "4", "5"])  # after a clean-up, say, still texts
MIXED = pd.Series([3, "apple", None, 7, "", 1.5], dtype=object, name="x")


def _text_sum_rows():
    for kind, column in NUMBER_TEXTS_KINDS.items():
        for agg in ("sum", "mean"):
            yield pytest.param(column, make("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"t": [agg]}),
                               f"Cannot take the {agg} of column 't': it holds text", id=f"group by {agg}-{kind}")
            yield pytest.param(column, make("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="t",
                                            TIME_SAMPLE_AGG_METHOD=agg, TIME_SAMPLE_FREQUENCY="2D"),
                               f"Cannot take the {agg} of column 't': it holds text", id=f"time sample {agg}-{kind}")
        yield pytest.param(column, make("RUN_FILTER", FILTER_EXPRESSION="t > 2"),
                           "Cannot compare column 't' with a number: it holds text", id=f"filter-{kind}")
    mixed = "it holds text among its values"
    for agg in ("min", "max", "sum", "mean"):
        yield pytest.param(MIXED, make("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [agg]}),
                           f"Cannot take the {agg} of column 'x': {mixed}", id=f"mixed group by {agg}")
    yield pytest.param(MIXED, make("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x",
                                   TIME_SAMPLE_AGG_METHOD="max", TIME_SAMPLE_FREQUENCY="2D"),
                       f"Cannot take the max of column 'x': {mixed}", id="mixed time sample max")
    yield pytest.param(MIXED, make("SORT", COLUMN_LIST=["x"]), f"Cannot sort by column 'x': {mixed}", id="mixed sort")
    yield pytest.param(MIXED, make("SORT", COLUMN_LIST=["g", "x"], ASCENDING_LIST=[True, False]),
                       f"Cannot sort by column 'x': {mixed}", id="mixed sort second key")
    yield pytest.param(MIXED, make("RUN_FILTER", FILTER_EXPRESSION="col[x] > 2 or k > 3"),
                       f"Cannot compare column 'x' with a number: {mixed}", id="mixed filter")


@pytest.mark.parametrize("column,step,message", list(_text_sum_rows()))
def test_texts_where_numbers_or_an_order_are_needed_are_refused_by_name(engine, column, step, message):
    frame = frame_with(column.copy())
    before = frame.copy()
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        engine.run_step(frame, step)
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("column,first", [
    *[pytest.param(c, "9007199254740993", id=f"ids-{k}") for k, c in id_kinds().items()],
    *[pytest.param(c, "12345678901234567.89", id=f"long decimals-{k}") for k, c in long_decimal_kinds().items()]])
def test_an_interpolation_that_would_round_exact_numbers_is_refused_by_name(engine, column, first):
    frame = frame_with(column.copy())
    before = frame.copy()
    with pytest.raises(ValueError, match=rf"^Cannot interpolate column 'x': it holds numbers a float cannot hold "
                                         rf"exactly \(such as {first}\); fill it with a value or a statistic$"):
        engine.run_step(frame, make("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["x"]))
    pd.testing.assert_frame_equal(frame, before)


# ---------------------------------------------------------------- changed columns keep their kind

KEEP_KIND = [
    # (case, column, old, new, expected values, expected dtype)
    ("ids", pd.Series(IDS, dtype="Int64", name="x"), "1", "2", [*IDS[:3], 2, *IDS[4:]], "Int64"),
    ("small Int64", pd.Series(NUMBERS, dtype="Int64", name="x"), "3", "30", [30, *NUMBERS[1:]], "Int64"),
    ("numbers as objects", pd.Series(NUMBERS, dtype=object, name="x"), "3", "30", [30, *NUMBERS[1:]], "object"),
    ("numbers as objects, blank filled", pd.Series(NUMBERS, dtype=object, name="x"), None, "6",
     [3, 6, *NUMBERS[2:]], "object"),
    ("a known category", text_kinds()["category"], "apple", "Banana", ["Banana", *text_kinds()["str"][1:]],
     "category"),
    ("a new category", text_kinds()["category"], "apple", "pear", ["pear", *text_kinds()["str"][1:]], "category"),
    ("float32 that cannot hold 0.1", pd.Series([1.5, 2.5], dtype="float32", name="x"), "1.5", "0.1", [0.1, 2.5],
     "float64"),
    ("int8 that cannot hold 300", pd.Series([1, 2], dtype="int8", name="x"), "1", "300", [300, 2], "int64"),
    ("ids without a blank, one blanked", pd.Series([BIG + 1, BIG + 3, 5], dtype="int64", name="x"), "5", None,
     [BIG + 1, BIG + 3, None], "Int64"),
]


@pytest.mark.parametrize("column,old,new,expected,dtype", [pytest.param(*c[1:], id=c[0]) for c in KEEP_KIND])
def test_an_update_changes_only_its_rows_and_keeps_the_kind_that_holds_them(engine, column, old, new, expected,
                                                                             dtype):
    frame = pd.DataFrame({"x": column.copy()})
    result = engine.run_step(frame, make("UPDATE_VALUES", COLUMN_NAME="x", OLD_VALUE=old, NEW_VALUE=new))["x"]
    assert same_values(result, expected), list(result)
    assert str(result.dtype) == dtype
    assert not any(isinstance(v, str) for v in result) or isinstance(expected[0], str)


def _every_kind():
    for builder in (number_kinds, text_kinds, lambda: truth_kinds([True, None, True]), date_kinds, id_kinds,
                    long_decimal_kinds, duration_kinds, date_unit_kinds):
        for kind, column in builder().items():
            yield pytest.param(column, id=f"{column.name}-{kind}")


@pytest.mark.parametrize("column", list(_every_kind()))
def test_an_update_that_matches_nothing_leaves_the_column_as_it_was(engine, column):
    frame = frame_with(column.copy())
    before = frame.copy()
    old = {"b": "false", "d": "1999-01-01"}.get(column.name, "12345")
    engine.run_step(frame, make("UPDATE_VALUES", COLUMN_NAME=column.name, OLD_VALUE=old, NEW_VALUE=None))
    pd.testing.assert_frame_equal(frame, before)


# ---------------------------------------------------------------- truth values count

@pytest.mark.parametrize("kind,column", kinds_of(truth_kinds) + [
    ("numpy-bool objects", pd.Series([np.nan if v is None else np.bool_(v) for v in TRUTHS], dtype=object, name="b"))])
def test_sums_of_truth_values_count_them(engine, kind, column):
    grouped = engine.run_step(frame_with(column.copy()), make("GROUP_BY", COLUMN_LIST=["g"],
                                                               GROUP_BY_AGG_DICT={"b": ["sum"]}))
    sampled = engine.run_step(frame_with(column.copy()), make(
        "TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="b", TIME_SAMPLE_AGG_METHOD="sum",
        TIME_SAMPLE_FREQUENCY="2D"))
    for got, want in ((grouped["b_sum"], [1, 2]), (sampled["b"], [1, 1, 1])):
        assert list(got) == want and not any(isinstance(v, (bool, np.bool_)) for v in got)


# ---------------------------------------------------------------- a reopened worksheet holds every digit

def test_a_reopened_worksheet_reads_ids_with_a_blank_exactly(tmp_path):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    saving = WorksheetManager()
    saving.folio.load_df(pd.DataFrame({"x": pd.Series(IDS, dtype="Int64"), "y": [1.5, None, 2.5, 3.5, 4.5, 5.5]}))
    path = str(tmp_path / "ids.kvt")
    assert saving.save_folio(LocalFileConnConf(file_path=path)).success
    opening = WorksheetManager()
    assert opening.load(LocalFileConnConf(file_path=path)).success
    for frame in (opening.folio.df, opening.folio.original_df):
        assert frame["x"].dtype == "Int64" and same_values(frame["x"], IDS) and frame["y"].dtype == "float64"


@pytest.mark.parametrize("dtype", ["int64", "Int64", "object"])
def test_sums_past_int64_do_not_wrap(engine, dtype):
    frame = pd.DataFrame({"g": ["a", "a", "a", "b"], "x": pd.Series([2**62, 2**62, 2**62, 5], dtype=dtype),
                          "when": pd.to_datetime(["2024-01-01"] * 3 + ["2024-01-05"])})
    grouped = engine.run_step(frame, make("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["sum", "mean"]}))
    sampled = engine.run_step(frame, make("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x",
                                          TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="2D"))
    assert grouped["x_sum"].tolist() == [3 * 2**62, 5] and grouped["x_mean"].tolist() == [2**62, 5]
    assert sampled["x"].tolist() == [3 * 2**62, 0, 5]


# ---------------------------------------------------------------- exact routes into a step: the float64
# boundary, texts read as numbers, updates and fills in the column's own kind, Integer on blanks

from column_kinds import BOUNDARY, ID_TEXTS, boundary_kinds  # noqa: E402

PAST = {name: values for name, values in BOUNDARY.items() if name.endswith("-1") or name.endswith("+1")}


@pytest.mark.parametrize("column,values", [pytest.param(c, values, id=f"{name}-{k}")
                                           for name, values in BOUNDARY.items() for k, c in id_kinds(values).items()])
def test_an_id_at_the_float64_boundary_is_found_as_itself(engine, column, values):
    for edge, row in ((values[1], 1), (values[0], 0)):
        kept = engine.run_step(frame_with(column.copy()), make("RUN_FILTER", FILTER_EXPRESSION=f"x == {edge}"))
        assert kept["k"].tolist() == [row], edge


@pytest.mark.parametrize("column,values", [pytest.param(c, values, id=f"{name}-{k}")
                                           for name, values in PAST.items() for k, c in id_kinds(values).items()])
def test_text_of_ids_past_2_53_writes_each_id(engine, column, values):
    texts = engine.run_step(frame_with(column.copy()),
                            make("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Text"))["x"]
    assert [None if pd.isna(t) else t for t in texts] == [None if v is None else str(v) for v in values]


LONG_TEXTS = ["0.10000000000000000000001", None, "1.5", "12345678901234567.89", "-2"]
NUMBER_TEXT_READS = [
    # (case, texts, type, expected values, whether the result is objects of exact numbers)
    ("ids with a blank", ID_TEXTS, "Decimal", [None if v is None else int(v) for v in ID_TEXTS], True),
    ("ids past 2**53 within int64, a blank", [str(BIG + 1), None, "3"], "Decimal", [BIG + 1, None, 3], False),
    ("long decimals", LONG_TEXTS, "Decimal",
     [None if v is None else decimal.Decimal(v) for v in LONG_TEXTS], True),
    ("short decimals stay float64", ["1.5", None, "2.25", "3"], "Decimal", [1.5, None, 2.25, 3.0], False),
    ("ids past int64", [str(2**64 + 1), "1", "-7"], "Integer", [2**64 + 1, 1, -7], True),
    ("ids within int64", [str(BIG + 1), "1", "-7"], "Integer", [BIG + 1, 1, -7], False),
]


@pytest.mark.parametrize("texts,type_name,expected,objects", [
    pytest.param(texts, t, expected, objects, id=f"{case}-{t}") for case, texts, t, expected, objects in
    NUMBER_TEXT_READS])
@pytest.mark.parametrize("kind", list(text_kinds()))
def test_texts_read_as_numbers_keep_every_digit(engine, texts, type_name, expected, objects, kind):
    column = text_kinds(texts)[kind]
    result = engine.run_step(pd.DataFrame({"t": column}),
                             make("CHANGE_COLUMN_TYPE", COLUMN_NAME="t", COLUMN_TYPE=type_name))["t"]
    assert same_values(result, expected), list(result)
    assert (result.dtype == object) == objects, result.dtype
    if not objects:
        assert result.dtype.kind in "iuf"
    if type_name == "Decimal" and expected[0] == 1.5:
        assert result.dtype == np.float64


UPDATES_IN_KIND = [
    # (case, column, old, new, expected values, the scalar type of the changed row)
    ("python ints with a blank", pd.Series([3, None, 7, BIG + 1], dtype=object), "3", "5", [5, None, 7, BIG + 1],
     int),
    ("python ints, a blank filled", pd.Series([3, None, 7], dtype=object), None, "5", [3, 5, 7], int),
    ("python ids past 2**53, a blank", pd.Series([BIG + 1, None, 3], dtype=object), "3", "5", [BIG + 1, None, 5],
     int),
    ("decimals", pd.Series([decimal.Decimal("3.3"), decimal.Decimal("2.20"), None], dtype=object), "3.3", "3.5",
     [decimal.Decimal("3.5"), decimal.Decimal("2.20"), None], decimal.Decimal),
    ("decimals, an exact old value", pd.Series([decimal.Decimal("0.1"), decimal.Decimal("2.20")], dtype=object),
     "0.10000000000000000000001", "9", [decimal.Decimal("0.1"), decimal.Decimal("2.20")], decimal.Decimal),
    *[(f"float32 ({k})", c, "0.1", "0.5", [0.5, float(np.float32(0.2)), None], (float, np.floating))
      for k, c in {"float32": pd.Series([0.1, 0.2, np.nan], dtype="float32"),
                   "Float32": pd.Series([0.1, 0.2, None], dtype="Float32"),
                   "arrow float32": pd.Series(pd.array([0.1, 0.2, None], dtype=pd.ArrowDtype(pa.float32()))),
                   "category of float32": pd.Series([0.1, 0.2, np.nan], dtype="float32").astype("category")}.items()],
]


@pytest.mark.parametrize("column,old,new,expected,scalar", [pytest.param(*c[1:], id=c[0]) for c in UPDATES_IN_KIND])
def test_an_update_writes_the_new_value_in_the_columns_own_kind(engine, column, old, new, expected, scalar):
    frame = pd.DataFrame({"x": column.copy()})
    result = engine.run_step(frame, make("UPDATE_VALUES", COLUMN_NAME="x", OLD_VALUE=old, NEW_VALUE=new))["x"]
    assert same_values(result, expected), list(result)
    assert str(result.dtype) == str(column.dtype) or isinstance(column.dtype, pd.CategoricalDtype)
    changed = [v for v, before in zip(result, column) if not same_values([v], [before])]
    assert all(isinstance(v, scalar) and not isinstance(v, (bool, np.bool_)) for v in changed), changed
    if column.dtype == object:  # the column still sums as its values do
        assert sum(v for v in result if not pd.isna(v)) == sum(v for v in expected if v is not None)


@pytest.mark.parametrize("column", [pytest.param(c, id=k) for k, c in id_kinds().items()])
def test_an_update_of_ids_on_every_kind_is_exact(engine, column):
    frame = frame_with(column.copy())
    result = engine.run_step(frame, make("UPDATE_VALUES", COLUMN_NAME="x", OLD_VALUE=str(BIG + 1),
                                         NEW_VALUE=str(BIG + 5)))["x"]
    assert same_values(result, [BIG + 5, *IDS[1:]]), list(result)


@pytest.mark.parametrize("column,custom,expected", [
    *[pytest.param(c, str(BIG + 1), [BIG + 1 if v is None else v for v in IDS], id=f"ids-{k}")
      for k, c in id_kinds().items()],
    *[pytest.param(c, str(BIG + 1), [BIG + 1 if v is None else v for v in NUMBERS], id=f"small numbers-{k}")
      for k, c in number_kinds().items() if k != "category"],
    *[pytest.param(c, "0.10000000000000000000001",
                   [decimal.Decimal("0.10000000000000000000001") if v is None else v for v in LONG_DECIMALS],
                   id=f"long decimals-{k}") for k, c in long_decimal_kinds().items()],
    pytest.param(pd.Series([3, None, 7], dtype=object, name="x"), "4.0", [3, 4, 7], id="python ints, 4.0"),
])
def test_a_custom_fill_reads_its_number_exactly(engine, column, custom, expected):
    frame = frame_with(column.copy())
    result = engine.run_step(frame, make("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["x"],
                                         HANDLE_MISSING_CUSTOM_VALUE=custom))["x"]
    assert same_values(result, expected), list(result)
    if column.dtype == object:  # a Decimal among Decimals, an int among ints
        assert type(result[1]) is type(column[0])


def _integer_blank_rows():
    sets = {"numbers": (number_kinds(), "x", 1), "number texts": (text_kinds(["1", None, "3", "", " "]), "t", 3),
            "truths": (truth_kinds(), "b", 1), "ids": (id_kinds(), "x", 1),
            "two blanks": (number_kinds([1, None, 3, None]), "x", 2)}
    for name, (kinds, label, blanks) in sets.items():
        for kind, column in kinds.items():
            yield pytest.param(column, label, blanks, id=f"{name}-{kind}")


@pytest.mark.parametrize("column,label,blanks", list(_integer_blank_rows()))
def test_integer_on_blanks_says_how_many_and_what_keeps_them(engine, column, label, blanks):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    noun = "blank" if blanks == 1 else "blanks"
    message = (f"Column '{label}' has {blanks} {noun}, which Integer cannot hold; change it to Decimal to keep them, "
               f"or fill the blanks first")
    frame = pd.DataFrame({label: column.copy()})
    before = frame.copy()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        engine.run_step(frame, make("CHANGE_COLUMN_TYPE", COLUMN_NAME=label, COLUMN_TYPE="Integer"))
    pd.testing.assert_frame_equal(frame, before)
    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=pd.DataFrame({label: column.copy()}))).success
    result = manager.run_step(make("CHANGE_COLUMN_TYPE", COLUMN_NAME=label, COLUMN_TYPE="Integer"))
    assert result.status == "error" and f"({message})" in result.msg and "could not be read" not in result.msg


def test_integer_on_blanks_beside_an_unreadable_text_counts_each(engine):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=pd.DataFrame({"id": pd.Series(["1", None, "x", "4"], dtype="str")}))).success
    result = manager.run_step(make("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Integer"))
    assert "Column 'id' has 1 blank" in result.msg and result.msg.endswith("1 value of id could not be read as Integer")
