"""Every step type over the same values held in every column kind.

Each variant runs on a small frame whose value column is held in one kind of
the fixture's sets; its result must equal (by `same_values`, column by column,
rows and labels included) the result on the set's reference kind, the kind a
CSV load gives. A failure must be matched by a failure, and the reference
fails only where EXPECTED_FAILURES says why. `sweep()` answers the number of
runs and the differences, one line each: "STEP variant on set as kind: got
... want ...".

Run as a script to print the counts and the differences.
"""
from __future__ import annotations

import base64
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pandas as pd

from column_kinds import BIG, BOUNDARY, all_kinds, exact_kinds, family_of, same_values

TYPES = ["Text", "Integer", "Decimal", "DateTime", "Boolean"]

# Step types the sweep does not run, each with its reason.
EXEMPT_TYPES = {
    "LOAD": "loading is the worksheet manager's, no step handler runs it",
    "NODE_HANDLE_MISSING_INFER": "worker-only: this engine refuses it before looking at the frame",
    "NODE_PREDICT": "worker-only: this engine refuses it before looking at the frame",
    "NODE_MODEL_BUILD": "worker-only: this engine refuses it before looking at the frame",
    "NODE_RUN_SQL": "worker-only: this engine refuses it before looking at the frame",
    "PREDICT_API": "needs a model host; the rows it sends are the frame's own, its answer a new column",
}


# Differences the sweep allows, by "STEP variant on set as kind", each with its reason.
EXEMPT_DIFFERENCES = {
    "RUN_FORMULA plus one on numbers as category":
        "formula evaluation reads its columns itself (formula_eval), not through the step's column view",
    "RUN_FORMULA plus one on decimals as category":
        "formula evaluation reads its columns itself (formula_eval), not through the step's column view",
}


# Variants that fail on the reference kind itself (and so on every kind), by
# "STEP variant on set", each with its reason. Any other failure of the
# reference is a difference of its own.
EXPECTED_FAILURES = {
    "CHANGE_COLUMN_TYPE Integer on numbers": "a blank is no integer: Integer of a column with blanks fails",
    "CHANGE_COLUMN_TYPE Integer on decimals": "a blank is no integer: Integer of a column with blanks fails",
    "CHANGE_COLUMN_TYPE Integer on texts": "texts that are no numbers fail Integer",
    "CHANGE_COLUMN_TYPE Decimal on texts": "texts that are no numbers fail Decimal",
    "CHANGE_COLUMN_TYPE Integer on truths": "a blank is no integer: Integer of a column with blanks fails",
    "HANDLE_MISSING custom on dates": "the default custom value 0 is no date",
    "HANDLE_MISSING custom on zoned dates": "the default custom value 0 is no date",
    **{f"HANDLE_MISSING polynomial on {name}": "the interpolation computes in float64, which cannot hold these "
       "numbers: it is refused by name" for name in ("ids", "huge", "long decimals")},
    **{f"UPDATE_VALUES 7 to 7.5 on {name}": "a decimal text is no value of a column of whole numbers"
       for name in ("ids", "whole ids", "huge", "whole huge", "narrow", "narrow unsigned", "int32 bounds",
                    *BOUNDARY)},
    **{f"HANDLE_MISSING polynomial on {name}": "three values are too few for a polynomial of order 3 (and past "
       "2**53 the interpolation, which computes in float64, is refused by name)" for name in BOUNDARY},
}


# ---- the ids at the 2**53 boundary fail where the other id sets do
EXPECTED_FAILURES.update({
    "HANDLE_MISSING polynomial on id boundary": EXPECTED_FAILURES["HANDLE_MISSING polynomial on ids"],
    "UPDATE_VALUES 7 to 7.5 on id boundary": EXPECTED_FAILURES["UPDATE_VALUES 7 to 7.5 on ids"],
})


