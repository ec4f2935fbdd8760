"""Blank-looking texts beside pandas, on the user's own column:
- the CSV load of text columns (1,000,000 rows), and of a column where the
  parser keeps its missing-value words as texts beside ids past int64 (the
  load blanks them), against pandas' read_csv of the same file;
- the CSV export of one column of texts, some of spaces alone (each quoted),
  natively and through to_csv (a category), against pandas' to_csv.

Run: python bench/bench_blank_texts.py [--rows 1000000] [--repeat 3]
"""
import argparse
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from _timing import best_of as best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    rng = np.random.default_rng(7)
    n = args.rows
    words = np.array(["apple", "pear", "NA", "", "plum", str(2**64 + 1), "007"], dtype=object)
    with tempfile.TemporaryDirectory() as folder:
        texts = pd.DataFrame({"name": rng.choice(words[[0, 1, 4]], n), "code": rng.choice(words[[0, 1, 6]], n)})
        kept = pd.DataFrame({"id": rng.choice(words, n), "n": np.arange(n)})
        settings = SamplingSettings(sampling_method="ALL", sample_size_worker=None, sample_size_app=n)
        for label, frame in [("text columns", texts), ("words kept beside ids past int64", kept)]:
            path = Path(folder) / "in.csv"
            frame.to_csv(path, index=False)
            ours = best(lambda: LocalFile().load_csv(str(path), settings, "utf-8"), args.repeat)
            theirs = best(lambda: pd.read_csv(path), args.repeat)
            print(f"CSV load, {label}: {ours:.3f} s, pandas {theirs:.3f} s, ratio {ours / theirs:.2f}")
        lone = pd.Series(rng.choice(np.array(["a b", " ", "word", "\t", "x"], dtype=object), n))
        for label, column in [("object texts (native)", lone), ("category (to_csv)", lone.astype("category"))]:
            manager = WorksheetManager()
            manager.folio.df = pd.DataFrame({"t": column})
            out = str(Path(folder) / "out.csv")
            ours = best(lambda: manager.export_to_csv(out), args.repeat)
            theirs = best(lambda: manager.folio.df.to_csv(out, index=False), args.repeat)
            print(f"CSV export of one column, {label}: {ours:.3f} s, pandas {theirs:.3f} s, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
