"""Local files: reading CSV, spreadsheet, JSON and pickle files with sampling, and worksheet files."""
from __future__ import annotations

import io
import pandas
from korvantacore.sampling import SamplingSettings
from korvantacore.wire_types import FileStatus
from typing import Any


class LocalFile:
    """Reads local CSV, spreadsheet, JSON and pickle files, whole or sampled."""
    logger: Any
    def _get_folio_file_read_stats(self, file_path: str) -> LocalFileReadStats: ...
    def _get_xlsx_file_read_stats(self, file_path: str) -> LocalFileReadStats: ...
    def is_binary_string(self, input_bytes: bytes) -> bool:
        """Whether `input_bytes` look like binary rather than text content."""
    @staticmethod
    def is_zip_file(file_path: str) -> bool:
        """Whether the file at `file_path` is a ZIP archive; false when it cannot be opened."""
    @staticmethod
    def can_app_open(path: str | None) -> bool:
        """Whether the file at `path` is of a kind the application opens (CSV, worksheet,
        Parquet, part or spreadsheet files).
        """
    def _make_text_pretty(self, file_path: str, preview_text: str) -> str: ...
    def _get_any_file_read_stats(self, file_path: str) -> LocalFileReadStats: ...
    def get_file_read_stats(self, file_path: str, encoding: str | None = None) -> LocalFileReadStats | None:
        """Measures a local file, or the files of a folder. Returns their read statistics.
        A CSV file is measured in `encoding` when one is given, else in the encoding
        detected.
        """
    def _get_directory_read_stats(self, path: str) -> LocalFileReadStats | None: ...
    def _get_file_read_stats(self, file_path: str, encoding: str | None = None) -> LocalFileReadStats: ...
    def _detect_encoding(self, bytes_top: bytes, bytes_bottom: bytes | None = None) -> tuple[str, float]: ...
    def _load_bottom(self, file_name: str, encoding: str, samples: int, estimated_row_count: int | None = 0) -> pandas.DataFrame: ...
    def _load_random(self, file_name: str, encoding: str, samples: int, estimated_row_count: int | None = 0) -> pandas.DataFrame: ...
    def load_csv(self, file_path: str, sampling_settings: SamplingSettings, encoding: str | None = None, estimated_row_count: int | None = None) -> pandas.DataFrame:
        """Loads a CSV file, or every CSV file under a folder, whole or sampled by
        `sampling_settings`. Returns the data frame. Empty fields past the header's are dropped;
        a row with a value there is skipped (see `load_notes_text`). A file that ends
        inside a quoted field is refused, and a file whose first bytes mark another kind
        (an archive, a spreadsheet, Parquet, a PDF) raises `NotCsvTextError`. A file the
        reading would make into other rows than it writes (a header of ';', tabs or
        '|' above rows that hold ',', rows all wider than the header) raises
        `CsvShapeError`, an empty one `EmptyDataError`. Without
        `encoding`, a byte-order mark, wide text without one or UTF-8 tell it from the
        bytes; the encoding detector decides the rest.
        """
    def _detect_encoding_from_path(self, file_path: str) -> str: ...
    def _load_csv(self, file_path: str, sampling_settings: SamplingSettings, encoding: str, estimated_row_count: int | None) -> pandas.DataFrame: ...
    @staticmethod
    def load_non_csv(file_name: str) -> pandas.DataFrame:
        """Loads a spreadsheet (.xlsx), JSON or pickle file into a data frame and returns it. A spreadsheet's first sheet is read as its cells are written (a prepared export's in the kinds of its kinds sheet, without its row numbers); what the read changes of the values is logged as a warning."""
    def _load_non_csv_noted(self, file_name: str) -> tuple[pandas.DataFrame, str | None]:
        """`load_non_csv`, returning (the frame, what the read changed of the file's values or None)."""
    skipped_lines: list[tuple[str, int | None]]
    def skipped_lines_text(self) -> str | None:
        """What the last `load_csv` skipped, as "N malformed lines skipped (lines ...)";
        None when it skipped nothing. The lines themselves are in `skipped_lines`, as
        (file path, line number) pairs; the number is None where the parser gave none
        to trust (random samples).
        """
    def load_notes_text(self) -> str | None:
        """What the last `load_csv` did to the file's text, as one text: the lines it
        skipped (as `skipped_lines_text`), the rows whose first field it read as row
        names ("the first field of each row, one more than the header names, is read as
        row names into `index`", in `row_names` as (path, column)), the values it read as blank from pandas'
        missing-value words ("976 values read as blank from missing-value words
        (country: 976)", counted in `blank_words` as (path, column, count)), the numbers
        it read without their leading zeros ("2 numbers read without their leading zeros
        (zip: 2; lines 2, 3)", in `dropped_zeros`, the lines in `dropped_zeros_lines`),
        the short rows it padded with blanks ("1 short row padded with blanks (city: 1;
        line 4)", in `padded_blanks` and `padded_rows`, the lines in `padded_lines`) and
        the whole numbers past 2**53 it rounded into a column of decimals ("2 whole numbers
        rounded by the reading (id: 2; lines 2, 4)", in `rounded_values`, the lines in
        `rounded_lines`), the header rows repeated inside a file ("1 header row repeated
        inside the file read as data (line 4)", in `repeated_headers` as (path, count),
        the lines in `repeated_header_lines`), the byte sequences a sampler read as U+FFFD (in
        `replaced_characters` as (path, encoding, count), the first lines of their rows in
        `replaced_lines`) and the repeated headers it
        renamed ("1 repeated header renamed (amount → amount.1)", in `renamed_headers` as
        (path, header, column)); None when nothing. The lines of a folder's files name
        their file.
        """
    @staticmethod
    def is_cloud_file(path: str) -> bool:
        """Whether `path` names an object storage location (it starts with "s3")."""
    @staticmethod
    def get_file_status(file_path: str, recursive: bool, is_top_level: bool = True, exclude_hidden: bool = False, exclude_with_no_extension: bool = False) -> list[FileStatus]:
        """Sizes and modification times of a file or of the files under a folder, recursively
        when asked. Returns the list of file status records; a missing path gives one
        record with size -1.
        """
    @staticmethod
    def get_full_path(file_name_or_path: str, parent_dir: str) -> str:
        """Resolves a file name or path inside `parent_dir`. Returns the existing path;
        raises FileNotFoundError when it is missing or lies outside that folder.
        """
    @staticmethod
    def extract_zip(input_zip: Any, ignored_files: list[str] | None = None) -> dict[str, bytes]:
        """Reads every member of a ZIP archive except those in `ignored_files`.
        Returns a dictionary from member name to its bytes.
        """
    @staticmethod
    def create_folder(full_path: str) -> None:
        """Creates the folder `full_path` with its missing parents, unless it exists."""
    @staticmethod
    def _is_hidden(path: str) -> bool: ...
    @staticmethod
    def _has_file_extension(path: str) -> bool: ...
    def delete_keys(self, keys: list[str], delete_sub_keys: bool = False) -> None:
        """Deletes the listed files and folders; a folder's contents only with
        `delete_sub_keys`.
        """
    def _delete_directory(self, key: str, delete_sub_keys: bool = False) -> None: ...
    def _delete_file(self, key: str) -> None: ...
    @staticmethod
    def _is_directory(key: str) -> bool: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class LocalFileReadStats:
    """What a read of a local file found: sizes, row counts and timings."""
    file_size: int
    estimated_rows: int | None
    estimated_sec_to_process_1_mb: float
    encoding: str
    encoding_confidence: float
    preview_text: str | None
    preview_df: pandas.DataFrame | None
    def __init__(self, file_size: int, estimated_rows: int | None, estimated_sec_to_process_1_mb: float, encoding: str, encoding_confidence: float, preview_text: str | None = None, preview_df: pandas.DataFrame | None = None) -> None: ...
    def __str__(self) -> str: ...

