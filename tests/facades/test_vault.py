import pytest

from facades.standins import StandInRegion


@pytest.fixture
def ss(regions, monkeypatch):
    import korvantacore.secret_store as ss

    monkeypatch.setattr(ss, "regions", regions)
    return ss


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda v: v.get_secret("db"), ("get_secret", {"name": "db", "shared": None})),
        (lambda v: v.get_secret("db", True), ("get_secret", {"name": "db", "shared": True})),
        (lambda v: v.get_secret(name="db", shared=False), ("get_secret", {"name": "db", "shared": False})),
        (lambda v: v.create_or_update_secret("db", "pw"), ("create_or_update_secret", {"name": "db", "key": "pw"})),
        (lambda v: v.delete_secret(name="db"), ("delete_secret", {"name": "db"})),
    ],
)
def test_delegates_by_keyword_to_default_region(ss, regions, call, expected):
    regions.default.answers = {"get_secret": ("v", 3), "create_or_update_secret": "created"}
    result = call(ss.vault)
    assert regions.default.calls == [expected]
    assert result == (("v", 3) if expected[0] == "get_secret" else None)


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda v: v.get_secret(5), "name"),
        (lambda v: v.create_or_update_secret("db", None), "key"),
        (lambda v: v.create_or_update_secret(b"db", "x"), "name"),
        (lambda v: v.delete_secret(None), "name"),
    ],
)
def test_type_refused_before_region_lookup(ss, regions, call, param):
    with pytest.raises(TypeError, match=param):
        call(ss.vault)
    assert regions.lookups == []


def test_errors_pass_and_region_looked_up_per_call(ss, regions):
    regions.default.answers["get_secret"] = ConnectionError("Secret not found")
    with pytest.raises(ConnectionError, match="^Secret not found$"):
        ss.vault.get_secret("x")
    other = StandInRegion("other")
    regions.default = other
    ss.vault.delete_secret("x")
    assert other.calls == [("delete_secret", {"name": "x"})] and regions.lookups == ["default", "default"]
    regions.default = ConnectionError("Unable to retrieve the default Korvanta AI region.")
    with pytest.raises(ConnectionError, match="default Korvanta AI region"):
        ss.vault.get_secret("x")


def test_refuses_construction(ss):
    with pytest.raises(SystemError) as e:
        ss.vault()
    assert str(e.value) == "vault class cannot be instantiated. Please call methods directly, e.g. vault.some_method()"

    class Mine(ss.vault):
        pass

    with pytest.raises(SystemError, match=r"^Mine class cannot .* e\.g\. Mine\.some_method\(\)$"):
        Mine()
