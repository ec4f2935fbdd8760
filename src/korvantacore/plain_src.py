"""Stand-in for the platform's plain-source SQL runner of RUN_SQL steps."""
import os
import tempfile
import threading
from typing import Any, Callable


# ---- step engine (wrangle): SQL over a data frame
class SQLHelper:
    """Runs a step's SQL text over one frame, offered to it as the table table__4__sql.

    The SQL comes from a user's step, so it runs on a connection of its own that
    can read the frame and nothing else: no files, no network, no extensions,
    no Python variables found by name, and settings locked against change.
    Its database lives in a private empty folder removed afterwards (the engine
    lets a connection reach its own database file and that file's siblings, and
    an in-memory database's "file" would be one in the working folder), and a
    statement that runs past the time-out setting is interrupted.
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
    def timeout_sec() -> int:
        """The longest a step's SQL may run, in seconds (the wrangle__sql_timeout_sec setting)."""
        from korvantacore.base_settings import base_settings_glbl

        return base_settings_glbl.wrangle__sql_timeout_sec

    @staticmethod
    def _frame_of(relation, connection):
        """The result as a frame; decimal and 128-bit integer columns, which the
        engine's frame conversion gives as floats, keep every digit as Decimals."""
        import duckdb
        import numpy as np
        import pandas as pd

        exact = [i for i, t in enumerate(getattr(relation, "types", ()))
                 if str(t).startswith(("DECIMAL", "HUGEINT", "UHUGEINT"))]
        if not exact:
            return relation.df()
        table = relation.to_arrow_table()
        frame = duckdb.from_arrow(table, connection=connection).df()
        for i in exact:
            values = pd.Series(table.column(i).to_pylist(), dtype=object, index=frame.index)
            frame.isetitem(i, values.where(values.notna(), np.nan))
        return frame

    @staticmethod
    def run_sql(query: Callable, table__4__sql: Any, sql: str):
        import duckdb

        timeout = SQLHelper.timeout_sec()
        with tempfile.TemporaryDirectory(prefix="kvt-sql-") as folder:
            config = dict(SQLHelper.CONNECTION_CONFIG, temp_directory=os.path.join(folder, "spill"))
            connection = duckdb.connect(os.path.join(folder, "step.duckdb"), config=config)
            fired = threading.Event()

            def stop():
                fired.set()
                try:
                    connection.interrupt()
                except duckdb.Error:  # the statement ended and the connection closed meanwhile
                    pass

            timer = threading.Timer(timeout, stop)
            timer.daemon = True
            try:
                connection.register("table__4__sql", table__4__sql)
                timer.start()
                return SQLHelper._frame_of(query(sql, connection=connection), connection)
            except duckdb.InterruptException as e:
                if not fired.is_set():
                    raise
                raise TimeoutError(f"The SQL step ran longer than {timeout} seconds and was stopped") from e
            finally:
                timer.cancel()
                connection.close()
