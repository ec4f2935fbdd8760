import pytest

from korvantacore.site_control import Region, auth, regions

U1H, U2H, U1G = "u1@h.example.com", "u2@h.example.com", "u1@g.example.com"


@pytest.fixture
def three(save_regions):
    """u1 and u2 on h.example.com, u1 on g.example.com, saved in that order."""

    def save(default=None):
        save_regions(("u1", "h.example.com", "u1@example.com", True), ("u2", "h.example.com", "u2@example.com", True),
                     ("u1", "g.example.com", "u1@example.com", True), default=default)

    return save


def keys(on_disk):
    records, default = on_disk()
    return [r[0] for r in records], default


# ---------------------------------------------------------------- all regions


@pytest.mark.parametrize("count, line", [(0, "No regions found to logout from."), (1, "Logged out from 1 region."),
                                         (3, "Logged out from all 3 regions.")])
def test_logout_all(save_regions, settings, on_disk, logs, count, line):
    entries = [(f"u{i}", "h.example.com", f"u{i}@example.com", True) for i in range(count)]
    if entries:
        save_regions(*entries)
    else:
        settings.k8s__default_region_key = "u9@h.example.com"
    assert auth.logout is regions.logout
    regions.logout()
    assert keys(on_disk) == ([], "")
    assert logs.messages("INFO")[-1] == line


def test_a_key_alone_forgets_every_region(three, on_disk):
    three()
    regions.logout(U1H)
    assert keys(on_disk) == ([], "")


# ---------------------------------------------------------------- one region key


@pytest.mark.parametrize("key, forgotten, line", [
    (U1H, [U1H], f"Logged out from region: {U1H}"),
    ("h.example.com", [U1H, U2H], f"Logged out from regions: {U1H}, {U2H}"),
    ("https://h.example.com", [U1H, U2H], f"Logged out from regions: {U1H}, {U2H}"),
    ("http://u1@g.example.com", [U1G], f"Logged out from region: {U1G}"),
    ("@h.example.com", [U1H, U2H], f"Logged out from regions: {U1H}, {U2H}"),
])
def test_logout_one_key(three, on_disk, logs, key, forgotten, line):
    three(default=U2H if U2H not in forgotten else U1G)
    default_before = keys(on_disk)[1]
    regions.logout(key, False, "extra", colour="red")
    saved, default = keys(on_disk)
    assert saved == [k for k in (U1H, U2H, U1G) if k not in forgotten]
    assert default == default_before  # the user's default stays, not the last kept record
    assert logs.messages("INFO")[-1] == line


def test_forgetting_the_default_clears_it(three, on_disk, monkeypatch):
    three(default=U1H)
    regions.logout(U1H, all_regions=False)
    assert keys(on_disk) == ([U2H, U1G], "")
    # no dangling key: the default region comes from a log-in from the environment
    with pytest.raises(ConnectionError, match="^Unable to retrieve the default Korvanta AI region"):
        regions.get_default_region()


def test_forgetting_the_only_region(save_regions, on_disk):
    save_regions(("u1", "h.example.com", "u1@example.com", True))
    regions.logout("h.example.com", all_regions=False)
    assert keys(on_disk) == ([], "")


@pytest.mark.parametrize("key", ["zoe@h.example.com", "x.example.com"])
def test_no_match_changes_nothing(three, file_bytes, logs, key):
    three()
    before = file_bytes()
    regions.logout(key, all_regions=False)
    assert file_bytes() == before
    assert logs.messages("INFO")[-1] == "No regions found to logout from."


@pytest.mark.parametrize("key", [None, ""])
def test_no_key_with_all_regions_false(three, file_bytes, logs, key):
    three()
    before = file_bytes()
    regions.logout(key, all_regions=False)
    assert file_bytes() == before
    assert logs.messages("ERROR") == ["Please provide a region key to logout from, or set all regions parameter to "
                                      "true to logout from all regions."]


def test_bad_keys(three, file_bytes):
    three()
    before = file_bytes()
    with pytest.raises(ValueError):
        regions.logout("u1@x@h.example.com", all_regions=False)
    with pytest.raises(TypeError, match="region_key"):
        regions.logout(1)
    assert file_bytes() == before


def test_logout_keeps_the_selected_region(three):
    three()
    selected = regions.get_region(U2H)
    regions.logout(U2H, all_regions=False)
    assert regions.current_region() is selected


# ---------------------------------------------------------------- Region.logout


def test_region_logout(save_regions, on_disk, logs):
    save_regions(("u1", "h.example.com", "u1@example.com", True), ("u2", "h.example.com", "u2@example.com", True),
                 ("u1", "h.example.com", "other@example.com", True), ("u1", "g.example.com", "u1@example.com", True),
                 default=U2H)
    region = Region("https://h.example.com", "u1@example.com", "u1", "rt")
    assert region.logout() is None
    assert keys(on_disk) == ([U2H, U1G], U2H)
    assert region.refresh_token == ""
    assert logs.messages("INFO")[-1] == f"Logged out from region: {U1H}."
    before = on_disk()
    region.logout()
    assert on_disk() == before and region.refresh_token == ""
    assert logs.messages("WARNING")[-1] == f"Could not logout from region: {U1H}."


@pytest.mark.parametrize("kept", [True, False])
def test_region_logout_of_the_default(save_regions, on_disk, kept):
    entries = [("u1", "h.example.com", "u1@example.com", True)]
    if kept:
        entries.append(("u2", "h.example.com", "u2@example.com", True))
    save_regions(*entries, default=U1H)
    Region("http://h.example.com", None, "u1").logout()
    assert keys(on_disk) == ([U2H] if kept else [], "")
