import base64
import json
import os
import threading
import time

import pytest

HEAD = " build  --frontend dockerfile.v0  --local context=.  --local dockerfile=.  "
TAIL = "  --progress=plain "


def test_command_head_is_75_characters():
    assert len(HEAD) == 75


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, HEAD + "  --output type=image,name=reg/app:1,push=true  " + TAIL),
        ({"push_image": False}, HEAD + "  --output type=image,name=reg/app:1  " + TAIL),
        ({"push_image": False, "insecure_registry": True},
         HEAD + "  --output type=image,name=reg/app:1,registry.insecure=true  " + TAIL),
        ({"insecure_registry": True},
         HEAD + "  --output type=image,name=reg/app:1,push=true,registry.insecure=true  " + TAIL),
        ({"build_args": {"B": "x y", "A": 3}},
         HEAD + ' --opt build-arg:B="x y"  --opt build-arg:A="3" '
         + "  --output type=image,name=reg/app:1,push=true  " + TAIL),
        ({"build_args": {}}, HEAD + "  --output type=image,name=reg/app:1,push=true  " + TAIL),
        ({"additional_build_params": "--no-cache"},
         HEAD + "  --output type=image,name=reg/app:1,push=true  --no-cache" + TAIL),
        ({"custom_build_command": ""}, HEAD + "  --output type=image,name=reg/app:1,push=true  " + TAIL),
    ],
)
def test_build_command(helper, service, kwargs, expected):
    assert helper.build_image("reg/app", "1", **kwargs) is True
    assert service.commands == [expected]
    assert expected.endswith("    --progress=plain ") == ("additional_build_params" not in kwargs)


@pytest.mark.parametrize("name, tag", [(None, None), ("", "")])
def test_custom_command_is_posted_verbatim(ib, helper, service, logs, name, tag):
    cmd = "build --opt build-arg:TOKEN=s3cret --output type=image,name=u:pw@reg/app:1"
    assert ib.containers.build_image(name, tag, push_image=False, build_args={"x": 1},
                                     custom_build_command=cmd) is True
    assert service.commands == [cmd]
    line = [m for m in logs.messages("INFO") if m.startswith("Using custom build command: ")][0]
    assert "s3cret" not in line and ":pw@" not in line and "reg/app:1" in line


def test_refusals_in_order(ib, helper, monkeypatch, tmp_path):
    home = str(tmp_path)
    monkeypatch.setenv("HOME", home)
    monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_DIR", home + "/build")
    monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_DOCKER_FILE_PATH", home + "/build/Dockerfile")
    monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_LOG_FILE_PATH", home + "/build/build.log")
    monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH", home + "/build/.docker/config.json")

    monkeypatch.setattr(helper, "building", True)
    with pytest.raises(SystemError, match=r"^Already building a container image, .* checking ~/build/build.log\. If"):
        helper.build_image("a", "b")
    monkeypatch.setattr(helper, "building", False)

    for args in [("a", "b"), (None, None, True, None, None, False, None, "custom")]:
        with pytest.raises(SystemError) as err:
            helper.build_image(*args)
        assert str(err.value) == (
            "This code must run on a Korvanta AI Worker with container image building features. Please start a "
            "new worker with the image_config.builder=True param value in the WorkerConfig setting.Error detail: "
            "~/build is missing.")

    os.mkdir(home + "/build")
    with pytest.raises(FileNotFoundError, match="^Could not locate Dockerfile to build container image. Please "
                                                "create ~/build/Dockerfile and try again.$"):
        helper.build_image("a", "b", registry_credentials=[("r", "u", "t")])
    assert os.listdir(home + "/build") == []  # credentials not saved

    open(home + "/build/Dockerfile", "w").close()
    with pytest.raises(ValueError, match="^No image name parameter provided$"):
        helper.build_image("", "", registry_credentials=[("r", "u", "t")])
    assert os.path.exists(home + "/build/.docker/config.json")  # saved before the name check
    assert not os.path.exists(home + "/build/build.log")  # log untouched
    with pytest.raises(ValueError, match="^No image tag parameter provided$"):
        helper.build_image("a", None)


