"""The CSV export of a frame of texts beside pandas' own to_csv of it: one
million rows of object texts and whole numbers, without a carriage return
and with one in a single text (which the export then quotes, the file taking
CRLF line ends: the texts are looked through for it first).

Run: python bench/bench_csv_export_texts.py [--rows N]
"""
import argparse
import logging
import os
import tempfile
import warnings

import numpy as np
import pandas as pd

from _timing import best_of


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    rows = parser.parse_args().rows
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    from korvantacore.foliodesk import WorksheetManager

    rng = np.random.default_rng(1)
    words = np.array([f"customer {i}, city {i % 97}" for i in range(5000)], dtype=object)
    plain = pd.DataFrame({"name": rng.choice(words, rows), "n": rng.integers(0, 10**9, rows)})
    with_cr = plain.copy()
    with_cr.loc[rows // 2, "name"] = "line\rbreak"
    manager = WorksheetManager()
    with tempfile.TemporaryDirectory() as folder:
        target, theirs = os.path.join(folder, "out.csv"), os.path.join(folder, "pandas.csv")
        for label, frame, line_end in [("no carriage return", plain, None), ("one carriage return", with_cr, "\r\n")]:
            manager.folio.df = frame
            ours = best_of(lambda: manager.export_to_csv(target), repeat=3)
            pandas = best_of(lambda: frame.to_csv(theirs, index=False, encoding="utf-8", lineterminator=line_end),
                             repeat=3)
            print(f"{label:<22} export {ours:6.3f} s   pandas to_csv {pandas:6.3f} s   {ours / pandas:5.2f}x pandas")


if __name__ == "__main__":
    main()
