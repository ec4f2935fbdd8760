"""Utilisation sampling: RAM and GPU memory figures, their peaks and the state file."""
import json
import threading
import time
import types
from pathlib import Path

import pytest

from cluster_support import LOGGER

MB = 1048576


class FakeStats:
    """The statistics source: one memory pair per cycle (the last one repeats) and fixed GPU entries."""

    def __init__(self, memory, gpus=None):
        self.memory = list(memory)
        self.gpus = gpus
        self.gpu_reads = 0

    def get_memory_stats(self):
        return self.memory.pop(0) if len(self.memory) > 1 else self.memory[0]

    def get_gpu_stats_for_nvidia(self):
        self.gpu_reads += 1
        if self.gpus is None:
            raise AssertionError("GPU statistics read on a pod without GPUs")
        return self.gpus


@pytest.fixture
def sampler(cr, prepared, monkeypatch):
    """sampler(stats, cycles, gpus=0, **conf) -> (adaptor, sleeps): runs `cycles` sampling cycles."""

    def run(stats, cycles, gpus=0, **conf):
        a = prepared(gpus=gpus, **conf)
        a.state = cr.DistJobExecutorState.running
        sleeps = []

        def sleep(seconds):
            sleeps.append(seconds)
            if len(sleeps) >= cycles:
                a.state = cr.DistJobExecutorState.completed

        monkeypatch.setattr(cr, "Stats", stats)
        monkeypatch.setattr(cr, "time", types.SimpleNamespace(sleep=sleep))
        a._measure_utilization()
        return a, sleeps

    return run


def figures(record):
    return {k: getattr(record, k) for k in ("used_ram", "peak_ram", "total_ram", "used_vram", "peak_vram",
                                            "reserved_vram", "total_vram")}


def persists(logs):
    return sum(r.getMessage().startswith("Persisting executor") for r in logs.records if r.name == LOGGER)


def messages(logs, level):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == level]


@pytest.mark.parametrize("used, mb", [(1048575, 1), (524288, 0), (1572864, 2), (2621440, 2), (3670016, 4)])
def test_ram_rounds_half_to_even(sampler, used, mb):
    a, _ = sampler(FakeStats([(8 * MB, used)]), 1)
    assert a.executor.used_ram == mb and a.executor.total_ram == 8


def test_first_cycle_writes_every_figure(sampler, logs):
    a, sleeps = sampler(FakeStats([(4000 * MB, 900 * MB)]), 1)
    assert sleeps == [3]  # the default interval
    assert figures(a.executor) == {"used_ram": 900, "peak_ram": 900, "total_ram": 4000, "used_vram": 0,
                                   "peak_vram": 0, "reserved_vram": 0, "total_vram": 0}
    data = json.loads(Path(a.run_dir, "rank_0.json").read_text())
    assert data["used_ram"] == 900 and data["state"] == "completed"
    assert messages(logs, "INFO")[0] == "Starting to measure utilization (RAM, VRAM etc.)"


def test_pod_without_gpus_rewrites_its_empty_vram_each_cycle(sampler, logs):
    stats = FakeStats([(4000 * MB, 900 * MB)])
    logs.records.clear()
    a, _ = sampler(stats, 3)
    assert stats.gpu_reads == 0
    assert persists(logs) == 3 + 3  # prepare's ready, the running state, each cycle's write ... and completed
    assert a.executor.used_vram == 0


def test_steady_figures_are_written_once(sampler, logs):
    stats = FakeStats([(4000 * MB, 900 * MB)], gpus=[["10", "20", "30"]])
    a, _ = sampler(stats, 3, gpus=1)
    after_prepare = 1
    assert persists(logs) == after_prepare + 1 + 1 + 1  # running, first cycle, completed
    assert stats.gpu_reads == 3


def test_falling_ram_keeps_its_peak(sampler):
    a, _ = sampler(FakeStats([(4000 * MB, 900 * MB), (4000 * MB, 700 * MB)]), 2)
    assert (a.executor.used_ram, a.executor.peak_ram) == (700, 900)


def test_gpu_sums_and_lines(sampler, logs):
    a, _ = sampler(FakeStats([(4000 * MB, 900 * MB)], gpus=[["10", "20", "30"], ["5", "25", 30]]), 1, gpus=2)
    assert (a.executor.used_vram, a.executor.peak_vram, a.executor.reserved_vram, a.executor.total_vram) == (
        15, 15, 45, 60)
    assert [m for m in messages(logs, "DEBUG") if m.startswith("Reporting")] == [
        "Reporting GPU usage for gpu: 0 used: 10 reserved: 20 total: 30",
        "Reporting GPU usage for gpu: 1 used: 5 reserved: 25 total: 30"]


