"""Sorting, grouping and time sampling."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

ROWS = pd.DataFrame({"A": [2, 1, 2, 1], "B": [1, 5, 3, 4], "Sales": [10.0, 20.0, 30.0, 40.0], "Qty": [1, 2, 3, 4]})


@pytest.mark.parametrize(
    "params,order",
    [
        ({"COLUMN_LIST": ["A", "B"]}, [3, 1, 0, 2]),
        ({"COLUMN_LIST": ["A", "B"], "ASCENDING_LIST": []}, [3, 1, 0, 2]),
        ({"COLUMN_LIST": ["A", "B"], "ASCENDING_LIST": [True, False]}, [1, 3, 2, 0]),
        ({"COLUMN_LIST": ["B"], "ASCENDING_LIST": [False]}, [1, 3, 2, 0]),
    ],
)
def test_sort(engine, step, params, order):
    assert engine.run_step(ROWS, step("SORT", **params)).index.tolist() == order


def test_sort_list_lengths_must_agree(engine, step):
    with pytest.raises(ValueError):
        engine.run_step(ROWS, step("SORT", COLUMN_LIST=["A", "B"], ASCENDING_LIST=[True]))


def test_dask_frames_are_sorted(engine, step, dd, capsys):
    frame = dd.from_pandas(ROWS, npartitions=2)
    result = engine.run_step(frame, step("SORT", COLUMN_LIST=["B"]))
    assert result.compute()["B"].tolist() == [1, 3, 4, 5]
    assert capsys.readouterr().out == ""


def test_dask_sorts_on_several_columns_and_a_refusal_is_an_error(engine, step, dd, rapids, monkeypatch):
    frame = dd.from_pandas(ROWS, npartitions=2)
    result = engine.run_step(frame, step("SORT", COLUMN_LIST=["A", "B"], ASCENDING_LIST=[True, False]))
    assert result.compute()[["A", "B"]].values.tolist() == [[1, 5], [1, 4], [2, 3], [2, 1]]

    def cannot(self, **kw):
        raise NotImplementedError("sorting on several columns is not supported")

    monkeypatch.setattr(rapids[1], "sort_values", cannot)
    with pytest.raises(NotImplementedError):
        engine.run_step(rapids[1](ROWS), step("SORT", COLUMN_LIST=["A", "B"]))


KEYS = {
    # few values each: Dask's own sort would give one partition per value
    "text": ["north", "south", "east"],
    "float": [0.5, -1.0, float("nan"), 2.0],
    "int": [3, 1],
    "date": [pd.Timestamp("2024-03-01"), pd.NaT, pd.Timestamp("2023-12-31")],
    "category": pd.Categorical(["high", "low", "mid"], categories=["low", "mid", "high"]),
}


def key_frame(rows, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: pd.Series(values).take(rng.integers(0, len(values), rows)).reset_index(drop=True)
                          for name, values in KEYS.items()})
    frame["row"] = np.arange(rows)
    return frame


@pytest.mark.parametrize(
    "keys,ascending",
    [(["text"], []), (["text", "float"], [True, False]), (["int", "text", "date"], [False, True, False]),
     (["category", "float"], [True, True]), (["date"], [False])],
)
def test_a_dask_sort_by_few_values_keeps_its_partitions_balanced_in_the_pandas_order(engine, step, dd, keys,
                                                                                     ascending):
    frame = key_frame(3000, 1)
    sort = step("SORT", COLUMN_LIST=keys, ASCENDING_LIST=ascending)
    result = engine.run_step(dd.from_pandas(frame, npartitions=12), sort)
    sizes = result.map_partitions(len).compute().tolist()
    assert sum(sizes) == 3000 and max(sizes) <= 1.25 * 3000 / 12, sizes
    # rows of equal keys in the frame's order, every row with its label
    pd.testing.assert_frame_equal(result.compute(), engine.run_step(frame, sort), check_dtype=False)


def test_a_dask_sort_is_pandas_stable_sort(engine, step, dd):
    """Reference: pandas' stable sort_values of the same rows, whatever the
    partitions and directions."""
    from hypothesis import given, settings
    from hypothesis import strategies as st

    @settings(max_examples=40, deadline=None)
    @given(st.integers(0, 400), st.integers(1, 9), st.lists(st.sampled_from(list(KEYS)), min_size=1, max_size=3,
                                                            unique=True), st.data())
    def check(rows, partitions, keys, data):
        ascending = data.draw(st.lists(st.booleans(), min_size=len(keys), max_size=len(keys)))
        frame = key_frame(rows, rows)
        want = frame.sort_values(keys, ascending=ascending, kind="stable")
        got = engine.run_step(dd.from_pandas(frame, npartitions=partitions),
                              step("SORT", COLUMN_LIST=keys, ASCENDING_LIST=ascending)).compute()
        pd.testing.assert_frame_equal(got, want, check_dtype=False)

    check()


@pytest.mark.parametrize(
    "aggregations,columns",
    [
        ({"Sales": ["sum"]}, ["A", "Sales_sum"]),
        ({"Sales": ["sum", "mean"], "Qty": ["max"]}, ["A", "Sales_sum", "Sales_mean", "Qty_max"]),
        ({"Sales": "sum"}, ["A", "Sales_sum"]),
    ],
    ids=["one", "several", "one-name"],
)
def test_group_by_names_flat_columns(engine, step, aggregations, columns):
    result = engine.run_step(ROWS, step("GROUP_BY", COLUMN_LIST=["A"], GROUP_BY_AGG_DICT=aggregations))
    assert list(result.columns) == columns
    assert result["A"].tolist() == [1, 2] and result["Sales_sum"].tolist() == [60.0, 40.0]
    if "Sales_mean" in columns:
        assert result["Sales_mean"].tolist() == [30.0, 20.0] and result["Qty_max"].tolist() == [4, 3]


def test_group_by_on_dask(engine, step, dd):
    frame = dd.from_pandas(ROWS, npartitions=2)
    result = engine.run_step(frame, step("GROUP_BY", COLUMN_LIST=["A"], GROUP_BY_AGG_DICT={"Qty": ["sum", "max"]}))
    out = result.compute().sort_values("A")
    assert list(out.columns) == ["A", "Qty_sum", "Qty_max"] and out["Qty_sum"].tolist() == [6, 4]


def test_time_sample_keeps_the_date_and_summary_columns(engine, step):
    frame = pd.DataFrame({
        "day": pd.to_datetime(["2024-01-01", "2024-01-01", "2024-01-02", "2024-01-04"]),
        "v": [1, 2, 3, 4],
        "other": ["a", "b", "c", "d"],
    })
    result = engine.run_step(frame, step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="day", TIME_SAMPLE_SUMMARY_COL="v",
                                         TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="D"))
    assert list(result.columns) == ["day", "v"]
    assert result["v"].tolist() == [3, 3, 0, 4]
    assert result["day"].tolist() == list(pd.date_range("2024-01-01", periods=4))


def test_time_sample_needs_a_date_column(engine, step):
    with pytest.raises(TypeError):
        engine.run_step(ROWS, step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="A", TIME_SAMPLE_SUMMARY_COL="B",
                                   TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="D"))


# floats whose sums depend on the order they are added in
ORDERED_FLOATS = [1e16, 1.0, -1e16, 0.1, 3.3, -2.5e-3, float("nan")]


def test_a_group_by_after_a_dask_sort_sums_the_sorted_rows_as_pandas_does(engine, step, dd):
    """Reference: the pandas route's sort then group-by of the same rows, to the
    bit, whatever the partitions (some of only blanks), ties and directions; the
    sorted frame is still pandas' stable sort after the group-by has read it."""
    from hypothesis import given, settings
    from hypothesis import strategies as st

    @settings(max_examples=40, deadline=None)
    @given(st.integers(0, 300), st.integers(1, 9), st.lists(st.sampled_from(list(KEYS)), min_size=1, max_size=2,
                                                            unique=True),
           st.sampled_from(list(KEYS)), st.integers(0, 300), st.data())
    def check(rows, partitions, keys, group, blank_rows, data):
        ascending = data.draw(st.lists(st.booleans(), min_size=len(keys), max_size=len(keys)))
        frame = key_frame(rows, rows + 1)
        rng = np.random.default_rng(rows)
        frame["amount"] = np.array(ORDERED_FLOATS)[rng.integers(0, len(ORDERED_FLOATS), rows)]
        frame.loc[frame.index < blank_rows, "amount"] = np.nan  # the first partitions hold only blanks
        sort = step("SORT", COLUMN_LIST=keys, ASCENDING_LIST=ascending)
        summary = step("GROUP_BY", COLUMN_LIST=[group],
                       GROUP_BY_AGG_DICT={"amount": ["sum", "mean", "first"], "row": ["last"]})
        want = engine.run_step(engine.run_step(frame, sort), summary)
        sorted_frame = engine.run_step(dd.from_pandas(frame, npartitions=partitions), sort)
        got = engine.run_step(sorted_frame, summary)
        pd.testing.assert_frame_equal(got.compute().reset_index(drop=True), want.reset_index(drop=True),
                                      check_exact=True)
        assert dict(got.dtypes) == dict(want.dtypes)
        pd.testing.assert_frame_equal(sorted_frame.compute(), frame.sort_values(keys, ascending=ascending,
                                                                                kind="stable"), check_dtype=False)

    check()


