"""Saving a worksheet with its data, and opening it again, at size.

The main job's worksheet: an orders file of ROWS rows loaded whole (texts in
pandas' Arrow-backed str dtype, whole numbers, decimals), its ten recorded
steps run. The save writes both frames as CSV entries of a deflated archive;
beside it, pandas' to_csv of the same two frames alone and written into a
deflated archive as well. The reopen is set beside pandas' read_csv of the
saved entries. Best of REPEAT runs each.

Run: python bench/bench_folio_save.py [ROWS] [--repeat N]
"""
import argparse
import io
import sys
import zipfile
from pathlib import Path

import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of  # noqa: E402
from local_prep import make_orders, recorded_steps  # noqa: E402

from korvantacore.foliodesk import WorksheetManager  # noqa: E402
from korvantacore.wire_base import LocalFileConnConf  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    OUT.mkdir(exist_ok=True)
    source = OUT / f"save_orders_{args.rows}.csv"
    if not source.exists():
        make_orders(source, args.rows)
    manager = WorksheetManager()
    assert manager.load(LocalFileConnConf(file_path=str(source), sampling_method="TOP", sample_size=args.rows)).success
    for one in manager.run_step_list(recorded_steps()):
        assert one.success, one.msg
    frames = {"original_data.csv": manager.folio.original_df, "present_data.csv": manager.folio.df}
    saved = OUT / "save_bench.kvt"

    def save():
        assert manager.save_folio(LocalFileConnConf(file_path=str(saved), sample_size=args.rows)).success

    def pandas_csv():
        for df in frames.values():
            df.to_csv(io.StringIO(), index=False)

    def pandas_archive():
        with zipfile.ZipFile(io.BytesIO(), "w", compression=zipfile.ZIP_DEFLATED) as z:
            for name, df in frames.items():
                z.writestr(name, df.to_csv(index=False))

    def reopen():
        assert WorksheetManager().load(LocalFileConnConf(file_path=str(saved))).success

    def pandas_read():
        with zipfile.ZipFile(saved) as z:
            for name in frames:
                pd.read_csv(io.BytesIO(z.read(name)))

    kinds = ", ".join(f"{c} {t}" for c, t in frames["original_data.csv"].dtypes.astype(str).items())
    print(f"{args.rows:,} rows ({kinds}); best of {args.repeat}")
    s, c, a = (best_of(f, args.repeat) for f in (save, pandas_csv, pandas_archive))
    print(f"save with data       {s:7.2f}s   pandas to_csv {c:7.2f}s ({s / c:.2f}x)   "
          f"to_csv into a deflated archive {a:7.2f}s ({s / a:.2f}x)")
    r, p = (best_of(f, args.repeat) for f in (reopen, pandas_read))
    print(f"reopen               {r:7.2f}s   pandas read_csv of its entries {p:7.2f}s ({r / p:.2f}x)")


if __name__ == "__main__":
    main()
