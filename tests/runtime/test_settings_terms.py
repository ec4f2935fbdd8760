import pytest

from korvantacore.settings_terms import ConfType, KVTEnvironment


@pytest.mark.parametrize(
    "member, value, lower",
    [
        (ConfType.APP, 0, "app"),
        (ConfType.CORE, 1, "core"),
        (ConfType.NODE, 2, "node"),
        (KVTEnvironment.APP, 0, "app"),
        (KVTEnvironment.NODE, 1, "node"),
    ],
)
def test_members(member, value, lower):
    assert member.value == value
    assert member.name_to_lower() == lower
    assert member != value  # members equal only themselves
    assert type(member)(value) is member


def test_member_order():
    assert [m.name for m in ConfType] == ["APP", "CORE", "NODE"]
    assert [m.name for m in KVTEnvironment] == ["APP", "NODE"]
    assert KVTEnvironment.NODE != ConfType.NODE


@pytest.mark.parametrize(
    "env, kinds",
    [(KVTEnvironment.APP, [ConfType.APP, ConfType.CORE]), (KVTEnvironment.NODE, [ConfType.NODE, ConfType.CORE])],
)
def test_supported_conf_types(env, kinds):
    first = env.supported_conf_types()
    assert first == kinds
    first.append(ConfType.NODE)
    second = env.supported_conf_types()
    assert second == kinds and second is not first
