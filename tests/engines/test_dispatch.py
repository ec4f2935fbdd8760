"""Engine dispatch (EngineHelper) and the users' `engines` facade."""
import json

import pytest

from engine_support import FakeSession
from korvantacore.base_terms import KVTEng
from korvantacore.wire_base import EngConf, S3ConnConf, SparkEngConf

HELPERS = {"SPARK": "SparkHelper", "DASK": "DaskHelper", "RAPIDS_DASK": "RapidsDaskHelper"}


class Conf:
    """An engine configuration with any kind, foreign values included."""

    def __init__(self, eng_type):
        self.eng_type = eng_type


@pytest.fixture
def sessions(cb, monkeypatch):
    """Each distributed helper's session request is recorded and answered."""
    calls = []
    for kind, name in HELPERS.items():
        def make(*args, _kind=kind, **kwargs):
            calls.append((_kind, args, kwargs))
            return f"session of {_kind}"

        def describe(desc, _kind=kind):
            calls.append((_kind, "desc", desc))

        monkeypatch.setattr(getattr(cb, name), "get_or_create_session", staticmethod(make))
        monkeypatch.setattr(getattr(cb, name), "update_dist_engine_job_description", staticmethod(describe))
    return calls


@pytest.mark.parametrize("kind", list(KVTEng))
def test_dispatch_over_every_engine(cb, sessions, kind):
    conf = EngConf(eng_type=kind)
    conn = S3ConnConf()
    got = cb.EngineHelper.get_or_create_session(conf, conn, {"e": 1}, {"u": 2}, False)
    if kind.value in HELPERS:
        assert got == f"session of {kind.value}"
        assert sessions == [(kind.value, (), {"conn_conf": conn, "extra_conf_dict": {"e": 1},
                                              "user_conf_dict": {"u": 2}, "executing_in_user_session": False})]
        assert cb.EngineHelper._worker_singleton_dist_eng_conf is conf
        assert cb.EngineHelper.is_distributed_engine() and cb.EngineHelper.get_distributed_eng_type() is kind
    else:
        assert got is None and sessions == [] and not cb.EngineHelper.is_distributed_engine()


@pytest.mark.parametrize("kind, text", [(None, "None"), ("FOO", "FOO"), (42, "42")])
def test_unsupported_kinds_are_refused_after_being_recorded(cb, sessions, kind, text):
    conf = Conf(kind)
    with pytest.raises(NotImplementedError) as caught:
        cb.EngineHelper.get_or_create_session(conf)
    assert str(caught.value) == f"Creating session for {text} is not implemented"
    assert cb.EngineHelper._worker_singleton_dist_eng_conf is conf and sessions == []


def test_no_configuration_and_the_last_request_wins(cb, sessions):
    assert cb.EngineHelper.get_or_create_session(None) is None
    assert not cb.EngineHelper.is_distributed_engine()
    with pytest.raises(AssertionError):
        cb.EngineHelper.get_distributed_eng_type()
    cb.EngineHelper.get_or_create_session(SparkEngConf())
    cb.EngineHelper.get_or_create_session(EngConf(eng_type="DASK"))
    cb.EngineHelper.get_or_create_session(EngConf(eng_type="PANDAS"))
    assert cb.EngineHelper.get_distributed_eng_type() is KVTEng.DASK


@pytest.mark.parametrize("arg", ["extra_conf_dict", "user_conf_dict"])
def test_settings_must_be_dictionaries(cb, sessions, arg):
    with pytest.raises(TypeError, match=arg):
        cb.EngineHelper.get_or_create_session(SparkEngConf(), **{arg: ["spark.x"]})
    assert not cb.EngineHelper.is_distributed_engine() and sessions == []


@pytest.mark.parametrize("kind", list(HELPERS))
def test_job_descriptions_reach_the_recorded_engine(cb, sessions, logs, kind):
    cb.EngineHelper.get_or_create_session(EngConf(eng_type=kind))
    cb.EngineHelper.update_dist_engine_job_description("step 3")
    assert sessions[-1] == (kind, "desc", "step 3") and logs.messages("WARNING") == []


def test_job_descriptions_without_a_distributed_engine(cb, sessions, logs):
    cb.EngineHelper.update_dist_engine_job_description("step 3")
    assert sessions == [] and logs.records == []
    with pytest.raises(TypeError, match="desc"):
        cb.EngineHelper.update_dist_engine_job_description(3)


def test_job_descriptions_of_unsupported_kinds(cb, monkeypatch, logs):
    monkeypatch.setattr(cb.EngineHelper, "_worker_singleton_dist_eng_conf", Conf("FOO"))
    cb.EngineHelper.update_dist_engine_job_description("x")
    assert logs.messages("WARNING") == ["Job description code not implemented for FOO"]
    monkeypatch.setattr(cb.EngineHelper, "_worker_singleton_dist_eng_conf", Conf(None))
    cb.EngineHelper.update_dist_engine_job_description("x")
    assert logs.messages("ERROR") == ["Could not update distributed engine description"]
    assert "AssertionError" in logs.texts("ERROR")[0]


