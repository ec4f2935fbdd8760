"""What deciding a file's kind and encoding from its bytes costs: the
encoding detection of two 100 KB blocks (the detector, then the marks, NUL
patterns and UTF-8 read from the bytes) beside the detector alone, and a load
with the encoding found (the first bytes read, the blocks detected, then the
read) beside pandas' read_csv of the same UTF-8 file, in one run.

Run: python bench/bench_encoding_decision.py [--rows 200000] [--repeat 5]
"""
import argparse
import logging
import os
import tempfile
import warnings

import chardet
import pandas as pd

from _timing import best_of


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
        size = os.path.getsize(path) / 1e6
        print(f"{options.rows:,} rows of UTF-8 names ({size:.1f} MB), best of {options.repeat}")
        rows = [
            ("detect two blocks", lambda: lf._detect_encoding(top, bottom), "the detector alone",
             lambda: detector_alone(top, bottom)),
            ("load, encoding found", lambda: lf.load_csv(path, SamplingSettings(sampling_method="ALL"), None, 0),
             "pandas read_csv", lambda: pd.read_csv(path)),
            ("load, utf-8 named", lambda: lf.load_csv(path, SamplingSettings(sampling_method="ALL"), "utf-8", 0),
             "pandas read_csv", lambda: pd.read_csv(path)),
        ]
        for name, ours, peer_name, peer in rows:
            mine, theirs = best_of(ours, options.repeat), best_of(peer, options.repeat)
            print(f"  {name:<22} {mine:8.4f} s   {peer_name:<20} {theirs:8.4f} s   {mine / theirs:5.2f}x")


if __name__ == "__main__":
    main()
