"""The build-log reader beside `tail -f` on the same file.

A fake build service writes 200,000 stamped log lines over about 10 s (from a
process of its own) while `containers.build_image` prints them; `tail -f -n +1`
follows the same file. Printed: lines seen (none may be lost), lag from write
to print (median, p99, max) and CPU seconds of each reader (ours without the
cost of recording the printed lines).

    python bench/bench_image_builder.py [--lines N] [--seconds S]
"""
import argparse
import io
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

WRITER = r"""
import sys, time
path, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
batch = 100
import os
fd = os.open(path, os.O_WRONLY | os.O_APPEND)
start = time.monotonic()
for i in range(0, n, batch):
    for j in range(i, min(i + batch, n)):
        os.write(fd, f"{time.time():.6f} line {j}\n".encode())
    delay = start + seconds * (i + batch) / n - time.monotonic()
    if delay > 0:
        time.sleep(delay)
"""


class Stamped(io.TextIOBase):
    """Standard output stand-in: records (print time, write time) per line."""

    def __init__(self):
        self.lags, self.count, self._part = [], 0, ""

    def write(self, s):
        now = time.time()
        self._part += s
        *lines, self._part = self._part.split("\n")
        for line in lines:
            if line:
                self.lags.append(now - float(line.split(" ", 1)[0]))
                self.count += 1
        return len(s)


def summary(name, lags, count, cpu, n):
    lags = sorted(lags)
    p99 = lags[int(len(lags) * 0.99) - 1] if lags else float("nan")
    print(f"{name:<24} lines {count:>7}/{n}  lag median {statistics.median(lags) * 1000:7.1f} ms  "
          f"p99 {p99 * 1000:7.1f} ms  max {lags[-1] * 1000:7.1f} ms  CPU {cpu:6.2f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=200_000)
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args()

    import korvantacore.image_builder as ib
    from fakes.build_service import BuildService

    folder = tempfile.mkdtemp(prefix="kvt-build-")
    core = ib.CoreDef
    core.CONTAINER_BUILDER_DIR = folder
    core.CONTAINER_BUILDER_DOCKER_FILE_PATH = folder + "/Dockerfile"
    core.CONTAINER_BUILDER_LOG_FILE_PATH = log = folder + "/build.log"
    open(core.CONTAINER_BUILDER_DOCKER_FILE_PATH, "w").close()
    open(log, "w").close()

    tail = subprocess.Popen(["tail", "-f", "-n", "+1", "-s", "0.1", log], stdout=subprocess.PIPE, text=True)
    tail_out = Stamped()
    reader = threading.Thread(target=lambda: [tail_out.write(line) for line in tail.stdout], daemon=True)
    reader.start()

    with BuildService(log, port=0) as svc:
        port = svc._server.server_address[1]
        core.CONTAINER_BUILDER_INTERNAL_ADDR = f"http://127.0.0.1:{port}"

        def write_lines():
            subprocess.run([sys.executable, "-c", WRITER, log, str(args.lines), str(args.seconds)], check=True)

        svc._write_log = write_lines
        ours = Stamped()
        saved, sys.stdout = sys.stdout, ours
        cpu0 = time.process_time()
        try:
            ok = ib.containers.build_image("bench/app", "1")
        finally:
            sys.stdout = saved
        cpu_ours = time.process_time() - cpu0

    # What recording the lines costs in this process, to leave it out of ours.
    probe, lines = Stamped(), [f"{time.time():.6f} line {j}" for j in range(args.lines)]
    cpu0 = time.process_time()
    for line in lines:
        print(line, file=probe, flush=True)
    cpu_ours -= time.process_time() - cpu0

    time.sleep(0.5)
    tail.terminate()
    _, _, usage = os.wait4(tail.pid, 0)
    reader.join(timeout=2)
    print(f"build result {ok}; {args.lines} lines over {args.seconds:.0f} s")
    summary("containers.build_image", ours.lags, ours.count, cpu_ours, args.lines)
    summary("tail -f -s 0.1", tail_out.lags, tail_out.count, usage.ru_utime + usage.ru_stime, args.lines)


if __name__ == "__main__":
    main()
