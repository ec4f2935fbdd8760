"""Stand-ins for neighbouring modules of the worksheet manager that are not
merged yet: the file transfers (copy_director) and, for sampling only, the
step engine (wrangle).

Each is installed only while the real module is missing, and follows exactly
the interface the worksheet manager uses of it, over the real worker socket
client. Remove a section once its module has landed.
"""
import importlib
import os
import posixpath
import sys
import types


def _missing(name: str) -> bool:
    try:
        importlib.import_module(f"korvantacore.{name}")
        return False
    except ImportError:
        return True


def _install(name: str, **members) -> None:
    full = f"korvantacore.{name}"
    mod = types.ModuleType(full)
    mod.__dict__.update(members)
    sys.modules[full] = mod
    setattr(importlib.import_module("korvantacore"), name, mod)


# ---------------------------------------------------------------- file transfers


class _Handler:
    def __init__(self):
        self.target_file_status_list = []


class _TransferDef:
    def __init__(self, source_path_list):
        self.source_path_list = source_path_list


class _TransferManager:
    def __init__(self, upload, file_path, target_dir_path, node):
        self.upload = upload
        self.file_transfer_def = _TransferDef([file_path])
        self.target_dir_path = target_dir_path
        self.node = node
        self.handler = None
        self.status = "INITIAL"

    def _client(self):
        from korvantacore.socket_caller import WebSocketClient

        return WebSocketClient(self.node)

    def _target(self):
        source = self.file_transfer_def.source_path_list[0]
        if self.upload:
            return posixpath.join(self.target_dir_path, os.path.basename(source))
        return os.path.join(self.target_dir_path, posixpath.basename(source))

    def get_ready(self):
        from korvantacore.base_terms import OPResult
        from korvantacore.wire_types import FileStatus, GetFileStatusRequest

        self.handler = _Handler()
        if self.upload:
            reply = self._client().api_get_response(GetFileStatusRequest(node_path_list=[self._target()]), True,
                                                    True, None)
            if not reply.op_result.success:
                return reply.op_result
            self.handler.target_file_status_list = list(reply.file_status_list or [])
        else:
            self.handler.target_file_status_list = [FileStatus(file_path=self._target())]
        self.status = "READY"
        return OPResult(success=True)

    def transfer(self):
        from korvantacore.base_terms import OPResult

        if self.status == "INITIAL":
            self.get_ready()
        if self.status != "READY" or self.handler is None:
            return OPResult(error=True, msg="Couldn't start transfer. FileTransfer is not ready.")
        source = self.file_transfer_def.source_path_list[0]
        client = self._client()
        try:
            if self.upload:
                client.api_upload_files([source], self.target_dir_path, os.path.dirname(source), False, False)
            else:
                os.makedirs(self.target_dir_path, exist_ok=True)
                client.api_download_files([source], self.target_dir_path, posixpath.dirname(source), False, False)
        except Exception:  # noqa: BLE001
            self.status = "STOPPED_WITH_ERROR"
            return OPResult(msg="Transfer stopped with error", exc_info=True)
        finally:
            client.disconnect()
        self.status = "FINISHED"
        return OPResult(success=True, msg="Transfer finished successfully")


class _Factory:
    @staticmethod
    def create_upload_to_worker_file_transfer_manager(file_path, target_dir_path, node):
        return _TransferManager(True, file_path, target_dir_path, node)

    @staticmethod
    def create_download_from_worker_file_transfer_manager(file_path, target_dir_path, node):
        return _TransferManager(False, file_path, target_dir_path, node)


# ---------------------------------------------------------------- step engine (sampling only)


class _SamplingOnly:
    @staticmethod
    def sample(df, sampling_method="ALL", sample_size=50000):
        if sample_size is None:
            return df
        method = (sampling_method or "ALL").upper()
        if method == "TOP":
            return df.head(sample_size)
        if method == "RANDOM":
            return df.sample(sample_size)
        if method == "BOTTOM":
            return df.tail(sample_size)
        return df


def install() -> None:
    if _missing("copy_director"):
        _install("copy_director", FileTransferManagerFactory=_Factory)
    if _missing("wrangle"):
        _install("wrangle", WrangleC=_SamplingOnly, STAND_IN=True)


def has_step_engine() -> bool:
    """True when the real step engine is there (not the sampling stand-in)."""
    return not getattr(sys.modules.get("korvantacore.wrangle"), "STAND_IN", False)


def needs_step_engine(test):
    import pytest

    return pytest.mark.skipif(not has_step_engine(), reason="the step engine is not merged yet")(test)
