"""korvantacore: the core package of the Korvanta platform."""

# git settings (repo_kit, dag_deployer): offered at the top level before
# anything loads the workflow deployment
from korvantacore.wire_base import GitConfig  # noqa: E402,F401
