"""The `models` facade: its shape, the current-region step, entry checks,
forwarded keywords and configuration records."""
import inspect
import json
import types

import pandas as pd
import pytest

import korvantacore.predictor_kit as pk
from fakes.console import console  # noqa: F401
from korvantacore.inference_daemon import ModelServer
from korvantacore.predictor_kit import models
from korvantacore.wire_types import ModelConfig

REGION_MEMBERS = [
    lambda: models.deploy("k", "p", "n"),
    lambda: models.get_session_token("https://m.test/p/n/"),
    models.get_list,
    models.get_deployment_list,
    models.get_prefix_list,
]


class StubRegion:
    """Answers every region operation with `reply`, recording the call."""

    def __init__(self):
        self.calls, self.reply = [], "reply"
        self.model_list, self.model_deployment_list, self.model_prefix_list = ["model"], ["deployment"], ["prefix"]

    def __getattr__(self, name):
        def op(**kw):
            self.calls.append((name, kw))
            return self.reply
        return op


@pytest.fixture
def region(monkeypatch):
    holder = types.SimpleNamespace(region=StubRegion(), lookups=0)

    def current_region():
        holder.lookups += 1
        if isinstance(holder.region, BaseException):
            raise holder.region
        return holder.region

    monkeypatch.setattr(pk, "regions", types.SimpleNamespace(current_region=current_region))
    return holder


def test_shape():
    assert [k for k in vars(models) if not k.startswith("__") or k == "__init__"] == [
        "ModelConfig", "server", "__init__", "deploy", "get_session_token", "load_config", "get_mlflow_data_type",
        "get_model_signature", "get_model_signature_json", "create_model_config", "zip", "unzip", "get_list",
        "get_deployment_list", "get_prefix_list"]
    assert models.server is ModelServer and models.ModelConfig is ModelConfig
    assert (models.__module__, models.__qualname__, models.__bases__) == ("korvantacore.predictor_kit", "models",
                                                                         (object,))
    assert pk.models_logger.name == "korvanta.core.sdk"
    assert str(inspect.signature(models.get_session_token)) == (
        "(api_url: 'str', for_upload: 'bool' = False, token: 'str | None' = None, retry: 'int' = 3, "
        "*args: 'Any', **kwargs: 'Any') -> 'str | None'")
    assert models.get_mlflow_data_type.__annotations__ == {"df": "'pd.DataFrame'", "col_name": "str",
                                                          "return": "'DataType'"}
    assert models.zip.__annotations__ == {"files_to_add": "list[str]", "model_dir": "str | None"}
    assert "deployment_key=" in models.__doc__ and "Example" in models.create_model_config.__doc__


def test_offered_by_the_package_root():
    import korvantacore
    from korvantacore.trial_tracker import experiments

    assert korvantacore.models is models and korvantacore.experiments is experiments


def test_refusing_constructor():
    with pytest.raises(SystemError, match=r"^models class cannot be instantiated\. Please call methods directly, "
                                          r"e\.g\. models\.some_method\(\)$"):
        models()
    M = type("M", (models,), {})
    with pytest.raises(SystemError, match=r"^M class cannot be instantiated\. .* e\.g\. M\.some_method\(\)$"):
        M()


def test_loads_without_mlflow(run_py):
    ran = run_py("""
        import sys
        sys.modules["mlflow"] = None  # any import of it fails
        from korvantacore.predictor_kit import models
        models.load_config({"a": 1})
        try:
            models.get_model_signature(None)
        except ImportError:
            print("needs mlflow")
    """)
    assert ran.rc == 0, ran.err
    assert ran.out == "needs mlflow\n"


@pytest.mark.parametrize("call", REGION_MEMBERS)
def test_no_current_region(region, call):
    region.region = None
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        call()
    region.region = ConnectionError("Unable to retrieve the default Korvanta AI region.")
    with pytest.raises(ConnectionError, match="^Unable to retrieve"):  # passes unchanged
        call()


def test_lists_are_the_regions_and_take_no_arguments(region):
    assert (models.get_list(), models.get_deployment_list(), models.get_prefix_list()) == (
        ["model"], ["deployment"], ["prefix"])
    assert region.lookups == 3  # looked up anew on every call
    for call in (models.get_list, models.get_deployment_list, models.get_prefix_list):
        with pytest.raises(TypeError):
            call(1)


class Text(str):
    pass


