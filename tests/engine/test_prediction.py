"""PREDICT_API against a fake model host, and the payload compression it uses."""
import gzip
import logging
import zlib
from types import SimpleNamespace

import lz4.frame
import pandas as pd
import pytest
import requests

trustme = pytest.importorskip("trustme")  # the model host answers over TLS

from fakes.model_api import ModelAPI  # noqa: E402
from fakes.proxy import ConnectProxy  # noqa: E402


class Network:
    """What the settings tell the prediction step: proxies and TLS verification."""

    def __init__(self):
        self.proxies, self.verify = None, True

    def get_requests_proxy_settings(self):
        return self.proxies, self.verify


@pytest.fixture
def network(monkeypatch):
    import korvantacore.wrangle as wrangle

    net = Network()
    monkeypatch.setattr(wrangle, "base_settings_glbl", net, raising=False)
    return net


@pytest.fixture
def api(network):
    with ModelAPI() as server:
        yield server


@pytest.fixture
def quick(monkeypatch):
    """Request time-outs short enough for a held answer to time out at once."""
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "PREDICT_API_REQUEST_TIMEOUT_SEC", 0.3)


@pytest.fixture
def predict(engine, step):
    def run(frame, url, **params):
        params.setdefault("PREDICT_API_TOKEN", "tok")
        return engine.run_step(frame, step("PREDICT_API", PREDICT_API_URL=url, **params))

    return run


def rows(n, index=None):
    return pd.DataFrame({"id": range(n), "x": [i * 0.5 for i in range(n)]}, index=index)


# ---------------------------------------------------------------- scoring


@pytest.mark.parametrize(
    "n,sizes", [(2500, [1250, 1250]), (1999, [1999]), (2000, [1000, 1000]), (3001, [1001, 1000, 1000])]
)
def test_chunks(predict, api, n, sizes):
    frame = rows(n, index=range(100, 100 + n))
    result = predict(frame, api.url)
    assert [len(r.frame) for r in api.requests] == sizes
    assert list(result.columns) == ["id", "x", "prediction", "score"]
    assert result.index.tolist() == list(range(n)) and frame.index[0] == 100
    assert (result["prediction"] == result["id"]).all()  # every reply row beside the row it scores
    first = api.requests[0]
    assert first.headers["authorization"] == "Bearer tok" and first.headers["content-type"] == "text/csv"
    assert first.headers["content-disposition"] == "attachment; filename=data.csv"
    assert "content-encoding" not in first.headers and first.path == "/predict" and first.query == ""
    assert first.body.decode().startswith("id,x\n0,0.0\n1,0.5\n")


def test_batch_size_and_empty_frame(predict, api):
    result = predict(rows(25), api.url, PREDICT_API_BATCH_SIZE=10)
    assert [len(r.frame) for r in api.requests] == [13, 12] and len(result) == 25
    empty = predict(rows(0), api.url)
    assert api.requests[-1].body == b"id,x\n"
    assert list(empty.columns) == ["id", "x", "prediction", "score"] and len(empty) == 0


@pytest.mark.parametrize("batch,error", [(0, ZeroDivisionError), ("many", TypeError)])
def test_batch_size_must_be_a_number(predict, api, batch, error):
    with pytest.raises(error):
        predict(rows(3), api.url, PREDICT_API_BATCH_SIZE=batch)
    assert api.requests == []


@pytest.mark.parametrize(
    "new_name,columns,expected",
    [
        ("pred", 2, ["pred", "pred_score"]),
        ("pred", 3, ["pred", "score", "explain"]),
        ("pred", 1, ["pred"]),
        (None, 2, ["prediction", "score"]),
    ],
)
def test_prediction_column_names(predict, api, new_name, columns, expected):
    api.prediction_columns = columns
    params = {"NEW_COLUMN_NAME": new_name} if new_name else {}
    assert list(predict(rows(3), api.url, **params).columns) == ["id", "x", *expected]


