"""Names and stand-ins shared by the worker tests.

The stand-ins are the smallest forms of the deliverables the worker operations
call and that may not be installed yet, with the interfaces those operations
use: a data process (`Process` of job_host), file transfers
(`FileTransferDef`/`FileTransferManager` of copy_director), tunnels
(`TCPTunnel`/`TCPTunnelManager` of port_bridge) and distributed-job kinds
(`DistJobHelper` of cluster_run).
"""
import itertools
import os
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


# ---------------------------------------------------------------- file transfers


def upload_target(path, cut, folder):
    """Where a local file lands on a worker."""
    rest = path.replace(cut, "", 1) if cut else path
    rest = rest.replace("\\", "/").replace(":", "/")
    sep = "/" if not folder.endswith("/") and not rest.startswith("/") else ""
    return (folder + sep + rest).replace("//", "/").replace(" ", "_")


def download_target(path, cut, folder):
    """Where a worker file lands locally."""
    rest = path.replace(cut, "", 1) if cut else path
    if rest.startswith("/"):
        rest = rest[1:]
    return os.path.join(folder, rest)


def local_files(paths):
    found = []
    for p in paths:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                found += [os.path.join(root, n) for n in names]
        elif os.path.exists(p):
            found.append(p)
    return found


class StandInTransferDef:
    def __init__(self, source_conn_conf, source_node, target_conn_conf, target_node, source_path_list,
                 target_dir_path, source_path_to_cut=None, skip_unmodified_files=True, max_files_count=10000):
        self.source_conn_conf, self.source_node = source_conn_conf, source_node
        self.target_conn_conf, self.target_node = target_conn_conf, target_node
        self.source_path_list, self.target_dir_path = source_path_list, target_dir_path
        self.source_path_to_cut, self.skip_unmodified_files = source_path_to_cut, skip_unmodified_files
        self.max_files_count = max_files_count


class Transfers:
    """The transfer managers made, and the results their steps give (None: the normal course)."""

    def __init__(self):
        self.managers = []
        self.ready_result = None
        self.transfer_result = None
        self.no_statuses = False
        outer = self

        class Manager:
            def __init__(self, definition, on_file_package_transferred=None):
                self.definition = definition
                self.handler = None
                self.transferred = []
                outer.managers.append(self)

            def get_ready(self):
                from korvantacore.base_terms import OPResult
                from korvantacore.wire_base import LocalFileConnConf
                from korvantacore.wire_types import FileStatus

                d = self.definition
                upload = isinstance(d.source_conn_conf, LocalFileConnConf)
                target = upload_target if upload else download_target
                statuses = [] if outer.no_statuses else [
                    FileStatus(file_path=target(p, d.source_path_to_cut, d.target_dir_path))
                    for p in d.source_path_list]
                self.handler = types.SimpleNamespace(target_file_status_list=statuses)
                return outer.ready_result or OPResult(success=True)

            def transfer(self):
                from korvantacore.base_terms import OPResult
                from korvantacore.wire_base import LocalFileConnConf

                d = self.definition
                if outer.transfer_result is not None:
                    return outer.transfer_result
                if isinstance(d.source_conn_conf, LocalFileConnConf):
                    files = local_files(d.source_path_list)
                    if len(files) > d.max_files_count:
                        return OPResult(error=True, msg="Transfer stopped with error",
                                        details=f"ValueError occurred: Total number of files to transfer {len(files)} "
                                                f"exceeds the current maximum {d.max_files_count}. Please decrease "
                                                f"file count or increase maximum.")
                    self.transferred = [upload_target(f, d.source_path_to_cut, d.target_dir_path) for f in files]
                return OPResult(success=True, msg="Transfer finished successfully")

        self.Manager = Manager


# ---------------------------------------------------------------- tunnels


class Tunnels:
    """Tunnel classes: service starts answer `options`; address tests answer from `answers` (then `answer`)."""

    def __init__(self):
        self.options = {"token": "tok-1"}
        self.starts = []
        self.managers = []
        self.tests = []
        self.answers = []
        self.answer = True
        outer = self

        class TCPTunnelManager:
            def __init__(self, dark_mode=True):
                self.dark_mode = dark_mode
                outer.managers.append(self)

            def get_or_start_known_service(self, svc_name, node, auto_start_after_failure=False,
                                           singleton_service_per_node=True, url_suffix=""):
                outer.starts.append((svc_name, node, auto_start_after_failure, singleton_service_per_node))
                return True, node.port, outer.options

        class TCPTunnel:
            @staticmethod
            def generate_ext_svc_url(svc_name, node, url_suffix="", token_auth_required=False):
                scheme = "https" if node.port == 443 else "http"
                for start, host in [("vscode", "vscode-wn-"), ("workspace", "wsp-")]:
                    if svc_name.startswith(start):
                        return f"{scheme}://{host}{node.instance_id}.{node.dns_address}/"
                url = f"{scheme}://{node.dns_address}/wn/{node.instance_id}/jupyter/"
                if token_auth_required and svc_name.startswith("jupyter"):
                    url += "&token={token}" if "?" in url else "?token={token}"
                return url

            @staticmethod
            def test_remote_http_connection(http_url, headers=None):
                outer.tests.append(http_url)
                return outer.answers.pop(0) if outer.answers else outer.answer

        self.module = types.SimpleNamespace(TCPTunnel=TCPTunnel, TCPTunnelManager=TCPTunnelManager)


# ---------------------------------------------------------------- distributed jobs


class DistJobs:
    """DistJobHelper: fills missing ports unless the job is auto-distributed or has both."""

    def __init__(self):
        self.calls = []
        outer = self

        class DistJobHelper:
            @staticmethod
            def prepare_cluster_run_config_or_get_none(cluster_run_conf):
                outer.calls.append(cluster_run_conf)
                if cluster_run_conf.auto_distributed or (
                        cluster_run_conf.coordinator_port is not None and cluster_run_conf.additional_ports is not None):
                    return None
                if cluster_run_conf.coordinator_port is None:
                    cluster_run_conf.coordinator_port = 29500
                if cluster_run_conf.additional_ports is None:
                    cluster_run_conf.additional_ports = [29501]
                return cluster_run_conf

        self.module = types.SimpleNamespace(DistJobHelper=DistJobHelper)


# ---------------------------------------------------------------- node records


def make_node(instance_id="ab12cd", name="Worker-7", image="repo/team/worker-gpu:25.5.1", state=None,
              size=("Large", 8.0, 32.0, 1.0), **fields):
    """A worker node record of a size (name, cpu, memory, gpus) with an image (None: no launch settings)."""
    from korvantacore.fleet_model import CloudInstanceConfig, CloudInstanceTypeDef, CloudNode, InstanceTemplate, NodeState

    type_def = CloudInstanceTypeDef.get_empty_k8s()
    type_def.instance_type, type_def.cpu_cores, type_def.memory_gb, type_def.gpu_cores = size
    config = None
    if image is not None:
        config = CloudInstanceConfig(instance_template=InstanceTemplate(instance_template_id=image, region=None))
    return CloudNode(region=None, instance_id=instance_id, instance_type_def=type_def, uuid=instance_id or "u",
                     name=name, dns_address="worker.test", state=state or NodeState.RUNNING, instance_config=config,
                     **fields)
