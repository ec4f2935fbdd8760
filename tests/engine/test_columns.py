"""Column steps: rename, delete, type change, split, one-hot and categorical codes."""
import sys
import warnings

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def people():
    return pd.DataFrame({"Name": ["a,b,c", "d,e", "f"], "Age": [30, 40, 50], "Born": ["2000-01-02", "x", None]})


# ---------------------------------------------------------------- rename and delete


@pytest.mark.parametrize(
    "step_type,params,columns",
    [
        ("RENAME_COLUMN", {"FROM_COLUMN_NAME": "Age", "TO_COLUMN_NAME": "Years"}, ["Name", "Years", "Born"]),
        ("RENAME_COLUMNS", {"COLUMNS_DICT": {"Age": "A", "Born": "B"}}, ["Name", "A", "B"]),
        ("RENAME_COLUMNS", {"COLUMNS_DICT": {}}, ["Name", "Age", "Born"]),
        ("DELETE_COLUMNS", {"COLUMN_LIST": ["Age", "Born"]}, ["Name"]),
        ("DELETE_COLUMNS", {"COLUMN_LIST": []}, ["Name", "Age", "Born"]),
    ],
)
def test_rename_and_delete_return_a_new_frame(engine, step, people, step_type, params, columns):
    result = engine.run_step(people, step(step_type, **params))
    assert list(result.columns) == columns
    assert result is not people and list(people.columns) == ["Name", "Age", "Born"]


def test_rename_and_delete_on_dask(engine, step, people, dd):
    frame = dd.from_pandas(people, npartitions=2)
    renamed = engine.run_step(frame, step("RENAME_COLUMN", FROM_COLUMN_NAME="Age", TO_COLUMN_NAME="Years"))
    deleted = engine.run_step(renamed, step("DELETE_COLUMNS", COLUMN_LIST=["Born"]))
    assert deleted.compute().to_dict("list") == {"Name": ["a,b,c", "d,e", "f"], "Years": [30, 40, 50]}


def test_deleting_an_unknown_column_is_the_library_error(engine, step, people):
    with pytest.raises(KeyError):
        engine.run_step(people, step("DELETE_COLUMNS", COLUMN_LIST=["nope"]))


def wide_frame(columns=40, rows=6):
    rng = np.random.default_rng(5)
    data = {}
    for i in range(columns):
        kind = i % 4
        data[f"c{i}"] = (rng.random(rows) if kind < 2 else rng.integers(0, 9, rows) if kind == 2
                         else pd.array(rng.choice(["x", "y"], rows), dtype="str"))
    return pd.DataFrame(data)


def repeated_labels():
    df = wide_frame(6)
    df.columns = ["a", "b", "a", "c", "b", "d"]
    return df


def added_columns():
    """Columns added one at a time, as formulas add them: each a block of its own."""
    df = wide_frame(8)
    df["n1"] = df["c0"] * 2
    df["t1"] = df["c3"] + "z"
    df["n2"] = df["c2"] + 1
    return df


def one_block_each():
    """Every column a block of its own, as a load and its steps leave them, with named axes and attributes."""
    df = pd.DataFrame(index=pd.Index([3, 3, 1, 0, 2, 2], name="row"))
    df["f"] = np.linspace(0, 1, 6)
    df["t"] = pd.array(list("abcdef"), dtype="str")
    df["n"] = np.arange(6)
    df["d"] = pd.date_range("2024-01-01", periods=6, freq="D")
    df["u"] = pd.array(list("uvwxyz"), dtype="str")
    df.columns.name = "field"
    df.attrs["source"] = "orders"
    return df


def named_axes():
    df = wide_frame(8)
    df.index = pd.Index([3, 3, 1, 0, 2, 2], name="row")
    df.columns.name = "field"
    df.attrs["source"] = "orders"
    return df


def object_labels():
    df = wide_frame(5)
    df.columns = pd.Index(list(df.columns), dtype=object)
    return df


def mixed_labels():
    df = wide_frame(4)
    df.columns = ["c0", 1, "c2", 3]
    return df


@pytest.mark.parametrize(
    "make,old,new",
    [
        (wide_frame, "c3", "renamed"),
        (wide_frame, "c3", "c3"),  # to itself
        (added_columns, "t1", "t2"),
        (named_axes, "c1", "one"),  # the columns' name, the row labels and the attributes stay
        (repeated_labels, "c", "e"),  # labels repeated already are not held against it
        (object_labels, "c1", "x"),
        (mixed_labels, 1, "one"),
        (mixed_labels, "c2", 2),
        (wide_frame, "c1", 5),
    ],
)
def test_rename_gives_what_pandas_rename_gives(engine, step, make, old, new):
    df = make()
    got = engine.run_step(df, step("RENAME_COLUMN", FROM_COLUMN_NAME=old, TO_COLUMN_NAME=new))
    expected = df.rename(columns={old: new})
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    pd.testing.assert_index_equal(got.columns, expected.columns, exact=True)
    assert got.attrs == expected.attrs and got.columns.name == expected.columns.name
    assert list(df.columns) == list(make().columns)  # the frame itself is left as it was


@pytest.mark.parametrize("make,old,new", [(wide_frame, "c1", "c2"), (added_columns, "n1", "t1"),
                                          (repeated_labels, "c", "d"), (repeated_labels, "a", "z")])
def test_a_rename_to_a_label_the_frame_has_is_refused(engine, step, make, old, new):
    with pytest.raises(ValueError, match=f"Renaming would give more than one column named '{new}'"):
        engine.run_step(make(), step("RENAME_COLUMN", FROM_COLUMN_NAME=old, TO_COLUMN_NAME=new))


