"""The runtime context read from the environment, each case in a fresh interpreter."""
import base64
import json
from typing import NamedTuple, Optional

import pytest


class Err(NamedTuple):
    """An expected error: its kind and, when given, its exact text."""

    kind: str
    text: Optional[str] = None


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def b64json(value) -> str:
    return b64(json.dumps(value))


def _matches(result, expected) -> bool:
    status, value = result
    if isinstance(expected, Err):
        return status == expected.kind and (expected.text is None or value == expected.text)
    return status == "ok" and value == expected


def check(probe, env: dict, expected, setup: str = ""):
    """Evaluate each expression in order (a dict, or a list of pairs when one repeats)."""
    steps = list(expected.items()) if isinstance(expected, dict) else list(expected)
    got = probe(env, [e for e, _ in steps], setup=setup)
    wrong = [(i, e, r) for i, ((e, want), r) in enumerate(zip(steps, got.results)) if not _matches(r, want)]
    assert not wrong, wrong
    return got


K8S = {"KUBERNETES_SERVICE_HOST": ""}


# ---------------------------------------------------------------- kinds of process

PROCESS_KINDS = {
    "user machine, nothing set": (
        {},
        {
            "ctx.is_k8s": False,
            "ctx.is_stateless": False,
            "ctx.k8s_host_list": [],
            "ctx.refresh_token": None,
            "ctx.url_prefix": "/",
            "ctx.default_k8s_host_url": None,
            "ctx.is_local_k8s": False,
            "ctx.internal_k8s_url": "http://kvt-svc-console.kvt-ns.svc.cluster.local:8000",
            "ctx.k8s_namespace": "kvt-ns",
            "ctx.primary_network_protocol": "https",
            "ctx.jwt_issuer": "",
            "[ctx.user_provided_url, ctx.user_provided_token, ctx.api_token]": [None, None, None],
            "[ctx.is_worker, ctx.running_on_apphost, ctx.running_on_modelhost]": [False, False, False],
            "[ctx.worker_name, ctx.container_image]": ["", ""],
            "[ctx.apphost_app_name, ctx.apphost_app_version, ctx.apphost_app_prefix]": ["", "", ""],
            "[ctx.apphost_app_id, ctx.user_id, ctx.creation_time, ctx.git_configs]": [None, None, None, None],
            "[ctx.distributed_worker, ctx.auto_distributed_worker]": [False, False],
            "[ctx.job_id, ctx.job_rank, ctx.gpu_count]": [None, None, 0],
            "ctx._distributed_conf_dict": None,
        },
    ),
    "user machine with hosts and API token": (
        {"KVT_K8S_HOSTS": "localhost:8443", "KVT_API_TOKEN": " rt "},
        {
            "ctx.is_k8s": False,
            "ctx.k8s_host_list": ["localhost:8443"],
            "ctx.url_prefix": "/",
            "ctx.default_k8s_host_url": None,
            "ctx.is_local_k8s": False,
            "ctx.refresh_token": " rt ",
            "ctx.api_token": " rt ",
        },
    ),
    "worker": (
        {
            **K8S,
            "K8S_WORKER_NODE_INSTANCE_ID": "wn-7",
            "KVT_K8S_HOSTS": "a.example.com,b.example.com",
            "KVT_NAMESPACE": "team-ns",
            "KVT_WORKER_NAME": "w1",
            "KVT_CONTAINER_IMAGE": "img:1",
        },
        {
            "ctx.is_k8s": True,
            "ctx.is_worker": True,
            "ctx.k8s_worker_node_instance_id": "wn-7",
            "ctx.url_prefix": "/wn/wn-7/",
            "ctx.default_k8s_host_url": "https://a.example.com",
            "ctx.is_local_k8s": False,
            "ctx.internal_k8s_url": "http://kvt-svc-console.team-ns.svc.cluster.local:8000",
            "[ctx.worker_name, ctx.container_image]": ["w1", "img:1"],
            "ctx.running_on_apphost": False,
        },
    ),
    "worker with an empty instance id and no hosts": (
        {**K8S, "K8S_WORKER_NODE_INSTANCE_ID": ""},
        {
            "ctx.is_worker": True,
            "ctx.k8s_worker_node_instance_id": "",
            "ctx.url_prefix": "/wn//",
            "ctx.default_k8s_host_url": Err("IndexError"),
            "ctx.is_local_k8s": False,
        },
    ),
    "pod of the local test cluster without a worker id": (
        {**K8S, "KVT_K8S_HOSTS": "LocalHost:8443, console.example.com", "KVT_PRIMARY_PROTOCOL": ""},
        {
            "ctx.url_prefix": Err("AssertionError", ""),
            "ctx.is_worker": False,
            "ctx.is_local_k8s": True,
            "ctx.default_k8s_host_url": "://localhost:8443",
        },
    ),
    "app host": (
        {**K8S, "KVT_APP_ID": " 42 ", "KVT_APP_NAME": "Shop", "KVT_APP_VERSION": "v2", "KVT_APP_PREFIX": "/a/shop"},
        {
            "ctx.running_on_apphost": True,
            "ctx.apphost_app_id": 42,
            "[ctx.apphost_app_name, ctx.apphost_app_version, ctx.apphost_app_prefix]": ["Shop", "v2", "/a/shop"],
            "[ctx.running_on_modelhost, ctx.is_worker]": [False, False],
        },
    ),
    "app host with an empty app id": (
        {**K8S, "KVT_APP_ID": ""},
        {"ctx.running_on_apphost": True, "ctx.apphost_app_id": Err("ValueError")},
    ),
    "model host": (
        {**K8S, "KVT_MODEL_DEPLOYMENT_KEY": ""},
        {"ctx.running_on_modelhost": True, "ctx.running_on_apphost": False},
    ),
    "distributed-job member": (
        {
            **K8S,
            "K8S_WORKER_NODE_INSTANCE_ID": "wn-1",
            "KVT_DISTRIBUTED_CONF": b64json({"auto_distributed": True, "executors": [1, 2]}),
            "KVT_JOB_ID": "",
            "KVT_JOB_RANK": "3",
            "KVT_GPU_COUNT": " 2 ",
        },
        {
            "ctx.distributed_conf_dict": {"auto_distributed": True, "executors": [1, 2]},
            "ctx.distributed_worker": True,
            "ctx.auto_distributed_worker": True,
            "[ctx.job_id, ctx.job_rank, ctx.gpu_count]": ["", 3, 2],
        },
    ),
    "stateless client": ({"KVT_CORE_STATELESS": "TRUE"}, {"ctx.is_stateless": True, "ctx.is_k8s": False}),
    "credentials present but empty": (
        {"KVT_URL": "", "KVT_TOKEN": "", "KVT_API_TOKEN": "", "KVT_NAMESPACE": "", "KVT_JWT_ISSUER": "https://i"},
        {
            "[ctx.user_provided_url, ctx.user_provided_token, ctx.api_token]": ["", "", ""],
            "ctx.refresh_token": "",
            "ctx.k8s_namespace": "",
            "ctx.internal_k8s_url": "http://kvt-svc-console..svc.cluster.local:8000",
            "ctx.jwt_issuer": "https://i",
        },
    ),
}


