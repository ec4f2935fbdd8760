"""AICache with a clock of the test's own: age rule, region choice, failures,
default models, tokens, apps and tool descriptions."""
import pytest

from assistant_support import CacheRegion, Clock, ConsoleClient, Regions
from fakes.llm_api import Reply
from korvantacore.cluster_types import AppMeta, AppPrefix

STATE = {
    "update_interval_sec": 300, "_region": None, "_assistant_config_list": list, "_assistant_name_list": list,
    "_assistant_model_list": dict, "_assistant_token": dict, "_assistant_api_endpoint": dict, "_app_list": list,
    "_app_endpoints_meta_dict": dict, "_last_assistant_config_update": 0, "_last_model_update": dict,
    "_last_app_list_update": 0, "_last_app_endpoints_meta_dict_update": dict,
}


@pytest.fixture
def clock(lt, monkeypatch):
    c = Clock()
    monkeypatch.setattr(lt, "time", c)
    return c


@pytest.fixture
def cache(lt, monkeypatch, clock):
    """AICache in the state of a fresh process."""
    for name, initial in STATE.items():
        monkeypatch.setattr(lt.AICache, name, initial() if callable(initial) else initial)
    return lt.AICache


@pytest.fixture
def region(lt, llm_api, monkeypatch):
    """The region regions.current_region gives; its assistants are served by the fake API."""
    llm_api.models = ["m1", "m2"]
    r = CacheRegion(ConsoleClient("https://region.example.com"), assistants=[
        {"name": "a", "model_name": "m2", "custom_api": llm_api.url, "custom_token": "tok-a"},
        {"name": "b", "model_name": "other", "custom_api": llm_api.url, "custom_token": "tok-b"},
    ])
    monkeypatch.setattr(lt, "regions", Regions(r))
    return r


def test_initial_state_in_declaration_order(lt):
    names = [n for n in vars(lt.AICache) if n in STATE or n == "logger"]
    assert names == ["logger", *STATE]


def test_age_rule(cache, region, clock):
    assert cache.get_assistant_name_list() == ["a", "b"]
    configs = cache.get_assistant_config_list()
    clock.now += 300
    assert cache.get_assistant_config_list() is configs and region.assistant_calls == 1
    clock.now += 0.001
    cache.get_assistant_name_list()
    assert region.assistant_calls == 2
    cache.update_interval_sec = 0
    clock.now += 0.001
    cache.get_assistant_config_list()
    clock.now += 0.001
    cache.get_assistant_name_list()
    assert region.assistant_calls == 4


def test_no_region(lt, cache, logs, monkeypatch):
    regions = Regions(None)
    monkeypatch.setattr(lt, "regions", regions)
    assert cache.get_assistant_name_list() == [] and cache.get_assistant_config_list() == []
    assert regions.calls == 2
    assert logs.messages("ERROR") == ["Could not log in to Korvanta AI region. Is user impersonation enabled?"] * 2
    assert logs.messages("WARNING") == ["No region located"] * 2
    assert "Please log in" in logs.texts("ERROR")[0]
    assert cache.get_app_list() == [] and cache.get_app_url(app("k", "x")) == ""
    with pytest.raises(AssertionError, match="Region object is none"):
        cache.get_api_token({"name": "a", "custom_token": "t"})


def test_failed_load_keeps_names(cache, region, clock, logs):
    cache.get_assistant_name_list()
    cache._assistant_api_endpoint["a"] = "memo"
    region.assistant_error = ConnectionError("Could not get AI Assistants list: down")
    clock.now += 301
    assert cache.get_assistant_config_list() == []
    assert cache.get_assistant_name_list() == ["a", "b"]
    assert region.assistant_calls == 3  # stamp 0: every read tries again
    assert cache._last_assistant_config_update == 0 and cache._assistant_api_endpoint == {"a": "memo"}
    assert logs.messages("ERROR") == ["Could not get AI Assistants."] * 2