@pytest.mark.parametrize(
    "make,labels",
    [(wide_frame, ["c2"]), (wide_frame, [f"c{i}" for i in range(0, 40, 2)]), (wide_frame, ["c0", "c39"]),
     (wide_frame, [f"c{i}" for i in range(40)]), (wide_frame, ["c5", "c5"]), (repeated_labels, ["a"]),
     (repeated_labels, ["b", "d"]), (named_axes, ["c3", "c4"]), (added_columns, ["t1"]),
     (added_columns, ["n1", "c7", "n2"]), (added_columns, ["c3", "n1", "c4"]), (added_columns, []),
     (one_block_each, ["t"]), (one_block_each, ["f", "d", "u"]), (one_block_each, ["n", "n"]),
     (one_block_each, ["f", "t", "n", "d", "u"])],
    ids=["one", "every-other", "ends", "all", "twice", "repeated-label", "repeated-labels", "named-axes",
         "text-alone", "columns-alone", "alone-and-in-a-block", "none", "blocks-of-one", "blocks-of-one-several",
         "blocks-of-one-twice", "blocks-of-one-all"],
)
def test_delete_gives_pandas_drop_in_few_blocks(engine, step, make, labels):
    df = make()
    before = df.copy()
    result = engine.run_step(df, step("DELETE_COLUMNS", COLUMN_LIST=labels))
    pd.testing.assert_frame_equal(result, df.drop(columns=labels))
    assert result.attrs == df.attrs
    # each deleted column cuts each block in two at most, and a step leaves few in all
    arrays = [sum(not b.is_extension for b in f._mgr.blocks) for f in (df, result)]
    assert arrays[1] <= min(32, arrays[0] * (len(set(labels)) + 1))
    if len(result.columns):
        result.iloc[0, 0] = result.iloc[1, 0]
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("labels", [["t1"], ["n1", "c7", "n2"], ["c2", "c3"], ["c4", "c5", "c6", "c7"]])
def test_delete_keeps_every_block_whole_where_no_column_between_is_left(engine, step, labels):
    df = added_columns()

    def together(frame):
        return sorted(sorted(frame.columns[b.mgr_locs.as_array]) for b in frame._mgr.blocks if len(b.mgr_locs) > 1)

    result = engine.run_step(df, step("DELETE_COLUMNS", COLUMN_LIST=labels))
    pd.testing.assert_frame_equal(result, df.drop(columns=labels))
    left = [[c for c in group if c not in labels] for group in together(df)]
    assert together(result) == sorted(group for group in left if len(group) > 1)


def test_a_replay_of_many_steps_leaves_no_fragmented_frame(engine, step):
    df = wide_frame(60)
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        for i in range(130):
            df = engine.run_step(df, step("RUN_FORMULA", NEW_COLUMN_NAME=f"f{i}", FORMULA_EXPRESSION=f"col[c0] + {i}"))
            if i % 3 == 0:
                df = engine.run_step(df, step("DELETE_COLUMNS", COLUMN_LIST=[f"f{i}"]))
            if i % 5 == 1 and i < 60:  # a type change returns its own frame, merged or not
                changed = engine.run_step(df, step("CHANGE_COLUMN_TYPE", COLUMN_NAME=f"c{i}", COLUMN_TYPE="Text"))
                assert changed is df
        df = engine.run_step(df, step("RUN_FILTER", FILTER_EXPRESSION="c0 > 0.3"))
    assert sum(not block.is_extension for block in df._mgr.blocks) <= 32
    assert list(df["f128"]) == list(df["c0"] + 128)


# ---------------------------------------------------------------- type change


def change(engine, step, frame, column, type_name):
    return engine.run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE=type_name))


@pytest.mark.parametrize(
    "names,column,check",
    [
        (("Text", "String"), "Age", lambda s: s.tolist() == ["30", "40", "50"]),
        (("Decimal", "Double"), "Age", lambda s: s.dtype == np.float64 or s.dtype.kind in "iu"),
        (("Date Time", "DateTime"), "Born",
         lambda s: s.dtype.kind == "M" and s[0] == pd.Timestamp("2000-01-02") and s[1:].isna().all()),
        (("Integer",), "Age", lambda s: s.dtype == np.int64),
    ],
)
def test_type_names_and_their_aliases(engine, step, people, names, column, check):
    for name in names:
        frame = people.copy()
        result = change(engine, step, frame, column, name)
        assert result is frame
        assert check(result[column]), name


@pytest.mark.parametrize("type_name", ["Decimal", "Double"])
@pytest.mark.parametrize(
    "values,dtype,kind",
    [
        ([-2**63, -2**63 + 1, -1, 0, 2**53 + 1, 2**63 - 1], "int64", "int64"),
        ([-2**63, None, 2**63 - 1, 2**53 + 1], "Int64", "Int64"),
        ([None, None], "Int64", "float64"),  # only blanks
        ([-128, 0, 127], "int8", "int64"),
        ([-2**15, 2**15 - 1], "int16", "int64"),
        ([-2**31, 2**31 - 1], "int32", "int64"),
        ([0, 255], "uint8", "int64"),
        ([0, 2**32 - 1], "uint32", "int64"),
        ([0, 2**63, 2**64 - 1], "uint64", "object"),
        ([2**64 - 1, None, 2**63], "UInt64", "object"),
        ([-128, None, 127], "Int8", "float64"),
        ([1.5, None, -0.0], "float64", "float64"),
        ([1.5, 2.25], "float32", "float64"),
        ([1.5, None], "Float64", "float64"),
        ([-2**63, None, 2**63 - 1], "int64[pyarrow]", "Int64"),
        ([2**63 - 1, 5, 2**63 - 1], "category", "int64"),
    ],
)
def test_numbers_changed_to_decimal_keep_every_value(engine, step, values, dtype, kind, type_name):
    """Reference: the numbers as written; blanks beside narrow nullable ints read as float64, as the view reads them."""
    frame = pd.DataFrame({"n": pd.Series(values, dtype=dtype), "k": range(len(values))})
    given = frame["n"]
    kept = given.copy()
    out = change(engine, step, frame, "n", type_name)["n"]
    got = [None if pd.isna(v) else v for v in out.tolist()]
    assert got == values and str(out.dtype) == kind, got
    if not kind.startswith("float"):  # a whole number stays an int, never a float that rounds past 2**53
        assert all(type(g) is type(w) for g, w in zip(got, values) if w is not None), got
    # the column given stays its own: a later write into the result leaves it alone
    frame.loc[0, "n"] = 7
    assert given.equals(kept)