@pytest.mark.parametrize("env, expected", PROCESS_KINDS.values(), ids=PROCESS_KINDS.keys())
def test_process_kinds(probe, env, expected):
    check(probe, env, expected)


@pytest.mark.parametrize(
    "value, stateless",
    [("TRUE", True), ("True", True), ("true", True), ("true ", False), ("1", False), ("yes", False), ("", False)],
)
def test_stateless_needs_the_exact_word(probe, value, stateless):
    check(probe, {"KVT_CORE_STATELESS": value}, {"ctx.is_stateless": stateless})


@pytest.mark.parametrize(
    "value, hosts",
    [
        (" Console.EXAMPLE.com ,, ", ["console.example.com"]),
        ("", []),
        (" , ,,", []),
        ("a.example.com,a.example.com", ["a.example.com", "a.example.com"]),
        ("\tA.example.com\n,b.example.com", ["a.example.com", "b.example.com"]),
        ("a.example.com;b.example.com c", ["a.example.com;b.example.com c"]),
    ],
)
def test_host_list_splits_at_commas_only(probe, value, hosts):
    check(probe, {"KVT_K8S_HOSTS": value}, {"ctx.k8s_host_list": hosts, "ctx.is_k8s": False})


def test_fields_are_fixed_at_load_while_accessors_read_live(probe):
    check(
        probe,
        {"KVT_K8S_HOSTS": "a.example.com", "KVT_API_TOKEN": "first"},
        {
            "setenv('KVT_K8S_HOSTS', 'b.example.com')": None,
            "setenv('KVT_API_TOKEN', 'second')": None,
            "setenv('KVT_CORE_STATELESS', 'true')": None,
            "setenv('KUBERNETES_SERVICE_HOST', '')": None,
            "setenv('KVT_NAMESPACE', 'later')": None,
            "[ctx.k8s_host_list, ctx.refresh_token, ctx.is_stateless, ctx.is_k8s]": [
                ["a.example.com"],
                "first",
                False,
                False,
            ],
            "[ctx.api_token, ctx.k8s_namespace]": ["second", "later"],
            "ctx.internal_k8s_url": "http://kvt-svc-console.later.svc.cluster.local:8000",
            # A context built now sees the new environment.
            "CoreContext().k8s_host_list": ["b.example.com"],
        },
    )


