"""The interactive cluster adaptor: settings, job script, cluster commands as children, the join wait."""
import pytest

from cluster_support import LOGGER, read_log


@pytest.fixture
def kind(cr):
    """A cluster kind whose commands and counts the test sets."""

    class Kind(cr.InteractiveClusterAdaptor):
        coordinator_command = "true"
        agent_command = "true"
        counts = []

        @property
        def _run_cluster_coordinator_command(self):
            return self.coordinator_command

        @property
        def _run_cluster_agent_command(self):
            return self.agent_command

        def _get_active_agent_count(self, client):
            self.clients.append(client)
            result = self.counts.pop(0)
            if isinstance(result, BaseException):
                raise result
            return result

    return Kind


@pytest.fixture
def clock(cr, monkeypatch):
    class Clock:
        now = 0.0
        sleeps = 0

        def time(self):
            return self.now

        def sleep(self, s):
            self.sleeps += 1
            self.now += s

    c = Clock()
    monkeypatch.setattr(cr, "time", c)
    return c


@pytest.mark.parametrize("world, worker, size", [(3, False, 2), (3, True, 3), (3, None, 3), (1, None, 1)])
def test_world_size(cr, adaptor, world, worker, size):
    assert adaptor(world=world, cls=cr.SparkAdaptor, coordinator_is_worker=worker).world_size == size


def test_world_size_one_node_needs_the_coordinator(cr, adaptor):
    a = adaptor(world=1, cls=cr.DaskAdaptor, coordinator_is_worker=False)
    with pytest.raises(AssertionError, match="^For a job cluster with only 1 node, coordinator must also be a worker.$"):
        a.world_size
    assert a.get_os_env_variables  # the kinds inherit the base's variables


@pytest.mark.parametrize("conf, retries, sleep", [({}, 10, 5), ({"retries": 0, "sleep_between_retries": 2}, 0, 2)])
def test_retry_settings(cr, adaptor, conf, retries, sleep):
    a = adaptor(cls=cr.InteractiveClusterAdaptor, **conf)
    assert (a.retries, a.sleep_between_retries) == (retries, sleep)


def test_job_script_only_on_a_coordinator_with_a_job_file(cr, adaptor, job_dir, monkeypatch):
    class Venv:
        get_python_path = staticmethod(lambda name: "/opt/venv/bin/python")

    monkeypatch.setattr(cr, "VirtualEnvHelper", Venv)
    a = adaptor(cls=cr.InteractiveClusterAdaptor, py_file="job.py")
    assert a.get_job_script() == f"/opt/venv/bin/python {job_dir}/job.py" and a.py_file_path == f"{job_dir}/job.py"
    assert adaptor(rank=1, world=2, cls=cr.InteractiveClusterAdaptor, py_file="job.py").get_job_script() == ""
    for empty in (None, ""):
        a = adaptor(cls=cr.InteractiveClusterAdaptor, py_file=empty)
        assert a.get_job_script() == "" and a.py_file_path is None


def test_kind_members_must_be_supplied(cr, adaptor):
    a = adaptor(cls=cr.InteractiveClusterAdaptor)
    for read in (lambda: a._run_cluster_coordinator_command, lambda: a._run_cluster_agent_command,
                 lambda: a._get_active_agent_count(client=None)):
        with pytest.raises(NotImplementedError, match="^Child class must implement this property$"):
            read()


def test_cluster_coordinator_child_output_to_the_log(adaptor, kind):
    a = adaptor(cls=kind)
    assert a.prepare() is True
    a.coordinator_command = "echo '  one  '; echo two; echo bad >&2; exit 3"
    assert a.run_cluster_coordinator() == 3
    log = read_log(a)
    assert "Starting cluster coordinator.\n" in log and "Starting to capture cluster coordinator output.\n\n" in log
    assert "\none\n" in log and "\ntwo\n" in log and "\nE>: bad\n" in log
    assert log.rstrip().endswith("Finished capturing cluster coordinator output.")
    assert a.cluster_coordinator_stdout_thread is not None and a.cluster_agent_process is None
    # A second start runs nothing: the ended child's status stands.
    assert a.run_cluster_coordinator() == 3
    assert read_log(a).count("Cluster coordinator already running, skipping to run.") == 1


