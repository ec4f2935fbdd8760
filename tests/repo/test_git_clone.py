"""Clone over file:// and over smart HTTP, sync, pull, push, path resolution and the git facade."""
import copy
import os
import stat
import subprocess

import pytest

from fakes.git_http import GIT_TOKEN, GIT_USER, GitHttpServer, RedirectServer, make_bare, sh


@pytest.fixture
def helper():
    from korvantacore.repo_kit import GitHelper

    return GitHelper


def config(**fields):
    from korvantacore import GitConfig

    fields.setdefault("secret_name", "SECRET")
    return GitConfig(**fields)


def head_count(path):
    return int(sh("rev-list", "--count", "HEAD", cwd=path).strip())


@pytest.mark.parametrize("save_secret", [None, True, False])
def test_http_clone_keeps_token_out_of_sight(helper, home, logs, git_server, tmp_path, save_secret):
    os.environ["SECRET"] = GIT_TOKEN
    # The user's own helpers must stay as they are, answer nothing and store nothing for this origin.
    user_config = "[credential]\n\thelper = !true\n\thelper = store\n"
    (home / ".gitconfig").write_text(user_config)
    local = tmp_path / "clone"
    cfg = config(remote_url=git_server.url("team/analytics.git"), username=GIT_USER, save_secret=save_secret,
                 local_path=str(local))
    before = cfg.model_copy(deep=True)
    assert helper.clone_repo(cfg) is True
    assert cfg == before and (local / "a" / "one.txt").read_text() == "1"
    texts = "\n".join(logs.texts())
    assert (save_secret is None) == ("Git config save_secret parameter is not defined, defaulting to True." in texts)
    assert "Git clone completed." in texts and GIT_TOKEN not in texts
    assert GIT_TOKEN not in (local / ".git" / "config").read_text()
    assert (home / ".gitconfig").read_text() == user_config and not (home / ".git-credentials").exists()
    assert all(GIT_TOKEN not in path for _, path, _ in git_server.requests)
    creds = local / ".git" / "kvt-credentials"
    # The process environment never carries the credentials.
    assert [k for k in os.environ if k.startswith("GIT_")] == []
    if save_secret is False:
        assert helper._ask_pass_credentials == {"GIT_USERNAME": GIT_USER, "GIT_TOKEN": GIT_TOKEN,
                                                "GIT_ORIGIN": f"http://127.0.0.1:{git_server.port}"}
        assert not creds.exists()
    else:
        # The token stays with the clone, owner-only, and serves a later pull with a bare environment.
        assert helper._ask_pass_credentials is None and stat.S_IMODE(creds.stat().st_mode) == 0o600
        assert subprocess.run(["git", "-C", str(local), "pull"], env=bare_git_env(),
                              capture_output=True).returncode == 0


