"""A folder of 2,000 small CSV files (1.2 MB in all) loaded with "ALL", beside
pandas reading each file and joining the frames: once with a malformed line
(a value past the header's) in every file, once without.

Each case is timed best of three in this process; the ratio to pandas is
printed beside it, and the peak resident memory of each (the process's
high-water mark, reset before the runs where Linux allows it, less its size
then).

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


def status_kb(field):
    """A size this process's /proc status gives ("VmHWM", "VmRSS"), in KB; 0 elsewhere."""
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
    except (OSError, StopIteration):
        return 0


def timed(call):
    """The time of a call and its peak memory in MB."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from the size now
    except OSError:
        pass
    base = status_kb("VmRSS")
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0, max(status_kb("VmHWM") - base, 0) / 1024


def best(calls, repeat=3):
    """Of each call, the shortest time of `repeat` runs (the calls taking
    turns, so that a busy machine slows them alike) and the peak memory."""
    runs = [[timed(call) for call in calls] for _ in range(repeat)]
    return [(min(r[k][0] for r in runs), max(r[k][1] for r in runs)) for k in range(len(calls))]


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

            (ours, our_mb), (theirs, their_mb) = best([lambda: lf.load_csv(folder, settings, "utf-8"), by_pandas])
            label = "with skipped lines" if bad else "clean"
            print(f"{args.files} files, {label}: load_csv ALL {ours:.3f} s ({our_mb:.0f} MB), "
                  f"pandas {theirs:.3f} s ({their_mb:.0f} MB), {ours / theirs:.2f}x")


if __name__ == "__main__":
    main()
