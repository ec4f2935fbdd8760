"""The DateTime type change over a day-first column whose clocks are 12-hour
ones, beside the same dates with 24-hour clocks, and pandas reading each form
with its format given.

The column (default 1,000,000 rows): day-first dates and times ("14.05.2002
02:31 PM"), one value in 1,000 written month first and one blank, so that the
column is read text by text in the order that reads more of it. Both forms
must give the same timestamps (the strays blank). The 12-hour form should take
at most twice the 24-hour form.

Run: python bench/bench_date_type_change.py [rows]
"""
import sys
import warnings

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

FORMS = {"24-hour": ("%d.%m.%Y %H:%M", "%m.%d.%Y %H:%M"), "12-hour": ("%d.%m.%Y %I:%M %p", "%m.%d.%Y %I:%M %p")}


def column(stamps, form):
    day_first, month_first = FORMS[form]
    values = np.array(stamps.strftime(day_first), dtype=object)
    values[::1000] = np.array(stamps[::1000].strftime(month_first), dtype=object)
    values[500::1000] = None
    return pd.Series(values, dtype=object)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(7)
    stamps = pd.DatetimeIndex(pd.Timestamp("1990-01-01") + pd.to_timedelta(rng.integers(0, 40 * 365 * 1440, rows),
                                                                             unit="min"))
    engine = WrangleC()
    step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "when", StepParam.COLUMN_TYPE: "DateTime"})
    results, times = {}, {}
    for form in FORMS:
        values = column(stamps, form)

        def ours():
            results[form] = engine.run_step(pd.DataFrame({"when": values}), step)["when"]

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            times[form] = best_of(ours, repeat=1)
            times["pandas " + form] = best_of(
                lambda: pd.to_datetime(values, format=FORMS[form][0], errors="coerce"), repeat=1)
    same = results["12-hour"].equals(results["24-hour"])
    read = int(results["24-hour"].notna().sum())
    print(f"DateTime change over {rows:,} day-first rows ({read:,} read, both forms alike: {same})")
    print(f"{'':36s}{'s':>8s}{'us/row':>8s}{'vs 24-hour':>12s}")
    for name, seconds in times.items():
        print(f"{name:36s}{seconds:8.2f}{seconds / rows * 1e6:8.2f}{seconds / times['24-hour']:12.2f}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
