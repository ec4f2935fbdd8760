"""The main job (examples/local_prep.py) stage by stage beside the same work
written directly in pandas, Polars (eager, and lazy as one fused plan) and
DuckDB (SQL over the file).

The stages: the load of the orders file (TOP of all its rows, as
bench_main_job_dask.py runs the job), each of the ten recorded steps, the
CSV, JSON and spreadsheet exports of the result, the worksheet save with its
data and the reopen of that file. The peers' save and reopen: pandas writes
the original and present frames as CSV into a zip archive (Deflate, as the
worksheet file holds them) and reads them back; Polars writes and reads
Parquet; DuckDB writes both tables into a database file of its own and reads
them back into Arrow tables. Polars lazy runs the load and the ten steps as
one plan (scan_csv ... collect): its load row is that plan, its steps cannot
be told apart; its exports are written from the collected result, its save
streams the file's rows into Parquet (sink_parquet of the scan) and its
reopen reads that file. Polars writes no spreadsheet without xlsxwriter, and
DuckDB none without its excel extension: those cells stay empty.

Every run is a fresh process pinned to two cores (--cores), with two threads
for each library: KVT_FORMULA_THREADS=2 (the package), pandas'
mode.max_threads 2 and NUMEXPR_NUM_THREADS=2, POLARS_MAX_THREADS=2, DuckDB's
SET threads=2, Arrow's pool 2, OMP and BLAS 1. The rounds take the systems in
turn; min and median of the rounds are printed, with the machine's load.
Before the ratios are printed, the first round's results are compared: each
stage's frame (columns, rows, every column's values: texts and dates
exactly, numbers within 1e-9 of each other, the sort's order of regions and
revenue), and the exports by bytes where the peer writes the same text
(pandas' CSV and JSON), else by their values. Those digests read every
column as objects at each stage, which the first round's peak memory holds
(about 2 GB more at 10^7 rows): the table's peak memory is of the later
rounds, which do the job alone.

Run: python bench/bench_main_job_stages.py [--rows 1000000,10000000] [--repeat 3] [--cores 12,13]
                                          [--systems ours,pandas,polars,polars-lazy,duckdb]
(the orders files are made once, in bench/out/main_job_stages/, about a minute for 10^7 rows)
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = Path(__file__).resolve().parent / "out" / "main_job_stages"

STEPS = ["to DateTime", "units to Decimal", "filter", "revenue", "customer_name", "order_month", "rename",
         "delete", "sort", "group-by"]
EXPORTS = ["export CSV", "export JSON", "export XLSX"]
STAGES = ["load"] + STEPS + EXPORTS + ["save", "reopen"]
SYSTEMS = ["ours", "pandas", "polars", "polars-lazy", "duckdb"]
TITLES = {"ours": "korvantacore", "pandas": "pandas", "polars": "Polars eager", "polars-lazy": "Polars lazy",
          "duckdb": "DuckDB"}

# One run of one system in a process of its own: argv system, orders file,
# folder of its files, whether to write the digests of its stages.
CHILD = r'''
import io, json, logging, os, sys, time, warnings, zipfile
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
system, source, folder, check = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
sys.path.insert(0, sys.argv[5])
import numpy as np
import pandas as pd
import pyarrow as pa
pa.set_cpu_count(2)
pd.set_option("mode.max_threads", 2)
from bench_main_job_stages import STEPS, digest

times, digests = {}, {}


def stage(name, work, frame=None, result_of=None):
    started = time.perf_counter()
    value = work()
    times[name] = time.perf_counter() - started
    if check and frame is not None:
        digests[result_of or name] = digest(frame(value))
    return value


def out(name):
    return os.path.join(folder, name)


if system == "ours":
    sys.path.insert(0, sys.argv[6])
    from local_prep import recorded_steps
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    m = WorksheetManager()
    m.tab_name = "Orders by region"

    def require(result):
        if not result.success:
            raise SystemExit(f"{result.msg}\n{result.details or ''}")
        return result

    rows = int(sys.argv[7])
    now = lambda _: m.folio.df
    stage("load", lambda: require(m.load(LocalFileConnConf(file_path=source, sampling_method="TOP",
                                                              sample_size=rows))), now)
    for name, one in zip(STEPS, recorded_steps()):
        stage(name, lambda: [require(r) for r in m.run_step_list([one])], now)
    stage("export CSV", lambda: require(m.export_to_csv(out("result.csv"))))
    stage("export JSON", lambda: require(m.export_to_json(out("result.json"))))
    stage("export XLSX", lambda: require(m.export_to_xl(out("result.xlsx"))))
    saved = out("orders_by_region.kvt")
    stage("save", lambda: require(m.save_folio(LocalFileConnConf(file_path=saved), include_data=True)))
    again = WorksheetManager()
    stage("reopen", lambda: require(again.load(LocalFileConnConf(file_path=saved))),
          lambda _: again.folio.original_df)

elif system == "pandas":
    frame = lambda df: df
    original = stage("load", lambda: pd.read_csv(source), frame)
    df = stage("to DateTime", lambda: original.assign(order_date=pd.to_datetime(original["order_date"],
                                                                                  format="%Y-%m-%d")), frame)
    df = stage("units to Decimal", lambda: df.assign(units=pd.to_numeric(df["units"])), frame)
    df = stage("filter", lambda: df.query("units > 0 and discount < 0.5"), frame)
    df = stage("revenue", lambda: df.assign(revenue=np.round(df["units"] * df["unit_price"] * (1 - df["discount"]),
                                                             2)), frame)
    df = stage("customer_name", lambda: df.assign(customer_name=df["customer"].str.strip().str.capitalize()), frame)
    df = stage("order_month", lambda: df.assign(order_month=df["order_date"].dt.month), frame)
    df = stage("rename", lambda: df.rename(columns={"product": "item"}), frame)
    df = stage("delete", lambda: df.drop(columns=["customer"]), frame)
    df = stage("sort", lambda: df.sort_values(["region", "revenue"], ascending=[True, False]), frame)
    result = stage("group-by", lambda: df.groupby(["region", "order_month"]).agg(
        revenue_sum=("revenue", "sum"), revenue_mean=("revenue", "mean"), units_sum=("units", "sum")).reset_index(),
        frame)
    stage("export CSV", lambda: result.to_csv(out("result.csv"), index=False))
    stage("export JSON", lambda: result.to_json(out("result.json"), date_format="epoch"))
    stage("export XLSX", lambda: result.to_excel(out("result.xlsx"), index=False))
    saved = out("worksheet.zip")

    def save():
        with zipfile.ZipFile(saved, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in (("original.csv", original), ("present.csv", result)):
                with archive.open(name, "w") as entry, io.TextIOWrapper(entry, encoding="utf-8", newline="") as text:
                    data.to_csv(text, index=False)

    def reopen():
        with zipfile.ZipFile(saved) as archive:
            return [pd.read_csv(archive.open(name)) for name in ("original.csv", "present.csv")]

    stage("save", save)
    stage("reopen", reopen, lambda frames: frames[0])

elif system in ("polars", "polars-lazy"):
    import polars as pl

    name = pl.col("customer").str.strip_chars()
    steps = [
        lambda f: f.with_columns(pl.col("order_date").str.to_datetime("%Y-%m-%d", time_unit="us")),
        # the units are whole numbers: as Decimals they stay whole numbers
        lambda f: f.with_columns(pl.col("units").cast(pl.Int64)),
        lambda f: f.filter((pl.col("units") > 0) & (pl.col("discount") < 0.5)),
        lambda f: f.with_columns(revenue=(pl.col("units") * pl.col("unit_price") * (1 - pl.col("discount"))).round(2)),
        lambda f: f.with_columns(customer_name=name.str.slice(0, 1).str.to_uppercase() + name.str.slice(1).str.to_lowercase()),
        lambda f: f.with_columns(order_month=pl.col("order_date").dt.month()),
        lambda f: f.rename({"product": "item"}),
        lambda f: f.drop("customer"),
        lambda f: f.sort(["region", "revenue"], descending=[False, True], maintain_order=True),
        lambda f: f.group_by(["region", "order_month"]).agg(
            revenue_sum=pl.col("revenue").sum(), revenue_mean=pl.col("revenue").mean(),
            units_sum=pl.col("units").sum()).sort(["region", "order_month"]),
    ]
    frame = lambda f: f.to_pandas()
    if system == "polars":
        original = stage("load", lambda: pl.read_csv(source), frame)
        result = original
        for title, step in zip(STEPS, steps):
            result = stage(title, lambda: step(result), frame)
    else:
        def plan():
            lazy = pl.scan_csv(source)
            for step in steps:
                lazy = step(lazy)
            return lazy.collect()

        result = stage("load", plan, frame, result_of="group-by")
    stage("export CSV", lambda: result.write_csv(out("result.csv")))
    stage("export JSON", lambda: result.write_json(out("result.json")))
    saved, present = out("original.parquet"), out("present.parquet")
    if system == "polars":
        stage("save", lambda: (original.write_parquet(saved), result.write_parquet(present)))
    else:
        stage("save", lambda: (pl.scan_csv(source).sink_parquet(saved), result.write_parquet(present)))
    stage("reopen", lambda: [pl.read_parquet(saved), pl.read_parquet(present)], lambda frames: frames[0].to_pandas())

elif system == "duckdb":
    import duckdb

    con = duckdb.connect()
    con.execute("SET threads = 2")
    # PROPER: the text's first letter upper-case, the rest lower-case (as Python's capitalize)
    words = "upper(trim(customer)[1]) || lower(trim(customer)[2:])"
    sql = [
        "SELECT * REPLACE (CAST(order_date AS TIMESTAMP) AS order_date) FROM {}",
        "SELECT * REPLACE (CAST(units AS BIGINT) AS units) FROM {}",
        "SELECT * FROM {} WHERE units > 0 AND discount < 0.5",
        # the step rounds as numpy does (x * 100 to the nearest even whole number); DuckDB's round(x, 2)
        # takes halves away from zero
        "SELECT *, round_even(units * unit_price * (1 - discount) * 100, 0) / 100 AS revenue FROM {}",
        f"SELECT *, {words} AS customer_name FROM {{}}",
        "SELECT *, month(order_date) AS order_month FROM {}",
        "ALTER TABLE {} RENAME COLUMN product TO item",
        "ALTER TABLE {} DROP COLUMN customer",
        "SELECT * FROM {} ORDER BY region, revenue DESC",
        "SELECT region, order_month, sum(revenue) AS revenue_sum, avg(revenue) AS revenue_mean, "
        "sum(units) AS units_sum FROM {} GROUP BY region, order_month ORDER BY region, order_month",
    ]
    frame = lambda table: con.sql(f"SELECT * FROM {table}").df()
    stage("load", lambda: con.execute(f"CREATE TABLE original AS SELECT * FROM read_csv('{source}', "
                                      "types = {'order_date': 'VARCHAR'})") and "original", frame)
    table = "original"
    for k, (title, query) in enumerate(zip(STEPS, sql)):
        def run():
            if query.startswith("ALTER"):
                con.execute(query.format(table))
                return table
            made = f"t{k}"
            con.execute(f"CREATE TABLE {made} AS " + query.format(table))
            if table != "original":
                con.execute(f"DROP TABLE {table}")
            return made
        table = stage(title, run, frame)
    stage("export CSV", lambda: con.execute(f"COPY {table} TO '{out('result.csv')}' (HEADER)"))
    stage("export JSON", lambda: con.execute(f"COPY {table} TO '{out('result.json')}' (FORMAT json)"))
    saved = out("worksheet.duckdb")
    if os.path.exists(saved):
        os.remove(saved)

    def save():
        con.execute(f"ATTACH '{saved}' AS disk")
        con.execute("CREATE TABLE disk.original AS SELECT * FROM original")
        con.execute(f"CREATE TABLE disk.present AS SELECT * FROM {table}")
        con.execute("DETACH disk")

    def reopen():
        again = duckdb.connect(saved, read_only=True)
        again.execute("SET threads = 2")
        return [again.sql(f"SELECT * FROM {t}").fetch_arrow_table() for t in ("original", "present")]

    stage("save", save)
    stage("reopen", reopen, lambda tables: tables[0].to_pandas())

with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"times": times, "digests": digests, "peak_mb": peak / 1024}))
'''


def digest(df):
    """What a stage's frame holds, to compare across libraries: its columns,
    rows, and of each column its values (texts and dates exactly, as an
    order-free hash sum; numbers as their sum and count), with the order of
    the regions and revenue (the sort's work)."""
    import numpy as np
    import pandas as pd

    df = df.reset_index(drop=True)
    cols = {}
    for name in df.columns:
        s = df[name]
        if pd.api.types.is_datetime64_any_dtype(s.dtype):
            us = s.dt.tz_localize(None) if getattr(s.dt, "tz", None) else s
            cols[name] = ["date", int(us.astype("datetime64[us]").astype("int64").sum())]
        elif pd.api.types.is_bool_dtype(s.dtype) or pd.api.types.is_numeric_dtype(s.dtype):
            x = pd.to_numeric(s, errors="coerce").astype("float64")
            cols[name] = ["number", float(np.nansum(x)), int(x.notna().sum())]
        else:
            texts = s.astype(object).where(s.notna(), None).astype(str).to_numpy(dtype=object)
            cols[name] = ["text", int(pd.util.hash_array(texts).sum(dtype="uint64"))]
    order = None
    if "region" in df.columns and "revenue" in df.columns:
        region = df["region"].astype(str).to_numpy(dtype=object)
        changes = np.flatnonzero(region[1:] != region[:-1]).tolist() if len(region) else []
        weights = (np.arange(len(df)) % 997).astype("float64")
        order = [changes, float(np.dot(pd.to_numeric(df["revenue"]).to_numpy(dtype="float64"), weights))]
    return {"columns": [str(c) for c in df.columns], "rows": len(df), "cols": cols, "order": order}


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)


