"""Stand-in for the platform's tool module: the helpers korvantacore's modules call."""
import ast
import copy
import os
import sys
from datetime import date, datetime
from typing import Any, Iterable, List, Optional, Tuple, TypeVar, Union


# ---- core definitions (base_terms): storage keys and saved dates

class ObjectMetaTextUtil:
    """Texts of object-storage keys."""

    @staticmethod
    def split_to_prefix_and_name(key: str) -> Tuple[str, str]:
        """"folder/sub/file.csv" -> ("folder/sub/", "file.csv"); a key without "/" has the prefix ""."""
        head, sep, name = key.rpartition("/")
        return head + sep, name

    # local files (host_file): the extension a file's read statistics are chosen by
    @staticmethod
    def get_extension(path: str) -> Optional[str]:
        """The extension of the file name with its leading dot (".csv"), letter case kept, or None."""
        ext = os.path.splitext(os.path.basename(path))[1]
        return ext if ext else None


class KVTDateUtil:
    """Dates as saved in worksheet files."""

    _FORMATS = ("%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S",
                "%Y-%m-%d", "%m/%d/%Y %H:%M:%S", "%m/%d/%Y")

    @staticmethod
    def parse(value) -> Optional[datetime]:
        """A datetime for a datetime, a date, POSIX seconds or a date text in a known form; None otherwise."""
        if isinstance(value, datetime):
            return value
        if isinstance(value, date):
            return datetime(value.year, value.month, value.day)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            # POSIX seconds, as worksheets write their times: the local time they stand for
            try:
                return datetime.fromtimestamp(value)
            except (OverflowError, OSError, ValueError):
                return None
        if not isinstance(value, str):
            return None
        text = value.strip()
        try:
            return datetime.fromisoformat(text)
        except ValueError:
            pass
        for fmt in KVTDateUtil._FORMATS:
            try:
                return datetime.strptime(text, fmt)
            except ValueError:
                continue
        return None


# ---- snippets (recipe_kit): what a snippet file declares about itself
class CodeMetaUtil:
    """Reads what a snippet declares about itself from its parsed module.

    A snippet file marks its needs with top-level assignments of literals:
        WORKER_REQUIRED = True
        SUPPORTED_ENGINES = ["PANDAS", "DASK"]
    The marks describe the file's primary function; nothing is executed.
    """

    WORKER_REQUIRED_MARK = "WORKER_REQUIRED"
    SUPPORTED_ENGINES_MARK = "SUPPORTED_ENGINES"

    @staticmethod
    def _mark(tree: ast.Module, name: str) -> Optional[ast.expr]:
        found = None
        for stmt in tree.body:
            if isinstance(stmt, ast.Assign):
                targets, value = stmt.targets, stmt.value
            elif isinstance(stmt, ast.AnnAssign) and stmt.value is not None:
                targets, value = [stmt.target], stmt.value
            else:
                continue
            if any(isinstance(t, ast.Name) and t.id == name for t in targets):
                found = value  # the last assignment wins, as when the file runs
        return found

    @staticmethod
    def is_worker_required_parsed(tree: ast.Module, function_name: str) -> bool:
        node = CodeMetaUtil._mark(tree, CodeMetaUtil.WORKER_REQUIRED_MARK)
        return isinstance(node, ast.Constant) and node.value is True

    @staticmethod
    def get_supported_engines_parsed(tree: ast.Module, function_name: str) -> Optional[list[Any]]:
        node = CodeMetaUtil._mark(tree, CodeMetaUtil.SUPPORTED_ENGINES_MARK)
        if node is None:
            return None
        names = ast.literal_eval(node)
        if isinstance(names, str):
            names = [names]
        from korvantacore.base_terms import KVTEng

        return [KVTEng.from_value(n) for n in names]

    @staticmethod
    def get_last_function_name(code: str) -> Optional[str]:
        """The name of the last function that code defines at its top level (None when it defines none)."""
        name = None
        for stmt in ast.parse(code).body:
            if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
                name = stmt.name
        return name

    # step engine (wrangle): the function that a RUN_CODE step calls
    @staticmethod
    def get_last_function(code: str) -> Union[ast.FunctionDef, ast.AsyncFunctionDef]:
        """The definition node of the last function that code defines at its top level."""
        found = None
        for stmt in ast.parse(code).body:
            if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
                found = stmt
        if found is None:
            raise ValueError("The code defines no function. E.g. def my_operation(df): ...")
        return found

    # step engine (wrangle): the worker mark read from a code step's text
    @staticmethod
    def is_worker_required(code: str, function_name: Optional[str]) -> bool:
        return CodeMetaUtil.is_worker_required_parsed(ast.parse(code), function_name)