# ---------------------------------------------------------------- a category key

GROUPED_KINDS = {  # values a category key holds, the kind they are held as
    "texts": (["b", "a", "é", "a b"], "object"),
    "ids": ([2**53 + 1, 2**53, -2**63, 2**63 - 1], "Int64"),
    "Decimals": (["19.99", "0.10", "19.990", "12345678901234567891"], "decimals"),
    "floats": ([0.1, 19.99, -2.5, 2.0**53], "float64"),
    "dates": (["2024-07-04 12:00", "2023-01-01", "2024-07-04 13:00"], "datetime64[ns]"),
    "zoned dates": (["2024-07-04 12:00", "2024-10-27 03:30", "2023-01-01"], "datetime64[ns, Europe/Paris]"),
    "truth values": ([True, False], "boolean"),
}


@settings(max_examples=30, deadline=None)
@given(data=st.data(), kind=st.sampled_from(sorted(GROUPED_KINDS)), blank=st.booleans(), unused=st.booleans(),
       ordered=st.booleans())
def test_a_category_key_groups_as_its_values(W, step, data, kind, blank, unused, ordered):
    """GROUP_BY on a category key (its categories in any order, unused ones among them, blanks): each group's key
    and summaries as Python groups the values, and the frame of the same values held as objects gives."""
    from decimal import Decimal

    choices, dtype = GROUPED_KINDS[kind]
    picks = data.draw(st.lists(st.sampled_from(range(len(choices))), min_size=1, max_size=12))
    values = [choices[p] for p in picks] + ([None] if blank else [])
    plain = pd.Series(values, dtype=object)
    if dtype == "decimals":
        plain = plain.map(lambda v: None if v is None else Decimal(v))
    elif dtype != "object":
        plain = plain.astype(dtype)
    held = pd.Series(plain.dropna().unique()).sample(frac=1, random_state=data.draw(st.integers(0, 9)))
    categories = list(held)
    if unused and len(categories) > 1:  # a category no row holds
        plain = plain.where(plain != categories[-1]) if dtype == "decimals" else plain.mask(plain == categories[-1])
    frame = pd.DataFrame({"x": plain.astype(pd.CategoricalDtype(categories, ordered=ordered)),
                          "q": range(1, len(plain) + 1)})
    group_by = step("GROUP_BY", COLUMN_LIST=["x"], GROUP_BY_AGG_DICT={"q": ["sum"]})
    engine = W()
    got = engine.run_step(frame, group_by)
    want = engine.run_step(frame.assign(x=frame["x"].astype(object)), group_by)  # the values, the kind they tell
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    sums = {}
    for v, q in zip(frame["x"].astype(object), frame["q"]):
        key = None if pd.isna(v) else v
        sums[key] = sums.get(key, 0) + q
    assert {None if pd.isna(k) else k: s for k, s in zip(got["x"].astype(object), got["q_sum"])} == sums


