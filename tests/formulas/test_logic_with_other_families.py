"""Formulas that mix the families, evaluated as the formula evaluator does it: over whole columns when every
function has a vectorised form, else row by row; both ways give the same values."""
import math

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "d": pd.to_datetime(["2019-07-01 08:00", "2021-02-28 00:00", "2024-06-30 23:59", "2024-12-31 12:00"]),
            "a": [1.5, -2.25, 3.0, -4.0],
            "b": [10, 20, 30, 40],
            "s": ["ab", "Cd", "", "xyz"],
        },
        index=[10, 11, 12, 13],
    )


def test_a_formula_with_a_statistics_function_runs_row_by_row(W, frame):
    # IF(IS_GREATER_THAN(YEAR(col[d]), 2020), AVERAGE(col[a], col[b], ABS(col[a])), EDATE_M(col[d], 1))
    assert not hasattr(W, "kvt_average_fast")
    got = [
        W.kvt_if(
            W.kvt_is_greater_than(W.kvt_year(r.d), 2020),
            W.kvt_average(r.a, r.b, W.kvt_abs(r.a)),
            W.kvt_edate_m(r.d, 1),
        )
        for r in frame.itertuples()
    ]
    assert got[0] == pd.Timestamp("2019-08-01")
    assert got[1:] == [(-2.25 + 20 + 2.25) / 3, (3.0 + 30 + 3.0) / 3, (-4.0 + 40 + 4.0) / 3]


@pytest.fixture
def frame_index(wrangle2, frame):
    """Whole-column evaluation names the frame's index, so constants become columns on its rows."""
    token = wrangle2._frame_index.set(frame.index)
    yield
    wrangle2._frame_index.reset(token)


def test_whole_column_and_row_by_row_agree(W, frame, frame_index):
    # IF(AND(IS_GT_OR_EQ(MONTH(col[d]), 6), NOT(IS_LEAP_YEAR(col[d]))), ROUND(ABS(col[a]), 1),
    #    DAYS(col[d], DATE(2019, 1, 1)))
    n = len(frame)
    names = ["if", "and", "is_gt_or_eq", "month", "not", "is_leap_year", "round", "abs", "days", "date"]
    assert all(hasattr(W, f"kvt_{name}_fast") for name in names)
    d, a = frame["d"], frame["a"]
    fast = W.kvt_if_fast(
        E, n,
        W.kvt_and_fast(E, n, W.kvt_is_gt_or_eq_fast(E, n, W.kvt_month_fast(E, n, d), 6),
                       W.kvt_not_fast(E, n, W.kvt_is_leap_year_fast(E, n, d))),
        W.kvt_round_fast(E, n, W.kvt_abs_fast(E, n, a), 1),
        W.kvt_days_fast(E, n, d, W.kvt_date(2019, 1, 1)),
    )
    rows = [
        W.kvt_if(
            W.kvt_and(W.kvt_is_gt_or_eq(W.kvt_month(r.d), 6), W.kvt_not(W.kvt_is_leap_year(r.d))),
            W.kvt_round(W.kvt_abs(r.a), 1),
            W.kvt_days(r.d, W.kvt_date(2019, 1, 1)),
        )
        for r in frame.itertuples()
    ]
    assert list(fast) == rows == [1.5, 789, 2007, 2191]


def test_text_joins_the_mix(W, frame):
    # IF(IS_EQUAL(LEN(col[s]), 0), NA(), XOR(IS_NTH_ELEMENT(col[b], 20), IS_LEAP_YEAR(col[d])))
    try:
        W.kvt_len("x")
    except NotImplementedError:
        pytest.skip("the TEXT family is built separately")
    got = [
        W.kvt_if(W.kvt_is_equal(W.kvt_len(r.s), 0), W.kvt_na(),
                 W.kvt_xor(W.kvt_is_nth_element(r.b, 20), W.kvt_is_leap_year(r.d)))
        for r in frame.itertuples()
    ]
    assert got == [False, True, None, False]


def test_statistics_over_a_row_of_columns(W, frame):
    # MAX(col[a], col[b]) - MIN(...) and QUARTILE over the values of each row
    for r in frame.itertuples():
        assert W.kvt_max(r.a, r.b) - W.kvt_min(r.a, r.b) == abs(r.b - r.a)
        assert W.kvt_quartile(r.a, r.b, 2) == pytest.approx((r.a + r.b) / 2)
        assert math.isclose(W.kvt_stdevp(r.a, r.b), abs(r.b - r.a) / 2)
    assert np.isnan(W.kvt_na_fast(E, len(frame)))
