import datetime

import pytest

from korvantacore.fleet_model import (
    AdditionalParams,
    CloudInstanceTypeDef,
    CloudNode,
    CloudRegion,
    K8sCloudNode,
    LocalRegion,
    NodeState,
)

S = NodeState


def node(cls=CloudNode, **kw):
    args = dict(region=LocalRegion(), instance_id="i-1", instance_type_def=None, uuid="u-1", name="w-1",
                dns_address="10.1.2.3")
    if cls is K8sCloudNode:
        args["grant_keeper"] = None
    args.update(kw)
    return cls(**args)


# ---------------------------------------------------------------- node states

STATE_TABLE = [
    ("UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"),
    ("PENDING", "Pending", "Pending", "Pending", "PENDING"),
    ("STARTING", "Starting", "Starting", "Starting", None),
    ("RUNNING", "Running", "Running", "Running", "RUNNING"),
    ("STOPPING", "Stopping", "Stopping", "Stopping", None),
    ("SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"),
    ("STOPPED", "Stopped", "Stopped", "Stopped", None),
    ("TERMINATED", "Terminated", "Terminated", "Terminated", None),
    ("CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", None, "CAPACITY_NOT_AVAILABLE"),
    ("FAILED", "Failed", "Failed", None, "FAILED"),
]


def test_node_state_members():
    assert [(m.name, m.value, m.display_title, m.aws_state, m.k8s_state) for m in S] == STATE_TABLE
    assert all(str(m) == m.value == m and f"{m}" == m.value for m in S)
    assert S.RUNNING == "Running" and S.RUNNING != "RUNNING"
    assert S.__annotations__ == {"display_title": "str", "aws_state": "str | None", "k8s_state": "str | None"}


@pytest.mark.parametrize(
    "lookup, value, member",
    [
        (S, "Provisioning", "CAPACITY_NOT_AVAILABLE"),
        (S, "Shutting-down", "SHUTTING_DOWN"),
        (S.from_value, "Running", "RUNNING"),
        (S.from_value, S.RUNNING, "RUNNING"),
        (S.from_value, "Provisioning", "CAPACITY_NOT_AVAILABLE"),
        (S.from_aws_value, "Shutting-down", "SHUTTING_DOWN"),
        (S.from_aws_value, S.RUNNING, "RUNNING"),
        (S.from_aws_value, None, "CAPACITY_NOT_AVAILABLE"),
        (S.from_k8s_value, "TERMINATING", "SHUTTING_DOWN"),
        (S.from_k8s_value, "CAPACITY_NOT_AVAILABLE", "CAPACITY_NOT_AVAILABLE"),
        (S.from_k8s_value, None, "STARTING"),
    ],
)
def test_node_state_lookups(lookup, value, member):
    assert lookup(value) is S[member]


@pytest.mark.parametrize(
    "lookup, value, message",
    [
        (S.from_value, "running", "state running is not a valid Worker state"),
        (S.from_value, "RUNNING", "state RUNNING is not a valid Worker state"),
        (S.from_value, "Shutting Down", "state Shutting Down is not a valid Worker state"),
        (S.from_value, None, "state None is not a valid Worker state"),
        (S.from_aws_value, "Provisioning", "AWS state Provisioning is not a valid Worker state"),
        (S.from_k8s_value, "STOPPED", "K8s state STOPPED is not a valid Worker state"),
        (S.from_k8s_value, "Running", "K8s state Running is not a valid Worker state"),
        (S.from_k8s_value, S.RUNNING, "K8s state Running is not a valid Worker state"),
        (S.from_k8s_value, 5, "K8s state 5 is not a valid Worker state"),
        (S.from_k8s_value, 2.5, "K8s state 2.5 is not a valid Worker state"),
    ],
)
def test_node_state_lookup_errors(lookup, value, message):
    with pytest.raises(ValueError) as err:
        lookup(value)
    assert str(err.value) == message


def test_enum_lookup_refuses_display_titles_and_k8s_values():
    for value in ("Shutting Down", "RUNNING"):
        with pytest.raises(ValueError):
            S(value)


