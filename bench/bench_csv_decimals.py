"""A CSV load (LocalFile.load_csv, ALL) of one column of numbers beside
pandas' read_csv of the same file, in one run, with their ratios, per kind of
column: prices with two places (each its double's text: the doubles stay),
computed floats written with 17 digits (0.30000000000000004: each its
double's shortest text, told so by the look at the bytes: the doubles stay),
the same from 1e-3 to 1e12 ("17-digit, wide"), long decimals no double holds
(123456789012.123456789: read as Decimals of their texts), and long decimals
each of which rounds to a short double (0.10000000000000000001, read as 0.1:
told by their texts, read as Decimals), and prices after a whole number past
64 bits ("after 1E27": pandas keeps the column as texts, the load reads its
numbers), each with a blank in 1,000; ids of 19 digits within int64
without a blank (the look tells their column by its first long numeral),
and with a blank in 1,000 beside small ints and floats, within int64 and
past it;
long decimals and ids past int64 without a blank, "007" first (the notes' scan
of leading zeros walks every record); a TOP sample of a tenth of the
prices and of the near-short decimals beside read_csv with nrows (only the
records sampled are looked at); the near-short decimals beside a text
column whose every text holds a stray quote (`screen 27"`: the look follows
the parser's quoting); and the main job's orders file (see examples/local_prep.py) loaded whole by its TOP
sample. The two loads of a file alternate, and the minimum and the median of
their times are given.

Run: python bench/bench_csv_decimals.py [ROWS] [REPEAT]
"""
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings


def texts(kind, n, rng):
    if kind == "prices":
        values = [f"{c / 100:.2f}" for c in rng.integers(1, 10**7, n)]
    elif kind == "17-digit floats":
        values = [repr(float(x)) for x in rng.random(n) * 1000]
    elif kind == "17-digit, wide":  # of 1e-3 to 1e12: zeros after the point, up to 12 digits before it
        own = np.random.default_rng(17)  # apart from the other kinds' draws
        values = [repr(float(x)) for x in own.random(n) * 10.0 ** own.integers(-3, 13, n)]
    elif kind == "long decimals":
        values = [f"{w}.{f:09d}" for w, f in zip(rng.integers(10**11, 10**12, n), rng.integers(0, 10**9, n))]
    elif kind == "near short":
        values = [f"{w}.{'0' * 18}1" for w in rng.integers(0, 10**6, n)]
    else:  # prices after a whole number past 64 bits, which pandas' parser keeps as texts
        values = [str(10**27)] + [f"{c / 100:.2f}" for c in rng.integers(1, 10**7, n - 1)]
    for i in range(999, n, 1000):
        values[i] = ""
    return values


def interleaved(ours, theirs, repeat):
    """The times of `repeat` runs of each, one after the other."""
    mine, pandas = [], []
    for _ in range(repeat):
        for fn, times in ((ours, mine), (theirs, pandas)):
            started = time.perf_counter()
            fn()
            times.append(time.perf_counter() - started)
    return mine, pandas


