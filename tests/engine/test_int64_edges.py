"""Whole numbers at the edges of int64, and beside a blank: ABS and NEGATIVE
of the least int64 never wrap, GCD and LCM take whole numbers whatever kind
holds them (Int64 or objects beside a blank, which the view reads as float64
or objects), each giving the exact value Python's own ints give."""
import math
import operator
from decimal import Decimal

import pandas as pd
import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

LEAST = -(2**63)


def run(engine, step, column, expression):
    data = pd.DataFrame({"x": column})
    return engine.run_step(data, step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=expression))["f"]


def values(col):
    return [None if pd.isna(v) else int(v) for v in col]


@pytest.mark.parametrize("kind", ["int64", "Int64", "object"])
@pytest.mark.parametrize("expression, fn", [("ABS(col[x])", abs), ("NEGATIVE(col[x])", lambda v: -v),
                                            ("-col[x]", lambda v: -v)])
def test_the_least_int64_never_wraps(engine, step, kind, expression, fn):
    rows = [LEAST, 5, -7] if kind == "int64" else [LEAST, 5, None]
    out = run(engine, step, pd.Series(rows, dtype=kind), expression)
    assert values(out) == [None if v is None else fn(v) for v in rows]


@pytest.mark.parametrize("kind", ["int64", "Int64", "object", "Int64 past 2**53"])
@pytest.mark.parametrize("expression, fn", [("GCD(col[x], 4)", math.gcd), ("LCM(col[x], 4)", math.lcm)])
def test_gcd_and_lcm_take_whole_numbers_of_any_kind(engine, step, kind, expression, fn):
    rows = {"int64": [12, 5, 8], "Int64": [12, 5, None], "object": [12, 5, None],
            "Int64 past 2**53": [2**53 + 1, 5, None]}[kind]
    dtype = "Int64" if kind.startswith("Int64") else kind
    out = run(engine, step, pd.Series(rows, dtype=dtype), expression)
    assert values(out) == [None if v is None else fn(v, 4) for v in rows]


# ---------------------------------------------------------------- ids compared

COMPARE = {"<": int.__lt__, "<=": int.__le__, ">": int.__gt__, ">=": int.__ge__, "==": int.__eq__, "!=": int.__ne__}
ID_KINDS = ["int64", "Int64", "uint64", "Arrow int64", "object ints", "whole Decimals"]


def id_column(kind, ids):
    """The ids (None for a blank) held as `kind`; None where that kind cannot hold them."""
    import decimal

    import pyarrow as pa

    blank = None in ids
    if kind == "int64" and not blank:
        return pd.Series(ids, dtype="int64")
    if kind == "uint64":
        return None if blank or min(ids) < 0 else pd.Series(ids, dtype="uint64")
    if kind == "Int64":
        return pd.Series(ids, dtype="Int64")
    if kind == "Arrow int64":
        return pd.Series(pa.array(ids, type=pa.int64()), dtype=pd.ArrowDtype(pa.int64()))
    if kind == "object ints":
        return pd.Series(ids, dtype=object)
    if kind == "whole Decimals":
        return pd.Series([None if v is None else decimal.Decimal(v) for v in ids], dtype=object)
    return None


near = st.one_of(st.integers(-2**63 + 1, 2**63 - 1),
                 st.builds(lambda base, d: base + d, st.sampled_from([2**53, -2**53, 2**63 - 1000, 1234567890123456789]),
                           st.integers(-600, 600)).filter(lambda v: -2**63 < v < 2**63))


@settings(max_examples=40, deadline=None)
# a blank beside an id past 2**53, under != of two columns; a column of objects holding only a blank, row by row
@example(rows=[(None, 0), (2**53 + 1, 0)], bound=0, op="!=", kind="Int64", partitions=0)
@example(rows=[(None, 0)], bound=0, op="<", kind="object ints", partitions=0)
# row by row beside a float column: an id one past 2**53 beside 2**53, which numpy's float64 compares as equal
@example(rows=[(2**53 + 1, 2**53)], bound=0, op="<=", kind="int64", partitions=0)
@given(rows=st.lists(st.tuples(st.one_of(st.none(), near), near), min_size=1, max_size=6), bound=near,
       op=st.sampled_from(list(COMPARE)), kind=st.sampled_from(ID_KINDS), partitions=st.sampled_from([0, 2]))
def test_ids_compare_by_their_exact_values(W, step, dd, rows, bound, op, kind, partitions):
    """Reference: Python's int. Filters with a written id and with another id column, and IF over a comparison
    of two id columns, on pandas frames and Dask partitions (a blank is kept only by !=, and IF takes its
    other branch)."""
    import dask

    x, y = [r[0] for r in rows], [r[1] for r in rows]
    column = id_column(kind, x)
    assume(column is not None and id_column(kind, y) is not None)
    data = pd.DataFrame({"x": column, "y": id_column(kind, y), "i": range(len(rows)), "z": 0.5})
    holds = lambda a, b: (op == "!=") if a is None or b is None else COMPARE[op](a, b)
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(data, npartitions=partitions) if partitions else data
        for query, want in ((f"x {op} {bound}", [i for i, v in enumerate(x) if holds(v, bound)]),
                            (f"x {op} y", [i for i, (a, b) in enumerate(rows) if holds(a, b)])):
            out = W().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=query))
            assert list((out.compute() if partitions else out)["i"]) == want, query
        if partitions:
            return
        want = [1 if holds(a, b) else 0 for a, b in rows]  # a blank is unequal to every id
        # over whole columns, and row by row beside a float column (a row of floats would round the ids)
        for formula in (f"IF(col[x] {op} col[y], 1, 0)", f"IF(FACT(0) > 0, IF(col[x] {op} col[y], 1, 0), 0)"):
            out = W().run_step(data, step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
            assert [int(v) for v in out] == want, formula
            assert [int(W().instant_eval(formula, data, i)) for i in range(len(rows))] == want, formula


# ---------------------------------------------------------------- numbers written beside integers

INT_KINDS = ["int64", "Int64", "int32", "uint64", "object ints", "Arrow int64", "Arrow dictionary", "category"]
# a blank is unequal to every number on every kind: != and `not in` keep it, ==, <, >, `in` drop it,
# `not` turns that over
ORDER = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge, "==": operator.eq,
         "!=": operator.ne}