# ---- int64's bounds and a group of a blank only fail where the other id sets do
for _name in ("int64 extremes", "ids with a blank group"):
    EXPECTED_FAILURES[f"HANDLE_MISSING polynomial on {_name}"] = EXPECTED_FAILURES["HANDLE_MISSING polynomial on ids"]
    EXPECTED_FAILURES[f"UPDATE_VALUES 7 to 7.5 on {_name}"] = EXPECTED_FAILURES["UPDATE_VALUES 7 to 7.5 on ids"]

# ---- whole Decimals past 2**53 compute as Decimals, which the float64 interpolation cannot hold either;
# nor can it the long decimals of an Arrow dictionary
for _name in ("whole decimal ids", "whole decimal huge", "whole decimal extremes", "dictionary long decimals"):
    EXPECTED_FAILURES[f"HANDLE_MISSING polynomial on {_name}"] = EXPECTED_FAILURES["HANDLE_MISSING polynomial on ids"]


def expected_failure(step: str, label: str, set_name: str) -> str | None:
    """Why variant `label` of `step` fails on the set's reference kind, by the
    set's name or its family's; None when it must not fail."""
    return (EXPECTED_FAILURES.get(f"{step} {label} on {set_name}")
            or EXPECTED_FAILURES.get(f"{step} {label} on {family_of(set_name)}"))


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


@dataclass
class Variant:
    step_type: str
    label: str
    params: Callable[[str], dict]          # the value column's label -> step parameters
    sets: tuple[str, ...] | None = None    # the value sets it runs on (None: all)
    right: Callable[[pd.Series], pd.DataFrame] | None = None  # JOIN: the right frame from the reference column


def _join_right(reference: pd.Series) -> pd.DataFrame:
    """The right frame of a join: the reference column's values reversed as keys."""
    keys = reference.iloc[::-1].reset_index(drop=True)
    return pd.DataFrame({"key": keys, "w": np.arange(len(keys), dtype="int64") * 10})


