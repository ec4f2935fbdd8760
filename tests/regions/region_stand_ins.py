"""Stand-ins for a deliverable that Region services import when they run: the
workflow deployment manager (korvantacore.dag_deployer). The region tests check
what the Region hands it, so for the whole session the stand-in takes its
place: as a module of its own where the real module is not built, else as the
real module's members (the package looks the members up at each call)."""
from __future__ import annotations

import contextlib
import importlib
import sys
import types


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
    "korvantacore.dag_deployer": {"WorkflowDeployMgrFactory": WorkflowDeployMgrFactory,
                                  "WorkflowDeployMgr": WorkflowDeployMgr},
}


@contextlib.contextmanager
def install():
    added, replaced = [], []
    for name, members in STAND_INS.items():
        try:
            module = importlib.import_module(name)
        except ImportError:
            module = types.ModuleType(name)
            module.__dict__.update(members)
            sys.modules[name] = module
            added.append(name)
            continue
        for member, value in members.items():
            replaced.append((module, member, getattr(module, member, None)))
            setattr(module, member, value)
    try:
        yield
    finally:
        for module, member, value in replaced:
            setattr(module, member, value)
        for name in added:
            sys.modules.pop(name, None)
