"""Workflow deployment: syncing a workflow's files into the workflow service's git repository."""
from __future__ import annotations

from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import K8sRegion
from korvantacore.plane_rest import K8sConsoleClient
from typing import Any


class WorkflowDeployMgr:
    """Deploys a workflow folder into the git repository of a region's workflow service."""
    k8s_client: K8sConsoleClient
    logger: Any
    def __init__(self, k8s_client: K8sConsoleClient) -> None: ...
    def deploy_workflow(self, workflow_service_key: str, destination_dir_path: str, files_dir_path: str, max_files_to_upload: int = 250) -> OPResult:
        """Deploys the files of `files_dir_path` (not its sub-folders) into the folder `destination_dir_path` of the workflow service's repository; returns an OPResult. A destination that leads out of the repository or into its .git, and a workflow link that leads out of the workflow's folder, give the error result."""
    @staticmethod
    def sync_source_to_destination(source_dir: str, destination_dir: str) -> None:
        """Makes `destination_dir` a copy of `source_dir`, hidden entries left out and entries without a source counterpart removed."""

class WorkflowDeployMgrFactory:
    """Makes workflow deploy managers from a console address and refresh token, a region or a console client."""
    @staticmethod
    def create(host_url: str, refresh_token: str) -> WorkflowDeployMgr:
        """Makes a workflow deploy manager for the console at host_url, signed in with refresh_token."""
    @staticmethod
    def create_with_region(region: K8sRegion) -> WorkflowDeployMgr:
        """Makes a workflow deploy manager that uses the console client of the given region."""
    @staticmethod
    def create_with_console_client(k8s_client: K8sConsoleClient) -> WorkflowDeployMgr:
        """Makes a workflow deploy manager that uses the given console client."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
