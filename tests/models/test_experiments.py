"""Experiment tracking: a real MLflow tracking server listed by the fake
console as the region's experiment add-on, the local store in a fresh
interpreter, and the failures that end in log lines."""
import json
import os
import secrets
import types
import uuid

import mlflow
import pytest
from fakes.console import console  # noqa: F401
from fakes.console_api import API, ConsoleAPI
from log_capture import collect_logs

import korvantacore.trial_tracker as tt
from korvantacore.base_terms import CoreDef
from korvantacore.plane_rest import K8sConsoleClientFactory
from korvantacore.trial_tracker import MLFlowTrackingServerMgr, experiments

EMAIL = "ann@example.com"
TOKEN_PATH = API + "externalservice/externalservices/auth/"
NOT_USED = "Could not configure MLflow service. Please make sure you entered the correct service_name or service_key " \
           "params."


@pytest.fixture
def logs():
    with collect_logs("korvanta.core") as handler:
        yield handler


def lines(logs, level=None):
    return [r.getMessage() for r in logs.records if r.name == "korvanta.core" and level in (None, r.levelname)]


@pytest.fixture
def process_state(monkeypatch):
    """MLflow's tracking URI and the two variables a configuration sets, restored afterwards."""
    monkeypatch.delenv("MLFLOW_TRACKING_TOKEN", raising=False)
    monkeypatch.setenv("LOGNAME", "before")
    monkeypatch.setenv("KVT_USERNAME", "ann")
    uri = mlflow.get_tracking_uri()
    yield
    mlflow.set_tracking_uri(uri)


@pytest.fixture
def service(console, mlflow_server, process_state, monkeypatch):
    """The tracking server as the region's experiment add-on, with its token; the
    runtime context's console client talks to the fake console."""
    api = ConsoleAPI(console)
    api.add_user(EMAIL, "S3cret-pass")
    token = secrets.token_hex(16)
    api.services.add_add_on("mlf-1", service_type="MLFLOW", name="Team tracking", url=mlflow_server.url, token=token)
    api.services.add_add_on("wf-1", service_type="AIRFLOW", name="Workflows", token="wf-token")
    client = K8sConsoleClientFactory.create(host_url=console.url, refresh_token=console.issue_token("refresh", EMAIL),
                                            email=EMAIL)
    factory = types.SimpleNamespace(create_default=lambda: client)
    monkeypatch.setattr(tt, "K8sConsoleClientFactory", factory)
    return types.SimpleNamespace(api=api, token=token, client=client, url=mlflow_server.url, factory=factory)


def assert_no_token(logs, token):
    """Not the token, nor any six characters of it in a row, in any line or traceback."""
    pieces = {token[i:i + 6] for i in range(len(token) - 5)}
    for text in logs.texts():
        assert not any(p in text for p in pieces), text


def test_shapes():
    with pytest.raises(SystemError, match=r"^experiments class cannot be instantiated\. Please call methods "
                                          r"directly, e\.g\. experiments\.some_method\(\)$"):
        experiments()
    assert MLFlowTrackingServerMgr.logger.name == "korvanta.core"
    assert [k for k in vars(MLFlowTrackingServerMgr) if not k.startswith("__") or k == "__init__"] == [
        "logger", "__init__", "_create_k8s_client", "get_tracking_server_settings", "connect_to_mlflow", "configure"]
    assert MLFlowTrackingServerMgr.configure.__annotations__["return"] == "tuple[str | None, str | None, bool]"
    assert MLFlowTrackingServerMgr.configure.__doc__ is None and "MLflow" in experiments.configure.__doc__
    with pytest.raises(TypeError, match=r"^Argument 'experiment_name' has incorrect type \(expected str, got int\)"):
        experiments.configure(experiment_name=5)  # refused before the body, not logged


