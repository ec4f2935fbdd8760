"""Helpers of the distributed job runtime tests."""
from pathlib import Path

LOGGER = "korvanta.core.distributed"


def executors(count):
    from korvantacore.wire_base import DistJobExecutor

    return [DistJobExecutor(rank=r, instance_id=f"wn-{r}") for r in range(count)]


def read_log(a):
    return Path(a.run_dir, "logs", f"rank_{a.rank}.log").read_text()
