"""The bottom sampler on a file whose header line is long (the scan of the first
line reads 64 KiB at a time), beside pandas reading the same header and last rows.

A header of MB megabytes (default 16; the sampler refuses headers past 32 MiB),
one long column name, and 1,000 one-field rows. The file sits in the page cache (it was just written).

Run: python bench/bench_host_file_header.py [MB]
"""
import os
import sys
import tempfile

import pandas as pd

from korvantacore.host_file import LocalFile
from _timing import best_of


def main():
    mb = float(sys.argv[1]) if len(sys.argv) > 1 else 16
    size = int(mb * (1 << 20))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "wide.csv")
        with open(path, "w") as f:
            f.write("h" * size + "\n")
            f.write("1\n" * 1000)
        lf = LocalFile()
        ours = best_of(lambda: lf._load_bottom(path, "utf-8", 10, 1000), 3)
        theirs = best_of(lambda: pd.read_csv(path, nrows=0, engine="c"), 3)
        print(f"header {mb:g} MB")
        print(f"  LocalFile._load_bottom        {ours:8.3f} s")
        print(f"  pandas read_csv(nrows=0)      {theirs:8.3f} s")
        print(f"  ratio pandas / LocalFile      {theirs / ours:8.2f}")


if __name__ == "__main__":
    main()
