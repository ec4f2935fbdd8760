"""Stand-ins for neighbouring modules that are not merged yet.

Each is installed only while the real module (or member) is missing, and
follows exactly the interface the socket client uses of it. Remove a section
once its module has landed.
"""
import importlib
import os
import sys
import types


def _module(name: str) -> types.ModuleType:
    full = f"korvantacore.{name}"
    try:
        return importlib.import_module(full)
    except ImportError:
        mod = types.ModuleType(full)
        sys.modules[full] = mod
        setattr(importlib.import_module("korvantacore"), name, mod)
        return mod


def _settings_and_runtime() -> None:
    settings = _module("base_settings")
    if not hasattr(settings, "base_settings_glbl"):
        settings.base_settings_glbl = types.SimpleNamespace(
            network__bypass_ssl_verification=False, proxy_enabled=False, network__proxy_host="",
            network__proxy_port="", network__proxy_user="", network__proxy_pwd="", cloud__upload_chunk_mb=1)
    runtime = _module("base_runtime")
    if not hasattr(runtime, "base_runtime_glbl"):
        import certifi

        runtime.base_runtime_glbl = types.SimpleNamespace(certificates_location=certifi.where())


def _local_files() -> None:
    host_file = _module("host_file")
    if hasattr(host_file, "LocalFile"):
        return

    class LocalFile:
        @staticmethod
        def get_file_status(file_path, recursive, is_top_level=True, exclude_hidden=False,
                            exclude_with_no_extension=False):
            from korvantacore.base_terms import CoreDef
            from korvantacore.wire_types import FileStatus

            if not os.path.exists(file_path):
                return [FileStatus(file_path=file_path, file_size=-1, file_epoch=-1.0)]
            if os.path.isfile(file_path):
                if any(file_path.endswith(t) for t in CoreDef.SYNC_IGNORED_FILE_TYPES):
                    return []
                st = os.stat(file_path)
                return [FileStatus(file_path=file_path, file_size=st.st_size, file_epoch=st.st_mtime)]
            if not (recursive or is_top_level):
                return []
            if CoreDef.SYNC_IGNORE_UNIX_HIDDEN_FILES and os.path.basename(file_path).startswith("."):
                return []
            out = []
            for entry in os.listdir(file_path):
                out += LocalFile.get_file_status(os.path.join(file_path, entry), recursive, False)
            return out

    host_file.LocalFile = LocalFile


def _compute_engines() -> None:
    backends = _module("compute_backends")
    if hasattr(backends, "DataFrameUtil"):
        return

    class DataFrameUtil:
        @staticmethod
        def split_dates(dtype_dict):
            if not isinstance(dtype_dict, dict):
                raise TypeError(f"argument 'dtype_dict' must be dict, not {type(dtype_dict).__name__}")
            types_ = {k: v for k, v in dtype_dict.items() if not v.startswith("datetime")}
            dates = [k for k, v in dtype_dict.items() if v.startswith("datetime")]
            return types_, dates or None

    backends.DataFrameUtil = DataFrameUtil


def install() -> None:
    _settings_and_runtime()
    _local_files()
    _compute_engines()
