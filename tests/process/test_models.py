"""Models on the worker: building and waiting, registering the last completed
build, searching the registry, and the prediction steps."""
import base64
import datetime
import json
import logging
import types

import pytest
from fakes.worker import DROP, Reply, response

from korvantacore import job_host
from korvantacore.steps import StepParam, StepType
from korvantacore.wire_types import ModelConfig, ModelSearchResults

CONF = {"name": "churn", "target": "left"}
ADVICE = (
    " minutes. Please do one or more of the following:\n"
    "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
    "- Check model log files on Worker under ~/models/model_name/date/logs/*.log\n"
    "- Check model configuration and limit algorithms for complex problems to speed up training\n"
    "- Check training data to make sure it contains relevant and sufficient data\n"
)


def builds(worker):
    return [c.request for c in worker.requests if c.name == "CreateModel"]


def model_reply(state, status="success", **fields):
    return Reply(body=response("CreateModel", model_conf={**CONF, "state": state, **fields}), op_result=status,
                 msg=None if status == "success" else "trainer crashed")


@pytest.fixture
def clock(monkeypatch):
    """The module's clock: `clock.minutes` since polling began, read at each status check."""
    start = datetime.datetime(2024, 5, 1, 12, 0, 0)
    state = types.SimpleNamespace(minutes=0.0)
    now = lambda: start + datetime.timedelta(minutes=state.minutes)  # noqa: E731
    monkeypatch.setattr(job_host, "datetime", types.SimpleNamespace(now=now))
    return state


# ---------------------------------------------------------------- building


def test_build_completed_at_once(loaded, worker, no_pause, process_log):
    conf = loaded.build_model(CONF)
    assert isinstance(conf, ModelConfig) and conf.state == "Completed" and conf.model_dir == "~/models/churn/1"
    assert [b["status_check"] for b in builds(worker)] == [False] and no_pause == []
    assert process_log.messages(logging.INFO)[-3:] == [
        "Starting to build AI model", "AI model build completed", "Model score: 0.91"
    ]
    assert loaded._Process__create_model_response.model_conf is conf


def test_build_polls_until_completed(loaded, worker, no_pause, tmp_path):
    worker.service.build_checks = 2
    path = tmp_path / "model.json"
    path.write_text(json.dumps(CONF))
    conf = loaded.build_model(str(path))
    sent = builds(worker)
    assert [b["status_check"] for b in sent] == [False, True, True] and no_pause == [20, 20]
    assert sent[1]["model_conf"]["state"] == "Running" and sent[2] == sent[1]
    assert conf.state == "Completed"


def test_build_errors_are_logged_not_raised(loaded, worker, no_pause, process_log):
    worker.service.build_result = {"errors": ["xgboost failed"], "score": None, "model_dir": "~/m"}
    conf = loaded.build_model(json.dumps(CONF))
    assert conf.errors == ["xgboost failed"]
    info = process_log.messages(logging.INFO)
    assert info[-1] == "Error occurred while building full-fledged model:\n['xgboost failed']"
    assert not any(m.startswith("Model score: ") for m in info)


@pytest.mark.parametrize(
    "config, text",
    [
        (None, "Please provide a model configuration"),
        ("[1, 2]", "Wrong model config. Please provide a dict, json string or path to a json file"),
        (ModelConfig(**CONF), "Wrong model config. Please provide a dict, json string or path to a json file"),
    ],
)
def test_build_refuses_before_sending(loaded, worker, no_pause, process_log, config, text):
    loaded.build_model(CONF)
    with pytest.raises(ValueError, match=f"^{text}$"):
        loaded.build_model(config)
    assert process_log.messages(logging.INFO)[-1] == "Starting to build AI model"
    assert len(builds(worker)) == 1 and loaded._Process__create_model_response is None
    with pytest.raises(SystemError, match="^Cannot register model. There is no previously built AI model$"):
        loaded.register_model()


def test_build_refused_by_the_worker(loaded, worker, no_pause):
    worker.script("CreateModel", model_reply("Failed", status="error"))
    with pytest.raises(SystemError, match="^Could not build model.\ntrainer crashed$"):
        loaded.build_model(CONF)
    assert loaded._Process__create_model_response.op_result.success is False
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build was not successful$"):
        loaded.register_model()


def test_three_failed_checks_are_tolerated(loaded, worker, no_pause):
    worker.script("CreateModel", model_reply("Running"), *[model_reply("Running", "error")] * 3,
                  model_reply("Running"), *[model_reply("Running", "error")] * 3, model_reply("Completed"))
    assert loaded.build_model(CONF).state == "Completed"
    assert len(no_pause) == 8