def test_texts_held_as_objects_become_the_text_kind_as_pandas_makes_it(engine, step):
    """Reference: pandas' astype("str") of the same objects (blanks None or
    NaN, texts past ASCII and past the first plane, an index of its own)."""
    from hypothesis import given, settings
    from hypothesis import strategies as st

    texts = st.text(st.characters(exclude_categories=["Cs"]), max_size=8)

    @settings(max_examples=80, deadline=None)
    @given(st.lists(st.one_of(st.none(), st.just(float("nan")), texts, texts), min_size=1, max_size=30),
           st.integers(-3, 3))
    def check(values, start):
        column = pd.Series(values, dtype=object, index=range(start, start + 2 * len(values), 2), name="c")
        want = column.astype("str")
        got = change(engine, step, pd.DataFrame({"c": column}), "c", "Text")["c"]
        assert got.dtype == want.dtype and got.equals(want) and got.index.equals(want.index), (values, got.tolist())

    check()


def test_failed_conversions_leave_the_frame_as_it_was(engine, step, people):
    with pytest.raises(ValueError):
        change(engine, step, people, "Born", "Decimal")
    holes = pd.DataFrame({"n": [1.0, None]})
    with pytest.raises((ValueError, TypeError)):
        change(engine, step, holes, "n", "Integer")
    assert holes["n"].dtype == np.float64 and people["Born"].tolist()[:2] == ["2000-01-02", "x"]


def test_unknown_type_and_engine(engine, step, people, W, monkeypatch):
    with pytest.raises(AttributeError, match=r"^Unknown data type integer \(the types: Text, Integer, Decimal, DateTime, Boolean\)$"):
        change(engine, step, people, "Age", "integer")
    from korvantacore.base_terms import KVTEng

    monkeypatch.setattr(W, "get_eng", staticmethod(lambda df: KVTEng.AUTO))
    with pytest.raises(AttributeError, match=r"^Unsupported engine type AUTO$"):
        change(engine, step, people, "Age", "nonsense")


@pytest.mark.parametrize(
    "values,expected,dtype",
    [
        (["True", "False", "0", "1", " yes ", "NO", "f"], [True, False, False, True, True, False, False], "bool"),
        (["true", None, "false"], [True, pd.NA, False], "boolean"),
        (["yes", "no", "TRUE", "false", "1", "0", "", None, "maybe"],
         [True, False, True, False, True, False, pd.NA, pd.NA, pd.NA], "boolean"),
        (["On", " off", "T", "N", "y"], [True, False, True, False, True], "bool"),
        (pd.array(["true", pd.NA, "x"], dtype="string"), [True, pd.NA, pd.NA], "boolean"),
        ([0, 1, 2], [False, True, True], "bool"),
        ([0.0, 2.5, None], [False, True, pd.NA], "boolean"),
        (pd.array([1, None, 0], dtype="Int64"), [True, pd.NA, False], "boolean"),
        ([True, None, False], [True, pd.NA, False], "boolean"),
    ],
    ids=["words", "missing", "unread-and-empty-are-blank", "on-off", "string-dtype", "numbers", "float-blank",
         "nullable-int", "objects"],
)
def test_boolean_reads_true_and_false_words(engine, step, values, expected, dtype):
    frame = pd.DataFrame({"flag": values})
    result = change(engine, step, frame, "flag", "Boolean")["flag"]
    assert result.tolist() == expected and str(result.dtype) == dtype


def test_type_change_on_dask(engine, step, people, dd):
    frame = dd.from_pandas(people, npartitions=2)
    frame = change(engine, step, frame, "Born", "Date Time")
    frame = change(engine, step, frame, "Age", "Decimal")
    frame = change(engine, step, frame, "Name", "Boolean")  # "f" is a word, the others are not
    out = frame.compute()
    assert out["Born"].dtype.kind == "M" and out["Born"].isna().tolist() == [False, True, True]
    assert out["Age"].tolist() == [30, 40, 50] and out["Name"].tolist() == [pd.NA, pd.NA, False]


MIXED = ["03/22/2022", "2022-04-01", "2022-04-02 10:30", "13/01/2022", "April 5, 2022", "nope", None, "12"]