def test_member_constructor_type_tests():
    new = S.__new_member__
    assert new(S, "Late", "Later").k8s_state is None
    for args, bad in [((1, "d"), "title"), (("t", None), "display_title"), (("t", "d", 3), "aws_state"),
                      (("t", "d", None, b"x"), "k8s_state")]:
        with pytest.raises(TypeError, match=f"'{bad}'"):
            new(S, *args)


# ---------------------------------------------------------------- construction


def test_defaults_of_a_node_made_with_the_required_arguments():
    n = node()
    assert list(vars(n)) == [
        "uuid", "instance_id", "name", "region", "instance_type_def", "dns_address", "state",
        "instance_profile_name", "key_pair_name", "port", "_ready", "system_stat", "version", "process_id_list",
        "instance_config", "additional_params", "service_type", "creation_time", "job_id"]
    assert (n.port, n.state, n.service_type, n.process_id_list) == (443, S.UNKNOWN, "cloud_worker", [])
    assert n.state is S.UNKNOWN
    assert all(getattr(n, f) is None for f in ("instance_profile_name", "key_pair_name", "system_stat", "version",
                                               "instance_config", "additional_params", "creation_time", "job_id"))
    assert n.ready is None and n._ready is None and n.get_ready_description() == "Not Ready"
    assert node(ready=False)._ready is False and node(ready=True).get_ready_description() == "Ready"
    assert node().process_id_list is not n.process_id_list


def test_missing_size_becomes_a_new_empty_aws_size():
    a, b = node(), node()
    assert (a.instance_type_def.cloud, a.instance_type_def.instance_type) == ("AWS", "m5.large")
    assert a.instance_type_def.memory_gb == 0.0 and a.instance_type_def is not b.instance_type_def
    size = CloudInstanceTypeDef.get_empty_k8s()
    assert node(instance_type_def=size).instance_type_def is size


def test_k8s_node_takes_positional_arguments_with_the_token_manager_after_the_address():
    keeper, region = object(), LocalRegion()
    n = K8sCloudNode(region, "i", None, "u", "n", "d", keeper, 8443, S.RUNNING, "p", "k", None, None, "svc",
                     datetime.datetime(2024, 1, 2), "j", True)
    assert (n.grant_keeper, n.port, n.state, n.instance_profile_name, n.key_pair_name, n.service_type, n.job_id,
            n.ready) == (keeper, 8443, S.RUNNING, "p", "k", "svc", "j", True)
    assert list(vars(n))[-1] == "grant_keeper" and n.region is region


@pytest.mark.parametrize("cls", [CloudNode, K8sCloudNode])
@pytest.mark.parametrize(
    "changes, bad",
    [
        ({"instance_id": None}, "instance_id"),
        ({"uuid": 1}, "uuid"),
        ({"name": b"n"}, "name"),
        ({"dns_address": None}, "dns_address"),
        ({"port": True}, "port"),
        ({"port": "443"}, "port"),
        ({"instance_profile_name": 1}, "instance_profile_name"),
        ({"key_pair_name": 1}, "key_pair_name"),
        ({"service_type": None}, "service_type"),
        ({"job_id": 7}, "job_id"),
    ],
)
def test_constructor_refusals(cls, changes, bad):
    with pytest.raises(TypeError, match=f"'{bad}'"):
        node(cls, **changes)


def test_unchecked_arguments_are_kept_as_given():
    n = node(job_id=None, state="Running", region=None, ready="maybe")
    assert (n.job_id, n.state, n.region, n.ready) == (None, "Running", None, "maybe")
    n.ready = 0
    assert n._ready == 0


# ---------------------------------------------------------------- equality, text forms


def test_equality_by_instance_id():
    a = node(uuid="a", name="x", region=LocalRegion())
    b = node(K8sCloudNode, uuid="b", name="y", region=CloudRegion("k8s", "r", "l", "s"))
    assert a == b and not (a != b)
    assert node(instance_id="i-2") != a
    assert node(instance_id="I-1") != a
    for other in ("i-1", None, 1, LocalRegion()):
        assert (a == other) is False
    for n in (a, b):
        with pytest.raises(TypeError):
            {n}


