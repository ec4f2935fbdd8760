"""A CSV load (LocalFile.load_csv, ALL) of one column of numbers beside
pandas' read_csv of the same file, in one run, with their ratios, per kind of
column: prices with two places (each its double's text: the doubles stay),
computed floats written with 17 digits (0.30000000000000004: read again from
their texts, which are their doubles'), and long decimals no double holds
(123456789012.123456789: read as Decimals of their texts), each with a blank
in 1,000.

Run: python bench/bench_csv_decimals.py [ROWS] [REPEAT]
"""
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings


def texts(kind, n, rng):
    if kind == "prices":
        values = [f"{c / 100:.2f}" for c in rng.integers(1, 10**7, n)]
    elif kind == "17-digit floats":
        values = [repr(float(x)) for x in rng.random(n) * 1000]
    else:
        values = [f"{w}.{f:09d}" for w, f in zip(rng.integers(10**11, 10**12, n), rng.integers(0, 10**9, n))]
    for i in range(999, n, 1000):
        values[i] = ""
    return values


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = np.random.default_rng(7)
    settings = SamplingSettings(sampling_method="ALL", sample_size_worker=None, sample_size_app=None)
    print(f"{n:,} rows of one number column, a blank in 1,000, best of {repeat}")
    with tempfile.TemporaryDirectory() as folder:
        for kind in ("prices", "17-digit floats", "long decimals"):
            path = Path(folder) / "x.csv"
            path.write_text("x\n" + "\n".join(texts(kind, n, rng)) + "\n")
            ours = best_of(lambda: LocalFile().load_csv(str(path), settings, "utf-8", n), repeat)
            theirs = best_of(lambda: pd.read_csv(path), repeat)
            dtype = LocalFile().load_csv(str(path), settings, "utf-8", n)["x"].dtype
            print(f"  {kind:16s} load {ours:7.3f} s ({dtype})   pandas {theirs:7.3f} s   ratio {ours / theirs:5.2f}x")


if __name__ == "__main__":
    main()