# ---- worker socket client, settings folder (base_settings): operating system


class OSHelper:
    @staticmethod
    def is_windows() -> bool:
        return os.name == "nt"

    # worker API manager (endpoint_broker): the advice of a certificate failure
    @staticmethod
    def is_mac() -> bool:
        return sys.platform == "darwin"

    @staticmethod
    def make_windows_file_hidden(path) -> None:
        import ctypes

        file_attribute_hidden = 0x02
        ctypes.windll.kernel32.SetFileAttributesW(os.fspath(path), file_attribute_hidden)

    # workflow deployment (dag_deployer): where the temporary clones go
    @staticmethod
    def get_temp_directory() -> str:
        """The platform's folder for temporary files (one the user may create sub-folders in)."""
        import tempfile

        return tempfile.gettempdir()


# ---- access tokens (grant_keeper): the error kind of a failed token request
class UnauthorizedError(Exception):
    """An access token could not be obtained; the text is the one message given."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message


# ---- local files (host_file): path tests


class FilePathUtil:
    @staticmethod
    def has_extension(path: str) -> bool:
        """Whether the final name of `path` has a file-name extension ("a.csv": yes; "Makefile", ".env": no)."""
        return os.path.splitext(os.path.basename(path))[1] != ""


# ---- step engine (wrangle): the table name of RUN_SQL steps


class SQLUtil:
    """SQL texts of RUN_SQL steps."""

    FRAME_TABLE = "table__4__sql"

    @staticmethod
    def prepare_sql_table_name(sql: str, table_name: str) -> str:
        """The SQL with every reference to `table_name` (a bare or double-quoted
        identifier, in any letter case, as SQL compares names) turned into the
        name under which the runner offers the frame. Quoted texts and comments
        stay as they are."""
        wanted = table_name.lower()
        out = []
        i, n = 0, len(sql)
        while i < n:
            c = sql[i]
            if c == "'":  # text literal; '' is a quote inside it
                j = i + 1
                while j < n and not (sql[j] == "'" and not sql.startswith("''", j)):
                    j += 2 if sql.startswith("''", j) else 1
                out.append(sql[i:j + 1])
                i = j + 1
            elif sql.startswith("--", i):
                j = sql.find("\n", i)
                j = n if j < 0 else j
                out.append(sql[i:j])
                i = j
            elif sql.startswith("/*", i):
                j = sql.find("*/", i + 2)
                j = n if j < 0 else j + 2
                out.append(sql[i:j])
                i = j
            elif c == '"':
                j = i + 1
                while j < n and not (sql[j] == '"' and not sql.startswith('""', j)):
                    j += 2 if sql.startswith('""', j) else 1
                name = sql[i + 1:j].replace('""', '"')
                out.append(SQLUtil.FRAME_TABLE if name.lower() == wanted else sql[i:j + 1])
                i = j + 1
            elif c.isalpha() or c == "_":
                j = i
                while j < n and (sql[j].isalnum() or sql[j] in "_$"):
                    j += 1
                word = sql[i:j]
                out.append(SQLUtil.FRAME_TABLE if word.lower() == wanted else word)
                i = j
            else:
                out.append(c)
                i += 1
        return "".join(out)


# ---- region session (site_control): lists, configurations, names and passwords


_Item = TypeVar("_Item")


class KvtList(List[_Item]):
    """A list; `read_only` marks one that its receiver must not change (nothing is refused).
    Generic in its items for type checkers: `KvtList[AppMeta]`."""

    def __init__(self, *args: Iterable[_Item]) -> None:
        super().__init__(*args)
        self.read_only = False

    # Region services: a copy of a cached list is again a KvtList.
    def copy(self) -> "KvtList[_Item]":
        """A shallow copy: a new KvtList of the same items, with the same read_only mark."""
        return copy.copy(self)


class JsonLoader:
    @staticmethod
    def load_json(value):
        """A dictionary as it is; JSON text (starting with "{" or "[") parsed; any other text read as a JSON file."""
        import json

        if isinstance(value, dict):
            return value
        if isinstance(value, str):
            if value.lstrip().startswith(("{", "[")):
                return json.loads(value)
            with open(value, encoding="utf-8") as f:
                return json.load(f)
        raise TypeError(f"Cannot load JSON from {type(value).__name__}")


class PythonModuleNameValidator:
    @staticmethod
    def is_valid(name) -> bool:
        import keyword

        return isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)

    # worksheet manager: a tab name as a module name
    @staticmethod
    def get_clean_module_name(name: Optional[str], default_name: str = "module") -> str:
        """`name` turned into a valid module name; `default_name` when nothing valid is left."""
        import keyword
        import re

        if not name:
            return default_name
        text = re.sub(r"\W+", "_", str(name).strip(), flags=re.ASCII).strip("_").lower()
        if not text:
            return default_name
        if text[0].isdigit():
            text = "_" + text
        if keyword.iskeyword(text):
            text += "_"
        return text


    # API tool names (llm_tools): a tool name as a variable name
    @staticmethod
    def to_python_variable_name(text: str) -> str:
        """`text` with every character outside letters, digits and "_" written as "_";
        a leading digit or a keyword gets a "_" added; an empty text gives "_"."""
        import keyword
        import re

        name = re.sub(r"\W", "_", text, flags=re.ASCII)
        if not name or name[0].isdigit():
            name = "_" + name
        if keyword.iskeyword(name):
            name += "_"
        return name


class PasswordUtil:
    MIN_LENGTH = 8

    @staticmethod
    def is_complex_password(password) -> Optional[str]:
        """None for an acceptable password, else the reason for refusing it."""
        if not isinstance(password, str) or len(password) < PasswordUtil.MIN_LENGTH:
            return f"Password must be at least {PasswordUtil.MIN_LENGTH} characters long."
        if not any(c.islower() for c in password) or not any(c.isupper() for c in password):
            return "Password must contain both lower-case and upper-case letters."
        if not any(c.isdigit() for c in password):
            return "Password must contain at least one digit."
        return None


# ---- workers (pod_control): opening a worker's services in a browser


class BrowserHelper:
    @staticmethod
    def smart_open(url: str, print_url: bool = True) -> None:
        """Opens the address in the user's browser; prints it too when asked or when no browser opens it."""
        import webbrowser

        try:
            opened = webbrowser.open(url)
        except webbrowser.Error:
            opened = False
        if print_url or not opened:
            print(url)