# ---------------------------------------------------------------- user name and e-mail

USERS = {
    "user name given": ({"KVT_USERNAME": "Bob", "KVT_USER_EMAIL": "ann@example.com"}, "Bob", "ann@example.com", ""),
    "empty user name falls back to the e-mail": (
        {"KVT_USERNAME": "", "KVT_USER_EMAIL": "ann.lee@example.com"},
        "ann.lee",
        "ann.lee@example.com",
        "",
    ),
    "e-mail with two @": ({"KVT_USER_EMAIL": "a@b@example.com"}, "a", "a@b@example.com", ""),
    "e-mail starting with @": ({"KVT_USER_EMAIL": "@example.com"}, "", "@example.com", ""),
    "neither": (
        {},
        "korvanta_ai",
        Err("AssertionError", "No user_email found in KVT_USER_EMAIL env variable"),
        "Could not get username. No user_email found in KVT_USER_EMAIL env variable",
    ),
    "empty e-mail": (
        {"KVT_USER_EMAIL": ""},
        "korvanta_ai",
        Err("AssertionError", "No user_email found in KVT_USER_EMAIL env variable"),
        "Could not get username. No user_email found in KVT_USER_EMAIL env variable",
    ),
    "e-mail without @": (
        {"KVT_USER_EMAIL": "nobody"},
        "korvanta_ai",
        Err("AssertionError", "Wrong user_email nobody"),
        "Could not get username. Wrong user_email nobody",
    ),
}


@pytest.mark.parametrize("env, username, email, err_line", USERS.values(), ids=USERS.keys())
def test_user_name_and_email(probe, env, username, email, err_line):
    got = check(probe, env, {"ctx.username": username, "ctx.user_email": email})
    assert got.err.strip() == err_line
    assert got.out == ""


@pytest.mark.parametrize("value, expected", [("", None), (" 7 ", 7), ("-3", -3), ("abc", Err("ValueError"))])
def test_user_id(probe, value, expected):
    check(probe, {"KVT_USER_ID": value}, {"ctx.user_id": expected})


# ---------------------------------------------------------------- creation time, git settings, EC2 marker


@pytest.mark.parametrize(
    "value, expected, line",
    [
        ("2024-05-01 13:45:00", "datetime.datetime(2024, 5, 1, 13, 45)", ""),
        ("", None, ""),
        (
            "2024-05-01T13:45:00",
            None,
            "ERROR: could not parse creation time 2024-05-01T13:45:00 Error: "
            "time data '2024-05-01T13:45:00' does not match format '%Y-%m-%d %H:%M:%S'",
        ),
        ("2024-05-01", None, "ERROR: could not parse creation time 2024-05-01 Error: "),
    ],
)
def test_creation_time(probe, value, expected, line):
    got = check(probe, {"KVT_CREATION_TIME": value}, {"ctx.creation_time": expected})
    assert got.out.startswith(line) and bool(got.out) == bool(line)


