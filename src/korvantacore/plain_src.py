"""Stand-in for the platform's plain-source SQL runner of RUN_SQL steps."""
import hashlib
import os
import shutil
import tempfile
import threading
import weakref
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
        database = _StepDatabase.take()
        connection = database.connect()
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
            database.release()


# The databases a step's connections see. Whatever else a step's SQL leaves
# for a later connection (a table, view, macro, type, schema or sequence, made
# and perhaps dropped again) the engine logs to the database's file or its
# write-ahead log, which the folder's listing shows; its temporary catalog goes
# with its connection.
_DATABASES_SQL = "select database_name, coalesce(path, '') from duckdb_databases() where not internal order by all"


class _StepDatabase:
    """A database for the SQL of steps, in a private empty folder.

    Opening a database costs far more than most steps' queries (the engine
    builds its whole catalog of functions), so a database that a step left as
    it found it serves a later step, each step on a connection of its own: a
    step that wrote a file of its folder (a table made, even if dropped again,
    data spilled to disk) or attached a database closes it. A database serves
    one step at a time, so no step sees its folder while another step's data
    is in it. The databases no step uses are closed before the process forks:
    a child cannot close its parent's (the engine's threads stayed behind).
    """

    _lock = threading.Lock()
    _idle: list = []
    _IDLE_KEPT = 8

    def __init__(self):
        import duckdb

        self.pid = os.getpid()
        self.folder = tempfile.mkdtemp(prefix="kvt-sql-")
        config = dict(SQLHelper.CONNECTION_CONFIG, temp_directory=os.path.join(self.folder, "spill"))
        try:
            database = duckdb.connect(os.path.join(self.folder, "step.duckdb"), config=config)
        except BaseException:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        self.database = database
        self._finalizer = weakref.finalize(self, _close_database, database, self.folder, self.pid)  # at exit
        try:
            self.state = self._state()
        except BaseException:
            self.close()
            raise

    @classmethod
    def take(cls) -> "_StepDatabase":
        with cls._lock:
            if cls._idle:
                return cls._idle.pop()
        return cls()

    def connect(self):
        return self.database.cursor()

    def _state(self):
        files = []
        for root, _dirs, names in os.walk(self.folder):
            for name in names:
                path = os.path.join(root, name)
                info = os.stat(path)
                # the contents too, where the size alone may not tell (a write within the clock's tick)
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest() if info.st_size <= 1 << 20 else None
                files.append((os.path.relpath(path, self.folder), info.st_size, info.st_mtime_ns, digest))
        with self.database.cursor() as connection:
            databases = connection.execute(_DATABASES_SQL).fetchall()
        return sorted(files), databases

    def release(self):
        """After a step: kept for a later step if the step left nothing, else closed."""
        try:
            unchanged = self._state() == self.state
        except Exception:  # noqa: BLE001 - a database that cannot say what it holds is not kept
            unchanged = False
        with self._lock:
            if unchanged and self.pid == os.getpid() and len(self._idle) < self._IDLE_KEPT:
                self._idle.append(self)
                return
        self.close()

    def close(self):
        self._finalizer()

    @classmethod
    def _before_fork(cls):
        cls._lock.acquire()
        idle, cls._idle[:] = list(cls._idle), []
        for database in idle:
            database.close()

    @classmethod
    def _after_fork_in_parent(cls):
        cls._lock.release()

    @classmethod
    def _after_fork_in_child(cls):
        cls._lock = threading.Lock()


os.register_at_fork(before=_StepDatabase._before_fork, after_in_parent=_StepDatabase._after_fork_in_parent,
                    after_in_child=_StepDatabase._after_fork_in_child)


def _close_database(database, folder, pid):
    if os.getpid() != pid:  # a forked child's copy of one a step of the parent used meanwhile
        return
    try:
        database.close()
    except Exception:  # noqa: BLE001 - closing at exit; the folder goes in any case
        pass
    shutil.rmtree(folder, ignore_errors=True)
