"""Doubles shared by the worker wire tests and benchmarks: node records and settings."""
import types

LOCAL_PREFIXES = ("local", "127.0", "10.0", "172.16", "192.168")


class Node:
    """A worker node record as the socket client reads it."""

    is_k8s = False

    def __init__(self, port=443, dns_address="localhost", instance_id="i-1", service_type="cloud_worker",
                 name="worker-1"):
        self.port = port
        self.dns_address = dns_address
        self.instance_id = instance_id
        self.service_type = service_type
        self.name = name
        self.system_stat = None
        self.version = None
        self.token_requests = 0

    def has_local_dns(self):
        return self.dns_address.startswith(LOCAL_PREFIXES)

    def get_jwt_access_token(self, token_validity_sec=None):
        return None


class K8sNode(Node):
    is_k8s = True

    def __init__(self, token="tok-123", **kw):
        super().__init__(**kw)
        self.token = token

    def get_jwt_access_token(self, token_validity_sec=None):
        self.token_requests += 1
        if isinstance(self.token, Exception):
            raise self.token
        return self.token


def settings(**kw):
    values = dict(network__bypass_ssl_verification=False, proxy_enabled=False, network__proxy_host="",
                  network__proxy_port="", network__proxy_user="", network__proxy_pwd="", cloud__upload_chunk_mb=1)
    values.update(kw)
    return types.SimpleNamespace(**values)
