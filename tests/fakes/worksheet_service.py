"""The worker's data-processing service on a FakeWorker: "Load", "RunSteps",
"ProfileFolio" and "XLImport" requests, answered by one worksheet manager per
worker process (the connection path "/w<n>/" names the process), which runs
with ``running_on_node`` set and applies steps with the real step engine.

    with FakeWorker(ssl_context=...) as worker:
        service = WorksheetService(worker)
        ...  # clients load and run steps; service.managers["/w1/"] is that process's manager

API
- ``WorksheetService(worker)``: installs the four handlers on ``worker``.
- ``managers``: {connection path: WorksheetManager}; ``manager_of(path)``.
- ``profiles``: the ProfileFolio requests received (their JSON objects).
- Load reads a worker file from ``worker.files`` (CSV, JSON or spreadsheet by
  its ending), samples it as its configuration says and answers with the
  frame as CSV, its column types and row counts in the footer's DF_META.
- RunSteps rebuilds the step dictionaries and runs them on the process's
  worksheet; the answer is success, or the first failed step's error.
- XLImport reads "~/excel_cache/<file_name>" (a workbook prepared for
  re-import) and answers with a command script of the user's edits: renamed
  and hidden columns (when the columns stayed), deleted columns (by name),
  changed cells.
- ``read_prepared(book)``: the exported rows of a prepared workbook as the
  import service reads them, by the kinds of its "__Data_Types" sheet.
"""
from __future__ import annotations

import io
import json
from typing import Any

try:
    from fakes.worker import Context, Reply, response
except ModuleNotFoundError:  # no websockets (the run on the package's own dependencies): read_prepared alone serves
    pass

EXCEL_CACHE = "~/excel_cache"


def _error(msg: str) -> Reply:
    return Reply(op_result="error", msg=msg)


class WorksheetService:
    def __init__(self, worker):
        self.worker = worker
        self.managers: dict[str, Any] = {}
        self.profiles: list[dict] = []
        worker.handlers.update(
            {"Load": self._load, "RunSteps": self._run_steps, "ProfileFolio": self._profile,
             "XLImport": self._xl_import}
        )

    def manager_of(self, path: str):
        from korvantacore.foliodesk import WorksheetManager

        if path not in self.managers:
            self.managers[path] = WorksheetManager(running_on_node=True)
        return self.managers[path]

    # ------------------------------------------------------------ Load

    def _read(self, path: str):
        import pandas as pd

        data = self.worker.files[path].data
        if path.endswith(".json"):
            return pd.read_json(io.BytesIO(data))
        if path.endswith(".xlsx"):
            return pd.read_excel(io.BytesIO(data))
        return pd.read_csv(io.BytesIO(data))

    def _load(self, ctx: Context) -> Reply:
        from korvantacore.compute_backends import DataFrameUtil
        from korvantacore.steps import Step, StepParam, StepType
        from korvantacore.wire_base import ConnConfFactory

        conf = ConnConfFactory.create_or_get(ctx.request.get("conn_conf"))
        path = getattr(conf, "file_path", None)
        if path not in self.worker.files:
            return _error(f"File not found on worker: {path}")
        full = self._read(path)
        df = full
        size = getattr(conf, "sample_size", None)
        method = (getattr(conf, "sampling_method", None) or "ALL").upper()
        if size is not None:
            df = {"TOP": full.head, "BOTTOM": full.tail}.get(method, lambda n: full)(size)
        manager = self.manager_of(ctx.path)
        manager.load_df(df=df, load_step=Step(StepType.LOAD, step_params={StepParam.CONN_CONF: conf}))
        meta = {
            "DF_DTYPE": DataFrameUtil.get_df_dtype_dict(df),
            "DF_WORKER_ROWS": len(df),
            "DF_TOTAL_ROWS": len(full),
            "DF_TOTAL_ROWS_IS_ESTIMATED": False,
        }
        return Reply(body=df.to_csv(index=False), op_result="success", custom={"DF_META": meta})

    # ------------------------------------------------------------ RunSteps

    def _run_steps(self, ctx: Context) -> Reply:
        manager = self.manager_of(ctx.path)
        try:
            steps = manager.get_steps_from_dict(ctx.request.get("step_dict_list", []))
        except Exception as exc:  # noqa: BLE001 - the reason goes back to the client
            return _error(str(exc))
        results = manager.run_step_list(steps, reset_steps=bool(ctx.request.get("reset_steps")))
        failed = [r for r in results if not r.success]
        if failed:
            return Reply(op_result="error", msg=failed[0].msg, details=failed[0].details)
        return Reply(op_result="success", msg=f"{len(results)} step(s) completed")

    # ------------------------------------------------------------ ProfileFolio

    def _profile(self, ctx: Context) -> Reply:
        self.profiles.append(ctx.request)
        return Reply(op_result="success", msg=f"Profile {ctx.request.get('title')} created")

    # ------------------------------------------------------------ XLImport

    def _xl_import(self, ctx: Context) -> Reply:
        from openpyxl import load_workbook

        path = f"{EXCEL_CACHE}/{ctx.request.get('file_name')}"
        if path not in self.worker.files:
            return _error(f"Spreadsheet not found on worker: {path}")
        try:
            book = load_workbook(io.BytesIO(self.worker.files[path].data))
        except Exception as exc:  # noqa: BLE001 - the reason goes back to the client
            return _error(f"Could not read {path}: {exc}")
        names = book.sheetnames
        if "__Original_Data" not in names or "__Data_Types" not in names:
            return _error("The spreadsheet was not prepared for re-import")
        script, warnings = _edits(book)
        body = response("XLImport", dp_content=script, dp_err_warning=warnings)
        return Reply(body=body, op_result="success")


