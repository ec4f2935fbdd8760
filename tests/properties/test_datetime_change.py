"""A DateTime change of texts blanks only the texts that its reading of the
column (day before month, or month before day) and its unit cannot hold:
every other text is the moment pandas' `to_datetime` reads with that
reading's format. A column with a text that needs nanoseconds is read in
nanoseconds, which count only the years 1677 to 2262: a date beyond them is
the one value that unit cannot hold, and it alone is blanked."""
from __future__ import annotations

import pandas as pd
import pytest
from hypothesis import assume, example, given, note, strategies as st

from properties import strategies as kinds
from properties.checks import is_blank

# (day-first format, month-first format): one text form each, both orders
FORMATS = [
    ("%d.%m.%Y %H:%M", "%m.%d.%Y %H:%M"),
    ("%d/%m/%Y", "%m/%d/%Y"),
    ("%d-%m-%Y %H:%M:%S.%f", "%m-%d-%Y %H:%M:%S.%f"),
    ("%d/%m/%Y %I:%M %p", "%m/%d/%Y %I:%M %p"),
    ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S"),
    ("%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S.%f"),
    ("%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%dT%H:%M:%S%z"),
]
TEXT_KINDS = ["object texts", "str", "string", "arrow string", "arrow dictionary texts", "category texts"]


def _junk(text: str) -> bool:
    """A text pandas reads as no date in any form."""
    try:
        return pd.isna(pd.to_datetime(text, format="mixed", errors="coerce"))
    except (ValueError, OverflowError, TypeError):
        return True


@st.composite
def date_texts(draw):
    formats = draw(st.sampled_from(FORMATS))
    written = draw(st.sampled_from(formats))
    far = draw(st.booleans())
    moment = st.one_of(kinds.stamps("us", None) if far else kinds.stamps("ns", None),
                       st.sampled_from([pd.Timestamp("1500-01-01 10:00"), pd.Timestamp("9999-12-31 23:59:59")]))

    def text(t: pd.Timestamp) -> str:
        out = t.to_pydatetime().replace(tzinfo=None)
        s = out.strftime(written.replace("%z", "+02:00").replace("%Y", f"{out.year:04d}"))
        if "%f" in written and t.nanosecond:
            s += f"{t.nanosecond:03d}"  # nanoseconds written out after the microseconds
        return s

    cell = st.one_of(moment.map(text), st.none(), kinds.texts().filter(_junk))
    values = draw(st.lists(cell, min_size=1, max_size=8))
    return formats, written, values


def _reading(message: str) -> str | None:
    for order in ("day before month", "month before day"):
        if f"was read {order}" in message:
            return order
    return None


def _beyond_nanoseconds(t: pd.Timestamp) -> bool:
    t = t.tz_convert(None) if t.tzinfo is not None else t
    return not pd.Timestamp.min <= t <= pd.Timestamp.max


@pytest.mark.parametrize("kind", TEXT_KINDS)
@kinds.examples(15)
@given(drawn=date_texts())
# dates read only day first, two of them past what the nanoseconds of the third count
@example(drawn=(FORMATS[2], FORMATS[2][0], ["31-12-9999 23:59:59.000000", "01-01-1500 10:00:00.000000",
                                             "29-02-2024 23:59:59.999999001"]))
def test_datetime_blanks_only_what_its_reading_cannot_hold(kind, drawn):
    """Reference: pandas' `to_datetime(text, format=...)` of each text with the
    format of the reading the change names (the written one where it names
    none), each value in a unit that holds it."""
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wire_base import InMemoryConnConf

    (day_first, month_first), written, values = drawn
    assume(any(v is not None for v in values) or kind not in ("arrow dictionary texts",))
    column = kinds.KINDS[kind].build(values)
    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=pd.DataFrame({"t": column}))).success
    result = manager.run_step(Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "t",
                                                                 StepParam.COLUMN_TYPE: "DateTime"}))
    assert result.success, result.msg
    order = _reading(result.msg or "")
    fmt = {"day before month": day_first, "month before day": month_first}.get(order, written)
    note(f"message: {result.msg!r}; reference format {fmt!r}")
    out = manager.folio.df["t"]
    unit = out.dt.unit if pd.api.types.is_datetime64_any_dtype(out.dtype) else "ns"
    for text, got in zip(values, out):
        want = pd.NaT if text is None else pd.to_datetime(text, format=fmt, errors="coerce")
        if is_blank(want) or (unit == "ns" and _beyond_nanoseconds(pd.Timestamp(want))):
            assert is_blank(got), (text, got)
            continue
        assert not is_blank(got), f"{text!r} read as a blank; {fmt} reads {want}"
        got, want = pd.Timestamp(got), pd.Timestamp(want)
        # a column that holds dates past what nanoseconds count keeps its times to its own unit
        assert got == want or (unit != "ns" and got == want.floor(unit)), (text, got, want)