def test_columns_sent_and_the_model_names(predict, api, step, engine):
    frame = pd.DataFrame({"a": [1, 2], "b": [3, 4], "c": [5, 6], "g": [0, 1]})
    predict(frame, api.url, COLUMN_LIST=["b", "a"], MODEL_COLUMN_LIST=["f1", "f2"])
    assert api.requests[-1].body.decode().splitlines()[0] == "f1,f2"

    recorded = step("PREDICT_API", PREDICT_API_URL=api.url, PREDICT_API_TOKEN="t", COLUMN_LIST=["a", "b"],
                    PREDICT_API_GROUND_TRUTH_COL="g")
    for _ in range(2):
        engine.run_step(frame, recorded)
        assert list(api.requests[-1].frame.columns) == ["a", "b", "g"]
        assert api.requests[-1].query == "ground_truth_column=g"
    assert recorded.step_params["COLUMN_LIST"] == ["a", "b"]

    # a ground-truth column already among the columns is sent once
    predict(frame, api.url, PREDICT_API_GROUND_TRUTH_COL="g")
    assert list(api.requests[-1].frame.columns) == ["a", "b", "c", "g"]
    with pytest.raises(AssertionError):
        predict(frame, api.url, COLUMN_LIST=["a", "b"], PREDICT_API_GROUND_TRUTH_COL="g", MODEL_COLUMN_LIST=["x", "y"])


def test_query_values_are_encoded(predict, api):
    frame = pd.DataFrame({"a": [1], "my col&x=1": [0]})
    predict(frame, api.url, PREDICT_API_GROUND_TRUTH_COL="my col&x=1")
    assert api.requests[-1].query == "ground_truth_column=my%20col%26x%3D1"


def test_token_and_type_checks(W, api, engine):
    base = {"PREDICT_API_URL": api.url}
    with pytest.raises(AssertionError, match=r"^PREDICT_API_TOKEN must be provided$"):
        W._step_predict_with_api(rows(2), SimpleNamespace(step_params=dict(base)))
    for key, value, param in [("NEW_COLUMN_NAME", 3, "NEW_COLUMN_NAME"), ("COMPRESSION_ALGO", 1, "COMPRESSION_ALGO")]:
        with pytest.raises(TypeError, match=param):
            W._step_predict_with_api(rows(2), SimpleNamespace(step_params={**base, "PREDICT_API_TOKEN": "t", key: value}))
    with pytest.raises(KeyError):
        W._step_predict_with_api(rows(2), SimpleNamespace(step_params={"PREDICT_API_TOKEN": "t"}))
    # a token that is no text fails each attempt before anything is sent
    with pytest.raises(TypeError):
        W._step_predict_with_api(rows(2), SimpleNamespace(step_params={**base, "PREDICT_API_TOKEN": 5}))
    assert api.requests == []


# ---------------------------------------------------------------- failures and retries


def test_retries(predict, api):
    api.script(500, 500)
    assert len(predict(rows(3), api.url)) == 3 and len(api.requests) == 3

    api.script(500, 500, 500)
    with pytest.raises(ConnectionError) as info:
        predict(rows(3), api.url)
    assert str(info.value) == "Could not predict using API. Status: 500  model failed 500"
    assert len(api.requests) == 6

    api.script(*[lambda r: (503, b"e" * 1500)] * 3)
    with pytest.raises(ConnectionError) as info:
        predict(rows(3), api.url)
    assert str(info.value) == "Could not predict using API. Status: 503  " + "e" * 1000


def test_not_found_on_the_local_desktop_deployment_carries_a_note(predict, api, monkeypatch):
    import korvantacore.wrangle as wrangle

    monkeypatch.setattr(wrangle, "LOCAL_DESKTOP_DOMAIN", "127.0.0.1")
    api.script(404, 404, 404)
    with pytest.raises(ConnectionError) as info:
        predict(rows(1), api.url)
    assert str(info.value) == (
        "Could not predict using API. Status: 404 \n\nIMPORTANT NOTE: For local desktop k8s deployments, only one "
        "model per model deployment works. To test multiple models, please predict using offline files on your "
        "computer OR use an external DNS with an internet IP address other than 127.0.0.1 (or 127.0.0.1)\n\n "
        "model failed 404"
    )


def test_time_outs(predict, api, quick):
    api.script("timeout", "timeout")
    assert len(predict(rows(2), api.url)) == 2

    api.script("timeout", "timeout", "timeout")
    with pytest.raises(requests.exceptions.Timeout):
        predict(rows(2), api.url)

    api.script(500, "timeout", 500)  # one count for both kinds: the third failure decides
    with pytest.raises(ConnectionError, match="Status: 500"):
        predict(rows(2), api.url)
    assert len(api.requests) == 9