def _rows(sheet) -> list[list]:
    return [list(r) for r in sheet.iter_rows(values_only=True)]


def _edits(book) -> tuple[str, str]:
    """The command script of what changed between "__Original_Data" and "Data"."""
    data, original = _rows(book["Data"]), _rows(book["__Original_Data"])
    hidden = {key for key, dim in book["Data"].column_dimensions.items() if dim.hidden}
    old_header, new_header = original[0][1:], data[0][1:]
    lines = ["Input_Columns(" + ", ".join(f"col[{c}]" for c in old_header) + ")"]
    warnings = []
    from openpyxl.utils import get_column_letter

    kept = []  # (old name, new name, column number in Data)
    if len(new_header) == len(old_header):  # same columns: renames and hidden ones by position
        for i, (old, new) in enumerate(zip(old_header, new_header), start=2):
            if new != old:
                lines.append(f"Rename_Column(col[{old}], col[{new}])")
            if get_column_letter(i) in hidden:
                lines.append(f"Hide_Column(col[{new}])")
            kept.append((old, new, i))
    else:  # columns deleted: matched by name
        for old in old_header:
            if old in new_header:
                kept.append((old, old, new_header.index(old) + 2))
            else:
                lines.append(f"Drop_Column(col[{old}])")
        warnings += [f"New column {c} ignored" for c in new_header if c not in old_header]
    by_index = {row[0]: row for row in original[1:]}
    for row in data[1:]:
        before = by_index.get(row[0])
        if before is None:
            continue
        for old, new, i in kept:
            if row[i - 1] != before[i - 1]:
                lines.append(f'Update(col[{new}] "{before[i - 1]}" to "{row[i - 1]}")')
    return "\n".join(lines) + "\n", json.dumps(warnings) if warnings else ""


def read_prepared(book):
    """The rows of "__Original_Data" (without the row numbers) as a frame, each
    column read by its kind in "__Data_Types": Integer cells as whole numbers
    (the texts of numbers longer than a sheet number holds too), Float cells as
    numbers (such texts as Decimals), Bool as truth values, String as they are;
    an empty cell is a blank."""
    from decimal import Decimal

    import pandas as pd

    kinds = dict(_rows(book["__Data_Types"])[1:])
    rows = _rows(book["__Original_Data"])
    header, body = rows[0][1:], [r[1:] for r in rows[1:]]

    def read(value, kind):
        if value is None:
            return None
        if kind == "Integer":
            return int(value)
        if kind == "Float":
            return Decimal(value) if isinstance(value, str) else value
        return value

    return pd.DataFrame({name: pd.Series([read(r[i], kinds[name]) for r in body], dtype=object)
                         for i, name in enumerate(header)})
