"""Step handlers beside the direct pandas calls that do the same job, and the
prediction step beside a plain to_csv + requests.post + read_csv loop.

Run: python bench/bench_wrangle.py [ROWS] [PREDICT_ROWS]
(defaults: 2,000,000 rows of 12 columns; 1,000,000 rows predicted in batches of 10,000)
"""
import base64
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fakes.model_api import ModelAPI  # noqa: E402
import korvantacore.wrangle as wrangle  # noqa: E402
from korvantacore.steps import Step, StepParam, StepType  # noqa: E402
from korvantacore.wire_base import InMemoryConnConf, LocalFileConnConf  # noqa: E402


def frame(n):
    rng = np.random.default_rng(7)
    f = pd.DataFrame({
        "id": np.arange(n),
        "i1": rng.integers(0, 100, n),
        "i2": rng.integers(0, 1000, n),
        "f1": rng.random(n),
        "f2": np.where(rng.random(n) < 0.1, np.nan, rng.random(n)),
        "f3": rng.normal(size=n),
        "cat": rng.choice(["red", "green", "blue", "black"], n),
        "flag": rng.choice(["true", "false", "1", "0"], n),
        "name": rng.choice(["a,b,c", "d,e", "f"], n),
        "num": rng.integers(0, 1000, n).astype(str),
        "day": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365 * 24, n), unit="h"),
        "key": rng.integers(0, 1000, n),
    })
    f.loc[f.index % 13 == 0, "cat"] = None
    return f


def best(fn, prepare, repeat):
    times = []
    for _ in range(repeat):
        arg = prepare()
        t = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - t)
    return min(times)


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


WORDS = {"true": True, "t": True, "yes": True, "y": True, "1": True,
         "false": False, "f": False, "no": False, "n": False, "0": False}


def cases(df, tmp):
    right = pd.DataFrame({"key": np.arange(1000), "label": [f"k{i}" for i in range(1000)]})
    out = os.path.join(tmp, "out.csv")
    sql = base64.b64encode(b"select cat, count(*) as n, avg(f1) as m from my_table group by cat").decode()

    def set_col(f, name, values):
        f[name] = values
        return f

    def split_direct(f):
        parts = f["name"].str.split(pat=",", n=-1, expand=True)
        return f.join(parts.rename(columns={c: f"name_{c + 1}" for c in parts.columns}), how="left")

    def categorical_direct(f):
        values = sorted(f["cat"].dropna().unique())
        f["cat_code"] = f["cat"].map({v: i + 1 for i, v in enumerate(values)})
        return f

    def boolean_direct(f):
        mapped = f["flag"].astype("str").str.strip().str.lower().map(WORDS)
        return set_col(f, "flag", mapped.astype("bool"))

    def group_direct(f):
        r = f.groupby(["cat"]).agg({"f1": ["sum", "mean"], "i1": ["max"]})
        r.columns = ["f1_sum", "f1_mean", "i1_max"]
        return r.reset_index()

    def save_direct(f):
        f.to_csv(out, index=False, encoding="utf-8")

    def sql_direct(f):
        import duckdb

        con = duckdb.connect()
        con.register("my_table", f)
        return con.sql("select cat, count(*) as n, avg(f1) as m from my_table group by cat").df()

    return [
        ("DELETE_COLUMNS", step("DELETE_COLUMNS", COLUMN_LIST=["f3", "num"]), lambda f: f.drop(columns=["f3", "num"]),
         False),
        ("RENAME_COLUMN", step("RENAME_COLUMN", FROM_COLUMN_NAME="f1", TO_COLUMN_NAME="x"),
         lambda f: f.rename(columns={"f1": "x"}), False),
        ("CHANGE_COLUMN_TYPE Decimal", step("CHANGE_COLUMN_TYPE", COLUMN_NAME="num", COLUMN_TYPE="Decimal"),
         lambda f: set_col(f, "num", pd.to_numeric(f["num"])), True),
        ("CHANGE_COLUMN_TYPE Text", step("CHANGE_COLUMN_TYPE", COLUMN_NAME="i1", COLUMN_TYPE="Text"),
         lambda f: set_col(f, "i1", f["i1"].astype("str", errors="ignore")), True),
        ("CHANGE_COLUMN_TYPE Boolean", step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean"),
         boolean_direct, True),
        ("SPLIT_COLUMN", step("SPLIT_COLUMN", COLUMN_NAME="name", SPLIT_USING=","), split_direct, False),
        ("ONE_HOT", step("ONE_HOT", COLUMN_NAME="cat", COLUMN_PREFIX="is"),
         lambda f: f.join(pd.get_dummies(f["cat"], prefix="is"), how="left"), False),
        ("CATEGORICAL_MAP", step("CATEGORICAL_MAP", COLUMN_NAME="cat", COLUMN_SUFFIX="code"), categorical_direct,
         True),
        ("UPDATE_VALUES", step("UPDATE_VALUES", COLUMN_NAME="i1", OLD_VALUE="3", NEW_VALUE="7"),
         lambda f: set_col(f, "i1", f["i1"].replace(np.int64(3), np.int64(7))), True),
        ("HANDLE_MISSING delete", step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete"), lambda f: f.dropna(),
         False),
        ("HANDLE_MISSING average", step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["f2"]),
         lambda f: set_col(f, "f2", f["f2"].fillna(value=f["f2"].mean())), True),
        ("RUN_FILTER", step("RUN_FILTER", FILTER_EXPRESSION="col[f1] > 0.5 and col[cat] != BLANK"),
         lambda f: f.query("`f1` > 0.5 and `cat` .notnull()"), False),
        ("RUN_FILTER text test", step("RUN_FILTER", FILTER_EXPRESSION="col[name].startswith('a')"),
         lambda f: f.query("`name`.str.startswith(na=False, pat='a')", engine="python"), False),
        ("SORT", step("SORT", COLUMN_LIST=["i1", "f1"], ASCENDING_LIST=[True, False]),
         lambda f: f.sort_values(by=["i1", "f1"], ascending=[True, False]), False),
        ("GROUP_BY", step("GROUP_BY", COLUMN_LIST=["cat"], GROUP_BY_AGG_DICT={"f1": ["sum", "mean"], "i1": ["max"]}),
         group_direct, False),
        ("TIME_SAMPLE", step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="day", TIME_SAMPLE_SUMMARY_COL="f1",
                             TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="D"),
         lambda f: f.loc[:, ["day", "f1"]].resample("D", on="day").agg("sum").reset_index(), False),
        ("JOIN", step("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="key",
                      RIGHT_KEY_COLUMN_NAME="key", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                      JOIN_SUMMARY_COLUMN=True),
         lambda f: f.merge(right, how="left", left_on="key", right_on="key", suffixes=("", "_r"),
                           indicator=True).rename(columns={"_merge": "_join_summary"}), False),
        ("SAVE", step("SAVE", CONN_CONF=LocalFileConnConf(file_path=out)), save_direct, False),
        ("RUN_SQL", step("RUN_SQL", CODE_BLOCK=sql, TABLE_NAME="my_table"), sql_direct, False),
    ]


