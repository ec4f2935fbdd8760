"""SQL guard and Trino result writing beside their obvious Python twins.

1. 10,000 mixed statements through `sql.parse` beside sqlglot.parse_one plus
   the same table/column walk written in Python.
2. A 1,000,000-row, 10-column result through `SQLHelper.execute_sql_trino`
   (the Trino client replaced by a cursor holding the rows in memory, so only
   our side is measured) beside csv.writer over the same rows into a StringIO.
3. The same with a 3-column result whose decimal column (numeric(38,10), as
   the client gives it: Decimal) is written in plain digits, beside pandas'
   DataFrame.to_csv of the same rows.

Time (best of 3) and peak traced memory; ratios printed (ours / twin).

    python bench/bench_query_kit.py [--rows N] [--statements N]
"""
import argparse
import csv
import io
import random
import sys
import time
import tracemalloc

STATEMENTS = [
    "SELECT a, b FROM sales.orders WHERE c > 3 LIMIT 10",
    "SELECT o.a, p.b, COUNT(*) FROM t o JOIN u p ON o.id = p.id GROUP BY 1, 2",
    "SELECT * FROM (SELECT x, y FROM lake.s.t LIMIT 5) q",
    "SELECT x.* FROM t x JOIN u y ON x.id = y.id ORDER BY x.a FETCH FIRST 20 ROWS ONLY",
    "SELECT a FROM t WHERE b IN (SELECT c FROM secret) UNION ALL SELECT d FROM u",
    "WITH w AS (SELECT a FROM t) SELECT w.a FROM w",
]


def python_walk(text):
    import sqlglot
    from sqlglot import exp

    root = sqlglot.parse_one(text, dialect="trino")
    alias_map, tables = {}, {}
    for t in root.find_all(exp.Table):
        parts = [p for p in (t.catalog, t.db) if p] + ([t.this.name] if t.this else [])
        alias_map[t.alias_or_name] = ".".join(parts)
    single = next(iter(alias_map.values())) if len(alias_map) == 1 else None
    if isinstance(root, exp.Select):
        for sel in root.expressions:
            for col in sel.find_all(exp.Column):
                table = alias_map.get(col.table) if col.table else single
                if table:
                    tables.setdefault(table, []).append(col.name)
    limit = root.args.get("limit")
    return limit, tables


def measure(fn, repeat=3):
    best, peak = float("inf"), 0
    for _ in range(repeat):
        tracemalloc.start()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        peak = max(peak, tracemalloc.get_traced_memory()[1])
        tracemalloc.stop()
    return best, peak


def row(name, ours, twin):
    print(f"{name:<34} ours {ours[0]:8.3f} s {ours[1] / 2**20:8.1f} MiB   twin {twin[0]:8.3f} s "
          f"{twin[1] / 2**20:8.1f} MiB   time ratio {ours[0] / twin[0]:5.2f}  memory ratio "
          f"{ours[1] / max(twin[1], 1):5.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--statements", type=int, default=10_000)
    args = ap.parse_args()

    from korvantacore.query_kit import SQLHelper, sql

    rng = random.Random(1)
    texts = [rng.choice(STATEMENTS) for _ in range(args.statements)]
    ours = measure(lambda: [sql.parse(t, select_only=False, allow_cte=True) for t in texts], repeat=1)
    twin = measure(lambda: [python_walk(t) for t in texts], repeat=1)
    row(f"parse x {args.statements}", ours, twin)

    current = {}

    class Cursor:
        def execute(self, s):
            pass

        @property
        def description(self):
            return [(n, "varchar") for n in current["names"]]

        def fetchall(self):
            return current["rows"]

        def close(self):
            pass

    class Connection:
        def cursor(self):
            return Cursor()

        def close(self):
            pass

    import trino.dbapi

    trino.dbapi.connect = lambda **kw: Connection()

    rows = [(i, f"name {i}", i * 0.5, None if i % 7 == 0 else "x,y", i % 3 == 0, "plain", -i, "q\"uote",
             "multi\nline" if i % 11 == 0 else "", 12345678901) for i in range(args.rows)]
    names = [f"c{i}" for i in range(10)]
    current.update(rows=rows, names=names)

    def plain():
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(names)
        w.writerows(rows)
        return buf.getvalue()

    assert SQLHelper.execute_sql_trino("SELECT 1", "h", 1, "u", "p", True) == plain()
    ours = measure(lambda: SQLHelper.execute_sql_trino("SELECT 1", "h", 1, "u", "p", True))
    twin = measure(plain)
    row(f"CSV of {args.rows:,} x 10", ours, twin)

    import decimal

    import pandas as pd

    step = decimal.Decimal("0.0000000001")
    rows = [(i, decimal.Decimal(i - args.rows // 2) * step * 10 ** (i % 20), "x") for i in range(args.rows)]
    current.update(rows=rows, names=["i", "v", "s"])
    out = SQLHelper.execute_sql_trino("SELECT 1", "h", 1, "u", "p", True)
    assert "E" not in out and out.splitlines()[1] == f"0,{format(rows[0][1], 'f')},x"
    ours = measure(lambda: SQLHelper.execute_sql_trino("SELECT 1", "h", 1, "u", "p", True))
    twin = measure(lambda: pd.DataFrame(rows, columns=["i", "v", "s"]).to_csv(index=False))
    row(f"CSV of {args.rows:,} x 3, decimals", ours, twin)


if __name__ == "__main__":
    sys.exit(main())