@pytest.mark.parametrize(
    "values,expected",
    [
        # a tie (four values each way) keeps the first value's month-first order: 13/01 stays blank
        (MIXED, ["2022-03-22", "2022-04-01", "2022-04-02 10:30", None, "2022-04-05", None, None, None]),
        (["7.3.2024", "31.12.2024", "1.2.2024"], ["2024-03-07", "2024-12-31", "2024-02-01"]),
        (["13/01/2024", "05/03/2024", "05/03/2024 10:00"], ["2024-01-13", "2024-03-05", "2024-03-05 10:00"]),
        # month first reads more; the day-first 25.12 is never read month first's way round
        (["05/03/2024", "12/31/2024", "25/12/2024", "02/28/2024"], ["2024-05-03", "2024-12-31", None, "2024-02-28"]),
        # texts with no format of their own (two-digit years) keep the column's order too
        (["1.2.24", "13.1.24", "5.6.24", "x"], ["2024-02-01", "2024-01-13", "2024-06-05", None]),
        (["2.1.24", "1.13.24", "12.30.24"], ["2024-02-01", "2024-01-13", "2024-12-30"]),
        # day first read from the first value: the ambiguous 01/02 keeps that reading
        (["13/01/2022", "01/02/2022", "2022-04-01"], ["2022-01-13", "2022-02-01", "2022-04-01"]),
        # one format throughout: nothing is read again
        (["01/02/2022", "03/04/2022"], ["2022-01-02", "2022-03-04"]),
        # year-first texts are year, month, day whatever their clock
        (["25/11/2008", "2005-11-10 12:24 AM"], ["2008-11-25", "2005-11-10 00:24"]),
        (["25/12/2024", "2024-03-20 10:00 PM"], ["2024-12-25", "2024-03-20 22:00"]),
        # a tie goes to the first text that is not blank: 13/01 is day first
        (["", "13/01/2022", "02/13/2022"], [None, "2022-01-13", None]),
        ([" ", "13/01/2022 10:00 PM", "02/13/2022"], [None, "2022-01-13 22:00", None]),
        # 12-hour clocks in any case, with or without dots and a space; 12 am is 00; an hour past 12 is unreadable
        (["14.5.2002 2:31 pm", "7.6.1974 12:06 pm", "7.8.2022 2:06 pm"],
         ["2002-05-14 14:31", "1974-06-07 12:06", "2022-08-07 14:06"]),
        (["14.2.2018 7:44 am", "4.1.2037 12:52 am"], ["2018-02-14 07:44", "2037-01-04 00:52"]),
        (["19.07.2026 6:03 p.m.", "20.07.2026 12:00 p.m.", "21.07.2026 12:58 a.m."],
         ["2026-07-19 18:03", "2026-07-20 12:00", "2026-07-21 00:58"]),
        (["19.07.2026 6:03P.M.", "20.07.2026 12:00 A.M.", "21.07.2026 9 AM", "22.07.2026 9:15:30.25PM", "1.8.2026 1 Pm"],
         ["2026-07-19 18:03", "2026-07-20 00:00", "2026-07-21 09:00", "2026-07-22 21:15:30.25", "2026-08-01 13:00"]),
        (["1982/10/24 12:58 a.m.", "1982/10/25 1:05 p.m."], ["1982-10-24 00:58", "1982-10-25 13:05"]),
        (["13.8.2022 2:06 pm", "7.8.2022 14:06 pm", "8.8.2022 0:30 am"], ["2022-08-13 14:06", None, "2022-08-08 00:30"]),
        # fractions of a second, two-digit years and zones keep the column's one order
        (["19.04.13 21:49:16.646617", "07.03.25 23:28:39.224658"],
         ["2013-04-19 21:49:16.646617", "2025-03-07 23:28:39.224658"]),
        (["04.19.13 21:49:16.5", "07.03.25 23:28:39.25", "12.30.25 10:00:00.5"],
         ["2013-04-19 21:49:16.5", "2025-07-03 23:28:39.25", "2025-12-30 10:00:00.5"]),
        (["19.04.13 21:49 +02:00", "07.03.25 11:28 pm +02:00"], ["2013-04-19 21:49+02:00", "2025-03-07 23:28+02:00"]),
        # a far date, or a text the parser reads as a time of year 1, beside zoned day-first dates: naive, it
        # is blank alone; the zoned dates keep the column's order and their zone
        *[(["02.01.1973 07:52 +02:00", "26.10.2013 20:53 +02:00", odd], ["1973-01-02 07:52+02:00",
                                                                         "2013-10-26 20:53+02:00", None])
          for odd in ("9999-12-31", "31.12.9999", "0001-01-01", "1500-01-01", "9-5", "1.5pm")],
        # nor does the odd value have a say in the order, a tie's included
        (["31.12.9999", "11-02-2010 07:52 +02:00", "04-03-2009 07:52 +02:00", "03-25-2000 07:52 +02:00"],
         [None, "2010-11-02 07:52+02:00", "2009-04-03 07:52+02:00", "2000-03-25 07:52+02:00"]),
        (["31.12.9999", "11-02-2010 07:52 +02:00", "04-03-2009 07:52 +02:00"],
         [None, "2010-11-02 07:52+02:00", "2009-04-03 07:52+02:00"]),
        # far dates in a naive column are dates; times of no year are not
        (["02.01.1973 07:52", "26.10.2013 20:53", "31.12.9999", "0001-01-01", "9-5", "1.5pm"],
         ["1973-01-02 07:52", "2013-10-26 20:53", "9999-12-31", "0001-01-01", None, None]),
        # beside nanoseconds a date past 2262 is blank alone
        (["02.01.1973 07:52:00.123456789 +02:00", "26.10.2013 20:53 +02:00", "31.12.9999 10:00 +02:00"],
         ["1973-01-02 07:52:00.123456789+02:00", "2013-10-26 20:53+02:00", None]),
        (["02.01.1973 07:52:00.123456789", "26.10.2013 20:53:00.5", "31.12.9999"],
         ["1973-01-02 07:52:00.123456789", "2013-10-26 20:53:00.5", None]),
        # ... also where the first text has no fraction and the library reads the far date in its own unit
        (["2024-03-06 09:00:00", "2024-03-05 14:30:00.123456789", "2024-03-07 09:00:00.25", "2024-03-07 09:00:00.123",
          "2024-03-07 09:00:00.123456", "9999-12-31 00:00:00"],
         ["2024-03-06 09:00:00", "2024-03-05 14:30:00.123456789", "2024-03-07 09:00:00.25", "2024-03-07 09:00:00.123",
          "2024-03-07 09:00:00.123456", None]),
        (["2024-03-06T09:00:00Z", "2024-03-05T14:30:00.123456789Z", "1500-01-01T00:00:00Z"],
         ["2024-03-06 09:00:00+00:00", "2024-03-05 14:30:00.123456789+00:00", None]),
        # a zone across a daylight saving change: the instants, in UTC
        (["2024-01-15 10:00:00-05:00", "2024-07-15 10:00:00-04:00"], ["2024-01-15 15:00+00:00", "2024-07-15 14:00+00:00"]),
        (["15.01.2024 10:00 -05:00", "15.07.2024 10:00 -04:00", "13.03.2024 09:30 -04:00"],
         ["2024-01-15 15:00+00:00", "2024-07-15 14:00+00:00", "2024-03-13 13:30+00:00"]),
        # a stray text that reads as a zoned time is blank alone
        *[(["03/06/2015", stray, "1977-04-09"], ["2015-03-06", None, "1977-04-09"])
          for stray in ("8am-5pm", "8:00am-5:00pm", "10:00-05:00")],
        (["13/06/2015 08:00", "8am-5pm", "01/02/2015 10:00"], ["2015-06-13 08:00", None, "2015-02-01 10:00"]),
        (["01.02.2015 10:00", "8am-5pm", "13.06.2015 11:00"], ["2015-02-01 10:00", None, "2015-06-13 11:00"]),
        # zoned beside naive: the kind more texts are written in is kept, the zoned one on a tie, whichever
        # comes first; a placeholder on most rows is still one text
        (["2015-01-02 10:00 +02:00", "2015-01-03 10:00", "2015-01-04 10:00"], [None, "2015-01-03 10:00",
                                                                               "2015-01-04 10:00"]),
        (["2015-01-03 10:00", "2015-01-02 10:00 +02:00", "2015-01-04 10:00 +02:00"],
         [None, "2015-01-02 10:00+02:00", "2015-01-04 10:00+02:00"]),
        (["2015-01-02 10:00 +02:00", "2015-01-03 10:00"], ["2015-01-02 10:00+02:00", None]),
        (["2015-01-03 10:00", "2015-01-02 10:00 +02:00"], [None, "2015-01-02 10:00+02:00"]),
        (["03.01.2015 10:00", "13.01.2015 10:00", "02.01.2015 10:00 +02:00", "25.01.2015 10:00 +02:00"],
         [None, None, "2015-01-02 10:00+02:00", "2015-01-25 10:00+02:00"]),
        (["2013-10-26 20:53 +02:00", "9999-12-31", "9999-12-31", "9999-12-31", "2014-01-02 10:00 +02:00"],
         ["2013-10-26 20:53+02:00", None, None, None, "2014-01-02 10:00+02:00"]),
    ],
    ids=["mixed", "dots", "slashes-with-time", "month-first-wins", "two-digit-years", "two-digit-month-first",
         "day-first", "uniform", "year-first-12h", "year-first-12h-pm", "tie-after-empty", "tie-after-space",
         "12h-lower", "12h-12-am", "12h-dotted", "12h-upper-bare-hour-fraction", "12h-year-first-dotted",
         "12h-hour-past-12", "fractions-two-digit-years", "fractions-month-first", "zone",
         "zoned-far-iso", "zoned-far-dotted", "zoned-year-one", "zoned-1500", "zoned-time-9-5", "zoned-time-1.5pm",
         "odd-value-no-say", "odd-value-no-say-in-a-tie",
         "naive-far-dates", "far-beside-nanoseconds-zoned", "far-beside-nanoseconds", "far-beside-nanoseconds-later",
         "zoned-far-beside-nanoseconds-later", "offsets-across-dst", "offsets-across-dst-day-first", "stray-8am-5pm", "stray-8:00am-5:00pm", "stray-10:00-05:00", "stray-day-first",
         "stray-naive-times", "naive-majority", "zoned-majority", "tie-zoned-first", "tie-naive-first",
         "tie-day-first", "placeholder-on-most-rows"],
)
@pytest.mark.parametrize("on_dask", [False, True], ids=["pandas", "dask"])
# Dask reads lazily: the library's own warning comes when the result is computed
@pytest.mark.filterwarnings("ignore:Could not infer format", "ignore:Parsing dates in")
def test_a_date_column_has_one_day_month_order(engine, step, dd, values, expected, on_dask):
    frame = pd.DataFrame({"when": values})
    if on_dask:  # each partition would infer a format of its own
        frame = dd.from_pandas(frame, npartitions=2)
    out = change(engine, step, frame, "when", "DateTime")["when"]
    declared = out.dtype
    out = out.compute() if on_dask else out
    assert out.tolist() == [pd.NaT if e is None else pd.Timestamp(e) for e in expected]
    assert out.dtype == declared  # a Dask result declares the kind it computes
    zoned = [pd.Timestamp(e).tz is not None for e in expected if e is not None]
    assert getattr(out.dtype, "tz", None) is None if not any(zoned) else all(zoned) and out.dtype.tz is not None


