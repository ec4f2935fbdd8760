"""The git command runner, the change test and the ask-pass credential helper."""
import os
import stat
import subprocess
import sys

import pytest

from fakes.git_http import sh


@pytest.fixture
def helper():
    from korvantacore.repo_kit import GitHelper

    return GitHelper


def test_success_logs_progress_once(helper, home, logs, tmp_path):
    bare = tmp_path / "r.git"
    sh("init", "-q", "--bare", str(bare))
    assert helper._run_command(["git", "clone", str(bare), str(tmp_path / "c")]) is True
    lines = logs.messages()
    assert len(lines) == 1 and lines[0].startswith("E>: ") and "empty repository" in lines[0]
    assert not (home / "git_error.log").exists()
    logs.records.clear()
    assert helper._run_command(["true"], working_dir=None) is True and logs.messages() == []


def test_failure_logs_and_saves_both_streams(helper, home, logs):
    script = "echo ' out '; echo 'see https://ann:t0k@git.example.com/x' >&2; exit 3"
    for _ in range(2):
        assert helper._run_command(["sh", "-c", script]) is False
    path = str(home / "git_error.log")
    assert logs.messages("ERROR") == ["out", "see https://***@git.example.com/x"] * 2
    assert logs.messages("INFO") == [f"Error details saved to {path}"] * 2
    assert open(path).read() == "out\n\nsee https://***@git.example.com/x\n\n" * 2
    assert "t0k" not in "".join(logs.messages())


def test_failure_without_output_creates_the_file(helper, home, logs):
    assert helper._run_command(["false"]) is False
    assert (home / "git_error.log").read_text() == ""
    assert logs.messages() == [f"Error details saved to {home / 'git_error.log'}"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only folders")
def test_read_only_home(helper, home, logs):
    home.chmod(0o500)
    try:
        assert helper._run_command(["sh", "-c", "echo bad >&2; exit 1"]) is False
    finally:
        home.chmod(0o700)
    assert logs.messages() == ["bad", f"Could not log git error to file: {home / 'git_error.log'}"]


def test_error_file_that_is_a_folder(helper, home, logs):
    (home / "git_error.log").mkdir()
    assert helper._run_command(["sh", "-c", "echo bad >&2; exit 1"]) is False
    assert logs.messages()[-1] == f"Could not log git error to file: {home / 'git_error.log'}"


def test_large_stderr_does_not_block(helper, home, logs):
    code = "import sys; sys.stderr.write('x' * (10 << 20)); sys.stdout.write('done')"
    assert helper._run_command([sys.executable, "-c", code]) is True
    assert logs.messages()[0] == "done" and len(logs.messages()[1]) == 4 + (10 << 20)


@pytest.mark.parametrize("args, kwargs, error", [
    ((("git", "status"),), {}, TypeError),
    ((["git", "status"], 3), {}, TypeError),
    ((["git", "status"],), {"working_dir": "/no/such/folder"}, FileNotFoundError),
    ((["no-such-program-kvt"],), {}, FileNotFoundError),
])
def test_refused_commands(helper, home, logs, args, kwargs, error):
    with pytest.raises(error):
        helper._run_command(*args, **kwargs)
    assert logs.messages() == [] and not (home / "git_error.log").exists()


def test_has_changes(helper, tmp_path):
    work = tmp_path / "w"
    sh("init", "-q", str(work))
    assert helper._has_changes(str(work)) is False
    (work / "new.txt").write_text("x")
    assert helper._has_changes(local_path=str(work)) is True
    assert helper._has_changes(str(tmp_path / "missing")) is False
    with pytest.raises(TypeError):
        helper._has_changes(None)


ORIGIN = "https://git.example.com:8443"


@pytest.mark.parametrize("request_text, answered", [
    ("protocol=https\nhost=git.example.com:8443\npath=team/a.git\n\n", True),
    ("protocol=https\nhost=git.example.com:8443\n", True),
    ("protocol=http\nhost=git.example.com:8443\n\n", False),
    ("protocol=https\nhost=git.example.com\n\n", False),
    ("protocol=https\nhost=git.example.com:8444\n\n", False),
    ("protocol=https\nhost=evil.example.com:8443\n\n", False),
    ("protocol=https\nhost=git.example.com:8443.evil.example\n\n", False),
    ("host=git.example.com:8443\n\n", False),
    ("", False),
])
def test_ask_pass_script_answers_its_origin_alone(helper, home, request_text, answered):
    helper._create_ask_pass_file()
    # A variable named like a request field must not stand in for a missing one.
    env = dict(os.environ, GIT_USERNAME="ann", GIT_TOKEN="t@k/en", GIT_ORIGIN=ORIGIN, protocol="https")
    run = subprocess.run([helper.ASK_PASS_PATH, "get"], env=env, input=request_text, capture_output=True, text=True)
    assert run.returncode == 0
    assert run.stdout == ("username=ann\npassword=t@k/en\n" if answered else "")


def test_ask_pass_script(helper, home):
    path = helper.ASK_PASS_PATH
    helper._create_ask_pass_file()
    data = open(path, "rb").read()
    assert data.startswith(b"#!/usr/bin/env bash\ncase \"$1\" in\n  get)\n")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o700
    request = "protocol=http\nhost=x\n\n"
    # Without an origin nothing is answered; as ask-pass program (a prompt) and for store/erase it is silent.
    for origin in ["", "http://x"]:
        env = dict(os.environ, GIT_USERNAME="ann", GIT_TOKEN="t@k/en", GIT_ORIGIN=origin)
        runs = {arg: subprocess.run([path, arg], env=env, input=request, capture_output=True, text=True)
                for arg in ["get", "store", "erase", "Password for 'http://x': "]}
        assert runs["get"].stdout == ("username=ann\npassword=t@k/en\n" if origin else "")
        assert all(r.returncode == 0 for r in runs.values())
        assert [r.stdout for a, r in runs.items() if a != "get"] == ["", "", ""]
    # An edited or loosened script is put back, owner-only.
    open(path, "a").write("echo leaked\n")
    os.chmod(path, 0o777)
    helper._create_ask_pass_file()
    assert open(path, "rb").read() == data and stat.S_IMODE(os.stat(path).st_mode) == 0o700


def test_ask_pass_folder_blocked(helper, home):
    (home / ".korvanta").write_text("not a folder")
    with pytest.raises(SystemError, match="^Could not create ask-pass file for Git to avoid saving credentials. ") as e:
        helper._create_ask_pass_file()
    assert isinstance(e.value.__cause__, OSError)
