"""The statistics members against a pure-Python reference built on the interpreter's `statistics` and
numpy, over random rows of numbers, booleans, number texts, junk texts, None and NaN."""
import math
import random
import statistics
import zlib

import numpy as np
import pytest

# numpy warns when it interpolates across an infinity; the values are compared, not the warnings.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def strict(args):
    return [float(a) for a in args]


def a_reading(args):
    out = []
    for a in args:
        if a is True or a is False:
            out.append(int(a))
            continue
        try:
            out.append(float(a))
        except Exception:
            out.append(0)
    return out


def skipping(args):
    out = []
    for a in args:
        try:
            out.append(float(a))
        except Exception:
            pass
    return out


def extreme(args, pick, a_rule):
    result = None
    for a in args:
        if a_rule:
            v = float(a_reading([a])[0])
        else:
            v = float(a)
        if result is None or pick(v, result):
            result = v
    return result


def mean(values):
    return sum(values) / len(values)


def avedev(*args):
    values = strict(args)
    m = mean(values)
    return sum(abs(v - m) for v in values) / len(values)


def deviation(fn, values):
    if any(isinstance(v, float) and not math.isfinite(v) for v in values) and len(values) >= (
        1 if fn is statistics.pstdev else 2
    ):
        return math.nan
    return fn(values)


def quartile(*args):
    q = float(args[-1])
    if q not in (0, 1, 2, 3, 4):
        raise ValueError
    return np.quantile(strict(args[:-1]), q / 4)


def percentile(*args):
    k = float(args[-1])
    if k < 0 or k > 1:
        raise ValueError
    return np.percentile(strict(args[:-1]), k * 100)


SKIP = object()  # an interpolation over an infinity or NaN: numpy's rules, not compared here


def exclusive(values, f):
    """The spreadsheet's exclusive method, independently of numpy."""
    n = len(values)
    rank = f * (n + 1)
    if rank < 1 or rank > n:
        raise ValueError
    if not all(math.isfinite(v) for v in values):
        return SKIP
    xs = sorted(values)
    i = int(rank)
    if i == n:
        return xs[-1]
    return xs[i - 1] + (rank - i) * (xs[i] - xs[i - 1])


def quartile_exc(*args):
    q = float(args[-1])
    if q not in (1, 2, 3):
        raise ValueError
    return exclusive(strict(args[:-1]), q / 4)


def percentile_exc(*args):
    k = float(args[-1])
    if not 0 < k < 1:
        raise ValueError
    return exclusive(strict(args[:-1]), k)


def rank(*args, conv=lambda v: v):
    number, above, found = conv(args[0]), 0, False
    for v in map(conv, args[1:]):
        if v > number:
            above += 1
        elif v == number:
            found = True
    if not found:
        raise ValueError
    return above + 1


def kth(args, largest):
    k, values = args[-1], args[:-1]
    if k <= 0 or k > len(values):
        raise ValueError
    values = sorted(values)
    return values[-k] if largest else values[k - 1]


REFERENCE = {
    "max": lambda *a: extreme(a, lambda v, r: v > r, False),
    "min": lambda *a: extreme(a, lambda v, r: v < r, False),
    "maxa": lambda *a: extreme(a, lambda v, r: v > r, True),
    "mina": lambda *a: extreme(a, lambda v, r: v < r, True),
    "average": lambda *a: mean(strict(a)),
    "averagea": lambda *a: mean(a_reading(a)),
    "avedev": avedev,
    "mode": lambda *a: statistics.mode(list(a)),
    "harmean": lambda *a: statistics.harmonic_mean(list(a)),
    "stdev": lambda *a: deviation(statistics.stdev, strict(a)),
    "stdev_s": lambda *a: deviation(statistics.stdev, skipping(a)),
    "stdeva": lambda *a: deviation(statistics.stdev, a_reading(a)),
    "stdevp": lambda *a: deviation(statistics.pstdev, strict(a)),
    "stdev_p": lambda *a: deviation(statistics.pstdev, a_reading(a)),
    "stdevpa": lambda *a: deviation(statistics.pstdev, a_reading(a)),
    "var": lambda *a: statistics.variance(strict(a)),
    "vara": lambda *a: statistics.variance(a_reading(a)),
    "varp": lambda *a: statistics.pvariance(strict(a)),
    "varpa": lambda *a: statistics.pvariance(a_reading(a)),
    "quartile": quartile,
    "percentile": percentile,
    "small": lambda *a: kth(a, False),
    "large": lambda *a: kth(a, True),
    "rank": rank,
    "rank_eq": lambda *a: rank(*a, conv=float),
}
APPROX = {"quartile_exc": quartile_exc, "percentile_exc": percentile_exc}

NUMBERS = [0, 1, -3, 7, 2.5, -0.125, 1e300, -1e-300, 123456.789, 0.1, 0.2, 0.3]
ODD = [True, False, "4", " 2.5 ", "1e2", "x", "", None, math.nan, math.inf]


def rows(seed, count, odd_share):
    rng = random.Random(seed)
    for _ in range(count):
        n = rng.randint(0, 7)
        row = [rng.choice(NUMBERS) if rng.random() > odd_share else rng.choice(ODD) for _ in range(n)]
        if rng.random() < 0.3:
            row = [rng.uniform(-1e6, 1e6) for _ in range(n)]
        yield row


def last_args(row, rng):
    """A row ending with a quart, k or position argument."""
    return row + [rng.choice([0, 1, 2, 3, 4, 5, 0.25, 0.5, 0.9, 1, 2.0, "1", True, -1])]


def outcome(fn, args):
    try:
        return "ok", fn(*args)
    except Exception as e:
        return "error", type(e)


def agree(got, want, approx, scale=0.0):
    """`approx`: floats within 1e-12 of the result or of `scale` (the largest
    value: an interpolation between far values cancels their digits)."""
    if got[0] != want[0]:
        return False
    if got[0] == "error":
        return issubclass(got[1], want[1]) or issubclass(want[1], got[1])
    g, w = got[1], want[1]
    if w is SKIP:
        return True
    if isinstance(w, float) and math.isnan(w):
        return isinstance(g, float) and math.isnan(g)
    if approx and isinstance(w, float):
        return g == pytest.approx(w, rel=1e-12, abs=max(1e-300, 1e-12 * scale))
    return g == w and type(g) is type(w)


@pytest.mark.parametrize("name", sorted(REFERENCE) + sorted(APPROX))
@pytest.mark.parametrize("odd_share", [0.0, 0.3])
def test_members_agree_with_the_reference(W, name, odd_share):
    member = getattr(W, "kvt_" + name)
    ref = REFERENCE.get(name) or APPROX[name]
    positional_last = name in ("quartile", "percentile", "small", "large", "quartile_exc", "percentile_exc")
    rng = random.Random(name)
    mismatches = []
    # the same rows on every run (a str's hash() differs between processes)
    for row in rows(zlib.crc32(f"{name} {odd_share}".encode()) & 0xFFFF, 400, odd_share):
        args = last_args(row, rng) if positional_last else row
        if name.startswith("rank") and row and rng.random() < 0.7:
            args = [rng.choice(row)] + row  # a number that is among the values
        got, want = outcome(member, args), outcome(ref, args)
        numbers = [abs(v) for v in row if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)]
        if not agree(got, want, name in APPROX, max(numbers, default=0.0)):
            mismatches.append((args, got, want))
    assert not mismatches, mismatches[:5]
