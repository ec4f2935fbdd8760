import pytest

from korvantacore.site_control import Region, regions


@pytest.mark.parametrize("value, expected", [("wn-1", True), ("", True), (None, False)])
def test_running_on_a_worker(monkeypatch, console, value, expected):
    if value is not None:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", value)
    assert regions.running_on_a_worker() is expected
    assert console.requests == []
    with pytest.raises(TypeError):
        regions.running_on_a_worker(1)


@pytest.fixture
def calls(monkeypatch, save_regions):
    """Region operations replaced by recorders; A (ann@a.example.com) saved as default, B selected."""
    save_regions(("bob", "b.example.com", "bob@example.com", True), ("ann", "a.example.com", "ann@example.com", True))
    seen = []

    def recorder(name, result=None):
        def op(self, *args, **kwargs):
            seen.append((name, self.key, args, kwargs))
            return result if result is not None else name

        monkeypatch.setattr(Region, name, op)

    for name in ["get_access_token", "get_refresh_token", "get_refresh_and_access_token", "get_workspace_credentials",
                 "get_local_worker", "create_worker", "create_workspace", "get_or_create_worker", "run_task"]:
        recorder(name)
    recorder("change_password", result="changed")
    regions.get_region("bob@b.example.com")
    return seen


def test_account_shortcuts_use_the_default_region(calls):
    assert regions.get_access_token("t") == "get_access_token"
    assert regions.get_refresh_token() == "get_refresh_token"
    assert regions.get_refresh_and_access_token() == "get_refresh_and_access_token"
    assert regions.change_password("old", "new") is None
    assert regions.get_workspace_credentials(instance_id="wn-1") == "get_workspace_credentials"
    assert regions.get_local_worker(1, 2, x=3) == "get_local_worker"
    assert [(c[0], c[1]) for c in calls] == [
        ("get_access_token", "ann@a.example.com"), ("get_refresh_token", "ann@a.example.com"),
        ("get_refresh_and_access_token", "ann@a.example.com"), ("change_password", "ann@a.example.com"),
        ("get_workspace_credentials", "ann@a.example.com"), ("get_local_worker", "bob@b.example.com")]
    assert calls[0][3] == {"token": "t"}
    assert calls[3][3] == {"old_password": "old", "new_password": "new"}
    assert calls[4][2] == ("wn-1",)
    assert calls[5][2:] == ((), {})


@pytest.mark.parametrize("call, error", [
    (lambda: regions.get_access_token(1), TypeError),
    (lambda: regions.get_access_token(None, 2), TypeError),
    (lambda: regions.change_password("old"), TypeError),
    (lambda: regions.change_password("old", None), TypeError),
    (lambda: regions.get_workspace_credentials(None), TypeError),
    (lambda: regions.get_refresh_token(x=1), TypeError),
    (lambda: regions.create_worker({}, True, "third"), TypeError),
    (lambda: regions.get_or_create_worker({}, "second"), TypeError),
    (lambda: regions.run_task("job.py", max_files_to_upload="10"), TypeError),
    (lambda: regions.run_task(1), TypeError),
])
def test_argument_errors_choose_no_region(calls, call, error):
    with pytest.raises(error):
        call()
    assert calls == []


def test_worker_shortcuts_use_the_region_factory(calls):
    cfg = {"url": "https://a.example.com", "username": "ann"}
    assert regions.create_worker(cfg, True, colour="red") == "create_worker"
    assert regions.create_workspace(colour="blue") == "create_workspace"
    assert regions.get_or_create_worker(service_type="workspace") == "get_or_create_worker"
    assert calls == [
        ("create_worker", "ann@a.example.com", (), {"worker_config": cfg, "wait_until_ready": True, "colour": "red"}),
        ("create_workspace", "ann@a.example.com", (), {"worker_config": None, "colour": "blue"}),
        ("get_or_create_worker", "ann@a.example.com", (None,), {"service_type": "workspace"}),
    ]


def test_run_task(calls):
    regions.run_task()
    regions.run_task("job.py", None, True, None, None, True, True, None, 250, "extra", colour="red")
    defaults = {"file_name": None, "files_path": None, "upload_files": True, "file_path_on_worker": None,
                "worker_config": None, "terminate_on_completion": True, "capture_task_output": True,
                "python_venv_name": None, "max_files_to_upload": 250}
    assert calls[0] == ("run_task", "bob@b.example.com", (), defaults)
    assert calls[1][3] == {**defaults, "file_name": "job.py"}
