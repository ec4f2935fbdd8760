"""Signatures and declared types of the region, worker, process, distributed job,
compute engine and connection modules, as their interfaces describe them."""

import inspect
import textwrap

import pytest

from surface.test_signatures import expected, same_shape, target
from surface.test_stubs import mypy, site  # noqa: F401

TABLE = [
    # site_control
    ("site_control:Region.deploy_model",
     "(self, deployment_key: str, prefix: str, model_name: str, model_dir: str | None = None)"
     " -> tuple[str, str, str]"),
    ("site_control:Region.deploy_workflow",
     "(self, service_key: str, dag_key: str, files_path: str | None = None, max_files_to_upload: int = 250,"
     " *args, **kwargs)"),
    ("site_control:Region.create_connection",
     "(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write=True) -> str"),
    ("site_control:Region.get_secret", "(self, name: str, shared: bool | None = None) -> tuple[str, int]"),
    ("site_control:Region.terminate_worker",
     "(self, worker_name_or_num: str | int | None = None, all_workers: bool = False, instance_id: str | None = None,"
     " stop_reason: str = 'sdk requested') -> bool"),
    ("site_control:Region.worker_image_list", "(self) -> KvtList[WorkerImage]"),
    ("site_control:regions.run_task",
     "(file_name: str | None = None, files_path: str | None = None, upload_files: bool = True,"
     " file_path_on_worker: str | None = None, worker_config: WorkerConfig | str | dict | None = None,"
     " terminate_on_completion: bool = True, capture_task_output: bool = True, python_venv_name: str | None = None,"
     " max_files_to_upload: int = 250, *args, **kwargs) -> tuple[Worker | None, bool]"),
    # pod_control
    ("pod_control:Worker.load", "(self, conn_conf: dict | str | ConnConf, engine='AUTO') -> Process"),
    ("pod_control:Worker._create_socket_caller", "(node: CloudNode) -> WebSocketClient"),
    ("pod_control:Worker.ready", "(self) -> bool | None"),
    ("pod_control:WorkerSize", "(instance_type: CloudInstanceTypeDef)"),
    ("pod_control:WorkerImage.order", "(self) -> int | None"),
    # job_host
    ("job_host:Process", "(node: CloudNode, worker: Worker) -> None"),
    ("job_host:Process.build_model", "(self, model_config: dict | str, timeout_min=300) -> ModelConfig | None"),
    ("job_host:Process.get_file_path_in_caller_stack", "(file_name_or_sub_path: str | None) -> str"),
    ("job_host:Process.predict",
     "(self, api_url: str, api_token: str | None = None, column_names: list[str] | None = None,"
     " new_column_name: str | None = None, ground_truth_col: str | None = None, model_id: int | None = None,"
     " batch_size: int | None = None, compression_algo: str | None = None)"),
    ("job_host:Process.conn_conf", "(self) -> ConnConf | None"),
    ("job_host:Process.get_df_copy", "(self, timeout_min=600) -> pd.DataFrame"),
    # cluster_run
    ("cluster_run:DistJobAdaptor", "(cluster_run_conf: DistJobConfig, **kwargs)"),
    ("cluster_run:DistJobAdaptor.log_warning",
     "(self, log_text: str, exc_info: bool = True, append_date: bool = True)"),
    ("cluster_run:DistJobHelper.get_default_ports", "(job_type: DistJobType) -> tuple[int, list[int] | None]"),
    ("cluster_run:DistJobHelper.open_dashboard",
     "(job_dir: str | None = None, job_id: str | None = None, get_url_only=False) -> str"),
    ("cluster_run:distributed.get_job_rank", "() -> int | None"),
    ("cluster_run:DeepSpeedAdaptor", "(ds_config_file_name: str = 'ds_config.json', **kwargs)"),
    # compute_backends
    ("compute_backends:EngineHelper.get_or_create_session",
     "(eng_conf: EngConf | None, conn_conf: ConnConf | None = None, extra_conf_dict: dict | None = None,"
     " user_conf_dict: dict | None = None, executing_in_user_session: bool = True)"),
    ("compute_backends:EngineHelper.get_distributed_eng_type", "() -> KVTEng"),
    ("compute_backends:SparkHelper.generate_secret", "(length: int = 32) -> str"),
    ("compute_backends:DataFrameUtil.get_df_dtype_dict", "(df: pd.DataFrame) -> dict"),
    ("compute_backends:engines.get_spark_session",
     "(conn_conf: dict | str | ConnConf | None = None, extra_spark_conf: dict | None = None, *args, **kwargs)"),
    # source_link
    ("source_link:Connection", "(saved_conn) -> None"),
    ("source_link:Connection.conn_conf", "(self) -> ConnConf | None"),
    ("source_link:connections.get", "(uuid_or_name: str) -> Connection | None"),
    ("source_link:connections.create",
     "(name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> str"),
    ("source_link:connections.upload_to_s3", "(upload_conf: UploadS3Conf) -> None"),
    # saved_conn
    ("saved_conn:DefinedConnectionProvider.create",
     "(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True)"
     " -> tuple[str | None, OPResult]"),
    ("saved_conn:LocalSavedDefinedConnectionProvider.get_conn_list",
     "(self, saved_conn_type: DefinedConnectionType | None = None) -> list[DefinedConnection]"),
    ("saved_conn:K8sDefinedConnectionProvider", "(region: K8sRegion) -> None"),
    ("saved_conn:DefinedConnectionProviderFactory.get_saved_conn_provider",
     "(region: CloudRegion) -> DefinedConnectionProvider"),
    ("saved_conn:DefinedConnectionLocalReaderWriter.delete_connection", "(self, conn_uuid: str)"),
]