FLIP = {"<": ">", "<=": ">=", ">": "<", ">=": "<=", "==": "==", "!=": "!="}


def int_column(kind, ids):
    import pyarrow as pa

    blank = None in ids
    present = [v for v in ids if v is not None]
    if kind in ("int64", "int32", "uint64"):
        lo, hi = {"int64": (-2**63, 2**63), "int32": (-2**31, 2**31), "uint64": (0, 2**64)}[kind]
        return None if blank or any(not lo <= v < hi for v in present) else pd.Series(ids, dtype=kind)
    if any(not -2**63 <= v < 2**63 for v in present):
        return None
    if kind == "Int64":
        return pd.Series(ids, dtype="Int64")
    if kind == "Arrow int64":
        return pd.Series(pa.array(ids, type=pa.int64()), dtype=pd.ArrowDtype(pa.int64()))
    if kind == "Arrow dictionary":
        codes = pa.array(ids, type=pa.int64()).dictionary_encode()
        return pd.Series(codes, dtype=pd.ArrowDtype(codes.type))
    if kind == "object ints":
        return pd.Series(ids, dtype=object)
    return pd.Series(ids, dtype="Int64" if blank else "int64").astype("category")


wide = st.one_of(near, st.integers(-9, 9), st.integers(2**63, 2**64 + 5), st.integers(-2**64, -2**63 - 1),
                 st.builds(lambda base, d: base + d, st.sampled_from([2**53, 2**63, 2**64]), st.integers(-3, 3)))
written_number = st.one_of(wide.map(str), st.builds(lambda v, frac: f"{v}.{frac}", wide, st.sampled_from(["5", "0", "25"])))


@settings(max_examples=100, deadline=None)
@example(ids=[None, 2**53], written=str(2**53 + 1), other=0, op="==", kind="object ints", form="x op n", partitions=0)
@example(ids=[None, 2**53], written=str(2**53 + 1), other=0, op="==", kind="object ints", form="x op n", partitions=2)
@example(ids=[None, 2**53], written=str(2**53 + 1), other=0, op="==", kind="Arrow dictionary", form="x op n", partitions=0)
# an ordinary number beside ids past 2**53 and a blank
@example(ids=[None, 5, 2**53 + 1], written="5", other=0, op="!=", kind="Int64", form="x op n", partitions=0)
@example(ids=[None, 5, 2**53 + 1], written="5", other=0, op="==", kind="category", form="not", partitions=0)
@example(ids=[None, 5, 2**53 + 1], written="5", other=9, op="!=", kind="object ints", form="or", partitions=2)
@given(ids=st.lists(st.one_of(st.none(), wide), min_size=1, max_size=6), written=written_number,
       other=wide, op=st.sampled_from(list(COMPARE)), kind=st.sampled_from(INT_KINDS),
       form=st.sampled_from(["x op n", "n op x", "not", "in", "not in", "or"]), partitions=st.sampled_from([0, 2]))
def test_a_number_written_beside_integers_compares_as_pythons_int(W, step, dd, ids, written, other, op, kind, form,
                                                                   partitions):
    """Reference: Python's int beside the decimal of the written text (ids past 2**53, past int64 and uint64,
    written decimals), a blank kept by != and `not in` only; pandas frames and Dask partitions."""
    import dask

    column = int_column(kind, ids)
    assume(column is not None)
    n = Decimal(written)
    if form in ("in", "not in"):
        assume(n == int(n))
        query = f"x {form} [{int(n)}, {other}]"
        holds = lambda v: (v in (int(n), other)) == (form == "in")  # noqa: E731
        blank = form == "not in"
    else:
        holds = lambda v: ORDER[op](v, n)  # noqa: E731
        blank = op == "!="
        query = {"x op n": f"x {op} {written}", "n op x": f"{written} {FLIP[op]} x", "not": f"not (x {op} {written})",
                 "or": f"x {op} {written} or x == {other}"}[form]
        if form == "not":
            holds, blank = (lambda v: not ORDER[op](v, n)), not blank
        if form == "or":
            inner = holds
            holds = lambda v: inner(v) or v == other  # noqa: E731
    want = [i for i, v in enumerate(ids) if (blank if v is None else holds(v))]
    data = pd.DataFrame({"x": column, "i": range(len(ids))})
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(data, npartitions=partitions) if partitions else data
        out = W().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=query))
    assert list((out.compute() if partitions else out)["i"]) == want, query
