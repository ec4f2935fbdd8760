"""Add-on services: conversion, listing, filters, lookups, deployment metadata and tokens."""
import json

import pytest
import requests

from fakes.console_api import NOT_GIVEN

API = "/console/api/"
LIST = API + "externalservice/externalservices/"
META = LIST + "deployment-meta/"
AUTH = LIST + "auth/"


@pytest.fixture
def converter():
    from korvantacore.plane_rest import K8sResponseConverter

    return K8sResponseConverter()


def entry(**members):
    e = {"key": "k1", "service_type": "AIRFLOW", "name": "Airflow", "url": "https://af.example.com",
         "oauth_key": None, "db_key": None, "obj_key": None, "git_key": None, "configuration": None}
    e.update(members)
    return {k: v for k, v in e.items() if v is not NOT_GIVEN}


# ---------------------------------------------------------------- conversion


@pytest.mark.parametrize("service_type, cls_name", [
    ("AIRFLOW", "WorkflowService"), ("mlflow", "ExperimentService"), ("GRAFANA", "ObservabilityService"),
    ("SUPERSET", "SupersetService"), ("HARBOR", "HarborService"), ("Gitea", "GiteaService"),
    ("MINIO", "ExternalService"),
])
def test_kind_dispatch(converter, service_type, cls_name):
    import korvantacore.cluster_types as ct

    record = converter.convert_ext_svc_dict_to_external_svc(entry(service_type=service_type, git_key="g"))
    assert type(record) is getattr(ct, cls_name)
    assert isinstance(record, ct.ExternalService)
    assert record.service_type is ct.ExternalServiceType.from_value(service_type)
    assert (record.key, record.name, record.url, record.git_key) == ("k1", "Airflow", "https://af.example.com", "g")


@pytest.mark.parametrize("members, field, value", [
    ({"key": 7}, "key", "7"),
    ({"name": None}, "name", "None"),
    ({"name": ""}, "name", ""),
    ({"url": ""}, "url", None),
    ({"url": NOT_GIVEN}, "url", None),
    ({"db_key": False}, "db_key", None),
    ({"configuration": '{"a": {"b": 1}}'}, "configuration", {"a": {"b": 1}}),
    ({"configuration": "null"}, "configuration", None),
    ({"configuration": ""}, "configuration", None),
    ({"configuration": NOT_GIVEN}, "configuration", None),
])
def test_member_forms(converter, members, field, value):
    assert getattr(converter.convert_ext_svc_dict_to_external_svc(entry(**members)), field) == value


@pytest.mark.parametrize("members, error", [
    ({"configuration": "[1, 2]"}, TypeError),
    ({"configuration": "{not json"}, json.JSONDecodeError),
    ({"url": True}, TypeError),
    ({"obj_key": 5}, TypeError),
    ({"key": NOT_GIVEN}, KeyError),
    ({"name": NOT_GIVEN}, KeyError),
])
def test_conversion_failures_raise(converter, members, error):
    with pytest.raises(error):
        converter.convert_ext_svc_dict_to_external_svc(entry(**members))


@pytest.mark.parametrize("value", [None, [], "AIRFLOW"])
def test_converter_needs_an_object(converter, value):
    with pytest.raises(TypeError, match="ext_svc_dict"):
        converter.convert_ext_svc_dict_to_external_svc(value)


def test_skipped_entries_log_once_each(client, api, logs):
    services = api.services
    services.add_add_on("a", "AIRFLOW")
    services.add_add_on("empty", "")
    services.add_add_on("ftp", "FTP")
    services.add_add_on("none", service_type=NOT_GIVEN)
    services.add_add_on("null", None)
    services.add_add_on("m", "MLFLOW")
    services.add_add_on("a", "MINIO", name="again")
    records, result = client.get_external_services()
    assert result.success
    assert [(type(r).__name__, r.key) for r in records] == [
        ("WorkflowService", "a"), ("ExperimentService", "m"), ("ExternalService", "a")]
    warnings = [r for r in logs.records if r.levelname == "WARNING"]
    errors = [r for r in logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in warnings] == [
        f"Could not convert add-on dict {services.add_ons[i]}. Ignoring service." for i in (1, 4)]
    assert [r.getMessage() for r in errors] == [f"Could not convert add-on dict {services.add_ons[i]}" for i in (2, 3)]
    assert all(r.exc_info for r in errors)


