"""Timing shared by the benchmarks."""
import time


def best_of(fn, repeat=5):
    """The shortest wall time, in seconds, of `repeat` calls of `fn`."""
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best
