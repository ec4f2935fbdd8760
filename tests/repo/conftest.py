import os

import pytest
from log_capture import collect_logs

from fakes.git_http import GIT_TOKEN, GIT_USER, GitHttpServer, make_bare

@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home folder (git's global configuration and "git_error.log" live there) and a clean
    git environment; variables and credentials a test leaves in the process are taken back after it."""
    h = tmp_path / "home"
    h.mkdir()
    saved = {k: v for k, v in os.environ.items() if k.startswith("GIT_") or k in ("KVT_TEMP_GIT_TK", "SECRET")}
    for k in saved:
        del os.environ[k]
    monkeypatch.setenv("HOME", str(h))
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    from korvantacore.repo_kit import GitHelper

    monkeypatch.setattr(GitHelper, "ASK_PASS_PATH", str(h / ".korvanta" / "env-cred-helper.sh"))
    monkeypatch.setattr(GitHelper, "_ask_pass_credentials", None)
    yield h
    for k in [k for k in os.environ if k.startswith("GIT_") or k in ("KVT_TEMP_GIT_TK", "SECRET")]:
        del os.environ[k]
    os.environ.update(saved)


@pytest.fixture
def logs():
    with collect_logs("korvanta.core", "korvanta.core.git", "korvanta.core.notebooks") as handler:
        yield handler


@pytest.fixture(scope="session")
def git_server(tmp_path_factory):
    """Smart-HTTP git server over bare repositories, asking for GIT_USER / GIT_TOKEN."""
    root = tmp_path_factory.mktemp("git-served")
    make_bare(root, "team/analytics.git")
    with GitHttpServer(root, GIT_USER, GIT_TOKEN) as srv:
        srv.root_path = root
        yield srv