def test_unnamed_config_is_logged_with_its_token_masked(cache, region, logs):
    region.assistants.insert(0, {"name": "", "custom_token": "s3cret", "model_name": "x"})
    assert cache.get_assistant_name_list() == ["a", "b"]
    assert len(cache.get_assistant_config_list()) == 3
    [line] = logs.messages("ERROR")
    assert line.startswith("Could not read assistant name for config: ") and "removed" in line
    assert not any("s3cret" in text or "tok-a" in text for text in logs.texts())
    with pytest.raises(AssertionError, match="name not found in assistant_config"):
        cache.get_default_model_for_assistant("a")


@pytest.mark.parametrize("assistant, models, expected, line", [
    ("a", ["m1", "m2"], "m2", "Defaulting to model: 'm2' as defined on console for assistant 'a'."),
    ("b", ["m1", "m2"], "m1", "No default model defined in console for assistant 'b'."),
    ("b", [], None, "No default model defined in console for assistant 'b'."),
])
def test_default_model(cache, region, llm_api, logs, assistant, models, expected, line):
    region.assistants.append({"custom_api": llm_api.url})  # unnamed, after the asked one
    llm_api.models = models
    assert cache.get_default_model_for_assistant(assistant) == expected
    assert logs.messages("DEBUG")[-1] == line


def test_models_cached_per_assistant(cache, region, llm_api, clock, logs):
    assert cache.get_models_for_assistant("a") == []  # nothing loaded yet: stamped fresh
    cache.get_assistant_config_list()
    assert cache.get_models_for_assistant("a") == []
    assert llm_api.requests == []
    clock.now += 301
    cache.get_assistant_config_list()
    assert cache.get_models_for_assistant("a") == ["m1", "m2"]
    assert llm_api.requests[-1].header("Authorization") == "Bearer tok-a"
    llm_api.script(Reply(500, "down"))
    clock.now += 301
    assert cache.get_models_for_assistant("a") == []
    assert cache._last_model_update["a"] == 0
    assert "Could not get models for assistant 'a'." in logs.messages("ERROR")
    assert cache.get_models_for_assistant("a") == ["m1", "m2"]


def test_assistant_lookup_without_load(cache, region, logs):
    assert cache.get_assistant_config("a") is None
    assert logs.messages("WARNING") == ["Could not locate assistant named 'a'"]
    assert region.assistant_calls == 0
    with pytest.raises(TypeError, match="assistant_name"):
        cache.get_assistant_config(None)


def test_api_token(cache, region):
    cache.get_assistant_name_list()
    config = cache.get_assistant_config("a")
    assert cache.get_api_token(config) == "tok-a"
    assert cache._assistant_token == {"a": "tok-a"}
    with pytest.raises(AssertionError, match="name not found in assistant_config"):
        cache.get_api_token({"custom_token": "x"})


# ---------------------------------------------------------------- apps

def app(key, name, app_id=1):
    return AppMeta(app_id=app_id, name=name, app_prefix=AppPrefix(key=key, prefix=key))


@pytest.fixture
def apps(region):
    region.apps = [app("finance", "forecast", 1), app("finance", "forecast", 2), app("ops", "report", 3)]
    return region.apps


def test_app_list_age_and_identity(cache, region, apps, clock):
    listed = cache.get_app_list()
    assert [a.name for a in listed] == ["forecast", "forecast", "report"]
    clock.now += 300
    assert cache.get_app_list() is listed and region.reloads == 1
    clock.now += 1
    cache.get_app_list()
    assert region.reloads == 2


def test_app_list_failure_retries(cache, region, apps, logs):
    region.reload_error = RuntimeError("console down")
    assert cache.get_app_list() == [] and cache.get_app_list() == []
    assert region.reloads == 2 and logs.messages("ERROR") == ["Could not get Apps."] * 2
    region.reload_error = None
    assert len(cache.get_app_list()) == 3


@pytest.mark.parametrize("short, found", [("finance/forecast", True), ("Finance/forecast", False),
                                          ("/finance/forecast", False), ("finance/forecast/", False)])
def test_find_app_url(cache, region, apps, logs, short, found):
    cache.get_app_list()
    expected = "https://region.example.com/finance/forecast/" if found else ""
    assert cache.find_app_url(short) == expected
    assert logs.messages("WARNING") == ([] if found else [f"Could not locate app url from app_short_url:{short}"])