@pytest.mark.parametrize(
    "value, expected",
    [
        (b64("[]"), []),
        (b64("null"), None),
        ("", None),
        (b64json([{"name": "origin", "url": "https://git.example.com/r.git"}]),
         [{"name": "origin", "url": "https://git.example.com/r.git"}]),
        (b64("{}"), Err("TypeError")),
        (b64('"text"'), Err("TypeError")),
        ("not base64!", Err("Error")),  # binascii.Error, a ValueError
        (b64("[1,"), Err("JSONDecodeError")),
    ],
)
def test_git_configs(probe, value, expected):
    check(probe, {"KVT_GIT_CONFIGS": value}, {"ctx.git_configs": expected})


def test_ec2_marker_file_or_folder(tmp_path):
    from korvantacore.base_runtime import CoreContext

    ctx = CoreContext()
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_text("")
    seen = []
    for name in ("folder", "file", "missing"):
        ctx._ec2_ami_marker = str(tmp_path / name)
        seen.append(ctx.is_ec2_ami)
    assert seen == [True, True, False]


# ---------------------------------------------------------------- CA bundle


def test_certificates_location(probe, tmp_path):
    bundle = tmp_path / "kvt-ca-bundle.crt"
    bundle.write_text("")
    setup = "import certifi\nfrom korvantacore.base_terms import CoreDef"
    check(
        probe,
        {},
        [
            ("CoreDef.K8S_CERTIFICATES_LOCATION", "/etc/ssl/certs/kvt-ca-bundle.crt"),
            (f"setattr(CoreDef, 'K8S_CERTIFICATES_LOCATION', {str(bundle)!r})", None),
            ("ctx.certificates_location == certifi.where()", True),  # not on Kubernetes
            ("setattr(ctx, 'is_k8s', True)", None),
            ("ctx.certificates_location", str(bundle)),
            (f"setattr(CoreDef, 'K8S_CERTIFICATES_LOCATION', {str(bundle) + '.missing'!r})", None),
            ("ctx.certificates_location == certifi.where()", True),
        ],
        setup=setup,
    )


# ---------------------------------------------------------------- token-verifying key

PEM = "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkq\n-----END PUBLIC KEY-----\n"
WRAPPED = "\n".join(b64(PEM)[i : i + 20] for i in range(0, len(b64(PEM)), 20)) + "\n"


_KEY_SETUP = f"import base64\nb64 = lambda t: base64.b64encode(t.encode()).decode()\nPEM = {PEM!r}"
_KEY_MISSING = Err("SystemError", "KVT_JWT_PUBLIC_KEY os env key not defined")


@pytest.mark.parametrize(
    "env, steps",
    [
        pytest.param(
            {"KVT_JWT_PUBLIC_KEY": WRAPPED},
            [
                ("ctx.jwt_public_key", PEM),
                ("setenv('KVT_JWT_PUBLIC_KEY', b64('other'))", None),
                ("ctx.jwt_public_key", PEM),
            ],
            id="wrapped over lines, then kept",
        ),
        pytest.param(
            {},
            [
                ("ctx.jwt_public_key", _KEY_MISSING),
                ("setenv('KVT_JWT_PUBLIC_KEY', b64(PEM))", None),
                ("ctx.jwt_public_key", PEM),
            ],
            id="absent, then set",
        ),
        pytest.param(
            {"KVT_JWT_PUBLIC_KEY": ""},
            [
                ("ctx.jwt_public_key", ""),
                ("ctx._jwt_public_key", ""),
                ("setenv('KVT_JWT_PUBLIC_KEY', b64(PEM))", None),
                ("ctx.jwt_public_key", ""),
            ],
            id="empty gives the empty text, then kept",
        ),
        pytest.param(
            {"KVT_JWT_PUBLIC_KEY": " \n "},
            [("ctx.jwt_public_key", "")],
            id="white space decodes to the empty text",
        ),
        pytest.param(
            {"KVT_JWT_PUBLIC_KEY": "abc"},
            [
                ("ctx.jwt_public_key", Err("Error")),  # incomplete group: binascii.Error
                ("setenv('KVT_JWT_PUBLIC_KEY', 'QUJD\u00e9')", None),
                ("ctx.jwt_public_key", Err("ValueError")),
                ("setenv('KVT_JWT_PUBLIC_KEY', '//79')", None),
                ("ctx.jwt_public_key", Err("UnicodeDecodeError")),
                ("ctx._jwt_public_key", None),
                ("setenv('KVT_JWT_PUBLIC_KEY', b64(PEM))", None),
                ("ctx.jwt_public_key", PEM),
            ],
            id="decoding errors keep nothing",
        ),
    ],
)
def test_jwt_public_key(probe, env, steps):
    check(probe, env, steps, setup=_KEY_SETUP)


