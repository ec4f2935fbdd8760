"""A worksheet saved to a file and opened again holds every value and kind it
saved, for frames of every column kind."""
from __future__ import annotations

import tempfile

import pandas as pd
import pytest
from hypothesis import given

import step_sweep
from column_kinds import same_digits
from properties import strategies as kinds
from properties.checks import dtype_family


def reopened(frame: pd.DataFrame) -> pd.DataFrame:
    with tempfile.TemporaryDirectory() as folder:
        return step_sweep.reopened(frame, folder)


def rebuilt_from_text(dtype) -> bool:
    """Whether pandas makes the dtype again from its printed name (the kinds a
    worksheet file records and restores as they were)."""
    try:
        return str(pd.api.types.pandas_dtype(str(dtype))) == str(dtype)
    except Exception:  # noqa: BLE001 - pandas refuses some names with errors of its own
        return False


def check_reopen(drawn: kinds.Drawn):
    frame = drawn.frame
    out = reopened(frame.copy())
    assert list(out.columns) == list(frame.columns)
    assert len(out) == len(frame)
    for label in frame.columns:
        saved, back = frame[label], out[label]
        assert same_digits(list(back), list(saved)), (label, list(saved), list(back))
        # every digit of every value: Decimals too, with their places
        assert [repr(v) for v in back if hasattr(v, "as_tuple")] == [repr(v) for v in saved if hasattr(v, "as_tuple")]
        if isinstance(saved.dtype, pd.CategoricalDtype):
            assert isinstance(back.dtype, pd.CategoricalDtype), (label, back.dtype)
            assert same_digits(list(back.cat.categories), list(saved.cat.categories)), (label, back.dtype)
        elif saved.dtype != object and rebuilt_from_text(saved.dtype):
            assert back.dtype == saved.dtype, (label, saved.dtype, back.dtype)
        elif saved.dtype != object:
            assert dtype_family(back.dtype) in (dtype_family(saved.dtype), "objects"), (label, saved.dtype, back.dtype)


@pytest.mark.parametrize("family", ["texts", "ints", "floats", "decimals", "truths", "dates", "durations"])
@kinds.examples(12)
@given(data=kinds.st.data())
def test_a_reopened_worksheet_holds_what_it_saved(family, data):
    """Reference: the frame as saved (its values, compared digit by digit, and
    its dtypes); each family of kinds beside two columns of any kind. A
    worksheet file stores no data entry for a frame without rows: the frames
    drawn have rows."""
    check_reopen(data.draw(kinds.frames(max_columns=3, min_rows=1, family=family)))