def _variants() -> list[Variant]:
    numbers = ("numbers", "decimals")
    v = [
        Variant("DELETE_COLUMNS", "value column", lambda c: {"COLUMN_LIST": [c]}),
        Variant("RENAME_COLUMN", "value column", lambda c: {"FROM_COLUMN_NAME": c, "TO_COLUMN_NAME": "z"}),
        Variant("RENAME_COLUMNS", "value column", lambda c: {"COLUMNS_DICT": {c: "z"}}),
        Variant("SAVE", "in memory", lambda c: {"CONN_CONF": _memory()}),
        Variant("ONE_HOT", "value column", lambda c: {"COLUMN_NAME": c, "COLUMN_PREFIX": "p"}),
        Variant("CATEGORICAL_MAP", "value column", lambda c: {"COLUMN_NAME": c, "COLUMN_SUFFIX": "code"},
                ("numbers", "decimals", "texts", "dates", "zoned dates")),
        Variant("SPLIT_COLUMN", "on a space", lambda c: {"COLUMN_NAME": c, "SPLIT_USING": " "}, ("texts",)),
        Variant("SORT", "ascending", lambda c: {"COLUMN_LIST": [c]}),
        Variant("SORT", "descending then k", lambda c: {"COLUMN_LIST": [c, "k"], "ASCENDING_LIST": [False, True]}),
        Variant("RUN_CODE", "identity", lambda c: {"CODE_BLOCK": b64("def transform(df):\n    return df\n")}),
        Variant("RUN_SQL", "select all", lambda c: {"CODE_BLOCK": b64("select * from t"), "TABLE_NAME": "t"}),
        Variant("RUN_SQL", "count by value", lambda c: {
            "CODE_BLOCK": b64(f'select "{c}", count(*) as n from t group by "{c}" order by "{c}" nulls last'),
            "TABLE_NAME": "t"}),
        Variant("RUN_FORMULA", "copy", lambda c: {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": f"col[{c}]"}),
        Variant("HANDLE_MISSING", "delete", lambda c: {"HANDLE_MISSING_TECHNIQUE": "delete", "COLUMN_LIST": [c]}),
        Variant("HANDLE_MISSING", "delete all", lambda c: {"HANDLE_MISSING_TECHNIQUE": "delete"}),
        Variant("UPDATE_VALUES", "blank to blank", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": None,
                                                              "NEW_VALUE": None}),
        Variant("GROUP_BY", "count by g", lambda c: {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {c: ["count"]}}),
        Variant("GROUP_BY", "first and last by g", lambda c: {"COLUMN_LIST": ["g"],
                                                               "GROUP_BY_AGG_DICT": {c: ["first", "last"]}}),
        Variant("GROUP_BY", "by the value", lambda c: {"COLUMN_LIST": [c], "GROUP_BY_AGG_DICT": {"k": ["sum"]}}),
        Variant("TIME_SAMPLE", "count per 2 days", lambda c: {
            "TIME_SAMPLE_DATE_COL": "when", "TIME_SAMPLE_SUMMARY_COL": c, "TIME_SAMPLE_AGG_METHOD": "count",
            "TIME_SAMPLE_FREQUENCY": "2D"}),
        Variant("JOIN", "inner on the value", lambda c: _join(c, "inner"), right=_join_right),
        Variant("JOIN", "left on the value with summary", lambda c: _join(c, "left", True), right=_join_right),
        Variant("RUN_FILTER", "blank", lambda c: {"FILTER_EXPRESSION": f"col[{c}] == BLANK"}),
        Variant("RUN_FILTER", "not blank", lambda c: {"FILTER_EXPRESSION": f"col[{c}] != BLANK"}),
    ]
    v += [Variant("CHANGE_COLUMN_TYPE", t, lambda c, t=t: {"COLUMN_NAME": c, "COLUMN_TYPE": t}) for t in TYPES]
    for technique in ("custom", "minimum", "average", "maximum", "polynomial"):
        v.append(Variant("HANDLE_MISSING", technique, lambda c, t=technique: {
            "HANDLE_MISSING_TECHNIQUE": t, "COLUMN_LIST": [c], "HANDLE_MISSING_CUSTOM_VALUE": "0"}))
    for agg in ("sum", "min", "max", "mean"):
        v.append(Variant("GROUP_BY", f"{agg} by g", lambda c, a=agg: {"COLUMN_LIST": ["g"],
                                                                       "GROUP_BY_AGG_DICT": {c: [a]}}, numbers))
        v.append(Variant("TIME_SAMPLE", f"{agg} per 2 days", lambda c, a=agg: {
            "TIME_SAMPLE_DATE_COL": "when", "TIME_SAMPLE_SUMMARY_COL": c, "TIME_SAMPLE_AGG_METHOD": a,
            "TIME_SAMPLE_FREQUENCY": "2D"}, numbers))
    for agg in ("min", "max"):
        v.append(Variant("GROUP_BY", f"{agg} by g", lambda c, a=agg: {"COLUMN_LIST": ["g"],
                                                                       "GROUP_BY_AGG_DICT": {c: [a]}},
                         ("texts", "dates", "zoned dates", "truths")))
    # value-specific filters and updates
    v += [
        Variant("RUN_FILTER", "!= 3", lambda c: {"FILTER_EXPRESSION": f"{c} != 3"}, ("numbers",)),
        Variant("RUN_FILTER", "> 0", lambda c: {"FILTER_EXPRESSION": f"{c} > 0"}, numbers),
        Variant("RUN_FILTER", "== 7 or < 0", lambda c: {"FILTER_EXPRESSION": f"col[{c}] == 7 or col[{c}] < 0"},
                ("numbers",)),
        Variant("RUN_FILTER", "in a list", lambda c: {"FILTER_EXPRESSION": f"{c} in [3, 0]"}, ("numbers",)),
        Variant("RUN_FILTER", "not (< 1.5)", lambda c: {"FILTER_EXPRESSION": f"not ({c} < 1.5)"}, ("decimals",)),
        Variant("RUN_FILTER", "== apple", lambda c: {"FILTER_EXPRESSION": f"{c} == 'apple'"}, ("texts",)),
        Variant("RUN_FILTER", "!= apple", lambda c: {"FILTER_EXPRESSION": f"{c} != 'apple'"}, ("texts",)),
        Variant("RUN_FILTER", "contains an", lambda c: {"FILTER_EXPRESSION": f"col[{c}].contains('an')"},
                ("texts",)),
        Variant("RUN_FILTER", "startswith c", lambda c: {"FILTER_EXPRESSION": f"col[{c}].startswith('c')"},
                ("texts",)),
        Variant("RUN_FILTER", "== True", lambda c: {"FILTER_EXPRESSION": f"{c} == True"}, ("truths",)),
        Variant("RUN_FILTER", "!= False", lambda c: {"FILTER_EXPRESSION": f"{c} != False"}, ("truths",)),
        Variant("RUN_FILTER", "after a date text", lambda c: {"FILTER_EXPRESSION": f"{c} > '2024-01-01'"},
                ("dates", "zoned dates")),
        Variant("RUN_FILTER", "not before a date text", lambda c: {"FILTER_EXPRESSION": f"{c} >= '2023-12-01'"},
                ("dates", "zoned dates")),
        Variant("UPDATE_VALUES", "blank to 0", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": None, "NEW_VALUE": "0"},
                numbers),
        Variant("UPDATE_VALUES", "3 to 30", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "3", "NEW_VALUE": "30"},
                ("numbers",)),
        Variant("UPDATE_VALUES", "7 to 7.5", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "7", "NEW_VALUE": "7.5"},
                ("numbers",)),
        Variant("UPDATE_VALUES", "3 to blank", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "3", "NEW_VALUE": None},
                ("numbers",)),
        Variant("UPDATE_VALUES", "1.5 to 2.5", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "1.5",
                                                          "NEW_VALUE": "2.5"}, ("decimals",)),
        Variant("UPDATE_VALUES", "apple to pear", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "apple",
                                                             "NEW_VALUE": "pear"}, ("texts",)),
        Variant("UPDATE_VALUES", "apple to Banana", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "apple",
                                                               "NEW_VALUE": "Banana"}, ("texts",)),
        Variant("UPDATE_VALUES", "blank to none", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": None,
                                                             "NEW_VALUE": "none"}, ("texts",)),
        Variant("UPDATE_VALUES", "apple to blank", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "apple",
                                                              "NEW_VALUE": None}, ("texts",)),
        Variant("UPDATE_VALUES", "false to true", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "false",
                                                             "NEW_VALUE": "true"}, ("truths",)),
        Variant("UPDATE_VALUES", "blank to false", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": None,
                                                              "NEW_VALUE": "False"}, ("truths",)),
        Variant("UPDATE_VALUES", "a date to another", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "2020-06-15",
                                                                 "NEW_VALUE": "2021-01-01"}, ("dates",)),
        Variant("UPDATE_VALUES", "blank to a date", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": None,
                                                               "NEW_VALUE": "2021-01-01"}, ("dates",)),
        Variant("TIME_SAMPLE", "own dates, count per month", lambda c: {
            "TIME_SAMPLE_DATE_COL": c, "TIME_SAMPLE_SUMMARY_COL": "k", "TIME_SAMPLE_AGG_METHOD": "count",
            "TIME_SAMPLE_FREQUENCY": "MS"}, ("dates", "zoned dates")),
        Variant("TIME_SAMPLE", "own dates, sum per month", lambda c: {
            "TIME_SAMPLE_DATE_COL": c, "TIME_SAMPLE_SUMMARY_COL": "k", "TIME_SAMPLE_AGG_METHOD": "sum",
            "TIME_SAMPLE_FREQUENCY": "MS"}, ("dates", "zoned dates")),
        Variant("RUN_FORMULA", "plus one", lambda c: {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": f"col[{c}] + 1"},
                numbers),
    ]
    # values past what float64 holds: each id is its own
    ids = ("ids", "whole ids")
    v += [
        Variant("RUN_FILTER", "== an id past 2**53", lambda c: {"FILTER_EXPRESSION": f"{c} == {BIG + 1}"}, ids),
        Variant("RUN_FILTER", "in two ids", lambda c: {"FILTER_EXPRESSION": f"{c} in [{BIG}, {BIG + 3}]"}, ids),
        Variant("RUN_FILTER", "> 2**63", lambda c: {"FILTER_EXPRESSION": f"{c} > {2**63}"}, ("huge", "whole huge")),
        Variant("UPDATE_VALUES", "1 to 2", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "1", "NEW_VALUE": "2"}, ids),
        Variant("UPDATE_VALUES", "an id to blank", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": str(BIG + 3),
                                                              "NEW_VALUE": None}, ids),
        Variant("UPDATE_VALUES", "an id to another", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": str(BIG + 1),
                                                                "NEW_VALUE": str(BIG + 5)}, ids),
        Variant("UPDATE_VALUES", "5 to 6", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "5", "NEW_VALUE": "6"},
                ("huge", "whole huge")),
        Variant("UPDATE_VALUES", "2**63 to blank", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": str(2**63),
                                                              "NEW_VALUE": None}, ("huge", "whole huge")),
        Variant("UPDATE_VALUES", "-0.10 to 0.20", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "-0.10",
                                                             "NEW_VALUE": "0.20"}, ("long decimals",)),
        Variant("RUN_FILTER", "> 100", lambda c: {"FILTER_EXPRESSION": f"{c} > 100"}, ("long decimals",)),
        Variant("UPDATE_VALUES", "1 day to 2 days", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": "1 day",
                                                               "NEW_VALUE": "2 days"}, ("durations",)),
        Variant("RUN_FILTER", "> 0 days", lambda c: {"FILTER_EXPRESSION": f"{c} > '0 days'"}, ("durations",)),
    ]
    # the float64 boundary: the set's own extreme id, found, updated and filled in
    for set_name, values in BOUNDARY.items():
        edge = values[1]
        v += [
            Variant("RUN_FILTER", f"== {edge}", lambda c, x=edge: {"FILTER_EXPRESSION": f"{c} == {x}"}, (set_name,)),
            Variant("UPDATE_VALUES", f"{edge} to 5", lambda c, x=edge: {"COLUMN_NAME": c, "OLD_VALUE": str(x),
                                                                         "NEW_VALUE": "5"}, (set_name,)),
            Variant("UPDATE_VALUES", f"1 to {edge}", lambda c, x=edge: {"COLUMN_NAME": c, "OLD_VALUE": "1",
                                                                         "NEW_VALUE": str(x)}, (set_name,)),
            Variant("HANDLE_MISSING", f"custom {edge}", lambda c, x=edge: {
                "HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": [c], "HANDLE_MISSING_CUSTOM_VALUE": str(x)},
                (set_name,)),
        ]
    v.append(Variant("RUN_FILTER", "not the blank id text", lambda c: {"FILTER_EXPRESSION": f"col[{c}] != BLANK"},
                     ("id texts",)))
    # ---- result kinds: medians, SQL sums and literals beside the values, joins on ids at 2**53
    v += [
        Variant("GROUP_BY", "median by g", lambda c: {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {c: ["median"]}},
                numbers),
        Variant("RUN_SQL", "sum by g", lambda c: {
            "CODE_BLOCK": b64(f'select g, sum("{c}") as s from t group by g order by g'), "TABLE_NAME": "t"}, numbers),
        Variant("RUN_SQL", "beside 1.5", lambda c: {
            "CODE_BLOCK": b64(f'select k, "{c}", 1.5 as l from t order by k'), "TABLE_NAME": "t"}, numbers),
        Variant("HANDLE_MISSING", "average of the values", lambda c: {
            "HANDLE_MISSING_TECHNIQUE": "average", "COLUMN_LIST": [c]}, numbers),
    ]
    return v


