"""The live view of a job on fixture folders: what it displays pass by pass, its waits, its end and its errors."""
import json
import os
import re

import pytest

from cluster_support import LOGGER

pytest.importorskip("IPython")
pytest.importorskip("pandas")

FINISHED = "#### Job finished, stopping live view.\n---\n"


class Stop(Exception):
    """Ends a scripted view from its pause without being an interrupt."""


@pytest.fixture
def screen(monkeypatch):
    """Records what the view shows: ("clear",), ("md", text), ("table", data frame, styler), ("html", text)."""
    import IPython.display as d

    shown = []

    class Markdown:
        def __init__(self, text):
            self.text = text

    def display(obj):
        if isinstance(obj, Markdown):
            shown.append(("md", obj.text))
        else:
            shown.append(("table", obj.data, obj))

    monkeypatch.setattr(d, "Markdown", Markdown)
    monkeypatch.setattr(d, "display", display)
    monkeypatch.setattr(d, "clear_output", lambda wait=False: shown.append(("clear",)) if wait else None)
    monkeypatch.setattr(d, "display_html", lambda html, raw=False: shown.append(("html", html)) if raw else None)
    return shown


class Script:
    """The module's `time`: each pause runs the next step (a change to the folder) or ends the view."""

    def __init__(self):
        self.steps = []
        self.sleeps = []

    def time(self):
        return 0.0

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if not self.steps:
            raise KeyboardInterrupt
        step = self.steps.pop(0)
        if step is not None:
            step()


@pytest.fixture
def script(cr, monkeypatch):
    s = Script()
    monkeypatch.setattr(cr, "time", s)
    return s


@pytest.fixture
def worker(identity):
    identity(3, instance_id="me", job_id="j1")


T0 = 1_700_000_000  # 2023-11-14 22:13:20 UTC


class Job:
    """The run folder ~/jobs/a/run/j1 with its configuration and state files, each at a chosen time."""

    def __init__(self, home):
        self.run = home / "jobs" / "a" / "run" / "j1"
        (home / "jobs" / "a").mkdir(parents=True)

    def conf(self, workers, at=T0, **extra):
        self.run.mkdir(parents=True, exist_ok=True)
        path = self.run / "kvt_cluster_run.json"
        path.write_text(json.dumps(dict(extra, executors=[{"rank": r} for r in range(workers)])))
        os.utime(path, (at, at))

    def state(self, rank, state="running", at=T0 + 60, text=None, **figures):
        record = {"rank": rank, "instance_id": f"i{rank}", "state": state}
        record.update(figures)
        path = self.run / f"rank_{rank}.json"
        path.write_text(json.dumps(record) if text is None else text)
        os.utime(path, (at, at))


@pytest.fixture
def job(isolated):
    return Job(isolated)


def lines(logs, level):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == level]


def cells(html, tag):
    return [c.strip() for c in re.findall(f"<{tag}(?:\\s[^>]*)?>(.*?)</{tag}>", html, re.S)]


def markdowns(shown):
    return [s[1] for s in shown if s[0] == "md"]


def view(cr, **kw):
    return cr.distributed.live_view("~/jobs/a", "j1", **dict(dict(sleep_between_refresh=1), **kw))


def test_waiting_texts_until_interrupted(cr, worker, job, script, screen, logs, isolated):
    script.steps = [lambda: job.run.mkdir(parents=True), lambda: (job.run / "kvt_cluster_run.json").write_text(""),
                    lambda: job.conf(2), None]
    assert cr.distributed.live_view("~/jobs/a", "j1", sleep_between_refresh=2) is None
    meta = f"{isolated}/jobs/a/run/j1/kvt_cluster_run.json"
    waiting = "Waiting for the job to start: "
    no_states = waiting + "Executor states are missing. (rank_*.json files under ~/jobs/a/run/j1)"
    assert screen == [("clear",), ("md", waiting + "~/jobs/a/run/j1 is missing"),
                      ("clear",), ("md", f"{waiting}{meta} is missing."),
                      ("clear",), ("md", f"{waiting}{meta} is not complete"),  # read again once written
                      ("clear",), ("md", no_states), ("clear",), ("md", no_states)]
    assert script.sleeps == [2] * 5
    assert lines(logs, "INFO") == ["Stopping live view as requested."] and lines(logs, "ERROR") == []