@pytest.mark.parametrize(
    "kwargs, param",
    [({"name": 1, "tag": "t"}, "name"), ({"name": "n", "tag": b"t"}, "tag"),
     ({"name": "n", "tag": "t", "build_args": [("a", 1)]}, "build_args"),
     ({"name": "n", "tag": "t", "registry_credentials": (("r", "u", "t"),)}, "registry_credentials"),
     ({"name": "n", "tag": "t", "additional_build_params": 5}, "additional_build_params"),
     ({"name": "n", "tag": "t", "custom_build_command": ["x"]}, "custom_build_command")],
)
def test_type_errors_name_the_parameter(helper, kwargs, param):
    with pytest.raises(TypeError, match=param):
        helper.build_image(**kwargs)


def test_argument_count(helper):
    with pytest.raises(TypeError):
        helper.build_image("a", "b", True, None, None, False, None, None, "ninth")
    with pytest.raises(TypeError):
        helper.build_image("a", "b", colour="red")


def test_log_lines_printed_in_order(helper, service, capsys, logs):
    service.build_lines = ["one\n", "two\r\n", ("thr", "ee\n"), 0.15, "four\r", "five\r", ("six\r", "\nseven\n"),
                           "last line without end"]
    assert helper.build_image("reg/app", "1") is True
    out = capsys.readouterr().out.splitlines()
    assert out == ["one", "two", "thr", "ee", "four", "five", "six", "seven", "last line without end"]
    assert logs.messages("INFO")[-1] == "<<<< Completed building container image <<<<"
    assert helper.building is False and helper.build_error_msg == ""


def test_lines_written_just_before_the_reply_are_not_lost(ib, helper, service, capsys, monkeypatch):
    monkeypatch.setattr(ib, "_TAIL_GRACE_SEC", 0.0)
    service.build_lines = [f"line {i}\n" for i in range(2000)]
    assert helper.build_image("reg/app", "1") is True
    assert capsys.readouterr().out.splitlines() == [f"line {i}" for i in range(2000)]


@pytest.mark.parametrize(
    "reply, error",
    [((400, b""), "Empty response from server"),
     ((500, b"<html>boom</html>"), "Failed to parse JSON from server response. Expecting value: line 1 column 1 "
                                   "(char 0)\nServer Response: <html>boom</html>"),
     ((422, b'{"detail": 1}'), "Unknown error"),
     ((400, b'{"error": "no space left"}'), "no space left")],
)
def test_failure_replies(helper, service, logs, reply, error):
    service.build_reply = reply
    assert helper.build_image("reg/app", "1") is False
    assert helper.build_error_msg == error
    assert logs.messages("ERROR")[-1] == "<<<< " + error + " <<<<"
    # A success after a failure is reported as a success.
    service.build_reply = (200, b"")
    assert helper.build_image("reg/app", "1") is True
    assert helper.build_error_msg == ""


def test_reply_that_is_json_but_not_an_object(helper, service, logs):
    service.build_reply = (400, b"[1, 2]")
    assert helper.build_image("reg/app", "1") is False
    assert logs.messages("ERROR")[0].startswith("Error communicating with internal build server http://")


def test_service_down(helper, build_dir, logs, monkeypatch, ib):
    monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_INTERNAL_ADDR", "http://localhost:9")
    assert helper.build_image("reg/app", "1") is False
    texts = logs.texts("ERROR")
    assert texts[0].startswith("Error communicating with internal build server http://localhost:9/build ")
    assert helper.building is False
    assert "Traceback" in texts[0]
    assert logs.messages("ERROR")[1] == "<<<< " + helper.build_error_msg + " <<<<"
    assert helper.build_error_msg and helper.building is False


