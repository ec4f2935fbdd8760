"""Notifications through the platform's notification app: the `notify` facade."""
from __future__ import annotations

import korvantacore
import korvantacore.wire_base
from korvantacore.base_runtime import CoreContext
from korvantacore.base_settings import CoreConf
from korvantacore.site_control import Region
from typing import Any

base_settings_glbl: CoreConf
base_runtime_glbl: CoreContext
notify_logger: Any

class NotifyHelper:
    """Sends notifications through the platform's notification app."""
    logger: Any
    @staticmethod
    def send(recipients: list[str] | str | None = None, title: str | None = None, body: str | None = None, preheader: str | None = None, level: str | None = None, category: str | None = None, urgency: str | None = None, send_plain_text: bool | None = None, ignore_template: bool | None = None, additional_params: dict[Any, Any] | None = None, exc_info: bool | None = None, raise_on_error: bool = False, region: Region | None = None, token: str | None = None) -> str | None:
        """Sends a notification (your own address when no recipient is given; with exc_info=True, a report of the exception being handled) and returns the access token used, for the next call. Failures are logged, and raised only with raise_on_error=True."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class notify:
    """Notifications through the platform's notification app: notify.send(...)."""
    Notification = korvantacore.wire_base.Notification
    @staticmethod
    def send(recipients: list[str] | str | None = None, title: str | None = None, body: str | None = None, preheader: str | None = None, level: str | None = None, category: str | None = None, urgency: str | None = None, send_plain_text: bool | None = None, ignore_template: bool | None = None, additional_params: dict[Any, Any] | None = None, exc_info: bool | None = None, raise_on_error: bool = False, region: Region | None = None, token: str | None = None) -> str | None:
        """Sends a notification (your own address when no recipient is given; with exc_info=True, a report of the exception being handled) and returns the access token used, for the next call. Failures are logged, and raised only with raise_on_error=True."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
