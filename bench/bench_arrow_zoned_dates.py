"""A worksheet holding dates with a zone in an Arrow column, saved and
reopened, beside pandas doing the same round trip: to_csv of the frame and
read_csv of that text with the column read as dates in its zone again, twice
(a worksheet file holds the original and the present frame). The
same for numpy's zoned dates, which the save and the reopen read alike. The
reopened columns are compared with the saved ones first. Interleaved runs;
shortest and median times, their ratios, and the machine's load.

Run: python bench/bench_arrow_zoned_dates.py [ROWS] [REPEAT]
"""
import io
import logging
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa

from _timing import interleaved, ratio_line
from korvantacore.foliodesk import WorksheetManager
from korvantacore.wire_base import LocalFileConnConf

ZONE = "Europe/Paris"


def frames(rows):
    rng = np.random.default_rng(5)
    utc = pd.Timestamp("2000-01-01", tz="UTC") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")
    local = pd.Series(utc.tz_convert(ZONE)).dt.as_unit("us")
    local[rng.random(rows) < 0.01] = pd.NaT
    arrow = local.astype(pd.ArrowDtype(pa.timestamp("us", tz=ZONE)))
    return {"Arrow timestamp[us, zone]": pd.DataFrame({"d": arrow, "n": np.arange(rows)}),
            "datetime64[us, zone]": pd.DataFrame({"d": local, "n": np.arange(rows)})}


def main():
    logging.disable(logging.CRITICAL)
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = Path(tempfile.mkdtemp())
    path = str(folder / "zoned.kvt")
    print(f"{rows:,} rows; load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    print(f"{'':<40}{'ours min':>10}{'median':>9}{'pandas min':>12}{'median':>9}{'min ratio':>11}{'median':>8}")
    for name, frame in frames(rows).items():
        m = WorksheetManager()
        m.folio.load_df(frame)
        text = {}

        def save():
            assert m.save_folio(LocalFileConnConf(file_path=path)).success

        def pandas_save():
            text["csv"] = [frame.to_csv(index=False) for _ in ("original", "present")]

        def reopen():
            again = WorksheetManager()
            assert again.load(LocalFileConnConf(file_path=path)).success
            text["ours"] = again.folio.df

        def pandas_reopen():
            for written in text["csv"]:
                back = pd.read_csv(io.StringIO(written))
                back["d"] = pd.to_datetime(back["d"], format="ISO8601", utc=True).dt.tz_convert(ZONE)
            text["theirs"] = back

        save()
        pandas_save()
        reopen()
        pandas_reopen()
        pd.testing.assert_series_equal(text["ours"]["d"], frame["d"], check_exact=True)
        pd.testing.assert_series_equal(text["theirs"]["d"], frame["d"], check_exact=True, check_dtype=False)
        print(ratio_line(f"save   {name}", 40, *interleaved(save, pandas_save, repeat)))
        print(ratio_line(f"reopen {name}", 40, *interleaved(reopen, pandas_reopen, repeat)))
    print("load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
