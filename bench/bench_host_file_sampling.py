"""Top, bottom and random samples of 10,000 rows of a 1 GB CSV file through
LocalFile, beside pandas: read_csv(nrows=...) for the top rows, and a full
read followed by .tail() or .sample() for the bottom and random rows.

The file is generated in a temporary folder at run time and deleted at the
end. Each case runs in a fresh process: its time, its peak resident memory
(ru_maxrss less the process's size once pandas and the package are imported)
and the bytes it read from files (/proc/self/io rchar) are its own. The file
sits in the page cache for every case (it was just written), so the times
compare parsing and cutting, not the disk.

The bottom and random samplers run twice: taking their row estimate from the
read statistics (estimated_row_count=0), whose measuring (two 100 KiB blocks,
encoding detection, a preview parse) is then part of their time, and with the
estimate given, as when the application measured the file before loading it.
The bytes read are those of read calls; pandas maps the file into memory
instead, so for its cases the column shows the whole file.

Run: python bench/bench_host_file_sampling.py [GB]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ROWS = 10_000

CASES = {
    "LocalFile TOP": "lf.load_csv(path, settings('TOP'), encoding='utf-8')",
    "pandas read_csv(nrows)": "pd.read_csv(path, nrows=N)",
    "LocalFile BOTTOM": "lf.load_csv(path, settings('BOTTOM'), encoding='utf-8', estimated_row_count=0)",
    "LocalFile BOTTOM, estimate": "lf.load_csv(path, settings('BOTTOM'), encoding='utf-8', estimated_row_count=EST)",
    "pandas full read + tail": "pd.read_csv(path).tail(N)",
    "LocalFile RANDOM": "lf.load_csv(path, settings('RANDOM'), encoding='utf-8', estimated_row_count=0)",
    "LocalFile RANDOM, estimate": "lf.load_csv(path, settings('RANDOM'), encoding='utf-8', estimated_row_count=EST)",
    "pandas full read + sample": "pd.read_csv(path).sample(N)",
}

CHILD = r"""
import json, resource, sys, time
import pandas as pd
from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings

path, N, EST, expr = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lf = LocalFile()
settings = lambda method: SamplingSettings(sampling_method=method, sample_size_app=N)

def rchar():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])

base_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
read0 = rchar()
t0 = time.perf_counter()
df = eval(expr)
seconds = time.perf_counter() - t0
read = rchar() - read0
peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "peak_mb": (peak_kb - base_kb) / 1024, "rss_mb": peak_kb / 1024,
                  "read_mb": read / 1e6,
                  "rows": len(df), "first_id": int(df["id"].iloc[0]), "last_id": int(df["id"].iloc[-1])}))
"""


def generate(path, target_bytes):
    """id,category,value,amount,stamp,note: about 80 bytes a row."""
    written, row_id, block = 0, 0, 200_000
    with open(path, "w") as f:
        f.write("id,category,value,amount,stamp,note\n")
        while written < target_bytes:
            lines = [
                f"{i},cat_{i % 37},{(i * 7919 % 100003) / 100003:.6f},{i % 1000},"
                f"2024-{1 + i % 12:02d}-{1 + i % 28:02d} {i % 24:02d}:{i % 60:02d}:{i % 59:02d},"
                f"note number {i % 977}\n"
                for i in range(row_id + 1, row_id + block + 1)
            ]
            text = "".join(lines)
            f.write(text)
            written += len(text)
            row_id += block
    return row_id


def run_case(path, estimate, expr):
    out = subprocess.run([sys.executable, "-c", CHILD, path, str(ROWS), str(estimate), expr], capture_output=True,
                         text=True)
    if out.returncode:
        sys.exit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    gb = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    with tempfile.TemporaryDirectory(prefix="kvt-bench-") as folder:
        path = os.path.join(folder, "big.csv")
        t0 = time.perf_counter()
        total_rows = generate(path, int(gb * 1e9))
        size = os.path.getsize(path)
        print(f"file: {size / 1e9:.2f} GB, {total_rows:,} rows, generated in {time.perf_counter() - t0:.1f} s")
        from korvantacore.host_file import LocalFile

        estimate = LocalFile().get_file_read_stats(path).estimated_rows
        print(f"row estimate of the read statistics: {estimate:,}")
        print(f"{'case':<30}{'seconds':>10}{'peak MB':>10}{'RSS MB':>10}{'read MB':>10}{'rows':>8}  ids")
        results = {}
        for name, expr in CASES.items():
            r = results[name] = run_case(path, estimate, expr)
            if name.startswith("pandas full"):
                r["read_mb"] = size / 1e6
            print(f"{name:<30}{r['seconds']:>10.3f}{r['peak_mb']:>10.1f}{r['rss_mb']:>10.0f}{r['read_mb']:>10.1f}"
                  f"{r['rows']:>8}"
                  f"  {r['first_id']}..{r['last_id']}")
        for ours, theirs in [("LocalFile TOP", "pandas read_csv(nrows)"),
                             ("LocalFile BOTTOM", "pandas full read + tail"),
                             ("LocalFile BOTTOM, estimate", "pandas full read + tail"),
                             ("LocalFile RANDOM", "pandas full read + sample"),
                             ("LocalFile RANDOM, estimate", "pandas full read + sample")]:
            a, b = results[ours], results[theirs]
            print(f"{ours} vs {theirs}: {b['seconds'] / a['seconds']:.1f}x the speed, "
                  f"peak memory {a['peak_mb']:.0f} MB against {b['peak_mb']:.0f} MB, "
                  f"read {a['read_mb']:.1f} MB of {size / 1e6:.0f} MB")
        bottom = results["LocalFile BOTTOM"]
        assert bottom["rows"] == ROWS and bottom["last_id"] == total_rows, bottom
        for name in ("LocalFile BOTTOM", "LocalFile BOTTOM, estimate", "LocalFile RANDOM",
                     "LocalFile RANDOM, estimate"):
            assert results[name]["read_mb"] < max(size / 1e6 / 10, 10), f"{name} read too much of the file"


if __name__ == "__main__":
    main()
