"""Workflow deployment: console settings, file limit, sparse clone, mirroring, commit and push, clean-up."""
import os

import pytest

from fakes.git_http import GIT_TOKEN, GIT_USER, make_bare, sh

DEST = "user1/daily_sales"
PREFIX = "Airflow service git connection is not configured properly. Please contact your system administrator. Error:"


class StubClient:
    """A console client answering the deployment-settings request with a fixed reply."""

    def __init__(self, meta, result=None):
        from korvantacore.base_terms import OPResult

        self.meta, self.result, self.calls = meta, result or OPResult(success=True), []

    def get_external_service_deployment_meta(self, key):
        self.calls.append(key)
        return self.meta, self.result


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    from korvantacore.toolbox import OSHelper

    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(OSHelper, "get_temp_directory", staticmethod(lambda: str(root)))
    return root


@pytest.fixture
def bare(tmp_path):
    return make_bare(tmp_path, "workflows.git", {"user1/daily_sales/old.py": "old", "user2/x/keep.py": "keep"})


@pytest.fixture
def workflow(tmp_path):
    folder = tmp_path / "wf"
    folder.mkdir()
    for name, text in {"daily_sales_dag.py": "dag", "tasks.py": "t", ".env": "secret", "__init__.py": ""}.items():
        (folder / name).write_text(text)
    (folder / "sub").mkdir()
    (folder / "sub" / "helper.py").write_text("h")
    return folder


def manager(meta, **kw):
    from korvantacore.dag_deployer import WorkflowDeployMgrFactory

    return WorkflowDeployMgrFactory.create_with_console_client(StubClient(meta, **kw))


def git_meta(url, **extra):
    return {"git": {"url": url, "token": "tok", "username": "deployer", **extra}}


def deploy(mgr, files, dest=DEST, **kw):
    return mgr.deploy_workflow(workflow_service_key="af-1", destination_dir_path=dest, files_dir_path=str(files), **kw)


def test_deploys_and_cleans_up(home, logs, temp_root, bare, workflow):
    from korvantacore.repo_kit import GitHelper

    mgr = manager(git_meta(f"file://{bare}"))
    os.environ["GIT_TOKEN"] = "mine"
    # Credentials an earlier clone left with GitHelper are put back; the deployment's own token goes.
    GitHelper._ask_pass_credentials = held = {"GIT_USERNAME": "u", "GIT_TOKEN": "t", "GIT_ORIGIN": "https://h"}
    result = deploy(mgr, workflow)
    assert result.success, result.msgs
    assert GitHelper._ask_pass_credentials is held
    log = sh("log", "--format=%s", "main", cwd=bare).splitlines()
    assert log[0] == "Workflow for user1/daily_sales" and len(log) == 3
    files = sh("ls-tree", "-r", "--name-only", "main", cwd=bare).split()
    # Hidden files stay behind, the rest of the repository is untouched, the old workflow file goes.
    assert files == ["first", "user1/daily_sales/__init__.py", "user1/daily_sales/daily_sales_dag.py",
                     "user1/daily_sales/sub/helper.py", "user1/daily_sales/tasks.py", "user2/x/keep.py"]
    assert "KVT_TEMP_GIT_TK" not in os.environ and os.environ["GIT_TOKEN"] == "mine"
    assert "GIT_ASKPASS" not in os.environ and "GIT_CONFIG_COUNT" not in os.environ
    assert os.listdir(temp_root / "kvt_git") == []
    assert "tok" not in "\n".join(logs.texts())
    # A second deployment with nothing changed commits nothing.
    assert deploy(mgr, workflow).success
    assert len(sh("log", "--format=%s", "main", cwd=bare).splitlines()) == 3


def test_branch_from_settings(home, temp_root, tmp_path, workflow):
    bare = make_bare(tmp_path, "b.git", branches=("main", "prod"))
    for branch, expected in [(None, "main"), ("", "main"), ("prod", "prod")]:
        assert deploy(manager(git_meta(f"file://{bare}", branch=branch)), workflow).success
        assert sh("log", "-1", "--format=%s", expected, cwd=bare).strip() == "Workflow for user1/daily_sales"


