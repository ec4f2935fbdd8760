"""Every catalogue function gives on a Dask frame, evaluated partition by
partition, what it gives on the same rows in one pandas frame."""
import warnings
from decimal import Decimal

import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from column_kinds import DECIMALS, IDS, NUMBERS, all_kinds, number_kinds, same_values

from korvantacore.steps import Step, StepParam, StepType

# one column of each family, in the reference kind (the one a CSV load makes)
# and in the kinds whose blanks a row reads otherwise: None or NaN objects,
# pandas' NA of the nullable and Arrow kinds, NaT; Decimals (money, and whole
# amounts, a database's ids) beside None
KINDS = all_kinds()
LABELS = (("numbers", "x"), ("decimals", "f"), ("texts", "t"), ("truths", "b"), ("dates", "d"), ("zoned dates", "z"))


def frame_of(*kind_names, **replaced):
    """The frame of each family's first kind of `kind_names` it has (else its reference), `replaced` by label."""
    columns = {}
    for family, label in LABELS:
        kinds = KINDS[family]
        name = next((k for k in kind_names if k in kinds), next(iter(kinds)))
        columns[label] = kinds[name].rename(label)
    for label, values in replaced.items():
        columns[label] = values.rename(label)
    return pd.DataFrame(columns)


def money(arrow_type=None):
    values = pd.Series([None if v is None else Decimal(f"{v:.2f}") for v in DECIMALS], dtype=object)
    return values if arrow_type is None else values.astype(pd.ArrowDtype(arrow_type))


def whole_decimals(arrow_type=None):
    values = pd.Series([None if v is None else Decimal(v) for v in NUMBERS], dtype=object)
    return values if arrow_type is None else values.astype(pd.ArrowDtype(arrow_type))


def dictionary(col):
    """The same values as an Arrow dictionary column (pd.array would decode it into another kind)."""
    values = pa.array(col.array) if isinstance(col.dtype, pd.ArrowDtype) else pa.array(col, from_pandas=True)
    values = values.combine_chunks() if isinstance(values, pa.ChunkedArray) else values
    return pd.Series(pd.arrays.ArrowExtensionArray(values.dictionary_encode()), name=col.name)


FRAMES = {
    "reference": frame_of(),
    "objects": frame_of("object"),
    "nullable": frame_of("Int64", "Float64", "string", "boolean", "datetime64[us]"),
    "arrow": frame_of("arrow int64", "arrow double", "arrow string", "arrow bool", "arrow timestamp"),
    "decimal objects": frame_of("object", x=whole_decimals(), f=money()),
    "arrow decimals": frame_of("arrow int64", x=whole_decimals(pa.decimal128(18, 0)), f=money(pa.decimal128(10, 2))),
    # the second partition's Decimals all blanks: it reads them as the column of Decimals it is part of
    "decimals, a partition of blanks": frame_of("object", x=whole_decimals().where([True] * 3 + [False] * 3, None),
                                                f=money().where([True] * 3 + [False] * 3, None)),
    "arrow decimals, a partition of blanks": frame_of(
        "arrow int64", x=whole_decimals(pa.decimal128(18, 0)).where([True] * 3 + [False] * 3),
        f=money(pa.decimal128(10, 2)).where([True] * 3 + [False] * 3)),
    # a partition's blank row stands in a dictionary as it does in the column's own kind
    "arrow dictionaries": frame_of("arrow int64", "arrow string", "arrow bool", "arrow timestamp", **{
        label: dictionary(col) for label, col in frame_of("arrow int64", "arrow string", "arrow timestamp",
                                                          f=money(pa.decimal128(10, 2))).items() if label != "b"}),
}

# the column a function's first parameter reads, by its declared type
FIRST = {"Integer": "x", "Decimal": "f", "Integer, Decimal": "f", "Integer, Decimal, Boolean": "x",
         "Integer, Decimal, Text": "x", "Text": "t", "Boolean": "b", "DateTime": "d", "Any": "x"}
# a value for each later parameter, by its declared type (a date: the date column)
LATER = {"Integer": "2", "Decimal": "0.5", "Integer, Decimal": "2", "Integer, Decimal, Boolean": "2",
         "Integer, Decimal, Text": "2", "Text": "'a'", "Boolean": "True", "DateTime": "col[d]", "Any": "3"}
# calls where the first column and typed values tell little
CALLS = {
    "IF": "IF(col[x] > 2, 'yes', 'no')",
    "TEXTJOIN": "TEXTJOIN('-', col[t], 'a')",
    "PAD": "PAD(col[t], 8, 'left', '*')",
    "IS_NTH_ELEMENT": "IS_NTH_ELEMENT(col[t], 2)",
    "DATE": "DATE(col[x] + 2020, 2, 3)",
}
# where pandas itself answers otherwise for some of the rows alone
FAULTS: dict[str, str] = {}
# results that are not a function of the arguments: only their count of rows is compared
RANDOM = {"RAND", "RANDBETWEEN", "NOW", "TODAY", "CREATE_INDICES"}