# ---------------------------------------------------------------- exact summaries against Python's int and decimal

def _huge_column(kind, values):
    import pyarrow as pa

    if kind == "arrow uint64":
        return pd.Series(pd.array(values, dtype=pd.ArrowDtype(pa.uint64())))
    if kind == "arrow dictionary":
        return pd.Series(pa.array(values, type=pa.uint64()).dictionary_encode(),
                         dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.uint64())))
    if kind == "uint64":  # (holds no blank)
        return pd.Series([0 if v is None else v for v in values], dtype="uint64")
    column = pd.Series(values, dtype=object if kind in ("object", "category") else kind)
    return column.astype("category") if kind == "category" else column


@settings(max_examples=40, deadline=None, derandomize=True)
@given(data=st.data(), kind=st.sampled_from(["object", "UInt64", "arrow uint64", "category", "arrow dictionary"]),
       agg=st.sampled_from(["min", "max", "first", "last"]), route=st.sampled_from(["GROUP_BY", "TIME_SAMPLE"]))
def test_least_and_greatest_ids_in_the_uint64_range_are_exact_beside_a_group_of_blanks(step, data, kind, agg, route):
    """Reference: Python's min and max of each group's ints, and the first
    and last of them; a group of blanks only has none."""
    from korvantacore.wrangle import WrangleC

    engine = WrangleC()
    ids = st.one_of(st.integers(2**63, 2**64 - 1), st.sampled_from([2**64 - 1, 2**63, 2**63 + 1, 0]))
    values = data.draw(st.lists(ids, min_size=0, max_size=3)) + [data.draw(st.integers(2**63, 2**64 - 1))]
    blanks = data.draw(st.integers(1, 3))
    rows = values + [None] * blanks
    groups = ["a"] * len(values) + ["b"] * blanks
    frame = pd.DataFrame({"g": groups, "x": _huge_column(kind, rows),
                          "when": pd.to_datetime(["2024-01-01"] * len(values) + ["2024-01-03"] * blanks)})
    if route == "GROUP_BY":
        got = engine.run_step(frame, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [agg]}))
        got = list(got[got.columns[-1]])
    else:
        got = list(engine.run_step(frame, step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x",
                                                TIME_SAMPLE_AGG_METHOD=agg, TIME_SAMPLE_FREQUENCY="1D"))["x"])
        got = [got[0], got[-1]]  # the day between holds no row
    want = {"min": min, "max": max, "first": lambda v: v[0], "last": lambda v: v[-1]}[agg](values)
    # (a result within 2**53 beside a blank is the view's float64, which holds it)
    assert int(got[0]) == want and (isinstance(got[0], (int, np.integer)) or want <= 2**53), got
    assert pd.isna(got[1]), got