def _memory():
    from korvantacore.wire_base import InMemoryConnConf

    return InMemoryConnConf(df=pd.DataFrame())


def _join(column, how, summary=False):
    return {"CONN_CONF": None, "LEFT_KEY_COLUMN_NAME": column, "RIGHT_KEY_COLUMN_NAME": "key",
            "JOIN_TECHNIQUE": how, "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": summary}


VARIANTS = _variants()


_BASE_FRAMES: dict[int, pd.DataFrame] = {}


def frame_with(column: pd.Series) -> pd.DataFrame:
    """The sweep's frame: a row number k, a group g (a, b, a, ...), a day per row
    from 2024-01-01 and the value column. Each call's frame is a copy of its own."""
    n = len(column)
    base = _BASE_FRAMES.get(n)
    if base is None:  # made once per length: a copy costs a fraction of making it
        base = _BASE_FRAMES[n] = pd.DataFrame({
            "k": np.arange(n, dtype="int64"),
            "g": pd.Series(["a", "b"] * (n // 2) + ["a"] * (n % 2), dtype="str"),
            "when": pd.date_range("2024-01-01", periods=n, freq="D").astype("datetime64[ns]"),
        })
    frame = base.copy(deep=True)
    frame[column.name] = column.reset_index(drop=True)
    return frame


def make_step(variant: Variant, column: str, reference: pd.Series):
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wire_base import InMemoryConnConf

    params = variant.params(column)
    if variant.step_type == "JOIN":
        params["CONN_CONF"] = InMemoryConnConf(df=variant.right(reference))
    return Step(StepType[variant.step_type], {StepParam[k]: v for k, v in params.items()})


def outcome(engine, frame: pd.DataFrame, step):
    """The step's result frame, or the error it raised as ("error", type name, text)."""
    try:
        return engine.run_step(frame, step)
    except Exception as e:  # noqa: BLE001 - every failure is an outcome to compare
        return ("error", type(e).__name__, str(e).splitlines()[0][:120] if str(e) else "")


def _short(values) -> str:
    return "[" + ", ".join(repr(v) for v in list(values)[:8]) + "]"


def difference(got, want) -> str | None:
    """How `got` differs from `want`, or None when they hold the same."""
    got_error, want_error = isinstance(got, tuple), isinstance(want, tuple)
    if got_error or want_error:
        if got_error and want_error:
            return None
        if got_error:
            return f"got {got[1]}: {got[2]} want success"
        return f"got success want {want[1]}: {want[2]}"
    if not isinstance(got, pd.DataFrame) or not isinstance(want, pd.DataFrame):
        return None if got is want or (got is None and want is None) else f"got {type(got).__name__} want frame"
    if list(got.columns) != list(want.columns):
        return f"got columns {list(got.columns)} want {list(want.columns)}"
    if len(got) != len(want):
        return f"got {len(got)} rows want {len(want)}"
    if not same_values(list(got.index), list(want.index)):
        return f"got rows {list(got.index)} want {list(want.index)}"
    for i, label in enumerate(got.columns):
        a, b = got.iloc[:, i], want.iloc[:, i]
        if not same_values(a, b):
            return f"got {label}={_short(a)} want {_short(b)}"
    return None


def sweep(engine=None, sets: dict[str, dict[str, pd.Series]] | None = None) -> tuple[int, list[str]]:
    """(runs, differences) over every variant, value set and kind (the fixture's
    sets unless `sets` names others); the exempted differences are left out."""
    from korvantacore.steps import StepType
    from korvantacore.wrangle import WrangleC

    engine = engine or WrangleC()
    swept = {v.step_type for v in VARIANTS}
    missing = {m.name for m in StepType} - swept - set(EXEMPT_TYPES)
    assert not missing, f"step types the sweep does not run: {sorted(missing)}"
    runs, differences = 0, []
    for set_name, kinds in (sets or all_kinds()).items():
        names = list(kinds)
        reference = kinds[names[0]]
        for variant in VARIANTS:
            if not runs_on(variant, set_name):
                continue
            want = outcome(engine, frame_with(reference.copy()), make_step(variant, reference.name, reference))
            name = f"{variant.step_type} {variant.label} on {set_name}"
            if isinstance(want, tuple) and not expected_failure(variant.step_type, variant.label, set_name):
                differences.append(f"{name} as {names[0]}: the reference fails: {want[1]}: {want[2]}")
            for kind in names[1:]:
                column = kinds[kind].copy()
                got = outcome(engine, frame_with(column), make_step(variant, column.name, reference))
                runs += 1
                written = reference_column(variant, column, reference)
                found = difference(got, want if written is reference else outcome(
                    engine, frame_with(written), make_step(variant, written.name, reference)))
                if found and f"{name} as {kind}" not in EXEMPT_DIFFERENCES:
                    differences.append(f"{name} as {kind}: {found}")
    return runs, differences


def _holds_ints(column: pd.Series) -> bool:
    """Whether every value present is a whole number held as an int (no float, no Decimal, no truth value)."""
    present = [v for v in column if not pd.isna(v)]
    return bool(present) and all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))
                                 for v in present)


