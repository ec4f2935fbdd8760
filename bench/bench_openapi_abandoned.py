"""What OpenAPI document fetches abandoned at their deadline leave behind.

A child interpreter makes 100 fetches whose name lookup hangs (a stand-in
resolver that waits until the process ends), each stopped by a 0.05-second
deadline, then ends. Printed: the threads left and how many of them are not
daemon threads (those hold the interpreter open), the resident memory before
and after, and how long the child takes to exit once it has finished.

Run: python bench/bench_openapi_abandoned.py
"""
import json
import subprocess
import sys
import time

CALLS = 100

CHILD = f"""
import json, os, socket, threading, time
import korvantacore.llm_tools as lt
from korvantacore.llm_tools import OpenAPISpecHelper as H


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def hung_resolver(*args, **kwargs):
    threading.Event().wait()


socket.getaddrinfo = hung_resolver
lt._SPEC_TIMEOUT_SEC = 0.05
before = rss_mb()
for i in range({CALLS}):
    try:
        H.load_spec_online(f"http://hung-{{i}}.test/apps/demo/api/x/")
    except TimeoutError:
        pass
time.sleep(0.5)
left = [t for t in threading.enumerate() if t is not threading.main_thread()]
print(json.dumps({{"threads": len(left), "non_daemon": sum(not t.daemon for t in left),
                  "rss_before": before, "rss_after": rss_mb(), "done": time.time()}}), flush=True)
"""


def main():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True)
    figures = json.loads(child.stdout.readline())
    child.wait()
    exit_seconds = time.time() - figures["done"]
    print(f"{CALLS} abandoned fetches: {figures['threads']} threads left ({figures['non_daemon']} non-daemon), "
          f"memory {figures['rss_before']:.0f} -> {figures['rss_after']:.0f} MB, exit {exit_seconds:.2f} s")


if __name__ == "__main__":
    main()