# ---- worksheet manager: the timer of timed operations


class KVTTimer:
    """Measures the seconds since its last start (started when made)."""

    def __init__(self):
        import time

        self._clock = time.perf_counter
        self._started = self._clock()

    def start(self) -> None:
        self._started = self._clock()

    def seconds_passed(self) -> float:
        """The seconds since the last start, rounded up to the millisecond: a quick
        step reads as 0.001 seconds, never as 0.0."""
        import math

        return max(1, math.ceil((self._clock() - self._started) * 1000)) / 1000


# ---- the interpreter of a virtual environment; the pod's memory figures (distributed jobs)


class VirtualEnvHelper:
    """Finds the interpreter of a named virtual environment."""

    # Where the worker image keeps its named virtual environments.
    VENVS_DIR_OS_ENV = "KVT_VENVS_DIR"
    DEFAULT_VENVS_DIR = "/opt/venvs"

    @staticmethod
    def get_python_path(venv_name: Optional[str] = None) -> str:
        """The interpreter of the environment `venv_name`; the running interpreter when no name is given."""
        if not venv_name:
            if not sys.executable:
                raise FileNotFoundError("The running interpreter's executable is not known")
            return sys.executable
        base = os.environ.get(VirtualEnvHelper.VENVS_DIR_OS_ENV) or VirtualEnvHelper.DEFAULT_VENVS_DIR
        return os.path.join(base, venv_name, "bin", "python")