def reference_column(variant: Variant, column: pd.Series, reference: pd.Series) -> pd.Series:
    """The column whose result `column`'s must equal: the set's reference kind,
    except that Text of whole numbers held as ints writes the digits the user
    wrote (Python's int), where the reference float64 writes 3 as "3.0"."""
    if (variant.step_type, variant.label) == ("CHANGE_COLUMN_TYPE", "Text") and _holds_ints(column):
        return pd.Series([None if pd.isna(v) else str(int(v)) for v in column], dtype="str", name=column.name)
    return reference


def runs_on(variant: Variant, set_name: str) -> bool:
    """Whether a variant runs on a set: every variant without sets, else one
    that names the set or its family."""
    return variant.sets is None or set_name in variant.sets or family_of(set_name) in variant.sets


# ---------------------------------------------------------------- chains
#
# Two steps one after the other, the first step's output (in whatever kind it
# left the column) fed to the second, straight or through a worksheet saved to
# a file and opened again in between.


@dataclass
class Chain:
    label: str
    first: Variant
    then: Variant
    through_file: bool = False  # its result is one a worksheet file carries (no dates, no texts made)


def _chains() -> list[Chain]:
    by_label = {(v.step_type, v.label): v for v in VARIANTS}

    def pick(step_type, label):
        return by_label[(step_type, label)]

    numbers = ("numbers", "decimals")
    return [
        Chain("blank to 0, then sum by g", pick("UPDATE_VALUES", "blank to 0"), pick("GROUP_BY", "sum by g"), True),
        Chain("minimum fill, then max per 2 days", Variant("HANDLE_MISSING", "minimum", lambda c: {
            "HANDLE_MISSING_TECHNIQUE": "minimum", "COLUMN_LIST": [c]}, numbers),
            pick("TIME_SAMPLE", "max per 2 days")),
        Chain("Text, then blank to none", pick("CHANGE_COLUMN_TYPE", "Text"), Variant(
            "UPDATE_VALUES", "blank to none", lambda c: {"COLUMN_NAME": c, "OLD_VALUE": None, "NEW_VALUE": "none"})),
        Chain("not blank, then descending then k", pick("RUN_FILTER", "not blank"),
              pick("SORT", "descending then k"), True),
        Chain("sort, then by the value", pick("SORT", "ascending"), pick("GROUP_BY", "by the value"), True),
        Chain("blank to blank, then first and last by g", pick("UPDATE_VALUES", "blank to blank"),
              pick("GROUP_BY", "first and last by g"), True),
        Chain("Decimal, then > 0", Variant("CHANGE_COLUMN_TYPE", "Decimal", lambda c: {
            "COLUMN_NAME": c, "COLUMN_TYPE": "Decimal"}, numbers), pick("RUN_FILTER", "> 0"), True),
    ]


