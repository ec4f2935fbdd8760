"""Signatures and declared types of the worksheet modules (local files, file
transfers, worksheet, worksheet manager, step engine and formula functions) as
their interfaces fix them, and what a type checker makes of them."""

import inspect
import textwrap

import pytest

from surface.test_signatures import expected, same_shape, target
from surface.test_stubs import mypy, site  # noqa: F401

TABLE = [
    # host_file
    ("host_file:LocalFile.load_csv",
     "(self, file_path: str, sampling_settings: SamplingSettings, encoding: str | None = None,"
     " estimated_row_count: int | None = None) -> pandas.DataFrame"),
    ("host_file:LocalFile.get_file_status",
     "(file_path: str, recursive: bool, is_top_level: bool = True, exclude_hidden: bool = False,"
     " exclude_with_no_extension: bool = False) -> list[FileStatus]"),
    ("host_file:LocalFile._detect_encoding",
     "(self, bytes_top: bytes, bytes_bottom: bytes | None = None) -> tuple[str, float]"),
    ("host_file:LocalFile.extract_zip", "(input_zip, ignored_files: list[str] | None = None) -> dict[str, bytes]"),
    ("host_file:LocalFileReadStats",
     "(file_size: int, estimated_rows: int | None, estimated_sec_to_process_1_mb: float, encoding: str,"
     " encoding_confidence: float, preview_text: str | None = None, preview_df: pandas.DataFrame | None = None)"
     " -> None"),
    ("host_file:FolioFile.read_folio_file", "(path: str, preview_only=False) -> FolioFile"),
    # host_file_tree
    ("host_file_tree:LocalFileMetaTree", "(max_level: int = 1, get_dates_in_utc: bool = True) -> None"),
    ("host_file_tree:LocalFileMetaTree.get_tree", "(self, prefix: str | None = None) -> list[ObjectStorageMeta]"),
    ("host_file_tree:LocalFileMetaTree._create_file_meta",
     "(name: str, prefix: str, level: int, size: int, last_modified_utc: datetime.datetime | None)"
     " -> ObjectStorageMeta"),
    ("host_file_tree:LocalFileMetaTree.has_hidden_attribute", "(filepath: str) -> bool"),
    # copy_routes
    ("copy_routes:LocalToCloudFileTransferHandler",
     "(socket_caller: WebSocketClient, target_conn_conf: ConnConf, source_path_list: list[str],"
     " target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None,"
     " source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000)"
     " -> None"),
    ("copy_routes:FileStatusLoader.load", "(self, path_list: list[str])"),
    ("copy_routes:CloudFileStatusLoader.load", "(self, path_list: list[str]) -> tuple[OPResult, list[FileStatus]]"),
    ("copy_routes:FileTransferHandler.transfer", "(self) -> None"),
    ("copy_routes:FileTransferHandler._generate_path_for_local",
     "(node_path: str, client_path: str, node_path_to_cut: str | None = None) -> str"),
    ("copy_routes:CloudToCloudFileTransferHandler._generate_path_for_target",
     "(target_dir_path: str, source_path: str, source_path_to_cut: str | None = None) -> str"),
    ("copy_routes:LocalToLocalFileTransferHandler._generate_path_for_target",
     "(source_path: str, target_dir_path: str, source_path_to_cut: str | None = None) -> str"),
    # copy_director
    ("copy_director:FileTransferDef",
     "(source_conn_conf: ConnConf, source_node: CloudNode | None, target_conn_conf: ConnConf,"
     " target_node: CloudNode | None, source_path_list: list[str], target_dir_path: str,"
     " source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000)"
     " -> None"),
    ("copy_director:FileTransferDef.source_text", "(self) -> str"),
    ("copy_director:FileTransferManager",
     "(file_transfer_def: FileTransferDef, on_file_package_transferred: Callable[[str, int], None] | None = None)"
     " -> None"),
    ("copy_director:FileTransferManager.get_ready", "(self) -> OPResult"),
    ("copy_director:FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager",
     "(file_path: str, target_dir_path: str, node: CloudNode) -> FileTransferManager"),
    # folio
    ("folio:Worksheet", "(folio_name: str | None = None, keep_original_df=True, *args, **kwargs) -> None"),
    ("folio:Worksheet.busy", "(self) -> bool"),
    ("folio:Worksheet.get_activity_text", "(self) -> str"),
    ("folio:Worksheet.json_converter", "(o) -> float | str | dict[str, Any]"),
    ("folio:ActivityState.from_value", "(value: str) -> ActivityState"),
    ("folio:ActivityLog.belongs_to", "(self, username: str) -> bool"),
    ("folio:ColViewStat",
     "(col_name: str | None = None, view_index: int | None = None, is_hidden=False, is_selected=False,"
     " width: int = -1, select_order: int = -1, *args, **kwargs) -> None"),
    ("folio:ColStats", "(col_name: str, stats, hist_values, hist_labels, is_boolean_field=False) -> None"),
    # foliodesk
    ("foliodesk:WorksheetManager.import_from_xl",
     "(self, import_file_path: str) -> tuple[str | None, str | None, OPResult]"),
    ("foliodesk:WorksheetManager.create_profile",
     "(self, socket_caller: WebSocketClient, profile_uuid: str, profile_title: str,"
     " compare_to_original: bool = False) -> OPResult"),
    ("foliodesk:WorksheetManager._handle_auth", "(step: Step) -> tuple[Step, OPResult]"),
    ("foliodesk:WorksheetManager._load_from_local",
     "(self, load_step: Step, encoding: str | None, estimated_row_count: int) -> OPResult"),
    ("foliodesk:WorksheetManager._current_username", "(self) -> str"),
    # wrangle
    ("wrangle:WrangleC.run_step", "(self, df: AllEngineTypes, step: Step) -> AllEngineTypes"),
    ("wrangle:WrangleC.sample",
     "(df: pd.DataFrame, sampling_method: str | None = 'ALL', sample_size: int | None = 50000) -> pd.DataFrame"),
    ("wrangle:WrangleC._replace_function_names",
     "(engine: KVTEng, row_count: int, formula_str: str, use_fast: bool = False) -> str"),
    ("wrangle:WrangleC._step_run_sql", "(self, table__4__sql: AllEngineTypes, step: Step) -> AllEngineTypes"),
    ("wrangle:WrangleC.instant_eval", "(formula_statement: str, df: pd.DataFrame, row_no: int)"),
    ("wrangle:WrangleC.analyze_node_sync_steps",
     "(current_steps_list: list[Step], new_steps_list: list[Step]) -> tuple[bool, bool, bool]"),
    # wrangle2
    ("wrangle2:WrangleC2.kvt_mid_fast", "(engine, row_count, s, start: int, how_many: int) -> str"),
    ("wrangle2:WrangleC2.kvt_textjoin", "(delimiter: str, ignore_empty: bool, *args: str) -> str"),
    ("wrangle2:WrangleC2.kvt_date", "(year: int, month: int, day: int) -> datetime"),
    ("wrangle2:WrangleC2.kvt_stdeva", "(*args: Union[int, float, bool]) -> Union[int, float]"),
    ("wrangle2:WrangleC2.kvt_trunc_fast", "(engine, row_count, col, digits: int = 0)"),
    ("wrangle2:WrangleC2.kvt_replace_empty_num",
     "(n: Union[int, float, None], r: Union[int, float]) -> Union[int, float]"),
    ("wrangle2:WrangleC2.get_column", "(pdx: pd, length, dtype, value)"),
]