@pytest.fixture(scope="module")
def dd():
    import dask
    import dask.dataframe

    # the frame keeps the kinds of its pandas columns: objects stay objects
    with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
        yield dask.dataframe


def catalogue_calls():
    from korvantacore.wrangle2 import WrangleC2

    for row in WrangleC2.arr_fn:
        name, params = row[1], row[6]
        marks = [pytest.mark.xfail(reason=FAULTS[name], strict=True)] if name in FAULTS else []
        if name in CALLS:
            yield pytest.param(name, CALLS[name], id=name, marks=marks)
            continue
        args = []
        for position, param in enumerate(params):
            if position == 0:
                args.append(f"col[{FIRST[param[1]]}]")
            elif not param[0].startswith("*"):
                args.append(LATER[param[1]])
        if params and params[0][0].startswith("*"):  # values: the column and one more
            args.append(LATER[params[0][1]])
        yield pytest.param(name, f"{name}({', '.join(args)})", id=name, marks=marks)


def run(engine, df, formula, compute=lambda s: s):
    """The formula's new column as a list, or its error as (type name, message)."""
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return list(compute(engine.run_step(df, step)["n"]))
    except Exception as e:  # noqa: BLE001 - the error is the result compared
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("kinds", list(FRAMES))
@pytest.mark.parametrize("name, formula", list(catalogue_calls()))
def test_each_function_on_dask_as_on_pandas(engine, dd, name, formula, kinds):
    frame = FRAMES[kinds]
    want = run(engine, frame.copy(), formula)
    got = run(engine, dd.from_pandas(frame, npartitions=2), formula, compute=lambda s: s.compute())
    if name in RANDOM and not isinstance(want, tuple):
        assert not isinstance(got, tuple) and len(got) == len(want), got
    elif isinstance(want, tuple) or isinstance(got, tuple):
        # the same failure; the value it names is the first one met, and
        # partitions may be computed in any order: where rows fail in more
        # than one way, a failure one of the rows gives on pandas
        assert isinstance(got, tuple) and isinstance(want, tuple), (got, want)
        if got[0] != want[0]:
            rows = [run(engine, frame.iloc[[k]].copy(), formula) for k in range(len(frame))]
            assert got[0] in {r[0] for r in rows if isinstance(r, tuple)}, (got, want)
    else:
        assert same_values(got, want), f"got {got!r}, want {want!r}"
        assert [type(v) for v in got if not pd.isna(v)] == [type(v) for v in want if not pd.isna(v)], (got, want)


# ids past 2**53 beside a blank that only some partitions hold, in every kind
# of whole numbers; whole floats beside a blank in one partition, with none
# anywhere, and with a fraction
ID_KINDS = {**number_kinds(IDS), "whole floats": pd.Series([4.0, None, 6.0, 8.0, 10.0, 12.0], name="x"),
            "floats, no blank": pd.Series([4.0, 2.0, 6.0, 8.0, 10.0, 12.0], name="x"),
            "fraction": pd.Series([4.0, None, 6.0, 8.0, 10.5, 12.0], name="x"),
            "object ids apart": pd.Series([4, 2, None, IDS[0], 10, IDS[-1]], dtype=object, name="x"),
            "whole Decimal ids apart": pd.Series([Decimal(4), Decimal(2), None, Decimal(IDS[0]), Decimal(10),
                                                  Decimal(IDS[-1])], dtype=object, name="x")}


def id_cases():
    for kind in ID_KINDS:
        for formula in ["PRODUCT(col[x], 3)", "SUM(col[x], 3)", "SUM(col[x], col[x])", "GCD(col[x], 6)",
                        "LCM(col[x], 2)", "GCD(col[x], col[x])"]:
            yield pytest.param(kind, formula, False, id=f"{kind}-{formula}")
        # functions of whole numbers row by row, whose rows beside texts hold the language's floats
        for formula in ["PERMUT(col[x], 2)", "BASE(col[x] + 1, 16)", "RANK(col[x], col[x], 5)"]:
            for texts in (False, True):
                yield pytest.param(kind, formula, texts, id=f"{kind}-{formula}{'-beside texts' if texts else ''}")


@pytest.mark.parametrize("npartitions", [2, 3])
@pytest.mark.parametrize("kind, formula, texts", list(id_cases()))
def test_whole_numbers_beside_a_blank_on_dask_as_on_pandas(engine, dd, kind, formula, texts, npartitions):
    # (an index of each kind's own: Dask tokenizes an Int64 and a Float64 column of the same numbers
    # alike, and hands back the frame it made of the one for the other while that one lives)
    frame = pd.DataFrame({"x": ID_KINDS[kind], **({"t": "id"} if texts else {})})
    frame.index += 100 * list(ID_KINDS).index(kind)
    want = run(engine, frame.copy(), formula)
    got = run(engine, dd.from_pandas(frame, npartitions=npartitions), formula, compute=lambda s: s.compute())
    if isinstance(want, tuple) or isinstance(got, tuple):
        assert isinstance(got, tuple) and got[0] == want[0], (got, want)
    else:
        # the same values, each of the same kind (an int stays an int beside ids past 2**53 elsewhere)
        assert same_values(got, want), f"got {got!r}, want {want!r}"
        assert [type(v) for v in got if not pd.isna(v)] == [type(v) for v in want if not pd.isna(v)], (got, want)


