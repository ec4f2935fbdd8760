"""What deciding a file's kind and encoding from its bytes costs: the
encoding detection of two 100 KB blocks (the detector, then the marks, NUL
patterns and UTF-8 read from the bytes) beside the detector alone, and a load
with the encoding found (the first bytes read, the blocks detected, then the
read) beside pandas' read_csv of the same UTF-8 file, in one run; the same
two blocks with one line of Latin-1 in them (the lines are then counted:
UTF-8 with a stray line); and the main job's orders file (see
examples/local_prep.py) loaded with the encoding found beside the load with
UTF-8 named, which the checks of the encoding leave as it was.

Run: python bench/bench_encoding_decision.py [--rows 200000] [--repeat 5]
"""
import argparse
import logging
import os
import tempfile
import warnings

import sys
from pathlib import Path

import chardet
import pandas as pd

from _timing import best_of

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from local_prep import make_orders  # noqa: E402


def detector_alone(top, bottom):
    detector = chardet.UniversalDetector()
    detector.feed(top)
    detector.feed(bottom)
    detector.close()
    return detector.result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    lf = LocalFile()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "people.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("id,name,city\n")
            f.writelines(f"{2**62 + i},José {i},{('Zürich', '東京', 'Köln')[i % 3]}\n" for i in range(options.rows))
        with open(path, "rb") as f:
            data = f.read()
        top, bottom = data[:102_400], data[-102_400:]
        middle = top.index(b"\n", 51_200) + 1
        stray = top[:middle] + "Zoë Brontë,x\n".encode("latin-1") + top[middle:]
        orders = os.path.join(tmp, "orders.csv")
        make_orders(orders, options.rows)
        size = os.path.getsize(path) / 1e6
        print(f"{options.rows:,} rows of UTF-8 names ({size:.1f} MB), best of {options.repeat}")
        rows = [
            ("detect two blocks", lambda: lf._detect_encoding(top, bottom), "the detector alone",
             lambda: detector_alone(top, bottom)),
            ("load, encoding found", lambda: lf.load_csv(path, SamplingSettings(sampling_method="ALL"), None, 0),
             "pandas read_csv", lambda: pd.read_csv(path)),
            ("load, utf-8 named", lambda: lf.load_csv(path, SamplingSettings(sampling_method="ALL"), "utf-8", 0),
             "pandas read_csv", lambda: pd.read_csv(path)),
            ("detect, a Latin-1 line", lambda: lf._detect_encoding(stray, bottom), "the detector alone",
             lambda: detector_alone(stray, bottom)),
            ("orders, encoding found", lambda: lf.load_csv(orders, SamplingSettings(sampling_method="ALL"), None, 0),
             "orders, utf-8 named", lambda: lf.load_csv(orders, SamplingSettings(sampling_method="ALL"), "utf-8", 0)),
        ]
        for name, ours, peer_name, peer in rows:
            mine, theirs = best_of(ours, options.repeat), best_of(peer, options.repeat)
            print(f"  {name:<22} {mine:8.4f} s   {peer_name:<20} {theirs:8.4f} s   {mine / theirs:5.2f}x")


if __name__ == "__main__":
    main()
