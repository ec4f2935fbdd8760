"""A local data-preparation run.

Generates an orders file, loads a sample of it into a worksheet, runs recorded
steps on it (type changes, a filter, formulas of the MATH, TEXT and DATETIME
families, a rename, a sort, a group-by), looks at column statistics, exports
the result as CSV, JSON and a spreadsheet, saves the worksheet file, loads it
again, replays its recorded steps on its saved original data and checks that
the replay gives the same frame. Prints a short summary of each stage and
exits with status 1 when a stage fails.

Run: scripts/example.sh [--rows N] [--sample N] [--out FOLDER]
Wrong options end the run at once with one line naming the option (status 2).
"""
import argparse
import os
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


def make_orders(path, rows, seed=7):
    """A CSV file of `rows` orders (dates as text, as exports from other systems have them)."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    days = rng.integers(0, 365, size=rows)
    df = pd.DataFrame(
        {
            "order_id": np.arange(1, rows + 1),
            "order_date": (np.datetime64("2024-01-01") + days.astype("timedelta64[D]")).astype(str),
            "region": rng.choice(REGIONS, size=rows),
            "product": rng.choice(PRODUCTS, size=rows),
            "customer": rng.choice(CUSTOMERS, size=rows),
            "units": rng.integers(-1, 20, size=rows),
            "unit_price": rng.integers(100, 50000, size=rows) / 100,
            "discount": rng.choice([0.0, 0.05, 0.1, 0.25, 0.6], size=rows),
        }
    )
    df.to_csv(path, index=False)
    return df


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


def parse_options(argv=None):
    """The checked options (exits with status 2 and one line when one is wrong)."""
    parser = OptionParser(prog="local_prep", description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=count, default=50000, help="orders in the generated file (at least 1)")
    parser.add_argument("--sample", type=count, default=20000, help="rows loaded (the file's top rows; at least 1)")
    parser.add_argument("--out", default=str(DEFAULT_OUT),
                        help="folder of the generated and exported files (default: %(default)s)")
    args = parser.parse_args(argv)
    # Checked last, so that the folder is made only when the other options are good.
    try:
        args.out = output_folder(args.out)
    except argparse.ArgumentTypeError as exc:
        parser.error(f"argument --out: {exc}")
    return args


def main(argv=None):
    args = parse_options(argv)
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

    def generate():
        make_orders(source, args.rows)
        return [f"{args.rows:,} orders written to {source} ({size_of(source)})"]

    def load():
        conf = LocalFileConnConf(file_path=str(source), sampling_method="TOP", sample_size=args.sample)
        result = require(manager.load(conf), "load")
        df = manager.folio.df
        loaded["rows"] = len(df)
        return [result.msg, f"{len(df):,} rows x {len(df.columns)} columns: {', '.join(df.columns)}"]

    def run_steps():
        lines = []
        for one in manager.run_step_list(steps):
            lines.append(one.msg)
            if not one.success:
                raise StageFailed(f"step failed: {one.msg}\n{one.details or ''}")
        df = manager.folio.df
        lines.append(f"result: {len(df):,} rows x {len(df.columns)} columns: {', '.join(df.columns)}")
        return lines

    def statistics():
        if len(manager.folio.df) == 0:
            rows = loaded["rows"]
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
        result = require(manager.save_folio(LocalFileConnConf(file_path=str(saved))), "save")
        return [f"{result.msg}: {saved} ({size_of(saved)}), {len(manager.folio.step_list)} steps"]

    def reload_and_replay():
        again = WorksheetManager()
        result = require(again.load(LocalFileConnConf(file_path=str(saved))), "reload")
        replay = [s for s in again.folio.step_list if s.step_type is not StepType.LOAD]
        again.reset_steps()
        for one in again.run_step_list(replay):
            if not one.success:
                raise StageFailed(f"replayed step failed: {one.msg}")
        try:
            pd.testing.assert_frame_equal(again.folio.df, manager.folio.df)
        except AssertionError as exc:
            raise StageFailed(f"the replay differs from the run:\n{exc}") from exc
        return [result.msg, f"replayed {len(replay)} saved steps on {len(again.folio.original_df):,} saved rows: "
                            f"same frame ({len(again.folio.df)} rows)"]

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
    print(f"Done: {len(manager.folio.activity_log_list)} activity entries; files in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