def bare_git_env():
    """The environment of git run by the user outside the package."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env["GIT_TERMINAL_PROMPT"] = "0"
    return env


def clone_and_pull(helper, git_server, tmp_path, save_secret):
    """Clones the served repository over HTTP and pulls it once through the package; returns the clone."""
    os.environ["SECRET"] = GIT_TOKEN
    local = tmp_path / "c"
    cfg = config(remote_url=git_server.url("team/analytics.git"), username=GIT_USER, save_secret=save_secret,
                 local_path=str(local))
    assert helper.clone_repo(cfg) is True
    assert helper.pull_repo(str(local)) is True
    return local


@pytest.mark.parametrize("save_secret", [True, False])
def test_home_folder_with_a_space(helper, home, monkeypatch, git_server, tmp_path, save_secret):
    spaced = tmp_path / "data team"
    spaced.mkdir()
    monkeypatch.setenv("HOME", str(spaced))
    monkeypatch.setattr(helper, "ASK_PASS_PATH", str(spaced / ".korvanta" / "env-cred-helper.sh"))
    clone_and_pull(helper, git_server, tmp_path, save_secret)
    assert not (spaced / "git_error.log").exists()


@pytest.mark.parametrize("save_secret", [True, False])
def test_the_users_credential_store_never_gets_the_token(helper, home, git_server, tmp_path, save_secret):
    (home / ".gitconfig").write_text("[credential]\n\thelper = store\n")
    local = clone_and_pull(helper, git_server, tmp_path, save_secret)
    if save_secret:  # the user's own git in the clone authenticates too
        assert subprocess.run(["git", "-C", str(local), "fetch"], env=bare_git_env()).returncode == 0
    assert not (home / ".git-credentials").exists()


def test_wrong_token_fails_quietly(helper, home, logs, git_server, tmp_path):
    os.environ["SECRET"] = "wrong/t@ken"
    cfg = config(remote_url=git_server.url("team/analytics.git"), username=GIT_USER, save_secret=False,
                 local_path=str(tmp_path / "c"))
    assert helper.clone_repo(cfg) is False
    assert "Git clone failed." in logs.messages("INFO")
    assert "wrong/t@ken" not in "\n".join(logs.texts()) + (home / "git_error.log").read_text()


@pytest.fixture
def other_host(tmp_path):
    """A second git host, on another loopback address, that would take the same user and token."""
    root = tmp_path / "other"
    make_bare(root, "team/analytics.git")
    with GitHttpServer(root, GIT_USER, GIT_TOKEN, host="127.0.0.2") as srv:
        yield srv


@pytest.mark.parametrize("save_secret", [True, False])
def test_redirect_to_another_host_gets_no_token(helper, home, other_host, tmp_path, save_secret):
    os.environ["SECRET"] = GIT_TOKEN
    with RedirectServer(other_host.url("")) as moved:
        cfg = config(remote_url=moved.url("team/analytics.git"), username=GIT_USER, save_secret=save_secret,
                     local_path=str(tmp_path / "c"))
        assert helper.clone_repo(cfg) is False
    # git followed the redirect and asked for credentials there, but got none.
    assert other_host.requests and [user for *_, user in other_host.requests] == [None] * len(other_host.requests)


def test_later_command_of_another_host_gets_nothing(helper, home, git_server, other_host, tmp_path):
    os.environ["SECRET"] = GIT_TOKEN
    local = tmp_path / "c"
    cfg = config(remote_url=git_server.url("team/analytics.git"), username=GIT_USER, save_secret=False,
                 local_path=str(local))
    assert helper.clone_repo(cfg) is True
    assert [k for k in os.environ if k.startswith("GIT_")] == []
    other = other_host.url("team/analytics.git")
    assert helper._run_command(["git", "ls-remote", other]) is False
    own = subprocess.run(["git", "ls-remote", other], env=dict(os.environ, GIT_TERMINAL_PROMPT="0"),
                         capture_output=True)
    assert own.returncode != 0
    assert other_host.requests and all(user is None for *_, user in other_host.requests)
    # The clone's own origin is still answered for later pulls.
    assert helper.pull_repo(str(local)) is True


@pytest.mark.parametrize("value", [None, ""])
def test_missing_token_variable(helper, home, logs, tmp_path, value):
    if value is not None:
        os.environ["SECRET"] = value
    with pytest.raises(ValueError) as e:
        helper.clone_repo(config=config(remote_url="file:///x", local_path=str(tmp_path / "c")))
    msg = str(e.value)
    assert msg.startswith("Unable to set the git security token using secret_name 'SECRET', because there is no")
    assert msg.count("SECRET") == 4 and "\u2022 Retrieve the token directly with:" in msg
    assert logs.messages() == [] and not (tmp_path / "c").exists()


@pytest.mark.parametrize("secret_name", [None, ""])
@pytest.mark.parametrize("entry", ["git.clone_repo", "git.sync_repo"])
def test_a_config_without_secret_name_names_the_setting(home, logs, tmp_path, secret_name, entry):
    import korvantacore as kvt

    operation = getattr(kvt.git, entry.split(".")[1])
    with pytest.raises(ValueError) as e:
        operation(config(remote_url="file:///x", local_path=str(tmp_path / "c"), secret_name=secret_name))
    assert str(e.value) == ("GitConfig.secret_name is not set: it names the OS environment variable that holds the "
                            'git security token, e.g. GitConfig(..., secret_name="GIT_TOKEN")')
    assert not (tmp_path / "c").exists()


def test_sparse_clone_over_http(helper, home, git_server, tmp_path):
    os.environ["SECRET"] = GIT_TOKEN
    local = tmp_path / "sparse"
    cfg = config(remote_url=git_server.url("team/analytics.git"), username=GIT_USER, save_secret=False,
                 local_path=str(local), sparse_checkout_folders=["a"])
    assert helper.clone_repo(cfg) is True
    assert (local / "a" / "one.txt").exists() and not (local / "b").exists()
    assert head_count(local) == 1
    assert sh("config", "remote.origin.partialclonefilter", cwd=local).strip() == "blob:none"


@pytest.fixture(scope="module")
def branches(tmp_path_factory):
    root = tmp_path_factory.mktemp("bare")
    return make_bare(root, "multi.git", {"x.txt": "x"}, branches=("main", "dev"))


@pytest.mark.parametrize("branch, depth, folders, count, log_lines", [
    (None, None, None, 2, []),
    ("dev", None, None, 2, ["Git clone will use branch 'dev'"]),
    ("", 1, None, 1, ["Git clone depth: 1"]),
    (None, 0, ["a"], 2, ["Git clone will sparse checkout folders: a"]),
    (None, None, ["a", "b"], 1, ["Git clone will sparse checkout folders: a, b", "Git clone depth: 1"]),
])
def test_clone_options(helper, home, logs, branches, tmp_path, branch, depth, folders, count, log_lines):
    os.environ["SECRET"] = "unused"
    local = tmp_path / "c"
    cfg = config(remote_url=f"file://{branches}", local_path=str(local), branch=branch, fetch_depth=depth,
                 sparse_checkout_folders=folders, save_secret=False)
    assert helper.clone_repo(cfg) is True
    assert head_count(local) == count
    assert sh("rev-parse", "--abbrev-ref", "HEAD", cwd=local).strip() == (branch or "main")
    info = [m for m in logs.messages("INFO") if m.startswith("Git clone ")]
    assert info == log_lines + ["Git clone completed."]


@pytest.mark.parametrize("worker, username, name, email", [
    (False, None, "unknown_user", "unknown_user@korvanta.local"),
    (False, "bob", "bob", "bob@korvanta.local"),
    (True, "bob", "wk", "wk@example.com"),
])
def test_identity(helper, home, monkeypatch, branches, tmp_path, worker, username, name, email):
    os.environ["SECRET"] = "unused"
    if worker:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
        monkeypatch.setenv("KVT_USER_EMAIL", "wk@example.com")
    local = tmp_path / "c"
    assert helper.clone_repo(config(remote_url=f"file://{branches}", local_path=str(local), username=username,
                                    save_secret=False))
    assert (sh("config", "user.name", cwd=local).strip(), sh("config", "user.email", cwd=local).strip()) == (
        name, email)
    assert helper._ask_pass_credentials["GIT_USERNAME"] == (username or "unknown_user")


def test_sync_clones_then_pulls_and_pushes(helper, home, logs, git_server, tmp_path):
    os.environ["SECRET"] = GIT_TOKEN
    local = tmp_path / "work"
    cfg = config(remote_url=git_server.url("team/analytics.git"), username=GIT_USER, save_secret=False,
                 local_path=str(local), branch="main")
    kept = copy.deepcopy(cfg)
    assert helper.sync_repo(cfg) is True and cfg == kept
    assert helper.sync_repo(cfg) is True
    assert "Git pull completed." in logs.messages("INFO")
    logs.records.clear()
    assert helper.push_contents(cfg) is True
    assert "Git: No changes to commit." in logs.messages("DEBUG")
    (local / "new.txt").write_text("n")
    assert helper.push_contents(config=cfg, commit_message="Add new") is True
    bare = git_server.root_path / "team/analytics.git"
    assert sh("log", "-1", "--format=%s|%an", "main", cwd=bare).strip() == "Add new|ann"
    assert helper.pull_repo(str(tmp_path / "missing")) is False
    assert logs.messages("ERROR")[-1] == "Git pull failed."
    with pytest.raises(TypeError):
        helper.push_contents(cfg, commit_message=None)


def test_push_with_failing_commit_still_pushes(helper, home, monkeypatch):
    ran = []

    def fake_run(cmd, working_dir=None):
        ran.append(cmd[3])
        return cmd[3] != "commit"

    monkeypatch.setattr(helper, "_run_command", staticmethod(fake_run))
    monkeypatch.setattr(helper, "_has_changes", staticmethod(lambda p: True))
    assert helper.push_contents(config(local_path="/w", remote_url="u", branch="b")) is False
    assert ran == ["add", "commit", "remote", "push"]


@pytest.mark.parametrize("local, url, drive, expected", [
    ("~/work/analytics", "https://h/x.git", False, "{home}/work/analytics"),
    ("", "https://h/t/analytics.git", False, "{home}/projects/analytics"),
    (None, "https://h/t/analytics", True, "{drive}/projects/analytics"),
    (None, "https://h/t/analytics.git.git", False, "{home}/projects/analytics.git"),
    (None, "https://h/t/Analytics.GIT", False, "{home}/projects/Analytics.GIT"),
])
def test_resolve_local_path(helper, home, monkeypatch, tmp_path, local, url, drive, expected):
    from korvantacore.base_terms import CoreDef

    drive_path = tmp_path / "my"
    if drive:
        drive_path.mkdir()
    monkeypatch.setattr(CoreDef, "MY_DRIVE", str(drive_path))
    got = helper._resolve_local_path(config(local_path=local, remote_url=url))
    assert got == expected.format(home=home, drive=drive_path)


def test_sync_of_missing_folder_clones(helper, home, monkeypatch, tmp_path):
    calls = []
    monkeypatch.setattr(helper, "clone_repo", staticmethod(lambda config: calls.append(config.local_path) or True))
    monkeypatch.setattr(helper, "pull_repo", staticmethod(lambda repo_path: calls.append("pull") or True))
    cfg = config(local_path=str(tmp_path / "new"), remote_url="u")
    assert helper.sync_repo(cfg) is True and calls == [str(tmp_path / "new")]


def test_facade():
    from korvantacore.repo_kit import GitHelper, git

    for name in ["sync_repo", "clone_repo", "pull_repo"]:
        assert git.__dict__[name] is GitHelper.__dict__[name]
    assert not hasattr(git, "push_contents")

    class X(git):
        pass

    for cls, name in [(git, "git"), (X, "X")]:
        with pytest.raises(SystemError) as e:
            cls()
        assert str(e.value) == f"{name} class cannot be instantiated. Please call methods directly, e.g. {name}.some_method()"
