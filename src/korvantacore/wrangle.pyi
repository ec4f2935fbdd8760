"""The step engine: applies recorded steps to a data frame on each engine, and evaluates formulas and code."""
from __future__ import annotations

import decimal
import korvantacore
import korvantacore.base_terms
import pandas
import pandas.errors
import types
import pandas as pd
from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import KVTEng, KVTFunction
from korvantacore.steps import Step
from typing import Any, List

base_settings_glbl: CoreConf
LOCAL_DESKTOP_DOMAIN: str

class MissingColumnError(KeyError):
    """A step names a column that the data does not have."""
    def __str__(self) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class MissingFilterColumnError(MissingColumnError, pandas.errors.UndefinedVariableError):
    """A filter names a column that the data does not have."""
    def __init__(self, message: Any) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class WrangleC:
    """The step engine: applies recorded steps to a data frame on its engine."""
    arr_f: List[korvantacore.base_terms.KVTFunction]
    logger: Any
    FORMULA_REGEX: str
    def __init__(self) -> None: ...
    @staticmethod
    def get_eng(df: Any) -> KVTEng:
        """The compute engine of data frame `df` (pandas, Polars, Spark, ...)."""
    def populate_arr_f(self) -> None:
        """Fills `arr_f` with one KVTFunction per formula function, sorted by name."""
    def run_step(self, df: Any, step: Step) -> Any:
        """Applies `step` to `df` and returns the resulting data frame.

        A SAVE step returns `df` unchanged. Steps that only a worker runs (NODE_ types) are refused.
        """
    @staticmethod
    def _step_delete_columns(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_rename_column(df: Any, step: Step) -> Any:
        """RENAME_COLUMN: `df` with FROM_COLUMN_NAME renamed to TO_COLUMN_NAME.

        Raises ValueError, naming the label, when the result would have two columns of one label.
        """
    @staticmethod
    def _step_rename_columns(df: Any, step: Step) -> Any:
        """RENAME_COLUMNS: `df` with its columns renamed by the COLUMNS_DICT mapping.

        Raises ValueError, naming the labels, when the result would repeat a label (swaps are fine).
        """
    @staticmethod
    def _step_change_column_type(df: Any, step: Step) -> Any:
        """CHANGE_COLUMN_TYPE: converts column COLUMN_NAME of `df` to COLUMN_TYPE in place and returns `df`.

        DateTime reads the whole column in one day/month order, the one that reads more values
        (a tie keeps the order inferred from the first value); a text that reads only the other
        way becomes blank. A 12-hour clock (pm, PM, p.m., P.M.) reads as its 24-hour time, and an hour
        past 12 beside its marker cannot be read. Zoned dates beside naive ones keep the kind more distinct
        texts are written in (the zoned one on a tie), the other becomes blank; so does a time of no date
        (8am-5pm) in a column of dates, and a date its unit cannot hold. Boolean reads the texts true/false, t/f, yes/no, y/n,
        on/off and 1/0 in any case and with blanks around them; an empty or other text becomes blank
        (pd.NA, in a nullable boolean column). Other values convert as astype(bool), with blanks kept blank.

        The column is read by its values, whatever kind holds them (objects, nullable, narrow, Arrow
        or category columns read as a CSV load of the same values, in a kind that holds each exactly).
        Integer and Decimal of dates and durations count nanoseconds; a blank stays blank. Integer
        and Decimal keep whole numbers past int64 and decimals float64 cannot hold as exact Python
        ints and Decimals; texts read as numbers keep each text's value the same way. Integer of a
        column with blanks (empty texts among them) is refused with ValueError, saying how many.
        A label that names more than one column is refused with ValueError.
        """
    @staticmethod
    def _replace_str_index(text: Any, index: Any = 0, replacement: Any = '') -> str: ...
    @staticmethod
    def _convert_filter_to_query(filter_str: str, engine: KVTEng) -> str: ...
    @staticmethod
    def _step_run_filter(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_save(df: Any, step: Step) -> None: ...
    @staticmethod
    def _step_join(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_one_hot(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_categorical_map(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_split_column(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_handle_missing(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_node_handle_missing_infer(df: Any, step: Step) -> None: ...
    @staticmethod
    def _step_update_values(df: Any, step: Step) -> Any: ...
    @staticmethod
    def remove_indents(code: str) -> str:
        """`code` without the indentation of its first non-blank line."""
    @staticmethod
    def _exec_code(df: Any, code_block: str, primary_function_name: str) -> Any: ...
    @staticmethod
    def get_custom_code_block(step: Step) -> str:
        """The decoded code text of RUN_CODE step `step`, without its common indentation."""
    @staticmethod
    def _step_run_code(df: Any, step: Step) -> Any: ...
    def _step_run_sql(self, table__4__sql: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_sort(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_group_by(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_time_sample(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _step_predict_with_api(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _compress_df(compression_algo: str, df_bytes: bytes) -> bytes: ...
    @staticmethod
    def _decompress_df(compression_algo: str, df_bytes: bytes) -> bytes: ...
    @staticmethod
    def _get_custom_function_code(custom_function: Any) -> str: ...
    @staticmethod
    def sample(df: pd.DataFrame, sampling_method: str | None = 'ALL', sample_size: int | None = 50000) -> pd.DataFrame:
        """A sample of `df`: the first, last or random `sample_size` rows for sampling method
        "TOP", "BOTTOM" or "RANDOM"; `df` itself for any other method or no size.
        """
    @staticmethod
    def _replace_function_names(engine: KVTEng, row_count: int, formula_str: str, use_fast: bool = False) -> str: ...
    @staticmethod
    def _has_fast_f(f_name: str) -> bool: ...
    @staticmethod
    def _replace_column_names_for_pandas(formula_str: str, use_fast: Any = False, remove_col_names: Any = False) -> str: ...
    @staticmethod
    def _find_f(f_name: str) -> KVTFunction | None: ...
    @staticmethod
    def _all_f_has_fast(formula_str: str) -> bool: ...
    @staticmethod
    def _convert_to_pandas_function(engine: KVTEng, row_count: int, formula_str: str, use_fast: bool = False) -> str: ...
    @staticmethod
    def _validate_eval(formula: str) -> None: ...
    @staticmethod
    def instant_eval(formula_statement: str, df: pd.DataFrame, row_no: int) -> Any:
        """Evaluates `formula_statement` over `df` for a preview: the value at row `row_no`,
        or the formula's value without rows when `row_no` is -1.

        Raises when the formula is not valid.
        """
    @staticmethod
    def _get_lambda_compiled(eval_statement: str) -> types.CodeType: ...
    @staticmethod
    def _step_run_formula(df: Any, step: Step) -> Any: ...
    @staticmethod
    def _get_python_safe_name(statement: str) -> str: ...
    @staticmethod
    def _get_spark_final_formula_name(new_column_name: str) -> str: ...
    @staticmethod
    def _get_spark_eval(formula_str: str) -> str: ...
    @staticmethod
    def _get_formula_col_args(formula_str: str) -> str: ...
    @staticmethod
    def has_node_only_step(step_list: list[Step]) -> bool:
        """Whether any step of `step_list` can only run on a worker."""
    @staticmethod
    def get_duplicate_snippets(steps_list: list[Step]) -> list[str]:
        """The names shared by two different snippet files among the RUN_CODE steps of `steps_list`."""
    @staticmethod
    def analyze_node_sync_steps(current_steps_list: list[Step], new_steps_list: list[Step]) -> tuple[bool, bool, bool]:
        """Compares the worker's `current_steps_list` with `new_steps_list`.

        Returns (any worker-only step in the new list, a worker step needs to run, all steps must rerun).
        """

class _WrittenNumber(float):
    """A number of a formula with the text it was written as."""
    text: member_descriptor
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

def _last_formula_path() -> str:
    """How the last RUN_FORMULA step was evaluated: "plan", "row plan", "columns" or "rows"."""

def _last_filter_path() -> str:
    """How the last RUN_FILTER step over a pandas frame was evaluated: "plan", "query" or "categories"."""

def _last_sort_path() -> str:
    """How the last SORT step over a pandas frame ran: "native" or "sort_values"."""

def _last_dates_utc() -> bool:
    """Whether the last DateTime type change on this thread read dates of several UTC offsets as their
    instants in UTC. Asking clears it.
    """

def _last_date_order() -> str:
    """The day/month order the last DateTime type change on this thread read its column in, when both
    were possible: "day before month" or "month before day"; else "". Asking clears it.
    """

def _read_texts_by_format(values: Any, format: Any) -> Any:
    """The Series of texts read natively by the format as pandas.to_datetime(values, format=format,
    errors="coerce") reads them; None where the format or the column is not read natively.
    """

class _RowFormula:
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """__init__(self, expression: object | None) -> None"""
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__call__(self, _kvt_row: object | None) -> object"""
    def __dask_tokenize__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__dask_tokenize__(self) -> tuple"""
    def __reduce__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__reduce__(self) -> tuple"""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class _PartitionFormula:
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """__init__(self, formula: object | None, blank_read: object = (), sampled: object = ()) -> None"""
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__call__(self, part: object | None, *stand_ins) -> object"""
    def __dask_tokenize__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__dask_tokenize__(self) -> tuple"""
    def __reduce__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__reduce__(self) -> tuple"""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
_lazy_sorts: dict[Any, Any]

class _DaskSortStage:
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """__init__(self, kind: int, keys: object | None, ascending: object | None) -> None"""
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__call__(self, *args) -> object"""
    def __dask_tokenize__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__dask_tokenize__(self) -> tuple"""
    def __reduce__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__reduce__(self) -> tuple"""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
_values_left_blank_told: dict[Any, Any]

class _PartitionFunction:
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """__init__(self, name: object) -> None"""
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__call__(self, *args) -> object"""
    def __dask_tokenize__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__dask_tokenize__(self) -> tuple"""
    def __reduce__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__reduce__(self) -> tuple"""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class _ColumnSamples:
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """__init__(self, merge: bool) -> None"""
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__call__(self, values: object | None) -> tuple"""
    def __dask_tokenize__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__dask_tokenize__(self) -> tuple"""
    def __reduce__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__reduce__(self) -> tuple"""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class _WrittenDecimal(decimal.Decimal):
    """A number of a filter as the decimal it is written as."""
    def __hash__(self, /) -> Any:
        """Return hash(self)."""
    def __eq__(arg0, arg1: Any, /) -> Any: ...
    def __ne__(arg0, arg1: Any, /) -> Any: ...
    def __lt__(arg0, arg1: Any, /) -> Any: ...
    def __le__(arg0, arg1: Any, /) -> Any: ...
    def __gt__(arg0, arg1: Any, /) -> Any: ...
    def __ge__(arg0, arg1: Any, /) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
