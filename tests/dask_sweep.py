"""Every step type on Dask against the pandas route, over the same rows.

Each variant of step_sweep runs on the sweep's frame for a value set held in
one kind, once on the pandas frame and once on a Dask frame of those rows cut
into partitions at the given row positions. The computed Dask result must
hold what the pandas result holds (by step_sweep.difference), its computed
kinds must be the ones it declared before computing, and those must be the
pandas result's kinds. A failure must be matched by a failure of the same
type and first line, raised by the step itself, never when the result is
computed. `dask_sweep()` answers the number of runs and the differences, one
line each: "STEP variant on set as kind in P partitions: ...".

Run as a script to print the counts and the differences.
"""
from __future__ import annotations

import contextlib
import io
import warnings

from decimal import Decimal

import pandas as pd
import pyarrow as pa

from column_kinds import all_kinds, exact_kinds
from step_sweep import VARIANTS, Variant, difference, frame_with, make_step, outcome, runs_on

# Variants whose Dask result is no frame of the pandas kind, each with its reason.
EXEMPT_VARIANTS = {
    ("SAVE", "in memory"): "a save hands its frame on unchanged; the in-memory copy is the engine's own frame",
}

# Differences the Dask route allows, by "STEP variant on set as kind", each with its reason.
EXEMPT_DIFFERENCES: dict[str, str] = {
    **{f"RUN_FILTER != 3 on {set_name} as {kind}":
       "the pandas route drops the blank where the column holds ids float64 cannot hold; a partition without such "
       "an id keeps it, as != keeps blanks (the pandas route's comparison is being mended)"
       for set_name in ("id boundary", "ids", "ids from -2**53-1", "ids to 2**53+1", "ids with a blank group",
                        "int64 extremes")
       for kind in ("Int64", "UInt64", "arrow decimal128(20,0)", "arrow dictionary", "arrow int64", "category",
                    "decimal objects", "object")},
    **{f"RUN_FORMULA {label} on decimals as category":
       "formula evaluation reads a category of decimals in each partition as its objects, the pandas route as floats"
       for label in ("copy", "plus one")},
    "RUN_FORMULA plus one on mixed whole numbers as numpy scalars":
        "a partition of numpy whole numbers gives Float64 where the whole column gives float64",
}


def cut(frame: pd.DataFrame, cuts: tuple[int, ...]):
    """A Dask frame of `frame`'s rows, a partition starting at row 0 and at each cut. Each part is a task of its
    own name: Dask would take frames of the same values in another kind for the same frame."""
    import uuid

    import dask
    import dask.dataframe as dd

    starts = sorted({0, *(c for c in cuts if 0 < c < len(frame))})
    parts = [frame.iloc[a:b] for a, b in zip(starts, starts[1:] + [len(frame)])]
    divisions = [int(frame.index[a]) for a in starts] + [int(frame.index[-1])]
    return dd.from_delayed([dask.delayed(p, name=f"part-{uuid.uuid4().hex}") for p in parts], meta=frame.iloc[:0],
                           divisions=divisions, verify_meta=False)


def dask_outcome(engine, frame: pd.DataFrame, step, cuts):
    """("ok", result computed, declared dtypes) or ("error", type name, text);
    a failure only when computing is ("late", type name, text)."""
    got = outcome(engine, cut(frame, cuts), step)
    if isinstance(got, tuple):
        return got
    if not hasattr(got, "compute"):
        return "ok", got, None
    declared = got._meta.dtypes.to_dict() if hasattr(got, "_meta") else None
    try:
        return "ok", got.compute(), declared
    except Exception as e:  # noqa: BLE001 - a late failure is a difference of its own
        return ("late", type(e).__name__, str(e).splitlines()[0][:120] if str(e) else "")


def kinds_of(frame: pd.DataFrame) -> dict:
    return {label: str(dtype) for label, dtype in frame.dtypes.items()}


