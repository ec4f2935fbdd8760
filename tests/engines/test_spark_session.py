"""The worker's Spark session on real PySpark (a local master): settings that
reach the session, storage settings applied while it runs, job descriptions,
replacing a session made elsewhere, and deleting it. The JVM starts once per
run; each new session after that takes about a second."""
import pytest

from engine_support import INSTANCE_ID, FakeSession, free_port
from korvantacore.base_terms import CoreDef
from korvantacore.wire_base import S3ConnConf

pytestmark = pytest.mark.usefixtures("real_spark")

S3 = dict(aws_access_key_id="AK-1", aws_secret_access_key="SECRET-9", endpoint_url="http://127.0.0.1:9",
          aws_session_token="TOKEN-7")


def hadoop(session, key):
    return session.sparkContext._jsc.hadoopConfiguration().get(key)


def test_local_session(cb, real_spark, logs):
    session = real_spark()
    conf = dict(session.sparkContext.getConf().getAll())
    assert conf["spark.app.name"] == f"korvanta-spark-{INSTANCE_ID}"
    assert conf["spark.driver.extraClassPath"] == "/opt/spark/jars/*"
    assert conf["spark.ui.port"] == str(CoreDef.SPARKUI_PORT)
    assert session.sparkContext.master.startswith("local")
    assert not any(k.startswith("spark.kubernetes") for k in conf)
    assert session.range(5).selectExpr("sum(id)").collect()[0][0] == 10

    logs.records.clear()
    assert cb.SparkHelper.get_or_create_session(executing_in_user_session=False) is session
    assert logs.messages() == ["Creating or getting Spark session",
                               "Returning singleton Spark session that was created before"]
    assert cb.SparkHelper._executing_in_user_session is True


@pytest.mark.parametrize("where, kept", [("user_conf_dict", False), ("extra_conf_dict", True)])
def test_ui_port_from_the_caller(cb, real_spark, where, kept):
    port = str(free_port())
    session = real_spark(**{where: {"spark.ui.port": port}})
    got = session.sparkContext.getConf().get("spark.ui.port")
    assert got == (port if kept else str(CoreDef.SPARKUI_PORT))


@pytest.mark.parametrize("in_user_session", [True, False])
def test_storage_settings_reach_the_session_and_stay_out_of_the_log(cb, real_spark, logs, in_user_session):
    session = real_spark(conn_conf=S3ConnConf(**S3), user_conf_dict={"spark.hadoop.fs.s3a.access.key": "mine"},
                         executing_in_user_session=in_user_session)
    assert hadoop(session, "fs.s3a.access.key") == "mine"
    assert hadoop(session, "fs.s3a.secret.key") == "SECRET-9"
    assert hadoop(session, "fs.s3a.endpoint") == "http://127.0.0.1:9"
    assert hadoop(session, "fs.s3a.path.style.access") == "true"
    assert any(m.startswith("Creating new Spark context") for m in logs.messages()) is not in_user_session
    # Every record of that making and of deleting the session again.
    cb.SparkHelper.delete_session()
    texts = logs.texts()
    assert texts and not any("SECRET-9" in t or "TOKEN-7" in t for t in texts)


def test_update_hadoop_conf(cb, real_spark, logs, monkeypatch):
    session = cb.SparkHelper.get_or_create_session()
    assert cb.SparkHelper.update_hadoop_conf({"fs.s3a.endpoint": "http://127.0.0.1:8", "kvt.n": 3}) is session
    assert hadoop(session, "fs.s3a.endpoint") == "http://127.0.0.1:8" and hadoop(session, "kvt.n") == "3"
    assert not any(m.startswith("Updating Spark hadoop") for m in logs.messages())

    monkeypatch.setattr(cb.SparkHelper, "_executing_in_user_session", False)
    cb.SparkHelper.update_hadoop_conf({"fs.s3a.secret.key": "SECRET-9", "fs.s3a.session.token": "TOKEN-7",
                                       "fs.s3a.access.key": "AK-1"})
    assert hadoop(session, "fs.s3a.secret.key") == "SECRET-9"
    assert logs.messages("DEBUG")[-1] == ("Updating Spark hadoop context with config:\nfs.s3a.secret.key: *****\n"
                                          "fs.s3a.session.token: *****\nfs.s3a.access.key: AK-1\n")
    cb.SparkHelper.update_hadoop_conf({})
    assert logs.messages("DEBUG")[-1] == "Updating Spark hadoop context with config:\n"


def test_update_hadoop_conf_makes_a_session_when_none_is_held(cb, real_spark):
    cb.SparkHelper.delete_session()
    session = cb.SparkHelper.update_hadoop_conf({"kvt.made": "yes"})
    assert cb.SparkHelper._singleton_session is session and hadoop(session, "kvt.made") == "yes"


@pytest.mark.parametrize("bad", [[("a", "b")], None])
def test_update_hadoop_conf_wants_a_dictionary(cb, real_spark, bad):
    cb.SparkHelper.delete_session()
    with pytest.raises(TypeError, match="conf_dict"):
        cb.SparkHelper.update_hadoop_conf(bad)
    assert cb.SparkHelper._singleton_session is None


def test_job_descriptions(cb, real_spark):
    session = cb.SparkHelper.get_or_create_session()
    cb.SparkHelper.update_dist_engine_job_description("nightly load")
    assert session.sparkContext.getLocalProperty("spark.job.description") == "nightly load"
    with pytest.raises(TypeError, match="desc"):
        cb.SparkHelper.update_dist_engine_job_description(7)
    cb.SparkHelper.delete_session()
    with pytest.raises(AssertionError, match="No Spark session found"):
        cb.SparkHelper.update_dist_engine_job_description("late")


def test_a_session_made_elsewhere_is_replaced(cb, real_spark, logs):
    cb.SparkHelper.get_or_create_session()
    cb.SparkHelper._singleton_session = None  # still active, no longer held
    ours = cb.SparkHelper.get_or_create_session()
    assert ours is cb.SparkHelper._singleton_session
    assert "There is an active Spark session, will stop existing session and re-create" in logs.messages("WARNING")
    assert ours.range(3).count() == 3


def test_pandas_on_spark_option(cb, real_spark, logs):
    import pandas as pd

    real_spark()
    if int(pd.__version__.split(".")[0]) >= 3:
        # Spark's pandas layer does not load here: the session serves without it.
        assert any(m.startswith("pandas-on-Spark is not available") for m in logs.messages("WARNING"))
    else:
        import pyspark.pandas as ps

        assert ps.get_option("compute.ops_on_diff_frames") is True
        assert logs.messages("WARNING") == []


def test_delete_session(cb, monkeypatch, logs):
    held = FakeSession()
    monkeypatch.setattr(cb.SparkHelper, "_singleton_session", held)
    cb.SparkHelper.delete_session()
    cb.SparkHelper.delete_session()
    assert held.stopped == 1 and cb.SparkHelper._singleton_session is None
    assert logs.messages("INFO") == [
        "Deleted Spark session",
        "There is no existing Spark session created by Korvanta AI. If you manually created a Spark session, you "
        "can call stop() method of the session object."]


def test_delete_session_when_stop_fails(cb, monkeypatch, logs):
    monkeypatch.setattr(cb.SparkHelper, "_singleton_session", FakeSession(fail_stop=True))
    cb.SparkHelper.delete_session()
    assert cb.SparkHelper._singleton_session is None
    warning = logs.texts("WARNING")[0]
    assert warning.startswith("Issue stopping Spark session.\nTraceback") and "stop failed" in warning
    assert logs.messages("INFO") == ["Deleted Spark session"]
