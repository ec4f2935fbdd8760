"""Bottom and random samples of 10,000 rows whose load notes name the file's
lines (every zip code written with leading zeros, a short row now and then),
beside pandas' full read followed by .tail() or .sample(), on a UTF-8 file
and on the same rows as UTF-16 (the samplers' text road). The lines are
counted only when a note names them: over the file before the rows taken.

Each case runs in a fresh process; the files sit in the page cache.

Run: python bench/bench_sampler_line_notes.py [MB]
"""
import json
import os
import subprocess
import sys
import tempfile

ROWS = 10_000

CASES = {
    "LocalFile BOTTOM": "lf.load_csv(path, settings('BOTTOM'), encoding=ENC, estimated_row_count=EST)",
    "pandas full read + tail": "pd.read_csv(path, encoding=ENC).tail(N)",
    "LocalFile RANDOM": "lf.load_csv(path, settings('RANDOM'), encoding=ENC, estimated_row_count=EST)",
    "pandas full read + sample": "pd.read_csv(path, encoding=ENC).sample(N)",
}

CHILD = r"""
import json, sys, time
import pandas as pd
from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings

path, ENC, N, EST, expr = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
lf = LocalFile()
settings = lambda method: SamplingSettings(sampling_method=method, sample_size_app=N)
t0 = time.perf_counter()
df = eval(expr)
seconds = time.perf_counter() - t0
note = lf.load_notes_text() if expr.startswith("lf.") else ""
print(json.dumps({"seconds": seconds, "rows": len(df), "lines": "line" in (note or "")}))
"""


def generate(path, target_bytes, encoding):
    rows, written = 0, 0
    with open(path, "w", encoding=encoding, newline="") as f:
        f.write("id,zip,city\n")
        while written < target_bytes:
            text = "".join(f"{i},{i % 99999:05d},city {i % 977}\n" if i % 50 else f"{i},{i % 99999:05d}\n"
                           for i in range(rows + 1, rows + 100_001))
            f.write(text)
            written += len(text)
            rows += 100_000
    return rows


def main():
    mb = float(sys.argv[1]) if len(sys.argv) > 1 else 200.0
    with tempfile.TemporaryDirectory(prefix="kvt-bench-") as folder:
        for encoding in ("utf-8", "utf-16"):
            path = os.path.join(folder, f"{encoding}.csv")
            rows = generate(path, int(mb * 1e6), encoding)
            print(f"{encoding}: {os.path.getsize(path) / 1e6:.0f} MB, {rows:,} rows")
            results = {}
            for name, expr in CASES.items():
                out = subprocess.run([sys.executable, "-c", CHILD, path, encoding, str(ROWS), str(rows), expr],
                                     capture_output=True, text=True)
                if out.returncode:
                    sys.exit(out.stderr)
                r = results[name] = json.loads(out.stdout.strip().splitlines()[-1])
                print(f"  {name:<28}{r['seconds']:>8.3f} s  {r['rows']} rows" + ("  (lines named)" if r["lines"] else ""))
            for ours, theirs in [("LocalFile BOTTOM", "pandas full read + tail"),
                                 ("LocalFile RANDOM", "pandas full read + sample")]:
                print(f"  {ours} vs {theirs}: {results[theirs]['seconds'] / results[ours]['seconds']:.1f}x the speed")
                assert results[ours]["lines"], f"{ours}: the note names no lines"


if __name__ == "__main__":
    main()
