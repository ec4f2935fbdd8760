"""korvantacore: the core package of the Korvanta platform."""

# Names the top level offers, loaded on first use so that importing one
# module of the package loads no other: name -> the module that holds it.
_OFFERED = {
    # git settings (repo_kit, dag_deployer)
    "GitConfig": "korvantacore.wire_base",
}


def __getattr__(name):
    if name in _OFFERED:
        import importlib

        return getattr(importlib.import_module(_OFFERED[name]), name)
    raise AttributeError(f"module 'korvantacore' has no attribute '{name}'")