ARROW_DICTIONARY = "dictionary<values=string, indices=int32>[pyarrow]"


@pytest.mark.parametrize("values,expected", [
    (["02.01.1973 07:52 +02:00", "9999-12-31", "26.10.2013 20:53 +02:00", None],
     ["1973-01-02 07:52+02:00", None, "2013-10-26 20:53+02:00", None]),
    (["03/06/2015", "8am-5pm", "1977-04-09", "03/06/2015"], ["2015-03-06", None, "1977-04-09", "2015-03-06"]),
    (["2015-01-03 10:00", "2015-01-02 10:00 +02:00", None, "2015-01-04 10:00"],
     ["2015-01-03 10:00", None, None, "2015-01-04 10:00"]),
], ids=["zoned-far", "stray", "naive-majority"])
@pytest.mark.parametrize("dtype", [object, "string", "category", ARROW_DICTIONARY])
@pytest.mark.parametrize("on_dask", [False, True], ids=["pandas", "dask"])
def test_odd_values_are_blank_alone_in_every_column_kind(engine, step, dd, values, expected, dtype, on_dask):
    if dtype == ARROW_DICTIONARY:
        import pyarrow as pa

        dtype = pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))
    frame = pd.DataFrame({"when": pd.Series(values, dtype=dtype)})
    if on_dask:  # a text repeated in both partitions
        frame = dd.from_pandas(frame, npartitions=2)
    out = change(engine, step, frame, "when", "DateTime")["when"]
    out = out.compute() if on_dask else out
    assert out.tolist() == [pd.NaT if e is None else pd.Timestamp(e) for e in expected]