def test_replies_that_are_not_predictions(predict, api):
    api.script(lambda r: (200, b""))
    with pytest.raises(pd.errors.EmptyDataError):
        predict(rows(2), api.url)
    assert len(api.requests) == 1  # read errors are not retried
    api.script(lambda r: (200, b"prediction\n1\n"))
    with pytest.raises(AssertionError, match="^Data chunk sent for prediction, and prediction result row count "
                                             "must be the same$"):
        predict(rows(2), api.url)


# ---------------------------------------------------------------- compression


@pytest.mark.parametrize("name", ["lz4", "zlib", "deflate", "gzip"])
def test_compressed_exchange(predict, api, name):
    result = predict(rows(5), api.url, COMPRESSION_ALGO=name)
    sent = api.requests[-1]
    assert sent.headers["content-encoding"] == name
    assert sent.headers["content-disposition"] == "attachment; filename=data.csv." + name
    assert sent.raw != sent.body and sent.body.startswith(b"id,x\n")
    assert (result["prediction"] == result["id"]).all()


@pytest.mark.parametrize("name,text", [(None, "None"), ("brotli", "brotli"), ("GZIP", "GZIP")])
def test_unsupported_compression_fails_before_sending(predict, api, name, text):
    with pytest.raises(AssertionError, match=f"^{text} compression algorithm is not supported$"):
        predict(rows(2), api.url, COMPRESSION_ALGO=name)
    assert api.requests == []


PAYLOADS = [b"", b"a,b\n1,2\n" * 50]


@pytest.mark.parametrize("name", ["lz4", "zlib", "deflate", "gzip"])
@pytest.mark.parametrize("payload", PAYLOADS, ids=["empty", "csv"])
def test_compression_round_trip(W, name, payload):
    packed = W._compress_df(name, payload)
    assert isinstance(packed, bytes) and W._decompress_df(name, packed) == payload


def test_compression_formats(W):
    data = b"x" * 1000
    assert W._compress_df("zlib", data) == W._compress_df("deflate", data) == zlib.compress(data)
    assert W._decompress_df("deflate", W._compress_df("zlib", data)) == data
    assert gzip.decompress(W._compress_df("gzip", data)) == data
    assert lz4.frame.decompress(W._compress_df("lz4", data)) == data
    with pytest.raises(zlib.error):
        W._decompress_df("zlib", W._compress_df("gzip", data))


def test_compression_refusals(W):
    with pytest.raises(NotImplementedError) as info:
        W._compress_df("LZ4", b"x")
    assert str(info.value) == ("Compression type LZ4 is not supported. Please use one of the supported algorithms: "
                               "['lz4', 'zlib', 'deflate', 'gzip']")
    with pytest.raises(NotImplementedError) as info:
        W._decompress_df("Gzip", b"x")
    assert str(info.value) == "Compression type Gzip is not supported."
    for args, param in [((None, b"x"), "compression_algo"), (("gzip", "text"), "df_bytes"),
                        (("gzip", bytearray(b"x")), "df_bytes")]:
        with pytest.raises(TypeError, match=param):
            W._compress_df(*args)
        with pytest.raises(TypeError, match=param):
            W._decompress_df(*args)


# ---------------------------------------------------------------- forecasts


def test_forecast_appends_rows(predict, api):
    history = pd.DataFrame({"date": pd.to_datetime(["2023-12-30", "2023-12-31"]), "y": [1.0, 2.0]})
    result = predict(history, api.url, MODEL_FORECAST_HORIZON=12, COLUMN_LIST=["date"], NEW_COLUMN_NAME="forecast")
    sent = api.requests[-1]
    assert sent.query == "fh=12" and sent.raw == b"" and sent.headers["authorization"] == "Bearer tok"
    assert list(result.columns) == ["date", "y", "forecast"] and len(result) == 14
    assert result["date"].tolist()[2] == pd.Timestamp("2024-01-01") and result["date"].is_monotonic_increasing
    assert result["forecast"][:2].isna().all() and result["forecast"][2:].tolist() == [float(i) for i in range(12)]
    assert result["y"][2:].isna().all() and result.index.tolist() == list(range(14))


