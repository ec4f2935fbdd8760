"""The package's entry module: the facades, set_logging_level and the version, loaded on first use."""
import importlib.metadata

import pytest

FACADES = {
    "regions": "site_control", "auth": "site_control", "apps": "applet_kit", "models": "predictor_kit",
    "experiments": "trial_tracker", "containers": "image_builder", "distributed": "cluster_run",
    "engines": "compute_backends", "workflows": "dag_builder", "notebooks": "ipynb_exec", "mq": "broker_kit",
    "sql": "query_kit", "db": "store_kit", "metadata": "lineage_kit", "notify": "alert_kit", "git": "repo_kit",
    "addons": "extras_kit", "vault": "secret_store", "connections": "source_link",
}


def test_importing_the_package_loads_no_module(run_py):
    ran = run_py("import sys, korvantacore\n"
                 "print(sorted(m for m in sys.modules if m.startswith('korvantacore.') or m == 'pandas'))")
    assert ran.rc == 0, ran.err
    assert ran.out.strip() == "[]"


@pytest.mark.parametrize("name, module", sorted(FACADES.items()))
def test_every_facade_is_offered(name, module):
    import korvantacore as kvt

    facade = getattr(kvt, name)
    assert facade is getattr(importlib.import_module(f"korvantacore.{module}"), name)
    assert name in dir(kvt)


def test_logging_levels_version_and_unknown_names():
    import korvantacore as kvt
    from korvantacore import trace_hub

    assert kvt.set_logging_level is trace_hub.set_logging_level
    with pytest.raises(ValueError, match="You must set log_level, modules_log_level or both"):
        kvt.set_logging_level()
    assert kvt.__version__ == importlib.metadata.version("korvantacore")
    assert {"set_logging_level", "__version__", "run_task", "current_region"} <= set(dir(kvt))
    with pytest.raises(AttributeError, match="module 'korvantacore' has no attribute 'nothing'"):
        kvt.nothing


def test_the_stub_names_every_offered_name():
    import korvantacore as kvt
    from pathlib import Path

    stub = (Path(kvt.__file__).parent / "__init__.pyi").read_text()
    missing = [n for n in kvt._OFFERED if f" as {n}\n" not in stub and f"\n{n} = " not in stub]
    assert not missing