def test_gpu_statistics_without_entries(sampler):
    a, _ = sampler(FakeStats([(4000 * MB, 900 * MB)], gpus=[]), 1, gpus=1)
    assert a.executor.used_vram == 0 and a.executor.total_vram == 0


@pytest.mark.parametrize("gpus, memory", [
    ([["x", "1", "2"]], None), ([["1.5", "1", "2"]], None), ([["1", "2"]], None), ([["1", "2", "3", "4"]], None),
    ("10,20,30", None), (None, (1.5, 2)), (None, (1,)),
])
def test_malformed_statistics_end_the_sampler(cr, sampler, logs, gpus, memory):
    first = (4000 * MB, 900 * MB)

    class Changing(FakeStats):
        def get_gpu_stats_for_nvidia(self):
            return [["1", "1", "1"]] if self.cycle == 1 else gpus

        def get_memory_stats(self):
            self.cycle += 1
            return first if self.cycle == 1 or memory is None else memory

    stats = Changing([first])
    stats.cycle = 0
    a, sleeps = sampler(stats, 5, gpus=1)
    assert len(sleeps) == 1  # the second cycle failed
    errors = messages(logs, "ERROR")
    assert len(errors) == 1 and errors[0].startswith("Could not update GPU usage. ")
    assert a.state == cr.DistJobExecutorState.running  # the job is not affected
    assert (a.executor.used_ram, a.executor.used_vram) == (900, 1)


def test_interval_zero_fails_after_the_first_cycle(cr, prepared, logs, monkeypatch):
    a = prepared(measure_utilization_interval=0)
    a.state = cr.DistJobExecutorState.running
    monkeypatch.setattr(cr, "Stats", FakeStats([(4000 * MB, 900 * MB)]))
    a._measure_utilization()
    assert a.executor.used_ram == 900
    assert messages(logs, "ERROR") == ["Could not update GPU usage. measure_utilization_interval must be >= 1"]


def test_sampler_ends_without_running_state(cr, prepared, logs, monkeypatch):
    monkeypatch.setattr(cr, "Stats", FakeStats([(4000 * MB, 900 * MB)]))
    a = prepared()
    a._measure_utilization()
    assert a.executor.used_ram == 0 and messages(logs, "ERROR") == []


@pytest.mark.parametrize("conf, flag", [
    ({}, False), ({"py_file": ""}, False), ({"py_file": "train.py"}, True),
    ({"py_file": "train.py", "measure_utilization": False}, False), ({"measure_utilization": True}, True),
])
def test_measure_utilization_flag(adaptor, conf, flag):
    assert adaptor(**conf).measure_utilization is flag


def test_interval_setting(adaptor):
    assert adaptor().measure_utilization_interval == 3
    assert adaptor(measure_utilization_interval=7).measure_utilization_interval == 7
    with pytest.raises(AssertionError, match="^measure_utilization_interval must be >= 1$"):
        adaptor(measure_utilization_interval=0).measure_utilization_interval


def test_run_samples_while_the_job_runs(cr, prepared, monkeypatch):
    class Scripted(cr.DistJobAdaptor):
        def get_job_script(self):
            return "sleep 0.3"

    stats = FakeStats([(4000 * MB, 512 * MB)])
    monkeypatch.setattr(cr, "Stats", stats)
    monkeypatch.setattr(cr, "time", types.SimpleNamespace(sleep=lambda s: time.sleep(0.02)))
    a = prepared(cls=Scripted, measure_utilization=True, measure_utilization_interval=1)
    before = set(threading.enumerate())
    a.run()
    sampler = [t for t in threading.enumerate() if t not in before]
    for t in sampler:
        t.join(5)
    data = json.loads(Path(a.run_dir, "rank_0.json").read_text())
    assert data["state"] == "completed" and data["used_ram"] == 512 and data["total_ram"] == 4000


def test_gpu_stats_come_from_nvidia_statistics(cr, adaptor, monkeypatch):
    monkeypatch.setattr(cr, "Stats", FakeStats([(1, 1)], gpus=[["1", "2", "3"]]))
    assert adaptor()._get_gpu_stats() == [["1", "2", "3"]]


def test_toolbox_statistics_of_this_machine():
    import shutil

    from korvantacore.toolbox import Stats

    total, used = Stats.get_memory_stats()
    assert isinstance(total, int) and 0 < used <= total
    if shutil.which("nvidia-smi") is None:
        assert Stats.get_gpu_stats_for_nvidia() == []
