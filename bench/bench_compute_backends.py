"""Compute engines: the held Spark session's fast path and the column-type helpers.

1. 100,000 calls of SparkHelper.get_or_create_session() while a session is held
   (the path every caller takes after the first), beside a Python function that
   returns a class attribute, and beside a Python twin doing the same work (the
   two argument checks, the two debug records at the default log level, the
   class attribute read).
2. DataFrameUtil.get_df_dtype_dict + split_dates on a frame of 10,000 columns
   (a tenth of them dates), beside {c: t.name for c, t in df.dtypes.items()}.
Prints seconds and ratios. Run: python bench/bench_compute_backends.py
"""
import logging

import numpy as np
import pandas as pd

from korvantacore.compute_backends import DataFrameUtil, SparkHelper
from _timing import best_of

CALLS = 100_000
COLUMNS = 10_000


class Held:
    session = object()


log = logging.getLogger("korvanta.core.engines")


def python_attr():
    return Held.session


def python_twin(conn_conf=None, extra_conf_dict=None, user_conf_dict=None, executing_in_user_session=True):
    if extra_conf_dict is not None and type(extra_conf_dict) is not dict:
        raise TypeError("extra_conf_dict")
    if user_conf_dict is not None and type(user_conf_dict) is not dict:
        raise TypeError("user_conf_dict")
    log.debug("Creating or getting Spark session")
    if Held.session is not None:
        log.debug("Returning singleton Spark session that was created before")
        return Held.session


def held_session():
    SparkHelper._singleton_session = Held.session
    get = SparkHelper.get_or_create_session
    ours = best_of(lambda: [get() for _ in range(CALLS)])
    attr = best_of(lambda: [python_attr() for _ in range(CALLS)])
    twin = best_of(lambda: [python_twin() for _ in range(CALLS)])
    SparkHelper._singleton_session = None
    print(f"held session x{CALLS:,}: get_or_create_session {ours:.4f} s | "
          f"class attribute {attr:.4f} s ({ours / attr:.2f}x) | Python twin {twin:.4f} s ({ours / twin:.2f}x)")


def column_types():
    rng = np.random.default_rng(1)
    data = {}
    for i in range(COLUMNS):
        kind = i % 10
        if kind == 0:
            data[f"c{i}"] = pd.to_datetime(rng.integers(0, 10**9, 4), unit="s")
        elif kind < 5:
            data[f"c{i}"] = rng.integers(0, 100, 4)
        elif kind < 8:
            data[f"c{i}"] = rng.random(4)
        else:
            data[f"c{i}"] = ["x", "y", "z", "w"]
    df = pd.DataFrame(data)
    ours = best_of(lambda: DataFrameUtil.split_dates(DataFrameUtil.get_df_dtype_dict(df)))
    plain = best_of(lambda: {c: t.name for c, t in df.dtypes.items()})
    assert DataFrameUtil.get_df_dtype_dict(df) == {c: t.name for c, t in df.dtypes.items()}
    print(f"{COLUMNS:,} columns: get_df_dtype_dict + split_dates {ours * 1000:.2f} ms | "
          f"dict comprehension alone {plain * 1000:.2f} ms ({ours / plain:.2f}x)")


if __name__ == "__main__":
    held_session()
    column_types()