def test_console_failure_returned_as_is(home, logs, temp_root, workflow):
    from korvantacore.base_terms import OPResult

    failed = OPResult(error=True, msg="Could not get add-on deployment meta")
    assert deploy(manager(None, result=failed), workflow) is failed
    assert logs.messages() == []


@pytest.mark.parametrize("meta, error, text", [
    (None, AssertionError, "meta_dict is none."),
    ([1], AssertionError, "meta_dict is not a dictionary."),
    ({"git": [1]}, TypeError, "Expected dict, got list"),
    ({"git": {}}, ValueError, PREFIX + " 'git' is not defined."),
    ({"git": {"username": "u"}}, ValueError, PREFIX + " 'url' is not defined."),
    ({"git": {"url": "u", "token": ""}}, ValueError, PREFIX + " 'token' is not defined."),
    ({"git": {"url": "u", "token": "t", "username": None}}, ValueError, PREFIX + " 'username' is not defined."),
    ({"git": {"url": 5, "token": "t", "username": "u"}}, TypeError, "Expected str, got int"),
])
def test_settings_errors(home, temp_root, workflow, meta, error, text):
    with pytest.raises(error) as e:
        deploy(manager(meta), workflow)
    assert str(e.value) == text
    assert not (temp_root / "kvt_git").exists()


@pytest.mark.parametrize("count, maximum, ok", [(250, 250, True), (251, 250, False), (0, 0, True), (1, 0, False),
                                                (0, -1, False)])
def test_file_limit(home, temp_root, tmp_path, monkeypatch, count, maximum, ok):
    from korvantacore.repo_kit import GitHelper

    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(count):
        (folder / f"f{i}.py").write_text("")
    (folder / ".hidden").write_text("")
    (folder / "__pycache__").mkdir()
    (folder / "link.py").symlink_to(folder / ".hidden") if count else None
    counted = count + (1 if count else 0)
    monkeypatch.setattr(GitHelper, "sync_repo", staticmethod(lambda c: True))
    monkeypatch.setattr(GitHelper, "push_contents", staticmethod(lambda config, commit_message: True))
    mgr = manager(git_meta("file:///nowhere"))
    if counted <= maximum:
        assert deploy(mgr, folder, max_files_to_upload=maximum).success
    else:
        with pytest.raises(ValueError, match=f"^Total number of files to deploy {counted} exceeds maximum {maximum}. "):
            deploy(mgr, folder, max_files_to_upload=maximum)


@pytest.mark.parametrize("kwargs, name", [
    ({"max_files_to_upload": True}, "max_files_to_upload"), ({"files_dir_path": None}, "files_dir_path"),
])
def test_argument_types(home, kwargs, name):
    mgr = manager({})
    args = {"workflow_service_key": "k", "destination_dir_path": DEST, "files_dir_path": "/x", **kwargs}
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        mgr.deploy_workflow(**args)
    assert mgr.k8s_client.calls == []


REFUSED = "Could not deploy workflow.\n\nValueError occurred: destination_dir_path must be "


@pytest.mark.parametrize("dest", ["/abs/x", "../up", "a/../../up", "lnk/../victim", "a/..", "", ".", "./",
                                  ".git", ".git/hooks", "user1/.git/x"])
def test_destination_must_stay_inside(home, workflow, dest):
    mgr = manager({})
    result = deploy(mgr, workflow, dest=dest)
    assert not result.success and result.msgs.startswith(REFUSED)
    assert mgr.k8s_client.calls == []


def files_below(folder):
    return {str(p.relative_to(folder)): p.read_text() for p in folder.rglob("*") if p.is_file()}