def compare(got, want) -> str | None:
    """How a Dask outcome differs from the pandas one, or None."""
    if got[0] == "late":
        return f"fails only when computed: {got[1]}: {got[2]}"
    if got[0] == "error":
        if isinstance(want, tuple):
            return None if got[1:] == want[1:] else f"got {got[1]}: {got[2]} want {want[1]}: {want[2]}"
        return f"got {got[1]}: {got[2]} want success"
    if isinstance(want, tuple):
        return f"got success want {want[1]}: {want[2]}"
    _, result, declared = got
    if not isinstance(result, pd.DataFrame):
        return f"got {type(result).__name__} want frame"
    found = difference(result.reset_index(drop=True), want.reset_index(drop=True))
    if found:
        return found
    if kinds_of(result) != kinds_of(want):
        return f"got kinds {kinds_of(result)} want {kinds_of(want)}"
    if declared is not None and {k: str(v) for k, v in declared.items()} != kinds_of(result):
        return f"declared {({k: str(v) for k, v in declared.items()})} computes {kinds_of(result)}"
    return None


def variants() -> list[Variant]:
    return [v for v in VARIANTS if (v.step_type, v.label) not in EXEMPT_VARIANTS]


def one_run(engine, variant: Variant, set_name: str, kind: str, column: pd.Series, reference: pd.Series, cuts):
    """The difference of one variant on one kind in one partitioning, or None."""
    import dask

    with dask.config.set({"dataframe.convert-string": False}):  # the Dask frame holds the pandas kinds
        want = outcome(engine, frame_with(column.copy()), make_step(variant, column.name, reference))
        got = dask_outcome(engine, frame_with(column.copy()), make_step(variant, column.name, reference), cuts)
    found = compare(got, want)
    name = f"{variant.step_type} {variant.label} on {set_name} as {kind}"
    if found and name not in EXEMPT_DIFFERENCES:
        return f"{name} in {len(set(cuts) - {0}) + 1} partitions {sorted(set(cuts))}: {found}"
    return None


def all_sets() -> dict[str, dict[str, pd.Series]]:
    return {**all_kinds(), **exact_kinds()}


def cases(sets) -> list[tuple[str, str, Variant]]:
    """(set, kind, variant) of every variant on every kind of the sets."""
    return [(set_name, kind, variant) for set_name, kinds in sets.items() for kind in kinds
            for variant in variants() if runs_on(variant, set_name)]


def cuts_of(n):
    """Where partitions start: 1 to 7 partitions of rows 0..n-1 (a row alone makes a partition of one blank)."""
    from hypothesis import strategies as st

    return st.lists(st.integers(1, max(1, n - 1)), max_size=6, unique=True).map(tuple)


def drawn_run(engine, data, sets, runs) -> str | None:
    """The difference of one case of `runs` (cases of `sets`) drawn, in partitions drawn, or None."""
    from hypothesis import strategies as st

    set_name, kind, variant = data.draw(st.sampled_from(runs), label="case")
    kinds = sets[set_name]
    column, reference = kinds[kind], next(iter(kinds.values()))
    return one_run(engine, variant, set_name, kind, column, reference, data.draw(cuts_of(len(column)), label="cuts"))


def dask_sweep(engine=None, sets=None, partitionings=((), (1, 2), (1, 2, 3, 4, 5))) -> tuple[int, list[str]]:
    """(runs, differences) of every variant on every kind of the sets, in each partitioning."""
    from korvantacore.wrangle import WrangleC

    engine = engine or WrangleC()
    runs, differences = 0, []
    for set_name, kinds in (sets or all_sets()).items():
        reference = next(iter(kinds.values()))
        for variant in variants():
            if not runs_on(variant, set_name):
                continue
            for kind, column in kinds.items():
                for cuts in partitionings:
                    runs += 1
                    found = one_run(engine, variant, set_name, kind, column, reference, cuts)
                    if found:
                        differences.append(found)
    return runs, differences


# ---------------------------------------------------------------- the cases users met


def frame_of(**columns):
    return pd.DataFrame({"g": ["a", "a", "b", "b"], **columns})


