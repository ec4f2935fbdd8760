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


# Worksheets: settings rebuilt from the mapping a saved worksheet holds
def _create_from_dict(settings_dict: dict) -> SamplingSettings:
    return SamplingSettings.model_validate(settings_dict)


SamplingSettings.create_from_dict = staticmethod(_create_from_dict)
