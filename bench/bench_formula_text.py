"""TEXT formula members beside the pandas string accessor and beside pure-Python functions.

Whole columns: a column of general objects (the way a worksheet holds texts that
came with other values) of ~20-character texts, 10% of them missing (None), through
the vectorised members and through the direct pandas `.str` calls they stand for;
the results must be identical. Then the scalar members beside pure-Python
functions that do the same, argument checks included.

Run: python bench/bench_formula_text.py [rows] [calls]
"""
import random
import statistics
import sys
import time
import timeit

import pandas as pd

from korvantacore.wrangle2 import WrangleC2 as W

REPEAT = 7
E = "PANDAS"


def timed(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def identical(a, b):
    return (
        type(a) is type(b)
        and a.dtype == b.dtype
        and a.index.equals(b.index)
        and a.name == b.name
        and [repr(v) for v in a.tolist()] == [repr(v) for v in b.tolist()]
    )


def texts(rows):
    rng = random.Random(13)
    alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ-.,äöüß"
    values = ["".join(rng.choice(alphabet) for _ in range(rng.randint(15, 25))) for _ in range(rows)]
    for i in rng.sample(range(rows), rows // 10):
        values[i] = None
    return pd.Series(values, dtype=object, name="Name")


def py_right(t, chars=1):
    if type(t) is not str:
        raise TypeError(f"Argument 't' has incorrect type (expected str, got {type(t).__name__})")
    if type(chars) is not int:
        raise TypeError(f"Argument 'chars' has incorrect type (expected int, got {type(chars).__name__})")
    return t[-chars:]


def py_textjoin(delimiter, ignore_empty, *args):
    if type(delimiter) is not str:
        raise TypeError(f"Argument 'delimiter' has incorrect type (expected str, got {type(delimiter).__name__})")
    if not args:
        return ""
    first = args[0]
    result = "" if type(first) is float else first
    for v in args[1:]:
        if type(v) is float:
            continue
        if ignore_empty and (v is None or len(v) == 0):
            continue
        result += delimiter + str(v)
    return result


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    col = texts(rows)
    n = len(col)
    cases = [
        ("UPPER", lambda: W.kvt_upper_fast(E, n, col), lambda: col.str.upper()),
        ("LEN", lambda: W.kvt_len_fast(E, n, col), lambda: col.str.len()),
        ("FIND", lambda: W.kvt_find_fast(E, n, "a", col, 3), lambda: col.str.find("a", 2) + 1),
        ("CONTAINS", lambda: W.kvt_contains_fast(E, n, col, "ab"), lambda: col.str.contains("ab", regex=False)),
        ("SLICE", lambda: W.kvt_slice_fast(E, n, col, 2, 12, 1), lambda: col.str.slice(2, 12, 1)),
    ]
    print(f"{n:,} rows of general objects, ~20-character texts, 10% missing")
    print(f"{'member':10s}{'member ms':>11s}{'pandas ms':>11s}{'ratio':>8s}  identical")
    failed = False
    for label, member, direct in cases:
        same = identical(member(), direct())
        failed |= not same
        m_best, _ = timed(member)
        p_best, _ = timed(direct)
        print(f"{label:10s}{m_best * 1e3:11.1f}{p_best * 1e3:11.1f}{m_best / p_best:8.3f}  {same}")
    regex = timed(lambda: col.str.contains("ab"))[0]
    print(f"(pandas .str.contains('ab') with its default regular expression: {regex * 1e3:.1f} ms)")

    print(f"\n{calls:,} scalar calls")
    print(f"{'call':38s}{'member ns':>11s}{'Python ns':>11s}{'ratio':>8s}")
    scalar = [
        ('RIGHT("abcdef", 2)', lambda: W.kvt_right("abcdef", 2), lambda: py_right("abcdef", 2)),
        ('TEXTJOIN(",", True, "a", "", "b")', lambda: W.kvt_textjoin(",", True, "a", "", "b"),
         lambda: py_textjoin(",", True, "a", "", "b")),
    ]
    for label, member, python in scalar:
        assert member() == python()
        m = min(timeit.repeat(member, number=calls, repeat=5)) / calls
        p = min(timeit.repeat(python, number=calls, repeat=5)) / calls
        print(f"{label:38s}{m * 1e9:11.1f}{p * 1e9:11.1f}{m / p:8.3f}")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
