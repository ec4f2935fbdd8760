"""CONCAT and FIND over texts that Arrow keeps (the `str` dtype), beside the
pandas string calls that do the same work.

1,000,000 rows of ~20-character texts, 10% of them blank, some beyond ASCII
(and a column of ASCII texts only).
CONCAT(s, "-", t) joins a blank as the empty text, as `s.fillna("") + "-" +
t.fillna("")` does; FIND("b", s) is `s.str.find("b") + 1`. The two ways
alternate; each reports its shortest and median time, and the machine's load.
The results must be equal.

Run: python bench/bench_arrow_texts.py [ROWS] [REPEAT]
"""
import os
import random
import sys

import pandas as pd

from _timing import interleaved, ratio_line
from korvantacore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def texts(rows, seed, ascii_only=False):
    rng = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ-.,"
    values = ["".join(rng.choice(alphabet) for _ in range(rng.randint(15, 25))) for _ in range(rows)]
    for i in [] if ascii_only else rng.sample(range(rows), rows // 50):
        values[i] += "äöüß"
    for i in rng.sample(range(rows), rows // 10):
        values[i] = None
    return pd.Series(values, dtype="str", name="Name")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    s, t, a = texts(rows, 13), texts(rows, 14), texts(rows, 15, ascii_only=True)
    cases = [
        ("CONCAT(s, '-', t)", lambda: W.kvt_concat_fast(E, rows, s, "-", t),
         lambda: s.fillna("") + "-" + t.fillna("")),
        ("FIND('b', s)", lambda: W.kvt_find_fast(E, rows, "b", s), lambda: s.str.find("b") + 1),
        ("FIND('b', s, 5)", lambda: W.kvt_find_fast(E, rows, "b", s, 5), lambda: s.str.find("b", 4) + 1),
        # pyarrow's own search, which pandas takes where every text is ASCII
        ("FIND('b', ascii)", lambda: W.kvt_find_fast(E, rows, "b", a), lambda: a.str.find("b") + 1),
        ("FIND('b', ascii, 5)", lambda: W.kvt_find_fast(E, rows, "b", a, 5), lambda: a.str.find("b", 4) + 1),
    ]
    loads = []
    print(f"{rows:,} Arrow texts (dtype {s.dtype!r}); {os.cpu_count()} cores")
    print(f"{'':<20}{'ours min':>10}{'median':>9}{'pandas min':>12}{'median':>9}{'ratio min':>11}{'median':>8}")
    for name, ours_fn, theirs_fn in cases:
        pd.testing.assert_series_equal(ours_fn(), theirs_fn(), check_names=False)
        ours, theirs = interleaved(ours_fn, theirs_fn, repeat, before=lambda: loads.append(os.getloadavg()[0]))
        print(ratio_line(name, 20, ours, theirs))
    print(f"load {min(loads):.1f}-{max(loads):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
