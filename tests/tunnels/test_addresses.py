"""Browser addresses of a worker's services."""
from types import SimpleNamespace

import pytest

from korvantacore.port_bridge import TCPTunnel

I, D = "a1b2", "region.example.com"


def node(port=443):
    return SimpleNamespace(port=port, instance_id=I, dns_address=D)


@pytest.mark.parametrize("svc, port, suffix, token, expected", [
    ("jupyter_lab", 443, "/lab", True, f"https://{D}/wn/{I}/jupyter/lab?token={{token}}"),
    ("jupyter_lab", 443, "lab", True, f"https://{D}/wn/{I}/jupyter/lab?token={{token}}"),
    ("jupyter_lab", 80, "//lab", False, f"http://{D}/wn/{I}/jupyter//lab"),
    ("jupyter_lab", 8443, "lab?x=1", True, f"http://{D}/wn/{I}/jupyter/lab?x=1&token={{token}}"),
    ("jupyter", 443, "", True, f"https://{D}/wn/{I}/jupyter/?token={{token}}"),
    ("JupyterLab", 443, "", True, f"https://{D}/wn/{I}/jupyter/"),
    ("vscode", 443, "", True, f"https://vscode-wn-{I}.{D}/"),
    ("sparkui", 443, "", False, f"https://sparkui-wn-{I}.{D}/"),
    ("daskui", 80, "status", False, f"http://daskui-wn-{I}.{D}/status"),
    ("streamlit", 443, "", False, f"https://streamlit-wn-{I}.{D}/"),
    ("mlflow", 443, "", False, f"https://mlflow-wn-{I}.{D}/"),
    ("workspace-x", 443, "", True, f"https://wsp-{I}.{D}/"),
    ("Spark", 443, "", False, f"https://{D}/wn/{I}//"),
])
def test_addresses(svc, port, suffix, token, expected):
    assert TCPTunnel.generate_ext_svc_url(svc, node(port), url_suffix=suffix, token_auth_required=token) == expected


@pytest.mark.parametrize("svc", ["Dashboard", "Dask"])
def test_service_without_segment(svc):
    with pytest.raises(NotImplementedError, match=f"^{svc.lower()} not implemented$"):
        TCPTunnel.generate_ext_svc_url(svc, node())
    with pytest.raises(NotImplementedError, match=f"^{svc.lower()} not implemented$"):
        TCPTunnel.get_k8s_ext_service_suffix(svc)


@pytest.mark.parametrize("svc, segment", [("MyJupyter", "jupyter"), ("mlflow-x", ""), ("VSCode", "")])
def test_segments(svc, segment):
    assert TCPTunnel.get_k8s_ext_service_suffix(svc) == segment


@pytest.mark.parametrize("call, name", [
    (lambda: TCPTunnel.generate_ext_svc_url(None, node()), "svc_name"),
    (lambda: TCPTunnel.generate_ext_svc_url("vscode", node(), url_suffix=None), "url_suffix"),
    (lambda: TCPTunnel.get_k8s_ext_service_suffix(1), "svc_name"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=name):
        call()
