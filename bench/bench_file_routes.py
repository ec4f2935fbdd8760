"""Values out of a frame and back in: a worksheet file saved and reopened, a
JSON file loaded, a spreadsheet exported; each beside the same work done
directly in pandas (best of three runs), the ratio printed.

1. Save and reopen of a worksheet of ROWS rows (ids past 2**53 with a blank,
   decimals, float32, texts, dates with a zone): the manager's
   save_folio_to_local_path and load_folio beside pandas writing the same
   archive (to_csv into a zip) and reading it back into the same kinds
   (read_csv, then the dates parsed and each column cast to its dtype). The
   reopen of a file without the record of kinds (the earlier format) is
   timed too, and the reopen of Arrow dates in a zone.
2. JSON load of ROWS rows with such ids (the exact road) and without them
   (floats read as the nearest double to their text), of six-place
   coordinates and of random() values, and of 10,000 one-number columns (one
   of which holds a numeral of 5,000 digits; each an id past 2**53; each a
   numeral text of 20 digits), beside pandas' read_json; a numeral of 4,302
   digits beside a row mapping of ROWS rows (beside pandas reading it written
   as a text), and floats beside long decimals.
3. CSV load of ROWS rows whose first value is a whole number of 4,400
   digits (past what Python reads as an int; it stays a text), of a 9 MB
   file of one such field, and of ROWS rows of ids of 18 and 19 digits
   (within int64) beside a count, by each sampling route, beside pandas'
   read_csv; the ids' frame is compared with pandas' first.
4. Spreadsheet export of ROWS / 10 rows of ids and decimals, plain and
   prepared for re-import (which writes the rows twice), beside pandas'
   to_excel with openpyxl; the load of that prepared workbook (its cells
   in their kinds, the row numbers left out) beside pandas' read_excel of
   the same file.

Run: python bench/bench_file_routes.py [ROWS] [--json | --csv | --sheet] (only that part)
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
import pyarrow as pa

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

    # a kind of Arrow dates in a zone, each such zone checked as Arrow reads it
    files = {}
    for label, kind in (("arrow", pd.ArrowDtype(pa.timestamp("ns", tz="+09:00"))), ("numpy", "datetime64[ns, +09:00]")):
        m = WorksheetManager()
        m.folio.load_df(df[["id"]].assign(when=df["when"].astype(kind)))
        files[label] = os.path.join(folder, f"{label}.kvt")
        assert m.save_folio_to_local_path(files[label]).success
    ratio("  reopen, Arrow dates in a zone", best_of(reopen(files["arrow"]), REPEAT),
          best_of(reopen(files["numpy"]), REPEAT), names=("Arrow", "numpy's zoned dates"))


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
    # a value alone beside a row mapping, which pandas refuses when it is a numeral of 4,302 digits: beside
    # pandas reading the file with the numeral written as a text
    rows = {str(i): i for i in range(len(df))}
    ours, theirs = os.path.join(folder, "long.json"), os.path.join(folder, "quoted.json")
    Path(ours).write_text(json.dumps({"b": rows})[:-1] + ', "a": ' + "7" * 4302 + "}")
    Path(theirs).write_text(json.dumps({"b": rows, "a": "7" * 4302}))
    ratio(f"JSON load, a 4,302-digit numeral beside a row mapping of {len(df):,} rows",
          best_of(lambda: LocalFile.load_non_csv(ours), REPEAT), best_of(lambda: pd.read_json(theirs), REPEAT))
    floats = rng.random(len(df)).tolist()
    floats[0] = 5e-324
    Path(ours).write_text(json.dumps({"x": floats, "y": [f"{i}.{'3' * 20}" for i in range(len(df))]})
                          .replace('"', "").replace("{x:", '{"x":').replace(", y:", ', "y":'))
    ratio(f"JSON load, floats beside long decimals, {len(df):,} rows",
          best_of(lambda: LocalFile.load_non_csv(ours), REPEAT), best_of(lambda: pd.read_json(ours), REPEAT))


def csv_long_numerals(folder):
    from korvantacore.sampling import SamplingSettings

    many = os.path.join(folder, "long_numeral.csv")
    Path(many).write_text("a,b\n" + "7" * 4400 + ",0\n" + "".join(f"{i},{i}\n" for i in range(1, ROWS)))
    one = os.path.join(folder, "one_field.csv")
    Path(one).write_text("a\n" + "9" * 9_000_000 + "\n")
    ids = os.path.join(folder, "long_ids.csv")
    rng = np.random.default_rng(3)
    pd.DataFrame({"id": rng.integers(10**17, 2**63 - 1, ROWS, dtype=np.int64), "n": np.arange(ROWS)}).to_csv(
        ids, index=False)
    settings = SamplingSettings(sampling_method="ALL", sample_size_app=ROWS)
    pd.testing.assert_frame_equal(LocalFile().load_csv(ids, settings, "utf-8", 0), pd.read_csv(ids))
    for label, path in ((f"{ROWS:,} rows, a 4,400-digit numeral", many), ("a 9 MB numeral alone", one),
                        (f"{ROWS:,} rows of 18- and 19-digit ids", ids)):
        theirs = best_of(lambda: pd.read_csv(path), REPEAT)
        for method in ("ALL", "TOP", "BOTTOM", "RANDOM"):
            settings = SamplingSettings(sampling_method=method, sample_size_app=ROWS)
            ratio(f"CSV load {method}, {label}",
                  best_of(lambda: LocalFile().load_csv(path, settings, "utf-8", 0), REPEAT), theirs)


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
    only = [part for part in ("--json", "--csv", "--sheet") if part in sys.argv]
    with tempfile.TemporaryDirectory() as folder:
        if not only:
            save_and_reopen(df, folder)
        if not only or "--json" in only:
            json_loads(df, folder)
        if not only or "--csv" in only:
            csv_long_numerals(folder)
        if not only or "--sheet" in only:
            spreadsheet(df, folder)
