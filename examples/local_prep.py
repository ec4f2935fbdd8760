"""A local data-preparation run.

Generates an orders file, loads a sample of it into a worksheet, runs recorded
steps on it (type changes, a filter, formulas of the MATH, TEXT and DATETIME
families, a rename, a sort, a group-by), looks at column statistics, exports
the result as CSV, JSON and a spreadsheet, saves the worksheet file, loads it
again, replays its recorded steps on its saved original data and checks that
the replay gives the same frame. Prints a short summary of each stage and
exits with status 1 when a stage fails.

Run: scripts/example.sh [--rows N] [--sample N] [--out FOLDER] [--engine pandas|dask]
                        [--partitions N] [--workers N] [--memory-limit SIZE]
With --engine dask the sample is read as with pandas (the same rows, kinds and
load notes) and sent to the workers as a Dask frame of --partitions
partitions and every stage runs on a local Dask cluster of --workers
processes on this machine (the package's dask extra, which scripts/example.sh
installs for it), whose memory --memory-limit bounds; the result is checked
against a replay of the saved steps as with pandas.
Wrong options end the run at once with one line naming the option (status 2).
"""
import argparse
import os
import re
import sys
import tempfile
import time
from pathlib import Path

# numpy, pandas and korvantacore are imported once the options are known good,
# so that --help and option errors answer at once.

# The default folder of the files: in the repository's build folder, wherever
# the command is started.
DEFAULT_OUT = Path(__file__).resolve().parent.parent / "build" / "local_prep"

REGIONS = ["north", "south", "east", "west"]
PRODUCTS = ["lamp", "desk", "chair", "shelf", "rug"]
CUSTOMERS = ["  ana lima", "BEN OKAFOR ", "chloé martin", "dev patel", "  eva novak  ", "FINN O'BRIEN"]


# Orders are made and written this many at a time: a file of more rows than
# memory holds as a frame can be made too.
ORDERS_PER_CHUNK = 5_000_000


def make_orders(path, rows, seed=7):
    """A CSV file of `rows` orders (dates as text, as exports from other systems have them)."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    with open(path, "w", newline="", encoding="utf-8") as out:
        for start in range(0, rows, ORDERS_PER_CHUNK):
            n = min(ORDERS_PER_CHUNK, rows - start)
            days = rng.integers(0, 365, size=n)
            df = pd.DataFrame(
                {
                    "order_id": np.arange(start + 1, start + n + 1),
                    "order_date": (np.datetime64("2024-01-01") + days.astype("timedelta64[D]")).astype(str),
                    "region": rng.choice(REGIONS, size=n),
                    "product": rng.choice(PRODUCTS, size=n),
                    "customer": rng.choice(CUSTOMERS, size=n),
                    "units": rng.integers(-1, 20, size=n),
                    "unit_price": rng.integers(100, 50000, size=n) / 100,
                    "discount": rng.choice([0.0, 0.05, 0.1, 0.25, 0.6], size=n),
                }
            )
            df.to_csv(out, index=False, header=start == 0)


def step(kind, **params):
    from korvantacore.steps import Step, StepParam, StepType

    return Step(StepType[kind], step_params={StepParam[k]: v for k, v in params.items()})


def recorded_steps():
    """The ten recorded steps of the run (three of them formulas)."""
    return [
        step("CHANGE_COLUMN_TYPE", COLUMN_NAME="order_date", COLUMN_TYPE="DateTime"),
        step("CHANGE_COLUMN_TYPE", COLUMN_NAME="units", COLUMN_TYPE="Decimal"),
        step("RUN_FILTER", FILTER_EXPRESSION="units > 0 and discount < 0.5"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="revenue",
             FORMULA_EXPRESSION="ROUND(col[units] * col[unit_price] * (1 - col[discount]), 2)"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="customer_name", FORMULA_EXPRESSION="PROPER(TRIM(col[customer]))"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="order_month", FORMULA_EXPRESSION="MONTH(col[order_date])"),
        step("RENAME_COLUMN", FROM_COLUMN_NAME="product", TO_COLUMN_NAME="item"),
        step("DELETE_COLUMNS", COLUMN_LIST=["customer"]),
        step("SORT", COLUMN_LIST=["region", "revenue"], ASCENDING_LIST=[True, False]),
        step("GROUP_BY", COLUMN_LIST=["region", "order_month"],
             GROUP_BY_AGG_DICT={"revenue": ["sum", "mean"], "units": ["sum"]}),
    ]


ENGINES = ("pandas", "dask")
DASK_EXTRA = "dask needs the package's dask extra: pip install 'korvantacore[dask]' (scripts/example.sh installs it)"


def extras_needed(args):
    """The package's extras the run imports: what scripts/example.sh installs for it."""
    return ["dask"] if args.engine == "dask" else []