@pytest.mark.parametrize("path, text", TABLE, ids=[row[0] for row in TABLE])
def test_signature_matches_the_described_interface(path, text):
    same_shape(inspect.signature(target(path)), expected(text))


def test_the_provider_interface_names_the_parameters_its_providers_take():
    from korvantacore.saved_conn import (DefinedConnectionProvider, K8sDefinedConnectionProvider,
                                         LocalSavedDefinedConnectionProvider)

    for name in ("get_conn_list", "create", "update", "get_conn", "delete_conn"):
        wanted = inspect.signature(getattr(DefinedConnectionProvider, name))
        for provider in (K8sDefinedConnectionProvider, LocalSavedDefinedConnectionProvider):
            assert inspect.signature(getattr(provider, name)) == wanted, (provider.__name__, name)
    # Still an interface: it cannot be made, and a provider that leaves an operation out fails there.
    assert DefinedConnectionProvider.__abstractmethods__ == {"get_conn_list", "create", "update", "get_conn",
                                                            "delete_conn"}
    with pytest.raises(NotImplementedError):
        DefinedConnectionProvider.get_conn(object(), "uuid")


GOOD = """
from korvantacore.base_terms import OPResult
from korvantacore.cluster_run import DistJobHelper, distributed
from korvantacore.compute_backends import DataFrameUtil, engines
from korvantacore.job_host import Process
from korvantacore.pod_control import Worker
from korvantacore.saved_conn import DefinedConnectionProvider
from korvantacore.site_control import Region
from korvantacore.source_link import Connection, connections
from korvantacore.wire_base import ConnConf


def publish(region: Region) -> str:
    dynamic, specific, meta = region.deploy_model("key", "models", "churn", model_dir=None)
    value, age = region.get_secret("token", shared=True)
    worker, ok = region.run_task(file_name="job.py", max_files_to_upload=10)
    region.delete_app_version("3", prefix="apps", app_name="board")
    sizes = [size.name for size in region.worker_size_list]
    return dynamic + specific + meta + value + str(age) + str(ok) + str(sizes)


def prepare(worker: Worker, conf: ConnConf) -> int:
    proc: Process = worker.load(conf)
    proc.predict("https://models/churn", column_names=["a", "b"], model_id=3)
    proc.save_folio("sheet.json", sample_size=None)
    built = proc.build_model({"target": "churn"}, timeout_min=5)
    return proc.proc_id + (0 if built is None else 1)


def find(conf: ConnConf, provider: DefinedConnectionProvider) -> str | None:
    conn: Connection | None = connections.get("team/sales")
    uuid: str = connections.create("sales", connections.S3ConnConf(bucket="sales"), tree_path="team")
    new_uuid, result = provider.create("sales", conf)
    ok: bool = result.success
    return uuid if conn is None or ok else new_uuid


def jobs() -> int:
    ports, extra = DistJobHelper.get_default_ports(distributed.JobType.dask)
    url: str = distributed.open_dashboard(job_id="7", get_url_only=True)
    remaining, dates = DataFrameUtil.split_dates({"a": "int64"})
    engines.delete_spark_session()
    return ports + len(url) + len(remaining) + (distributed.get_job_rank() or 0)
"""

BAD = """
from korvantacore.job_host import Process
from korvantacore.saved_conn import DefinedConnectionProvider
from korvantacore.site_control import Region
from korvantacore.source_link import connections
from korvantacore.wire_base import ConnConf


def misuse(region: Region, proc: Process, provider: DefinedConnectionProvider, conf: ConnConf) -> None:
    region.deploy_model("key", "models", model="churn")
    region.get_worker(3.5)
    connections.get(None)
    proc.save_folio("sheet.json", sample_size="all")
    provider.create("sales", conf, tree_path=3)
"""


def test_typed_calls_of_the_region_modules_pass_mypy_strict(site, tmp_path):  # noqa: F811
    rc, out = mypy(site, tmp_path, textwrap.dedent(GOOD))
    assert rc == 0, out


def test_mypy_reports_wrong_arguments_to_the_region_modules(site, tmp_path):  # noqa: F811
    rc, out = mypy(site, tmp_path, textwrap.dedent(BAD))
    assert rc == 1, out
    for message in (
        'Unexpected keyword argument "model" for "deploy_model" of "Region"',
        'Argument 1 to "get_worker" of "Region" has incompatible type "float"; expected "str | int"',
        'Argument 1 to "get" of "connections" has incompatible type "None"; expected "str"',
        'Argument "sample_size" to "save_folio" of "Process" has incompatible type "str"; expected "int | None"',
        'Argument "tree_path" to "create" of "DefinedConnectionProvider" has incompatible type "int";'
        ' expected "str | None"',
    ):
        assert message in out, out


def test_stubs_write_a_facades_borrowed_static_methods_and_class_aliases(monkeypatch):
    import sys
    import types

    from korvantacore._stubgen import stub

    module = types.ModuleType("korvantacore.facade_example")
    exec(textwrap.dedent('''
        import enum

        class Kind(enum.Enum):
            a = "a"

        class Helper:
            @staticmethod
            def wait(job_dir: "str | None" = None, timeout: "int" = 120) -> "bool":
                return True

            def own(self, x: "int") -> None: ...

        class facade:
            Kind = Kind
            wait = Helper.wait
            own = Helper.own
    '''), module.__dict__)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    text = stub(module, {})
    body = text.split("class facade:")[1]
    assert "    Kind = korvantacore.facade_example.Kind\n" in body
    assert ("    @staticmethod\n    def wait(job_dir: str | None = None, timeout: int = 120) -> bool: ..."
            in body)
    # A plain method of another class stays a method.
    assert "    def own(self, x: int) -> None: ..." in body