@pytest.mark.parametrize("engine_name", ["RAPIDS", "RAPIDS_DASK", "SPARK"])
def test_type_change_uses_the_engine_library(engine, step, people, rapids, spark, engine_name, monkeypatch):
    frame_cls, module = {
        "RAPIDS": (rapids[0], "cudf"),
        "RAPIDS_DASK": (rapids[1], "dask_cudf"),
        "SPARK": (spark, "pyspark.pandas"),
    }[engine_name]
    calls = []
    lib = sys.modules[module]
    monkeypatch.setattr(lib, "to_numeric", lambda s, **kw: calls.append(("to_numeric", kw)) or pd.to_numeric(s))
    monkeypatch.setattr(lib, "to_datetime", lambda s, **kw: calls.append(("to_datetime", kw)) or pd.to_datetime(
        s, **kw))
    frame = frame_cls(people)
    change(engine, step, frame, "Age", "Double")
    change(engine, step, frame, "Born", "DateTime")
    assert calls == [("to_numeric", {}), ("to_datetime", {"errors": "coerce"})]


# ---------------------------------------------------------------- split


def split(engine, step, frame, **params):
    return engine.run_step(frame, step("SPLIT_COLUMN", COLUMN_NAME="Name", SPLIT_USING=",", **params))


@pytest.mark.parametrize(
    "params,expected",
    [
        ({}, {"Name_1": ["a", "d", "f"], "Name_2": ["b", "e", None], "Name_3": ["c", None, None]}),
        ({"NUMBER_OF_SPLITS": -1}, {"Name_1": ["a", "d", "f"], "Name_2": ["b", "e", None],
                                    "Name_3": ["c", None, None]}),
        ({"NUMBER_OF_SPLITS": 1}, {"Name_1": ["a", "d", "f"], "Name_2": ["b,c", "e", None]}),
    ],
)
def test_split_adds_numbered_parts(engine, step, people, params, expected):
    result = split(engine, step, people, **params)
    assert list(result.columns) == ["Name", "Age", "Born", *expected]
    parts = result[list(expected)].astype(object).where(result[list(expected)].notna(), None)
    assert parts.to_dict("list") == expected
    assert list(people.columns) == ["Name", "Age", "Born"]


def test_split_keeps_rows_aligned_by_label(engine, step):
    frame = pd.DataFrame({"Name": ["x,y", "z"]}, index=[10, 20])
    result = split(engine, step, frame)
    assert result.loc[20, "Name_1"] == "z" and result.loc[10, "Name_2"] == "y"


def test_splitting_twice_fails_at_the_join(engine, step, people):
    with pytest.raises(ValueError, match="overlap"):
        split(engine, step, split(engine, step, people))


@pytest.mark.parametrize("params", [{}, {"NUMBER_OF_SPLITS": -1}])
def test_split_on_dask_takes_at_most_ten_splits(engine, step, dd, params):
    frame = dd.from_pandas(pd.DataFrame({"Name": [",".join("abcdefghijklm"), "a,b"]}), npartitions=1)
    out = split(engine, step, frame, **params).compute()
    assert [c for c in out.columns if c.startswith("Name_")] == [f"Name_{i}" for i in range(1, 12)]
    assert out["Name_11"].tolist()[0] == "k,l,m"


# ---------------------------------------------------------------- one hot


def one_hot(engine, step, frame):
    return engine.run_step(frame, step("ONE_HOT", COLUMN_NAME="color", COLUMN_PREFIX="is"))


COLORS = pd.DataFrame({"color": ["red", "blue", "red"], "n": [1, 2, 3]})


def test_one_hot_keeps_the_column_and_adds_indicators(engine, step):
    result = one_hot(engine, step, COLORS)
    assert list(result.columns) == ["color", "n", "is_blue", "is_red"]
    assert result["is_red"].astype(int).tolist() == [1, 0, 1]


def test_one_hot_on_dask(engine, step, dd):
    frame = dd.from_pandas(COLORS, npartitions=2)
    result = one_hot(engine, step, frame).compute()
    assert sorted(c for c in result.columns if c.startswith("is_")) == ["is_blue", "is_red"]
    assert result.sort_values("n")["is_red"].astype(int).tolist() == [1, 0, 1]


def test_one_hot_on_rapids_and_spark(engine, step, rapids, spark):
    for frame_cls in rapids:
        result = one_hot(engine, step, frame_cls(COLORS))
        assert type(result) is frame_cls and result["is_red"].tolist() == [1, 0, 1]
    result = one_hot(engine, step, spark(COLORS))
    assert sys.modules["pyspark.pandas"].options == {"compute.ops_on_diff_frames": True}
    assert type(result) is spark and result["is_blue"].astype(int).tolist() == [0, 1, 0]


def test_one_hot_on_an_unknown_engine(engine, step, W, monkeypatch):
    monkeypatch.setattr(W, "get_eng", staticmethod(lambda df: "AUTO"))
    with pytest.raises(AttributeError, match=r"^Unknown engine AUTO$"):
        one_hot(engine, step, COLORS)


# ---------------------------------------------------------------- categorical map


def categorical(engine, step, frame):
    return engine.run_step(frame, step("CATEGORICAL_MAP", COLUMN_NAME="c", COLUMN_SUFFIX="code"))


