"""Console connection and add-on conversion beside a pure-Python twin of the same steps.

A region's listing converts every connection object (and every add-on entry)
of the console's reply one by one; the glue must keep pace with Python.

Run: python bench/bench_console_services.py [N]
"""
import json
import sys
import time

from korvantacore.base_terms import KVTConn
from korvantacore.cluster_types import (ExternalService, ExternalServiceType, ExperimentService, K8sConfig,
                                        ObservabilityService, WorkflowService)
from korvantacore.fleet_model import DefinedConnection, K8sRegion
from korvantacore.plane_rest import K8sResponseConverter
from korvantacore.wire_base import ConnConfClassFactory

REGION = K8sRegion(k8s_config=K8sConfig(host_url="https://console.example.com", email="ann@example.com"))

CONN = {"uuid": "7f1c", "name": "sales", "tree_path": "finance/reports", "connection_type": "postgresql",
        "can_write": "True", "owner_email": "ann@example.com", "created": "2026-01-01",
        "conn_conf": {"host": "db", "port": 5432, "database": "sales", "username": "ann", "password": "pw",
                      "colour": "red"}}
ADD_ON = {"key": "wf-1", "service_type": "AIRFLOW", "name": "Flows", "url": "https://af.example.com",
          "oauth_key": "o-1", "db_key": None, "obj_key": "", "git_key": "g-1",
          "configuration": '{"dags": "main", "pool": 4}'}


def py_convert_conn(d, region, key_prefix=None):
    """The connection conversion written in plain Python."""
    key = str(d["name"])
    if d.get("tree_path"):
        path = str(d["tree_path"])
        key = (path if path.endswith("/") else path + "/") + key
    if key_prefix and not key.startswith(key_prefix + "/"):
        key = key_prefix + "/" + key
    can_write = False
    if "can_write" in d:
        v = d["can_write"]
        can_write = v is True or (isinstance(v, str) and v.lower() == "true")
    cls = ConnConfClassFactory.get_conn_conf_class(KVTConn.from_value(d["connection_type"]))
    if "conn_conf" in d:
        conf = cls.model_validate({k: v for k, v in d["conn_conf"].items() if k in cls.model_fields})
        conf.uuid = str(d["uuid"])
    else:
        conf = cls(uuid=str(d["uuid"]))
    owner = str(d["owner_email"]) if "owner_email" in d else "?@?.?"
    return DefinedConnection(uuid=str(d["uuid"]), conn_conf=conf, key=key, region=region, can_write=can_write,
                             editable=owner == region.k8s_config.email, owner_email=owner)


_KINDS = {ExternalServiceType.AIRFLOW: WorkflowService, ExternalServiceType.MLFLOW: ExperimentService,
          ExternalServiceType.GRAFANA: ObservabilityService}


def py_convert_add_on(d):
    """The add-on conversion written in plain Python."""
    kind = ExternalServiceType.from_value(d["service_type"])
    if not kind:
        return None
    fields = {}
    for name in ("url", "oauth_key", "db_key", "obj_key", "git_key"):
        v = d.get(name)
        if v and not isinstance(v, str):
            raise TypeError(name)
        fields[name] = v or None
    conf = json.loads(d["configuration"]) if d.get("configuration") else None
    if conf is not None and not isinstance(conf, dict):
        raise TypeError("configuration")
    cls = _KINDS.get(kind, ExternalService)
    if cls is ExternalService:
        fields["service_type"] = kind
    return cls(key=str(d["key"]), name=str(d["name"]), configuration=conf, **fields)


def timed(fns, n, repeat=7):
    """The best of `repeat` runs of n calls of each function, the runs taken in turns
    (the machine may be shared)."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    converter = K8sResponseConverter()
    cases = [
        ("connection", lambda: K8sResponseConverter.convert_conn_dict_to_saved_connection(CONN, REGION, "Connections"),
         lambda: py_convert_conn(CONN, REGION, "Connections")),
        ("add-on", lambda: converter.convert_ext_svc_dict_to_external_svc(ADD_ON), lambda: py_convert_add_on(ADD_ON)),
    ]
    print(f"{n} conversions each")
    for name, native, python in cases:
        assert native().key == python().key
        t_native, t_python = timed([native, python], n)
        print(f"{name:>11}: native {t_native:.3f} s   python {t_python:.3f} s   ratio python/native "
              f"{t_python / t_native:.2f}")


if __name__ == "__main__":
    main()
