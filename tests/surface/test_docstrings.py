"""Every public class and operation a user calls says what it does (help(),
pydoc, notebook hints), except where the interface itself has none."""

import importlib

import pytest
from surface.test_signatures import MODULES, public_callables

# Objects the interface gives no docstring: whole modules, or classes (with
# their members) of a module.
WITHOUT_DOCSTRINGS = {
    "fleet_model": None,  # the module documents only LocalRegion
    "wrangle2": {"WrangleC2"},  # the formula functions
    "ipynb_exec": {"ValidationFailedError"},
    "trial_tracker": {"MLFlowTrackingServerMgr."},  # the manager's operations; the class has one
    "applet_kit": {"KvtStSession", "StHelper", "ApiFuncMeta", "ApiModuleHelper", "AppDeploymentHelper", "apps"},
    "cluster_run": {
        "DistJobDefaults", "DistJobHelper", "DistJobAdaptor", "InteractiveClusterAdaptor", "SparkAdaptor",
        "DaskAdaptor", "RayAdaptor", "PythonAdaptor", "DistributedTorchAdaptor", "FairScaleAdaptor",
        "HorovodAdaptor", "DeepSpeedAdaptor", "distributed",
    },
}


def documented(obj):
    doc = getattr(obj, "__doc__", None)
    return bool(doc and doc.strip()) and not (isinstance(obj, type) and doc == type.__doc__)


@pytest.mark.parametrize("short", [m for m in MODULES if WITHOUT_DOCSTRINGS.get(m, set()) is not None])
def test_public_classes_and_operations_have_docstrings(short):
    module = importlib.import_module(f"korvantacore.{short}")
    assert documented(module)
    exempt = WITHOUT_DOCSTRINGS.get(short, set())
    missing = [
        qualname
        for qualname, obj in public_callables(module)
        if qualname.split(".")[0] not in exempt
        and not ("." in qualname and qualname.split(".")[0] + "." in exempt)
        and not qualname.endswith(".__init__")  # the class's docstring speaks for its constructor
        # a facade's alias of a class another module defines is documented there
        and not (isinstance(obj, type) and "." in qualname and obj.__module__ != module.__name__)
        and not documented(obj)
    ]
    assert not missing, ", ".join(missing)