class Stats:
    """Memory statistics of this pod: RAM from the kernel, GPU memory from nvidia-smi."""

    @staticmethod
    def get_memory_stats() -> Tuple[int, int]:
        """(total bytes, used bytes) of RAM; used is what is not available to new work."""
        fields = {}
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                key, _, rest = line.partition(":")
                fields[key] = int(rest.split()[0]) * 1024
        total = fields["MemTotal"]
        return total, total - fields.get("MemAvailable", fields.get("MemFree", 0))

    @staticmethod
    def get_gpu_stats_for_nvidia() -> list:
        """One [used, reserved, total] entry of megabyte texts per NVIDIA GPU; [] without nvidia-smi."""
        import shutil
        import subprocess

        tool = shutil.which("nvidia-smi")
        if tool is None:
            return []
        out = subprocess.run(
            [tool, "--query-gpu=memory.used,memory.reserved,memory.total", "--format=csv,noheader,nounits"],
            capture_output=True, text=True, check=True, timeout=30,
        ).stdout
        return [[item.strip() for item in line.split(",")] for line in out.splitlines() if line.strip()]


# ---- message queues (broker_kit): the package's template files


class TemplateHelper:
    """Templates shipped as package data in korvantacore/templates/."""

    @staticmethod
    def get_template(template_file_name: str) -> str:
        """The source text of the template file of that name (a bare file name)."""
        from importlib import resources

        if not isinstance(template_file_name, str) or os.path.basename(template_file_name) != template_file_name \
                or template_file_name in ("", ".", ".."):
            raise ValueError(f"Not a template file name: {template_file_name!r}")
        source = resources.files("korvantacore").joinpath("templates", template_file_name)
        if not source.is_file():
            raise FileNotFoundError(f"No template named {template_file_name!r}")
        return source.read_text(encoding="utf-8")


class LocalProcessHelper:
    """Processes and services of this machine: probing a local port, ending processes by command."""

    @staticmethod
    def test_local_http_connection(port: int, timeout: float = 1.0) -> bool:
        """Whether a service accepts connections on `port` of the loopback address."""
        import socket

        try:
            with socket.create_connection(("127.0.0.1", int(port)), timeout=timeout):
                return True
        except OSError:
            return False

    @staticmethod
    def kill_apps_run_with_command(run_command: str) -> int:
        """Sends SIGTERM to the processes whose command line begins with `run_command`; returns how many."""
        import os
        import signal

        count = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    line = " ".join(a.decode(errors="replace") for a in f.read().split(b"\0") if a)
            except OSError:
                continue
            if line.startswith(run_command):
                try:
                    os.kill(int(entry), signal.SIGTERM)
                    count += 1
                except ProcessLookupError:
                    pass
        return count

    @staticmethod
    def kill_app_group(pid: int) -> bool:
        """Sends SIGTERM to the process group led by `pid`; false when it is gone already."""
        import os
        import signal

        try:
            os.killpg(pid, signal.SIGTERM)
            return True
        except ProcessLookupError:
            return False
