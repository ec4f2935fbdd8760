"""Names and stand-ins shared by the worker tests.

The stand-ins are the smallest forms of the deliverables the worker operations
call and that may not be installed yet, with the interfaces those operations
use: a data process (`Process` of job_host) and distributed-job kinds
(`DistJobHelper` of cluster_run); the tunnel classes are the real ones with
their address probe scripted.
"""
import itertools
import types

EMAIL = "ann@example.com"
PASSWORD = "S3cret-pass!"
API = "/console/api/"
WORKERS = API + "workernode/workernode/"
COUNTER = API + "workernode/worker-counter/"
TYPES = API + "workernode/workernodetype/"
TEMPLATES = API + "workernode/workernodetemplate/"


# ---------------------------------------------------------------- data processes


class StandInProcess:
    """A data process: `load` gives it an id and makes it alive; `kill` of an alive one leaves its worker's list."""

    ids = itertools.count(1)

    def __init__(self, node, worker):
        self.node, self.worker = node, worker
        self.alive = False
        self.proc_id = None
        self.kills = 0
        self.loaded = None

    def load(self, conn_conf, engine="AUTO"):
        if conn_conf == "unloadable":
            raise SystemError("Couldn't load data. Error: no such table")
        self.loaded = (conn_conf, engine)
        self.proc_id = next(self.ids)
        self.alive = True
        return self

    def kill(self, kill_async=False):
        self.kills += 1
        if not self.alive:
            return
        self.alive = False
        self.worker.remove_proc_from_cache(self.proc_id)


# ---------------------------------------------------------------- tunnels


class Tunnels:
    """The real tunnel classes with the address probe scripted: it answers from `answers` (then `answer`).

    The worker's start replies carry `options`; `starts` lists the start requests the worker received
    (service name, dark mode, and the two flags) and `tests` the probed addresses.
    """

    def __init__(self, worker):
        self.worker = worker
        self.tests = []
        self.answers = []
        self.answer = True
        self.options = {"token": "tok-1"}

    @property
    def options(self):
        return self.worker.ext_svc_options

    @options.setter
    def options(self, value):
        self.worker.ext_svc_options = value

    @property
    def starts(self):
        return [(r["svc_name"], r["dark_mode"], r["auto_start_after_failure"], r["singleton_service_per_node"])
                for r in (ctx.request for ctx in self.worker.requests)
                if r.get("meta", {}).get("meta_name") == "StartExtSvc"]

    def test_remote_http_connection(self, http_url, headers=None):
        self.tests.append(http_url)
        return self.answers.pop(0) if self.answers else self.answer


# ---------------------------------------------------------------- distributed jobs


class DistJobs:
    """The real DistJobHelper of cluster_run, with the configurations it is given recorded."""

    def __init__(self, monkeypatch):
        from korvantacore.cluster_run import DistJobHelper

        self.calls = []
        real = DistJobHelper.prepare_cluster_run_config_or_get_none

        def prepare(cluster_run_conf):
            self.calls.append(cluster_run_conf)
            return real(cluster_run_conf)

        monkeypatch.setattr(DistJobHelper, "prepare_cluster_run_config_or_get_none", staticmethod(prepare))


# ---------------------------------------------------------------- node records


def make_node(instance_id="ab12cd", name="Worker-7", image="repo/team/worker-gpu:25.5.1", state=None,
              size=("Large", 8.0, 32.0, 1.0), **fields):
    """A worker node record of a size (name, cpu, memory, gpus) with an image (None: no launch settings)."""
    from korvantacore.fleet_model import (CloudInstanceConfig, CloudInstanceTypeDef, CloudNode, InstanceTemplate,
                                          NodeState)

    type_def = CloudInstanceTypeDef.get_empty_k8s()
    type_def.instance_type, type_def.cpu_cores, type_def.memory_gb, type_def.gpu_cores = size
    config = None
    if image is not None:
        config = CloudInstanceConfig(instance_template=InstanceTemplate(instance_template_id=image, region=None))
    return CloudNode(region=None, instance_id=instance_id, instance_type_def=type_def, uuid=instance_id or "u",
                     name=name, dns_address="worker.test", state=state or NodeState.RUNNING, instance_config=config,
                     **fields)