def test_text_forms():
    n = node(instance_id="i-9", name="w-1", state=S.PENDING)
    assert str(n) == "CloudNode : instance_id : i-9, region : Local File System, instance_type_def: m5.large, state: Pending"
    assert str(node(K8sCloudNode)).startswith("CloudNode : instance_id : i-1, ")
    assert n.short_desc == "Local w-1 (i-9)"
    with pytest.raises(AttributeError):
        node(region=None).short_desc


def test_to_dict():
    n = node(state=S.SHUTTING_DOWN, key_pair_name="kp")
    d = n.to_dict()
    assert d == {"region": LocalRegion().to_dict(), "instance_id": "i-1", "instance_type_cloud": "AWS",
                 "instance_type_name": "m5.large", "uuid": "u-1", "name": "w-1", "dns_address": "10.1.2.3",
                 "state": "Shutting-down", "key_pair_name": "kp", "system_stat": None}
    assert type(d["state"]) is str and list(d)[0] == "region"


@pytest.mark.parametrize(
    "address, local",
    [("localhost", True), ("local.container", True), ("127.0.0.1", True), ("10.0.3.4", True), ("172.16.0.9", True),
     ("192.168.1.2", True), ("172.160.0.1", True), ("10.1.0.5", False), ("172.17.0.2", False),
     ("LOCALHOST", False), ("", False)],
)
def test_has_local_dns(address, local):
    assert node(dns_address=address).has_local_dns() is local


# ---------------------------------------------------------------- state and action tests

TESTS = ["is_running", "is_active", "is_inactive", "is_terminated", "can_be_terminated", "can_start", "can_stop",
         "can_reboot", "can_reset"]


@pytest.mark.parametrize(
    "state, base, k8s",
    [
        # is_running, is_active, is_inactive, is_terminated, can_be_terminated, can_start, can_stop, can_reboot,
        # can_reset
        (S.UNKNOWN, "000010000", "000010000"),
        (S.PENDING, "010010000", "010010000"),
        (S.RUNNING, "110010111", "110010001"),
        ("Running", "110010111", "110010001"),
        (S.STOPPED, "001011000", "001010000"),
        (S.SHUTTING_DOWN, "001000000", "001000000"),
        (S.TERMINATED, "001100000", "001100000"),
        (S.CAPACITY_NOT_AVAILABLE, "000010000", "000010000"),
        (S.FAILED, "000010000", "000010000"),
    ],
)
def test_state_and_action_tests(state, base, k8s):
    for cls, expected in ((CloudNode, base), (K8sCloudNode, k8s)):
        n = node(cls, state=state)
        assert "".join(str(int(getattr(n, t))) for t in TESTS) == expected, cls


def test_kind_tests():
    base, k8s = node(), node(K8sCloudNode)
    assert (base.is_k8s, base.is_aws_ami, k8s.is_k8s, k8s.is_aws_ami, k8s.is_free_tier) == (False, False, True,
                                                                                              False, False)
    with pytest.raises(NotImplementedError, match="^Child node class must implement free tier logic$"):
        base.is_free_tier


# ---------------------------------------------------------------- distributed jobs


def params(conf=None, missing=False):
    p = AdditionalParams({"KVT_LOG_LEVEL": "INFO", "KVT_MODULES_LOG_LEVEL": "", "bypass_ssl_verification": False,
                          "GOOGLE_MAPS_API_KEY": ""})
    if not missing:
        p.set_distributed_conf_dict(conf if conf is not None else {})
    return p


@pytest.mark.parametrize(
    "additional_params, distributed, auto",
    [
        (None, False, False),
        (params(missing=True), False, False),
        (params({}), True, False),
        (params({"auto_distributed": True}), True, True),
        (params({"auto_distributed": "TRUE"}), True, True),
        (params({"auto_distributed": "True"}), True, True),
        (params({"auto_distributed": "1"}), True, False),
        (params({"auto_distributed": "yes"}), True, False),
        (params({"auto_distributed": 1}), True, False),
    ],
)
def test_distributed_tests(additional_params, distributed, auto):
    n = node(additional_params=additional_params, name="job-abc-0")
    assert (n.is_distributed, n.auto_distributed, n.is_coordinator) == (distributed, auto, distributed)


