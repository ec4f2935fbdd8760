"""Waiting for what a fake (or any server) records, and a switch that makes
the fakes late.

A client call that does not wait for a reply (a stream closed without an
answer, a request a background thread sends, a call cut off by its own time
limit) returns before the server has handled it. A test reads the server's
recordings only once the event it checks has happened:

    wait_until(lambda: len(host.requests) == 2, what="the second upload request")

``wait_until`` raises ``TimeoutError`` naming `what` when the event does not
come within `timeout` seconds (``WAIT``: generous, as CI machines are slow and
busy; a passing test never waits that long).

``FAKES_LAG=<seconds>`` in the environment makes every fake handle each
request or message that much later (``lag()`` in their handlers, before
anything is recorded). A run of the suite with it, e.g. ``FAKES_LAG=0.02``,
shows the tests that read a fake's recordings before the fake has handled the
call.

``FAKES_STORE_LAG=<seconds>`` makes every fake worker store what an upload
stream carries that much late (``store_lag()``; a worker's own ``store_lag``
setting overrides it): the first part of each stream is written that long
after it arrived, the later ones after it, while the stream goes on and ends
without waiting. A run with it, e.g. ``FAKES_STORE_LAG=0.4``, shows the
callers that use uploaded files before the worker has stored them.
"""
from __future__ import annotations

import os
import threading
import time
from typing import Callable

WAIT = 30.0

_LAG = float(os.environ.get("FAKES_LAG") or 0)
_STORE_LAG = float(os.environ.get("FAKES_STORE_LAG") or 0)
_POLL = 0.01


def wait_until(predicate: Callable[[], object], timeout: float = WAIT, what: str = "the awaited event") -> None:
    """Returns once `predicate()` is true; TimeoutError naming `what` after `timeout` seconds."""
    end = time.monotonic() + timeout
    pause = threading.Event()
    while not predicate():
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"{what} did not arrive within {timeout:g} s")
        pause.wait(min(_POLL, left))


def lag() -> None:
    """The handling delay FAKES_LAG asks for (none by default)."""
    if _LAG:
        time.sleep(_LAG)


def store_lag() -> float:
    """The storing delay FAKES_STORE_LAG asks for (none by default)."""
    return _STORE_LAG
