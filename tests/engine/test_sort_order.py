"""SORT of pandas frames against pandas' own sort_values: the same rows in the
same order, every column and the index gathered with its dtype."""
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import korvantacore.wrangle as wrangle_module

SPECIAL = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1.5, -1.5, 2.0])


def fuzzed(n, seed, index=None):
    rng = np.random.default_rng(seed)
    texts = pd.Series(rng.choice(["a", "b", "é", "", "ab", None], n), dtype="str")
    # texts kept in several Arrow chunks
    chunked = pd.concat([texts.iloc[: n // 3], texts.iloc[n // 3 :]], ignore_index=True)
    stamps = pd.to_datetime(rng.choice(["2024-01-01", None, "2023-05-05 10:00", "1970-01-01"], n), format="ISO8601")
    return pd.DataFrame(
        {
            "f": rng.choice(SPECIAL, n),
            "f32": rng.choice(SPECIAL, n).astype("float32"),
            "i": rng.integers(-3, 3, n),
            "i32": rng.integers(-2, 2, n).astype("int32"),
            "u": rng.integers(0, 3, n).astype("uint8"),
            "b": rng.integers(0, 2, n).astype(bool),
            "t": texts,
            "tc": chunked,
            "na": pd.Series(rng.choice(["x", "y", None], n), dtype="string"),
            "o": pd.Series(rng.choice(["a", "b", "c", None], n), dtype=object),
            "d": stamps,
            "z": stamps.tz_localize("UTC"),
            "dur": stamps - pd.Timestamp("2024-01-01"),
            "cat": pd.Categorical(rng.choice(["p", "q"], n)),
            "big": rng.integers(-(2**62), 2**62, n),
            # money and whole amounts as Arrow decimals, ordered as their Decimals (blanks last)
            "m": pd.Series([None if c is None else Decimal(int(c)).scaleb(-2) for c in
                            rng.choice([-1999, 0, 1, 1999, 50001, None], n)], dtype=pd.ArrowDtype(pa.decimal128(10, 2))),
            "w": pd.Series([None if c is None else Decimal(int(c)) for c in
                            rng.choice([-(2**62), 2**62, 7, None], n)], dtype=pd.ArrowDtype(pa.decimal128(38, 0))),
        },
        index=index if index is not None else rng.permutation(n) * 3,
    )


def expected(df, by, ascending):
    flags = ascending if ascending else True
    # one key: pandas' default sort is not stable; the step keeps equal keys in order
    return df.sort_values(by, ascending=flags, kind="stable" if len(by) == 1 else "quicksort")


KEYS = [["f", "i"], ["i", "f32"], ["t", "f"], ["tc", "na", "i"], ["o", "i32"], ["d", "b"], ["z", "u"],
        ["dur", "t"], ["u", "big"], ["b", "t", "f"], ["f", "d", "i", "big"],
        ["f"], ["f32"], ["t"], ["na"], ["d"], ["z"], ["i"], ["big"], ["m"], ["w"], ["m", "t"], ["i", "m", "w"]]


@pytest.mark.parametrize("by", KEYS, ids="-".join)
@pytest.mark.parametrize("directions", ["none", "up", "down", "mixed"])
def test_sort_matches_pandas(engine, step, by, directions):
    df = fuzzed(600, seed=len(by))
    before = df.copy()
    ascending = {"none": None, "up": [True] * len(by), "down": [False] * len(by),
                 "mixed": [k % 2 == 0 for k in range(len(by))]}[directions]
    params = {"COLUMN_LIST": by} | ({"ASCENDING_LIST": ascending} if ascending else {})
    got = engine.run_step(df, step("SORT", **params))
    assert wrangle_module._last_sort_path() == "native"
    pd.testing.assert_frame_equal(got, expected(df, by, ascending))
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("ascending", [True, False])
def test_arrow_decimals_past_int64_sort_as_pandas_sorts_them(engine, step, ascending):
    """Values no int64 holds (past 2**63 either way, 38 digits) are ordered by pandas, as their Decimals."""
    values = [Decimal(10**38 - 1), None, Decimal(2**63), Decimal(-(10**38) + 1), Decimal(7), Decimal(2**63)]
    df = pd.DataFrame({"w": pd.Series(values, dtype=pd.ArrowDtype(pa.decimal128(38, 0))), "k": range(6)})
    got = engine.run_step(df, step("SORT", COLUMN_LIST=["w"], ASCENDING_LIST=[ascending]))
    pd.testing.assert_frame_equal(got, df.sort_values("w", ascending=ascending, kind="stable"))


@pytest.mark.parametrize("threads", ["1", "2", "5"])
@pytest.mark.parametrize("by, ascending", [(["s", "v", "k"], [True, False, True]), (["w", "k"], [False, True])])
def test_sort_on_several_threads(engine, step, monkeypatch, threads, by, ascending):
    """Runs sorted apart and merged (an odd number of them too) give pandas' order;
    texts are ranked across the threads that found them."""
    monkeypatch.setenv("KVT_FORMULA_THREADS", threads)
    rng = np.random.default_rng(3)
    n = 200_003
    df = pd.DataFrame({"k": rng.integers(0, 50, n), "v": rng.normal(size=n).round(1),
                       "s": pd.Series(rng.choice(["north", "south", None, "é"], n), dtype="str"),
                       "w": pd.Series(rng.integers(0, 5000, n).astype(str), dtype="str").where(rng.random(n) > 0.01)})
    got = engine.run_step(df, step("SORT", COLUMN_LIST=by, ASCENDING_LIST=ascending))
    assert wrangle_module._last_sort_path() == "native"
    pd.testing.assert_frame_equal(got, df.sort_values(by, ascending=ascending))


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]}),  # a range index
        pd.DataFrame({"a": [3, 1, 2], "b": [1.0, 2.0, 3.0]}, index=pd.Index(["r", "s", "t"], name="row")),
        pd.DataFrame({"a": [1, 2, 3], "b": [1.0, 2.0, 3.0]}),  # in order already
        pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="str")}),
        pd.DataFrame({"a": [2, 1], "b": [1 + 2j, 3j]}),
        pd.DataFrame(np.array([[3.0, 1.0], [1.0, 2.0], [2.0, 0.0]]), columns=["a", "b"]),  # one 2-D block
    ],
    ids=["range-index", "text-index", "sorted", "empty", "complex", "from-2d-array"],
)
def test_sort_keeps_index_and_every_column_type(engine, step, df):
    got = engine.run_step(df, step("SORT", COLUMN_LIST=["a"]))
    assert wrangle_module._last_sort_path() == "native"
    pd.testing.assert_frame_equal(got, df.sort_values(["a"], kind="stable"))


