"""Model configuration files."""
from __future__ import annotations

from typing import Any


class ModelConfParser:
    """Reads a model configuration file (INI text with the section "model"): the model's name, description, features with their help texts, predicted label, contact, model file and further files, and the list of local paths that make up the model."""
    def __init__(self, model_conf_path: str, model_conf_content: str | None = None) -> None:
        """Reads the configuration from `model_conf_content`, or from the file at `model_conf_path` when no content is given."""
    def verify_model_conf(self) -> str:
        """The missing required settings, one line each; the empty text when the configuration is complete."""
    def _read(self, section: str, key: str, default_value: Any = None) -> str | None:
        """The trimmed value of `key` in `section`, or `default_value` when either is absent."""
    def get_model_root_path(self) -> str:
        """The model folder: the folder part of the configuration file's path."""
    def get_model_artifact_list(self) -> list[str]:
        """The local paths that make up the model: the further files (or the whole model folder for "*"), the configuration file and the model file, each once."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
