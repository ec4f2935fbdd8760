"""`connections.upload_to_s3` (S3Uploader) to moto's S3 server on loopback: the
transfer configuration the uploader shares (multi-part from 25 KiB, part size
raised by boto3 to its 5 MiB minimum, 10 parts in flight) beside boto3's default
`TransferConfig` (multi-part from 8 MiB, 8 MiB parts, 10 in flight).

Cases: 2,000 files of 30-500 KiB (random sizes, fixed seed) and one 500 MB
file. Each case uploads the same folder once per configuration into a fresh
bucket; figures are the wall time of the upload call, MB/s (10^6 bytes) and the
number of HTTP requests the client sent (counted through botocore's
"before-send" event). Data is random bytes. Sizes can be scaled down for a
quick run with KVT_BENCH_SCALE (e.g. 0.1). Run: python bench/bench_s3_upload.py
"""
import logging
import os
import random
import shutil
import sys
import tempfile
import time
import uuid
from pathlib import Path

import boto3
from boto3.s3.transfer import TransferConfig
from moto.server import ThreadedMotoServer

from korvantacore.source_link import S3Uploader
from korvantacore.wire_base import UploadS3Conf

KiB, MB = 1024, 1000 * 1000
SCALE = float(os.environ.get("KVT_BENCH_SCALE", "1"))
SMALL_COUNT = max(1, int(2000 * SCALE))
BIG_SIZE = max(1, int(500 * MB * SCALE))


def make_small(folder):
    rng = random.Random(7)
    total = 0
    for i in range(SMALL_COUNT):
        size = rng.randint(30 * KiB, 500 * KiB)
        sub = folder / f"part{i % 20:02d}"
        sub.mkdir(exist_ok=True)
        (sub / f"f{i:05d}.bin").write_bytes(os.urandom(size))
        total += size
    return total


def make_big(folder):
    with open(folder / "big.bin", "wb") as f:
        left = BIG_SIZE
        while left:
            n = min(left, 16 * 1024 * KiB)
            f.write(os.urandom(n))
            left -= n
    return BIG_SIZE


def run(endpoint, folder, config):
    """(seconds, requests) of one upload of `folder` with `config` (None: the uploader's own)."""
    client = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="AK", aws_secret_access_key="SK")
    bucket = "bench-" + uuid.uuid4().hex[:10]
    client.create_bucket(Bucket=bucket)
    sent = [0]
    make_client = S3Uploader._create_s3_client

    def counted(upload_conf):
        c = make_client(upload_conf)
        c.meta.events.register("before-send.s3", lambda **kw: sent.__setitem__(0, sent[0] + 1))
        return c

    S3Uploader._create_s3_client = staticmethod(counted)
    S3Uploader.config = config
    try:
        conf = UploadS3Conf(folder_path=str(folder), aws_access_key_id="AK", aws_secret_access_key="SK",
                            endpoint_url=endpoint, bucket=bucket)
        start = time.perf_counter()
        S3Uploader.upload(conf)
        elapsed = time.perf_counter() - start
    finally:
        S3Uploader._create_s3_client = staticmethod(make_client)
        S3Uploader.config = None
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        for o in page.get("Contents", []):
            client.delete_object(Bucket=bucket, Key=o["Key"])
    client.delete_bucket(Bucket=bucket)
    return elapsed, sent[0]


def main():
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    logging.getLogger("korvanta.core.sdk").setLevel(logging.WARNING)  # one line per file otherwise
    os.environ.setdefault("AWS_EC2_METADATA_DISABLED", "true")
    os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    endpoint = f"http://{host}:{port}"
    work = Path(tempfile.mkdtemp(prefix="kvt-bench-s3-"))
    try:
        cases = [(f"{SMALL_COUNT} files of 30-500 KiB", make_small), (f"one file of {BIG_SIZE / MB:.0f} MB", make_big)]
        print(f"{'case':<28} {'configuration':<22} {'seconds':>8} {'MB/s':>8} {'requests':>9}")
        for title, make in cases:
            folder = work / make.__name__
            folder.mkdir()
            total = make(folder)
            results = {}
            for name, config in [("uploader (25 KiB)", None), ("boto3 default", TransferConfig())]:
                seconds, requests = run(endpoint, folder, config)
                results[name] = (seconds, requests)
                print(f"{title:<28} {name:<22} {seconds:8.2f} {total / MB / seconds:8.1f} {requests:9d}")
            (a, ra), (b, rb) = results.values()
            print(f"{title:<28} {'ratio uploader/default':<22} {a / b:8.2f} {'':>8} {ra / rb:9.2f}")
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
