"""What a new Spark session is built with, checked on the configuration handed
to a stand-in session builder: local and distributed (Kubernetes executors)
settings, their precedence, the checks before anything is stopped, and the
helpers that need no session."""
import socket

import pytest

from engine_support import INSTANCE_ID, FakeSession
from korvantacore.base_terms import CoreDef
from korvantacore.wire_base import PostgresqlConnConf, S3ConnConf

BASE = {"initial_count": 2, "memory_mb": 8192, "cpu_units": 1000}
IMAGE = f"korvanta/spark:{CoreDef.CORE_VERSION}"


def ui_port():
    return str(CoreDef.SPARKUI_PORT)


def distributed_rows(**changes):
    rows = {
        "spark.app.name": f"korvanta-spark-{INSTANCE_ID}",
        "spark.driver.extraClassPath": "/opt/spark/jars/*",
        "spark.kubernetes.container.image": IMAGE,
        "spark.executor.extraClassPath": "/opt/spark/jars/*",
        "spark.ui.port": ui_port(),
        "spark.submit.deployMode": "client",
        "spark.kubernetes.namespace": "kvt-ns",
        "spark.kubernetes.driver.pod.name": f"kvt-pod-wn-{INSTANCE_ID}",
        "spark.driver.host": f"kvt-svc-wn-{INSTANCE_ID}.kvt-ns.svc.cluster.local",
        "spark.kubernetes.executor.request.cores": "1000m",
        "spark.kubernetes.memoryOverheadFactor": "0.1",
        "spark.executor.memory": "7448m",
        "spark.executor.instances": "2",
        "spark.dynamicAllocation.enabled": "false",
    }
    rows.update(changes)
    return rows


# ---------------------------------------------------------------- helpers without a session


@pytest.mark.parametrize("target, request_mb", [
    (300, 384), (383, 384), (2048, 1664), (3840, 3455), (4096, 3711), (4224, 3839), (8192, 7448),
    (10999, 9999), (1024 * 1024, 953251),
])
def test_memory_request(cb, target, request_mb):
    got = cb.SparkHelper._calculate_spark_memory_request(target)
    assert got == request_mb and type(got) is int
    # The request plus Spark's overhead never passes the pod's memory.
    if target >= 384:
        assert got + max(384, int(got * 0.1)) <= target + 1


@pytest.mark.parametrize("bad", [True, 4096.0, "4096", None])
def test_memory_request_wants_an_exact_integer(cb, bad):
    with pytest.raises(TypeError, match="target_total_mb"):
        cb.SparkHelper._calculate_spark_memory_request(bad)


@pytest.mark.parametrize("length, digits", [(16, 32), (32, 64), (None, 64)])
def test_generate_secret(cb, length, digits):
    make = (lambda: cb.SparkHelper.generate_secret()) if length is None else (
        lambda: cb.SparkHelper.generate_secret(length))
    first, second = make(), make()
    assert len(first) == digits and set(first) <= set("0123456789abcdef")
    assert first != second


S3_FULL = dict(aws_access_key_id="AK", aws_secret_access_key="SK", endpoint_url="http://127.0.0.1:9000",
               aws_session_token="TOK")


@pytest.mark.parametrize("conf, flag, expected", [
    (S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK"), True,
     [("spark.hadoop.fs.s3a.path.style.access", "true"), ("spark.hadoop.fs.s3a.access.key", "AK"),
      ("spark.hadoop.fs.s3a.secret.key", "SK")]),
    (S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK", endpoint_url="", aws_session_token=""), "yes",
     [("spark.hadoop.fs.s3a.path.style.access", "true"), ("spark.hadoop.fs.s3a.access.key", "AK"),
      ("spark.hadoop.fs.s3a.secret.key", "SK")]),
    (S3ConnConf(**S3_FULL), False,
     [("fs.s3a.path.style.access", "true"), ("fs.s3a.access.key", "AK"), ("fs.s3a.secret.key", "SK"),
      ("fs.s3a.endpoint", "http://127.0.0.1:9000"), ("fs.s3a.session.token", "TOK")]),
    (S3ConnConf(), 0, [("fs.s3a.path.style.access", "true"), ("fs.s3a.access.key", None),
                       ("fs.s3a.secret.key", None)]),
])
def test_hadoop_conf_dict(cb, conf, flag, expected):
    assert list(cb.SparkHelper.get_hadoop_conf_dict(conf, for_initial_spark_session=flag).items()) == expected


