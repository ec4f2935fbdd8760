"""Sampling settings of data loads (stand-in: not part of the system)."""
from typing import Optional

from pydantic import BaseModel


# Local files: the settings a data-file load is sampled by
class SamplingSettings(BaseModel):
    # Worker processes: steps run on the worker only, not on the local copy
    run_steps_only_on_cloud: bool = False
    sampling_method: Optional[str] = None
    sample_size_worker: Optional[int] = None
    sample_size_app: Optional[int] = None
    # Worksheet manager: the size of the whole data as a worker reports it
    total_rows: Optional[int] = None
    total_size_in_bytes: Optional[int] = None
    total_rows_is_estimated: bool = False


# Worksheets: settings rebuilt from the mapping a saved worksheet holds
def _create_from_dict(settings_dict: dict) -> SamplingSettings:
    return SamplingSettings.model_validate(settings_dict)


SamplingSettings.create_from_dict = staticmethod(_create_from_dict)


# Worksheet manager: the settings a local file is read with, from its configuration
def _create_from_conn_conf(conn_conf) -> SamplingSettings:
    method = getattr(conn_conf, "sampling_method", None)
    return SamplingSettings(sampling_method=(method or "ALL").upper(),
                            sample_size_app=getattr(conn_conf, "sample_size", None))


SamplingSettings.create_from_conn_conf = staticmethod(_create_from_conn_conf)
