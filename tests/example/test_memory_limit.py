"""The main job's load and steps under a data limit too low for them: each
fails with a message the caller sees, and the process lives (a thread of a
native kernel once took it down with an abort)."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

CHILD = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import local_prep
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    path, headroom = sys.argv[2], int(sys.argv[3]) << 20
    local_prep.make_orders(path, 400_000)
    manager = WorksheetManager()
    steps = local_prep.recorded_steps()
    with open("/proc/self/status") as f:
        data = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmData:"))
    resource.setrlimit(resource.RLIMIT_DATA, (data + headroom, data + headroom))
    failed = []
    for _ in range(3):
        result = manager.load(LocalFileConnConf(file_path=path, sampling_method="TOP", sample_size=10**7))
        failed += [result.msg + (result.details or "")] if not result.success else []
        if result.success:
            failed += [one.msg for one in manager.run_step_list(steps) if not one.success]
    print("failed:", len(failed), failed[:1], flush=True)
""")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("headroom_mb", [40, 90])
def test_load_and_steps_fail_and_the_process_lives(tmp_path, headroom_mb):
    done = subprocess.run([sys.executable, "-c", CHILD, str(ROOT / "examples"), str(tmp_path / "orders.csv"),
                           str(headroom_mb)], capture_output=True, text=True, timeout=110)
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-2000:])
    assert "terminate called" not in done.stderr
    last = done.stdout.strip().splitlines()[-1]
    assert last.startswith("failed: ") and not last.startswith("failed: 0 "), last
    assert "MemoryError" in last or "allocate" in last, last


ONE_THREAD_CHILD = textwrap.dedent("""
    import resource, sys
    import pandas as pd
    import pandas.io.parsers.readers as readers
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    path, limited = sys.argv[1], sys.argv[2] == "limited"
    frame = pd.DataFrame({"id": range(600_000), "name": [f"n{i % 977}" for i in range(600_000)]})
    frame.to_csv(path, index=False)
    saving = WorksheetManager()
    saving.folio.load_df(frame)
    assert saving.save_folio(LocalFileConnConf(file_path=path + ".kvt")).success
    del saving
    parallel = []
    real = readers._read_csv_parallel
    readers._read_csv_parallel = lambda *a, **k: parallel.append(1) or real(*a, **k)
    pd.set_option("mode.max_threads", 2)
    if limited:
        with open("/proc/self/status") as f:
            data = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmData:"))
        resource.setrlimit(resource.RLIMIT_DATA, (data + (120 << 20), resource.RLIM_INFINITY))
    manager = WorksheetManager()
    for method in ("ALL", "TOP"):
        result = manager.load(LocalFileConnConf(file_path=path, sampling_method=method, sample_size=10**7))
        print(method, result.success, len(manager.folio.df), len(parallel), flush=True)
    result = manager.load_folio(LocalFileConnConf(file_path=path + ".kvt"))
    print("reopen", result.success, len(manager.folio.original_df), len(manager.folio.df), len(parallel), flush=True)
""")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("limited", [False, True])
def test_a_whole_file_parses_on_several_threads_unless_a_memory_limit_leaves_little_room(tmp_path, limited):
    """Where threads that start as the memory runs out can hang the read or
    end the process, the whole file's read (ALL, and TOP of all its rows)
    and a worksheet file's reopen (its two entries) parse on one thread;
    elsewhere on several."""
    done = subprocess.run([sys.executable, "-c", ONE_THREAD_CHILD, str(tmp_path / "rows.csv"),
                           "limited" if limited else "free"], capture_output=True, text=True, timeout=110)
    assert done.returncode == 0, (done.stdout[-2000:], done.stderr[-2000:])
    calls = [0, 0, 0] if limited else [1, 2, 4]
    assert done.stdout.split("\n")[:3] == [f"ALL True 600000 {calls[0]}", f"TOP True 600000 {calls[1]}",
                                           f"reopen True 600000 600000 {calls[2]}"], done.stdout
