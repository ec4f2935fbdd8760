"""Values out of a frame and back in: a worksheet file saved and reopened, a
JSON file loaded, a spreadsheet exported; each beside the same work done
directly in pandas (best of three runs), the ratio printed.

1. Save and reopen of a worksheet of ROWS rows (ids past 2**53 with a blank,
   decimals, float32, texts, dates with a zone): the manager's
   save_folio_to_local_path and load_folio beside pandas writing the same
   archive (to_csv into a zip) and reading it back into the same kinds
   (read_csv, then the dates parsed and each column cast to its dtype). The
   reopen of a file without the record of kinds (the earlier format) is
   timed too.
2. JSON load of ROWS rows with such ids (the exact road) and without them
   (floats read as the nearest double to their text), of six-place
   coordinates and of random() values, and of 10,000 one-number columns (one
   of which holds a numeral of 5,000 digits; each an id past 2**53; each a
   numeral text of 20 digits), beside pandas' read_json.
3. Spreadsheet export of ROWS / 10 rows of ids and decimals, plain and
   prepared for re-import (which writes the rows twice), beside pandas'
   to_excel with openpyxl; the load of that prepared workbook (its cells
   in their kinds, the row numbers left out) beside pandas' read_excel of
   the same file.

Run: python bench/bench_file_routes.py [ROWS] [--json | --sheet]
"""
import io
import json
import os
import sys
import tempfile
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of  # noqa: E402

from korvantacore.foliodesk import WorksheetManager  # noqa: E402
from korvantacore.host_file import LocalFile  # noqa: E402
from korvantacore.wire_base import LocalFileConnConf  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 100_000
REPEAT = 3


def frame(rows):
    rng = np.random.default_rng(7)
    ids = pd.array(2**53 + rng.integers(0, 10**6, rows), dtype="Int64")
    ids[::7] = pd.NA
    return pd.DataFrame({
        "id": ids,
        "price": rng.random(rows).round(4),
        "weight": rng.random(rows).astype("float32"),
        "name": pd.Series(rng.choice(["north", "south", "", "east"], rows), dtype="str"),
        "when": pd.date_range("2024-01-01", periods=rows, freq="min", tz="Europe/Paris"),
    })


def ratio(label, ours, theirs, names=("ours", "pandas")):
    print(f"{label:<52} {names[0]} {ours * 1000:9.1f} ms   {names[1]} {theirs * 1000:9.1f} ms   "
          f"ratio {ours / theirs:5.2f}")


