"""A folder of 2,000 small CSV files (1.2 MB in all) loaded with "ALL", beside
pandas reading each file and joining the frames: once with a malformed line
(a value past the header's) in every file, once without.

Each case is timed best of three in this process; the ratio to pandas is
printed beside it.

Run: python bench/bench_folder_skipped_lines.py [--files N]
"""
import argparse
import logging
import os
import tempfile
import time
import warnings

import pandas as pd

from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings


def write_folder(folder, files, bad):
    for f in range(files):
        rows = [f"{f * 100 + i},name {i},{i * 1.5}" for i in range(20)]
        if bad:
            rows[7] += ",extra"
            rows[13] += ",x,y"
        with open(os.path.join(folder, f"part{f:05d}.csv"), "w") as out:
            out.write("id,name,amount\n" + "\n".join(rows) + "\n")


def best(call, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    lf = LocalFile()
    settings = SamplingSettings(sampling_method="ALL", sample_size_app=10_000_000)
    for bad in (True, False):
        with tempfile.TemporaryDirectory() as folder:
            write_folder(folder, args.files, bad)
            names = sorted(os.listdir(folder))

            def by_pandas():
                return pd.concat([pd.read_csv(os.path.join(folder, n), on_bad_lines="skip") for n in names],
                                 ignore_index=True)

            ours = best(lambda: lf.load_csv(folder, settings, "utf-8"))
            theirs = best(by_pandas)
            label = "with skipped lines" if bad else "clean"
            print(f"{args.files} files, {label}: load_csv ALL {ours:.3f} s, pandas {theirs:.3f} s, "
                  f"{ours / theirs:.2f}x")


if __name__ == "__main__":
    main()
