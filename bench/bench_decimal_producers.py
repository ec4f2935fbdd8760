"""The steps that make a long column of Decimals, each its own object (a CSV
load of money, a type change of long numerals to Decimal, a formula over
Decimals, a worksheet's reopening), and the first preview of a formula over
the column each made. Those steps read the column they made as the preview
would, so that its first preview finds what decides its rows kept: the step's
time is what that costs it, the preview's whether it did. Each run makes its
input again; min and median of REPEAT runs of each, interleaved; a digest of
the column made and of the preview is printed to compare builds.

Run: python bench/bench_decimal_producers.py [rows] [--repeat N] [--no-reopen]
"""
import argparse
import hashlib
import os
import statistics
import tempfile
import time

import numpy as np
import pandas as pd

from korvantacore.foliodesk import WorksheetManager
from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wire_base import LocalFileConnConf
from korvantacore.wrangle import WrangleC

WIDE = "12345678901234567890.25"  # a value a double does not hold: the column stays Decimals


def digest(column, shown):
    text = repr((column.iloc[:: max(1, len(column) // 1000)].tolist(), shown))
    return hashlib.sha1(text.encode()).hexdigest()[:10]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-reopen", action="store_true")
    args = parser.parse_args()
    n, row = args.rows, args.rows // 2
    ints = np.random.default_rng(5).integers(-(10**8), 10**8, n).tolist()
    money = [WIDE] + [f"{i // 100}.{abs(i) % 100:02d}" for i in ints[1:]]
    numerals = [f"{i}00000000000.{abs(i) % 100:02d}" for i in ints]
    folder = tempfile.mkdtemp()
    csv = os.path.join(folder, "money.csv")
    with open(csv, "w", encoding="utf-8") as f:
        f.write("x\n" + "\n".join(money) + "\n")
    engine = WrangleC()

    def load():
        return LocalFile().load_csv(csv, SamplingSettings(sampling_method="ALL"), "utf-8")

    def type_change():
        df = pd.DataFrame({"x": pd.Series(numerals, dtype=object)})
        step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "x", StepParam.COLUMN_TYPE: "Decimal"})
        return df, lambda: engine.run_step(df, step)

    loaded = load()

    def formula():
        df = loaded.rename(columns={"x": "y"})
        step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "x", StepParam.FORMULA_EXPRESSION: "col[y] / 7"})
        return df, lambda: engine.run_step(df, step)

    kvt = os.path.join(folder, "money.kvt")
    if not args.no_reopen:
        desk = WorksheetManager()
        assert desk.load(LocalFileConnConf(file_path=csv)).success
        assert desk.save_folio_to_local_path(kvt).success
        del desk

    def reopen():
        desk = WorksheetManager()
        assert desk.load(LocalFileConnConf(file_path=kvt)).success
        return desk.folio.df

    producers = [("CSV load", lambda: (None, load)), ("type change", type_change), ("formula", formula)]
    if not args.no_reopen:
        producers.append(("worksheet reopen", lambda: (None, reopen)))
    times = {name: ([], []) for name, _ in producers}
    seen = {}
    for _ in range(args.repeat):
        for name, make in producers:
            _, run = make()
            started = time.perf_counter()
            made = run()
            took = time.perf_counter() - started
            assert made["x"].dtype == object, name
            started = time.perf_counter()
            shown = WrangleC.instant_eval("col[x] * 3", made, row)
            first = time.perf_counter() - started
            times[name][0].append(took)
            times[name][1].append(first)
            seen.setdefault(name, set()).add(digest(made["x"], shown))
            del made
    print(f"{n:,} rows; {args.repeat} interleaved runs")
    print(f"  {'':<18}{'step min':>10}{'median':>9}{'first preview min':>19}{'median':>9}  digest")
    for name, (took, first) in times.items():
        assert len(seen[name]) == 1, name
        flag = "  (over 0.05 s)" if statistics.median(first) > 0.05 else ""
        print(f"  {name:<18}{min(took):>10.3f}{statistics.median(took):>9.3f}{min(first):>19.4f}"
              f"{statistics.median(first):>9.4f}  {seen[name].pop()}{flag}")


if __name__ == "__main__":
    main()