@pytest.mark.parametrize(
    "df, by",
    [
        (pd.DataFrame([[2, 1], [1, 2]], columns=["a", "a"]), ["a"]),  # duplicate labels
        (pd.DataFrame({"a": [2, 1]}, index=pd.Index([0, 1], name="a")), ["a"]),  # also an index level
        (pd.DataFrame({"a": pd.array([2, None, 1], dtype="Int64"), "b": [1, 2, 3]}), ["a", "b"]),
        (pd.DataFrame({"a": pd.Categorical(["y", "x"], categories=["y", "x"]), "b": [1, 2]}), ["a"]),
        (pd.DataFrame({"a": pd.Series(["b", 1], dtype=object)}), ["a"]),
    ],
    ids=["duplicate-labels", "index-level", "nullable-ints", "categories", "mixed-objects"],
)
def test_uncovered_frames_sort_as_pandas_sorts_them(engine, step, df, by):
    try:
        want = df.sort_values(by)
    except Exception as e:  # noqa: BLE001 - the step fails the same way
        with pytest.raises(type(e)):
            engine.run_step(df, step("SORT", COLUMN_LIST=by))
        return
    pd.testing.assert_frame_equal(engine.run_step(df, step("SORT", COLUMN_LIST=by)), want)
    # nullable ints are ordered natively on their plain values
    assert wrangle_module._last_sort_path() == ("native" if any(df[b].dtype == "Int64" for b in by) else "sort_values")


def test_frame_subclasses_and_attrs(engine, step):
    df = pd.DataFrame({"a": [2, 1, 3]})
    df.attrs["source"] = "orders"
    got = engine.run_step(df, step("SORT", COLUMN_LIST=["a"], ASCENDING_LIST=[False]))
    assert got["a"].tolist() == [3, 2, 1] and got.attrs == {"source": "orders"}


def tied(n, seed):
    """Keys of the kinds sort_values sorts here, with many ties; `v` tells rows apart."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "o": pd.Series(rng.choice(["b", "a", None], n), dtype=object),
        "cat": pd.Categorical(rng.choice(["q", "p", None], n), categories=["q", "p"]),
        "ni": pd.array(rng.choice([2, 1, None], n), dtype="Int64"),
        "nb": pd.array(rng.choice([True, False, None], n), dtype="boolean"),
        "v": np.arange(n),
    }, index=rng.permutation(n))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("by", ["o", "cat", "ni", "nb"])
@pytest.mark.parametrize("ascending", [None, [True], [False]], ids=["none", "up", "down"])
def test_one_key_left_to_pandas_keeps_ties_in_order(engine, step, seed, by, ascending):
    df = tied(3_000, seed)
    params = {"COLUMN_LIST": [by]} | ({"ASCENDING_LIST": ascending} if ascending else {})
    got = engine.run_step(df, step("SORT", **params))
    # texts held as objects and nullable ints are ordered natively on their plain values
    assert wrangle_module._last_sort_path() == ("native" if by in ("o", "ni") else "sort_values")
    want = df.sort_values([by], ascending=ascending or True, kind="stable")
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize(
    "df, by, ascending",
    [
        (pd.DataFrame({"a": [1, 2, 3, 4]}), ["a"], [False]),
        (pd.DataFrame({"a": [4, 3, 2, 1], "b": ["w", "x", "y", "z"]}), ["a"], None),
        (pd.DataFrame({"a": [1, 9, 2, 9, 3, 9]}), ["a"], None),  # not a range once sorted
        (pd.DataFrame({"a": [2, 1, 4, 3]}, index=pd.RangeIndex(10, 2, -2)), ["a"], None),
        (pd.DataFrame({"a": [2.0, 1.0, 3.0]}), ["a"], None),
    ],
    ids=["reversed", "descending-key", "shuffled", "range-with-step", "float-key"],
)
def test_sorted_range_index_is_pandas_own(engine, step, df, by, ascending):
    params = {"COLUMN_LIST": by} | ({"ASCENDING_LIST": ascending} if ascending else {})
    got = engine.run_step(df, step("SORT", **params))
    want = df.sort_values(by, ascending=ascending or True, kind="stable")
    assert type(got.index) is type(want.index)
    pd.testing.assert_frame_equal(got, want, check_index_type=True)