class StageFailed(Exception):
    pass


class Stages:
    """Numbers the stages and prints one summary line (and detail lines) per stage."""

    def __init__(self):
        self.number = 0
        self.title = ""

    def run(self, title, work):
        self.number += 1
        self.title = title
        started = time.perf_counter()
        lines = work()
        print(f"[{self.number}] {title} ({time.perf_counter() - started:.2f} s)")
        for line in lines:
            print(f"    {line}")


def require(result, what):
    if not result.success:
        raise StageFailed(f"{what}: {result.msg}")
    return result


def size_of(path):
    return f"{os.path.getsize(path):,} bytes"


class OptionParser(argparse.ArgumentParser):
    """argparse, whose errors are one line naming the option (exit status 2)."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}\n")


def count(text):
    """A whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, not {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def output_folder(text):
    """The folder of the generated and exported files: created when missing, and
    written into once, so that a folder that cannot take the files is refused now.
    A relative one is taken from the current folder (the one the command was
    started in)."""
    if not text:
        raise argparse.ArgumentTypeError("must name a folder, not ''")
    path = Path(text).expanduser().resolve()
    if path.exists() and not path.is_dir():
        raise argparse.ArgumentTypeError(f"{path} is a file, not a folder")
    try:
        path.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as exc:
        raise argparse.ArgumentTypeError(f"cannot write into {path}: {exc.strerror or exc}") from None
    return path


UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
         "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40}


def memory_size(text):
    """A size in bytes: a number with an optional unit (500MB, 8GiB, 1.5 GB)."""
    match = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]*)?)\s*([A-Za-z]*)\s*", text)
    unit = match and UNITS.get(match.group(2).lower())
    if not unit:
        raise argparse.ArgumentTypeError(f"must be a size such as 8GiB or 500MB, not {text!r}")
    value = int(float(match.group(1)) * unit)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 byte, not {text!r}")
    return value


def parse_options(argv=None):
    """The checked options (exits with status 2 and one line when one is wrong)."""
    parser = OptionParser(prog="local_prep", description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=count, default=50000, help="orders in the generated file (at least 1)")
    parser.add_argument("--sample", type=count, default=20000, help="rows loaded (the file's top rows; at least 1)")
    parser.add_argument("--out", default=str(DEFAULT_OUT),
                        help="folder of the generated and exported files (default: %(default)s)")
    parser.add_argument("--engine", choices=ENGINES, default="pandas",
                        help="the engine of the worksheet: pandas, or a local Dask cluster (the dask extra)")
    parser.add_argument("--partitions", type=count, default=None,
                        help="Dask: the partitions of the loaded rows (default: one per worker)")
    parser.add_argument("--workers", type=count, default=None,
                        help="Dask: the worker processes of the local cluster (default: one per core)")
    parser.add_argument("--memory-limit", type=memory_size, default=None,
                        help="Dask: the memory of the whole cluster, shared by its workers (default: the machine's)")
    args = parser.parse_args(argv)
    if args.engine != "dask":
        for option in ("partitions", "workers", "memory_limit"):
            if getattr(args, option) is not None:
                parser.error(f"argument --{option.replace('_', '-')}: only with --engine dask")

    # Checked last, so that the folder is made only when the other options are good.
    try:
        args.out = output_folder(args.out)
    except argparse.ArgumentTypeError as exc:
        parser.error(f"argument --out: {exc}")
    return args