def push_tree(tmp_path, name, tree, files=None):
    """A bare repository made of `files` whose main then also holds `tree` ({path: text, or "->target" for a
    link})."""
    bare = make_bare(tmp_path, name, files or {"user2/x/keep.py": "keep"})
    seed = tmp_path / (name + ".seed")
    for rel, content in tree.items():
        (seed / rel).parent.mkdir(parents=True, exist_ok=True)
        if content.startswith("->"):
            os.symlink(content[2:], seed / rel)
        else:
            (seed / rel).write_text(content)
    sh("add", "-A", cwd=seed)
    sh("commit", "-q", "-m", "tree", cwd=seed)
    sh("push", "-q", str(bare), "HEAD:refs/heads/main", cwd=seed)
    return bare


NOT_FOLLOWED = "OSError occurred: [Errno 40] Link in the destination not followed: "


@pytest.mark.parametrize("link, target, reason", [
    # a link named as the user's folder
    ("user1", "", "ValueError occurred: destination_dir_path must not lead through a link of the repository, "
                  "but 'user1' is one."),
    ("user1/daily_sales/sub", "", NOT_FOLLOWED),             # a folder link inside the workflow's folder
    ("user1/daily_sales/tasks.py", "/tasks.py", NOT_FOLLOWED),  # a file link the deployment would overwrite
], ids=["user-folder", "folder-link", "file-link"])
def test_links_of_the_repository_are_never_followed(home, temp_root, tmp_path, workflow, link, target, reason):
    outside = tmp_path / "outside"
    for rel in ["daily_sales/old.py", "daily_sales/tasks.py", "helper.py", "tasks.py"]:
        (outside / rel).parent.mkdir(parents=True, exist_ok=True)
        (outside / rel).write_text("mine")
    before = files_below(outside)
    bare = push_tree(tmp_path, "links.git", {link: f"->{outside}{target}"},
                     {"user2/x/keep.py": "keep"} if link == "user1" else {"user1/daily_sales/old.py": "old"})
    head = sh("rev-parse", "main", cwd=bare)
    result = deploy(manager(git_meta(f"file://{bare}")), workflow)
    assert not result.success and result.msgs.startswith("Could not deploy workflow.\n\n" + reason)
    assert files_below(outside) == before
    assert sh("rev-parse", "main", cwd=bare) == head
    assert os.listdir(temp_root / "kvt_git") == []


@pytest.mark.parametrize("failing, returned", [("sync_repo", False), ("push_contents", False),
                                               ("sync_repo", OSError("disk full"))])
def test_git_failure_gives_error_result(home, logs, temp_root, workflow, monkeypatch, failing, returned):
    from korvantacore.repo_kit import GitHelper

    def fake(*a, **k):
        if isinstance(returned, Exception):
            raise returned
        return returned

    monkeypatch.setattr(GitHelper, "sync_repo", staticmethod(lambda c: True))
    monkeypatch.setattr(GitHelper, "push_contents", staticmethod(lambda config, commit_message: True))
    monkeypatch.setattr(GitHelper, failing, staticmethod(fake))
    result = deploy(manager(git_meta("file:///nowhere")), workflow)
    assert not result.success and result.msgs.startswith("Could not deploy workflow.\n\n")
    assert "\nDetails: " in result.msgs
    debug = logs.messages("DEBUG")
    assert debug[-2:] == ["Started git cleanup.", "Deleting temp git files."]
    assert "KVT_TEMP_GIT_TK" not in os.environ and os.listdir(temp_root / "kvt_git") == []