def status(workers, peaks="", notes="", updated="2023-11-14 22:14:20"):
    return ("---\n## Korvanta AI Distributed Job Live View\n\n```text\n"
            "Job Id        : j1 \nStart time    : 2023-11-14 22:13:20 UTC \n"
            f"Total Workers : {workers} \n{peaks}Last Updated  : {updated} UTC \n"
            f"Job Details   : ~/jobs/a/run/j1 \n{notes}\n```\n")


def test_redraws_peaks_a_pass_late_and_finishes(cr, worker, job, script, screen, logs):
    job.conf(3, terminate_on_completion="no")
    job.state(0, total_ram=1000, used_ram=250, gpus=1, total_vram=100, used_vram=10, reserved_vram=30)
    job.state(1, "pending", total_ram=1000, used_ram=250, gpus=1, total_vram=100, used_vram=10, reserved_vram=30)
    script.steps = [None, lambda: job.state(1, "completed", at=T0 + 90, total_ram=1000, used_ram=250, gpus=1,
                                            total_vram=100, used_vram=10, reserved_vram=30)]
    with pytest.raises(KeyboardInterrupt):  # an interrupt that reaches no entry handling: the body alone
        cr.DistJobHelper._live_view(job_dir="~/jobs/a", job_id="j1", max_rows=5, sleep_between_refresh=1)
    notes = "* 1 Worker(s) still not reporting.\n* Job cluster is not terminated after the job is over.\n"
    first, second = [i for i, s in enumerate(screen) if s == ("clear",)]
    assert screen[first + 1] == ("md", status(3, notes=notes))
    assert screen[second + 1] == ("md", status(3, peaks="Peak RAM      : 25% \nPeak GPU VRAM : 40% \n", notes=notes,
                                               updated="2023-11-14 22:14:50"))
    assert screen[first + 2] == ("md", "---\n### Workers \n")
    table = screen[first + 3][1]
    assert list(table["rank"]) == [0, 1] and list(table["last_updated"]) == ["2023-11-14 22:14:20"] * 2
    assert "instance_id" in table.columns and len(screen) == second + 6  # no issues table for 3 workers
    assert screen[second + 4] == ("md", "---\n### Workers Summary\n")
    html = screen[second + 5][1]
    assert html.startswith('<div style="display: inline-block; vertical-align: top; margin-right: 10px;"><table')
    assert '</table></div><div style="display: inline-block; vertical-align: top;"><table' in html
    assert html.endswith("</table></div><hr />")
    assert script.sleeps == [1, 1, 1]  # a pass after a redraw does not pause; an unchanged folder only pauses
    job.state(0, "completed", at=T0 + 95)
    job.state(2, "killed", at=T0 + 95)
    assert view(cr, max_rows=5) is None
    assert markdowns(screen)[-1] == FINISHED


def test_summary_figures(cr, worker, job, script, screen, logs):
    job.conf(2)
    job.state(0, "completed", total_ram=1000, used_ram=1500, gpus=2, total_vram=0, used_vram=0, reserved_vram=0)
    job.state(1, "failed", total_ram=999.6, used_ram=0.4, gpus=0.5, total_vram=0, used_vram=0, reserved_vram=0)
    assert view(cr) is None
    html = [s[1] for s in screen if s[0] == "html"][0]
    state_html, summary_html = html.split("</div>")[:2]
    assert cells(state_html, "th") == ["State", "Count"]
    assert sorted(cells(state_html, "td")) == ["1", "1", "completed", "failed"]
    assert cells(summary_html, "th") == ["Workers", "Total RAM (MB)", "Used RAM", "Total GPUs", "Total VRAM",
                                         "Used VRAM", "Reserved VRAM", "Free RAM %", "Free VRAM %"]
    assert cells(summary_html, "td") == ["2", "2000", "1500", "2.5", "0", "0", "0", "25", "0"]
    assert markdowns(screen)[-1] == FINISHED
    job.state(0, "completed", at=T0 + 61, total_ram=1000, used_ram=1500, gpus=2, total_vram=0, used_vram=0,
              reserved_vram=0)
    job.state(1, "running", at=T0 + 61, total_ram=1000, used_ram=1500, gpus=2, total_vram=0, used_vram=0,
              reserved_vram=0)
    script.steps = [lambda: job.state(1, "completed", at=T0 + 70)]  # no figures: only the first worker's count
    view(cr)
    assert lines(logs, "DEBUG") == ["peak_ram_percent: 150 > 100 ? Resetting to 100"] * 2
    last = [i for i, s in enumerate(screen) if s == ("clear",)][-1]
    assert "Peak RAM      : 100% \n" in screen[last + 1][1] and "Peak GPU VRAM" not in screen[last + 1][1]


