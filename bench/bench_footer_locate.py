"""APIFooter.locate beside rfind + json.loads, over growing bodies.

locate reads only the footer window at the end of the message, so its time must
not grow with the body. Run: python bench/bench_footer_locate.py
"""
import json
import sys
import time

from korvantacore.socket_frames import APIFooter

TAG = "<)(>"
FOOTER = TAG + json.dumps({"OP_RESULT": "success", "OP_RESULT_MSG": "done", "NODE_PATH": "/data/a.csv"}) + TAG


def by_rfind(message):
    tag = TAG if isinstance(message, str) else TAG.encode()
    if not message.endswith(tag):
        return None, None
    start = message.rfind(tag, 0, len(message) - 4)
    return json.loads(message[start + 4 : -4]), start


def best(fn, message, n):
    times = []
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(n):
            fn(message)
        times.append((time.perf_counter() - t) / n)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print(f"{'body':>10} {'type':>9} {'locate µs':>10} {'rfind+loads µs':>15} {'ratio':>6}")
    for mib in (1, 16, 64):
        body = ("0123456789,abcdef\n" * (mib * 1024 * 1024 // 18 + 1))[: mib * 1024 * 1024]
        for kind, message in (("str", body + FOOTER), ("bytes", (body + FOOTER).encode()),
                              ("bytearray", bytearray((body + FOOTER).encode()))):
            assert APIFooter.locate(message) == by_rfind(message)
            a = best(APIFooter.locate, message, n)
            b = best(by_rfind, message, n)
            print(f"{mib:>7}MiB {kind:>9} {a * 1e6:>10.2f} {b * 1e6:>15.2f} {a / b:>6.2f}")
        # a body that holds no tag where the rfind scan may look: the worst case for both
    long_footer = TAG + json.dumps({"k": "v" * 49000}) + TAG
    message = ("x" * (64 * 1024 * 1024)) + long_footer
    a, b = best(APIFooter.locate, message, 200), best(by_rfind, message, 200)
    print(f"64MiB body, 49 kB footer: locate {a * 1e6:.1f} µs, rfind+loads {b * 1e6:.1f} µs, ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