def test_a_column_of_texts_fails_gcd_on_dask_as_on_pandas(engine, dd):
    """Its stand-in rows tell nothing: the partitions fail, with pandas' own error."""
    frame = pd.DataFrame({"x": pd.Series(["4", None, "a", "b", "c", "d"], dtype=object)})
    for formula in ["GCD(col[x], 6)", "LCM(col[x], 2)"]:
        want = run(engine, frame.copy(), formula)
        got = run(engine, dd.from_pandas(frame, npartitions=2), formula, compute=lambda s: s.compute())
        assert isinstance(want, tuple) and got == want, (got, want)


# money beside a blank; a partition holding blanks only, whose column is one
# of Decimals all the same (its objects, or its Arrow kind); whole Decimals,
# Decimals with places and floats each in a partition of their own
MONEY = {
    "money": [Decimal("19.99"), Decimal("0.10"), None, Decimal("2.25")],
    "a partition of blanks": [Decimal("1.50"), Decimal("5.00"), None, None],
    "arrow, a partition of blanks": pd.Series([Decimal("1.50"), Decimal("5.00"), None, None],
                                              dtype=pd.ArrowDtype(pa.decimal128(10, 2))),
    "whole, places and floats apart": [Decimal("5"), Decimal("1.50"), 2.5, None],
}


@pytest.mark.parametrize("formula", ["col[x] * 2.50", "1.000 + col[x]", "ROUND(col[x] * 1.10, 2)", "SUM(col[x], 1.50)",
                                     "IF(ISBLANK(col[x]), 0, col[x] * 2.50)", "IF(col[x] > 1, col[x], 1.000)",
                                     "IFNA(col[x], 1.000)", "REPLACE_EMPTY_NUM(col[x], 1.000)",
                                     "IF(col[x] > 1, 2.50, col[x])", "IF(ISBLANK(col[x]), 1.000, col[x])"])
@pytest.mark.parametrize("npartitions", [1, 2, 4])
@pytest.mark.parametrize("column", list(MONEY))
def test_numbers_written_with_places_beside_money_on_dask_as_on_pandas(engine, dd, column, formula, npartitions):
    values = MONEY[column]
    frame = pd.DataFrame({"x": values if isinstance(values, pd.Series) else pd.Series(values, dtype=object)})
    want = run(engine, frame.copy(), formula)
    got = run(engine, dd.from_pandas(frame, npartitions=npartitions), formula, compute=lambda s: s.compute())
    # the same Decimals, places included, and the same blanks
    assert not isinstance(want, tuple) and [repr(v) for v in got] == [repr(v) for v in want], (got, want)
    assert any(isinstance(v, Decimal) for v in want)


# a column of objects of money, whole Decimals, ints, floats and blanks, in
# any order and any partitions: each partition reads it as the whole column
# is read, so every result has the kind and the digits of the pandas step's
CELLS = st.one_of(
    st.none(),
    st.decimals(min_value=-1000, max_value=1000, places=2),
    st.integers(-10**6, 10**6).map(Decimal),
    st.integers(-2**62, 2**62),
    st.sampled_from([2.5, -0.1, 7.0]),
)


@settings(max_examples=60)
@given(values=st.lists(CELLS, min_size=1, max_size=8), npartitions=st.integers(1, 4),
       formula=st.sampled_from(["IF(col[x] > 1, col[x], 1.000)", "IFNA(col[x], 1.000)", "col[x] * 2",
                                "REPLACE_EMPTY_NUM(col[x], 1.000)", "IF(ISBLANK(col[x]), 1.000, col[x])",
                                "STR(col[x])", "col[x] + 0.50"]))
def test_a_column_of_objects_on_dask_as_on_pandas_whatever_its_partitions_hold(dd, values, npartitions, formula):
    from korvantacore.wrangle import WrangleC

    engine = WrangleC()
    frame = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    want = run(engine, frame.copy(), formula)
    got = run(engine, dd.from_pandas(frame, npartitions=min(npartitions, len(values))), formula,
              compute=lambda s: s.compute())
    if isinstance(want, tuple):
        assert isinstance(got, tuple) and got[0] == want[0], (got, want)
    else:
        assert not isinstance(got, tuple), (got, want)
        assert [None if pd.isna(v) else repr(v) for v in got] == [None if pd.isna(v) else repr(v) for v in want], (
            got, want)
