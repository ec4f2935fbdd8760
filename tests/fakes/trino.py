"""A fake Trino coordinator speaking the client protocol over HTTPS, with
PostgreSQL behind it.

``POST /v1/statement`` takes the statement text, checks HTTP Basic
authentication, records the ``X-Trino-User`` header, runs the statement on
PostgreSQL through a read-only role and answers the first result page;
``GET`` of each ``nextUri`` gives the next page (columns with Trino type
names, rows as JSON), the last without ``nextUri``. A statement PostgreSQL
refuses ends in the FAILED state with a USER_ERROR, as Trino reports it.

    with Trino(pg, tls=ca.issue_cert("127.0.0.1", "localhost")) as coord:
        coord.port, coord.user, coord.password
        coord.statements   # (sql, X-Trino-User, Basic user) per statement
"""
from __future__ import annotations

import base64
import datetime
import decimal
import itertools
import json
import ssl
import threading
import uuid
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fakes.waiting import lag

PAGE_ROWS = 5000

# PostgreSQL type oid -> (Trino raw type, type arguments)
_TYPES = {
    16: ("boolean", []),
    20: ("bigint", []),
    21: ("smallint", []),
    23: ("integer", []),
    25: ("varchar", [{"kind": "LONG", "value": 2147483647}]),
    1043: ("varchar", [{"kind": "LONG", "value": 2147483647}]),
    700: ("real", []),
    701: ("double", []),
    1082: ("date", []),
}


NUMERIC = 1700


def _column(d):
    if d.type_code == NUMERIC and d.precision is not None:
        # A numeric with precision and scale is Trino's decimal(p,s).
        args = [{"kind": "LONG", "value": d.precision}, {"kind": "LONG", "value": d.scale}]
        return {"name": d.name, "type": f"decimal({d.precision},{d.scale})",
                "typeSignature": {"rawType": "decimal", "arguments": args}}
    raw, args = _TYPES.get(d.type_code, ("varchar", [{"kind": "LONG", "value": 2147483647}]))
    return {"name": d.name, "type": raw, "typeSignature": {"rawType": raw, "arguments": args}}


def _json_value(v):
    if isinstance(v, decimal.Decimal):
        return format(v, "f")  # Trino sends decimals as plain digits
    if isinstance(v, (datetime.date, datetime.datetime)):
        return str(v)
    return v


@dataclass
class Statement:
    sql: str
    trino_user: str
    auth_user: str


class Trino:
    def __init__(self, pg, user="analyst", password="s3cret pass", tls=None, dbname="postgres"):
        self.pg = pg
        self.user, self.password = user, password
        self.tls = tls
        self.dbname = dbname
        self.statements: list[Statement] = []
        self._queries: dict[str, list] = {}
        self._lock = threading.Lock()
        self._server = None
        self.ro_role = "trino_reader"

    # ---------------------------------------------------------------- PostgreSQL side

    def _prepare_role(self):
        self.pg.execute(f"DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{self.ro_role}') "
                        f"THEN CREATE ROLE {self.ro_role} LOGIN; END IF; END$$", dbname=self.dbname)
        self.pg.execute(f"GRANT USAGE ON SCHEMA public TO {self.ro_role}", dbname=self.dbname)
        self.pg.execute(f"GRANT SELECT ON ALL TABLES IN SCHEMA public TO {self.ro_role}", dbname=self.dbname)
        self.pg.execute(f"ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO {self.ro_role}",
                        dbname=self.dbname)

    def _run(self, sql):
        import psycopg

        with psycopg.connect(self.pg.dsn(self.dbname, user=self.ro_role)) as conn:
            conn.read_only = True
            cur = conn.execute(sql)
            if cur.description is None:
                return [], []
            columns = [_column(d) for d in cur.description]
            rows = [[_json_value(v) for v in row] for row in cur.fetchall()]
            return columns, rows

    # ---------------------------------------------------------------- protocol

    def _base(self):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://127.0.0.1:{self.port}"

    def _page(self, qid, index):
        with self._lock:
            columns, rows, error = self._queries[qid]
        base = {"id": qid, "infoUri": f"{self._base()}/ui/query.html?{qid}"}
        if error is not None:
            return {**base, "stats": {"state": "FAILED"}, "error": error}
        if index == 0:
            return {**base, "nextUri": f"{self._base()}/v1/statement/executing/{qid}/1",
                    "stats": {"state": "QUEUED"}}
        chunk = rows[(index - 1) * PAGE_ROWS:index * PAGE_ROWS]
        page = {**base, "columns": columns, "stats": {"state": "RUNNING"}}
        if chunk:
            page["data"] = chunk
        if index * PAGE_ROWS < len(rows):
            page["nextUri"] = f"{self._base()}/v1/statement/executing/{qid}/{index + 1}"
        else:
            page["stats"] = {"state": "FINISHED"}
            with self._lock:
                self._queries.pop(qid, None)
        return page

    def _handler(self):
        coord = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _json(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _authorised(self):
                header = self.headers.get("Authorization", "")
                if not header.startswith("Basic "):
                    return None
                user, _, password = base64.b64decode(header[6:]).decode().partition(":")
                return user if (user, password) == (coord.user, coord.password) else None

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                sql = self.rfile.read(length).decode()
                lag()
                user = self._authorised()
                if self.path != "/v1/statement":
                    return self._json(404, {"error": "not found"})
                if user is None:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="Trino"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                coord.statements.append(Statement(sql, self.headers.get("X-Trino-User"), user))
                qid = "q" + uuid.uuid4().hex[:16]
                try:
                    columns, rows = coord._run(sql)
                    error = None
                except Exception as e:  # what PostgreSQL refused
                    columns, rows = [], []
                    message = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
                    error = {"message": message, "errorCode": 1, "errorName": "SYNTAX_ERROR",
                             "errorType": "USER_ERROR", "errorLocation": {"lineNumber": 1, "columnNumber": 1},
                             "failureInfo": {"type": "io.trino.spi.TrinoException", "message": message,
                                             "suppressed": [], "stack": []}}
                with coord._lock:
                    coord._queries[qid] = (columns, rows, error)
                self._json(200, coord._page(qid, 0) if error is None else coord._page(qid, 0))

            def do_GET(self):
                parts = self.path.strip("/").split("/")
                if len(parts) == 5 and parts[:3] == ["v1", "statement", "executing"]:
                    try:
                        return self._json(200, coord._page(parts[3], int(parts[4])))
                    except KeyError:
                        return self._json(410, {"error": "gone"})
                self._json(404, {"error": "not found"})

            def do_DELETE(self):
                lag()
                parts = self.path.strip("/").split("/")
                if len(parts) >= 4:
                    with coord._lock:
                        coord._queries.pop(parts[3], None)
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

        return Handler

    def __enter__(self):
        self._prepare_role()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        if self.tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.configure_cert(ctx)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