def test_four_failed_checks_end_the_build(loaded, worker, no_pause):
    worker.script("CreateModel", model_reply("Running"), *[model_reply("Running", "error")] * 4)
    with pytest.raises(SystemError, match="^Could not build model.\ntrainer crashed$"):
        loaded.build_model(CONF)
    assert len(builds(worker)) == 5 and no_pause == [20] * 4


def test_build_time_out(loaded, worker, no_pause, clock, monkeypatch):
    worker.service.build_checks = 100
    monkeypatch.setattr(job_host.time, "sleep", lambda s: setattr(clock, "minutes", clock.minutes + 0.7))
    with pytest.raises(TimeoutError) as caught:
        loaded.build_model(CONF, timeout_min=0)
    assert str(caught.value) == "AI Model building did not finish in 1" + ADVICE
    assert len(builds(worker)) == 3
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build did not complete$"):
        loaded.register_model()


def test_a_reply_of_the_wrong_kind(loaded, worker, no_pause):
    worker.script("CreateModel", Reply(op_result="success"))
    with pytest.raises(AssertionError):
        loaded.build_model(CONF)


# ---------------------------------------------------------------- registry


def test_register_the_last_build(loaded, worker, no_pause, process_log):
    loaded.build_model(CONF)
    assert loaded.register_model() is None
    assert worker.service.registered == ["~/models/churn/1"]
    assert process_log.messages(logging.INFO)[-2:] == [
        "Registering last built AI model\n(Using mlflow database which was configured during model build)",
        "AI model registered successfully",
    ]


def test_register_without_a_build(make_process):
    with pytest.raises(SystemError, match="^Cannot register model. There is no previously built AI model$"):
        make_process().register_model()


def test_register_a_build_with_errors(loaded, worker, no_pause):
    worker.service.build_result = {"errors": "bad data", "model_dir": "~/m"}
    loaded.build_model(CONF)
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build had errors$"):
        loaded.register_model()
    assert worker.service.registered == []


def test_registration_refused(loaded, worker, no_pause):
    loaded.build_model(CONF)
    worker.script("RegisterModel", Reply(op_result="error", msg="registry down", details="503"))
    with pytest.raises(SystemError, match="^Could not register AI model.\nregistry down\nDetails: 503$"):
        loaded.register_model()


@pytest.mark.parametrize("text, found", [("churn", ["churn", "churn-small"]), ("", ["churn", "churn-small", "prices"]),
                                         ("prix é", [])])
def test_find_model(loaded, worker, text, found):
    results = loaded.find_model(text)
    assert isinstance(results, ModelSearchResults) and [m["name"] for m in results.models] == found
    request = [c.request for c in worker.requests if c.name == "SearchModels"][-1]
    assert request["filter_string_b64"] == base64.b64encode(text.encode("utf-8")).decode()
    assert request["max_results"] == 100


def test_find_model_failures_give_none(loaded, worker, process_log):
    worker.script("SearchModels", Reply(op_result="error", msg="no registry"), DROP)
    assert loaded.find_model("churn") is None
    assert loaded.find_model("churn") is None  # the connection broke
    assert process_log.records == []
    with pytest.raises(TypeError, match="^argument 'model_text' must be str, not NoneType$"):
        loaded.find_model(None)


# ---------------------------------------------------------------- predictions


class Region:
    def __init__(self, token="session-token"):
        self.token = token
        self.calls = []

    def get_model_api_session_token(self, api_url, for_upload=False, token=None, retry=3):
        self.calls.append(dict(api_url=api_url, for_upload=for_upload, token=token, retry=retry))
        return self.token


@pytest.fixture
def region(parent):
    parent.region = Region()
    return parent.region


URL = "https://models.example/api/churn"


@pytest.mark.parametrize("token", [None, ""])
def test_predict_gets_a_session_token(built, region, token):
    built.predict(URL, token, ["a", "b"], "churn_p")
    assert region.calls == [dict(api_url=URL, for_upload=False, token=None, retry=3)]
    (s,) = built.steps
    assert s.step_type is StepType.PREDICT_API
    assert list(s.step_params.items()) == [
        (StepParam.PREDICT_API_URL, URL), (StepParam.PREDICT_API_TOKEN, None),  # cleared once sent
        (StepParam.COLUMN_LIST, ["a", "b"]), (StepParam.NEW_COLUMN_NAME, "churn_p"),
    ]