def test_categorical_codes_in_sorted_order(engine, step, capsys):
    frame = pd.DataFrame({"c": ["b", "a", "b", "c"], "c_code": [0, 0, 0, 0]})
    result = categorical(engine, step, frame)
    assert result is frame and frame["c_code"].tolist() == [2, 1, 2, 3]
    assert capsys.readouterr().out == "Categorical mapping used: \n{'a': 1, 'b': 2, 'c': 3}\n"


def test_missing_values_get_no_code(engine, step, capsys):
    texts = categorical(engine, step, pd.DataFrame({"c": ["b", None, "a"]}))
    numbers = categorical(engine, step, pd.DataFrame({"c": [3.0, np.nan, 1.0, 2.0]}))
    assert texts["c_code"].tolist()[::2] == [2, 1] and pd.isna(texts["c_code"][1])
    assert numbers["c_code"].tolist()[::2] == [3, 1] and numbers["c_code"][3] == 2 and pd.isna(numbers["c_code"][1])


def test_categorical_of_unorderable_values_fails(engine, step):
    with pytest.raises(TypeError):
        categorical(engine, step, pd.DataFrame({"c": ["a", 1]}, dtype=object))


def test_categorical_on_dask_and_rapids(engine, step, dd, rapids, capsys):
    frame = dd.from_pandas(pd.DataFrame({"c": ["b", "a", "b"]}), npartitions=2)
    assert categorical(engine, step, frame)["c_code"].compute().tolist() == [2, 1, 2]
    cudf_frame = rapids[0](pd.DataFrame({"c": ["y", "x"]}))
    assert categorical(engine, step, cudf_frame)["c_code"].tolist() == [2, 1]


def _date_column(rng):
    """A column of dates written mostly in one day/month order, with strays in the
    other order, ISO dates, blanks and junk; each value with what it holds."""
    sep = rng.choice([".", "/", "-"])
    pad = rng.random() < 0.5
    timed = rng.choice([None, None, "24", "12"])
    main = rng.choice(["D", "M"])
    values, facts = [], []
    for _ in range(rng.randint(1, 12)):
        roll = rng.random()
        y, m, d = rng.randint(1990, 2030), rng.randint(1, 12), rng.randint(1, 28)
        hour, minute = rng.randint(0, 23), rng.randint(0, 59)
        clock = ("" if not timed else f" {hour:02d}:{minute:02d}" if timed == "24"
                 else f" {(hour + 11) % 12 + 1}:{minute:02d} {'AM' if hour < 12 else 'PM'}")
        if roll < 0.08:
            values.append(rng.choice([None, "", "  "])), facts.append(None)
        elif roll < 0.14:
            values.append(rng.choice(["x", "n/a", "soon"])), facts.append(None)
        elif roll < 0.22:
            values.append(f"{y}-{m:02d}-{d:02d}{clock}"), facts.append(("ISO", m, d))
        else:
            order = main if roll < 0.85 else ("M" if main == "D" else "D")
            a, b = (d, m) if order == "D" else (m, d)
            fa, fb = (f"{a:02d}", f"{b:02d}") if pad else (str(a), str(b))
            values.append(f"{fa}{sep}{fb}{sep}{y}{clock}"), facts.append(("NUM", a, b))
    return values, facts


def _readable(fact, order):
    if fact is None:
        return False
    kind, a, b = fact
    return kind == "ISO" or (a if order == "M" else b) <= 12


def test_date_orders_against_pandas(engine, step):
    """Seeded differential run: the step's reading equals pandas reading the whole
    column with the day/month order that reads the most values (a tie: the order
    the first text that is not blank is written in when only that order reads it,
    else month first); what that order cannot read is blank. Year-first texts are
    year, month, day whatever their clock (24 or 12 hours)."""
    import random

    rng = random.Random(61)
    for case in range(400):
        values, facts = _date_column(rng)
        counts = {o: sum(_readable(f, o) for f in facts) for o in "MD"}
        first = next((f for v, f in zip(values, facts) if v is not None and v.strip()), None)
        tie = "D" if first is not None and first[0] == "NUM" and first[1] > 12 else "M"
        order = "D" if counts["D"] > counts["M"] else "M" if counts["M"] > counts["D"] else tie
        expected = pd.to_datetime(pd.Series(values, dtype=object), format="mixed", dayfirst=order == "D",
                                  errors="coerce")
        # year-first dates are year, month, day in either order (pandas' mixed reading swaps them)
        expected = [pd.NaT if not _readable(f, order) else pd.Timestamp(v) if f[0] == "ISO" else e
                    for v, e, f in zip(values, expected.tolist(), facts)]
        out = change(engine, step, pd.DataFrame({"when": pd.Series(values, dtype=object)}), "when", "DateTime")
        assert out["when"].tolist() == expected, (case, values)


MARKERS = ["am", "AM", "a.m.", "A.M.", "Am", "a.m"]


