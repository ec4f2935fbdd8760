"""Helpers shared by the transfer tests and benchmarks: a recorder of worker
processes, worker nodes, an S3 bucket, a transfer run."""

MiB = 1024 * 1024


def run(handler, worker=None):
    """Lists both sides as the transfer manager does, then transfers; with a
    worker, waits until the worker has handled the whole upload stream."""
    assert handler.load_source_file_status().success
    assert handler.load_target_file_status().success
    handler.transfer()
    if worker is not None:
        worker.wait_stream_end()
    return handler


class BrokerRecorder:
    """Passes the transfer manager's calls on to the worker API manager and
    records the processes it obtains and ends: new processes only (no pool, so
    no background refill) and kills done at once, so that tests stay
    deterministic."""

    def __init__(self, real):
        self.real = real
        self.created = []  # (node, process_id)
        self.killed = []  # (node, process_id, kill_async)
        self.next_result = None  # a triple to return once instead of a new process

    def create_process(self, node, pool=True):
        if self.next_result is not None:
            result, self.next_result = self.next_result, None
            return result
        client, pid, result = self.real.create_process(node, pool=False)
        self.created.append((node, pid))
        return client, pid, result

    def kill_process(self, node, process_id, kill_async=True, process_uuid=None):
        self.killed.append((node, process_id, kill_async))
        return self.real.kill_process(node, process_id, kill_async=False, process_uuid=process_uuid)


def make_node(port, instance_id="i-1", dns_address="localhost"):
    """A worker node; its uuid is new each time, so no pooled client of an earlier node is found for it."""
    import uuid

    from korvantacore.fleet_model import CloudNode

    return CloudNode(region=None, instance_id=instance_id, instance_type_def=None, uuid=str(uuid.uuid4()),
                     name=f"worker-{instance_id}", dns_address=dns_address, port=port)


class Storage:
    """One empty bucket ("data") on the S3 server, a boto3 client and configurations."""

    def __init__(self, endpoint):
        import boto3
        import requests

        requests.post(f"{endpoint}/moto-api/reset", timeout=10)
        self.endpoint = endpoint
        self.client = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="AK", aws_secret_access_key="SK",
                                   region_name="us-east-1")
        self.client.create_bucket(Bucket="data")

    def conf(self, bucket="data", key="AK", secret="SK", endpoint=None):
        from korvantacore.wire_base import S3ConnConf

        return S3ConnConf(endpoint_url=endpoint or self.endpoint, aws_access_key_id=key, aws_secret_access_key=secret,
                          s3_bucket=bucket)

    def put(self, key, data, mtime=None, bucket="data"):
        meta = {"mtime": repr(float(mtime))} if mtime else {}
        self.client.put_object(Bucket=bucket, Key=key, Body=data, Metadata=meta)

    def get(self, key, bucket="data"):
        return self.client.get_object(Bucket=bucket, Key=key)["Body"].read()

    def keys(self, bucket="data"):
        return sorted(o["Key"] for o in self.client.list_objects_v2(Bucket=bucket).get("Contents", []))
