"""The JSON export (WorksheetManager.export_to_json, the native writer) beside
pandas' to_json(date_format="epoch") of the same frame, and Polars' JSON writer
where Polars is installed (it writes rows, not pandas' column layout: its time
is the peer figure, its bytes are not compared). The export's values must
equal pandas' but for its floats, each the shortest text that reads back as
it (pandas keeps ten places), and the kinds record it writes first; a second
line times a frame of floats alone, where that text costs most. Ratios are
best of the runs.

Run: python bench/bench_json_export.py [rows]
"""
import json
import os
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.foliodesk import WorksheetManager
from korvantacore.wire_base import InMemoryConnConf


def frame(rows):
    rng = np.random.default_rng(3)
    return pd.DataFrame({
        "order_id": np.arange(rows, dtype=np.int64),
        "units": rng.integers(0, 50, rows),
        "unit_price": np.round(rng.uniform(0.5, 99.5, rows), 2),
        "ratio": rng.random(rows),
        "region": pd.Series(rng.choice(["north", "south", "east", "west/x", "Zoë"], rows), dtype=object),
        "paid": rng.random(rows) > 0.5,
        "ordered": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
        # the kinds of the main job's frame: texts as a CSV load gives them,
        # dates in microseconds, a month number
        "customer": pd.Series(rng.choice(["ana lima", "Ben Okafor", "chloé martin", "FINN O'BRIEN"], rows),
                              dtype="str"),
        "order_date": (np.datetime64("2024-01-01", "us") + rng.integers(0, 365 * 86400, rows).astype("timedelta64[s]")),
        "order_month": rng.integers(1, 13, rows).astype("int32"),
    })


def floats(rows):
    rng = np.random.default_rng(4)
    return pd.DataFrame({"ratio": rng.random(rows), "price": np.round(rng.uniform(0.5, 99.5, rows), 2),
                         "tiny": rng.random(rows) * 1e-12, "big": rng.random(rows) * 1e20})


def check(ours, theirs, df):
    """The export's values beside pandas': floats exactly the frame's, the rest as pandas writes them."""
    with open(ours, "rb") as a, open(theirs, "rb") as b:
        got, want = json.loads(a.read()), json.loads(b.read())
    assert list(got) == list(want), "the export's columns differ from pandas'"
    for label in df.columns:
        if df[label].dtype.kind == "f":
            assert list(got[label].values()) == df[label].tolist(), label
        else:
            assert got[label] == want[label], label


def line(df, rows, label):
    manager = WorksheetManager()
    manager.load(InMemoryConnConf(df=df))
    with tempfile.TemporaryDirectory() as folder:
        ours, theirs = os.path.join(folder, "ours.json"), os.path.join(folder, "pandas.json")

        def pandas_json():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                df.to_json(theirs, date_format="epoch")

        assert manager.export_to_json(ours).success
        pandas_json()
        check(ours, theirs, df)
        t_ours = best_of(lambda: manager.export_to_json(ours), repeat=3)
        t_pandas = best_of(pandas_json, repeat=3)
        size = os.path.getsize(ours) / 2**20
        print(f"{label}: {rows} rows, {size:.0f} MiB: export {t_ours:.3f} s, pandas to_json {t_pandas:.3f} s, "
              f"ratio {t_ours / t_pandas:.2f}")
        if label != "mixed":
            return
        try:
            import polars as pl
        except ImportError:
            print("Polars is not installed: no Polars line")
            return
        frame_pl = pl.from_pandas(df)
        t_pl = best_of(lambda: frame_pl.write_json(os.path.join(folder, "polars.json")), repeat=3)
        print(f"Polars write_json {t_pl:.3f} s, export / Polars {t_ours / t_pl:.2f}")


def main(rows):
    line(frame(rows), rows, "mixed")
    line(floats(rows), rows, "floats")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