BIG = [18446744073709551615, 9223372036854775808, None, 1]
CASES_MET = [
    ("!= keeps the blanks of Int64", frame_of(x=pd.array([1, None, 3, 4], dtype="Int64")),
     ("RUN_FILTER", {"FILTER_EXPRESSION": "x != 1"})),
    ("!= keeps the blanks of truth values", frame_of(x=pd.array([True, None, False, True], dtype="boolean")),
     ("RUN_FILTER", {"FILTER_EXPRESSION": "x != True"})),
    ("!= keeps the blanks of Arrow decimals",
     frame_of(x=pd.array([Decimal("1.00"), None, Decimal("3.25"), Decimal("4.00")],
                         dtype=pd.ArrowDtype(pa.decimal128(10, 2)))),
     ("RUN_FILTER", {"FILTER_EXPRESSION": "x != 1"})),
    ("the group median of floats", frame_of(x=[1.5, None, 3.0, 4.0]),
     ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["median", "nunique"]}})),
    ("group sums past 2**63 of UInt64", frame_of(x=pd.array(BIG, dtype="UInt64")),
     ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["sum"]}})),
    ("group sums and medians of Decimals as objects",
     frame_of(x=pd.Series([Decimal("0.10"), None, Decimal("3.25"), Decimal("0.10")], dtype=object)),
     ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["sum", "median"]}})),
    ("an update of Decimals as objects",
     frame_of(x=pd.Series([Decimal("0.10"), None, Decimal("3.25"), Decimal("0.10")], dtype=object)),
     ("UPDATE_VALUES", {"COLUMN_NAME": "x", "OLD_VALUE": "0.10", "NEW_VALUE": "0.15"})),
    ("a blank of Decimals as objects updated", frame_of(x=pd.Series([Decimal("0.10"), None, None, None],
                                                                    dtype=object)),
     ("UPDATE_VALUES", {"COLUMN_NAME": "x", "OLD_VALUE": None, "NEW_VALUE": "7.50"})),
    ("the average fill of ints as objects", frame_of(x=pd.Series([1, None, 3, 2**70], dtype=object)),
     ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "average", "COLUMN_LIST": ["x"]})),
    ("the average fill of Int64", frame_of(x=pd.array([1, None, 3, 4], dtype="Int64")),
     ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "average", "COLUMN_LIST": ["x"]})),
    ("the average fill of Arrow decimals",
     frame_of(x=pd.array([Decimal("0.10"), None, Decimal("3.25"), Decimal("4.00")],
                         dtype=pd.ArrowDtype(pa.decimal128(10, 2)))),
     ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "average", "COLUMN_LIST": ["x"]})),
    ("the minimum fill of truth values as objects", frame_of(x=pd.Series([True, None, False, None], dtype=object)),
     ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "minimum", "COLUMN_LIST": ["x"]})),
    ("Text of Int64 ids with a partition of only blanks", frame_of(x=pd.array([5, None, None, 7], dtype="Int64")),
     ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "x", "COLUMN_TYPE": "Text"})),
    ("Text of ints as objects with a partition of only blanks", frame_of(x=pd.Series([5, None, None, 2**64],
                                                                                    dtype=object)),
     ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "x", "COLUMN_TYPE": "Text"})),
    ("DateTime of RFC texts with a zone",
     frame_of(x=["Sun, 28 Apr 2019 02:59:26 GMT", None, "Mon, 29 Apr 2019 10:00:00 GMT", "Tue, 30 Apr 2019 11:00:00 GMT"]),
     ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "x", "COLUMN_TYPE": "DateTime"})),
    ("DateTime of nine-digit fractions",
     frame_of(x=["2024-01-02 10:00:00.123456789", None, "2024-01-03 10:00:00", "2024-01-04 10:00:00.5"]),
     ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "x", "COLUMN_TYPE": "DateTime"})),
]


def run_both(engine, frame, step_type, params, partitions):
    """(Dask result computed, pandas result, Dask declared dtypes) of one step."""
    import dask
    import dask.dataframe as dd

    from korvantacore.steps import Step, StepParam, StepType

    def make():
        return Step(StepType[step_type], {StepParam[k]: v for k, v in params.items()})

    with dask.config.set({"dataframe.convert-string": False}):
        want = engine.run_step(frame.copy(), make())
        out = engine.run_step(dd.from_pandas(frame.copy(), npartitions=partitions), make())
        declared = out._meta.dtypes
        got = out.compute()
    return got, want, declared



if __name__ == "__main__":
    import dask

    dask.config.set(scheduler="synchronous")
    warnings.simplefilter("ignore")
    with contextlib.redirect_stdout(io.StringIO()):  # the categorical map's printed mappings
        count, found = dask_sweep()
    print("\n".join(found))
    print(f"{count} runs, {len(found)} differences")