def differences(ours, theirs):
    """How two digests of one stage differ (empty when they agree)."""
    found = []
    if ours["rows"] != theirs["rows"]:
        found.append(f"rows {ours['rows']} / {theirs['rows']}")
    if ours["columns"] != theirs["columns"]:
        found.append(f"columns {ours['columns']} / {theirs['columns']}")
    for name, mine in ours["cols"].items():
        other = theirs["cols"].get(name)
        if other is None:
            continue
        if mine[0] != other[0]:
            found.append(f"{name}: kind {mine[0]} / {other[0]}")
        elif mine[0] == "number":
            if mine[2] != other[2] or not close(mine[1], other[1]):
                found.append(f"{name}: sum {mine[1]!r} of {mine[2]} / {other[1]!r} of {other[2]}")
        elif mine[1] != other[1]:
            found.append(f"{name}: values differ")
    if ours["order"] and theirs["order"]:
        if ours["order"][0] != theirs["order"][0] or not close(ours["order"][1], theirs["order"][1]):
            found.append("the order of regions and revenue differs")
    return found


def export_values(path):
    """An export's rows as a pandas frame of plain kinds (JSON: the column
    layout pandas writes, or records, or one record a line)."""
    import pandas as pd

    if path.suffix == ".csv":
        return pd.read_csv(path)
    if path.suffix == ".xlsx":
        # the worksheet's export writes the row labels as a column of its own
        rows = pd.read_excel(path)
        if len(rows.columns) and rows.columns[0] == "index" and rows["index"].tolist() == list(range(len(rows))):
            rows = rows.drop(columns="index")
        return rows
    text = path.read_text()
    parsed = json.loads(text) if text.lstrip().startswith(("{", "[")) and "\n{" not in text else None
    if parsed is None:
        return pd.DataFrame([json.loads(line) for line in text.splitlines() if line.strip()])
    if isinstance(parsed, dict):
        return pd.DataFrame({k: pd.Series(v.values(), index=[int(i) for i in v]) for k, v in parsed.items()})
    return pd.DataFrame(parsed)


