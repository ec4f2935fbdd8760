"""Uploads and downloads through the transfer strategies and the fake worker on
loopback, beside a raw loopback socket copy of the same bytes.

Cases: one 1 GiB file and 5,000 files of 8 KiB, each uploaded
(LocalToWorkerFileTransferHandler) and downloaded (NodeToLocalFileTransferHandler)
with chunks of 1 and 16 MiB (the upload chunk setting; the worker's part size for
downloads). The raw copy moves the same bytes over one TCP connection in pieces
of the same size, reading and writing the same files. Data is random (LZ4 gains
nothing: the worker protocol compresses every part above 10 KiB anyway).

Each case runs in a fresh process, so its peak resident memory (ru_maxrss less
the process's size just before the transfer) is its own; the fake worker and
the raw server run in another process. Figures are MB/s (10^6 bytes) of the
transfer call alone (listings excluded) and the client process's CPU time as a
share of that time (low: the fake worker sets the pace). Run:
python bench/bench_file_transfer.py
"""
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "transfer"))

MiB = 1024 * 1024
BIG = 1024 * MiB
SMALL_COUNT, SMALL_SIZE = 5000, 8 * 1024


def free_port(start=50001):
    for port in range(start, 60000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def make_data(folder):
    big = folder / "big.bin"
    with open(big, "wb") as f:
        for _ in range(BIG // (16 * MiB)):
            f.write(os.urandom(16 * MiB))
    small = folder / "small"
    small.mkdir()
    for i in range(SMALL_COUNT):
        (small / f"f{i:05d}.bin").write_bytes(os.urandom(SMALL_SIZE))
    return big, small


# ------------------------------------------------------------------ the serving process


def raw_server(sock, big, small):
    """Raw copies: "UP" receives and counts; "DOWN <chunk>" sends the big file;
    "DOWNSMALL" sends each small file as name, size and bytes."""
    while True:
        conn, _ = sock.accept()
        with conn:
            line = conn.makefile("rb").readline().decode().split()
            if line[0] == "UP":
                total, buf = 0, bytearray(16 * MiB)
                while n := conn.recv_into(buf):
                    total += n
                conn.sendall(str(total).encode())
            elif line[0] == "DOWN":
                view, chunk = memoryview(big), int(line[1])
                for at in range(0, len(view), chunk):
                    conn.sendall(view[at : at + chunk])
            elif line[0] == "DOWNSMALL":
                for name, data in small:
                    head = name.encode()
                    conn.sendall(len(head).to_bytes(2, "big") + head + len(data).to_bytes(4, "big") + data)


def serve(port, raw_port, chunk_mb, data_dir):
    from fakes.worker import FakeWorker

    data_dir = Path(data_dir)
    big = (data_dir / "big.bin").read_bytes()
    small = [(p.name, p.read_bytes()) for p in sorted((data_dir / "small").iterdir())]
    sock = socket.create_server(("127.0.0.1", raw_port))
    threading.Thread(target=raw_server, args=(sock, big, small), daemon=True).start()
    with FakeWorker(port=port) as worker:
        worker.record = False
        worker.download_chunk_size = chunk_mb * MiB
        worker.put("/data/big.bin", big)
        for name, data in small:
            worker.put(f"/data/small/{name}", data)
        print("ready", flush=True)
        sys.stdin.read()


# ------------------------------------------------------------------ one case in its own process


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_case(case, port, raw_port, chunk_mb, data_dir, out_dir):
    import types

    import korvantacore.base_settings as base_settings

    base_settings.base_settings_glbl = types.SimpleNamespace(
        network__bypass_ssl_verification=False, proxy_enabled=False, cloud__upload_chunk_mb=chunk_mb)
    from korvantacore.copy_routes import LocalToWorkerFileTransferHandler, NodeToLocalFileTransferHandler
    from korvantacore.socket_caller import WebSocketClient
    from transfer_support import make_node

    data_dir, out_dir = Path(data_dir), Path(out_dir)
    chunk = chunk_mb * MiB
    client = WebSocketClient(make_node(50000, dns_address="127.0.0.1"), process_id=port - 50000,
                             client_timeout_sec=600)
    what, size = case.split()
    handler = None
    if what == "upload":
        source = str(data_dir / "big.bin") if size == "big" else str(data_dir / "small")
        handler = LocalToWorkerFileTransferHandler(client, [source], "/up", source_path_to_cut=str(data_dir),
                                                   skip_unmodified_files=False)
        handler.load_source_file_status()
    elif what == "download":
        source = "/data/big.bin" if size == "big" else "/data/small"
        handler = NodeToLocalFileTransferHandler(client, [source], str(out_dir), source_path_to_cut="/data",
                                                 skip_unmodified_files=False)
    base = rss_mb()
    t, cpu = time.perf_counter(), time.process_time()
    if handler is not None:
        handler.transfer()
    elif what == "raw-upload":
        with socket.create_connection(("127.0.0.1", raw_port)) as s:
            s.sendall(b"UP\n")
            files = [data_dir / "big.bin"] if size == "big" else sorted((data_dir / "small").iterdir())
            for path in files:
                with open(path, "rb") as f:
                    while piece := f.read(chunk):
                        s.sendall(piece)
            s.shutdown(socket.SHUT_WR)
            s.recv(64)
    elif what == "raw-download":
        with socket.create_connection(("127.0.0.1", raw_port)) as s:
            if size == "big":
                s.sendall(f"DOWN {chunk}\n".encode())
                buf = bytearray(chunk)
                with open(out_dir / "big.bin", "wb") as f:
                    while n := s.recv_into(buf):
                        f.write(memoryview(buf)[:n])
            else:
                s.sendall(b"DOWNSMALL\n")
                stream = s.makefile("rb")
                (out_dir / "small").mkdir()
                for _ in range(SMALL_COUNT):
                    name = stream.read(int.from_bytes(stream.read(2), "big")).decode()
                    data = stream.read(int.from_bytes(stream.read(4), "big"))
                    (out_dir / "small" / name).write_bytes(data)
    seconds, cpu = time.perf_counter() - t, time.process_time() - cpu
    moved = BIG if size == "big" else SMALL_COUNT * SMALL_SIZE
    if what.endswith("download"):
        got = sum(p.stat().st_size for p in out_dir.rglob("*") if p.is_file())
        assert got == moved, (got, moved)
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mb": rss_mb() - base, "mb": moved / 1e6}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        return serve(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    if len(sys.argv) > 1 and sys.argv[1] == "--case":
        return run_case(f"{sys.argv[2]} {sys.argv[3]}", int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                        sys.argv[7], sys.argv[8])
    work = Path(tempfile.mkdtemp(prefix="kvt-bench-transfer-"))
    try:
        data = work / "data"
        data.mkdir()
        make_data(data)
        print(f"{'case':<22}{'chunk':>6}{'MB/s':>9}{'CPU %':>7}{'peak MB':>9}   {'raw MB/s':>9}{'peak MB':>9}   ratio")
        for chunk_mb in (1, 16):
            port = free_port()
            raw_port = free_port(port + 1)
            server = subprocess.Popen([sys.executable, __file__, "--serve", str(port), str(raw_port), str(chunk_mb),
                                       str(data)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                assert server.stdout.readline().strip() == "ready"
                for what in ("upload", "download"):
                    for size in ("big", "small"):
                        results = []
                        for kind in (what, f"raw-{what}"):
                            out = work / "out"
                            shutil.rmtree(out, ignore_errors=True)
                            out.mkdir()
                            ran = subprocess.run([sys.executable, __file__, "--case", kind, size, str(port),
                                                  str(raw_port), str(chunk_mb), str(data), str(out)],
                                                 capture_output=True, text=True)
                            if ran.returncode:
                                raise RuntimeError(ran.stderr)
                            results.append(json.loads(ran.stdout.strip().splitlines()[-1]))
                        mine, raw = results
                        label = f"{what} {'1 GiB' if size == 'big' else '5000 x 8 KiB'}"
                        print(f"{label:<22}{chunk_mb:>5}M{mine['mb'] / mine['seconds']:>9.1f}"
                              f"{100 * mine['cpu'] / mine['seconds']:>7.0f}{mine['peak_mb']:>9.0f}"
                              f"   {raw['mb'] / raw['seconds']:>9.1f}{raw['peak_mb']:>9.0f}"
                              f"   {mine['seconds'] / raw['seconds']:5.1f}x", flush=True)
            finally:
                server.stdin.close()
                server.wait(30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
