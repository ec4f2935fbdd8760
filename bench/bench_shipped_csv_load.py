"""The load (ALL) of every CSV file the installed packages ship as test and
sample data (numpy's, scikit-learn's, matplotlib's, tornado's: real files
nobody here wrote), beside pandas' read_csv of the same file, in one process
pinned to the cores given.

Each file's results are compared first: the load's frame against pandas'
(on_bad_lines "skip"); a file the load refuses (its first line is no header)
or reads otherwise is named and left out of the figures. Then the two reads
take turns, `--repeat` rounds each; a read's figure is its best round, and
the file's ratio is the load's best over pandas' best. The figures are the
median of the files' ratios, and the files of the worst few.

Run: python bench/bench_shipped_csv_load.py [--repeat 30] [--cores 0-1] [--worst 5]
"""
import argparse
import glob
import logging
import os
import statistics
import sysconfig
import time
import warnings


def best_rounds(reads, repeat):
    best = [float("inf")] * len(reads)
    for _ in range(repeat):
        for k, read in enumerate(reads):
            t0 = time.perf_counter()
            read()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--cores", default="", help="cores to pin this process to (e.g. 0-1)")
    parser.add_argument("--worst", type=int, default=5)
    options = parser.parse_args()
    if options.cores:
        first, _, last = options.cores.partition("-")
        os.sched_setaffinity(0, range(int(first), int(last or first) + 1))
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    import pandas as pd

    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    lf = LocalFile()
    settings = SamplingSettings(sampling_method="ALL", sample_size_app=10_000)
    root = sysconfig.get_paths()["purelib"]
    names = sorted(p[len(root) + 1:] for p in glob.glob(f"{root}/**/*.csv", recursive=True))
    ratios, left_out = {}, {}
    for name in names:
        path = f"{root}/{name}"
        try:
            expected = pd.read_csv(path, on_bad_lines="skip")
        except Exception as e:  # noqa: BLE001 - a file pandas cannot read is named, not timed
            left_out[name] = f"pandas: {type(e).__name__}"
            continue
        try:
            got = lf.load_csv(path, settings, "utf-8", 0)
        except Exception as e:  # noqa: BLE001
            left_out[name] = f"refused: {str(e).split(': ', 1)[-1][:80]}"
            continue
        try:
            pd.testing.assert_frame_equal(got, expected)
        except AssertionError:
            left_out[name] = "read otherwise than pandas reads it"
            continue
        pandas_best, load_best = best_rounds(
            [lambda: pd.read_csv(path, on_bad_lines="skip"), lambda: lf.load_csv(path, settings, "utf-8", 0)],
            options.repeat)
        ratios[name] = (load_best / pandas_best, pandas_best, load_best, os.path.getsize(path))
    cores = len(os.sched_getaffinity(0))
    print(f"{len(names)} shipped CSV files, {len(ratios)} timed ({cores} cores, best of {options.repeat}, "
          f"load {os.getloadavg()[0]:.1f})")
    for name, why in left_out.items():
        print(f"  left out  {name}: {why}")
    if not ratios:
        return
    values = sorted(r[0] for r in ratios.values())
    print(f"  load / read_csv: median {statistics.median(values):.2f}x, min {values[0]:.2f}x, max {values[-1]:.2f}x")
    print("  the worst:")
    for name, (ratio, pandas_best, load_best, size) in sorted(ratios.items(), key=lambda kv: -kv[1][0])[
            :options.worst]:
        print(f"    {ratio:5.2f}x  {name} ({size / 1e3:.0f} KB): read_csv {pandas_best * 1e3:.2f} ms, "
              f"load {load_best * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
