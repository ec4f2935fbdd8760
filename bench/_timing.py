"""Timing shared by the benchmarks."""
import time


def best_of(fn, repeat=5, setup=None):
    """The shortest wall time, in seconds, of `repeat` calls of `fn`; with
    `setup`, of `fn(setup())`, each call's argument made before its clock
    starts (a fresh copy of a frame that the timed work may change)."""
    best = float("inf")
    for _ in range(repeat):
        given = () if setup is None else (setup(),)
        started = time.perf_counter()
        fn(*given)
        best = min(best, time.perf_counter() - started)
    return best


# The start of a child process that times one load of a file (argv: the
# file, an expression to evaluate): the reader, sampling settings, pandas'
# chunked reading of the same rows, and this process's own memory peak.
LOAD_CHILD_PRELUDE = r"""
import json, logging, os, resource, sys, time, warnings
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
import pandas as pd
from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings

path, expr = sys.argv[1], sys.argv[2]
lf = LocalFile()
settings = lambda method, size=10_000: SamplingSettings(sampling_method=method, sample_size_app=size)


def chunk(path, size):
    reader = pd.read_csv(path, chunksize=size)
    try:
        return reader.get_chunk(size)
    finally:
        reader.close()


def peak_kb():
    # this process's own high-water mark (ru_maxrss keeps the parent's across exec)
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    except (OSError, StopIteration):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

"""


def step_ratios(run_step, cases, repeat):
    """Prints, for each case name -> (frame, step, pandas twin), the best time
    of the step on fresh copies of the frame beside its twin's, and their ratio."""
    import warnings

    for name, (df, step, twin) in cases.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ours = best_of(lambda f: run_step(f, step), repeat, setup=df.copy)
            theirs = best_of(twin, repeat)
        print(f"  {name:10s} step {ours:8.3f} s   pandas {theirs:8.3f} s   ratio {ours / theirs:5.2f}x")


def interleaved(ours, theirs, repeat, before=None):
    """The wall times of `repeat` runs of two ways of doing one job, taken in
    turn so that both meet the same load on the machine (`before` called
    ahead of each pair): (ours, theirs)."""
    mine, other = [], []
    for _ in range(repeat):
        if before is not None:
            before()
        started = time.perf_counter()
        ours()
        mine.append(time.perf_counter() - started)
        started = time.perf_counter()
        theirs()
        other.append(time.perf_counter() - started)
    return mine, other


def ratio_line(name, width, ours, theirs):
    """One line: the shortest and median times of both ways and their ratios."""
    import statistics

    om, omed, tm, tmed = min(ours), statistics.median(ours), min(theirs), statistics.median(theirs)
    return (f"{name:<{width}}{om * 1e3:>8.1f}ms{omed * 1e3:>7.1f}ms{tm * 1e3:>10.1f}ms{tmed * 1e3:>7.1f}ms"
            f"{om / tm:>11.2f}{omed / tmed:>8.2f}")