@pytest.mark.parametrize("call, param, expected, got", [
    (lambda: models.deploy(1, "p", "n"), "deployment_key", "str", "int"),
    (lambda: models.deploy("k", "p", "n", model_dir=b"/m"), "model_dir", "str", "bytes"),
    (lambda: models.deploy("k", Text("p"), "n"), "prefix", "str", "Text"),
    (lambda: models.get_session_token(None), "api_url", "str", "NoneType"),
    (lambda: models.get_session_token("u", retry=True), "retry", "int", "bool"),
    (lambda: models.get_session_token("u", retry=2.0), "retry", "int", "float"),
    (lambda: models.get_session_token("u", token=5), "token", "str", "int"),
    (lambda: models.create_model_config(None, score=1), "score", "float", "int"),
    (lambda: models.create_model_config(None, target=5), "target", "str", "int"),
])
def test_entry_checks_come_first(region, call, param, expected, got):
    with pytest.raises(TypeError) as e:
        call()
    message = str(e.value)
    assert message == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert region.lookups == 0 and region.region.calls == []


def test_forwarded_keywords(region):
    r = region.region
    assert models.deploy("k", "p", "n") == "reply"
    assert r.calls[-1] == ("deploy_model", dict(deployment_key="k", prefix="p", model_name="n", model_dir=None))
    models.deploy("k", "p", "n", None, "extra", unknown=1)
    assert r.calls[-1] == r.calls[-2]
    models.deploy(model_name="n", prefix="p", deployment_key="k", model_dir="/m")
    assert r.calls[-1][1]["model_dir"] == "/m"
    assert models.get_session_token("u") == "reply"
    assert r.calls[-1] == ("get_model_api_session_token", dict(api_url="u", for_upload=False, token=None, retry=3))
    models.get_session_token("u", "yes", "t", 0, "extra", x=1)  # for_upload is not checked
    assert r.calls[-1][1] == dict(api_url="u", for_upload="yes", token="t", retry=0)
    with pytest.raises(TypeError):
        models.deploy("k", "p", "n", prefix="again")


def test_facade_over_a_region_on_the_fake_console(console, monkeypatch):
    from fakes.console_api import ConsoleAPI, HostingAPI

    from korvantacore.site_control import Region

    api = ConsoleAPI(console)
    api.add_user("ann@example.com", "S3cret-pass")
    HostingAPI(api).add_model_prefix("mk", "sales")
    region = Region(console.url, "ann@example.com", "ann", console.issue_token("refresh", "ann@example.com"),
                    console.issue_token("access", "ann@example.com"))
    monkeypatch.setattr(pk, "regions", types.SimpleNamespace(current_region=lambda: region))
    prefixes = models.get_prefix_list()
    assert [(p.key, p.prefix) for p in prefixes] == [("mk", "sales")] and prefixes.read_only


@pytest.fixture
def json_file(tmp_path):
    path = tmp_path / "model.json"
    path.write_text(json.dumps({"model_name": "churn", "score": 0.5}))
    return path


def test_load_config(json_file):
    config = models.load_config({"model_name": "churn", "score": 0.5})
    assert isinstance(config, ModelConfig) and config.model_name == "churn"
    assert models.load_config('{"model_name": "churn", "score": 0.5}') == config
    assert models.load_config(str(json_file), "extra", x=1) == config
    for wrong in (None, ["a"], 5, config, "[1, 2]"):
        with pytest.raises(ValueError, match="^Wrong model config. Please provide a dict, json string or path to a "
                                             "json file$"):
            models.load_config(wrong)
    with pytest.raises(json.JSONDecodeError):
        models.load_config("{broken")
    with pytest.raises(FileNotFoundError):
        models.load_config(str(json_file.parent / "absent.json"))


def test_create_model_config(monkeypatch):
    df = pd.DataFrame({"a": [1.0], "b": ["x"], "y": [1]})
    config = models.create_model_config(df, "y", "churn", "classification", "v1", "final.pkl", 0.5, "extra", x=1)
    assert (config.model_name, config.problem_type, config.version_name, config.final_model, config.score,
            config.target) == ("churn", "classification", "v1", "final.pkl", 0.5, "y")
    assert config.model_signature_json == models.get_model_signature_json(df, "y")

    made = []
    monkeypatch.setattr(pk, "ModelConfig", lambda **kw: made.append(kw) or "record")
    monkeypatch.setattr(models, "get_model_signature_json", lambda **kw: f"signature of {sorted(kw)}")
    assert models.create_model_config(df) == "record"
    assert list(made[0].items()) == [
        ("model_name", None), ("problem_type", None), ("version_name", None), ("final_model", None), ("score", None),
        ("target", None), ("model_signature_json", "signature of ['df', 'target']")]
