"""The rest of a worker process's service on a FakeWorker, beside the
worksheet service (which loads data and runs steps with the real step engine):
"HeartBeat", "GetFolioState", "GetDF", "ExportData", "CreateModel",
"RegisterModel" and "SearchModels", each answered for the process that the
connection path names, from that process's worksheet manager.

    with FakeWorker(ssl_context=...) as worker:
        ProcessService(worker, WorksheetService(worker))

API
- ``ProcessService(worker, worksheets)``: installs the handlers on ``worker``.
- ``heartbeats``: HeartBeat requests answered; ``heartbeat_gate``: when set to a
  threading.Event, "GetFolioState" waits for it before answering (a long
  request); ``state_entered`` is set as such a request arrives.
- ``busy_answers``: {path: n}: the next n state replies of that process say busy.
- ``issues``: {path: [OPResult JSON text]}: sent with the next state reply, once.
- ``exports``: the destination configurations (JSON objects) of ExportData; a
  worker file destination is written into ``worker.files`` as CSV.
- Models: a build (status_check false) answers state "Running" and completes
  after ``build_checks`` status checks (0: at once) with ``build_result``'s
  fields (score, model_dir, errors); ``builds`` records the requests.
  ``registered`` lists the model_dir of each RegisterModel; ``models`` is the
  registry that SearchModels searches (names containing the decoded text).
"""
from __future__ import annotations

import base64
import json
import threading
from typing import Any, Optional

from fakes.worker import Context, Reply, response


class ProcessService:
    def __init__(self, worker, worksheets):
        self.worker = worker
        self.worksheets = worksheets
        self.heartbeats = 0
        self.heartbeat_gate: Optional[threading.Event] = None
        self.state_entered = threading.Event()
        self.busy_answers: dict[str, int] = {}
        self.issues: dict[str, list[str]] = {}
        self.exports: list[dict] = []
        self.builds: list[dict] = []
        self.build_checks = 0
        self.build_result: dict[str, Any] = {"score": 0.91, "model_dir": "~/models/churn/1", "errors": None}
        self.registered: list[Optional[str]] = []
        self.models: list[dict] = [{"name": "churn"}, {"name": "churn-small"}, {"name": "prices"}]
        self._checks_done = 0
        worker.handlers.update(
            {
                "HeartBeat": self._heartbeat,
                "GetFolioState": self._state,
                "GetDF": self._df,
                "ExportData": self._export,
                "CreateModel": self._create_model,
                "RegisterModel": self._register,
                "SearchModels": self._search,
            }
        )

    def _manager(self, ctx: Context):
        return self.worksheets.manager_of(ctx.path)

    # ------------------------------------------------------------ heartbeat and state

    def _heartbeat(self, ctx: Context) -> Reply:
        self.heartbeats += 1
        return Reply(op_result="success")

    @staticmethod
    def _step_dicts(steps) -> list[dict]:
        from korvantacore.folio import Worksheet

        return [json.loads(json.dumps(s.__dict__, default=Worksheet.json_converter)) for s in steps]

    def _state(self, ctx: Context) -> Reply:
        self.state_entered.set()
        if self.heartbeat_gate is not None:
            self.heartbeat_gate.wait(10)
        busy = self.busy_answers.get(ctx.path, 0) > 0
        if busy:
            self.busy_answers[ctx.path] -= 1
        manager = self._manager(ctx)
        issues = self.issues.pop(ctx.path, None)
        body = response("GetFolioState", busy=busy, step_dict_list=self._step_dicts(manager.folio.step_list),
                        async_op_issues_json_list=issues)
        return Reply(body=body, op_result="success")

    # ------------------------------------------------------------ data

    def _df(self, ctx: Context) -> Reply:
        from korvantacore.compute_backends import DataFrameUtil

        df = self._manager(ctx).folio.df
        if df is None:
            return Reply(op_result="error", msg="No data loaded")
        meta = {"DF_DTYPE": DataFrameUtil.get_df_dtype_dict(df)}
        return Reply(body=df.to_csv(index=False), op_result="success", custom={"DF_META": meta})

    def _export(self, ctx: Context) -> Reply:
        conf = ctx.request.get("conn_conf") or {}
        self.exports.append(conf)
        df = self._manager(ctx).folio.df
        if conf.get("conn_type") != "WORKER_FILE" or not conf.get("file_path"):
            return Reply(op_result="error", msg=f"Cannot export to {conf.get('conn_type')}")
        self.worker.put(conf["file_path"], df.to_csv(index=False).encode())
        return Reply(op_result="success", msg="Export completed")

    # ------------------------------------------------------------ models

    def _model_reply(self, conf: dict, state: str, **fields) -> Reply:
        model_conf = {**conf, "state": state, **fields}
        return Reply(body=response("CreateModel", model_conf=model_conf), op_result="success")

    def _create_model(self, ctx: Context) -> Reply:
        self.builds.append(ctx.request)
        conf = dict(ctx.request.get("model_conf") or {})
        if not ctx.request.get("status_check"):
            self._checks_done = 0
            if self.build_checks == 0:
                return self._model_reply(conf, "Completed", **self.build_result)
            return self._model_reply(conf, "Running")
        self._checks_done += 1
        if self._checks_done >= self.build_checks:
            return self._model_reply(conf, "Completed", **self.build_result)
        return self._model_reply(conf, "Running")

    def _register(self, ctx: Context) -> Reply:
        self.registered.append(ctx.request.get("model_dir"))
        return Reply(op_result="success")

    def _search(self, ctx: Context) -> Reply:
        text = base64.b64decode(ctx.request.get("filter_string_b64") or "").decode("utf-8")
        found = [m for m in self.models if text in m["name"]][: ctx.request.get("max_results", 100)]
        body = response("SearchModels", model_search_results={"models": found})
        return Reply(body=body, op_result="success")