@pytest.mark.parametrize("path, text", TABLE, ids=[row[0] for row in TABLE])
def test_signature_matches_the_described_interface(path, text):
    same_shape(inspect.signature(target(path)), expected(text))


@pytest.mark.parametrize("path, fields", [
    ("host_file:LocalFileReadStats", {"estimated_rows": "int | None", "preview_text": "str | None"}),
    ("host_file:FolioFile", {"saving_core_version": "str | None", "present_data_size": "int"}),
    ("copy_director:FileTransferDef", {"source_path_list": "list[str]", "file_transfer_type": "FileTransferType"}),
    ("copy_director:FileTransferManager", {"status": "FileTransferStatus", "handler": "FileTransferHandler | None"}),
    ("copy_routes:FileTransferHandler", {"target_file_status_list": "list[FileStatus] | None"}),
    ("copy_routes:CloudToCloudFileTransferHandler", {"source_conn_conf": "S3ConnConf", "current_source_key": "str | None"}),
    ("folio:ActivityLog", {"activity_text": "str | None", "activity_type": "ActivityType | None"}),
])
def test_instance_fields_carry_their_declared_types(path, fields):
    declared = target(path).__annotations__
    assert {name: declared.get(name) for name in fields} == fields


def test_typed_calls_of_the_worksheet_modules_pass_mypy_strict(site, tmp_path):
    code = textwrap.dedent(
        """
        from korvantacore.base_terms import OPResult
        from korvantacore.copy_director import FileTransferDef, FileTransferManager
        from korvantacore.copy_routes import LocalToLocalFileTransferHandler
        from korvantacore.folio import ActivityLog, ColViewStat, Worksheet
        from korvantacore.host_file import LocalFile, LocalFileReadStats
        from korvantacore.host_file_tree import LocalFileMetaTree
        from korvantacore.wire_base import ConnConf
        from korvantacore.wire_types import FileStatus, ObjectStorageMeta
        from korvantacore.wrangle import WrangleC
        from korvantacore.wrangle2 import WrangleC2


        def plan(conf: ConnConf) -> OPResult:
            definition = FileTransferDef(conf, None, conf, None, ["a.csv"], "/backup", source_path_to_cut="/data")
            manager = FileTransferManager(definition, on_file_package_transferred=lambda path, size: None)
            return manager.get_ready()


        statuses: list[FileStatus] = LocalFile.get_file_status("data", recursive=True)
        stats: LocalFileReadStats | None = LocalFile().get_file_read_stats("data/a.csv")
        rows: int | None = stats.estimated_rows if stats else None
        tree: list[ObjectStorageMeta] = LocalFileMetaTree(max_level=2).get_tree(prefix=None)
        target: str = LocalToLocalFileTransferHandler._generate_path_for_target("/data/a.csv", "/backup", "/data")
        sheet = Worksheet(folio_name="Sales")
        text: str = sheet.get_activity_text() + str(sheet.busy)
        view = ColViewStat(col_name="region", width=120)
        mine: bool = ActivityLog(activity_text="hello", username="ann").belongs_to("ann")
        code: str = WrangleC.remove_indents("    x = 1")
        worker_only: bool = WrangleC.has_node_only_step(sheet.step_list)
        left: str = WrangleC2.kvt_left("abcdef", 3)
        found: int = WrangleC2.kvt_find("c", "abcdef", 1)
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 0, out


def test_mypy_reports_wrong_names_and_types_in_the_worksheet_modules(site, tmp_path):
    code = textwrap.dedent(
        """
        from korvantacore.folio import Worksheet
        from korvantacore.host_file import LocalFile
        from korvantacore.host_file_tree import LocalFileMetaTree
        from korvantacore.wrangle2 import WrangleC2

        LocalFile.get_file_status(path="data", recursive=True)
        LocalFileMetaTree(max_level="2")
        WrangleC2.kvt_left("abc", "2")
        count: int = Worksheet().get_activity_text()
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 1
    assert 'Unexpected keyword argument "path" for "get_file_status" of "LocalFile"' in out
    assert 'Argument "max_level" to "LocalFileMetaTree" has incompatible type "str"; expected "int"' in out
    assert 'Argument 2 to "kvt_left" of "WrangleC2" has incompatible type "str"; expected "int"' in out
    assert 'Incompatible types in assignment (expression has type "str", variable has type "int")' in out
