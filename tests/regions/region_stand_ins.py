"""Stand-ins for deliverables that Region services import when they run and
that are not built yet: the connection view (korvantacore.source_link) and
the workflow deployment manager (korvantacore.dag_deployer). Each is
installed only when the real module cannot be imported, for the whole
session (the package caches the modules it imports)."""
from __future__ import annotations

import contextlib
import importlib
import sys
import types


class Connection:
    """Read-only view of one DefinedConnection: its uuid and its key without "Connections/"."""

    def __init__(self, defined_connection):
        self._defined = defined_connection

    @property
    def uuid(self):
        return self._defined.uuid

    @property
    def name(self):
        key = self._defined.key or ""
        return key[len("Connections/"):] if key.startswith("Connections/") else key


class WorkflowDeployMgr:
    """Records each deployment and answers with `WorkflowDeployMgrFactory.result` (success by default)."""

    def __init__(self, host_url, refresh_token):
        self.host_url, self.refresh_token = host_url, refresh_token

    def deploy_workflow(self, workflow_service_key, destination_dir_path, files_dir_path, max_files_to_upload=250):
        from korvantacore.base_terms import OPResult

        WorkflowDeployMgrFactory.deployments.append(dict(
            host_url=self.host_url, refresh_token=self.refresh_token, workflow_service_key=workflow_service_key,
            destination_dir_path=destination_dir_path, files_dir_path=files_dir_path,
            max_files_to_upload=max_files_to_upload))
        return WorkflowDeployMgrFactory.result or OPResult(success=True)


class WorkflowDeployMgrFactory:
    deployments: list = []
    result = None  # an OPResult to answer with; None: success

    @staticmethod
    def create(host_url, refresh_token):
        for name, value in (("host_url", host_url), ("refresh_token", refresh_token)):
            if not isinstance(value, str):
                raise TypeError(f"{name} must be str, not {type(value).__name__}")
        return WorkflowDeployMgr(host_url, refresh_token)


STAND_INS = {
    "korvantacore.source_link": {"Connection": Connection},
    "korvantacore.dag_deployer": {"WorkflowDeployMgrFactory": WorkflowDeployMgrFactory,
                                  "WorkflowDeployMgr": WorkflowDeployMgr},
}


@contextlib.contextmanager
def install():
    added = []
    for name, members in STAND_INS.items():
        try:
            importlib.import_module(name)
        except ImportError:
            module = types.ModuleType(name)
            module.__dict__.update(members)
            sys.modules[name] = module
            added.append(name)
    try:
        yield
    finally:
        for name in added:
            sys.modules.pop(name, None)
