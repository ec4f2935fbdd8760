"""The DateTime type change over columns of one format of numbers, which it
reads natively, against pandas reading the same column (with the format
given, and inferring it as the step once had it do).

Each column (default 1,000,000 rows) holds distinct date-times in one format,
one value in 1,000 blank, as objects and as `str` (what a CSV load gives; the
step turns objects into it first). The step and the native reader must give
what pandas gives by the format; the step should take at most half of pandas'
time.

Run: python bench/bench_date_texts.py [rows]
"""
import sys
import warnings

import numpy as np
import pandas as pd

import korvantacore.wrangle as wrangle_module
from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

FORMATS = {
    "ISO date": "%Y-%m-%d",
    "ISO date-time": "%Y-%m-%d %H:%M:%S",
    "ISO with fraction": "%Y-%m-%dT%H:%M:%S.%f",
    "day-first dots, clock": "%d.%m.%Y %H:%M",
    "month-first slashes": "%m/%d/%Y",
}


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(7)
    stamps = pd.DatetimeIndex(pd.Timestamp("1990-01-01")
                              + pd.to_timedelta(rng.integers(0, 40 * 365 * 86400 * 10**6, rows), unit="us"))
    engine = WrangleC()
    step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "when", StepParam.COLUMN_TYPE: "DateTime"})
    print(f"DateTime change over {rows:,} rows of one format")
    print(f"{'':24s}{'step s':>8s}{'native s':>10s}{'pandas fmt':>12s}{'pandas inferred':>17s}{'step/pandas':>13s}"
          f"{'step on str':>13s}{'/pandas':>9s}  same")
    ok = True
    for name, fmt in FORMATS.items():
        values = np.array(stamps.strftime(fmt), dtype=object)
        values[::1000] = None
        values = pd.Series(values, dtype=object)
        texts = values.astype("str")  # as a CSV load gives them
        out = {}

        # each run of the step is given a frame of its own, made before the clock starts
        frames = {"step": [pd.DataFrame({"when": values}) for _ in range(3)],
                  "step str": [pd.DataFrame({"when": texts}) for _ in range(3)]}

        def step_run():
            out["step"] = engine.run_step(frames["step"].pop(), step)["when"]

        def step_on_texts():
            out["step str"] = engine.run_step(frames["step str"].pop(), step)["when"]

        def native():
            out["native"] = wrangle_module._read_texts_by_format(values, fmt)

        def by_format():
            out["pandas"] = pd.to_datetime(values, format=fmt, errors="coerce")

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_step, t_native, t_pandas = best_of(step_run, 3), best_of(native, 3), best_of(by_format, 3)
            t_texts = best_of(step_on_texts, 3)
            t_inferred = best_of(lambda: pd.to_datetime(values, errors="coerce"), 1)
        same = all(out[k].rename(None).equals(out["pandas"].rename(None)) and out[k].dtype == out["pandas"].dtype
                   for k in ("step", "step str", "native"))
        ok = ok and same
        print(f"{name:24s}{t_step:8.2f}{t_native:10.2f}{t_pandas:12.2f}{t_inferred:17.2f}{t_step / t_pandas:13.2f}"
              f"{t_texts:13.2f}{t_texts / t_pandas:9.2f}  {same}")
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
