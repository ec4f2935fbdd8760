import os
import shutil
from pathlib import Path

import pytest

from fakes.build_service import BuildService
from log_capture import collect_logs


@pytest.fixture
def ib():
    import korvantacore.image_builder as ib

    return ib


@pytest.fixture
def helper(ib, monkeypatch):
    """ContainerHelper with fresh build state and a short wait for the log reader."""
    h = ib.ContainerHelper
    monkeypatch.setattr(h, "building", False)
    monkeypatch.setattr(h, "stop_tailing", False)
    monkeypatch.setattr(h, "build_error_msg", "")
    monkeypatch.setattr(ib, "_TAIL_GRACE_SEC", 0.05)
    return h


@pytest.fixture
def build_dir(ib):
    """The worker's build folder with a Dockerfile; only what the test created is removed."""
    core = ib.CoreDef
    folder = Path(core.CONTAINER_BUILDER_DIR)
    created = None
    for p in reversed([folder, *folder.parents]):
        if not p.exists():
            created = p
            break
    preexisting = set(os.listdir(folder)) if folder.exists() else set()
    folder.mkdir(parents=True, exist_ok=True)
    Path(core.CONTAINER_BUILDER_DOCKER_FILE_PATH).write_text("FROM scratch\n")
    yield folder
    if created is not None:
        shutil.rmtree(created, ignore_errors=True)
    else:
        for name in set(os.listdir(folder)) - preexisting:
            p = folder / name
            shutil.rmtree(p) if p.is_dir() else p.unlink()


@pytest.fixture
def service(ib, build_dir):
    with BuildService(ib.CoreDef.CONTAINER_BUILDER_LOG_FILE_PATH, port=ib.CoreDef.CONTAINER_BUILDER_PORT) as svc:
        yield svc


@pytest.fixture
def logs():
    with collect_logs("korvanta.core.containers") as handler:
        yield handler