def test_predict_parameters(built, region):
    sent = []
    built.run_step = lambda s: sent.append(dict(s.step_params))
    built.predict(URL, "mine", [], "", "truth", 0, 0, "")
    built.predict(URL, "mine", None, None, None, 4, 100, "lz4")
    keys = [[k.name for k in params] for params in sent]
    assert keys == [
        ["PREDICT_API_URL", "PREDICT_API_TOKEN", "PREDICT_API_GROUND_TRUTH_COL", "COMPRESSION_ALGO"],
        ["PREDICT_API_URL", "PREDICT_API_TOKEN", "PREDICT_API_MODEL_ID", "PREDICT_API_BATCH_SIZE", "COMPRESSION_ALGO"],
    ]
    assert sent[0][StepParam.PREDICT_API_TOKEN] == "mine" and region.calls == []


def test_predict_without_an_address_or_a_token(built, region, process_log):
    assert built.predict("") is None
    region.token = ""
    assert built.predict(URL) is None
    assert process_log.messages(logging.ERROR) == [
        "Please enter api_url.",
        "No model API session token obtained, please try again or request a regular model API token",
    ]
    assert len(region.calls) == 1 and built.steps == []


@pytest.mark.parametrize(
    "kwargs, param",
    [({"api_url": None}, "api_url"), ({"api_url": URL, "model_id": True}, "model_id"),
     ({"api_url": URL, "batch_size": "10"}, "batch_size"), ({"api_url": URL, "column_names": ("a",)}, "column_names")],
)
def test_predict_argument_types(built, region, kwargs, param):
    with pytest.raises(TypeError, match=f"^argument '{param}' must be "):
        built.predict(**kwargs)
    assert region.calls == []


def test_prediction_token_reaches_the_worker_only(loaded, worker, region, no_pause, tmp_path):
    worker.script("RunSteps", Reply(op_result="success"), Reply(op_result="success"), Reply(op_result="success"))
    loaded.predict(URL, column_names=["units"], new_column_name="p")
    sent = [c.request for c in worker.requests if c.name == "RunSteps"][0]
    assert sent["step_dict_list"][0]["step_params"]["PREDICT_API_TOKEN"] == "session-token"
    recorded = loaded.foliodesk.folio.step_list[-1]
    assert recorded.step_params[StepParam.PREDICT_API_TOKEN] is None
    path = tmp_path / "w.kvt"
    loaded.save_folio(str(path))
    import zipfile

    with zipfile.ZipFile(path) as z:
        assert all(b"session-token" not in z.read(n) for n in z.namelist())
    region.token = "fresh-token"
    loaded.run_recorded_steps()
    replayed = [c.request for c in worker.requests if c.name == "RunSteps"][-1]
    assert replayed["step_dict_list"][0]["step_params"]["PREDICT_API_TOKEN"] == "fresh-token"
    assert recorded.step_params[StepParam.PREDICT_API_TOKEN] is None


def test_session_token_result_type(make_process, parent):
    parent.region = Region(token=5)
    with pytest.raises(TypeError, match="^get_model_api_session_token must return str or None, not int$"):
        make_process().get_model_api_session_token(URL)
    parent.region = Region(token=None)
    assert make_process().get_model_api_session_token(URL, True, "old", 0) is None
    assert parent.region.calls == [dict(api_url=URL, for_upload=True, token="old", retry=0)]


def test_offline_prediction(built):
    built.predict_with_offline_model([], "p", 7, "models:/churn/1", None, '{"a": 1}', "")
    (s,) = built.steps
    assert s.step_type is StepType.NODE_PREDICT
    assert list(s.step_params.items()) == [
        (StepParam.COLUMN_LIST, []), (StepParam.NEW_COLUMN_NAME, "p"), (StepParam.MODEL_FORECAST_HORIZON, 7),
        (StepParam.NODE_MODEL_MLFLOW_MODEL_URI, "models:/churn/1"), (StepParam.MODEL_CONF, '{"a": 1}'),
        (StepParam.MODEL_PROBLEM_TYPE, ""),
    ]


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"column_names": ["a"]}, AssertionError, "Step parameter NEW_COLUMN_NAME is missing"),
        ({"new_column_name": "p"}, AssertionError, "Step parameter COLUMN_LIST is missing"),
        ({"model_conf": {"a": 1}}, TypeError, "argument 'model_conf' must be str or None, not dict"),
    ],
)
def test_offline_prediction_refused(built, kwargs, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        built.predict_with_offline_model(**kwargs)
    assert built.steps == []
