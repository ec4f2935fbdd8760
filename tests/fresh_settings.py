"""A fresh settings object over a temporary HOME, put in place of the
process-wide one in every module that holds it."""
import importlib


def fresh_settings(monkeypatch, tmp_path, *modules):
    """Make HOME a new folder under `tmp_path` and give base_settings and each
    of `modules` (names under korvantacore) a new `CoreConf` over it."""
    import korvantacore.base_settings as base_settings

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    fresh = base_settings.CoreConf()
    for name in ("base_settings", *modules):
        monkeypatch.setattr(importlib.import_module(f"korvantacore.{name}"), "base_settings_glbl", fresh)
    fresh.home = home
    return fresh