def test_large_jobs_show_the_top_rows_and_the_workers_with_issues(cr, worker, job, script, screen):
    job.conf(12)
    for r in range(12):
        job.state(r, ["running", "completed", "pending", "failed", "killed"][min(r, 4)] if r < 7 else
                  ("pending" if r < 9 else "running"))
    view(cr)
    shown = markdowns(screen)
    assert "---\n### Workers (Top 10) \n" in shown and "---\n### Workers With Issues (Top 5)" in shown
    tables = [s[1] for s in screen if s[0] == "table"]
    assert len(tables[0]) == 10 and list(tables[1]["rank"]) == [2, 3, 4, 5, 6]
    assert tables[1]["state"].tolist() == ["pending", "failed", "killed", "killed", "killed"]


@pytest.mark.parametrize("max_rows, issues, title", [
    (5, 2, "---\n### Workers With Issues (Top 2)"), (7, 3, "---\n### Workers With Issues"),
])
def test_issues_rows_are_half_of_max_rows(cr, worker, job, script, screen, max_rows, issues, title):
    job.conf(max_rows + 1)
    for r in range(max_rows + 1):
        job.state(r, "running" if r >= 3 else "pending")
    job.state(0, text=json.dumps({"rank": 0}))  # a state without "state" counts as an issue
    view(cr, max_rows=max_rows)
    assert title in markdowns(screen)
    assert len([s for s in screen if s[0] == "table"][1][1]) == issues


def test_state_files_read_when_changed(cr, worker, job, script, screen, logs):
    job.conf(2)
    job.state(0)
    job.state(1, text="")  # being written: read again next pass
    script.steps = [lambda: job.state(1, text="{cut", at=T0 + 61), None,
                    lambda: os.utime(job.run / "rank_0.json", (T0 + 62, T0 + 62)),  # touched, unchanged
                    lambda: job.state(1, "completed", at=T0 + 63)]
    view(cr)
    redraws = [s[1]["rank"].tolist() for s in screen if s[0] == "table"]
    assert redraws == [[0], [0], [0, 1]]
    assert lines(logs, "ERROR") == ["rank_1.json is not valid JSON."]
    assert script.sleeps == [1, 1, 1, 1, 1]


def test_a_vanished_file_waits(cr, worker, job, script, screen, monkeypatch):
    job.conf(1)
    job.state(0)
    real = os.path.getmtime
    gone = []

    def getmtime(path):
        if str(path).endswith("rank_0.json") and not gone:
            gone.append(path)
            raise FileNotFoundError(2, "No such file or directory", str(path))
        return real(path)

    monkeypatch.setattr(os.path, "getmtime", getmtime)
    job.state(0, "completed")
    script.steps = [None]
    view(cr)
    assert markdowns(screen)[0].startswith("Waiting for the job to start: [Errno 2] No such file or directory")
    assert markdowns(screen)[-1] == FINISHED


def test_an_empty_job_finishes_at_the_first_redraw(cr, worker, job, script, screen):
    job.conf(0)
    job.state(0, "running")
    assert view(cr) is None and markdowns(screen)[-1] == FINISHED and script.sleeps == []


@pytest.mark.parametrize("value, note", [(False, True), ("False", True), ("no", True), (True, False),
                                         ("TRUE", False), (None, False)])
def test_terminate_note(cr, worker, job, script, screen, value, note):
    job.conf(1, **({} if value is None else {"terminate_on_completion": value}))
    job.state(0, "completed")
    view(cr)
    assert ("* Job cluster is not terminated after the job is over.\n" in markdowns(screen)[0]) is note