def bench_handlers(n):
    df = frame(n)
    engine = wrangle.WrangleC()
    print(f"handlers: {n:,} rows x {df.shape[1]} columns (best of runs; in-place steps get a fresh copy)")
    print(f"{'step':28} {'handler s':>10} {'pandas s':>10} {'ratio':>7} {'extra ms':>9}")
    with tempfile.TemporaryDirectory() as tmp, contextlib.redirect_stdout(io.StringIO()) as printed:
        rows = []
        for name, s, direct, in_place in cases(df, tmp):
            prepare = (lambda: df.copy()) if in_place else (lambda: df)
            repeat = 1 if name == "SAVE" else 3
            t_direct = best(direct, prepare, repeat)
            t_handler = best(lambda f, s=s: engine.run_step(f, s), prepare, repeat)
            rows.append((name, t_handler, t_direct))
    del printed
    for name, t_handler, t_direct in rows:
        print(f"{name:28} {t_handler:10.4f} {t_direct:10.4f} {t_handler / t_direct:7.2f} "
              f"{(t_handler - t_direct) * 1000:9.1f}")


def bench_prediction(n, batch=10_000):
    df = pd.DataFrame({"id": np.arange(n), "a": np.random.default_rng(1).random(n), "b": np.arange(n) % 7,
                       "c": np.arange(n) * 0.25})
    engine = wrangle.WrangleC()
    with ModelAPI() as api:
        s = step("PREDICT_API", PREDICT_API_URL=api.url, PREDICT_API_TOKEN="t", PREDICT_API_BATCH_SIZE=batch)
        t = time.perf_counter()
        result = engine.run_step(df, s)
        t_handler = time.perf_counter() - t
        sent = len(api.requests)

        t = time.perf_counter()
        parts = []
        headers = {"authorization": "Bearer t", "content-type": "text/csv"}
        for start in range(0, n, batch):
            body = df.iloc[start:start + batch].to_csv(index=False).encode("utf-8")
            reply = requests.post(api.url, data=body, headers=headers, timeout=10)
            parts.append(pd.read_csv(io.BytesIO(reply.content)))
        plain = pd.concat([df, pd.concat(parts, ignore_index=True)], axis=1)
        t_plain = time.perf_counter() - t
    assert plain.shape == result.shape and sent == len(api.requests) - sent
    print(f"prediction: {n:,} rows in batches of {batch:,} ({sent} requests)")
    print(f"  handler {t_handler:.3f} s   plain loop {t_plain:.3f} s   ratio {t_handler / t_plain:.2f}")


if __name__ == "__main__":
    rows_n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    predict_n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    bench_handlers(rows_n)
    bench_prediction(predict_n)