@settings(max_examples=80, deadline=None, derandomize=True)
@given(data=st.data(), kind=st.sampled_from(["uint64", "UInt64", "arrow uint64", "object", "category", "arrow dictionary"]),
       route=st.sampled_from(["GROUP_BY", "GROUP_BY by category", "TIME_SAMPLE", "GROUP_BY on Dask"]))
def test_sums_and_means_of_ids_in_the_uint64_range_are_exact(step, dd, data, kind, route):
    """Reference: Python's sum of each group's ints and their exact quotient
    (a Fraction), written as the float nearest it or in decimal digits to
    half a unit of the last, as the route writes means; a group (or a day) of blanks
    only sums to 0 and has no mean. Natively as without, kinds included; on
    Dask in 1 to 7 partitions (some of blanks only) as the pandas route; by
    keys the native summary reads in place and by ones it does not."""
    from decimal import Decimal
    from fractions import Fraction

    import dask
    from dask_sweep import cut, cuts_of
    from native_paths import formulas_native

    from korvantacore.wrangle import WrangleC

    ids = st.one_of(st.integers(2**63, 2**64 - 1), st.sampled_from([2**64 - 1, 2**63, 2**63 - 1, 0]),
                    st.integers(0, 2**63 - 1))
    rows = data.draw(st.lists(st.tuples(st.integers(0, 3), ids), min_size=1, max_size=30))
    rows.append((0, data.draw(st.integers(2**63, 2**64 - 1))))  # (a value the int64 view can't hold)
    if kind != "uint64":
        rows += [(g, None) for g in data.draw(st.lists(st.integers(0, 4), max_size=4))]  # group 4: blanks only
    frame = pd.DataFrame({"g": [g for g, _ in rows], "x": _huge_column(kind, [v for _, v in rows]),
                          "when": pd.Timestamp("2024-01-01") + pd.to_timedelta([g for g, _ in rows], unit="D")})
    if route == "GROUP_BY by category":
        frame["g"] = frame["g"].astype("category")

    def run(agg, native=True):
        if route == "TIME_SAMPLE":
            s = step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x", TIME_SAMPLE_AGG_METHOD=agg,
                     TIME_SAMPLE_FREQUENCY="1D")
        else:
            s = step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [agg]})
        with formulas_native(native):
            return WrangleC().run_step(frame.copy(), s)

    for agg in ("sum", "mean"):
        got = run(agg)
        if route == "GROUP_BY on Dask":
            s = step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [agg]})
            with dask.config.set({"dataframe.convert-string": False}):  # the Dask frame holds the pandas kinds
                lazy = WrangleC().run_step(cut(frame, data.draw(cuts_of(len(frame)))), s)
                pd.testing.assert_frame_equal(lazy.compute().reset_index(drop=True), got, check_exact=True)
        else:
            pd.testing.assert_frame_equal(got, run(agg, native=False), check_exact=True)
        keys = got["when" if route == "TIME_SAMPLE" else "g"]
        for key, result in zip(keys, got[got.columns[-1]]):
            g = (key - pd.Timestamp("2024-01-01")).days if route == "TIME_SAMPLE" else key
            values = [v for k, v in rows if k == g and v is not None]
            if agg == "sum":
                assert isinstance(result, (int, np.integer)) and int(result) == sum(values), (g, result)
            elif not values:
                assert pd.isna(result), (g, result)
            elif isinstance(result, Decimal):
                exact = Fraction(sum(values), len(values))
                assert abs(Fraction(result) - exact) <= Fraction(10) ** result.as_tuple().exponent / 2, (result, exact)
            elif isinstance(result, float):  # the float nearest the quotient
                assert result == float(Fraction(sum(values), len(values))), (g, result)
            else:  # a whole quotient, as the int it is
                assert Fraction(result) == Fraction(sum(values), len(values)), (g, result)


@settings(max_examples=30, deadline=None, derandomize=True)
@given(digits=st.lists(st.integers(-(10**38) + 1, 10**38 - 1), min_size=2, max_size=5), places=st.integers(0, 6))
def test_a_time_sample_sums_long_decimals_with_every_digit(step, digits, places):
    """Reference: Python's decimal total of the Decimals written, in a context
    that holds every digit."""
    import decimal
    from decimal import Decimal

    from korvantacore.wrangle import WrangleC

    engine = WrangleC()
    values = [Decimal(d).scaleb(-places) for d in digits]
    frame = pd.DataFrame({"when": pd.to_datetime(["2024-01-01"] * len(values)), "x": pd.Series(values, dtype=object)})
    got = engine.run_step(frame, step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x",
                                      TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="1D"))["x"]
    with decimal.localcontext(decimal.Context(prec=100)):
        want = sum(values, Decimal(0))
    assert list(got) == [want], (list(got), want)