def same_export(ours, theirs):
    """'bytes' when the files are the same, 'values' when their rows are, else what differs."""
    import pandas as pd

    if ours.read_bytes() == theirs.read_bytes():
        return "bytes"
    a, b = export_values(ours), export_values(theirs)
    if list(a.columns) != list(b.columns) or len(a) != len(b):
        return f"differs: {list(a.columns)} x {len(a)} / {list(b.columns)} x {len(b)}"
    try:
        pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True), check_dtype=False,
                                      rtol=1e-9)
    except AssertionError as exc:
        return f"differs: {str(exc).splitlines()[0]}"
    return "values"


def run(system, rows, source, cores, check):
    folder = OUT / f"{rows}" / system
    folder.mkdir(parents=True, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    env.update(KVT_FORMULA_THREADS="2", POLARS_MAX_THREADS="2", NUMEXPR_NUM_THREADS="2", NUMEXPR_MAX_THREADS="2",
               OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    argv = [sys.executable, "-c", CHILD, system, str(source), str(folder), "1" if check else "0",
            str(Path(__file__).resolve().parent), str(ROOT / "examples"), str(rows)]
    started = time.perf_counter()
    done = subprocess.run(argv, capture_output=True, text=True, env=env,
                          preexec_fn=lambda: os.sched_setaffinity(0, cores))
    wall = time.perf_counter() - started
    if done.returncode:
        raise SystemExit(f"{system} at {rows:,} rows failed:\n{done.stderr[-3000:]}{done.stdout[-2000:]}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["wall"] = wall
    return result


def check(rows, first):
    """Compares the first round's results with ours; prints what was compared."""
    ours = first["ours"]
    print(f"  results of round 1 compared with korvantacore's:")
    failed = False
    for system, result in first.items():
        if system == "ours":
            continue
        problems = []
        for stage, mine in ours["digests"].items():
            theirs = result["digests"].get(stage)
            if theirs is not None:
                problems += [f"{stage}: {d}" for d in differences(mine, theirs)]
        compared = [s for s in ours["digests"] if s in result["digests"]]
        exports = []
        for name in ("result.csv", "result.json", "result.xlsx"):
            a, b = OUT / f"{rows}" / "ours" / name, OUT / f"{rows}" / system / name
            if b.exists():
                how = same_export(a, b)
                exports.append(f"{name.split('.')[1].upper()} {how}")
                if how.startswith("differs"):
                    problems.append(f"{name}: {how}")
        state = "equal" if not problems else "DIFFER"
        failed |= bool(problems)
        print(f"    {TITLES[system]:<13} {state}: frames of {len(compared)} stages; exports: {', '.join(exports)}")
        for p in problems:
            print(f"      {p}")
    return not failed


def cell(times):
    return f"{min(times):8.3f}{statistics.median(times):8.3f}" if times else f"{'':16}"


def ratio(ours, theirs):
    if not ours or not theirs:
        return f"{'':12}"
    return f"{min(ours) / min(theirs):6.2f}{statistics.median(ours) / statistics.median(theirs):6.2f}"


def table(rows, runs, systems):
    peers = [s for s in systems if s != "ours"]
    head = f"  {'stage':<17}" + "".join(f"{TITLES[s]:>16}" for s in systems) + "".join(
        f"{'/' + TITLES[s]:>12}" for s in peers)
    print(f"\n{rows:,} rows: seconds (min, median of {len(runs['ours'])} rounds) and korvantacore's ratio to each "
          "(min, median)")
    print(head)
    totals = {s: [sum(r["times"].values()) for r in runs[s]] for s in systems}
    for name in STAGES + ["total"]:
        got = {s: ([r["times"][name] for r in runs[s] if name in r["times"]] if name != "total" else totals[s])
               for s in systems}
        if name == "load" and "polars-lazy" in got:
            label = "load (+ lazy plan)"
        else:
            label = name
        line = f"  {label:<17}" + "".join(f"{cell(got[s]):>16}" for s in systems)
        line += "".join(f"{ratio(got['ours'], got[s]):>12}" for s in peers)
        print(line)
    steps = {s: [sum(r["times"].get(k, 0) for k in ["load"] + STEPS) for r in runs[s]] for s in systems}
    print(f"  {'load + steps':<17}" + "".join(f"{cell(steps[s]):>16}" for s in systems) +
          "".join(f"{ratio(steps['ours'], steps[s]):>12}" for s in peers))
    # the first round's processes also hold what its comparison digested
    print("  peak memory (MB) " + "".join(f"{max(r['peak_mb'] for r in runs[s][1:] or runs[s]):>16.0f}"
                                          for s in systems))


def load_line():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + f" on {os.cpu_count()} cores"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cores", default=None, help="the two cores of every run (default: the last two)")
    parser.add_argument("--systems", default=",".join(SYSTEMS))
    args = parser.parse_args()
    cores = {int(c) for c in args.cores.split(",")} if args.cores else {os.cpu_count() - 2, os.cpu_count() - 1}
    systems = [s for s in SYSTEMS if s in args.systems.split(",")]
    if "ours" not in systems:
        raise SystemExit("--systems must hold ours")
    sys.path.insert(0, str(ROOT / "examples"))
    from local_prep import make_orders

    import duckdb
    import pandas as pd
    import polars as pl

    print(f"pandas {pd.__version__}, Polars {pl.__version__}, DuckDB {duckdb.__version__}; cores {sorted(cores)}")
    equal = True
    for rows in [int(r) for r in args.rows.split(",")]:
        OUT.mkdir(parents=True, exist_ok=True)
        source = OUT / f"orders_{rows}.csv"
        if not source.exists():
            make_orders(source, rows)
        print(f"\n{source.name}: {rows:,} rows, {source.stat().st_size / 2**20:,.0f} MiB ({load_line()})")
        runs = {s: [] for s in systems}
        for k in range(args.repeat):
            for system in systems:
                result = run(system, rows, source, cores, check=k == 0)
                runs[system].append(result)
                print(f"  round {k + 1} {TITLES[system]:<13} {sum(result['times'].values()):8.2f} s "
                      f"(process {result['wall']:.1f} s, peak {result['peak_mb']:,.0f} MB"
                      f"{' with the digests it compares' if k == 0 else ''}; {load_line()})",
                      flush=True)
            if k == 0:
                equal &= check(rows, {s: runs[s][0] for s in systems})
        table(rows, runs, systems)
        print(f"  ({load_line()})")
    return 0 if equal else 1


if __name__ == "__main__":
    sys.exit(main())
