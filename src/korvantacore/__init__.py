"""korvantacore: the core package of the Korvanta platform."""

# Names the top level offers, loaded on first use so that importing one
# module of the package loads no other: name -> (the module that holds it,
# the attribute path inside that module).
_OFFERED = {
    # git settings (repo_kit, dag_deployer)
    "GitConfig": ("korvantacore.wire_base", "GitConfig"),
    # the apps facade: app session tokens (toolserver_kit)
    "apps": ("korvantacore.applet_kit", "apps"),
    # saved connections of the current region (source_link)
    "connections": ("korvantacore.source_link", "connections"),
    # workflows (dag_builder), whose help and messages name kvt.WorkerConfig; its
    # task test runs call the package-level run_task
    "workflows": ("korvantacore.dag_builder", "workflows"),
    "WorkerConfig": ("korvantacore.wire_base", "WorkerConfig"),
    "run_task": ("korvantacore.site_control", "regions.run_task"),
    # the model facades of users' notebooks
    "models": ("korvantacore.predictor_kit", "models"),
    "experiments": ("korvantacore.trial_tracker", "experiments"),
}


def get_default_region():
    """The default region, as `regions.get_default_region()` gives it."""
    from korvantacore.site_control import regions

    return regions.get_default_region()


def current_region():
    """The current region of this process (the region session's choice, looked up at each call)."""
    from korvantacore.site_control import regions

    return regions.current_region()


def __getattr__(name):
    if name in _OFFERED:
        import importlib

        module, path = _OFFERED[name]
        found = importlib.import_module(module)
        for part in path.split("."):
            found = getattr(found, part)
        return found
    raise AttributeError(f"module 'korvantacore' has no attribute '{name}'")
