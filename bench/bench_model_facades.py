"""The model facades' data work.

1. models.zip of a model folder of GiB (default 2) in N files (default 10,000),
   spread over sub-folders, beside zipfile writing the same entries
   (ZipFile.write, one call per file, in the same order). Each case runs in a
   fresh process: "extra" is its peak resident memory less its size just
   before packing, which stays flat whatever the folder's size. The input files
   are sparse (reading them costs no disk); the archive is written for real.
2. models.get_model_signature on a frame of C columns (default 5,000; float,
   int, bool and text columns in turn) with a target, beside MLflow's
   infer_signature of the same inputs and target, and beside the signature
   typing one column at a time (the path taken when get_mlflow_data_type is
   replaced on the class).

Run: python bench/bench_model_facades.py [GiB] [files] [columns]
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import warnings
from _timing import best_of


def current_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def make_folder(root, gib, files):
    size = int(gib * 2**30) // files
    for i in range(files):
        sub = os.path.join(root, "data", f"part{i % 50:02d}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i:05d}.bin"), "wb") as f:
            f.truncate(size)
    with open(os.path.join(root, "requirements.txt"), "w") as f:
        f.write("pandas\n")


def run_zip_case(case, root):
    import logging
    import zipfile

    from korvantacore.predictor_kit import models

    logging.getLogger("korvanta.core.sdk").setLevel(logging.WARNING)  # 10,000 "Added" lines are not the subject
    archive = os.path.join(root, "model.zip")
    if os.path.exists(archive):
        os.remove(archive)
    base = current_mb()
    start = time.perf_counter()
    if case == "models.zip":
        models.zip(["requirements.txt", "data"], root)
    else:
        with zipfile.ZipFile(archive, "w") as z:
            z.write(os.path.join(root, "requirements.txt"), "requirements.txt")
            for folder, _, names in os.walk(os.path.join(root, "data")):
                for name in names:
                    path = os.path.join(folder, name)
                    z.write(path, os.path.relpath(path, root))
    seconds = time.perf_counter() - start
    with zipfile.ZipFile(archive) as z:
        entries = len(z.infolist())
    print(json.dumps({"seconds": seconds, "extra_mb": peak_mb() - base, "entries": entries,
                      "bytes": os.path.getsize(archive)}))


def zip_bench(gib, files):
    print(f"1. models.zip: {gib} GiB in {files} files")
    with tempfile.TemporaryDirectory() as root:
        make_folder(root, gib, files)
        results = {}
        for case in ("zipfile", "models.zip"):
            out = subprocess.run([sys.executable, __file__, "--zip-case", case, root], capture_output=True, text=True,
                                 check=True).stdout
            results[case] = r = json.loads(out.splitlines()[-1])
            print(f"   {case:<11} {r['seconds']:7.2f} s  {gib * 1024 / r['seconds']:7.0f} MiB/s  "
                  f"extra {r['extra_mb']:6.1f} MB  ({r['entries']} entries, {r['bytes'] / 2**30:.2f} GiB)")
        print(f"   time ratio zipfile / models.zip: {results['zipfile']['seconds'] / results['models.zip']['seconds']:.2f}")


def signature_bench(columns):
    import numpy as np
    import pandas as pd
    from mlflow.models.signature import infer_signature

    from korvantacore.predictor_kit import models

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    rows = 100
    makers = [lambda: rng.random(rows), lambda: rng.integers(0, 9, rows), lambda: rng.random(rows) > 0.5,
              lambda: np.array(["a", "b"] * (rows // 2), dtype=object)]
    df = pd.DataFrame({f"c{i}": makers[i % 4]() for i in range(columns)})

    ours = best_of(lambda: models.get_model_signature(df, "c0"), 3)
    theirs = best_of(lambda: infer_signature(df.drop(columns=["c0"]), df["c0"]), 3)
    own = models.__dict__["get_mlflow_data_type"]
    models.get_mlflow_data_type = lambda d, c: own.__func__(d, c)  # a replacement: one lookup per column
    try:
        per_column = best_of(lambda: models.get_model_signature(df, "c0"), 3)
    finally:
        models.get_mlflow_data_type = own
    print(f"2. get_model_signature: {columns} columns x {rows} rows")
    print(f"   models.get_model_signature     {ours * 1000:8.1f} ms")
    print(f"   typing one column at a time    {per_column * 1000:8.1f} ms")
    print(f"   mlflow infer_signature         {theirs * 1000:8.1f} ms")
    print(f"   ratio infer_signature / ours: {theirs / ours:.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--zip-case":
        run_zip_case(sys.argv[2], sys.argv[3])
        sys.exit(0)
    args = [float(a) for a in sys.argv[1:]]
    gib = args[0] if args else 2
    files = int(args[1]) if len(args) > 1 else 10_000
    columns = int(args[2]) if len(args) > 2 else 5_000
    zip_bench(gib, files)
    signature_bench(columns)