def test_log_file_emptied_at_each_call(ib, helper, service):
    log_path = ib.CoreDef.CONTAINER_BUILDER_LOG_FILE_PATH
    service.build_lines = ["first build\n"]
    helper.build_image("reg/app", "1")
    service.build_lines = ["second build\n"]
    helper.build_image("reg/app", "1")
    with open(log_path) as f:
        assert f.read() == "second build\n"


def test_second_build_refused_while_one_is_in_flight(helper, service):
    released = threading.Event()  # the first build lasts until the second call has been answered
    service.build_lines = [released]
    results = []
    t = threading.Thread(target=lambda: results.append(helper.build_image("reg/app", "1")))
    t.start()
    deadline = time.monotonic() + 30
    while not helper.building and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        with pytest.raises(SystemError, match="^Already building"):
            helper.build_image("reg/app", "2")
    finally:
        released.set()
    t.join()
    assert results == [True] and len(service.commands) == 1


def test_racing_callers_start_one_build(helper, service):
    released = threading.Event()  # the build lasts until the three others have been refused
    service.build_lines = [released]
    barrier = threading.Barrier(4)
    outcomes = []

    def call():
        barrier.wait()
        try:
            outcomes.append(helper.build_image("reg/app", "1"))
        except SystemError:
            outcomes.append("refused")
            if outcomes.count("refused") == 3:
                released.set()

    threads = [threading.Thread(target=call) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(map(str, outcomes)) == ["True", "refused", "refused", "refused"]
    assert len(service.commands) == 1 and helper.building is False


def test_facade(ib):
    assert ib.containers.__dict__["build_image"] is ib.ContainerHelper.__dict__["build_image"]
    assert ib.containers.update_build_config is ib.ContainerHelper.update_build_config
    with pytest.raises(SystemError, match=r"^containers class cannot be instantiated\. Please call methods "
                                          r"directly, e\.g\. containers\.some_method\(\)$"):
        ib.containers()
    assert "one image build" in ib.containers.build_image.__doc__


@pytest.mark.parametrize("home, path, shown", [("/home/ubuntu", "/home/ubuntu/build/build.log", "~/build/build.log"),
                                               ("/home/ubuntu", "/tmp/x", "/tmp/x")])
def test_user_friendly_dir(helper, monkeypatch, home, path, shown):
    monkeypatch.setenv("HOME", home)
    assert helper._to_user_friendly_dir(path) == shown
    with pytest.raises(TypeError):
        helper._to_user_friendly_dir(3)


# ---------------------------------------------------------------- registry credentials

@pytest.fixture
def conf(ib, build_dir):
    path = ib.CoreDef.CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH
    return path


def decode(entry):
    return base64.b64decode(entry["auth"]).decode("utf-8")


def test_credentials_new_file(helper, conf, logs):
    helper._save_registry_credentials([("reg.one", "user", "tok:en"), ("reg.two", "a:b", "ü")])
    with open(conf, "rb") as f:
        raw = f.read()
    data = json.loads(raw)
    assert list(data) == ["auths"] and list(data["auths"]) == ["reg.one", "reg.two"]
    assert decode(data["auths"]["reg.one"]) == "user:tok:en"
    assert decode(data["auths"]["reg.two"]) == "a:b:ü"
    assert raw.isascii() and b"\n    " in raw
    assert os.stat(conf).st_mode & 0o777 == 0o600
    assert os.stat(os.path.dirname(conf)).st_mode & 0o777 == 0o700
    assert logs.messages("INFO") == ["Saved container registry credentials to " + conf]
    text = "\n".join(logs.texts())
    assert "user" not in text.replace("/", " ").split() and "tok:en" not in text
    assert base64.b64encode(b"user:tok:en").decode() not in text


def test_credentials_merge(helper, conf):
    os.makedirs(os.path.dirname(conf), exist_ok=True)
    with open(conf, "w") as f:
        json.dump({"credsStore": "x", "auths": {"old": {"auth": "b2xk"}, "reg": {"auth": "eA==", "email": "e"}},
                   "after": 1}, f)
    helper._save_registry_credentials([("reg", "u", "1"), ("new", "u", "2"), ("new", "u", "3")])
    data = json.load(open(conf))
    assert list(data) == ["credsStore", "auths", "after"]
    assert list(data["auths"]) == ["old", "reg", "new"]
    assert data["auths"]["old"] == {"auth": "b2xk"}
    assert data["auths"]["reg"] == {"auth": base64.b64encode(b"u:1").decode()}
    assert decode(data["auths"]["new"]) == "u:3"


def test_credentials_warning_and_empty_list(helper, conf, logs):
    helper._save_registry_credentials([])
    assert json.load(open(conf)) == {"auths": {}}
    helper._save_registry_credentials([["reg.io/project", "u", "t"]])
    warnings = logs.messages("WARNING")
    assert len(warnings) == 1 and warnings[0].startswith("Container registry credentials for 'reg.io/project' "
                                                         "contains '/'. \nDocker uses auth credentials for base")
    assert warnings[0].endswith("/some-project'. \nYour provided credentials might be ignored.")
    assert "reg.io/project" in json.load(open(conf))["auths"]


@pytest.mark.parametrize("content, error", [("{not json", json.JSONDecodeError), ("", json.JSONDecodeError),
                                            ("[1]", ValueError), ('{"auths": null}', ValueError)])
def test_credentials_bad_file_left_unchanged(helper, conf, content, error):
    os.makedirs(os.path.dirname(conf), exist_ok=True)
    with open(conf, "w") as f:
        f.write(content)
    with pytest.raises(error):
        helper._save_registry_credentials([("r", "u", "t")])
    assert open(conf).read() == content
    assert os.listdir(os.path.dirname(conf)) == ["config.json"]


@pytest.mark.parametrize("creds, error", [((("r", "u", "t"),), TypeError), (None, TypeError),
                                          ([("r", "u")], ValueError), ([("r", "u", "t", "x")], ValueError),
                                          ([(1, "u", "t")], TypeError)])
def test_credentials_refused(helper, conf, creds, error):
    with pytest.raises(error):
        helper._save_registry_credentials(creds)
    if error is TypeError and not isinstance(creds, list):
        assert not os.path.exists(os.path.dirname(conf))


# ---------------------------------------------------------------- build service configuration

@pytest.mark.parametrize(
    "kwargs, body",
    [({}, {"insecure_registries": ""}),
     ({"insecure_registries": ["a.io", "b.io:5000"]}, {"insecure_registries": "a.io,b.io:5000"}),
     ({"insecure_registries": "a.io, b.io"}, {"insecure_registries": "a.io, b.io"}),
     ({"insecure_registries": []}, {"insecure_registries": ""}),
     ({"config_content": "[worker]\n", "insecure_registries": ["a"]}, {"config_content": "[worker]\n"}),
     ({"config_content": "", "insecure_registries": "a"}, {"config_content": ""})],
)
def test_update_config_body(helper, service, kwargs, body):
    assert helper.update_build_config(**kwargs) is True
    assert service.config_bodies == [body]


@pytest.mark.parametrize(
    "reply, ok, level, line",
    [((200, b"{}"), True, "INFO", "Configuration updated (daemon will use new config on next start)"),
     ((200, b'{"daemon_restarted": true, "message": "Applied"}'), True, "INFO", "Applied (daemon was restarted)"),
     ((400, b""), False, "ERROR", "Failed to update build service configuration: Empty response from server"),
     ((500, b"{}"), False, "ERROR", "Failed to update build service configuration: Unknown error"),
     ((400, b'{"error": "bad toml"}'), False, "ERROR", "Failed to update build service configuration: bad toml"),
     ((502, b"<html>x</html>"), False, "ERROR", "Failed to update build service configuration: Failed to parse "
                                                "JSON from server response. Expecting value: line 1 column 1 "
                                                "(char 0)\nServer Response: <html>x</html>")],
)
def test_update_config_replies(helper, service, logs, reply, ok, level, line):
    service.config_reply = reply
    assert helper.update_build_config() is ok
    assert logs.messages(level)[-1] == line


@pytest.mark.parametrize("reply", [(200, b"not json"), (200, b"[1]")])
def test_update_config_unexpected_success_body(ib, helper, service, logs, reply):
    service.config_reply = reply
    assert helper.update_build_config() is False
    assert logs.messages("ERROR")[0].startswith(
        "Error communicating with internal build server " + ib.CoreDef.CONTAINER_BUILDER_INTERNAL_ADDR + "/update_config ")


def test_update_config_list_with_a_number_sends_nothing(helper, service, logs):
    assert helper.update_build_config(insecure_registries=["a", 1]) is False
    assert service.config_bodies == []
    assert logs.messages("INFO") == ["Updating build service configuration..."]
    assert "\nTypeError: sequence item 1" in logs.texts("ERROR")[0]


def test_update_config_refusals(ib, helper, monkeypatch, tmp_path):
    with pytest.raises(TypeError, match="config_content"):
        helper.update_build_config(config_content=b"x")
    monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_DIR", str(tmp_path / "none"))
    with pytest.raises(SystemError, match="none is missing.$"):
        ib.containers.update_build_config()
    assert helper.update_build_config.__annotations__ == {
        "config_content": "str", "insecure_registries": "str | list | None", "return": "bool"}


def test_update_config_service_down(helper, build_dir, logs, monkeypatch, ib):
    monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_INTERNAL_ADDR", "http://localhost:9")
    assert helper.update_build_config() is False
    assert logs.messages("ERROR")[0].startswith(
        "Error communicating with internal build server http://localhost:9/update_config ")


def test_update_config_late_service_times_out(helper, service, logs):
    service.reply_delay = 40
    started = time.monotonic()
    assert helper.update_build_config() is False
    assert 29 < time.monotonic() - started < 39
    assert "Read timed out" in logs.messages("ERROR")[0]


def test_on_the_worker_paths(ib, helper, capsys):
    """The real build folder and service address of a worker, as root creates them here."""
    import fcntl
    import shutil
    from pathlib import Path

    from fakes.build_service import BuildService

    core = ib.CoreDef
    assert core.CONTAINER_BUILDER_INTERNAL_ADDR == "http://localhost:51001"
    assert core.CONTAINER_BUILDER_DOCKER_FILE_PATH == core.CONTAINER_BUILDER_DIR + "/Dockerfile"
    if os.geteuid() != 0:
        pytest.skip("creating the worker's build folder needs root")
    # Runs on one machine take turns here: the folder and the port are shared.
    with open("/tmp/kvt-container-builder.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        folder = Path(core.CONTAINER_BUILDER_DIR)
        created = next((p for p in [*reversed(folder.parents), folder] if not p.exists()), None)
        before = set(os.listdir(folder)) if folder.exists() else set()
        folder.mkdir(parents=True, exist_ok=True)
        Path(core.CONTAINER_BUILDER_DOCKER_FILE_PATH).write_text("FROM scratch\n")
        try:
            with BuildService(core.CONTAINER_BUILDER_LOG_FILE_PATH) as svc:
                svc.build_lines = ["built\n"]
                assert helper.build_image("reg/app", "1", registry_credentials=[("reg", "u", "t")]) is True
                assert capsys.readouterr().out.splitlines() == ["built"]
                assert os.path.exists(core.CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH)
        finally:
            if created is not None:
                shutil.rmtree(created, ignore_errors=True)
            else:
                for name in set(os.listdir(folder)) - before:
                    p = folder / name
                    shutil.rmtree(p) if p.is_dir() else p.unlink()
