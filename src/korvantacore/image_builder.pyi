"""Container images: builds through a worker's build service, build configuration, registry credentials and logs (the `containers` facade)."""
from __future__ import annotations

from typing import Any

_UPDATE_CONFIG_TIMEOUT_SEC: int
_TAIL_PAUSE_SEC: float
_TAIL_GRACE_SEC: float

class ContainerHelper:
    """Container image builds through a worker's build service."""
    logger: Any
    stop_tailing: bool
    building: bool
    build_error_msg: str
    @staticmethod
    def _to_user_friendly_dir(path: str) -> str: ...
    @staticmethod
    def _tail_log_file() -> None: ...
    @staticmethod
    def _save_registry_credentials(registry_credentials: list[tuple[str, str, str]]) -> None: ...
    @staticmethod
    def _build_container_image(build_command: str) -> None: ...
    @staticmethod
    def build_image(name: str | None, tag: str | None, push_image: bool = True, build_args: dict[Any, Any] | None = None, registry_credentials: list[tuple[str, str, str]] | None = None, insecure_registry: bool = False, additional_build_params: str | None = None, custom_build_command: str | None = None) -> bool:
        """Builds a container image from the Dockerfile in the worker's build folder and, by default, pushes it.

        Runs only on a worker started with container image building. Only one image build can be active at a
        time on the same worker; the build log is printed while the build runs.

        Args:
            name: image name with registry and path (needed unless custom_build_command is given).
            tag: image tag (needed unless custom_build_command is given).
            push_image: push the built image to its registry (default True).
            build_args: build arguments of the Dockerfile, one option per entry.
            registry_credentials: list of (registry address, user name, token) triples saved for the builder
                before the build.
            insecure_registry: mark the target registry as insecure (default False).
            additional_build_params: further options, put into the build command as they are.
            custom_build_command: a whole build command, used instead of the one made from the arguments.

        Returns:
            True when the build service reported success, False when it reported a failure or could not be
            reached (the reason is logged).

        To debug a build, look at the build log file, build.log in the worker's build folder.
        """
    @staticmethod
    def update_build_config(config_content: str | None = None, insecure_registries: str | list[Any] | None = None) -> bool:
        """Sends a new configuration to the worker's container build service.

        config_content: the build daemon's whole configuration text (wins when given);
        insecure_registries: registry host names, one text separated by "," or a list.
        Returns True when the service accepted it, False otherwise (the reason is logged).
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class containers:
    """Container images: builds, build configuration, registry credentials and build logs."""
    @staticmethod
    def build_image(name: str | None, tag: str | None, push_image: bool = True, build_args: dict[Any, Any] | None = None, registry_credentials: list[tuple[str, str, str]] | None = None, insecure_registry: bool = False, additional_build_params: str | None = None, custom_build_command: str | None = None) -> bool:
        """Builds a container image from the Dockerfile in the worker's build folder and, by default, pushes it.

        Runs only on a worker started with container image building. Only one image build can be active at a
        time on the same worker; the build log is printed while the build runs.

        Args:
            name: image name with registry and path (needed unless custom_build_command is given).
            tag: image tag (needed unless custom_build_command is given).
            push_image: push the built image to its registry (default True).
            build_args: build arguments of the Dockerfile, one option per entry.
            registry_credentials: list of (registry address, user name, token) triples saved for the builder
                before the build.
            insecure_registry: mark the target registry as insecure (default False).
            additional_build_params: further options, put into the build command as they are.
            custom_build_command: a whole build command, used instead of the one made from the arguments.

        Returns:
            True when the build service reported success, False when it reported a failure or could not be
            reached (the reason is logged).

        To debug a build, look at the build log file, build.log in the worker's build folder.
        """
    @staticmethod
    def update_build_config(config_content: str | None = None, insecure_registries: str | list[Any] | None = None) -> bool:
        """Sends a new configuration to the worker's container build service.

        config_content: the build daemon's whole configuration text (wins when given);
        insecure_registries: registry host names, one text separated by "," or a list.
        Returns True when the service accepted it, False otherwise (the reason is logged).
        """
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