def test_errors_end_the_view_with_an_error_line(cr, worker, job, script, screen, logs):
    job.conf(1)
    assert view(cr, max_rows=4) is None
    assert screen == [] and lines(logs, "ERROR") == ["Could not open distributed job live view. max_rows must be >= 5"]
    assert logs.records[-1].exc_info is not None
    (job.run / "kvt_cluster_run.json").write_text("{}")
    view(cr)
    assert lines(logs, "ERROR")[-1].startswith("Could not open distributed job live view. executors missing in ")
    job.run.joinpath("kvt_cluster_run.json").write_text("{")
    view(cr)
    assert lines(logs, "ERROR")[-1].startswith("Could not open distributed job live view. Expecting property name")


def test_summary_failure_keeps_the_tables_and_interrupt_ends(cr, worker, job, script, screen, logs, monkeypatch):
    job.conf(1)
    job.state(0, "completed")  # no memory figures: the summary cannot be built
    view(cr)
    assert lines(logs, "DEBUG") == ["Could not show dist job live view in a summary table."]
    assert markdowns(screen)[-1] == FINISHED and not any(s[0] == "html" for s in screen)
    import IPython.display as d

    def interrupted(html, raw=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(d, "display_html", interrupted)
    job.state(0, "completed", at=T0 + 70, total_ram=1, used_ram=0, gpus=0, total_vram=0, used_vram=0, reserved_vram=0)
    view(cr)
    assert lines(logs, "INFO")[-1] == "Stopping live view as requested." and markdowns(screen)[-1] != FINISHED


def test_entry_refusals(cr, identity, job, screen, logs, isolated, monkeypatch):
    with pytest.raises(SystemError, match=r"^This code must run on a Korvanta AI worker\.$"):
        cr.distributed.live_view("~/jobs/a", "j1")
    assert logs.records == []
    identity(3, instance_id="me", job_id="j1")
    with pytest.raises(FileNotFoundError) as e:
        cr.distributed.live_view("~/gone", "j1")
    assert str(e.value) == f"Job directory {isolated}/gone is missing."
    for kw, arg in ((dict(max_rows=None), "max_rows"), (dict(sleep_between_refresh=1.0), "sleep_between_refresh"),
                    (dict(job_id=3), "job_id")):
        with pytest.raises(TypeError, match=f"argument '{arg}' must be"):
            cr.distributed.live_view(**kw)
    # the pod's own job: its configuration names the folder; a pod without a job id ends with the error line
    monkeypatch.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", {"job_dir": "~/jobs/a",
                                                                          "executors": [{"rank": 0}]})
    monkeypatch.delenv("KVT_JOB_ID")
    assert cr.distributed.live_view() is None
    assert lines(logs, "ERROR") == ["Could not open distributed job live view. argument 'job_id' must be str, "
                                    "not NoneType"]


def test_without_ipython(cr, worker, job, logs, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "IPython.display", None)
    job.conf(1)
    view(cr)
    record = [r for r in logs.records if r.levelname == "ERROR"][0]
    assert record.getMessage().startswith("Could not open distributed job live view. Live distributed job view "
                                          "requires a Jupyter notebook environment. ")
    assert isinstance(record.exc_info[1], ModuleNotFoundError)
    assert isinstance(record.exc_info[1].__cause__, ImportError)


def test_in_an_ipython_shell(cr, worker, job, script, request):
    """The real display functions of an IPython shell: the last redraw stays, the earlier ones are cleared."""
    from IPython.core.interactiveshell import InteractiveShell
    from IPython.utils.capture import capture_output

    if not InteractiveShell.initialized():
        InteractiveShell.instance()
        request.addfinalizer(InteractiveShell.clear_instance)
    job.conf(2)
    job.state(0, "completed", total_ram=10, used_ram=5, gpus=0, total_vram=0, used_vram=0, reserved_vram=0)
    script.steps = [lambda: job.state(1, "completed", at=T0 + 70, total_ram=10, used_ram=5, gpus=0, total_vram=0,
                                      used_vram=0, reserved_vram=0)]
    with capture_output() as captured:
        view(cr)
    texts = [o.data.get("text/markdown", "") for o in captured.outputs]
    assert texts[0].startswith("---\n## Korvanta AI Distributed Job Live View") and "Peak RAM      : 50% " in texts[0]
    assert texts[-1] == FINISHED
    assert sum("text/html" in o.data for o in captured.outputs) == 2  # the worker table and the summary