def reopened(frame: pd.DataFrame, folder: str) -> pd.DataFrame:
    """The frame after a worksheet holding it is saved to a file and opened again."""
    import os

    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    path = os.path.join(folder, "chain.kvt")
    saving = WorksheetManager()
    saving.folio.load_df(frame)
    result = saving.save_folio(LocalFileConnConf(file_path=path))
    assert result.success, result.msg
    opening = WorksheetManager()
    result = opening.load(LocalFileConnConf(file_path=path))
    assert result.success, result.msg
    return opening.folio.df


def chain_outcome(engine, frame, chain: Chain, column: str, reference: pd.Series, folder: str | None):
    first = outcome(engine, frame, make_step(chain.first, column, reference))
    if isinstance(first, tuple):
        return first
    if folder is not None:
        first = reopened(first, folder)
    if column not in first.columns:
        return first
    return outcome(engine, first, make_step(chain.then, column, reference))


# Sets whose reference values a worksheet file carries as they are: a chain
# through a saved and reopened worksheet must end as the straight chain does,
# its rows numbered anew (other sets come back as the texts and float64 a CSV
# load reads; an empty text comes back blank).
REOPEN_KEEPS = ("numbers", "decimals", "ids", "whole ids", "huge", "whole huge", "narrow", "narrow unsigned",
                "int32 bounds", "narrow with a blank", "float32", "signed zeros", "mixed whole numbers",
                "mixed decimals", "dictionary numbers", *BOUNDARY)