class FolioFile:
    """Worksheet files: reading and writing them."""
    saving_core_version: str | None
    folio_data_dict: Any
    original_data_bytes_io: io.BytesIO | None
    original_data_size: int
    present_data_bytes_io: io.BytesIO | None
    present_data_size: int
    def __init__(self) -> None: ...
    @staticmethod
    def save_folio_file(path: str, folio_data_json: str, original_df_str_io: io.StringIO | io.BytesIO | None = None, present_df_str_io: io.StringIO | io.BytesIO | None = None) -> None:
        """Writes a worksheet file at `path`: a ZIP archive of the worksheet data given as
        JSON text and of the original and present data frames (CSV text, or its UTF-8 bytes).
        """
    @staticmethod
    def read_folio_file(path: str, preview_only: Any = False) -> FolioFile:
        """Reads the worksheet file at `path`; with `preview_only`, without its original data.
        Returns a FolioFile; raises SystemError when the file holds no worksheet metadata.
        """
    @staticmethod
    def _read_folio_file_to_files(path: str) -> FolioFile:
        """read_folio_file, with each data entry whose blocks the file records inflated into a file in memory:
        its stream is an io.FileIO, which readers open by its path (/proc/self/fd).
        """

def _plan_random_chunks(estimate: int, file_size: int, samples: int) -> tuple[Any, ...]: ...

class _LongNumerals:
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """__init__(self, text: object, records: object | None = None) -> None"""
    def finish(self, /, *args: Any, **kwargs: Any) -> Any:
        """finish(self) -> object"""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
