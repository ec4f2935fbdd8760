"""The runtime context: where the process runs (user machine, worker, app host, model host, distributed job) and as whom."""
from __future__ import annotations

import datetime
from datetime import datetime
from typing import Any


class CoreContext:
    """Where this process runs (user machine, worker, app or model host, distributed job) and as whom,
    read from the environment.
    """
    is_k8s: bool
    k8s_host_list: list[str]
    refresh_token: str | None
    is_stateless: bool
    local_k8s_host: str
    k8s_cluster_domain: str
    _ec2_ami_marker: str
    def __init__(self) -> None: ...
    @staticmethod
    def _is_k8s() -> bool: ...
    def _is_stateless(self) -> bool: ...
    def _update_k8s_hosts_list(self) -> None: ...
    def _update_refresh_token(self) -> None: ...
    @property
    def url_prefix(self) -> str:
        """Path prefix of this process's web services. Returns a string."""
    @property
    def is_local_k8s(self) -> bool:
        """Whether the region is the local test cluster. Returns a bool."""
    @property
    def is_ec2_ami(self) -> bool:
        """Whether the machine is an EC2 machine image (marker file present). Returns a bool."""
    @property
    def primary_network_protocol(self) -> str:
        """Scheme of the console's public address. Returns a string."""
    @property
    def default_k8s_host_url(self) -> str | None:
        """The console's public address. Returns an optional string (None when not known)."""
    @property
    def internal_k8s_url(self) -> str:
        """The console's in-cluster address. Returns a string."""
    @property
    def user_email(self) -> str:
        """The user's e-mail address. Returns a string."""
    @property
    def user_id(self) -> int | None:
        """The user's id. Returns an optional integer (None when not known)."""
    @property
    def username(self) -> str:
        """The user's name. Returns a string."""
    @property
    def k8s_worker_node_instance_id(self) -> str | None:
        """Instance id of the worker node this pod serves. Returns an optional string (None when not known)."""
    @property
    def k8s_namespace(self) -> str:
        """The Kubernetes namespace of the region. Returns a string."""
    @property
    def distributed_conf_dict(self) -> dict[str, Any] | None:
        """The distributed-job configuration; read once and kept. Returns an optional string-keyed map (None when not known)."""
    @property
    def distributed_worker(self) -> bool:
        """Whether a distributed-job configuration is present. Returns a bool."""
    @property
    def auto_distributed_worker(self) -> bool:
        """Whether the distributed-job configuration asks for automatic distribution. Returns a bool."""
    @property
    def is_worker(self) -> bool:
        """Whether the process runs in a worker pod. Returns a bool."""
    @property
    def running_on_modelhost(self) -> bool:
        """Whether the process runs on a model host. Returns a bool."""
    @property
    def running_on_apphost(self) -> bool:
        """Whether the process runs on an app host. Returns a bool."""
    @property
    def apphost_app_prefix(self) -> str:
        """The app's prefix on an app host. Returns a string."""
    @property
    def apphost_app_name(self) -> str:
        """The app's name on an app host. Returns a string."""
    @property
    def apphost_app_version(self) -> str:
        """The app's version on an app host. Returns a string."""
    @property
    def apphost_app_id(self) -> int | None:
        """The app's id on an app host. Returns an optional integer (None when not known)."""
    @property
    def jwt_public_key(self) -> str:
        """The public key that verifies tokens; read once and kept. Returns a string."""
    @property
    def jwt_issuer(self) -> str:
        """The expected issuer of tokens. Returns a string."""
    @property
    def worker_name(self) -> str:
        """The worker's name. Returns a string."""
    @property
    def container_image(self) -> str:
        """The pod's container image. Returns a string."""
    @property
    def creation_time(self) -> datetime.datetime | None:
        """When the worker was created. Returns an optional date and time (None when not known)."""
    @property
    def certificates_location(self) -> str:
        """Path of the CA bundle for TLS connections. Returns a string."""
    @property
    def job_id(self) -> str | None:
        """The distributed job's id. Returns an optional string (None when not known)."""
    @property
    def job_rank(self) -> int | None:
        """This member's rank in the job. Returns an optional integer (None when not known)."""
    @property
    def gpu_count(self) -> int:
        """GPUs of this job member. Returns an integer."""
    @property
    def git_configs(self) -> list[Any] | None:
        """Git configurations given to the pod. Returns an optional list of string-keyed maps (None when not known)."""
    @property
    def user_provided_url(self) -> str | None:
        """The region address the user gave. Returns an optional string (None when not known)."""
    @property
    def user_provided_token(self) -> str | None:
        """The token the user gave. Returns an optional string (None when not known)."""
    @property
    def api_token(self) -> str | None:
        """The API token; read afresh at each call. Returns an optional string (None when not known)."""
base_runtime_glbl: CoreContext
