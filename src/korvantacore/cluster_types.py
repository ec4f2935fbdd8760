"""Platform records of Kubernetes installations (a stand-in)."""
from __future__ import annotations

import hashlib
import weakref
from enum import Enum
from typing import Any, Optional

from pydantic import BaseModel, ConfigDict, Field, model_validator


# Region session (site_control): saved passwords, sealed with a key kept beside the
# settings file (owner-only), so a copy of the settings file alone does not reveal them.
class _PasswordBox:
    KEY_FILE = ".password.key"

    @staticmethod
    def _key() -> bytes:
        import os
        from pathlib import Path

        from cryptography.fernet import Fernet

        folder = Path.home() / ".korvanta"
        path = folder / _PasswordBox.KEY_FILE
        try:
            return path.read_bytes().strip()
        except FileNotFoundError:
            pass
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        key = Fernet.generate_key()
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:  # made by another process meanwhile
            return path.read_bytes().strip()
        with os.fdopen(fd, "wb") as f:
            f.write(key)
        return key

    @staticmethod
    def seal(password: str) -> str:
        from cryptography.fernet import Fernet

        return Fernet(_PasswordBox._key()).encrypt(password.encode("utf-8")).decode("ascii")

    @staticmethod
    def open(sealed: str) -> Optional[str]:
        from cryptography.fernet import Fernet, InvalidToken

        try:
            return Fernet(_PasswordBox._key()).decrypt(sealed.encode("ascii")).decode("utf-8")
        except (InvalidToken, ValueError):
            return None


# Cloud model and settings: the saved log-in configuration of one installation.
class K8sConfig(BaseModel):
    model_config = ConfigDict(extra="ignore")

    host_url: Optional[str] = None
    # The console address without its scheme; taken from host_url unless given.
    host_dns: Optional[str] = None
    email: Optional[str] = None
    username: Optional[str] = None
    # Kept out of the record's text form, so that logging a record writes no token.
    refresh_token: Optional[str] = Field(default=None, repr=False)
    access_token: Optional[str] = Field(default=None, repr=False)
    # A password kept for the region's log-in (only when the user asks to save it),
    # encrypted with the key of the user's settings folder: see set_password.
    password: Optional[str] = Field(default=None, repr=False)
    region_name: Optional[str] = None
    cluster_name: Optional[str] = None

    @model_validator(mode="after")
    def _derive_host_dns(self) -> "K8sConfig":
        if self.host_dns is None and self.host_url is not None:
            self.host_dns = self.host_url.replace("https://", "").replace("http://", "")
        return self

    @property
    def ssl(self) -> bool:
        # Console client: the console is reached over TLS (its workers then on port 443).
        return (self.host_url or "").lower().startswith("https://")

    def set_password(self, password: Optional[str]) -> None:
        """Keeps the password encrypted; the settings file never holds its clear text."""
        self.password = _PasswordBox.seal(password) if password else None

    @property
    def password_in_plain_text(self) -> Optional[str]:
        """The kept password in clear text; None when none is kept or it cannot be decrypted."""
        return _PasswordBox.open(self.password) if self.password else None

    @property
    def key(self) -> str:
        user = self.username if self.username is not None else self.email
        return f"{user}@{self.host_dns}"

    @property
    def hash_text(self) -> str:
        # One user on one installation: the region's identity in tables.
        return f"k8s-{self.key}"

    @property
    def hash_key(self) -> str:
        return hashlib.md5(self.hash_text.encode("utf-8")).hexdigest()

    def to_dict(self) -> dict:
        return self.model_dump(exclude_none=True)

    @staticmethod
    def from_dict(d: dict) -> "K8sConfig":
        return K8sConfig(**{str(k).lower(): v for k, v in d.items()})


# Access tokens (token manager): a log-in's token pair
class K8sAuthToken(BaseModel):
    """The token pair of a log-in, with the user name the console reported.

    The tokens are left out of the record's text form, so logging a record
    never writes a token.
    """

    refresh_token: str = Field(repr=False)
    access_token: str = Field(repr=False)
    username: Optional[str] = None


# Console API core (plane_rest): the cluster a region's console runs.
class K8sClusterDefinition(BaseModel):
    name: Optional[str] = None
    region_name: Optional[str] = None


# Region session (site_control): the console's registry records a region caches;
# the console's hosting operations (plane_rest) build them from its replies.
class ModelPrefix(BaseModel):
    model_config = ConfigDict(extra="allow")

    key: str
    prefix: str


class _Deployment(BaseModel):
    """Fields of a model deployment and of an app deployment setting."""

    model_config = ConfigDict(extra="allow")

    key: str
    name: str
    worker_type: Any = ""
    scaling: str = ""
    startup_script: bool = False
    custom_image: Any = ""


class ModelDeployment(_Deployment):
    pass


class _Version(BaseModel):
    """Fields of a model or app version before its deployment."""

    version_id: int
    version: str

    @property
    def id(self) -> int:
        """The console's identifier of the version."""
        return self.version_id