@pytest.mark.parametrize("conf", [None, PostgresqlConnConf(host="db"), {"conn_type": "S3"}])
@pytest.mark.parametrize("flag", [True, False])
def test_hadoop_conf_dict_of_no_s3_connection_is_none(cb, conf, flag):
    assert cb.SparkHelper.get_hadoop_conf_dict(conf, flag) is None


def test_ui_port_probe(cb, monkeypatch):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        monkeypatch.setattr(CoreDef, "SPARKUI_PORT", listener.getsockname()[1])
        assert cb.SparkHelper.is_spark_active_on_worker() is True
    assert cb.SparkHelper.is_spark_active_on_worker() is False


# ---------------------------------------------------------------- local sessions


def test_local_session_settings_and_records(cb, fake_spark, on_worker, logs):
    session = cb.SparkHelper.get_or_create_session(executing_in_user_session=False)
    assert cb.SparkHelper._singleton_session is session
    app, master, conf = fake_spark.built[-1]
    assert app == f"korvanta-spark-{INSTANCE_ID}" and master is None
    assert conf == {"spark.app.name": app, "spark.driver.extraClassPath": "/opt/spark/jars/*",
                    "spark.ui.port": ui_port()}
    assert fake_spark.options == [("compute.ops_on_diff_frames", True)]
    assert logs.messages("DEBUG") == [
        "Creating or getting Spark session",
        "Creating new Spark context with config:\n" + "".join(f"{k}: {v}\n" for k, v in conf.items())]
    assert cb.SparkHelper._executing_in_user_session is False


def test_settings_maps_and_their_precedence(cb, fake_spark, on_worker, logs):
    s3 = S3ConnConf(**S3_FULL)
    cb.SparkHelper.get_or_create_session(
        s3, extra_conf_dict={"spark.x": 1, "spark.ui.port": 5000},
        user_conf_dict={"spark.ui.port": 4999, "spark.hadoop.fs.s3a.access.key": "mine", 7: None},
        executing_in_user_session=True)
    conf = fake_spark.conf
    assert conf["spark.ui.port"] == "5000" and conf["spark.x"] == "1" and conf["7"] == "None"
    assert conf["spark.hadoop.fs.s3a.access.key"] == "mine"
    assert conf["spark.hadoop.fs.s3a.secret.key"] == "SK" and conf["spark.hadoop.fs.s3a.session.token"] == "TOK"
    assert "Connection info provided, will configure in Spark Session." in logs.messages("DEBUG")
    assert ("User provided additional Spark configuration settings. Will configure in Spark session."
            in logs.messages("DEBUG"))
    # No configuration record while serving a user's session.
    assert not any(m.startswith("Creating new Spark context") for m in logs.messages())


def test_user_ui_port_is_replaced(cb, fake_spark, on_worker):
    cb.SparkHelper.get_or_create_session(user_conf_dict={"spark.ui.port": "5000"})
    assert fake_spark.conf["spark.ui.port"] == ui_port()


def test_connection_of_another_kind_adds_no_storage_settings(cb, fake_spark, on_worker, logs):
    cb.SparkHelper.get_or_create_session(conn_conf=PostgresqlConnConf(host="db", password="pw"))
    assert not any("s3a" in k for k in fake_spark.conf)
    assert ("Connection info provided but this type of connection is not used for Spark Session."
            in logs.messages("DEBUG"))


def test_configuration_record_masks_credentials(cb, fake_spark, on_worker, logs):
    cb.SparkHelper.get_or_create_session(S3ConnConf(**S3_FULL), executing_in_user_session=False)
    record = next(m for m in logs.messages("DEBUG") if m.startswith("Creating new Spark context"))
    assert "spark.hadoop.fs.s3a.access.key: AK\n" in record
    assert "spark.hadoop.fs.s3a.secret.key: *****\n" in record
    assert "spark.hadoop.fs.s3a.session.token: *****\n" in record
    assert not any("SK" in t or "TOK" in t for t in logs.texts())


def test_held_session_is_returned_unchanged(cb, fake_spark, on_worker, logs):
    first = cb.SparkHelper.get_or_create_session(executing_in_user_session=False)
    logs.records.clear()
    assert cb.SparkHelper.get_or_create_session(S3ConnConf(), {}, {}, True) is first
    assert len(fake_spark.built) == 1 and cb.SparkHelper._executing_in_user_session is False
    assert logs.messages() == ["Creating or getting Spark session",
                               "Returning singleton Spark session that was created before"]


@pytest.mark.parametrize("arg", ["extra_conf_dict", "user_conf_dict"])
def test_settings_must_be_dictionaries(cb, fake_spark, on_worker, arg):
    with pytest.raises(TypeError, match=arg):
        cb.SparkHelper.get_or_create_session(**{arg: [("spark.x", "1")]})
    assert fake_spark.built == [] and cb.SparkHelper._singleton_session is None


