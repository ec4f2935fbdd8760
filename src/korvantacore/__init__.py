"""korvantacore: the core package of the Korvanta platform."""

# Names the top level offers, loaded on first use so that importing the
# package (or one module of it) loads no other: name -> (the module that holds
# it, the attribute path inside that module).
_OFFERED = {
    # regions, log-in and log-out, workers and tasks (site_control)
    "regions": ("korvantacore.site_control", "regions"),
    "auth": ("korvantacore.site_control", "auth"),
    "run_task": ("korvantacore.site_control", "regions.run_task"),
    # UI apps, API endpoints and app session tokens (applet_kit)
    "apps": ("korvantacore.applet_kit", "apps"),
    # models and experiments (predictor_kit, trial_tracker)
    "models": ("korvantacore.predictor_kit", "models"),
    "experiments": ("korvantacore.trial_tracker", "experiments"),
    # container images built on a worker (image_builder)
    "containers": ("korvantacore.image_builder", "containers"),
    # distributed jobs (cluster_run)
    "distributed": ("korvantacore.cluster_run", "distributed"),
    # Spark sessions, Dask and RAPIDS clients (compute_backends)
    "engines": ("korvantacore.compute_backends", "engines"),
    # workflows (dag_builder), whose help and messages name kvt.WorkerConfig
    "workflows": ("korvantacore.dag_builder", "workflows"),
    "WorkerConfig": ("korvantacore.wire_base", "WorkerConfig"),
    # notebooks run with parameters (ipynb_exec)
    "notebooks": ("korvantacore.ipynb_exec", "notebooks"),
    # message queues (broker_kit)
    "mq": ("korvantacore.broker_kit", "mq"),
    # guarded SQL, Trino and Superset (query_kit)
    "sql": ("korvantacore.query_kit", "sql"),
    # app databases (store_kit)
    "db": ("korvantacore.store_kit", "db"),
    # metadata lookups, notifications, add-ons and secrets
    "metadata": ("korvantacore.lineage_kit", "metadata"),
    "notify": ("korvantacore.alert_kit", "notify"),
    "addons": ("korvantacore.extras_kit", "addons"),
    "vault": ("korvantacore.secret_store", "vault"),
    # git repositories (repo_kit, dag_deployer)
    "git": ("korvantacore.repo_kit", "git"),
    "GitConfig": ("korvantacore.wire_base", "GitConfig"),
    # saved connections of the current region (source_link)
    "connections": ("korvantacore.source_link", "connections"),
    # logging levels at run time (trace_hub)
    "set_logging_level": ("korvantacore.trace_hub", "set_logging_level"),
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
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version("korvantacore")
        except PackageNotFoundError:  # a source tree that was never installed
            return "0+unknown"
    raise AttributeError(f"module 'korvantacore' has no attribute '{name}'")


def __dir__():
    return sorted({*globals(), *_OFFERED, "__version__"})
