"""Assembly of a task's worker configuration inside Airflow."""
import base64
import json

import pytest

from korvantacore.dag_builder import AirflowHelper

TOKEN = "rt-stored-secret"
VARIABLES = ["service_url", "worker_size", "worker_image", "email", "refresh_token"]


def b64(obj):
    return base64.b64encode(json.dumps(obj).encode()).decode()


def unb64(text):
    return json.loads(base64.b64decode(text))


@pytest.fixture
def variables(monkeypatch):
    """The Airflow variables: None = Airflow unreachable (empty result), else name -> value."""
    state = {"values": None}

    def read():
        if state["values"] is None:
            return {}
        return {name: state["values"].get(name) for name in VARIABLES}

    monkeypatch.setattr(AirflowHelper, "_read_cloud_worker_config_from_airflow_global", staticmethod(read))
    return state


@pytest.fixture
def dag(tmp_path):
    def files(default=None, task=None):
        for name, content in (("default_worker.json", default), ("t_worker.json", task)):
            if content is not None:
                (tmp_path / name).write_text(content if isinstance(content, str) else json.dumps(content))
        return str(tmp_path)

    return files


def assemble(folder, params=None, runtime=None):
    return AirflowHelper._generate_worker_config(folder, "t", params, runtime)


def test_outside_airflow_nothing_given(variables, dag, logs):
    assert assemble(dag()) == {}
    [warning] = logs.messages("WARNING")
    assert warning.startswith("Worker configuration might have some missing elements and worker might not start "
                              "successfully: service_url is missing. worker_size is missing. worker_image is missing. "
                              "email is missing. refresh_token is missing. \nIf an Airflow system admin")
    assert logs.messages("INFO")[-1] == "Worker configuration summary: \n"


def test_inside_airflow_no_variables_set(variables, dag, logs):
    variables["values"] = {}
    assert assemble(dag()) == dict.fromkeys(VARIABLES)
    assert logs.messages("WARNING") == [f"Missing Worker configuration: key '{k}' is 'None'. Worker might not start "
                                        "successfully." for k in VARIABLES]
    assert logs.messages("INFO")[-1] == ("Worker configuration summary: \nservice_url: None \nworker_size: None \n"
                                         "worker_image: None \nemail: None \nrefresh_token: not set \n")


def test_precedence_variables_files_params(variables, dag, logs):
    variables["values"] = {"service_url": "https://v", "worker_size": "v-size", "worker_image": "v-img",
                           "email": "v@x", "refresh_token": TOKEN}
    folder = dag(default={"worker_size": "d-size", "worker_image": "d-img", "email": "", "extra": 0,
                          "service_type": False},
                 task={"worker_image": "t-img", "extra": "None", "flag": 1})
    result = assemble(folder, {"worker_image": "p-img", "extra": "p", "email": None, "log_level": "DEBUG",
                               "unknown": "u"})
    assert {k: v for k, v in result.items() if k != "additional_params"} == {
        "service_url": "https://v", "worker_size": "d-size", "worker_image": "p-img", "email": "v@x",
        "refresh_token": TOKEN, "extra": "p", "service_type": False, "flag": 1}
    assert list(result)[:5] == VARIABLES and unb64(result["additional_params"]) == {}
    infos = logs.messages("INFO")
    assert "Updating Worker configuration key 'worker_size' using default worker configuration file: " \
           "default_worker.json" in infos
    assert "Updating Worker configuration key 'worker_image' using task specific worker configuration file: " \
           "t_worker.json" in infos
    assert "Updating Worker configuration key 'worker_image' from Airflow DAG params, most likely provided from " \
           "Airflow UI." in infos
    assert not any("'log_level'" in m or "'unknown'" in m for m in infos)
    assert infos[-1].endswith("refresh_token: set \n")
    assert not any(TOKEN in t for t in logs.texts())


def test_missing_default_file_is_logged_with_its_path(variables, dag, logs):
    folder = dag()
    assemble(folder)
    assert f"Default worker configuration file {folder}/default_worker.json not located." in logs.messages("INFO")