def local_cluster(workers, memory_limit=None):
    """A Dask cluster of `workers` processes of one thread on this machine,
    `memory_limit` bytes shared among them (default: the machine's). Its
    scheduler runs in a process of its own too: a step's frame may compute
    while Dask prepares it (a sort's boundaries), and a scheduler in this
    process would then wait on the locks of that preparation. The processes
    import what they run as they start, as this process imports the package
    before its first stage: the scheduler Dask's frames (it builds their
    tasks) and the step engine (it unpickles the tasks, which hold the
    engine's functions and steps), each worker those too (pandas and Arrow
    with them). The first step's tasks then wait on no import."""
    from distributed.deploy.subprocess import SubprocessCluster
    from distributed.system import MEMORY_LIMIT

    # Dask's "auto" would give each one-thread worker its share of the cores'
    # memory (a 16th on 16 cores), so that 2 workers spill to disk early.
    memory = max(1, (MEMORY_LIMIT if memory_limit is None else memory_limit) // workers)
    return SubprocessCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None,
                             scheduler_kwargs={"preload": ["dask.dataframe", "korvantacore.wrangle"]},
                             worker_kwargs={"memory_limit": memory, "preload": ["dask.dataframe", "korvantacore.wrangle"]})


def start_cluster(args):
    """The local cluster on this machine's cores, its client the default one;
    (client, partitions)."""
    from distributed import Client

    workers = args.workers or os.cpu_count() or 1
    client = Client(local_cluster(workers, args.memory_limit))
    client.wait_for_workers(workers, timeout=120)
    return client, args.partitions or workers


def sample_conf(source, args):
    """The load of the file's top --sample rows."""
    from korvantacore.wire_base import LocalFileConnConf

    return LocalFileConnConf(file_path=str(source), sampling_method="TOP", sample_size=args.sample)


def dask_engine(partitions):
    """A load onto the Dask cluster in `partitions` partitions."""
    from korvantacore.wire_base import EngConf

    return EngConf(eng_type="DASK", npartitions=partitions)


def dask_frame(source, args, partitions):
    """The file's top --sample rows as a Dask frame of `partitions` partitions, read as the
    pandas route reads them (the same rows, kinds and notes)."""
    from korvantacore.foliodesk import WorksheetManager

    reader = WorksheetManager()
    require(reader.load(sample_conf(source, args), node_eng_conf=dask_engine(partitions)), "load")
    return reader.folio.df


def let_go(client, folio, limit=60):
    """Drops the worksheet's frames and waits (up to `limit` seconds) until the workers hold
    none of what they held for it: the client sends the release from a thread of its own,
    which a read that keeps the interpreter (the local reader's) would hold back until
    the read ends, the workers keeping the partitions meanwhile."""
    held = {key for keys in client.has_what().values() for key in keys}
    folio.delete()
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if not held.intersection(key for keys in client.has_what().values() for key in keys):
            return
        time.sleep(0.05)


def same_rows(got, want, keys):
    """The group-by's rows in the order of their keys (a sort's ties and
    the partitions' order may put them otherwise)."""
    import pandas as pd

    def ordered(df):
        return df.sort_values(keys, kind="stable").reset_index(drop=True)

    pd.testing.assert_frame_equal(ordered(got), ordered(want), check_dtype=False)


