"""A worker's notebook, code editor and workspace, with the tunnel classes' address probe scripted."""
import pytest

from korvantacore.pod_control import Worker

TERMINATED = "^This worker is terminated. Please create a new worker.$"


@pytest.fixture
def w(pod, tunnels, browser):
    return pod()


def test_notebook(w, tunnels, browser, logs):
    url = f"http://{w._node.dns_address}/wn/{w.instance_id}/jupyter/?token=tok-1"
    assert w.open_notebook(get_url_only=True) == url
    assert browser == []
    assert w.open_notebook(False) == url
    assert browser == [((), {"url": url, "print_url": False})]
    assert tunnels.starts == [("jupyter_lab", True, False, True), ("jupyter_lab", False, False, True)]
    assert tunnels.tests == [f"http://{w._node.dns_address}/wn/{w.instance_id}/jupyter/"] * 2
    assert logs.messages("INFO", "korvanta.core.worker")[0] == (
        f"Preparing notebook server on {w.name} (instance_id: {w.instance_id}).")


def test_vscode(w, tunnels, browser, logs):
    url = f"http://vscode-wn-{w.instance_id}.{w._node.dns_address}/"
    assert w.open_vscode(get_url_only=True) == (url, "tok-1")
    assert browser == []
    assert w.open_vscode() == (url, "tok-1")
    assert browser == [((url,), {})]
    assert tunnels.starts[0][0] == "vscode"
    assert logs.messages("INFO", "korvanta.core.worker")[0] == f"Preparing VS Code on {w.name}."


@pytest.mark.parametrize("options", [{}, None, {"password": "x"}])
def test_no_token_in_the_start_reply(w, tunnels, browser, options):
    tunnels.options = options
    with pytest.raises(SystemError, match="^Could not receive a token for Notebook$"):
        w.open_notebook()
    with pytest.raises(SystemError, match="^Could not receive a token for VS Code$"):
        w.open_vscode()
    assert browser == []


def test_notebook_address_without_token_placeholder(w, tunnels, monkeypatch):
    from korvantacore.port_bridge import TCPTunnel

    monkeypatch.setattr(TCPTunnel, "generate_ext_svc_url", staticmethod(lambda **kw: "http://x/"))
    with pytest.raises(AssertionError, match="^No token found in generated notebook url$"):
        w.open_notebook(get_url_only=True)


@pytest.mark.parametrize("answers, attempts, opened", [([True], 1, True), ([False, False, True], 3, True)])
def test_workspace(w, tunnels, browser, clock, logs, answers, attempts, opened):
    tunnels.answers = list(answers)
    url = f"http://wsp-{w.instance_id}.{w._node.dns_address}/"
    assert w.open_workspace() == url
    assert tunnels.tests == [url] * attempts and clock.sleeps == [1] * (attempts - 1)
    assert browser == [((url,), {})]
    waiting = [m for m in logs.messages("INFO") if m.startswith("Waiting for ")]
    assert waiting == ([f"Waiting for {w.name} to be responsive: {url}"] if attempts > 1 else [])
    assert tunnels.starts == []


def test_workspace_that_never_answers(w, tunnels, browser, clock, logs):
    tunnels.answer = False
    url = w.open_workspace()
    assert len(tunnels.tests) == 60 and clock.sleeps == [1] * 60
    assert browser == []
    assert len([m for m in logs.messages("INFO") if m.startswith("Waiting for ")]) == 1
    assert logs.messages("ERROR") == [f"Timed out waiting for {w.name} to be responsive."]
    tunnels.answer = True
    assert w.open_workspace(get_url_only=True) == url and browser == []


def test_terminated_worker_opens_nothing(w, tunnels, browser, logs):
    w._Worker__terminated = True
    with pytest.raises(ConnectionError, match=TERMINATED):
        w.open_notebook()
    with pytest.raises(ConnectionError, match=TERMINATED):
        w.open_vscode()
    with pytest.raises(ConnectionError, match="^This workspace is terminated. Please create a new workspace.$"):
        w.open_workspace()
    assert logs.records == [] and tunnels.starts == [] and tunnels.tests == []
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        Worker(None).open_notebook()


def test_workspace_credentials(w, api, console):
    api.workspace_credentials[w.instance_id] = {"username": "ann", "password": "pw"}
    assert tuple(w.get_workspace_credentials()) == ("ann", "pw")
    before = len(console.requests)
    w._node.instance_id = ""
    with pytest.raises(AssertionError, match="^Could not locate instance_id$"):
        w.get_workspace_credentials()
    assert len(console.requests) == before
