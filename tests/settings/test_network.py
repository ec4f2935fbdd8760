import logging
import os

import pytest

PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy")


@pytest.fixture
def proxy(make_core):
    """proxy(host, port="", user="", pwd="", ssh=""): settings with these network keys."""

    def make(host, port="", user="", pwd="", ssh=""):
        lines = [f"{k} = {v}" for k, v in (("proxy_host", host), ("proxy_port", port), ("proxy_user", user),
                                            ("proxy_pwd", pwd), ("proxy_custom_ssh", ssh))]
        return make_core(user="[network]\n" + "\n".join(lines) + "\n")

    return make


@pytest.fixture
def proxy_env(monkeypatch):
    for var in PROXY_VARS:
        monkeypatch.setenv(var, "before")
    return lambda: {v: os.environ.get(v) for v in PROXY_VARS}


@pytest.mark.parametrize(
    "host, port, user, pwd, enabled, urls",
    [
        ("", "1", "", "", False, (None, None)),
        ("a", "1", "", "", False, (None, None)),
        ("ab", "1", "", "", False, ("http://ab:1", "https://ab:1")),
        ("http://proxy.corp", "3128", "", "", True, ("http://proxy.corp:3128", "https://proxy.corp:3128")),
        ("https://proxy.corp", "3128", "", "", True, ("http://proxy.corp:3128", "https://proxy.corp:3128")),
        ("10.0.0.1", "8080", "", "", True, ("http://10.0.0.1:8080", "http://10.0.0.1:8080")),
        ("http://", "1", "", "", True, (None, None)),
        ("proxy.corp", "3128", "u", "pw", True, ("http://proxy.corp:3128", "https://proxy.corp:3128")),
        ("proxy.corp", "3128", "bob", "secret", True,
         ("http://bob:secret@proxy.corp:3128", "https://bob:secret@proxy.corp:3128")),
        ("proxy.corp", "3128", "bob@corp", "p@ss:w/rd", True,
         ("http://bob%40corp:p%40ss%3Aw%2Frd@proxy.corp:3128", "https://bob%40corp:p%40ss%3Aw%2Frd@proxy.corp:3128")),
    ],
)
def test_proxy_urls(proxy, core_log, host, port, user, pwd, enabled, urls):
    conf = proxy(host, port, user, pwd)
    assert conf.proxy_enabled is enabled
    assert conf.get_proxy_conf_tuple() == urls
    mapping, verify = conf.get_requests_proxy_settings()
    assert verify is True
    assert mapping == ({"http": urls[0], "https": urls[1]} if enabled else None)
    assert [r for r in core_log if r.levelno >= logging.WARNING] == []


def test_user_without_password_is_ignored(proxy, core_log):
    conf = proxy("proxy.corp", "3128", "bob", "x")
    assert conf.get_proxy_conf_tuple() == ("http://proxy.corp:3128", "https://proxy.corp:3128")
    assert {r.getMessage() for r in core_log if r.levelname == "WARNING"} == {
        "Proxy user defined without password. User will be ignored"}


