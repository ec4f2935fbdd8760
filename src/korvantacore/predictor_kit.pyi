"""Models: deploying to a region's model host, listing deployments, model configurations, MLflow signatures and model archives."""
from __future__ import annotations

import korvantacore
import korvantacore.inference_daemon
import korvantacore.wire_types
import pandas as pd
from korvantacore.cluster_types import ModelDeployment, ModelMeta, ModelPrefix
from korvantacore.toolbox import KvtList
from korvantacore.wire_types import ModelConfig
from typing import Any

TYPE_CHECKING: bool
models_logger: Any

class models:
    """Machine-learning models on Korvanta AI.

    Deploy a model folder to the current region, where it serves predictions and its metadata;
    list the region's model prefixes, models and model deployments; generate and load model
    configurations with their signatures; acquire short-lived session tokens for a model's API,
    for predictions or for uploading a new model version; and pack and unpack a model's further
    files in its standard archive (model.zip). Inside a model host, `models.server` runs the
    model-serving runtime.

    Example:
        dynamic_url, version_url, metadata_url = models.deploy(deployment_key="small",
                                                               prefix="sales",
                                                               model_name="churn")
    """
    ModelConfig = korvantacore.wire_types.ModelConfig
    server = korvantacore.inference_daemon.ModelServer
    def __init__(self) -> None: ...
    @staticmethod
    def deploy(deployment_key: str, prefix: str, model_name: str, model_dir: str | None = None, *args: Any, **kwargs: Any) -> tuple[str, str, str]:
        """Deploys the model files of a folder as a new version of a model in the current region.

        The standard model files (model.json, model.zip, model.pkl, model.ubj, model.py) found in
        `model_dir` are uploaded; further files travel in model.zip (see `models.zip`).

        Args:
            deployment_key: the key of the model deployment that serves the model.
            prefix: the model prefix (the group of models) to deploy under.
            model_name: the model's name within the prefix; created when it does not exist.
            model_dir: the model folder; None for the current working folder.

        Returns:
            (dynamic_url, version_url, metadata_url): the URL that always routes to the latest
            version, the URL of the version just deployed and the URL of the model's metadata.

        Example:
            urls = models.deploy(deployment_key="small", prefix="sales", model_name="churn",
                                 model_dir="/home/me/churn")
        """
    @staticmethod
    def get_session_token(api_url: str, for_upload: bool = False, token: str | None = None, retry: int = 3, *args: Any, **kwargs: Any) -> str | None:
        """A short-lived session token for a model's API in the current region.

        Args:
            api_url: the URL of the model's API (a version or dynamic-routing URL).
            for_upload: True for a token that may upload a new model version.
            token: a token you hold; it comes back unchanged while it stays valid for at
                least 30 more seconds.
            retry: how many more attempts to make, one second apart, when one fails.

        Returns:
            The token text, sent as "Authorization: Bearer <token>" to the model's API.

        Example:
            token = models.get_session_token(api_url=version_url)
            token = models.get_session_token(api_url=version_url, token=token)  # renewed when due
        """
    @staticmethod
    def load_config(model_config: dict[Any, Any] | str, *args: Any, **kwargs: Any) -> ModelConfig | None:
        """A model configuration record from a dictionary, JSON text or the path of a JSON file.

        Args:
            model_config: the configuration as a dict, as JSON text or as a JSON file's path.

        Returns:
            The ModelConfig record. Anything that is not (or does not load as) a dictionary
            raises ValueError.

        Example:
            config = models.load_config("/home/me/churn/model.json")
        """
    @staticmethod
    def get_mlflow_data_type(df: 'pd.DataFrame', col_name: str, *args: Any, **kwargs: Any) -> 'DataType':
        """The MLflow data type of one column of a data frame.

        float columns give DataType.double, int columns DataType.long, bool columns
        DataType.boolean, datetime columns DataType.datetime and every other column
        DataType.string.

        Args:
            df: the data frame.
            col_name: the column's name.

        Returns:
            A member of mlflow.types.schema.DataType.

        Example:
            models.get_mlflow_data_type(df, "age")  # DataType.long for an int64 column
        """
    @staticmethod
    def get_model_signature(df: pd.DataFrame, target: str | None = None, *args: Any, **kwargs: Any) -> 'ModelSignature':
        """The MLflow signature of a model trained on a data frame.

        Every column other than `target` becomes an input, in the frame's column order;
        `target`, when given, is the single output.

        Args:
            df: the training data.
            target: the name of the predicted column, or None.

        Returns:
            An mlflow.models.signature.ModelSignature.

        Example:
            signature = models.get_model_signature(df, target="churned")
        """
    @staticmethod
    def get_model_signature_json(df: pd.DataFrame, target: str | None = None, *args: Any, **kwargs: Any) -> str:
        """The JSON text of the MLflow signature of a model trained on a data frame.

        Args:
            df: the training data.
            target: the name of the predicted column, or None.

        Returns:
            The signature's dictionary form (ModelSignature.to_dict()) as JSON text.

        Example:
            text = models.get_model_signature_json(df, target="churned")
        """
    @staticmethod
    def create_model_config(df: pd.DataFrame, target: str | None = None, model_name: str | None = None, problem_type: str | None = None, version_name: str | None = None, final_model: str | None = None, score: float | None = None, *args: Any, **kwargs: Any) -> ModelConfig:
        """A model configuration record whose signature is derived from a data frame.

        Args:
            df: the training data: the model's input columns and, optionally, its target column.
            target: the name of the predicted column; None when the model has no output column.
            model_name, problem_type, version_name, final_model: texts kept in the record.
            score: the model's score (a float).

        Returns:
            A ModelConfig with these values and `model_signature_json`, the signature's JSON text.

        Example:
            config = models.create_model_config(df, target="churned", model_name="churn",
                                                problem_type="classification", score=0.91)
        """
    @staticmethod
    def zip(files_to_add: list[str], model_dir: str | None = None) -> Any:
        """Packs further files and folders of a model folder into its archive, model.zip.

        A file is stored under its own name at the archive's root; a folder's files keep
        their paths relative to the model folder. The standard model files (model.json,
        model.zip, model.pkl, model.ubj, model.py) are left out with a warning, since the
        deployment uploads them by themselves; a missing item is reported and skipped.
        An existing model.zip is replaced. Two items that would give the same entry name
        raise ValueError before anything is written.

        Args:
            files_to_add: names of files and folders inside `model_dir`, as a list.
            model_dir: the model folder; None for the current working folder.

        Example:
            models.zip(["requirements.txt", "preprocessing"], model_dir="/home/me/churn")
        """
    @staticmethod
    def unzip(model_dir: str | None = None) -> Any:
        """Extracts a model folder's archive, model.zip, into that folder.

        Existing files of the same paths are overwritten; the archive stays in place.

        Args:
            model_dir: the folder holding model.zip; None for the current working folder.

        Example:
            models.unzip(model_dir="/home/me/churn")
        """
    @staticmethod
    def get_list() -> KvtList[ModelMeta]:
        """The models of the current region that you can access (a read-only list).

        Returns:
            A KvtList of ModelMeta records, refreshed from the console when it is older than 15 seconds.

        Example:
            names = [m.name for m in models.get_list()]
        """
    @staticmethod
    def get_deployment_list() -> KvtList[ModelDeployment]:
        """The model deployments of the current region (a read-only list).

        Returns:
            A KvtList of ModelDeployment records; a deployment's key is what `models.deploy` takes.

        Example:
            keys = [d.key for d in models.get_deployment_list()]
        """
    @staticmethod
    def get_prefix_list() -> KvtList[ModelPrefix]:
        """The model prefixes of the current region that you can access (a read-only list).

        Returns:
            A KvtList of ModelPrefix records; a prefix groups models under one name.

        Example:
            prefixes = [p.prefix for p in models.get_prefix_list()]
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
