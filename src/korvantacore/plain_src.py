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
    def _exact_column(column, index):
        """A decimal or 128-bit integer result column (Arrow) with every digit
        kept: whole numbers as int64 (Int64 with nulls) where they fit, else
        Python ints; decimals with places as Decimals, which compute in decimal
        as the engine did (a float64 "holds" 0.10 but adds it in binary).
        Blanks are NaN or NA."""
        import numpy as np
        import pandas as pd
        import pyarrow as pa

        kind = column.type
        if kind.scale <= 0:
            try:
                whole = column.cast(pa.int64())
            except pa.ArrowInvalid:  # past int64
                return pd.Series([np.nan if v is None else int(v) for v in column.to_pylist()], dtype=object,
                                 index=index)
            return pd.Series(pd.Int64Dtype().__from_arrow__(whole), index=index)
        values = pd.Series(column.to_pylist(), dtype=object, index=index)
        return values.where(values.notna(), np.nan)

    @staticmethod
    def _frame_of(relation, connection):
        """The result as a frame; decimal and 128-bit integer columns, which the
        engine's frame conversion gives as floats, keep every digit, and dates
        with a zone in nanoseconds are given their zone (UTC)."""
        import duckdb

        types = [str(t) for t in getattr(relation, "types", ())]
        exact = [i for i, t in enumerate(types) if t.startswith(("DECIMAL", "HUGEINT", "UHUGEINT"))]
        zoned = [i for i, t in enumerate(types) if t == "TIMESTAMPTZ_NS"]
        if not exact:
            frame = relation.df()
        else:
            table = relation.to_arrow_table()
            frame = duckdb.from_arrow(table, connection=connection).df()
            for i in exact:
                frame.isetitem(i, SQLHelper._exact_column(table.column(i), frame.index))
        for i in zoned:
            column = frame.iloc[:, i]
            if getattr(column.dtype, "tz", None) is None:
                frame.isetitem(i, column.dt.tz_localize("UTC"))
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
