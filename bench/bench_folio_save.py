"""Saving a worksheet with its data, and opening it again, at size.

The main job's worksheet: an orders file of ROWS rows loaded whole (texts in
pandas' Arrow-backed str dtype, whole numbers, decimals), its ten recorded
steps run. The save writes both frames as CSV entries of a deflated archive.
Beside it, in the same run, the way the package saved before (and the
obvious way): pandas' to_csv of the same two frames into zipfile's deflated
archive (level 6 on one thread); the CSV entries of both are compared equal,
byte for byte. The reopen of the saved file is set beside the reopen of the
same entries in zipfile's archive, beside pandas' read_csv of them, beside
zipfile's read and pandas' read_csv of them held to one thread (the way a
stream is parsed), and beside the load of the same CSV text from files (ALL),
which pandas parses on several threads as the reopen has it parse its
entries; the frames are compared first (the reopen gives the saved frames,
pandas' reading and the load give its original frame).
Runs are interleaved; min and median of REPEAT runs each.

The level: zlib on one thread over the original entry at levels 1, 2, 3 and
6 (deflate and inflate time, size), beside which the save's own Deflate
(ISA-L's level 2, on the threads) is set by its time and its size above.

Threads: the save deflates on the cores this process may run on (with
taskset -c 0,1 two of them).

Run: taskset -c 0,1 python bench/bench_folio_save.py [ROWS] [--repeat N] [--reopen-only]
(--reopen-only: the save is made once, untimed, and only the reopen is timed)
"""
import argparse
import io
import os
import statistics
import sys
import time
import zipfile
import zlib
from pathlib import Path

import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from local_prep import make_orders, recorded_steps  # noqa: E402

from korvantacore.foliodesk import WorksheetManager  # noqa: E402
from korvantacore.wire_base import LocalFileConnConf  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"
ENTRIES = ("original_data.csv", "present_data.csv")


def timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def line(name, times, base=None, note=""):
    low, mid = min(times), statistics.median(times)
    ratio = f"   {low / min(base):6.3f}x {mid / statistics.median(base):6.3f}x" if base else " " * 18
    print(f"  {name:<44}{low:8.3f}s {mid:8.3f}s{ratio}  {note}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--reopen-only", action="store_true")
    args = parser.parse_args()
    OUT.mkdir(exist_ok=True)
    source = OUT / f"save_orders_{args.rows}.csv"
    if not source.exists():
        make_orders(source, args.rows)
    manager = WorksheetManager()
    assert manager.load(LocalFileConnConf(file_path=str(source), sampling_method="TOP", sample_size=args.rows)).success
    for one in manager.run_step_list(recorded_steps()):
        assert one.success, one.msg
    frames = dict(zip(ENTRIES, (manager.folio.original_df, manager.folio.df)))
    saved, before = OUT / "save_bench.kvt", OUT / "save_bench_zipfile.kvt"

    def save():
        assert manager.save_folio(LocalFileConnConf(file_path=str(saved), sample_size=args.rows)).success

    def zipfile_archive():
        # the entries of the file just saved, the data as pandas writes it, in zipfile's archive
        with zipfile.ZipFile(saved) as z:
            head = {n: z.read(n) for n in ("core_version", "meta_data")}
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as z:
            for name, data in head.items():
                z.writestr(name, data)
            for name, df in frames.items():
                text = io.StringIO()
                df.to_csv(text, index=False, encoding="utf-8")
                z.writestr(name, text.getvalue())
        before.write_bytes(buffer.getvalue())

    def pandas_csv():
        for df in frames.values():
            df.to_csv(io.StringIO(), index=False)

    def reopen(path):
        def run():
            assert WorksheetManager().load_folio(LocalFileConnConf(file_path=str(path))).success
        return run

    def pandas_read():
        with zipfile.ZipFile(saved) as z:
            return [pd.read_csv(io.BytesIO(z.read(name))) for name in ENTRIES]

    def one_thread_read():
        with pd.option_context("mode.max_threads", 1):
            return pandas_read()

    texts = {name: OUT / f"reopen_{name}" for name in ENTRIES}

    def csv_load():
        frames = []
        for path in texts.values():
            loading = WorksheetManager()
            assert loading.load(LocalFileConnConf(file_path=str(path), sampling_method="ALL")).success
            frames.append(loading.folio.df)
        return frames

    kinds = ", ".join(f"{c} {t}" for c, t in frames["original_data.csv"].dtypes.astype(str).items())
    print(f"{args.rows:,} rows ({kinds}); {len(os.sched_getaffinity(0))} cores; "
          f"{args.repeat} interleaved runs")
    works = {"save": save, "zipfile": zipfile_archive, "to_csv": pandas_csv}
    times = {k: [] for k in works}
    for _ in range(1 if args.reopen_only else args.repeat):
        for name, fn in works.items():
            if not args.reopen_only or name != "to_csv":
                times[name].append(timed(fn))
    with zipfile.ZipFile(saved) as ours, zipfile.ZipFile(before) as theirs:
        assert ours.testzip() is None and theirs.testzip() is None
        same = all(ours.read(n) == theirs.read(n) for n in ENTRIES)
        sizes = ours.getinfo(ENTRIES[0]).file_size, ours.getinfo(ENTRIES[0]).compress_size
    assert same, "the saved entries differ from pandas' to_csv"
    print(f"  {'':<44}{'min':>9}{'median':>10}   ratio min, median")
    if not args.reopen_only:
        line("to_csv into zipfile's deflated archive", times["zipfile"])
        line("save with data", times["save"], times["zipfile"],
             f"same CSV bytes; {sizes[0] / 1e6:.1f} MB deflated to {sizes[1] / 1e6:.1f} MB")
        line("pandas to_csv of the two frames alone", times["to_csv"])
        line("save with data beside to_csv alone", times["save"], times["to_csv"])

    # the results first: the reopen gives the saved frames; pandas and the load read its original frame alike
    with zipfile.ZipFile(saved) as z:
        for name, path in texts.items():
            path.write_bytes(z.read(name))
    again = WorksheetManager()
    assert again.load_folio(LocalFileConnConf(file_path=str(saved))).success
    for got, want in ((again.folio.original_df, frames["original_data.csv"]), (again.folio.df, frames["present_data.csv"])):
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    for other in (one_thread_read()[0], csv_load()[0]):
        pd.testing.assert_frame_equal(other, again.folio.original_df, check_exact=True)
    del again, other

    works = {"zipfile": reopen(before), "reopen": reopen(saved), "read_csv": pandas_read,
             "one thread": one_thread_read, "load": csv_load}
    times = {k: [] for k in works}
    for _ in range(args.repeat):
        for name, fn in works.items():
            times[name].append(timed(fn))
    line("reopen of zipfile's archive", times["zipfile"], note=f"{before.stat().st_size / 1e6:.1f} MB")
    line("reopen of the saved file", times["reopen"], times["zipfile"], f"{saved.stat().st_size / 1e6:.1f} MB")
    line("pandas read_csv of its entries", times["read_csv"])
    line("zipfile read + pandas read_csv single-thread", times["one thread"])
    line("reopen beside it", times["reopen"], times["one thread"], "same frames")
    line("load of the same CSV from files (ALL)", times["load"])
    line("reopen beside the load", times["reopen"], times["load"], "same frames")
    for path in texts.values():
        path.unlink()

    if args.reopen_only:
        return
    with zipfile.ZipFile(saved) as z:
        data = z.read(ENTRIES[0])
    print(f"  zlib on one thread over the {len(data) / 1e6:.1f} MB original entry (min of {args.repeat}):")
    for level in (1, 2, 3, 6):
        packed, put, got = None, [], []
        for _ in range(args.repeat):
            started = time.perf_counter()
            deflater = zlib.compressobj(level, zlib.DEFLATED, -15)
            packed = deflater.compress(data) + deflater.flush()
            put.append(time.perf_counter() - started)
            got.append(timed(lambda: zlib.decompress(packed, -15)))
        print(f"    level {level}: deflate {min(put):7.3f}s  inflate {min(got):6.3f}s  "
              f"{len(packed) / len(data):6.3f} of its size")


if __name__ == "__main__":
    main()