def test_interrupt_propagates_after_cleanup(home, temp_root, workflow, monkeypatch):
    from korvantacore.repo_kit import GitHelper

    def interrupted(config):
        raise KeyboardInterrupt

    monkeypatch.setattr(GitHelper, "sync_repo", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        deploy(manager(git_meta("file:///nowhere")), workflow)
    assert "KVT_TEMP_GIT_TK" not in os.environ and os.listdir(temp_root / "kvt_git") == []


def test_end_to_end_on_fake_console_and_http_git(home, temp_root, tmp_path, workflow):
    from fakes.console import FakeConsole
    from fakes.console_api import ConsoleAPI
    from fakes.git_http import GitHttpServer

    from korvantacore.dag_deployer import WorkflowDeployMgr, WorkflowDeployMgrFactory

    root = tmp_path / "served"
    bare = make_bare(root, "wf.git")
    with FakeConsole() as console, GitHttpServer(root, GIT_USER, GIT_TOKEN) as git:
        api = ConsoleAPI(console)
        api.add_user("ann@example.com", "pw", groups=["data-science"])
        api.services.add_add_on("af-1", meta={"git": {"url": git.url("wf.git"), "token": GIT_TOKEN,
                                                     "username": GIT_USER}})
        mgr = WorkflowDeployMgrFactory.create(host_url=console.url,
                                              refresh_token=console.issue_token("refresh", "ann@example.com"))
        assert type(mgr) is WorkflowDeployMgr and mgr.k8s_client.region.k8s_config.email == ""
        result = deploy(mgr, workflow)
    assert result.success, result.msgs
    assert sh("log", "-1", "--format=%s", "main", cwd=bare).strip() == "Workflow for user1/daily_sales"
    assert all(GIT_TOKEN not in path for _, path, _ in git.requests)


@pytest.mark.parametrize("dest, reason", [
    # ".." after a committed link would lead to the link target's parent
    ("lnk/../victim", REFUSED),
    ("lnk/./victim", "Could not deploy workflow.\n\nValueError occurred: destination_dir_path must not lead "
                     "through a link of the repository, but 'lnk' is one."),
    (".git/hooks", REFUSED),
])
def test_destination_attacks_leave_outside_untouched(home, temp_root, tmp_path, workflow, dest, reason):
    outside = tmp_path / "outside"
    (outside / "inner").mkdir(parents=True)
    (outside / "victim").mkdir()
    (outside / "victim" / "precious.txt").write_text("mine")
    before = files_below(outside)
    bare = push_tree(tmp_path, "attack.git", {"lnk": f"->{outside}/inner"})
    head = sh("rev-parse", "main", cwd=bare)
    result = deploy(manager(git_meta(f"file://{bare}")), workflow, dest=dest)
    assert not result.success and result.msgs.startswith(reason)
    assert files_below(outside) == before
    assert sh("rev-parse", "main", cwd=bare) == head and not os.path.exists(bare / "hooks" / "tasks.py")


@pytest.mark.parametrize("links", [
    {"root": "/"},
    {"peek": "../../user2"},
    {"passwd": "/etc/passwd"},
    {"sub/up": "../../x"},
    # links through links count as the workflow service would follow them
    {"here": ".", "out": "here/.."},
    {"d": "sub", "out2": "d/../.."},
], ids=["root", "peek", "absolute-file", "sub-folder", "chain", "chain2"])
def test_source_links_leading_out_are_refused(home, temp_root, tmp_path, workflow, links):
    for rel, target in links.items():
        os.symlink(target, workflow / rel)
    bare = push_tree(tmp_path, "wf.git", {"user1/daily_sales/old.py": "old"})
    head = sh("rev-parse", "main", cwd=bare)
    result = deploy(manager(git_meta(f"file://{bare}")), workflow)
    assert not result.success
    assert result.msgs.startswith("Could not deploy workflow.\n\nValueError occurred: A link of the workflow "
                                  "folder leads out of it: ")
    assert sh("rev-parse", "main", cwd=bare) == head
    assert os.listdir(temp_root / "kvt_git") == []


def test_source_links_inside_the_folder_are_pushed(home, temp_root, tmp_path, workflow):
    os.symlink("tasks.py", workflow / "alias.py")
    os.symlink("../tasks.py", workflow / "sub" / "back.py")
    os.symlink(".", workflow / "self")
    bare = push_tree(tmp_path, "ok.git", {"user1/daily_sales/old.py": "old"})
    result = deploy(manager(git_meta(f"file://{bare}")), workflow)
    assert result.success, result.msgs
    tree = sh("ls-tree", "-r", "main", "user1/daily_sales", cwd=bare).splitlines()
    links = sorted(line.split()[-1] for line in tree if line.startswith("120000"))
    assert links == ["user1/daily_sales/alias.py", "user1/daily_sales/self", "user1/daily_sales/sub/back.py"]