def test_app_addresses(cache, region, apps, monkeypatch):
    assert cache.find_app_url("ops/report") == ""  # nothing held yet
    cache.get_app_list()
    first = cache._app_list[0]
    monkeypatch.setattr(cache, "get_app_url", classmethod(lambda cls, meta: "first" if meta is first else "other"))
    assert cache.find_app_url("finance/forecast") == "first"
    assert cache.get_app_short_url(apps[2]) == "ops/report"
    with pytest.raises(TypeError, match="app_short_url"):
        cache.find_app_url(None)


def test_tool_descriptions(lt, cache, clock, logs, monkeypatch):
    assert cache.get_app_endpoints_meta("apps/x/") == {}  # no default region: the partial address fails
    assert "Could not get endpoints meta for app 'apps/x/'." in logs.messages("ERROR")
    calls = []

    def tools(cls, app_url):
        calls.append(app_url)
        return {"predict": {"api_name": "predict"}}

    monkeypatch.setattr(lt.OpenAPISpecHelper, "generate_tools_meta_from_app_url", classmethod(tools))
    partial = cache.get_app_endpoints_meta("apps/x/")
    assert partial == {"predict": {"api_name": "predict"}}
    full = cache.get_app_endpoints_meta("https://region.example.com/apps/x/")
    clock.now += 300
    assert cache.get_app_endpoints_meta("apps/x/") is partial and full is not partial
    assert calls == ["apps/x/", "https://region.example.com/apps/x/"]
    with pytest.raises(TypeError, match="app_url"):
        cache.get_app_endpoints_meta(3)


def test_base_url_memo(lt, cache, region, llm_api, clock, monkeypatch):
    config = {"name": "ext", "custom_api": llm_api.url}
    assert cache.get_base_url(config) == llm_api.url  # no region located yet: only a custom API resolves
    with pytest.raises(AssertionError, match="region or console_client must be provided"):
        cache.get_base_url({"name": "int", "api_suffix": "v1"})
    calls = []
    real = lt.AIAssistantHelper.get_api_endpoint
    monkeypatch.setattr(lt.AIAssistantHelper, "get_api_endpoint",
                        staticmethod(lambda **kw: calls.append(kw) or real(**kw)))
    assert cache.get_base_url(config) == llm_api.url and calls == []
    cache.get_assistant_name_list()
    assert cache.get_base_url(config) == llm_api.url and len(calls) == 1
    assert cache.get_base_url({"name": "int", "api_suffix": "v1"}) == "https://region.example.com/v1/"
    with pytest.raises(AssertionError, match="name not found in assistant_config"):
        cache.get_base_url({"custom_api": "x"})


def test_with_a_real_region(lt, cache, console, llm_api, monkeypatch, logs):
    """Assistants from a logged-in Region over the fake console; their models and chat from the fake API."""
    from fakes.console_api import ConsoleAPI
    from korvantacore.site_control import Region

    api = ConsoleAPI(console)
    api.add_user("ann@example.com", "pw")
    api.services.add_assistant("k1", name="ext", model_name="llama-3", custom_api=llm_api.url, custom_token="ext-key")
    region = Region(console.url, "ann@example.com", "ann", console.issue_token("refresh", "ann@example.com"),
                    console.issue_token("access", "ann@example.com"))
    monkeypatch.setattr(lt, "regions", Regions(region))
    llm_api.tokens = {"ext-key"}
    assert cache.get_assistant_name_list() == ["ext"]
    assert cache.get_default_model_for_assistant("ext") == "llama-3"
    config = cache.get_assistant_config("ext")
    token = cache.get_api_token(config)
    code, _ = lt.AIAssistantHelper.generate_code(config, "drop empty rows", assistant_model="llama-3",
                                                 sample_data="a\n1\n", api_token=token)
    assert code.startswith("def ai_assistant_code(df):\n")
    assert lt.AIAssistantHelper.get_api_endpoint({"api_suffix": "/v1"}, region) == console.url + "/v1/chat/completions"
    assert not any("ext-key" in text for text in logs.texts())
