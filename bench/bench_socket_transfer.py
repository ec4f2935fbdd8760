"""A 100 MB request and a 100 MB reply through WebSocketClient and the fake
worker on loopback, beside a plain loop of lz4.frame.compress + websocket.send.

Each case runs in a fresh process, so its peak resident memory (ru_maxrss less
the process's size once its data is built) is its own; the fake worker runs in
another process. Run: python bench/bench_socket_transfer.py [MB]

Copies of the body on the client side:
- request: the JSON text (pydantic), its UTF-8 bytes (none for ASCII text: the
  string's own buffer is read), one LZ4 frame written by liblz4 into its
  buffer, then masked and sent 1 MiB at a time from a reused buffer. The plain
  loop adds .encode(), lz4's bound-sized scratch buffer plus its result,
  the footer concatenation and websocket-client's masking (array, two big
  integers, to_bytes, key and header concatenations) and partial-send slices.
- reply: the frame is read straight into one buffer and the LZ4 frame expanded
  straight into the result str. The plain loop adds 16 KiB chunks plus their
  join, the slice before the footer, lz4's scratch buffer and .decode().
"""
import json
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "wire"))

TAG = "<)(>"


def body_text(mb):
    """CSV-like text that LZ4 shrinks to about half."""
    import random

    rnd = random.Random(7)
    rows = [f"{rnd.randrange(10**9)},{rnd.random():.6f},item-{rnd.randrange(1000)}\n" for _ in range(20000)]
    block = "".join(rows)
    return (block * (mb * 1_000_000 // len(block) + 1))[: mb * 1_000_000]


def free_port():
    for port in range(50001, 60000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def serve(port, mb):
    from fakes.worker import FakeWorker, Reply, pack

    text = body_text(mb)
    packed = pack(text, {"OP_RESULT": "success"})  # compressed once, sent as is
    with FakeWorker(port=port) as worker:
        worker.frames = type("Drop", (list,), {"append": lambda self, f: None})()  # no recording here
        worker.handlers["Big"] = lambda ctx: Reply(op_result="success")
        worker.handlers["Fetch"] = lambda ctx: packed
        print("ready", flush=True)
        sys.stdin.read()


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_case(case, port, mb):
    import _neighbours

    _neighbours.install()
    import lz4.frame
    import websocket

    from wire_support import Node, settings
    from korvantacore.socket_caller import WebSocketClient
    from korvantacore.wire_base import KVTRequest

    class BigRequest(KVTRequest):
        text: str = ""

    class FetchRequest(KVTRequest):
        pass

    node = Node(port=50000, dns_address="127.0.0.1")
    pid = port - 50000
    url = f"ws://127.0.0.1:{port}/w{pid}/"
    request = BigRequest(text=body_text(mb)) if case.endswith("request") else FetchRequest()
    base = rss_mb()
    t = time.perf_counter()
    if case == "client request":
        client = WebSocketClient(node, process_id=pid, client_timeout_sec=600)
        client.base_settings = settings()
        assert client.api_get_op_result(request).success
    elif case == "plain request":
        ws = websocket.create_connection(url, timeout=600)
        payload = request.model_dump_json(exclude_none=True)
        frame = lz4.frame.compress(payload.encode("utf-8"))
        del payload
        ws.send(frame + (TAG + json.dumps({"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}) + TAG).encode(),
                opcode=websocket.ABNF.OPCODE_BINARY)
        ws.recv()
        ws.close()
    elif case == "client reply":
        client = WebSocketClient(node, process_id=pid, client_timeout_sec=600)
        client.base_settings = settings()
        body, result = client.api_get_str(request)
        assert result.success and len(body) == mb * 1_000_000
    elif case == "plain reply":
        ws = websocket.create_connection(url, timeout=600, skip_utf8_validation=True)
        ws.send(request.model_dump_json(exclude_none=True))
        message = ws.recv()
        at = message.rfind(TAG.encode(), 0, len(message) - 4)
        footer = json.loads(message[at + 4 : -4])
        body = lz4.frame.decompress(message[:at])
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
        assert len(body) == mb * 1_000_000
        ws.close()
    dt = time.perf_counter() - t
    print(json.dumps({"seconds": dt, "peak_mb": rss_mb() - base}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        return serve(int(sys.argv[2]), int(sys.argv[3]))
    if len(sys.argv) > 1 and sys.argv[1] == "--case":
        return run_case(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    port = free_port()
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(port), str(mb)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        results = {}
        for case in ("client request", "plain request", "client reply", "plain reply"):
            runs = []
            for _ in range(3):
                out = subprocess.run([sys.executable, __file__, "--case", case, str(port), str(mb)], check=True,
                                     capture_output=True, text=True).stdout
                runs.append(json.loads(out.strip().splitlines()[-1]))
            results[case] = min(runs, key=lambda r: r["seconds"])
        for direction in ("request", "reply"):
            c, p = results[f"client {direction}"], results[f"plain {direction}"]
            print(f"{mb} MB {direction}: client {mb / c['seconds']:7.1f} MB/s, peak +{c['peak_mb']:6.0f} MB | "
                  f"plain {mb / p['seconds']:7.1f} MB/s, peak +{p['peak_mb']:6.0f} MB | "
                  f"time ratio {c['seconds'] / p['seconds']:.2f}, memory ratio {c['peak_mb'] / p['peak_mb']:.2f}")
    finally:
        server.stdin.close()
        server.wait(10)


if __name__ == "__main__":
    main()