def test_job_description_after_the_spark_session_was_deleted(cb, monkeypatch, logs):
    monkeypatch.setattr(cb.SparkHelper, "_singleton_session", FakeSession())
    monkeypatch.setattr(cb.EngineHelper, "_worker_singleton_dist_eng_conf", SparkEngConf())
    cb.SparkHelper.delete_session()
    assert cb.EngineHelper.update_dist_engine_job_description("late") is None
    error = logs.texts("ERROR")[0]
    assert error == "Could not update distributed engine description\nAssertionError: No Spark session found"


# ---------------------------------------------------------------- the engines facade


@pytest.fixture
def spark_requests(cb, monkeypatch):
    """SparkHelper's session request is recorded; the dispatch in front of it is real."""
    calls = []

    def make(**kwargs):
        calls.append(kwargs)
        return "spark session"

    monkeypatch.setattr(cb.SparkHelper, "get_or_create_session", staticmethod(make))
    return calls


@pytest.fixture
def worker(monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-facade")


def test_engines_cannot_be_made(cb):
    with pytest.raises(SystemError) as caught:
        cb.engines()
    assert str(caught.value) == ("engines class cannot be instantiated. Please call methods directly, "
                                 "e.g. engines.some_method()")

    class mine(cb.engines):
        pass

    with pytest.raises(SystemError, match=r"^mine class .* e\.g\. mine\.some_method\(\)$"):
        mine()
    assert "Spark session" in cb.engines.__doc__


@pytest.mark.parametrize("conn", [None, "{not json", "/no/such/file.json"])
def test_spark_sessions_need_a_worker(cb, spark_requests, conn):
    with pytest.raises(SystemError) as caught:
        cb.engines.get_spark_session(conn)
    assert str(caught.value) == ("Korvanta AI Spark sessions require a Korvanta AI Worker. "
                                 "Please run this code on a Worker.")
    assert spark_requests == []


S3_DICT = {"conn_type": "S3", "aws_access_key_id": "AK", "aws_secret_access_key": "SK"}


@pytest.mark.parametrize("given", ["dict", "json", "file", "conf"])
def test_connection_forms(cb, spark_requests, worker, tmp_path, given):
    if given == "file":
        path = tmp_path / "conn.json"
        path.write_text(json.dumps(S3_DICT))
        value = str(path)
    else:
        value = {"dict": S3_DICT, "json": json.dumps(S3_DICT), "conf": S3ConnConf(**S3_DICT)}[given]
    assert cb.engines.get_spark_session(value, {"spark.x": "1"}) == "spark session"
    (call,) = spark_requests
    assert isinstance(call["conn_conf"], S3ConnConf) and call["conn_conf"].aws_secret_access_key == "SK"
    assert call["user_conf_dict"] == {"spark.x": "1"} and call["extra_conf_dict"] is None
    assert call["executing_in_user_session"] is True
    assert cb.EngineHelper.get_distributed_eng_type() is KVTEng.SPARK


@pytest.mark.parametrize("empty", [None, {}, ""])
def test_no_connection(cb, spark_requests, worker, empty):
    cb.engines.get_spark_session(conn_conf=empty, extra_spark_conf=None)
    assert spark_requests[0]["conn_conf"] is None


def test_unparseable_connection(cb, spark_requests, worker):
    with pytest.raises(ValueError) as caught:
        cb.engines.get_spark_session("{not json")
    assert str(caught.value).startswith("Could not parse the connection param conn_conf. ")
    assert isinstance(caught.value.__cause__, json.JSONDecodeError)
    assert str(caught.value) == "Could not parse the connection param conn_conf. " + str(caught.value.__cause__)
    assert spark_requests == []


def test_folder_named_as_connection(cb, spark_requests, worker, tmp_path):
    with pytest.raises(IsADirectoryError):
        cb.engines.get_spark_session(str(tmp_path))


def test_extra_spark_conf_must_be_a_dictionary(cb, spark_requests, worker):
    with pytest.raises(TypeError, match="extra_spark_conf"):
        cb.engines.get_spark_session(None, [("spark.x", "1")])
    assert spark_requests == []


def test_further_arguments_are_ignored(cb, spark_requests, worker, monkeypatch, logs):
    assert cb.engines.get_spark_session(S3_DICT, {"a": "b"}, "more", 3, other=True) == "spark session"
    assert spark_requests[0]["user_conf_dict"] == {"a": "b"}
    held = FakeSession()
    monkeypatch.setattr(cb.SparkHelper, "_singleton_session", held)
    assert cb.engines.delete_spark_session(1, x=2) is None
    assert held.stopped == 1 and cb.SparkHelper._singleton_session is None
    cb.engines.delete_spark_session()
    assert logs.messages("INFO")[-1].startswith("There is no existing Spark session created by Korvanta AI.")
