"""korvantacore: the core package of the Korvanta platform."""
from korvantacore.alert_kit import notify as notify
from korvantacore.applet_kit import apps as apps
from korvantacore.broker_kit import mq as mq
from korvantacore.cluster_run import distributed as distributed
from korvantacore.compute_backends import engines as engines
from korvantacore.dag_builder import workflows as workflows
from korvantacore.extras_kit import addons as addons
from korvantacore.image_builder import containers as containers
from korvantacore.ipynb_exec import notebooks as notebooks
from korvantacore.lineage_kit import metadata as metadata
from korvantacore.predictor_kit import models as models
from korvantacore.query_kit import sql as sql
from korvantacore.repo_kit import git as git
from korvantacore.secret_store import vault as vault
from korvantacore.site_control import Region
from korvantacore.site_control import auth as auth
from korvantacore.site_control import regions as regions
from korvantacore.source_link import connections as connections
from korvantacore.store_kit import db as db
from korvantacore.trace_hub import set_logging_level as set_logging_level
from korvantacore.trial_tracker import experiments as experiments
from korvantacore.wire_base import GitConfig as GitConfig
from korvantacore.wire_base import WorkerConfig as WorkerConfig

__version__: str

run_task = regions.run_task

def get_default_region() -> Region:
    """The default region, as `regions.get_default_region()` gives it."""

def current_region() -> Region:
    """The current region of this process (the region session's choice, looked up at each call)."""