def main(argv=None):
    args = parse_options(argv)
    dask = args.engine == "dask"
    if dask:
        try:
            import distributed  # noqa: F401
            import dask.dataframe  # noqa: F401
        except ImportError:
            print(f"local_prep: argument --engine: {DASK_EXTRA}", file=sys.stderr)
            return 2
    import pandas as pd

    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.steps import StepType
    from korvantacore.wire_base import LocalFileConnConf

    out = args.out
    source = out / "orders.csv"
    manager = WorksheetManager()
    manager.tab_name = "Orders by region"
    steps = recorded_steps()
    stages = Stages()
    loaded = {"rows": 0}
    client, partitions = start_cluster(args) if dask else (None, 0)

    def generate():
        make_orders(source, args.rows)
        return [f"{args.rows:,} orders written to {source} ({size_of(source)})"]

    def load():
        if dask:
            result = require(manager.load(sample_conf(source, args), node_eng_conf=dask_engine(partitions)), "load")
            df = manager.folio.df
            # the rows are counted only where a message needs them
            loaded["rows"] = lambda: len(manager.folio.original_df)
            workers = len(client.scheduler_info()["workers"])
            return [result.msg, f"{df.npartitions} partitions on {workers} Dask workers x {len(df.columns)} "
                                f"columns: {', '.join(df.columns)}"]
        result = require(manager.load(sample_conf(source, args)), "load")
        df = manager.folio.df
        loaded["rows"] = len(df)
        return [result.msg, f"{len(df):,} rows x {len(df.columns)} columns: {', '.join(df.columns)}"]

    def run_steps():
        lines = []
        for one in manager.run_step_list(steps):
            lines.append(one.msg)
            if not one.success:
                raise StageFailed(f"step failed: {one.msg}\n{one.details or ''}")
        if dask:
            # the result is computed once, for the statistics, exports and the check
            manager.folio.df = manager.folio.df.persist()
        df = manager.folio.df
        lines.append(f"result: {len(df):,} rows x {len(df.columns)} columns: {', '.join(df.columns)}")
        return lines

    def statistics():
        if len(manager.folio.df) == 0:
            rows = loaded["rows"]() if callable(loaded["rows"]) else loaded["rows"]
            raise StageFailed(f"no rows are left after the steps (the filter kept none of the {rows:,} "
                              f"row{'' if rows == 1 else 's'} loaded): try more --rows")
        stats = manager.get_col_stats("revenue_sum")
        if stats is None:
            raise StageFailed("no statistics for revenue_sum")
        regions = list(manager.get_unique_values("region", 10))
        return [f"revenue_sum: count {stats.stats['count']:.0f}, mean {stats.stats['mean']:,.2f}, "
                f"min {stats.stats['min']:,.2f}, max {stats.stats['max']:,.2f}; histogram {stats.hist_values.tolist()}",
                f"regions: {', '.join(regions)} ({manager.get_unique_values_count('region')} distinct)"]

    def exports():
        lines = []
        for name, export in (("by_region.csv", manager.export_to_csv), ("by_region.json", manager.export_to_json),
                             ("by_region.xlsx", manager.export_to_xl)):
            target = out / name
            result = require(export(str(target)), f"export {name}")
            lines.append(f"{name}: {size_of(target)} ({result.msg})")
        return lines

    saved = out / f"{manager.get_code_friendly_folio_name()}.kvt"

    def save():
        # a Dask worksheet's file keeps its steps; its data stays in the file it was loaded from
        result = require(manager.save_folio(LocalFileConnConf(file_path=str(saved)), include_data=not dask), "save")
        return [f"{result.msg}: {saved} ({size_of(saved)}), {len(manager.folio.step_list)} steps"]

    def reload_and_replay():
        again = WorksheetManager()
        result = require(again.load(LocalFileConnConf(file_path=str(saved))), "reload")
        replay = [s for s in again.folio.step_list if s.step_type is not StepType.LOAD]
        if dask:  # the worksheet file without data: its steps replayed on the file loaded again
            # the run's result (its few grouped rows) is taken here for the check, and the
            # run's partitions on the workers are let go before the rows are sent again
            want = manager.folio.df.compute()
            let_go(client, manager.folio)
            again.folio.keep_original_df = True
            again.load_df(dask_frame(source, args, partitions))
        again.reset_steps()
        for one in again.run_step_list(replay):
            if not one.success:
                raise StageFailed(f"replayed step failed: {one.msg}")
        # the replay's result computed once, for the check and its rows
        replayed = again.folio.df.compute() if dask else again.folio.df
        try:
            if dask:
                same_rows(replayed, want, ["region", "order_month"])
            else:
                pd.testing.assert_frame_equal(replayed, manager.folio.df)
        except AssertionError as exc:
            raise StageFailed(f"the replay differs from the run:\n{exc}") from exc
        rows = "the loaded rows again" if dask else f"{len(again.folio.original_df):,} saved rows"
        return [result.msg, f"replayed {len(replay)} saved steps on {rows}: same frame ({len(replayed)} rows)"]

    try:
        stages.run("Generate the data", generate)
        stages.run("Load a sample", load)
        stages.run("Run the recorded steps", run_steps)
        stages.run("Column statistics", statistics)
        stages.run("Export CSV, JSON and a spreadsheet", exports)
        stages.run("Save the worksheet file", save)
        stages.run("Reload it and replay its steps", reload_and_replay)
    except StageFailed as exc:
        print(f"FAILED in stage {stages.number} ({stages.title}): {exc}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            cluster = client.cluster
            client.close()
            cluster.close()
    print(f"Done: {len(manager.folio.activity_log_list)} activity entries; files in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
