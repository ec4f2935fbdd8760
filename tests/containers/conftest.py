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
def build_dir(ib, monkeypatch, tmp_path):
    """A build folder with a Dockerfile, at a place of the test's own.

    CoreDef's build places are pointed at it (the operations read them at each
    call), so that test runs on one machine never share a folder or a port.
    """
    folder = tmp_path / "build"
    folder.mkdir()
    core = ib.CoreDef
    for name, path in [("CONTAINER_BUILDER_DIR", folder), ("CONTAINER_BUILDER_DOCKER_FILE_PATH", folder / "Dockerfile"),
                       ("CONTAINER_BUILDER_LOG_FILE_PATH", folder / "build.log"),
                       ("CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH", folder / ".docker" / "config.json")]:
        monkeypatch.setattr(core, name, str(path))
    (folder / "Dockerfile").write_text("FROM scratch\n")
    return folder


@pytest.fixture
def service(ib, build_dir, monkeypatch):
    with BuildService(ib.CoreDef.CONTAINER_BUILDER_LOG_FILE_PATH, port=0) as svc:
        monkeypatch.setattr(ib.CoreDef, "CONTAINER_BUILDER_INTERNAL_ADDR", f"http://localhost:{svc.port}")
        yield svc


@pytest.fixture
def logs():
    with collect_logs("korvanta.core.containers") as handler:
        yield handler
