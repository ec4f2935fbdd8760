"""Worker configuration files: the writer and the two readers of the Airflow side."""
import json

import pytest

from korvantacore.dag_builder import AirflowHelper, workflows
from korvantacore.site_control import regions
from korvantacore.wire_base import WorkerConfig

HINT = ("custom_worker_configs parameter must be a list of tuples with task name and a kvt.WorkerConfig() instance. "
        "E.g. [ ('task_name', worker_config), ... ] ")
TOKEN = "rt-secret-123"


def write(folder, *args, **kwargs):
    workflows._generate_worker_conf(str(folder), *args, **kwargs)


def no_token_logged(logs):
    return not any(TOKEN in t for t in logs.texts())


def test_default_file_is_the_record_without_none_fields(tmp_path, user_region, logs):
    config = WorkerConfig(worker_size="Medium", worker_image="img:1")
    write(tmp_path, config)
    text = (tmp_path / "default_worker.json").read_text()
    assert text == config.model_dump_json(exclude_none=True)
    assert logs.messages("INFO") == [f"Saving default worker configuration file to {tmp_path}/default_worker.json"]
    assert logs.messages("WARNING") == []


def test_saved_credentials_fill_empty_fields_only(tmp_path, user_region, logs):
    config = WorkerConfig(worker_size="S", email="", service_url="https://mine.example.com")
    write(tmp_path, config, save_credentials=True)
    assert json.loads((tmp_path / "default_worker.json").read_text()) == {
        "worker_size": "S", "service_url": "https://mine.example.com", "email": "ann@example.com",
        "refresh_token": TOKEN}
    assert config.refresh_token == TOKEN  # the caller's record itself
    [info] = logs.messages("INFO")
    assert info == f"Saving default worker configuration file with credentials to {tmp_path}/default_worker.json"
    [warning] = logs.messages("WARNING")
    assert warning.startswith(f"The refresh token is stored in clear text in {tmp_path}/default_worker.json and in "
                              "the workflow repository")
    assert no_token_logged(logs)


def test_task_files_never_carry_credentials(tmp_path, user_region, logs):
    for name in ("a", "7"):
        (tmp_path / f"{name}.py").write_text("")
    write(tmp_path, None, [("a", WorkerConfig(worker_size="L")), (7, WorkerConfig(worker_image="i")),
                           ("a", WorkerConfig(worker_size="XL"))], True)
    assert json.loads((tmp_path / "a_worker.json").read_text()) == {"worker_size": "XL"}
    assert (tmp_path / "7_worker.json").read_text() == '{"worker_image":"i"}'
    assert not (tmp_path / "default_worker.json").exists()
    assert logs.messages("INFO")[0] == f"Saving custom worker configuration file for 'a' to {tmp_path}/a_worker.json"


@pytest.mark.parametrize("item, tail", [
    (["b", None], " An item in the list '['b', None]' has wrong type: 'list'"),
    (("b", WorkerConfig(), 1), " An item in the list '('b', WorkerConfig(service_type=None, worker_image=None, "
                               "worker_size=None, network_protocol=None, additional_params=None, "
                               "distributed_config=None, service_url=None, email=None, refresh_token=None), 1)' "
                               "has wrong number of tuple elements of 3."),
    (("s", WorkerConfig()), " Could not locate task file for 's' in the expected location {folder}/s.py"),
    (("b", {"worker_size": "S"}), " worker_config object has a wrong type of: 'dict'"),
])
def test_bad_items_stop_after_earlier_items_are_written(tmp_path, user_region, item, tail):
    for name in ("a.py", "b.py", "s.sh"):
        (tmp_path / name).write_text("")
    with pytest.raises(ValueError) as e:
        write(tmp_path, WorkerConfig(worker_size="S"), [("a", WorkerConfig(worker_size="M")), item])
    assert len(HINT) == 150
    assert str(e.value) == HINT + tail.format(folder=tmp_path)
    assert (tmp_path / "default_worker.json").exists() and (tmp_path / "a_worker.json").exists()


def test_nothing_to_write_needs_no_region(tmp_path, monkeypatch, logs):
    monkeypatch.setattr(regions, "current_region", staticmethod(lambda: pytest.fail("no region wanted")))
    write(tmp_path)
    write(tmp_path, None, [])
    assert list(tmp_path.iterdir()) == [] and logs.records == []


def test_no_region_fails_only_where_credentials_are_filled(tmp_path, monkeypatch):
    monkeypatch.setattr(regions, "current_region", staticmethod(lambda: None))
    with pytest.raises(AssertionError):
        write(tmp_path, WorkerConfig(), save_credentials=True)
    assert list(tmp_path.iterdir()) == []
    (tmp_path / "a.py").write_text("")
    write(tmp_path, WorkerConfig(worker_size="S"), [("a", WorkerConfig(worker_size="M"))])
    write(tmp_path, WorkerConfig(service_url="u", email="e", refresh_token="t"), save_credentials=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.py", "a_worker.json", "default_worker.json"]


# ---------------------------------------------------------------- readers


@pytest.mark.parametrize("content, result", [(None, {}), ("{}", {}), ("null", None), ('{"a": 1}', {"a": 1}),
                                             ("not json", {})])
def test_file_reader(tmp_path, logs, content, result):
    path = tmp_path / "w.json"
    if content is not None:
        path.write_text(content)
    assert AirflowHelper._read_cloud_worker_config_from_file(str(path)) == result
    if content is None:
        assert logs.messages("INFO") == [
            f"Worker configuration file {path} not found. Airflow DAG must provide settings via params passed from "
            "run DAG UI or global Airflow configuration."]
    elif content == "not json":
        [error] = [r for r in logs.records if r.levelname == "ERROR"]
        assert error.getMessage() == f"Could not parse Worker config from file {path}" and error.exc_info
    else:
        assert logs.messages() == [f"Reading Worker config from {path}"]


@pytest.mark.parametrize("content, found", [("[1]", "list"), ('"x"', "str"), ("3", "int"), ("true", "bool")])
def test_file_reader_refuses_other_top_level_values(tmp_path, content, found):
    path = tmp_path / "w.json"
    path.write_text(content)
    with pytest.raises(TypeError, match=f"dict.*{found}"):
        AirflowHelper._read_cloud_worker_config_from_file(str(path))


def test_variable_reader_outside_airflow(no_airflow, logs):
    assert AirflowHelper._read_cloud_worker_config_from_airflow_global() == {}
    assert logs.messages("INFO") == ["Reading from Airflow global variables"]
    assert logs.messages("ERROR") == [
        "Could not import Airflow libraries. Most likely not running on Airflow. Please provide all required Worker "
        "configuration setting info"]