def save_and_reopen(df, folder):
    path = os.path.join(folder, "w.kvt")

    def ours():
        m = WorksheetManager()
        m.folio.load_df(df)
        assert m.save_folio_to_local_path(path).success
        o = WorksheetManager()
        assert o.load_folio(LocalFileConnConf(file_path=path)).success
        return o.folio.df

    dtypes = df.dtypes

    def theirs():
        target = os.path.join(folder, "p.zip")
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            for name in ("original_data.csv", "present_data.csv"):
                z.writestr(name, df.to_csv(index=False))
        with zipfile.ZipFile(target) as z:
            for name in ("original_data.csv", "present_data.csv"):
                back = pd.read_csv(io.BytesIO(z.read(name)), dtype={"name": "str"}, keep_default_na=False,
                                   na_values={"id": [""], "price": [""], "weight": [""], "when": [""]})
                back["when"] = pd.to_datetime(back["when"], format="ISO8601", utc=True).dt.tz_convert("Europe/Paris")
                back = back.astype(dtypes)
        return back

    got = ours()
    assert got["id"].equals(df["id"]) and got["weight"].equals(df["weight"]), "values changed"
    ratio(f"save and reopen, {len(df):,} rows", best_of(ours, REPEAT), best_of(theirs, REPEAT))

    # the earlier format: the same file without its record of kinds
    with zipfile.ZipFile(path) as z:
        entries = {n: z.read(n) for n in z.namelist()}
    import base64

    meta = json.loads(base64.b64decode(base64.b64decode(entries["meta_data"])))
    meta.pop("data_kinds")
    entries["meta_data"] = base64.b64encode(base64.b64encode(json.dumps(meta).encode()))
    old = os.path.join(folder, "old.kvt")
    with zipfile.ZipFile(old, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in entries.items():
            z.writestr(n, data)

    def reopen(p):
        return lambda: WorksheetManager().load_folio(LocalFileConnConf(file_path=p))

    ratio("  reopen alone", best_of(reopen(path), REPEAT), best_of(reopen(old), REPEAT),
          names=("with the record", "earlier format"))


def json_loads(df, folder):
    for label, data in (("JSON load, ids past 2**53 with a blank", df[["id", "price"]]),
                        ("JSON load, no long numerals", df[["price"]].assign(n=np.arange(len(df))))):
        path = os.path.join(folder, "rows.json")
        data.to_json(path)
        got = LocalFile.load_non_csv(path)
        assert len(got) == len(df)
        ratio(f"{label}, {len(df):,} rows", best_of(lambda: LocalFile.load_non_csv(path), REPEAT),
              best_of(lambda: pd.read_json(path), REPEAT))
    rng = np.random.default_rng(11)
    wide = {f"c{i}": [i] for i in range(10_000)}
    wide["c0"] = ["1" * 5000]
    for label, text in (
            (f"JSON load, six-place coordinates, {len(df):,} rows",
             json.dumps([{"lat": round(a, 6), "lon": round(b, 6)}
                         for a, b in zip(rng.uniform(-90, 90, len(df)), rng.uniform(-180, 180, len(df)))])),
            (f"JSON load, random() values, {len(df):,} rows", json.dumps({"x": rng.random(len(df)).tolist()})),
            ("JSON load, 10,000 one-number columns, a long numeral", json.dumps(wide)),
            ("JSON load, 10,000 one-number columns of ids past 2**53",
             json.dumps({f"c{i}": [2**53 + 1 + i] for i in range(10_000)})),
            ("JSON load, 10,000 one-number columns of numeral texts",
             json.dumps({f"c{i}": [str(10**19 + i)] for i in range(10_000)})),
            (f"JSON load, numbers beside texts \"NaN\", {len(df):,} rows",
             json.dumps({"x": ["NaN" if i % 10 == 0 else str(i) for i in range(len(df))],
                         "y": rng.random(len(df)).tolist()}))):
        path = os.path.join(folder, "values.json")
        Path(path).write_text(text)
        ratio(label, best_of(lambda: LocalFile.load_non_csv(path), REPEAT), best_of(lambda: pd.read_json(path), REPEAT))


def spreadsheet(df, folder):
    small = df[["id", "price"]].head(max(1, len(df) // 10)).reset_index(drop=True)
    m = WorksheetManager()
    m.folio.df = small
    path = os.path.join(folder, "x.xlsx")
    theirs = best_of(lambda: small.to_excel(os.path.join(folder, "p.xlsx"), engine="openpyxl"), REPEAT)
    # prepared for re-import, the rows are written twice ("Data" and "__Original_Data")
    for prep in (False, True):
        ratio(f"spreadsheet export ({'prepared' if prep else 'plain'}), {len(small):,} rows",
              best_of(lambda: m.export_to_xl(path, for_xl_prep=prep), REPEAT), theirs)
    got = LocalFile.load_non_csv(path)
    assert got["id"].equals(small["id"]), "values changed"
    ratio(f"spreadsheet load (prepared), {len(small):,} rows", best_of(lambda: LocalFile.load_non_csv(path), REPEAT),
          best_of(lambda: pd.read_excel(path), REPEAT))


if __name__ == "__main__":
    df = frame(ROWS)
    with tempfile.TemporaryDirectory() as folder:
        if "--json" not in sys.argv:
            save_and_reopen(df, folder)
        if "--sheet" not in sys.argv:
            json_loads(df, folder)
        if "--json" in sys.argv:
            sys.exit()
        spreadsheet(df, folder)
