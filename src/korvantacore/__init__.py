"""korvantacore: the core package of the Korvanta platform."""

# Names the top level offers, loaded on first use so that importing one
# module of the package loads no other: name -> the module that holds it.
_OFFERED = {
    # git settings (repo_kit, dag_deployer)
    "GitConfig": "korvantacore.wire_base",
    # the apps facade: app session tokens (toolserver_kit)
    "apps": "korvantacore.applet_kit",
    # the model facades of users' notebooks
    "models": "korvantacore.predictor_kit",
    "experiments": "korvantacore.trial_tracker",
}


def get_default_region():
    """The default region, as `regions.get_default_region()` gives it."""
    from korvantacore.site_control import regions

    return regions.get_default_region()


def __getattr__(name):
    if name in _OFFERED:
        import importlib

        return getattr(importlib.import_module(_OFFERED[name]), name)
    raise AttributeError(f"module 'korvantacore' has no attribute '{name}'")