def test_calls_that_meet_start_one_child(cr, adaptor, kind, monkeypatch):
    """A second start that comes while the first is still starting its child starts nothing."""
    import subprocess
    import threading
    import types

    a = adaptor(cls=kind)
    assert a.prepare() is True
    a.coordinator_command = "exit 3"
    started, second = [], []

    def popen(*args, **kwargs):
        started.append(args)
        if len(started) == 1:
            # The first child exists and is not recorded yet: the second call comes now.
            other = threading.Thread(target=lambda: second.append(a.run_cluster_coordinator()), daemon=True)
            other.start()
            other.join(10)
        return subprocess.Popen(*args, **kwargs)

    monkeypatch.setattr(cr, "subprocess", types.SimpleNamespace(**{**vars(subprocess), "Popen": popen}))
    assert a.run_cluster_coordinator() == 3
    assert len(started) == 1 and second == [0]
    assert read_log(a).count("Cluster coordinator already running, skipping to run.") == 1


def test_failed_start_leaves_the_side_free(cr, adaptor, kind, monkeypatch):
    import subprocess
    import types

    a = adaptor(cls=kind)
    assert a.prepare() is True
    a.agent_command = "exit 5"

    def refuse(*args, **kwargs):
        raise OSError("no shell here")

    monkeypatch.setattr(cr, "subprocess", types.SimpleNamespace(**{**vars(subprocess), "Popen": refuse}))
    with pytest.raises(OSError):
        a.run_cluster_agent()
    assert a.cluster_agent_process is None
    monkeypatch.setattr(cr, "subprocess", subprocess)
    assert a.run_cluster_agent() == 5


def test_cluster_agent_without_capture(adaptor, kind, capfd):
    a = adaptor(cls=kind, capture_script_output=False)
    assert a.prepare() is True
    a.agent_command = "echo seen-by-the-pod; exit 4"
    assert a.run_cluster_agent() == 4
    log = read_log(a)
    assert "Not capturing cluster agent output since capture_script_output is False." in log
    assert "Finished capturing" not in log and a.cluster_agent_stdout_thread is None
    assert "seen-by-the-pod" in capfd.readouterr().out


def records(logs, level):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == level]


def test_join_wait_success_after_failed_polls(cr, adaptor, kind, clock, logs):
    a = adaptor(world=3, cls=kind)
    a.clients = []
    a.counts = [("c1", 1)] + [ConnectionError("no")] * 19 + [("c2", 4)]
    a.wait_for_agents_to_join()
    assert a.clients == [None] + ["c1"] * 20
    warnings = records(logs, "WARNING")
    assert warnings == ["Only 1 workers out of 3 was able to join the cluster for the past 16.0 seconds. "
                        "Will time out in 120 seconds."]
    assert records(logs, "INFO") == ["All 3 workers are connected to the cluster."]


def test_join_wait_immediate_and_timeout(cr, adaptor, kind, clock, logs):
    a = adaptor(world=2, cls=kind)
    a.clients = []
    a.counts = [(None, 2)]
    a.wait_for_agents_to_join()
    assert clock.sleeps == 0 and records(logs, "WARNING") == []
    a.counts = [("c", 1)] * 200
    clock.now = 0.0
    with pytest.raises(TimeoutError) as e:
        a.wait_for_agents_to_join()
    assert str(e.value) == "Only 1 workers out of 2 was able to join the cluster after waiting 120 seconds."
    assert len(records(logs, "WARNING")) == 1


def test_join_wait_lets_interrupts_through(adaptor, kind, clock):
    a = adaptor(cls=kind)
    a.clients = []
    a.counts = [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        a.wait_for_agents_to_join()
