"""Snippets: discovery of snippet files, analysis of their functions and parameters, and parameter metadata."""
from __future__ import annotations

import enum
from korvantacore.base_terms import KVTEng
from korvantacore.wire_types import SnippetMetaJS, SnippetParamJS
from typing import Any, Pattern


class SnippetParamTypes(str, enum.Enum):
    """The parameter types of snippet functions."""
    INT = 'int'
    STR = 'str'
    FLOAT = 'float'
    BOOL = 'bool'
    DATE = 'date'
    DATE_TIME = 'datetime'
    OBJECT = 'object'
    @classmethod
    def values(cls) -> list[str]:
        """The values of all members, in order."""

class SnippetParam:
    """One parameter of a snippet function."""
    name: str
    optional: bool
    param_type: str | None
    is_list: bool
    default_value: Any
    enum_values: list[Any] | None
    docs: str | None
    def __init__(self, name: str, optional: Any, param_type: str | None, is_list: Any, default_value: Any, enum_values: list[Any] | None, docs: str | None) -> None: ...
    @property
    def is_column(self) -> bool:
        """Whether the parameter asks for a column: a text parameter named "..._col" or "..._col_list"."""
    def _get_user_friendly_column_name_and_type(self) -> tuple[str | None, str | None]: ...
    @property
    def user_friendly_column_name(self) -> str | None:
        """The column's name as shown to users, or None when the parameter is no column."""
    @property
    def actual_column_type(self) -> str | None:
        """The kind of column the parameter asks for, or None when its name gives none."""
    @staticmethod
    def _SnippetParam__get_col_name_and_type(col_name: str, suffix: str, col_type: str) -> tuple[bool, str, str | None]: ...
    @property
    def name_for_users(self) -> str:
        """The parameter's name as shown to users, capitalised and with blanks for underscores."""
    @property
    def label_text(self) -> str:
        """The parameter's label: its name for users followed by ":", marked "* " when required."""
    def to_pydantic_obj(self) -> SnippetParamJS:
        """The parameter as a SnippetParamJS transfer record."""

class SnippetMeta:
    """What a snippet file holds: its function, parameters and documentation."""
    snippet_path: str
    primary_function_name: str
    system_snippet: bool | None
    category: str | None
    short_desc: str | None
    long_desc: str | None
    params: list[SnippetParam]
    worker_required: bool
    supported_engines: list[KVTEng]
    has_errors: bool
    code_block: str | None
    def __init__(self, snippet_path: str, system_snippet: Any, category: str | None, short_desc: str | None, long_desc: str | None, params: list[Any], worker_required: Any = False, supported_engines: list[Any] | None = None, has_errors: Any = False, code_block: str | None = None) -> None: ...
    def _extract_name_from_path(self, path: str) -> str: ...
    @staticmethod
    def _is_windows_path(path: str) -> bool: ...
    @staticmethod
    def get_file_name(snippet_path: str | None) -> str:
        """The file name of `snippet_path` without folder and extension; "?" for None."""
    @property
    def file_name(self) -> str:
        """The snippet's file name without folder and extension."""
    @staticmethod
    def get_name_for_users(file_name: str) -> str:
        """`file_name` as shown to users: capitalised, blanks for underscores; "?" when empty."""
    @property
    def name_for_users(self) -> str:
        """The snippet's name as shown to users."""
    def to_pydantic_obj(self) -> SnippetMetaJS:
        """The snippet as a SnippetMetaJS transfer record."""

class DocStringParser:
    """Parses the documentation text of snippet functions."""
    PARAM_OR_RETURNS_REGEX: Pattern
    RETURNS_REGEX: Pattern
    PARAM_REGEX: Pattern
    @staticmethod
    def trim(docstring: str) -> str:
        """`docstring` without its common indentation and its blank first and last lines.

        Raises TypeError for None.
        """
    @staticmethod
    def reindent(string: str) -> str:
        """`string` with every line stripped of surrounding white space.

        Raises TypeError for None.
        """
    @classmethod
    def parse_docstring(cls, docstring: str | None) -> dict[Any, Any]:
        """Splits a field-list documentation text into a dictionary with the short description,
        the long description, the parameter texts ("params") and the returns text.

        None or empty text gives the empty result.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class SnippetHelper:
    """Discovery and analysis of snippet files."""
    logger: Any
    @classmethod
    def get_function_param_docs(cls, docs_dict: dict[Any, Any], param_name: str) -> str | None:
        """The documentation text of parameter `param_name` in the parsed `docs_dict`, or None."""
    @classmethod
    def _parse_arg(cls, arg: Any, default_value: Any, docs_dict: Any, enum_classes: Any) -> SnippetParam: ...
    @classmethod
    def find_enum_values(cls, enum_classes: list[Any], param_type: str) -> list[Any] | None:
        """The members of the Enum class named `param_type` among the syntax-tree classes `enum_classes`,
        as a list of {"key": name, "value": value} dictionaries; None when there are none.
        """
    @classmethod
    def get_snippet_meta(cls, snippet_path: str, code_block: str, system_snippet: bool | None = None, category: str | None = None) -> SnippetMeta:
        """Analyses the snippet source `code_block` of `snippet_path` without running it.

        Returns its SnippetMeta; a file that cannot be analysed gives one whose short description
        starts with "ERROR: ".
        """
    @classmethod
    def _parse_func(cls, primary_function_name: str, functions: list[Any], enum_classes: list[Any]) -> tuple[list[SnippetParam], str, str]: ...
    @classmethod
    def generate_snippets_for_root_dir(cls, snippet_root_dir: str, system_snippet: bool) -> list[tuple[str, list[SnippetMeta]]]:
        """Analyses every category folder under `snippet_root_dir`.

        Returns a list of (category name, list of SnippetMeta) pairs, in folder name order.
        """
    @classmethod
    def generate_snippets_for_dir(cls, snippet_dir_path: str, system_snippet: bool, category: str | None) -> list[SnippetMeta]:
        """The SnippetMeta of every Python file in `snippet_dir_path`, under `category`.

        Files that cannot be read are logged and skipped.
        """
    @classmethod
    def get_category_name(cls, snippet_dir: str) -> str:
        """The category name of folder `snippet_dir`: without a numeric "NN_" prefix,
        blanks for underscores, capitalised unless all upper case.
        """
    @classmethod
    def get_snippet_sharing_friendly_path(cls, snippet_path: str) -> str:
        """`snippet_path` with a leading home folder written "~" and "/" for backslashes."""
    @staticmethod
    def get_snippet_params_assigner(params_dict: dict[Any, Any], snippet_meta: SnippetMeta, indent_count: int, space_around_equals: bool = False, add_comma_to_end: bool = True) -> str:
        """The keyword-argument lines that pass the values of `params_dict` to the
        primary function of `snippet_meta`, each value written as a literal of its parameter's type.
        """
    @staticmethod
    def get_val_assignment_str(param_type: str | None, value: Any) -> str:
        """`value` written as a literal of type `param_type`."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