def test_service_found_by_key(service, logs):
    name = f"churn-{uuid.uuid4().hex[:8]}"
    experiments.configure(service_key="mlf-1", experiment_name=name)
    assert mlflow.get_tracking_uri() == service.url
    assert os.environ["MLFLOW_TRACKING_TOKEN"] == service.token
    assert os.environ["LOGNAME"] == "ann"
    found = mlflow.MlflowClient().get_experiment_by_name(name)
    assert {k: v for k, v in found.tags.items() if not k.startswith("mlflow.") or k == "mlflow.user"} == {
        "korvanta": "yes", "mlflow.user": "ann"}
    assert not found.artifact_location.startswith(CoreDef.MLFLOW_DEFAULT_ARTIFACTS_DIR)
    assert service.api.console.last("GET", TOKEN_PATH).form_dict == {"ext_svc_key": "mlf-1"}
    assert lines(logs, "INFO") == [f"Created experiment on Mlflow service. id: {found.experiment_id}",
                                   "Configured MLflow service Team tracking"]
    assert f"Adding MLFlow Tracking URI: {service.url} Token: " in lines(logs, "DEBUG")[-1]

    # Found by name, the existing experiment is reused and left as it was.
    manager = MLFlowTrackingServerMgr()
    assert manager.configure(service_name="Team tracking", experiment_name=name, username="bob") == (
        found.experiment_id, "Team tracking", True)
    assert lines(logs, "INFO")[-1] == f"Experiment to log name exists. id: {found.experiment_id}"
    assert mlflow.MlflowClient().get_experiment_by_name(name).tags["mlflow.user"] == "ann"
    assert os.environ["LOGNAME"] == "bob"
    assert_no_token(logs, service.token)


@pytest.mark.parametrize("args, first_error", [
    ({"service_name": "nope"}, "Error getting add-on key: 'None' name: 'nope'. \nMessage: Service with key: None "
                               "name: nope not found"),
    ({"service_key": "wf-1"}, "Error getting add-on key: 'wf-1' name: 'None'. \nMessage: Service with key: wf-1 "
                              "name: None not found"),
])
def test_a_service_that_cannot_be_used_falls_back_to_the_local_store(service, logs, args, first_error):
    assert MLFlowTrackingServerMgr().configure(**args) == (None, None, False)
    assert mlflow.get_tracking_uri() == CoreDef.MLFLOW_DEFAULT_CONN_STR
    errors = lines(logs, "ERROR")
    assert errors[0] == first_error
    assert errors[1].startswith("Error while getting tracking server settings. \nmessage: error - Service with key")
    assert errors[1].endswith(" \nurl : None\ntoken: no_token")
    experiments.configure(**args)
    assert lines(logs, "ERROR")[-1] == NOT_USED


def test_a_refused_token(service, logs):
    service.api.services.tokens.clear()
    assert MLFlowTrackingServerMgr().connect_to_mlflow(service_key="mlf-1") is None
    *_, first, second = lines(logs, "ERROR")  # after the console client's own line
    assert_no_token(logs, service.token)
    assert first.startswith("Getting add-on token failed. key: mlf-1. \nop_result success: False\nmsg: Could not get "
                            "add-on token.")
    assert second.startswith("Error while getting tracking server settings. \nmessage: error - Could not get add-on "
                             "token.") and second.endswith(" \nurl : None\ntoken: no_token")
    assert "MLFLOW_TRACKING_TOKEN" not in os.environ


def test_manager_edges(service, logs, monkeypatch):
    manager = MLFlowTrackingServerMgr()  # the runtime context's console client
    assert manager.plane_rest is service.client
    assert manager.configure() == (None, None, False)
    assert manager.configure(service_name="", service_key="") == (None, "", False)
    assert service.api.console.count("GET", API + "externalservice/externalservices/") == 0
    assert manager.connect_to_mlflow() is None
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not configure external experiment service"
    assert record.exc_info[0] is AssertionError and str(record.exc_info[1]) == (
        "One of service_key or service_name must be provided")
    with pytest.raises(AssertionError):
        MLFlowTrackingServerMgr(object())


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass(service, monkeypatch, interrupt):
    def stop(self, **kw):
        raise interrupt()

    monkeypatch.setattr(MLFlowTrackingServerMgr, "get_tracking_server_settings", stop)
    with pytest.raises(interrupt):
        MLFlowTrackingServerMgr().connect_to_mlflow(service_key="mlf-1")
    with pytest.raises(interrupt):
        experiments.configure(service_key="mlf-1")