# A worksheet file also carries these as they are, with the kinds it records
# beside the data: long decimals, texts (empty ones too), dates in every unit
# and zone, durations.
REOPEN_KEEPS += ("long decimals", "texts", "dates", "zoned dates", "dates by unit", "zoned dates by unit",
                 "durations", "dictionary texts")

# Differences of chains through a reopened worksheet, by "chain on set (reopened) as kind", with their reason.
EXEMPT_CHAIN_DIFFERENCES: dict[str, str] = {}


def _renumbered(frame):
    """A result without its day column, rows numbered from 0."""
    if not isinstance(frame, pd.DataFrame):
        return frame
    return frame.drop(columns="when", errors="ignore").reset_index(drop=True)


def chain_sweep(engine=None, sets: dict[str, dict[str, pd.Series]] | None = None) -> tuple[int, list[str]]:
    """(runs, differences) of every chain on every kind of the sets, straight
    and through a reopened worksheet; and, for the sets a file carries as they
    are, the reopened reference chain against the straight one."""
    import tempfile

    from korvantacore.wrangle import WrangleC

    engine = engine or WrangleC()
    runs, differences = 0, []
    with tempfile.TemporaryDirectory() as folder:
        for set_name, kinds in (sets or {**all_kinds(), **exact_kinds()}).items():
            names = list(kinds)
            reference = kinds[names[0]]
            for chain in CHAINS:
                if not (runs_on(chain.first, set_name) and runs_on(chain.then, set_name)):
                    continue
                for route, through in (("straight", None), ("reopened", folder)):
                    name = f"{chain.label} on {set_name} ({route})"
                    want = chain_outcome(engine, frame_with(reference.copy()), chain, reference.name, reference,
                                         through)
                    for kind in names[1:]:
                        column = kinds[kind].copy()
                        got = chain_outcome(engine, frame_with(column), chain, column.name, reference, through)
                        runs += 1
                        written = reference_column(chain.first, column, reference)
                        found = difference(got, want if written is reference else chain_outcome(
                            engine, frame_with(written), chain, written.name, reference, through))
                        if found and f"{name} as {kind}" not in EXEMPT_CHAIN_DIFFERENCES:
                            differences.append(f"{name} as {kind}: {found}")
                    if through is not None and chain.through_file and set_name in REOPEN_KEEPS:
                        straight = chain_outcome(engine, frame_with(reference.copy()), chain, reference.name,
                                                 reference, None)
                        runs += 1
                        found = difference(_renumbered(want), _renumbered(straight))
                        if found:
                            differences.append(f"{chain.label} on {set_name}: reopened {found}")
    return runs, differences


CHAINS = _chains()


if __name__ == "__main__":
    import contextlib
    import io
    import warnings

    warnings.simplefilter("ignore")
    with contextlib.redirect_stdout(io.StringIO()):  # the categorical map's printed mappings
        counts = {"steps, all_kinds": sweep(), "steps, exact_kinds": sweep(sets=exact_kinds()),
                  "chains": chain_sweep()}
    for title, (count, found) in counts.items():
        print(f"== {title}")
        print("\n".join(found))
    for title, (count, found) in counts.items():
        print(f"{title}: {count} runs, {len(found)} differences")