def line(name, mine, pandas, dtype):
    lo, mid = min(mine) / min(pandas), statistics.median(mine) / statistics.median(pandas)
    print(f"  {name:16s} load min {min(mine):7.3f} s median {statistics.median(mine):7.3f} s ({dtype})   "
          f"pandas min {min(pandas):7.3f} s median {statistics.median(pandas):7.3f} s   "
          f"ratio min {lo:5.2f}x median {mid:5.2f}x")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rng = np.random.default_rng(7)
    settings = SamplingSettings(sampling_method="ALL", sample_size_worker=None, sample_size_app=None)
    print(f"{n:,} rows of one number column, a blank in 1,000, {repeat} runs of each")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "x.csv"
        for kind in ("prices", "17-digit floats", "17-digit, wide", "long decimals", "near short", "after 1E27"):
            path.write_text("x\n" + "\n".join(texts(kind, n, rng)) + "\n")
            mine, pandas = interleaved(lambda: LocalFile().load_csv(str(path), settings, "utf-8", n),
                                       lambda: pd.read_csv(path), repeat)
            line(kind, mine, pandas, LocalFile().load_csv(str(path), settings, "utf-8", n)["x"].dtype)
        # ids of 19 digits, within int64, without a blank: the look tells their column once
        path.write_text("x\n" + "\n".join(str(v) for v in rng.integers(10**18, 9 * 10**18, n)) + "\n")
        mine, pandas = interleaved(lambda: LocalFile().load_csv(str(path), settings, "utf-8", n),
                                   lambda: pd.read_csv(path), repeat)
        line("19-digit ids", mine, pandas, LocalFile().load_csv(str(path), settings, "utf-8", n)["x"].dtype)
        # the same ids with a blank in 1,000 beside small ints and floats (Int64: read again as integers), and
        # ids past int64 so (Python ints: read again as texts)
        for name, past in (("19-digit ids with blanks", 0), ("ids past int64 with blanks", 9 * 10**18)):
            ids = [str(int(v) + past) for v in rng.integers(10**18, 9 * 10**18, n)]
            for i in range(999, n, 1000):
                ids[i] = ""
            path.write_text("x,n,f\n" + "".join(f"{v},{i % 100},{i * 0.25}\n" for i, v in enumerate(ids)))
            mine, pandas = interleaved(lambda: LocalFile().load_csv(str(path), settings, "utf-8", n),
                                       lambda: pd.read_csv(path), repeat)
            line(name, mine, pandas, LocalFile().load_csv(str(path), settings, "utf-8", n)["x"].dtype)
        # without a blank, a number with leading zeros first: the notes' scan walks every record
        for kind in ("long decimals", "ids past int64"):
            if kind == "ids past int64":
                values = [f"{v}17" for v in rng.integers(10**18, 9 * 10**18, n)]  # past uint64
            else:
                values = [v or "1.5" for v in texts(kind, n, rng)]
            values[0] = "007"
            path.write_text("x\n" + "\n".join(values) + "\n")
            mine, pandas = interleaved(lambda: LocalFile().load_csv(str(path), settings, "utf-8", n),
                                       lambda: pd.read_csv(path), repeat)
            lf = LocalFile()
            loaded = lf.load_csv(str(path), settings, "utf-8", n)
            assert [c for _, c, _ in lf.dropped_zeros] == ["x"]
            line(f"{kind}, 007", mine, pandas, type(loaded["x"].iloc[-1]).__name__)
        part = max(1, n // 10)
        top_part = SamplingSettings(sampling_method="TOP", sample_size_worker=part, sample_size_app=part)
        for kind in ("prices", "near short"):
            path.write_text("x\n" + "\n".join(texts(kind, n, rng)) + "\n")
            mine, pandas = interleaved(lambda: LocalFile().load_csv(str(path), top_part, "utf-8", n),
                                       lambda: pd.read_csv(path, nrows=part), repeat)
            line(f"{kind} TOP 1/10", mine, pandas, LocalFile().load_csv(str(path), top_part, "utf-8", n)["x"].dtype)
        # a stray quote in every text beside them: the look reads the quotes as the parser does
        near = texts("near short", n, rng)
        path.write_text("item,x\n" + "".join(f'screen {i % 40}",{v}\n' for i, v in enumerate(near)))
        mine, pandas = interleaved(lambda: LocalFile().load_csv(str(path), settings, "utf-8", n),
                                   lambda: pd.read_csv(path), repeat)
        loaded = LocalFile().load_csv(str(path), settings, "utf-8", n)["x"]
        assert type(loaded.iloc[0]).__name__ == "Decimal"
        line("stray quotes", mine, pandas, loaded.dtype)
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
        from local_prep import make_orders

        orders = Path(folder) / "orders.csv"
        rows = 2 * n
        make_orders(orders, rows)
        top = SamplingSettings(sampling_method="TOP", sample_size_worker=rows, sample_size_app=rows)
        mine, pandas = interleaved(lambda: LocalFile().load_csv(str(orders), top, "utf-8", rows),
                                   lambda: pd.read_csv(orders), max(3, repeat // 2))
        line(f"orders ({rows:,})", mine, pandas, "8 columns")


if __name__ == "__main__":
    main()
