"""Stand-in for the platform's plain-source SQL runner of RUN_SQL steps."""
from typing import Any, Callable


# ---- step engine (wrangle): SQL over a data frame
class SQLHelper:
    """Runs a step's SQL text over one frame, offered to it as the table table__4__sql.

    The SQL comes from a user's step, so it runs on a connection of its own that
    can read the frame and nothing else: no files, no network, no extensions,
    no Python variables found by name, and settings locked against change.
    """

    CONNECTION_CONFIG = {
        "enable_external_access": False,
        "autoinstall_known_extensions": False,
        "autoload_known_extensions": False,
        "allow_unsigned_extensions": False,
        "python_enable_replacements": False,
        "lock_configuration": True,
    }

    @staticmethod
    def run_sql(query: Callable, table__4__sql: Any, sql: str):
        import duckdb

        connection = duckdb.connect(config=SQLHelper.CONNECTION_CONFIG)
        try:
            connection.register("table__4__sql", table__4__sql)
            return query(sql, connection=connection).df()
        finally:
            connection.close()