class ModelMetaVersion(_Version):
    model_deployment: ModelDeployment
    stage: Optional[str] = None


class ModelMeta(BaseModel):
    model_config = ConfigDict(extra="allow", protected_namespaces=())

    model_id: int
    name: str
    model_prefix: ModelPrefix
    model_versions: list[ModelMetaVersion] = []


class AppPrefix(BaseModel):
    model_config = ConfigDict(extra="allow")

    key: str
    prefix: str
    visible_name: Any = ""
    description: Any = ""
    icon: Any = ""
    sort_order: Optional[int] = None
    has_extra_conf: bool = False


class AppDeploymentSetting(_Deployment):
    db_enabled: bool = False


class AppMetaVersion(_Version):
    app_deployment_setting: AppDeploymentSetting
    stage: Optional[str] = None


class AppMeta(BaseModel):
    model_config = ConfigDict(extra="allow")

    app_id: int
    name: str
    app_prefix: AppPrefix
    app_versions: list[AppMetaVersion] = []
    visible_name: Any = ""
    description: Any = ""
    owner_email: Any = ""
    icon: Any = ""
    sort_order: Optional[int] = None
    has_extra_conf: bool = False
    has_secrets: bool = False


class AddOn:
    """One add-on of a region: a third-party service that the region's console lists.

    It keeps its region by a weak reference, so a region that is dropped is
    freed although its add-on list refers back to it.
    """

    def __init__(self, external_service: ExternalService, region=None):
        self.external_service = external_service
        self._region_ref = weakref.ref(region) if region is not None else None

    @property
    def region(self):
        """The region that lists the add-on; None once that region is gone."""
        return self._region_ref() if self._region_ref is not None else None

    @property
    def key(self) -> Optional[str]:
        """The add-on's unique identifier: its service's key."""
        return getattr(self.external_service, "key", None)

    @property
    def name(self) -> Optional[str]:
        return getattr(self.external_service, "name", None)

    @property
    def url(self) -> Optional[str]:
        return getattr(self.external_service, "url", None)

    @property
    def service_type(self):
        return getattr(self.external_service, "service_type", None)

    def open(self) -> bool:
        """Opens the add-on's address in a web browser; False when it has no address or no browser opens."""
        if not self.url:
            return False
        import webbrowser

        return webbrowser.open(self.url)

    def __repr__(self) -> str:
        return f"AddOn(key={self.key!r}, name={self.name!r}, url={self.url!r})"


# Console add-ons (plane_rest): the kinds of add-on service a region's console runs.
class ExternalServiceType(str, Enum):
    AIRFLOW = "AIRFLOW"
    MLFLOW = "MLFLOW"
    GRAFANA = "GRAFANA"
    SUPERSET = "SUPERSET"
    HARBOR = "HARBOR"
    GITEA = "GITEA"
    MINIO = "MINIO"

    @classmethod
    def from_value(cls, value) -> Optional["ExternalServiceType"]:
        """The kind named by `value` (letter case ignored); None for an empty value, ValueError for an unknown one."""
        if value is None or value == "":
            return None
        text = str(getattr(value, "value", value)).upper()
        for member in cls:
            if member.value == text:
                return member
        raise ValueError(f"{value} is not a valid {cls.__name__}")


# Console add-ons (plane_rest): one add-on service of a region; each kind the
# package works with has a record class of its own.
class ExternalService(BaseModel):
    key: str
    service_type: Optional[ExternalServiceType] = None
    name: str
    url: Optional[str] = None
    oauth_key: Optional[str] = None
    db_key: Optional[str] = None
    obj_key: Optional[str] = None
    git_key: Optional[str] = None
    configuration: Optional[dict] = None


class WorkflowService(ExternalService):
    service_type: Optional[ExternalServiceType] = ExternalServiceType.AIRFLOW


class ExperimentService(ExternalService):
    service_type: Optional[ExternalServiceType] = ExternalServiceType.MLFLOW


class ObservabilityService(ExternalService):
    service_type: Optional[ExternalServiceType] = ExternalServiceType.GRAFANA


class SupersetService(ExternalService):
    service_type: Optional[ExternalServiceType] = ExternalServiceType.SUPERSET


class HarborService(ExternalService):
    service_type: Optional[ExternalServiceType] = ExternalServiceType.HARBOR


class GiteaService(ExternalService):
    service_type: Optional[ExternalServiceType] = ExternalServiceType.GITEA


# Model and app host clients (serving_link, applet_uplink): one version of a
# deployed model or app. A host serves it under its tag, "v" and the version.
class _HostedVersionInfo(BaseModel):
    version: Optional[str] = None

    @property
    def version_tag(self) -> str:
        return f"v{self.version}" if self.version else ""

    @classmethod
    def create_from_version(cls, version: str):
        return cls(version=version)


class ModelVersionInfo(_HostedVersionInfo):
    """One version of a deployed model."""


class AppVersionInfo(_HostedVersionInfo):
    """One version of a deployed app."""