@pytest.mark.parametrize("name, coordinator", [("job-abc-0", True), ("job-abc-10", False), ("job-abc-1", False)])
def test_coordinator_by_name(name, coordinator):
    assert node(additional_params=params({}), name=name).is_coordinator is coordinator
    assert node(name=name).is_coordinator is False


# ---------------------------------------------------------------- access tokens


class Keeper:
    def __init__(self, answer="tok"):
        self.answer = answer
        self.calls = []

    def get_access_token(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


def test_token_of_a_k8s_node_comes_from_its_manager():
    keeper = Keeper()
    n = node(K8sCloudNode, grant_keeper=keeper)
    assert n.get_jwt_access_token() == "tok"
    assert n.get_jwt_access_token(120) == "tok"
    assert n.get_jwt_access_token(token_validity_sec=None) == "tok"
    assert keeper.calls == [((None,), {}), ((120,), {}), ((None,), {})]
    keeper.answer = None
    assert n.get_jwt_access_token() is None


@pytest.mark.parametrize("value", [1.5, "60", True])
def test_token_validity_must_be_an_integer(value):
    for n in (node(), node(K8sCloudNode, grant_keeper=Keeper())):
        with pytest.raises(TypeError, match="'token_validity_sec'"):
            n.get_jwt_access_token(value)


def test_token_errors():
    assert node().get_jwt_access_token(30) is None
    with pytest.raises(AssertionError) as err:
        node(K8sCloudNode).get_jwt_access_token()
    assert str(err.value) == "k8s Worker manager does not have a token manager but was asked for a token"
    with pytest.raises(TypeError):
        node(K8sCloudNode, grant_keeper=Keeper(answer=b"bytes")).get_jwt_access_token()

    class Refusing:
        def get_access_token(self, token_validity_sec=None):
            raise PermissionError("Could not get access token. no")

    with pytest.raises(PermissionError, match="no"):
        node(K8sCloudNode, grant_keeper=Refusing()).get_jwt_access_token()


def test_token_without_manager_under_optimisation(run_py):
    ran = run_py(
        """
        from korvantacore.fleet_model import K8sCloudNode, LocalRegion
        n = K8sCloudNode(LocalRegion(), "i", None, "u", "n", "d", None)
        try:
            n.get_jwt_access_token()
        except AttributeError as e:
            print("AttributeError")
        """,
        flags=("-O",),
    )
    assert ran.out.strip() == "AttributeError", ran.err


def test_token_of_a_k8s_node_from_the_console(console, fresh_token_cache):
    from fakes.console import AUTH_PATH, REFRESH_PATH
    from korvantacore.grant_keeper import K8sTokenManager
    from korvantacore.toolbox import UnauthorizedError

    console.add_user("ann@example.com", "pw")
    console.access_lifetime = 90
    n = node(K8sCloudNode, grant_keeper=K8sTokenManager(console.url, email="ann@example.com", password="pw"))
    token = n.get_jwt_access_token()
    assert token == console.issued[0] and (console.count("POST", AUTH_PATH), console.count("POST", REFRESH_PATH)) == (
        1, 0)
    assert n.get_jwt_access_token() == token
    assert n.get_jwt_access_token(120) == console.issued[-1] != token
    assert (console.count("POST", AUTH_PATH), console.count("POST", REFRESH_PATH)) == (1, 1)
    with pytest.raises(UnauthorizedError, match="^Could not get access token. token_validity_sec must be under 300$"):
        n.get_jwt_access_token(300)

    refused = node(K8sCloudNode, grant_keeper=K8sTokenManager(console.url, email="ann@example.com", password="no"))
    with pytest.raises(UnauthorizedError, match="^Could not get access token. "):
        refused.get_jwt_access_token()