def test_no_console_client_for_a_requested_service(service, logs, monkeypatch):
    def no_token():
        raise SystemError("Couldn't get refresh_token.")

    monkeypatch.setattr(service.factory, "create_default", no_token)
    mlflow.set_tracking_uri(service.url)
    experiments.configure(service_name="Team tracking")
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not configure MLflow service" and record.exc_info[0] is SystemError
    assert mlflow.get_tracking_uri() == service.url  # untouched


LOCAL_STORE = """
    import json, logging, os
    import mlflow
    from korvantacore.base_terms import CoreDef
    from korvantacore.trial_tracker import MLFlowTrackingServerMgr, experiments

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])
    MLFlowTrackingServerMgr.logger.addHandler(Keep())

    os.environ["MLFLOW_TRACKING_TOKEN"] = "left-by-an-earlier-service"
    experiments.configure()  # no log-in here: no console client is needed
    out = {"uri": mlflow.get_tracking_uri(), "token": os.environ.get("MLFLOW_TRACKING_TOKEN"),
           "logname": os.environ.get("LOGNAME"), "folders": [os.path.isdir(os.path.dirname(CoreDef.MLFLOW_DEFAULT_DB)),
                                                              os.path.isdir(CoreDef.MLFLOW_DEFAULT_ARTIFACTS_DIR)],
           "db": CoreDef.MLFLOW_DEFAULT_DB, "conn": CoreDef.MLFLOW_DEFAULT_CONN_STR,
           "artifacts": CoreDef.MLFLOW_DEFAULT_ARTIFACTS_DIR}
    experiments.configure(experiment_name="local-exp")
    experiment = mlflow.MlflowClient().get_experiment_by_name("local-exp")
    out["experiment"] = [experiment.experiment_id, experiment.artifact_location,
                         {k: v for k, v in experiment.tags.items() if k in ("korvanta", "mlflow.user")}]
    out["again"] = MLFlowTrackingServerMgr.__new__(MLFlowTrackingServerMgr).configure(experiment_name="local-exp")
    experiments.configure(service_name="wanted")  # a requested service without a log-in
    out["records"] = records
    print(json.dumps(out))
"""


def test_local_store_in_a_fresh_interpreter(run_py, tmp_path):
    home = tmp_path / "home"
    ran = run_py(LOCAL_STORE, home=home, env={"KVT_USERNAME": "ann", "LOGNAME": None, "MLFLOW_TRACKING_URI": None},
                 timeout=300)
    assert ran.rc == 0, ran.err
    out = json.loads(ran.out.splitlines()[-1])
    db = str(home / "korvanta" / "mlflow" / "mlflow.db")
    assert (out["db"], out["conn"], out["artifacts"]) == (db, "sqlite:///" + db,
                                                          str(home / "korvanta" / "mlflow" / "mlruns"))
    assert out["conn"].startswith("sqlite:////")
    assert (out["uri"], out["token"], out["logname"], out["folders"]) == (out["conn"], None, None, [True, True])
    exp_id, artifact_location, tags = out["experiment"]
    assert artifact_location.endswith(out["artifacts"]) and tags == {"korvanta": "yes", "mlflow.user": "ann"}
    assert out["again"] == [exp_id, None, False]
    records = out["records"]
    assert records[:3] == [["INFO", f"Configured the local MLflow store {out['conn']}"],
                           ["INFO", f"Created experiment on local Mlflow. id: {exp_id}"],
                           ["INFO", f"Configured the local MLflow store {out['conn']}"]]
    assert records[3] == ["INFO", f"Experiment to log name exists. id: {exp_id}"]
    assert records[4] == ["ERROR", "Could not configure MLflow service"]
    assert len(records) == 5
