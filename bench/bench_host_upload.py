"""Uploads to the fake model and app hosts on loopback.

1. A model.zip of GiB (default 2) through ModelHostClient.upload_model_files,
   beside a streamed multipart POST of the same file (requests-toolbelt's
   MultipartEncoder, which holds a block at a time) and the plain
   requests.post(files=...) (the file read, then encoded into a second,
   whole body).
2. An app folder of N small files (default 20,000) through
   AppHostClient.upload_app_files, beside one plain requests.post(files=...)
   of the same file table.

The upload client reads each file once into its own buffer and sends the
multipart body from those buffers: one copy of the files in memory, not two.

Each case runs in a fresh process, so its peak resident memory is its own:
"extra" is ru_maxrss less the process's size just before the upload. The
fake host runs in another process and hashes what it receives without keeping
it. The model.zip is a sparse file (reading it costs no disk). The app upload
runs with its initial wait set to 0 and the core logger at WARNING (its
20,000 "Uploading" info lines are not the subject here).

Run: python bench/bench_host_upload.py [GiB] [files]   (needs the bench extra: requests-toolbelt)
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))


def serve(kind):
    if kind == "model":
        from fakes.model_host import ModelHost as Host
    else:
        from fakes.app_host import AppHost as Host
    with Host(keep_data=False) as host:
        print(host.port, flush=True)
        sys.stdin.read()
        uploads = host.of_kind("upload")
        sizes = [sum(p.size for p in r.parts or []) for r in uploads]
        print(json.dumps({"uploads": len(uploads), "bytes": sizes}), flush=True)


def current_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_case(case, url, path):
    import logging

    import requests

    from korvantacore.applet_uplink import AppHostClient
    from korvantacore.base_terms import CoreDef
    from korvantacore.serving_link import ModelHostClient

    logging.getLogger("korvanta.core").setLevel(logging.WARNING)  # after the package set its level

    CoreDef.APP_UPLOAD_INITIAL_WAIT_SEC = 0
    upload_url = f"{url}/pre/m/v1/?upload_model=true"
    app_url = f"{url}/p/a/api/v1/?kvt_sys_task=upload&kvt_sys_params=1"
    table = AppHostClient()._create_uploading_files_dict(path) if case.startswith("app") else None
    base = current_mb()
    start = time.perf_counter()
    if case == "model-client":
        _, result = ModelHostClient().upload_model_files(url, "dk", "tok", "pre", 7, "m", "1", path)
        assert result.status == "success", result.msg
    elif case == "model-toolbelt":
        from requests_toolbelt import MultipartEncoder

        with open(os.path.join(path, "model.zip"), "rb") as f:
            body = MultipartEncoder(fields=[("model.zip", ("model.zip", f)), ("model.json", ("model.json", "{}"))])
            r = requests.post(upload_url, data=body, headers={"Content-Type": body.content_type}, timeout=600)
        assert r.status_code == 200
    elif case == "model-requests":
        with open(os.path.join(path, "model.zip"), "rb") as f:
            data = f.read()
        r = requests.post(upload_url, files=[("model.zip", ("model.zip", data)), ("model.json", ("model.json", "{}"))],
                          timeout=600)
        assert r.status_code == 200
    elif case == "app-client":
        _, result = AppHostClient().upload_app_files(url, "tok", "p", 7, "a", "1", path)
        assert result.status == "success", result.msg
    elif case == "app-requests":
        files = []
        for rel, file_path in table.items():
            with open(file_path, "rb") as f:
                files.append((rel, (rel, f.read())))
        r = requests.post(app_url, files=files, headers={"Authorization": "Bearer tok"}, timeout=600)
        assert r.status_code == 200
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "extra_mb": peak_mb() - base}))


def spawn(*args, **kw):
    return subprocess.Popen([sys.executable, __file__, *map(str, args)], **kw)


def run_group(kind, cases, path):
    server = spawn("serve", kind, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    results = {}
    for case in cases:
        out = subprocess.run([sys.executable, __file__, "case", case, f"http://127.0.0.1:{port}", path],
                             capture_output=True, text=True, check=True).stdout
        results[case] = json.loads(out.strip().splitlines()[-1])
    out, _ = server.communicate("", timeout=60)
    received = json.loads(out.strip().splitlines()[-1])
    assert received["uploads"] == len(cases) and len(set(received["bytes"])) == 1, received
    return results


def show(title, results, reference, data_mb):
    print(f"{title} ({data_mb:.1f} MB of file contents)")
    ref = results[reference]
    for case, r in results.items():
        print(f"  {case:15s} {r['seconds']:7.2f} s (x{r['seconds'] / ref['seconds']:.2f} of {reference})  "
              f"peak {r['extra_mb']:8.1f} MB above the start = {r['extra_mb'] / data_mb:.2f} x the contents")


def main():
    gib = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = os.path.join(tmp, "model")
        os.mkdir(model_dir)
        with open(os.path.join(model_dir, "model.zip"), "wb") as f:
            f.truncate(int(gib * 2**30))
        show(f"model.zip of {gib:g} GiB", run_group("model", ["model-client", "model-toolbelt", "model-requests"],
                                                    model_dir), "model-toolbelt", gib * 1024)

        app_dir = os.path.join(tmp, "app")
        for i in range(count):
            sub = os.path.join(app_dir, f"d{i // 500:03d}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, f"f{i:05d}.py"), "wb") as f:
                f.write(f"# file {i}\n".encode() * 20)
        data_mb = count * len(b"# file 00000\n" * 20) / 2**20
        show(f"{count} small files", run_group("app", ["app-client", "app-requests"], app_dir), "app-requests",
             data_mb)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif len(sys.argv) > 1 and sys.argv[1] == "case":
        run_case(*sys.argv[2:5])
    else:
        main()