def test_empty_instance_id_passes(cb, fake_spark, on_worker, monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
    cb.SparkHelper.get_or_create_session()
    assert fake_spark.built[-1][0] == "korvanta-spark-"


def test_missing_pandas_layer_leaves_a_plain_session(cb, fake_spark, on_worker, monkeypatch, logs):
    import sys

    monkeypatch.setitem(sys.modules, "pyspark.pandas.config", None)
    session = cb.SparkHelper.get_or_create_session()
    assert cb.SparkHelper._singleton_session is session
    assert any(m.startswith("pandas-on-Spark is not available") for m in logs.messages("WARNING"))


# ---------------------------------------------------------------- refusals and an active session


@pytest.mark.parametrize("k8s, instance_id, error, text", [
    (False, INSTANCE_ID, "SparkError", "Spark currently only runs on Korvanta AI Kubernetes Workers"),
    (True, None, "AssertionError", "No Kubernetes instance id found"),
])
def test_refusals_leave_the_active_session_alone(cb, fake_spark, on_worker, monkeypatch, k8s, instance_id,
                                                 error, text):
    from korvantacore.base_runtime import base_runtime_glbl

    monkeypatch.setattr(base_runtime_glbl, "is_k8s", k8s)
    if instance_id is None:
        monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID")
    fake_spark.active = FakeSession()
    kind = cb.SparkError if error == "SparkError" else AssertionError
    with pytest.raises(kind) as caught:
        cb.SparkHelper.get_or_create_session(executing_in_user_session=False)
    assert str(caught.value) == text
    assert fake_spark.active.stopped == 0 and fake_spark.built == []
    assert cb.SparkHelper._singleton_session is None and cb.SparkHelper._executing_in_user_session is False


def test_spark_of_another_process_is_refused(cb, fake_spark, on_worker):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", CoreDef.SPARKUI_PORT))
        listener.listen()
        with pytest.raises(cb.SparkError) as caught:
            cb.SparkHelper.get_or_create_session()
    assert str(caught.value) == (
        f"There is already a Spark session active on this Worker ({INSTANCE_ID}), running on another process. "
        "Please shut down the other process, delete the other Spark session (e.g. by closing an active "
        "worksheet), or start a new separate Worker.")
    assert fake_spark.built == [] and cb.SparkHelper._singleton_session is None


@pytest.mark.parametrize("fail_read", [False, True])
def test_active_session_is_stopped_and_replaced_without_the_probe(cb, fake_spark, on_worker, monkeypatch, logs,
                                                                   fail_read):
    def probe():
        raise AssertionError("the probe is not made when this process has a session")

    monkeypatch.setattr(cb.SparkHelper, "is_spark_active_on_worker", staticmethod(probe))
    active = FakeSession({"spark.hadoop.fs.s3a.secret.key": "SK", "spark.app.name": "theirs"}, fail_stop=True)
    if fail_read:
        active.getConf = None
    fake_spark.active = active
    session = cb.SparkHelper.get_or_create_session()
    assert active.stopped == 1 and session is cb.SparkHelper._singleton_session and len(fake_spark.built) == 1
    warnings = logs.messages("WARNING")
    assert warnings[0] == "There is an active Spark session, will stop existing session and re-create"
    assert "Could not stop existing Spark session" in warnings
    assert ("Could not read existing Spark session" in warnings) is fail_read
    if not fail_read:
        assert ("Existing Spark session conf:\nspark.hadoop.fs.s3a.secret.key: *****\nspark.app.name: theirs\n"
                in logs.messages("DEBUG"))
    assert not any("SK" in t for t in logs.texts())


# ---------------------------------------------------------------- distributed sessions


def test_distributed_session(cb, fake_spark, on_worker, logs):
    on_worker(BASE)
    cb.SparkHelper.get_or_create_session()
    app, master, conf = fake_spark.built[-1]
    assert master == "k8s://https://kubernetes.default.svc"
    expected = distributed_rows()
    assert list(conf.items()) == list(expected.items())
    assert (f"Enabling distributed Spark using executor settings:\nimage: {IMAGE} \nmemory mb: 8192 \n"
            "cpu units: 1000 \ncount: 2 \nautoscale max: not configured ") in logs.messages("DEBUG")


@pytest.mark.parametrize("changes, rows, autoscale", [
    ({"max_count": 5}, {"spark.dynamicAllocation.enabled": "true", "spark.dynamicAllocation.initialExecutors": "2",
                        "spark.dynamicAllocation.minExecutors": "2", "spark.dynamicAllocation.maxExecutors": "5"}, "5"),
    # 0 counts as no maximum: Spark refuses a maximum below the minimum.
    ({"max_count": 0}, {}, "not configured"),
    ({"max_count": "3", "memory_mb": "4096", "cpu_units": 500.7, "initial_count": "1"},
     {"spark.dynamicAllocation.enabled": "true", "spark.dynamicAllocation.initialExecutors": "1",
      "spark.dynamicAllocation.minExecutors": "1", "spark.dynamicAllocation.maxExecutors": "3",
      "spark.executor.memory": "3711m", "spark.kubernetes.executor.request.cores": "500m",
      "spark.executor.instances": "1"}, "3"),
    ({"node_selector": " gpu :  a100 "}, {"spark.kubernetes.node.selector.gpu": "a100"}, "not configured"),
    ({"image": "registry.local/spark:7"}, {"spark.kubernetes.container.image": "registry.local/spark:7"},
     "not configured"),
])
def test_distributed_executor_settings(cb, fake_spark, on_worker, logs, changes, rows, autoscale):
    on_worker({**BASE, **changes})
    cb.SparkHelper.get_or_create_session()
    assert fake_spark.conf == distributed_rows(**rows)
    record = next(m for m in logs.messages("DEBUG") if m.startswith("Enabling distributed Spark"))
    assert record.endswith(f" \nautoscale max: {autoscale} ")


def test_deployment_settings(cb, fake_spark, on_worker, monkeypatch):
    monkeypatch.setenv("KVT_SPARK_IMAGE", "registry.example/kvt-spark")
    monkeypatch.setenv("KVT_K8S_API_URL", "https://10.0.0.1:6443")
    from korvantacore.base_runtime import base_runtime_glbl

    monkeypatch.setattr(base_runtime_glbl, "k8s_cluster_domain", "example.org", raising=False)
    monkeypatch.setenv("KVT_NAMESPACE", "team-a")
    on_worker(BASE)
    cb.SparkHelper.get_or_create_session()
    app, master, conf = fake_spark.built[-1]
    assert master == "k8s://https://10.0.0.1:6443"
    assert conf["spark.kubernetes.container.image"] == f"registry.example/kvt-spark:{CoreDef.CORE_VERSION}"
    assert conf["spark.kubernetes.namespace"] == "team-a"
    assert conf["spark.driver.host"] == f"kvt-svc-wn-{INSTANCE_ID}.team-a.svc.example.org"


@pytest.mark.parametrize("user, extra, key, value", [
    ({"spark.executor.instances": "9"}, None, "spark.executor.instances", "2"),
    (None, {"spark.executor.instances": "9"}, "spark.executor.instances", "9"),
    ({"spark.kubernetes.container.image": "mine"}, None, "spark.kubernetes.container.image", "mine"),
    ({"spark.dynamicAllocation.enabled": "true"}, None, "spark.dynamicAllocation.enabled", "false"),
    (None, {"spark.driver.host": "elsewhere"}, "spark.driver.host", "elsewhere"),
])
def test_distributed_precedence(cb, fake_spark, on_worker, user, extra, key, value):
    on_worker(BASE)
    cb.SparkHelper.get_or_create_session(user_conf_dict=user, extra_conf_dict=extra)
    assert fake_spark.conf[key] == value


@pytest.mark.parametrize("conf, error", [
    ({}, AssertionError),
    ({"memory_mb": 8192, "cpu_units": 1000}, AssertionError),
    ({"initial_count": 2, "cpu_units": 1000}, AssertionError),
    ({"initial_count": 2, "memory_mb": 8192}, AssertionError),
    ({**BASE, "memory_mb": "lots"}, ValueError),
    ({**BASE, "max_count": None}, TypeError),
])
def test_distributed_configuration_errors(cb, fake_spark, on_worker, conf, error):
    on_worker(conf)
    with pytest.raises(error):
        cb.SparkHelper.get_or_create_session()
    assert fake_spark.built == [] and cb.SparkHelper._singleton_session is None


@pytest.mark.parametrize("selector", ["gpu", "gpu:a100:x", ""])
def test_node_selector_needs_label_and_value(cb, fake_spark, on_worker, selector):
    on_worker({**BASE, "node_selector": selector})
    with pytest.raises(ValueError) as caught:
        cb.SparkHelper.get_or_create_session()
    assert str(caught.value) == (f"Kubernetes node selector '{selector}' is not correct. "
                                 "It must be in 'label: value' format")