def test_missing_port(proxy, core_log):
    conf = proxy("proxy.corp", "", "bob", "hunter22")
    assert conf.get_proxy_conf_tuple() == (None, None)
    assert conf.get_requests_proxy_settings() == ({"http": None, "https": None}, True)
    assert conf.get_proxy_conf_for_ssh() is None
    errors = [r for r in core_log if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not get proxy info"] * 3
    assert str(errors[0].exc_info[1]) == (
        "No proxy port defined. Please update in settings or enter using core.conf file")
    formatter = logging.Formatter()
    assert not any("hunter22" in formatter.format(r) for r in core_log), "no credential is logged"


@pytest.mark.parametrize(
    "host, port, user, pwd, ssh, expected",
    [
        ("proxy.corp", "3128", "", "", "", '-o "ProxyCommand=nc -X connect -x proxy.corp:3128 %h %p"'),
        ("https://proxy.corp", "3128", "bob", "p@ss", "",
         '-o "ProxyCommand=nc -X connect -x bob:p%40ss@proxy.corp:3128 %h %p"'),
        ("", "", "", "", "-o ProxyJump=jump", "-o ProxyJump=jump"),
        ("", "1", "", "", "", None),
        ("http://", "1", "", "", "", None),
    ],
)
def test_ssh_proxy_text(proxy, host, port, user, pwd, ssh, expected):
    assert proxy(host, port, user, pwd, ssh).get_proxy_conf_for_ssh() == expected


def test_apply_proxy_settings(proxy, proxy_env):
    conf = proxy("", "")
    conf.apply_proxy_settings()
    assert set(proxy_env().values()) == {"before"}
    os.environ.pop("http_proxy")
    conf.apply_proxy_settings(True)
    assert set(proxy_env().values()) == {None}
    conf = proxy("ab", "1", "bob", "p:w")
    assert conf.proxy_enabled is False
    conf.apply_proxy_settings()
    assert proxy_env() == {"HTTP_PROXY": "http://bob:p%3Aw@ab:1", "http_proxy": "http://bob:p%3Aw@ab:1",
                           "HTTPS_PROXY": "https://bob:p%3Aw@ab:1", "https_proxy": "https://bob:p%3Aw@ab:1"}


def test_host_setter(proxy, saved, monkeypatch):
    conf = proxy("", "3128")
    assert conf.proxy_enabled is False
    conf.network__proxy_host = "proxy.corp"
    assert conf.proxy_enabled is True and saved()["network"]["proxy_host"] == "proxy.corp"
    saves = []
    monkeypatch.setattr(type(conf), "_save", lambda self: saves.append(1))
    conf._proxy_enabled = "kept"
    conf.network__proxy_host = "proxy.corp"
    assert saves == [] and conf._proxy_enabled == "kept"
    conf.network__proxy_host = ""
    assert saves == [1] and conf.proxy_enabled is False
    with pytest.raises(TypeError, match="'value'"):
        conf.network__proxy_host = None


@pytest.mark.parametrize("prop", ["network__proxy_port", "network__proxy_user", "network__proxy_pwd",
                                  "network__proxy_custom_ssh", "network__aws_custom_vpc"])
def test_text_setters(make_core, saved, prop):
    conf = make_core(user="[cloud]\nupload_chunk_mb = 8\n")
    setattr(conf, prop, "v1")
    assert getattr(conf, prop) == "v1"
    assert saved()["network"][prop.split("__")[1]] == "v1"
    with pytest.raises(TypeError, match="'value'"):
        setattr(conf, prop, 1)


@pytest.mark.parametrize("prop", ["network__bypass_ssl_verification", "network__trust_local_certificates"])
def test_flags(make_core, saved, prop, monkeypatch):
    conf = make_core()
    assert getattr(conf, prop) is False
    setattr(conf, prop, True)
    assert getattr(conf, prop) is True and saved()["network"][prop.split("__")[1]] == "True"
    saves = []
    monkeypatch.setattr(type(conf), "_save", lambda self: saves.append(1))
    setattr(conf, prop, 1)
    assert saves == []


def test_bypass_turns_verification_off(make_core, monkeypatch):
    conf = make_core(user="[network]\nbypass_ssl_verification = true\n")
    assert conf.get_requests_proxy_settings() == (None, False)

    def broken(self, *args):
        raise RuntimeError("store gone")

    monkeypatch.setattr(type(conf), "_get", broken)
    assert conf.get_requests_proxy_settings() == (None, True)
    assert conf.network__proxy_host is None and conf.network__trust_local_certificates is False


def test_construction_leaves_the_environment(run_py):
    code = """
    import os
    before = dict(os.environ)
    import korvantacore.base_settings
    print(dict(os.environ) == before)
    """
    r = run_py(code, files={".korvanta/core.conf": "[network]\nproxy_host = p.corp\nproxy_port = 1\n"})
    assert r.out.strip().splitlines()[-1] == "True", r.err


def test_percent_sign_in_a_password(make_core, saved):
    conf = make_core(user="[network]\nproxy_host = proxy.corp\nproxy_port = 1\nproxy_user = bob\n")
    conf.network__proxy_pwd = "50%off%(x)s"
    assert saved()["network"]["proxy_pwd"] == "50%off%(x)s"
    assert make_core().network__proxy_pwd == "50%off%(x)s"
    assert conf.get_proxy_conf_tuple()[0] == "http://bob:50%25off%25%28x%29s@proxy.corp:1"