def test_conversion_error_fails_the_listing(client, api):
    api.services.add_add_on("a")
    api.services.add_add_on("b", configuration="[1]")
    with pytest.raises(TypeError):
        client.get_external_services()


@pytest.mark.parametrize("body, outcome", [
    ([], []), ({}, []), ("", []), ({"a": 1}, TypeError), (5, TypeError), (None, TypeError), ([None], TypeError),
])
def test_listing_reply_shapes(client, console, body, outcome):
    console.inject("GET", LIST, 200, json.dumps(body), content_type="application/json")
    if outcome is TypeError:
        with pytest.raises(TypeError):
            client.get_external_services()
    else:
        records, result = client.get_external_services()
        assert records == outcome and result.success


# ---------------------------------------------------------------- filters


@pytest.fixture
def add_ons(api):
    s = api.services
    s.add_add_on("wf-1", "AIRFLOW", name="Flows")
    s.add_add_on("ml-1", "MLFLOW", name="Tracking")
    s.add_add_on("gr-1", "GRAFANA")
    s.add_add_on("wf-2", "AIRFLOW")
    s.add_add_on("ml-2", "MLFLOW", name="Other")
    s.add_add_on("wf-1", "AIRFLOW", name="Duplicate")
    s.add_add_on("ml-3", "MLFLOW", name="ml-1")
    return s


@pytest.mark.parametrize("operation, keys", [
    ("get_workflow_services", ["wf-1", "wf-2", "wf-1"]),
    ("get_experiment_services", ["ml-1", "ml-2", "ml-3"]),
    ("get_observability_services", ["gr-1"]),
])
def test_filters(client, add_ons, operation, keys):
    records, result = getattr(client, operation)()
    assert [r.key for r in records] == keys and result.success


def test_filter_counts_derived_classes_and_keeps_the_result(client, monkeypatch):
    from korvantacore.base_terms import OPResult
    from korvantacore.cluster_types import ExperimentService, WorkflowService

    class MyFlow(WorkflowService):
        pass

    flows = [MyFlow(key="a", name="a"), ExperimentService(key="b", name="b")]
    ok = OPResult(success=True)
    monkeypatch.setattr(client, "get_external_services", lambda: (flows, ok))
    records, result = client.get_workflow_services()
    assert records == flows[:1] and result is ok and records is not flows
    assert client.get_observability_services() == ([], ok)


def test_failed_listing_is_handed_on(client, console):
    console.inject("GET", LIST, 401, {"msg": "Not authenticated"}, times=None)
    records, result = client.get_external_services()
    assert records == [] and result.error_code == "UNAUTHORIZED_OPERATION"
    assert result.msg == "Could not get add-ons list.\nNot authenticated"
    for operation in ("get_workflow_services", "get_experiment_services", "get_observability_services"):
        records, again = getattr(client, operation)()
        assert records == [] and again.msg == result.msg and again.error_code == "UNAUTHORIZED_OPERATION"
    assert client.get_workflow_service_by_key("wf-1")[0] is None
    service, looked_up = client.get_experiment_service("ml-1")
    assert service is None and looked_up.error_code == "UNAUTHORIZED_OPERATION"


def test_lookups_hand_on_the_listing_result_itself(client, monkeypatch):
    from korvantacore.base_terms import OPResult

    failed = OPResult(error=True, msg="Could not get add-ons list.")
    monkeypatch.setattr(client, "get_external_services", lambda: ([], failed))
    assert client.get_workflow_service_by_key("x")[1] is failed
    assert client.get_experiment_service(service_name="x")[1] is failed


# ---------------------------------------------------------------- lookups


def test_workflow_lookup(client, add_ons):
    service, result = client.get_workflow_service_by_key("wf-1")
    assert (service.key, service.name, result.success) == ("wf-1", "Flows", True)
    for key in ("WF-1", " wf-1", "ml-1"):
        service, result = client.get_workflow_service_by_key(key)
        assert service is None and result.status == "error"
        assert result.msg == f"Service with key : {key} not found"


@pytest.mark.parametrize("key, name, found", [
    ("ml-2", None, "Other"),
    (None, "Tracking", "Tracking"),
    ("", "Other", "Other"),
    ("ml-3", "Other", "Other"),  # the earlier service matches by name
    ("ml-1", "nobody", "Tracking"),
])
def test_experiment_lookup(client, add_ons, key, name, found):
    service, result = client.get_experiment_service(service_key=key, service_name=name)
    assert service.name == found and result.success


