import pytest

from facades.standins import StandInRegion


@pytest.fixture
def ek(regions, monkeypatch):
    import korvantacore.extras_kit as ek

    monkeypatch.setattr(ek, "regions", regions)
    return ek


def test_same_functions_and_refusal(ek):
    assert ek.addons.get_list is ek.AddOnHelper.get_list
    assert ek.addons.get_session_token is ek.AddOnHelper.get_session_token
    assert ek.AddOnHelper.logger.name == "korvanta.core.addon"
    with pytest.raises(SystemError) as e:
        ek.addons()
    assert str(e.value) == "addons cannot be instantiated. Use its methods directly."


def test_list_and_token_delegate_to_current_region(ek, regions):
    from korvantacore.toolbox import KvtList

    entries = KvtList([object()])
    regions.current.answers = {"addon_list": entries, "get_addon_session_token": "tok-1"}
    assert ek.addons.get_list() is entries
    assert ek.addons.get_session_token(addon=entries[0], token="old") == "tok-1"
    assert regions.current.calls[-1] == (
        "get_addon_session_token", {"url": None, "key": None, "addon": entries[0], "token": "old"})
    other = StandInRegion("other")
    regions.current = other
    ek.AddOnHelper.get_session_token("https://grafana.region.test/api", "k")
    assert other.calls == [("get_addon_session_token",
                            {"url": "https://grafana.region.test/api", "key": "k", "addon": None, "token": None})]


@pytest.mark.parametrize("kwargs", [{"key": 5}, {"url": b"x"}, {"token": 1.0}])
def test_types_refused_before_region_lookup(ek, regions, kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        ek.addons.get_session_token(**kwargs)
    assert regions.lookups == []


@pytest.mark.parametrize("op", [lambda a: a.get_list(), lambda a: a.get_session_token(key="k")])
def test_no_current_region(ek, regions, op):
    regions.current = None
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        op(ek.addons)
    regions.current = ConnectionError("Unable to retrieve the default Korvanta AI region.")
    with pytest.raises(ConnectionError, match="^Unable to retrieve"):
        op(ek.addons)


def test_region_errors_pass_unchanged(ek, regions):
    regions.current.answers["get_addon_session_token"] = ValueError("One of url, key or addon must be provided.")
    with pytest.raises(ValueError, match="^One of url, key or addon must be provided.$"):
        ek.addons.get_session_token()