def test_forecast_without_a_new_name_keeps_the_api_names(predict, api):
    result = predict(pd.DataFrame({"date": pd.to_datetime(["2023-12-31"])}), api.url, MODEL_FORECAST_HORIZON=2)
    assert list(result.columns) == ["date", "ds", "yhat"]
    assert result["ds"].tolist()[1:] == [pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02")]


def test_forecast_periods_keep_their_end(predict, api, core_log):
    api.periods = True
    logger = logging.getLogger("korvanta.core")
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        result = predict(pd.DataFrame({"date": pd.to_datetime(["2023-12-31"])}), api.url, MODEL_FORECAST_HORIZON=2,
                         COLUMN_LIST=["date"], NEW_COLUMN_NAME="f")
    finally:
        logger.setLevel(level)
    assert result["date"].tolist()[1:] == [pd.Timestamp("2024-01-31"), pd.Timestamp("2024-02-29")]
    messages = [r.getMessage() for r in core_log.records]
    assert [m.split(":")[0] for m in messages] == ["Prediction head", "Predicted date column has '/'. Prediction "
                                                                        "might be a period, taking second part. "
                                                                        "Updated prediction\n",
                                                   "Prediction ready to concat"]
    assert all(r.levelno == logging.DEBUG for r in core_log.records)


def test_forecast_checks(predict, api):
    with pytest.raises(AssertionError, match=r"^Time series forecasting prediction only uses date \(1\) column\. "
                                             r"2 columns were provided\.$"):
        predict(pd.DataFrame({"date": ["2024-01-01"], "y": [1]}), api.url, MODEL_FORECAST_HORIZON=3)
    assert len(api.requests) == 1  # the check comes after the request
    with pytest.raises(IndexError):
        api.script(lambda r: (200, b"ds\n2024-01-01\n"))
        predict(pd.DataFrame({"date": ["2024-01-01"]}), api.url, MODEL_FORECAST_HORIZON=1, NEW_COLUMN_NAME="f")
    with pytest.raises(ConnectionError, match="Status: 400"):
        predict(pd.DataFrame({"date": ["2024-01-01"]}), api.url, MODEL_FORECAST_HORIZON=None)
    assert api.requests[-1].query == "fh=None"


# ---------------------------------------------------------------- transport


@pytest.fixture(scope="module")
def ca():
    return trustme.CA()


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_tls_verification(predict, network, ca, monkeypatch):
    with ModelAPI(tls=ca.issue_cert("127.0.0.1")) as tls_api:
        assert tls_api.url.startswith("https://")
        with pytest.raises(requests.exceptions.SSLError):
            predict(rows(2), tls_api.url)
        assert tls_api.requests == []

        network.verify = False
        assert len(predict(rows(2), tls_api.url)) == 2

        network.verify = True
        with ca.cert_pem.tempfile() as bundle:
            monkeypatch.setenv("REQUESTS_CA_BUNDLE", bundle)
            assert len(predict(rows(2), tls_api.url)) == 2
        assert len(tls_api.requests) == 2


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_requests_go_through_the_settings_proxy(predict, network, ca):
    with ModelAPI(tls=ca.issue_cert("model.test")) as tls_api, ConnectProxy(target_port=tls_api.port) as proxy:
        network.proxies = {"http": f"http://127.0.0.1:{proxy.port}", "https": f"http://127.0.0.1:{proxy.port}"}
        network.verify = False
        predict(rows(2), f"https://model.test:{tls_api.port}/predict")
        assert [c.target for c in proxy.connects] == [f"model.test:{tls_api.port}"]
        assert len(tls_api.requests) == 1


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_verification_follows_the_settings_file(predict, ca, monkeypatch):
    module = pytest.importorskip("korvantacore.base_settings")
    if not hasattr(module, "CoreConf"):
        pytest.skip("the settings module is a test stand-in here")
    settings = module.base_settings_glbl
    import korvantacore.wrangle as wrangle

    monkeypatch.setattr(wrangle, "base_settings_glbl", settings, raising=False)
    with ModelAPI(tls=ca.issue_cert("127.0.0.1")) as tls_api:
        settings.network__bypass_ssl_verification = True
        try:
            assert len(predict(rows(2), tls_api.url)) == 2
        finally:
            settings.network__bypass_ssl_verification = False
        with pytest.raises(requests.exceptions.SSLError):
            predict(rows(2), tls_api.url)