@pytest.mark.parametrize("key, name, msg", [
    (None, "nobody", "Service with key: None name: nobody not found"),
    ("wf-1", None, "Service with key: wf-1 name: None not found"),
    ("", "x", "Service with key:  name: x not found"),
])
def test_experiment_not_found(client, add_ons, key, name, msg):
    service, result = client.get_experiment_service(key, name)
    assert service is None and result.status == "error" and result.msg == msg


@pytest.mark.parametrize("call", [
    lambda c: c.get_workflow_service_by_key(None),
    lambda c: c.get_workflow_service_by_key(1),
    lambda c: c.get_experiment_service(service_key=1),
    lambda c: c.get_experiment_service(service_name=b"x"),
    lambda c: c.get_external_service_token(None),
    lambda c: c.get_external_service_deployment_meta(3),
])
def test_type_refusals_send_nothing(client, console, call):
    with pytest.raises(TypeError):
        call(client)
    assert console.requests == []


@pytest.mark.parametrize("key, name", [(None, None), ("", ""), ("", None)])
def test_experiment_lookup_needs_key_or_name(client, console, key, name):
    with pytest.raises(AssertionError, match="^service_key or service_name must be provided$"):
        client.get_experiment_service(key, name)
    assert console.requests == []


# ---------------------------------------------------------------- fetches


def test_token_and_meta(client, api, console):
    api.services.add_add_on("ml-1", "MLFLOW", token="add-on-token", meta={"git": {"branch": "main"}})
    token, result = client.get_external_service_token("ml-1")
    assert (token, result.success) == ("add-on-token", True)
    req = console.last("GET", AUTH)
    assert req.form == [("ext_svc_key", "ml-1")] and req.query == {}
    assert req.header("Content-Type") == "application/x-www-form-urlencoded"
    meta, result = client.get_external_service_deployment_meta("ml-1")
    assert meta == {"git": {"branch": "main"}} and result.success
    assert console.last("GET", META).form == [("ext_svc_key", "ml-1")]


@pytest.mark.parametrize("call, msg", [
    (lambda c: c.get_external_service_token("x"), "Could not get add-on token.\nnot found"),
    (lambda c: c.get_external_service_deployment_meta("x"), "Could not get add-on deployment meta\nnot found"),
])
def test_fetch_not_found(client, api, logs, call, msg):
    value, result = call(client)
    assert value is None and result.msg == msg and result.error_code == "UNKNOWN"
    assert [m for m in logs.messages("ERROR") if m.startswith("API returned an error.")]


def test_fetch_edge_replies(client, console):
    console.inject("GET", META, 200, {})
    assert client.get_external_service_deployment_meta("")[0] == {}
    assert console.last("GET", META).form == [("ext_svc_key", "")]
    console.inject("GET", AUTH, 200, {"other": 1})
    with pytest.raises(KeyError):
        client.get_external_service_token("x")
    console.inject("GET", AUTH, 401, {"msg": "Not authenticated"})
    assert client.get_external_service_token("x")[1].error_code == "UNAUTHORIZED_OPERATION"


def test_fetch_transport_failure_raises(unreachable_client):
    with pytest.raises(requests.exceptions.ConnectionError):
        unreachable_client.get_external_service_token("x")


def test_result_annotations():
    from korvantacore.plane_rest import K8sConsoleClient, K8sResponseConverter

    notes = {
        "get_external_services": "tuple[list[ExternalService], OPResult]",
        "get_workflow_services": "tuple[list[WorkflowService], OPResult]",
        "get_experiment_services": "tuple[list[ExperimentService], OPResult]",
        "get_observability_services": "tuple[list[ObservabilityService], OPResult]",
        "get_workflow_service_by_key": "tuple[Optional[WorkflowService], OPResult]",
        "get_experiment_service": "tuple[Optional[ExperimentService], OPResult]",
        "get_external_service_deployment_meta": "tuple[dict | None, OPResult]",
        "get_external_service_token": "tuple[str | None, OPResult]",
    }
    assert {n: getattr(K8sConsoleClient, n).__annotations__["return"] for n in notes} == notes
    assert K8sResponseConverter.convert_ext_svc_dict_to_external_svc.__annotations__ == {
        "return": "Optional[ExternalService]"}