def test_null_file_is_logged_and_assembly_goes_on(variables, dag, logs):
    folder = dag(default="null", task={"worker_size": "t"})
    assert assemble(folder) == {"worker_size": "t"}
    [error] = [r for r in logs.records if r.levelname == "ERROR"]
    assert error.getMessage() == f"Could not parse param dictionary from {folder}/default_worker.json" and error.exc_info


def test_array_file_ends_assembly(variables, dag):
    with pytest.raises(TypeError):
        assemble(dag(task="[1]"))


def test_missing_dag_folder(variables, tmp_path):
    with pytest.raises(AssertionError, match=f"^Dag folder doesn't exist: {tmp_path}/gone$"):
        assemble(str(tmp_path / "gone"))


def test_folding_into_additional_params(variables, dag, logs):
    stored = {"env_variables": {"X": "0", "Y": "y"}, "personal_secrets": ["p1"], "startup_script_b64": "b2xk",
              "other": "kept"}
    folder = dag(default={"additional_params": b64(stored)})
    params = {"additional_params": b64({"other2": 1}), "env_variables": {"X": "1", "Z": "z"},
              "personal_secrets": "p2  p3\np4", "shared_secrets": "s1", "startup_script": "echo é"}
    result = assemble(folder, params, {"X": "2"})
    assert unb64(result["additional_params"]) == {
        "env_variables": {"X": "2", "Y": "y", "Z": "z"}, "personal_secrets": ["p1", "p2", "p3", "p4"],
        "startup_script_b64": base64.b64encode("echo é".encode()).decode(), "other": "kept", "other2": 1,
        "shared_secrets": ["s1"]}
    infos = logs.messages("INFO")
    for line in ("Updating Worker env_variables, most likely provided from Airflow UI.",
                 "Extending existing Worker personal_secrets, most likely provided from Airflow UI.",
                 "Updating Worker shared_secrets, most likely provided from Airflow UI.",
                 "Worker configuration already has a startup_script, this will be overridden with the param, most "
                 "likely provided from Airflow UI.",
                 "Updating runtime env variables for the task."):
        assert line in infos


def test_params_none_leaves_additional_params_alone(variables, dag):
    folder = dag(default={"additional_params": "raw text"})
    assert assemble(folder, None, {"X": "1"}) == {"additional_params": "raw text"}


def test_empty_params_still_encode_additional_params(variables, dag):
    assert unb64(assemble(dag(), {})["additional_params"]) == {}


@pytest.mark.parametrize("default, params", [
    ({}, {"additional_params": "not base64!"}),
    ({}, {"additional_params": b64([1])}),
    ({}, {"additional_params": b64(None)}),
    ({}, {"startup_script": 5}),
    ({"additional_params": b64(None)}, {"env_variables": {"A": "1"}}),
    ({"additional_params": b64({"personal_secrets": "p1"})}, {"personal_secrets": "p2"}),
])
def test_a_failed_fold_is_logged_and_raised(variables, dag, logs, default, params):
    with pytest.raises(Exception):
        assemble(dag(default=default), params)
    [error] = [r for r in logs.records if r.levelname == "ERROR"]
    assert error.getMessage() == "Could not parse param dictionary" and error.exc_info


def test_null_additional_params_with_nothing_added(variables, dag):
    assert assemble(dag(default={"additional_params": b64(None)}), {})["additional_params"] == b64(None)


@pytest.mark.parametrize("params, raises", [
    ({"service_url": "https://other"}, True),
    ({"service_url": "https://other", "refresh_token": "mine"}, False),
    ({"service_url": "https://v"}, False),
    ({"service_url": ""}, False),
])
def test_a_stored_token_never_goes_to_a_host_the_run_named(variables, dag, params, raises):
    variables["values"] = {"service_url": "https://v", "email": "a@x", "refresh_token": TOKEN}
    if raises:
        with pytest.raises(ValueError, match="service_url 'https://other' names another region"):
            assemble(dag(), params)
    else:
        result = assemble(dag(), params)
        assert result["service_url"] == (params["service_url"] or "https://v")


def test_host_change_with_a_token_from_a_worker_file(variables, dag):
    folder = dag(default={"service_url": "https://d", "refresh_token": TOKEN})
    with pytest.raises(ValueError):
        assemble(folder, {"service_url": "https://other"})
