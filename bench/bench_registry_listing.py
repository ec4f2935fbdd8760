"""The console client's model listing beside a bare requests.get(...).json() of the same reply.

20,000 models with 5 versions each (every fifth a draft) are served from a loopback HTTP server;
the listing's time beyond the bare decode is the share of the record conversion. Peak memory of
each path is measured with tracemalloc.

Run: python bench/bench_registry_listing.py [MODELS]
"""
import json
import sys
import threading
import time
import tracemalloc
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import requests

from korvantacore.cluster_types import K8sConfig
from korvantacore.fleet_model import K8sRegion
from korvantacore.plane_rest import K8sConsoleClient


def reply_body(models: int) -> bytes:
    depl = {"key": "d1", "name": "Default", "worker_type": "small", "scaling": "1", "startup_script": False,
            "custom_image": ""}
    out = []
    for i in range(models):
        versions = [{"id": i * 10 + v, "version": f"{v}.0", "model_deployment": depl, "stage": "prod" if v else None,
                     "draft": v == 4} for v in range(5)]
        out.append({"id": i, "name": f"model-{i}", "model_prefix": {"key": "k1", "prefix": "team"},
                    "model_versions": versions})
    return json.dumps(out).encode()


def serve(body: bytes):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def measure(fn, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return best, peak, result


def main():
    models = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    body = reply_body(models)
    server = serve(body)
    url = f"http://127.0.0.1:{server.server_address[1]}"
    client = K8sConsoleClient(K8sRegion(k8s_config=K8sConfig(host_url=url, access_token="t")))
    client._get_auth_header = lambda: {"Authorization": "Bearer t"}
    t_json, m_json, decoded = measure(lambda: requests.get(url + "/console/api/modelhost/models/", timeout=60).json())
    t_list, m_list, (records, result) = measure(lambda: client.get_models())
    assert result.success and len(records) == len(decoded) == models
    assert all(len(r.model_versions) == 4 for r in records[:10])
    print(f"reply: {models} models x 5 versions, {len(body) / 1e6:.1f} MB")
    print(f"requests.get().json():   {t_json:.3f} s  peak {m_json / 1e6:.0f} MB")
    print(f"get_models():            {t_list:.3f} s  peak {m_list / 1e6:.0f} MB")
    print(f"ratio {t_list / t_json:.2f}x; conversion share {(t_list - t_json) / t_list:.0%}"
          f" ({(t_list - t_json) / (models * 5) * 1e6:.1f} us per version)")
    server.shutdown()


if __name__ == "__main__":
    main()
