"""Region.deploy_workflow: DAG key check, the folder and destination, the manager's result and the DAG file warning."""
import pytest

from korvantacore.base_terms import OPResult

EMAIL = "ann@example.com"
INVALID_KEY = "Invalid DAG key, please use letters, numbers (cannot start with) and _"


@pytest.fixture
def manager(monkeypatch):
    """The workflow deployment manager's factory, with its recorded deployments cleared."""
    import korvantacore.dag_deployer as dag_deployer

    factory = dag_deployer.WorkflowDeployMgrFactory
    monkeypatch.setattr(factory, "deployments", [], raising=False)
    monkeypatch.setattr(factory, "result", None, raising=False)
    return factory


def info_line(dag_key, folder):
    return (f"Deploying to Airflow service key: 'airflow' for DAG: '{dag_key}' Git location: ann/{dag_key} and files "
            f"from: {folder}")


def warning_line(folder, dag_key):
    return (f"Default DAG file {folder}/{dag_key}_dag.py was not located for dag_key '{dag_key}'. Although not "
            "mandatory, Korvanta AI recommends using a standard naming convention for DAG files.")


@pytest.mark.parametrize("with_file", [True, False])
def test_deploys_a_folder(region, manager, logs, tmp_path, with_file):
    if with_file:
        (tmp_path / "daily_sales_dag.py").write_text("dag = None\n")
    assert region.deploy_workflow("airflow", "daily_sales", str(tmp_path), 10, "extra", flag=True) is None
    assert manager.deployments == [dict(host_url=region.url, refresh_token=region.refresh_token,
                                        workflow_service_key="airflow", destination_dir_path="ann/daily_sales",
                                        files_dir_path=str(tmp_path), max_files_to_upload=10)]
    assert info_line("daily_sales", tmp_path) in logs.messages("INFO")
    assert logs.messages("WARNING") == ([] if with_file else [warning_line(tmp_path, "daily_sales")])


@pytest.mark.parametrize("files_path", [{}, {"files_path": None}, {"files_path": ""}])
def test_default_folder_is_the_working_folder(region, manager, logs, tmp_path, monkeypatch, files_path):
    monkeypatch.chdir(tmp_path)
    region.deploy_workflow(service_key="airflow", dag_key="d1", **files_path)
    assert manager.deployments[0]["files_dir_path"] == str(tmp_path)
    assert manager.deployments[0]["max_files_to_upload"] == 250
    assert f"Defaulting files_path to {tmp_path}" in logs.messages("DEBUG")
    assert info_line("d1", tmp_path) in logs.messages("INFO")


@pytest.mark.parametrize("dag_key", ["1st", "my-dag", "", "class", "a b"])
def test_invalid_dag_key_is_refused_first(region, manager, logs, dag_key):
    region.refresh_token = None
    with pytest.raises(ValueError) as e:
        region.deploy_workflow("airflow", dag_key)
    assert str(e.value) == INVALID_KEY
    assert manager.deployments == [] and logs.records == []


@pytest.mark.parametrize("details, text", [
    ("push refused", "Could not deploy workflow files. \nCould not deploy workflow.\nDetails: push refused"),
    (None, "Could not deploy workflow files. \nCould not deploy workflow."),
])
def test_a_failed_deployment(region, manager, logs, tmp_path, details, text):
    manager.result = OPResult(success=False, msg="Could not deploy workflow.", details=details)
    with pytest.raises(SystemError) as e:
        region.deploy_workflow("airflow", "d1", str(tmp_path))
    assert str(e.value) == text
    assert logs.messages("WARNING") == []


def test_without_refresh_token(region, manager, tmp_path):
    region.refresh_token = ""
    with pytest.raises(AssertionError, match="^Could not get a refresh token. Please login again.$"):
        region.deploy_workflow("airflow", "d1", str(tmp_path))
    assert manager.deployments == []


@pytest.mark.parametrize("kwargs, param", [
    ({"service_key": None}, "service_key"), ({"dag_key": 1}, "dag_key"), ({"files_path": b"."}, "files_path"),
    ({"max_files_to_upload": True}, "max_files_to_upload"), ({"max_files_to_upload": 2.0}, "max_files_to_upload"),
])
def test_argument_types(region, manager, kwargs, param):
    args = {"service_key": "airflow", "dag_key": "d1", **kwargs}
    with pytest.raises(TypeError, match=param):
        region.deploy_workflow(**args)
    assert manager.deployments == []
