"""SQL: parsing and guarding, execution on Trino and Superset datasets (the `sql` facade)."""
from __future__ import annotations

import httpx
import korvantacore
import korvantacore.query_kit
from korvantacore.wire_base import SQLMeta
from typing import Any


class ParseError(SyntaxError):
    """A SQL statement that cannot be read, or that the guard refuses."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
_row_ceiling: Any

class SQLHelper:
    """SQL statements: the guard, LIMIT clauses and execution on Trino."""
    logger: Any
    @classmethod
    def parse(cls, sql: str, dialect: str = 'trino', select_only: bool = True, allow_cte: bool = False) -> SQLMeta:
        """Reads one SQL statement and returns its LIMIT and the tables and columns it reads (SQLMeta).

        Refuses (ParseError) text that is not one statement, a statement that is not a read-only SELECT when select_only is true (a data-modifying statement or a locking clause anywhere in it, CTE bodies and subqueries included), and common table expressions unless allow_cte is true.

        For MySQL's dialects, a text holding an executable comment (/*! ... */, which MySQL runs) is refused, and so is one whose quotes or backslashes MySQL reads differently under NO_BACKSLASH_ESCAPES or ANSI_QUOTES (write '' rather than \\' in strings). A double-quoted text is a string, or a name under ANSI_QUOTES: one the select list reads is listed as a possible column too, and a text that does not read as a statement with those texts as names is refused (write strings in single quotes). For SQL Server's, a table hint that takes more locks than a plain read (UPDLOCK, HOLDLOCK, ...) counts as a locking clause, and a reserved word standing as a name is refused, as SQL Server starts a new statement there; the functions it calls without parentheses (USER, CURRENT_USER, SYSTEM_USER, ...) are calls, not names.

        The verdict judges statement kinds only, from the text: it cannot see what a function does, so a SELECT that calls a function with side effects (setval, lo_from_bytea, GET_LOCK, OPENQUERY, ...) passes. The tables listed are those the statement names, not those a function reads (query_to_xml, dblink, ...). The limit is a count of rows only when the statement's own LIMIT or FETCH says so (WITH TIES and PERCENT give none). This is no sandbox: run statements with an account whose rights the engine enforces.
        """
    @classmethod
    def add_limit(cls, sql: str, limit: int) -> str:
        """The statement with ' LIMIT <limit>;' appended, after the ';' (or run of ';') that ends it and a comment after that are removed. Looks for no existing LIMIT.

        Where the statement ends is found with the Trino tokenizer that parse uses, so quotes, names and comments count as they do there; after a line comment the clause starts a new line. Text that tokenizer cannot read is cut at its last ';' as plain text.
        """
    @classmethod
    def execute_sql_trino(cls, sql: str, host: str, port: int, db_user: str, db_password: str, verify: bool | str, impersonate_user: str | None = None, http_scheme: str = 'https', **options: Any) -> str:
        """Runs one statement on a Trino coordinator (blocking) and returns the result as CSV text.

        verify (True, False or a CA file) goes to the Trino client, and a CA file or False holds on each of its requests, whatever REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE say; with True its HTTP library (requests) verifies with REQUESTS_CA_BUNDLE, else CURL_CA_BUNDLE, where one is set, and a certificate failure then names the variable.
        """
    @classmethod
    async def execute_sql_async(cls, sql: str, host: str, port: int, db_user: str, db_password: str, verify: bool | str, impersonate_user: str | None = None, limit: int | None = 100, auto_add_limit: bool = True, http_scheme: str = 'https', engine: str = 'trino', **options: Any) -> str:
        """Runs one statement on Trino under the row-limit rule, on a worker thread, and returns the result as CSV text (a coroutine). verify goes on as in execute_sql_trino: a CA file or False holds, and with True REQUESTS_CA_BUNDLE (else CURL_CA_BUNDLE) is used where set."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class SupersetHelper:
    """Asynchronous class-level operations on the Apache Superset REST API, over an asynchronous HTTP client, that find database ids and create virtual datasets."""
    logger: Any
    @classmethod
    async def _get_auth_details(cls, client: httpx.AsyncClient, base_url: str, username: str, password: str) -> dict[str, str] | None: ...
    @classmethod
    async def find_analytics_database_id_async(cls, base_url: str, username: str, password: str, db_name: str) -> int | None:
        """Finds the id of the Superset database connection of that name (a coroutine; None when not found)."""
    @classmethod
    async def create_analytics_dataset_async(cls, base_url: str, username: str, password: str, db_id: int, sql: str, dataset_name: str, requesting_username: str | None = None, owner_id: int | None = None, add_timestamp: bool = False, limit: int | None = 1000, auto_add_limit: bool = True) -> str | None:
        """Creates a virtual dataset in Superset and returns a URL to explore it.

        Args:
            base_url: base address of the Superset instance (used as given).
            username: API user name for the login.
            password: API password for the login.
            db_id: Superset's id of the database the dataset is defined on.
            sql: the statement that defines the virtual dataset.
            dataset_name: base name of the dataset; only its first 25 characters are used.
            requesting_username: user name added to the dataset name (optional).
            owner_id: Superset user id of the dataset's one owner (optional).
            add_timestamp: add the current UTC time to the dataset name (default False).
            limit: highest LIMIT allowed (default 1000); None or 0 switch the row-limit rule off.
            auto_add_limit: give a statement without LIMIT a LIMIT of `limit` instead of refusing it (default True).

        Returns:
            The Superset explore address of the dataset, or None on failure.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class sql:
    """The platform's SQL operations: the statement guard, execution on Trino and Superset datasets."""
    @staticmethod
    def parse(sql: str, dialect: str = 'trino', select_only: bool = True, allow_cte: bool = False) -> SQLMeta:
        """Reads one SQL statement and returns its LIMIT and the tables and columns it reads (SQLMeta).

        Refuses (ParseError) text that is not one statement, a statement that is not a read-only SELECT when select_only is true (a data-modifying statement or a locking clause anywhere in it, CTE bodies and subqueries included), and common table expressions unless allow_cte is true.

        For MySQL's dialects, a text holding an executable comment (/*! ... */, which MySQL runs) is refused, and so is one whose quotes or backslashes MySQL reads differently under NO_BACKSLASH_ESCAPES or ANSI_QUOTES (write '' rather than \\' in strings). A double-quoted text is a string, or a name under ANSI_QUOTES: one the select list reads is listed as a possible column too, and a text that does not read as a statement with those texts as names is refused (write strings in single quotes). For SQL Server's, a table hint that takes more locks than a plain read (UPDLOCK, HOLDLOCK, ...) counts as a locking clause, and a reserved word standing as a name is refused, as SQL Server starts a new statement there; the functions it calls without parentheses (USER, CURRENT_USER, SYSTEM_USER, ...) are calls, not names.

        The verdict judges statement kinds only, from the text: it cannot see what a function does, so a SELECT that calls a function with side effects (setval, lo_from_bytea, GET_LOCK, OPENQUERY, ...) passes. The tables listed are those the statement names, not those a function reads (query_to_xml, dblink, ...). The limit is a count of rows only when the statement's own LIMIT or FETCH says so (WITH TIES and PERCENT give none). This is no sandbox: run statements with an account whose rights the engine enforces.
        """
    @staticmethod
    def add_limit(sql: str, limit: int) -> str:
        """The statement with ' LIMIT <limit>;' appended, after the ';' (or run of ';') that ends it and a comment after that are removed. Looks for no existing LIMIT.

        Where the statement ends is found with the Trino tokenizer that parse uses, so quotes, names and comments count as they do there; after a line comment the clause starts a new line. Text that tokenizer cannot read is cut at its last ';' as plain text.
        """
    @staticmethod
    async def execute_sql_async(sql: str, host: str, port: int, db_user: str, db_password: str, verify: bool | str, impersonate_user: str | None = None, limit: int | None = 100, auto_add_limit: bool = True, http_scheme: str = 'https', engine: str = 'trino', **options: Any) -> str:
        """Runs one statement on Trino under the row-limit rule, on a worker thread, and returns the result as CSV text (a coroutine). verify goes on as in execute_sql_trino: a CA file or False holds, and with True REQUESTS_CA_BUNDLE (else CURL_CA_BUNDLE) is used where set."""
    @staticmethod
    async def find_analytics_database_id_async(base_url: str, username: str, password: str, db_name: str) -> int | None:
        """Finds the id of the Superset database connection of that name (a coroutine; None when not found)."""
    @staticmethod
    async def create_analytics_dataset_async(base_url: str, username: str, password: str, db_id: int, sql: str, dataset_name: str, requesting_username: str | None = None, owner_id: int | None = None, add_timestamp: bool = False, limit: int | None = 1000, auto_add_limit: bool = True) -> str | None:
        """Creates a virtual dataset in Superset and returns a URL to explore it.

        Args:
            base_url: base address of the Superset instance (used as given).
            username: API user name for the login.
            password: API password for the login.
            db_id: Superset's id of the database the dataset is defined on.
            sql: the statement that defines the virtual dataset.
            dataset_name: base name of the dataset; only its first 25 characters are used.
            requesting_username: user name added to the dataset name (optional).
            owner_id: Superset user id of the dataset's one owner (optional).
            add_timestamp: add the current UTC time to the dataset name (default False).
            limit: highest LIMIT allowed (default 1000); None or 0 switch the row-limit rule off.
            auto_add_limit: give a statement without LIMIT a LIMIT of `limit` instead of refusing it (default True).

        Returns:
            The Superset explore address of the dataset, or None on failure.
        """
    ParseError = korvantacore.query_kit.ParseError
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