def _clocked_column(rng):
    """A column of dates in one day/month order with strays in the other, ISO
    dates, blanks and junk, whose clocks may be 12-hour ones (any marker form,
    now and then an hour past 12), with seconds and their fractions, two-digit
    years and a zone; each value with the timestamp it holds in each order."""
    sep, pad, short_year = rng.choice(".-/"), rng.random() < 0.5, rng.random() < 0.4
    clock, secs = rng.choice(["", "24", "12", "12"]), rng.choice(["", ":ss", ":ss.f"])
    zone = rng.choice([None, None, "+02:00"]) if clock else None
    main = rng.choice("DM")
    values, facts = [], []
    for _ in range(rng.randint(1, 10)):
        roll = rng.random()
        y, m, d = rng.randint(1990, 2030), rng.randint(1, 12), rng.randint(1, 28)
        h, mi = (rng.randint(0, 23), rng.randint(0, 59)) if clock else (0, 0)
        s = rng.randint(0, 59) if clock and secs else 0
        us = rng.choice([0, 500_000, 646_617]) if clock and secs == ":ss.f" else 0
        text_clock, readable = "", True
        if clock:
            tail = f":{s:02d}" + (f".{us:06d}" if secs == ":ss.f" else "") if secs else ""
            if clock == "24":
                text_clock = f" {h:02d}:{mi:02d}{tail}"
            else:
                mark = rng.choice(MARKERS)
                mark = mark.replace("a", "p").replace("A", "P") if h >= 12 else mark
                hour = (h + 11) % 12 + 1
                if rng.random() < 0.05:
                    hour, readable = rng.randint(13, 23), False
                text_clock = f" {hour}:{mi:02d}{tail}{rng.choice(['', ' '])}{mark}"
            text_clock += f" {zone}" if zone else ""
        at = {o: pd.Timestamp(y, m, d, h, mi, s, us, tz="Etc/GMT-2" if zone else None) for o in "DM"}
        if roll < 0.08:
            values.append(rng.choice([None, "", "  "])), facts.append(None)
        elif roll < 0.14:
            values.append(rng.choice(["x", "soon"])), facts.append(None)
        elif roll < 0.22:
            values.append(f"{y}-{m:02d}-{d:02d}{text_clock}"), facts.append(("ISO", m, d, at, readable))
        else:
            order = main if roll < 0.85 else ("M" if main == "D" else "D")
            a, b = (d, m) if order == "D" else (m, d)
            fa, fb = (f"{a:02d}", f"{b:02d}") if pad else (str(a), str(b))
            values.append(f"{fa}{sep}{fb}{sep}{y % 100:02d}" if short_year else f"{fa}{sep}{fb}{sep}{y}")
            values[-1] += text_clock
            # read the other way round, the same numbers are another date
            swapped = {o: t if o == order else t.replace(month=t.day, day=t.month) if t.day <= 12 else None
                       for o, t in at.items()}
            facts.append(("NUM", a, b, swapped, readable))
    return values, facts


@pytest.mark.parametrize("on_dask", [False, True], ids=["pandas", "dask"])
def test_clocks_fractions_and_zones_read_in_the_columns_order(engine, step, dd, on_dask):
    """Seeded run against the values written: the order that reads more values
    (a tie: the first text's when it leads with a day past 12, else month
    first) reads every value of the column, whatever follows its date; what
    that order cannot read, and a 12-hour clock past 12, is blank."""
    import random

    rng = random.Random(72)
    for case in range(60 if on_dask else 300):
        values, facts = _clocked_column(rng)
        counts = {o: sum(_readable(f[:3], o) and f[4] for f in facts if f) for o in "MD"}
        first = next((f for v, f in zip(values, facts) if v is not None and v.strip()), None)
        tie = "D" if first is not None and first[0] == "NUM" and first[4] and first[1] > 12 else "M"
        order = "D" if counts["D"] > counts["M"] else "M" if counts["M"] > counts["D"] else tie
        expected = [f[3][order] if f and f[4] and _readable(f[:3], order) else None for f in facts]
        frame = pd.DataFrame({"when": pd.Series(values, dtype=object)})
        if on_dask:
            frame = dd.from_pandas(frame, npartitions=2)
        out = change(engine, step, frame, "when", "DateTime")["when"]
        got = [None if pd.isna(v) else v for v in (out.compute() if on_dask else out)]
        assert got == expected, (case, values)


@pytest.mark.parametrize("values", [
    ["apple", None, "Banana", "", "42"],
    ["2024-01-31", "31/01/2024", "Jan 7, 2024", "not a date"],
    ["01/02/2022", "13/02/2022 10:00 PM", "2022-03-04"],
], ids=["no-dates", "mixed-formats", "both-orders"])
@pytest.mark.parametrize("dtype", [object, "str", "string", "category"])
def test_reading_dates_passes_no_library_warning_on(engine, step, values, dtype):
    frame = pd.DataFrame({"when": pd.Series(values, dtype=dtype)})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        change(engine, step, frame, "when", "DateTime")
    assert [str(w.message) for w in caught] == []


_source_reads = []


def _read_source(part):
    _source_reads.append(len(part))
    return part


@pytest.mark.parametrize("later", [("units", "Integer"), ("paid", "Boolean"), ("code", "Decimal")])
def test_a_dask_type_change_reads_the_source_once_for_every_later_step(engine, step, dd, later):
    """The first change that computes keeps the frame computed: the later
    changes' summaries and the result read its partitions, not the source."""
    frame = pd.DataFrame({"day": ["2024-01-02", "2024-02-03", None, "2024-03-04"] * 3,
                          "units": ["1", "2", "3", "4"] * 3, "paid": ["yes", "no", "yes", "no"] * 3,
                          "code": ["1.5", "2", None, "4"] * 3})
    source = dd.from_pandas(frame, npartitions=3).map_partitions(_read_source)
    _source_reads.clear()
    df = engine.run_step(source, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="day", COLUMN_TYPE="DateTime"))
    df = engine.run_step(df, step("CHANGE_COLUMN_TYPE", COLUMN_NAME=later[0], COLUMN_TYPE=later[1]))
    df = engine.run_step(df, step("RUN_FORMULA", NEW_COLUMN_NAME="m", FORMULA_EXPRESSION="MONTH(col[day])"))
    got = df.compute()
    assert sorted(_source_reads) == [4, 4, 4]  # each partition once
    want = frame.copy()
    for name, kind in (("day", "DateTime"), later):
        want = engine.run_step(want, step("CHANGE_COLUMN_TYPE", COLUMN_NAME=name, COLUMN_TYPE=kind))
    want = engine.run_step(want, step("RUN_FORMULA", NEW_COLUMN_NAME="m", FORMULA_EXPRESSION="MONTH(col[day])"))
    pd.testing.assert_frame_equal(got, want, check_dtype=False)