# ---------------------------------------------------------------- distributed jobs


@pytest.mark.parametrize(
    "value, auto",
    [(True, True), ("True", True), ("TRUE", True), ("true", True),
     ("yes", False), (1, False), (False, False), (" true", False), (None, False)],
)
def test_auto_distributed(probe, value, auto):
    env = {"KVT_DISTRIBUTED_CONF": b64json({"auto_distributed": value})}
    check(probe, env, {"ctx.auto_distributed_worker": auto, "ctx.distributed_worker": True})


@pytest.mark.parametrize(
    "env, steps",
    [
        pytest.param(
            {"KVT_DISTRIBUTED_CONF": b64json({"a": 1})},
            [
                ("ctx.distributed_conf_dict.update(b=2)", None),
                ("delenv('KVT_DISTRIBUTED_CONF')", None),
                ("ctx.distributed_conf_dict", {"a": 1, "b": 2}),
                ("ctx.distributed_conf_dict is ctx.distributed_conf_dict", True),
            ],
            id="non-empty map kept, changes seen",
        ),
        pytest.param(
            {"KVT_DISTRIBUTED_CONF": b64("{}")},
            [
                ("ctx.distributed_conf_dict", {}),
                ("ctx.distributed_conf_dict is ctx.distributed_conf_dict", False),
                ("[ctx.distributed_worker, ctx.auto_distributed_worker]", [True, False]),
                ("delenv('KVT_DISTRIBUTED_CONF')", None),
                ("ctx.distributed_conf_dict", None),
            ],
            id="empty map decoded anew",
        ),
        pytest.param(
            {"KVT_DISTRIBUTED_CONF": b64("null")},
            [("ctx.distributed_conf_dict", None), ("ctx.distributed_worker", False)],
            id="null",
        ),
        pytest.param(
            {"KVT_DISTRIBUTED_CONF": ""},
            [("ctx.distributed_conf_dict", None), ("ctx._distributed_conf_dict", None)],
            id="empty variable",
        ),
        pytest.param(
            {"KVT_DISTRIBUTED_CONF": b64("[1]")},
            [
                ("ctx.distributed_conf_dict", Err("TypeError")),
                ("ctx.distributed_worker", Err("TypeError")),
                ("ctx._distributed_conf_dict", None),
                (f"setenv('KVT_DISTRIBUTED_CONF', {b64json({'x': 1})!r})", None),
                ("ctx.distributed_conf_dict", {"x": 1}),
            ],
            id="wrong kind is not kept",
        ),
        pytest.param(
            {"KVT_DISTRIBUTED_CONF": "abc"},
            [
                ("ctx.distributed_conf_dict", Err("Error")),
                (f"setenv('KVT_DISTRIBUTED_CONF', {b64('{not json')!r})", None),
                ("ctx.auto_distributed_worker", Err("JSONDecodeError")),
                (f"setenv('KVT_DISTRIBUTED_CONF', {b64json({'auto_distributed': 'True'})!r})", None),
                ("ctx.auto_distributed_worker", True),
            ],
            id="bad text, then corrected",
        ),
    ],
)
def test_distributed_conf_dict(probe, env, steps):
    check(probe, env, steps)


@pytest.mark.parametrize(
    "env, rank, gpus",
    [
        ({}, None, 0),
        ({"KVT_JOB_RANK": "3", "KVT_GPU_COUNT": "2"}, 3, 2),
        ({"KVT_JOB_RANK": "", "KVT_GPU_COUNT": ""}, Err("ValueError"), Err("ValueError")),
        ({"KVT_JOB_RANK": "+0", "KVT_GPU_COUNT": "two"}, 0, Err("ValueError")),
    ],
)
def test_rank_and_gpu_count(probe, env, rank, gpus):
    check(probe, env, {"ctx.job_rank": rank, "ctx.gpu_count": gpus})
