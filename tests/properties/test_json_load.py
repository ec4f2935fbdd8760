"""A JSON file loads as Python's json module reads it: whole numbers exactly,
decimals as the nearest double to their text, texts and truth values as they
are, null as a blank; in every layout pandas' reader takes."""
from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
from hypothesis import example, given

from properties import strategies as kinds
from properties.checks import holds_text, is_blank, plain, same_number


def json_cell_ok(got, want, dated: bool = False) -> bool:
    """pandas' reader (the load's own) takes a column of numerals for numbers
    and truth values beside a blank or a number as 1 and 0: both read as what
    they spell. Whole numbers in the JSON export's layout that are all
    milliseconds of a date are what the export writes for dates: where the
    load's notes say so (`dated`) they are those dates."""
    got = plain(got)
    if dated and isinstance(want, int) and not isinstance(want, bool) and isinstance(got, pd.Timestamp):
        return got.tz is None and got == pd.Timestamp(0) + pd.Timedelta(milliseconds=want)
    if want is None:
        return is_blank(got)
    if isinstance(want, bool):
        return (isinstance(got, (bool, np.bool_)) and got == want) or same_number(got, int(want))
    if isinstance(want, str):
        return got == want or (not isinstance(got, str) and not is_blank(got) and holds_text(got, want))
    return not isinstance(got, (bool, np.bool_)) and same_number(got, want)


@kinds.examples(60)
@given(file=kinds.json_files())
@example(file=kinds.JsonFile('{"id": {"0": 100000000000}}', "columns", {"id": [100_000_000_000]}))
def test_a_json_file_loads_as_json_reads_it(file):
    """Reference: Python's `json` module's reading of the same text."""
    from korvantacore.host_file import LocalFile

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "rows.json"
        path.write_text(file.text, encoding="utf-8")
        df, notes = LocalFile()._load_non_csv_noted(str(path))
    assert [str(c) for c in df.columns] == list(file.columns)
    labels = list(df.index)
    for label, values in file.columns.items():
        column = df[label]
        dated = f"{label}: whole numbers read as dates" in (notes or "")
        for i, want in enumerate(values):
            got = column.iloc[labels.index(i)] if i in labels else column.iloc[i]
            assert json_cell_ok(got, want, dated), (label, i, want, got, str(column.dtype))
