"""The console's worker, account and git endpoints, served by a FakeConsole.

    from fakes.console_api import ConsoleAPI

    api = ConsoleAPI(console)           # registers its handlers into the console's table
    api.add_user("ann@example.com", "secret")
    token = console.issue_token("access", "ann@example.com")

Endpoints under "/console/api/" (a Bearer access token of the console is
required, else 401 {"msg": "Not authenticated"}):

    GET    central/clusterdefinition/          {"NAME", "REGION_NAME", ...}
    GET    workernode/workernode/              the caller's pods
    POST   workernode/workernode/              form: container_image, display_name, worker_node_type,
                                               service_type[, network_protocol][, auto_shut_down_minutes]
                                               [, additional_params (base64 of JSON)] -> 201 pod
    DELETE workernode/workernode/<id>/         ?stop_reason=... -> 204 (routes exist per pod)
    GET    workernode/worker-counter/          {"new_counter": n}, counting up
    GET    workernode/workernodetype/          worker types
    GET    workernode/workernodetemplate/      worker templates
    GET    workernode/workspace-credentials/   ?instance_id=... -> {"username", "password"}
    POST   auth/change/                        form old_password, new_password -> 200 text
    POST   auth/reset/                         form email[, temp_code, new_password] -> 200 text
    GET    auth/groups/                        {"groups": [...]}
    POST   git/push/                           multipart: git_key, push_folder, file parts

Browser pages: GET "/authx/accounts/login/" (a login form with a hidden
"csrfmiddlewaretoken" and a "csrftoken" cookie); POST there with username,
password and the token (which must match the cookie, else 403): good
credentials redirect to "/console/" with a "sessionid" cookie, wrong ones show
the form again with status 200.

Worker states: `add_pod(owner, state="RUNNING")` lists a pod in that state
(the console's own names: PENDING, RUNNING, TERMINATING, FAILED,
CAPACITY_NOT_AVAILABLE, UNKNOWN); `script_states(instance_id, *states)` gives
the next listings of the pod these states, one listing each, the last one then
staying (None: the pod is not listed); `launch_fields` are fields every
launched pod gets (for instance {"state": "RUNNING"}) and `launch_states` a
state script for each launched pod.

Worker sizes and images: `worker_types` and `worker_templates` are the
listings as the console sends them; `add_worker_type(...)` and
`add_worker_template(url, ...)` append one record in the console's form.

Failure switches are the console's own (`console.inject`): 401 with a JSON or
an HTML body, 500, a reply held back past a client's time-out.

Connections, secrets, AI assistants and add-ons: `ServicesAPI`, as `api.services`.
"""
from __future__ import annotations

import base64
import copy
import itertools
import json
import secrets
import uuid as uuid_module
from datetime import datetime, timezone
from email.parser import BytesParser
from email.policy import HTTP
from typing import Optional

import jwt

from fakes.console import FakeConsole, Recorded, Reply

API = "/console/api/"
NOT_GIVEN = object()  # an argument left out
LOGIN_PAGE = "/authx/accounts/login/"
CONSOLE_HOME = "/console/"

WORKER_TYPES = [
    {"name": "small", "cpu_cores": 2, "memory_gb": 4, "gpus": 0, "default": True, "distributed": False},
    {"name": "large", "cpu_cores": "8", "memory_gb": " 32 ", "gpus": "1", "default": "false", "distributed": "TRUE"},
]

WORKER_TEMPLATES = [
    {
        "url": "registry.example.com:5000/kvt/worker:2.1",
        "version": "2.1",
        "min_app_version": "2.0",
        "rec_app_version": "2.1",
        "startup_script_b64": base64.b64encode("echo ready\n".encode()).decode(),
        "order": 1,
        "description": "Standard worker",
    },
    {
        "url": "kvt/worker-gpu:2.1",
        "name": "GPU worker",
        "version": "2.1",
        "min_app_version": None,
        "rec_app_version": None,
        "service_type": "cloud_worker",
    },
]


def multipart_parts(req: Recorded) -> list:
    """The parts of a multipart/form-data body, in order: (name, file name or None, bytes)."""
    head = f"Content-Type: {req.header('Content-Type')}\r\n\r\n".encode()
    message = BytesParser(policy=HTTP).parsebytes(head + req.body)
    parts = []
    for part in message.iter_parts():
        params = dict(part.get_params(header="content-disposition")[1:])
        parts.append((params.get("name"), params.get("filename"), part.get_payload(decode=True)))
    return parts


class ConsoleAPI:
    """State and handlers of the console endpoints the console client calls."""

    def __init__(self, console: FakeConsole):
        self.console = console
        self.cluster = {"NAME": "test-cluster", "REGION_NAME": "local-1", "VERSION": "1.0"}
        self.worker_types = copy.deepcopy(WORKER_TYPES)
        self.worker_templates = copy.deepcopy(WORKER_TEMPLATES)
        self.pods: dict[str, dict] = {}  # instance id -> pod, with its owner under "_owner"
        self.counter = 0
        self.groups: dict[str, list] = {}
        self.workspace_credentials: dict[str, dict] = {}
        self.reset_codes: dict[str, str] = {}
        self.pushes: list[dict] = []
        self.browser_sessions: dict[str, str] = {}  # session id -> e-mail address
        self.state_scripts: dict[str, list] = {}  # instance id -> states of the next listings
        self.launch_fields: dict = {}
        self.launch_states: list = []
        for verb, path, handler in [
            ("GET", "central/clusterdefinition/", self._cluster_definition),
            ("GET", "workernode/workernode/", self._list_pods),
            ("POST", "workernode/workernode/", self._launch),
            ("GET", "workernode/worker-counter/", self._counter),
            ("GET", "workernode/workernodetype/", lambda req, user: (200, self.worker_types)),
            ("GET", "workernode/workernodetemplate/", lambda req, user: (200, self.worker_templates)),
            ("GET", "workernode/workspace-credentials/", self._workspace_credentials),
            ("POST", "auth/change/", self._change_password),
            ("GET", "auth/groups/", lambda req, user: (200, {"groups": self.groups.get(user, [])})),
            ("POST", "git/push/", self._git_push),
        ]:
            console.route(verb, API + path)(self._authenticated(handler))
        console.route("POST", API + "auth/reset/")(self._reset_password)
        console.route("GET", LOGIN_PAGE)(self._login_page)
        console.route("POST", LOGIN_PAGE)(self._login)
        console.route("GET", CONSOLE_HOME)(self._console_home)
        self.services = ServicesAPI(self)
        self.hosting = HostingAPI(self)

    # ------------------------------------------------------------ set-up helpers

    def add_user(self, email: str, password: str, groups: Optional[list] = None, **kw) -> None:
        self.console.add_user(email, password, **kw)
        self.groups[email] = list(groups or [])

    def add_pod(self, owner: str, **fields) -> dict:
        """A pod of `owner` as the console lists it; `fields` replace or add keys (None removes one)."""
        self.counter += 1
        instance_id = fields.get("instance_id", f"wn-{self.counter:04d}")
        pod = {
            "name": f"kvt-wn-{self.counter}",
            "display_name": f"Worker-{self.counter}",
            "wn_type": dict(self.worker_types[0]),
            "service_type": "cloud_worker",
            "creation_time": datetime.now(timezone.utc).isoformat().replace("+00:00", "Z"),
            "container_image": self.worker_templates[0]["url"],
            "instance_id": instance_id,
            "job_id": None,
            "ready": "false",
            "state": "PENDING",
        }
        for key, value in fields.items():
            if value is None and key not in ("job_id", "additional_params_dict", "display_name"):
                pod.pop(key, None)
            else:
                pod[key] = value
        pod["_owner"] = owner
        self.pods[str(pod.get("instance_id"))] = pod
        self.console.route("DELETE", f"{API}workernode/workernode/{pod.get('instance_id')}/")(
            self._authenticated(self._terminate)
        )
        return pod

    def add_worker_type(self, name: str, cpu_cores=2, memory_gb=4, gpus=0, default=False,
                        distributed=False) -> dict:
        """A worker size listed after the others."""
        record = {"name": name, "cpu_cores": cpu_cores, "memory_gb": memory_gb, "gpus": gpus, "default": default,
                  "distributed": distributed}
        self.worker_types.append(record)
        return record

    def add_worker_template(self, url: str, service_type: Optional[str] = "cloud_worker", order=NOT_GIVEN,
                            **fields) -> dict:
        """A worker image listed after the others; without `order` the record has no "order" key (None: null)."""
        record = {"url": url, "version": "1.0", "min_app_version": None, "rec_app_version": None,
                  "service_type": service_type}
        if order is not NOT_GIVEN:
            record["order"] = order
        record.update(fields)
        self.worker_templates.append(record)
        return record

    def script_states(self, instance_id: str, *states: Optional[str]) -> None:
        """The next listings show the pod in these states, one each; the last one stays (None: not listed)."""
        self.state_scripts[instance_id] = list(states)

    def _listed_state(self, pod: dict) -> Optional[str]:
        script = self.state_scripts.get(str(pod.get("instance_id")))
        if script:
            pod["state"] = script.pop(0) if len(script) > 1 else script[0]
            if pod["state"] is None:
                return None
        return pod.get("state", "")

    @staticmethod
    def public(pod: dict) -> dict:
        return {k: v for k, v in pod.items() if not k.startswith("_")}

    # ------------------------------------------------------------ authentication

    def _bearer_user(self, req: Recorded) -> Optional[str]:
        auth = req.header("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        try:
            claims = jwt.decode(auth[len("Bearer "):], self.console.public_key_pem, algorithms=["RS256"])
        except jwt.InvalidTokenError:
            return None
        return claims["sub"] if claims.get("token_type") == "access" else None

    def _authenticated(self, handler):
        def run(req: Recorded):
            user = self._bearer_user(req)
            if user is None:
                return 401, {"msg": "Not authenticated"}
            return handler(req, user)

        return run

    # ------------------------------------------------------------ workers

    def _cluster_definition(self, req, user):
        return 200, self.cluster

    def _list_pods(self, req, user):
        mine = [p for p in self.pods.values() if p["_owner"] == user]
        return 200, [self.public(p) for p in mine if self._listed_state(p) is not None]

    def _launch(self, req: Recorded, user: str):
        form = req.form_dict
        wn_type = next((t for t in self.worker_types if t["name"] == form.get("worker_node_type")), None)
        if wn_type is None:
            return 400, {"msg": "Unknown worker type", "details": f"No worker type {form.get('worker_node_type')!r}"}
        fields = {
            "display_name": form.get("display_name"),
            "wn_type": dict(wn_type),
            "service_type": form.get("service_type"),
            "container_image": form.get("container_image"),
        }
        if "additional_params" in form:
            fields["additional_params_dict"] = json.loads(base64.b64decode(form["additional_params"]))
        fields.update(self.launch_fields)
        pod = self.add_pod(user, **fields)
        if self.launch_states:
            self.script_states(pod["instance_id"], *self.launch_states)
        return 201, self.public(pod)

    def _terminate(self, req: Recorded, user: str):
        instance_id = req.path[len(API + "workernode/workernode/"):-1]
        pod = self.pods.get(instance_id)
        if pod is None or pod["_owner"] != user:
            return 404, {"msg": "Worker not found"}
        pod["state"] = "TERMINATING"
        pod["_stop_reason"] = req.query.get("stop_reason", [None])[0]
        return 204, None

    def _counter(self, req, user):
        self.counter += 1
        return 200, {"new_counter": self.counter}

    def _workspace_credentials(self, req: Recorded, user: str):
        instance_id = req.query.get("instance_id", [""])[0]
        found = self.workspace_credentials.get(instance_id)
        if found is None:
            return 404, "missing"
        return 200, found

    # ------------------------------------------------------------ account

    def _change_password(self, req: Recorded, user: str):
        form = req.form_dict
        account = self.console.users[user]
        if form.get("old_password") != account.password:
            return 400, {"msg": "Old password is not correct"}
        account.password = form["new_password"]
        return Reply(200, "Password changed", content_type="text/plain")

    def _reset_password(self, req: Recorded):
        form = req.form_dict
        email = form.get("email", "")
        if email not in self.console.users:
            return 404, {"msg": "Unknown user"}
        if "temp_code" not in form:
            self.reset_codes[email] = f"{secrets.randbelow(10**6):06d}"
            return Reply(200, "A temporary code was sent by e-mail", content_type="text/plain")
        if form["temp_code"] != self.reset_codes.get(email):
            return 400, {"msg": "Invalid temporary code"}
        self.console.users[email].password = form["new_password"]
        return Reply(200, "Password was reset", content_type="text/plain")

    # ------------------------------------------------------------ git

    def _git_push(self, req: Recorded, user: str):
        content_type = (req.header("Content-Type") or "").lower()
        if content_type.startswith("multipart/form-data"):
            parts = multipart_parts(req)
        else:
            parts = [(k, None, v.encode()) for k, v in req.form]
        fields = {name: data.decode() for name, filename, data in parts if filename is None}
        if not fields.get("git_key") or "push_folder" not in fields:
            return 400, {"msg": "git_key and push_folder are required"}
        self.pushes.append({"user": user, "fields": fields, "parts": parts})
        return 200, {"msg": "Files pushed"}

    # ------------------------------------------------------------ browser pages

    def _login_form(self, token: str, error: str = "") -> str:
        return (
            "<html><body><h1>Sign in</h1>"
            f"<p class='error'>{error}</p>"
            "<form method='post'>"
            f"<input type='hidden' name='csrfmiddlewaretoken' value='{token}'>"
            "<input type='text' name='username'><input type='password' name='password'>"
            "<input type='submit' value='Sign in'></form></body></html>"
        )

    def _login_page(self, req: Recorded):
        token = secrets.token_hex(16)
        return Reply(200, self._login_form(token), headers={"Set-Cookie": f"csrftoken={token}; Path=/"})

    def _login(self, req: Recorded):
        form = req.form_dict
        cookies = dict(
            c.strip().split("=", 1) for c in (req.header("Cookie") or "").split(";") if "=" in c
        )
        if not form.get("csrfmiddlewaretoken") or form.get("csrfmiddlewaretoken") != cookies.get("csrftoken"):
            return 403, "<html><body><h1>Forbidden (403)</h1><p>CSRF verification failed.</p></body></html>"
        user = self.console.users.get(form.get("username", ""))
        if user is None or form.get("password") != user.password:
            return 200, self._login_form(cookies["csrftoken"], "Please enter a correct e-mail address and password.")
        session = secrets.token_hex(16)
        self.browser_sessions[session] = user.email
        return Reply(302, "", headers={"Location": CONSOLE_HOME, "Set-Cookie": f"sessionid={session}; Path=/"})

    def _console_home(self, req: Recorded):
        return 200, "<html><body><h1>Console</h1></body></html>"


class ServicesAPI:
    """The console's connection, secret, AI assistant and add-on endpoints (`ConsoleAPI.services`).

    Endpoints under "/console/api/" (Bearer access token required, else 401):

        GET    conn/connection/                the caller's connections and the shared ones
        POST   conn/connection/                form name, connection_type, connection_configuration (JSON),
                                               can_write[, tree_path] -> 201 {"uuid": ...}
        GET    conn/connection/<uuid>/         one connection (routes exist per connection)
        PUT    conn/connection/<uuid>/         form name, connection_configuration, can_write[, tree_path] -> 204
        DELETE conn/connection/<uuid>/         -> 204 (the owner only, else 403)
        POST   conn/secret/retrieve/           form name[, shared "True"/"False"] -> {"decrypted_key", "age"}
        POST   conn/secret/create-or-update/   form name, key -> {"detail": ...} (a personal secret)
        POST   conn/secret/delete/             form name -> 204
        GET    ml/ai-assistants/               every assistant configuration
        GET    ml/ai-assistants/<key>/         one configuration (routes exist per assistant)
        GET    externalservice/externalservices/                  the add-on entries as given
        GET    externalservice/externalservices/deployment-meta/  form body ext_svc_key -> the add-on's metadata
        GET    externalservice/externalservices/auth/             form body ext_svc_key -> {"token": ...}

    Connections are objects in the console's form (`conn_conf` out, while the
    client sends `connection_configuration`); `new_uuid` makes the uuid of a
    created one (a number is answered as a number). Refusals and slow replies
    come from the console's own `inject`.
    """

    def __init__(self, api: ConsoleAPI):
        self.api = api
        self.console = api.console
        self.connections: dict[str, dict] = {}  # uuid -> connection object, its owner under "_owner"
        self.secrets: dict[tuple, dict] = {}  # (owner e-mail or None for shared, name) -> {"value", "age"}
        self.assistants: list[dict] = []
        self.add_ons: list[dict] = []  # entries exactly as listed
        self.deployment_meta: dict[str, object] = {}  # add-on key -> metadata
        self.tokens: dict[str, str] = {}  # add-on key -> token
        self.new_uuid = lambda: str(uuid_module.uuid4())
        for verb, path, handler in [
            ("GET", "conn/connection/", self._list_connections),
            ("POST", "conn/connection/", self._create_connection),
            ("POST", "conn/secret/retrieve/", self._retrieve_secret),
            ("POST", "conn/secret/create-or-update/", self._store_secret),
            ("POST", "conn/secret/delete/", self._delete_secret),
            ("GET", "ml/ai-assistants/", lambda req, user: (200, self.assistants)),
            ("GET", "externalservice/externalservices/", lambda req, user: (200, self.add_ons)),
            ("GET", "externalservice/externalservices/deployment-meta/", self._deployment_meta),
            ("GET", "externalservice/externalservices/auth/", self._token),
        ]:
            self.console.route(verb, API + path)(api._authenticated(handler))

    # ------------------------------------------------------------ set-up helpers

    def add_connection(self, owner: str, name: str, connection_type: str = "S3", conn_conf: object = NOT_GIVEN,
                       shared: bool = False, **fields) -> dict:
        """A saved connection of `owner` (listed to everyone when `shared`); `fields` add or replace members."""
        conn = {"uuid": self.new_uuid(), "name": name, "connection_type": connection_type, "can_write": True,
                "owner_email": owner}
        if conn_conf is not NOT_GIVEN:
            conn["conn_conf"] = conn_conf
        conn.update(fields)
        conn["_owner"], conn["_shared"] = owner, shared
        self._register(conn)
        return conn

    def add_secret(self, name: str, value: str, owner: Optional[str] = None, age: object = 0) -> None:
        """A personal secret of `owner`, or a shared one when `owner` is None; age NOT_GIVEN leaves "age" out."""
        self.secrets[(owner, name)] = {"value": value, "age": age}

    def add_assistant(self, key: str, **members) -> dict:
        config = {"key": key, **members}
        self.assistants.append(config)
        self.console.route("GET", f"{API}ml/ai-assistants/{key}/")(
            self.api._authenticated(lambda req, user: (200, config)))
        return config

    def add_add_on(self, key, service_type: object = "AIRFLOW", name: object = NOT_GIVEN, meta: object = NOT_GIVEN,
                   token: Optional[str] = None, **members) -> dict:
        """An add-on entry as the console lists it; `members` add or replace keys (NOT_GIVEN removes one)."""
        entry = {"key": key, "service_type": service_type, "name": f"{key} service" if name is NOT_GIVEN else name,
                 "url": f"https://{key}.example.com", "oauth_key": None, "db_key": None, "obj_key": None,
                 "git_key": None, "configuration": None}
        entry.update(members)
        entry = {k: v for k, v in entry.items() if v is not NOT_GIVEN}
        self.add_ons.append(entry)
        if meta is not NOT_GIVEN:
            self.deployment_meta[str(key)] = meta
        if token is not None:
            self.tokens[str(key)] = token
        return entry

    @staticmethod
    def public(conn: dict) -> dict:
        return {k: v for k, v in conn.items() if not k.startswith("_")}

    # ------------------------------------------------------------ connections

    def _register(self, conn: dict) -> None:
        self.connections[str(conn["uuid"])] = conn
        path = f"{API}conn/connection/{conn['uuid']}/"
        for verb, handler in [("GET", self._get_connection), ("PUT", self._update_connection),
                              ("DELETE", self._delete_connection)]:
            self.console.route(verb, path)(self.api._authenticated(handler))

    def _visible(self, conn: Optional[dict], user: str) -> bool:
        return conn is not None and (conn["_owner"] == user or conn["_shared"])

    def _addressed(self, req: Recorded) -> Optional[dict]:
        return self.connections.get(req.path[len(API + "conn/connection/"):-1])

    def _list_connections(self, req, user):
        return 200, [self.public(c) for c in self.connections.values() if self._visible(c, user)]

    def _get_connection(self, req, user):
        conn = self._addressed(req)
        if not self._visible(conn, user):
            return 404, {"msg": "Connection not found"}
        return 200, self.public(conn)

    @staticmethod
    def _saved_fields(form: dict) -> Optional[dict]:
        try:
            configuration = json.loads(form["connection_configuration"])
        except (KeyError, ValueError):
            return None
        fields = {"name": form.get("name"), "conn_conf": configuration,
                  "can_write": form.get("can_write") == "True"}
        if "tree_path" in form:
            fields["tree_path"] = form["tree_path"]
        return fields

    def _create_connection(self, req: Recorded, user: str):
        form = req.form_dict
        fields = self._saved_fields(form)
        if fields is None or not form.get("name") or not form.get("connection_type"):
            return 400, {"msg": "name, connection_type and connection_configuration are required"}
        conn = {"uuid": self.new_uuid(), "connection_type": form["connection_type"], "owner_email": user, **fields,
                "_owner": user, "_shared": False}
        self._register(conn)
        return 201, {"uuid": conn["uuid"]}

    def _update_connection(self, req: Recorded, user: str):
        conn = self._addressed(req)
        if not self._visible(conn, user):
            return 404, {"msg": "Connection not found"}
        if conn["_owner"] != user:
            return 403, {"msg": "Only the owner may change a connection"}
        fields = self._saved_fields(req.form_dict)
        if fields is None:
            return 400, {"msg": "connection_configuration is required"}
        conn.update(fields)
        return 204, None

    def _delete_connection(self, req: Recorded, user: str):
        conn = self._addressed(req)
        if not self._visible(conn, user):
            return 404, {"msg": "Connection not found"}
        if conn["_owner"] != user:
            return 403, {"msg": "Only the owner may delete a connection"}
        del self.connections[str(conn["uuid"])]
        return 204, None

    # ------------------------------------------------------------ secrets

    def _retrieve_secret(self, req: Recorded, user: str):
        form = req.form_dict
        owner = None if form.get("shared") == "True" else user
        secret = self.secrets.get((owner, form.get("name")))
        if secret is None:
            return 404, {"msg": "Secret not found"}
        reply = {"decrypted_key": secret["value"]}
        if secret["age"] is not NOT_GIVEN:
            reply["age"] = secret["age"]
        return 200, reply

    def _store_secret(self, req: Recorded, user: str):
        form = req.form_dict
        name = form.get("name", "")
        if not name or "key" not in form:
            return 400, {"msg": "name and key are required"}
        known = (user, name) in self.secrets
        self.secrets[(user, name)] = {"value": form["key"], "age": 0}
        return 200, {"detail": f"Secret '{name}' {'updated' if known else 'created'}"}

    def _delete_secret(self, req: Recorded, user: str):
        name = req.form_dict.get("name", "")
        if self.secrets.pop((user, name), None) is None:
            return 404, {"msg": "Secret not found"}
        return 204, None

    # ------------------------------------------------------------ add-ons

    def _deployment_meta(self, req: Recorded, user: str):
        key = req.form_dict.get("ext_svc_key", "")
        if key not in self.deployment_meta:
            return 404, {"msg": "not found"}
        return 200, self.deployment_meta[key]

    def _token(self, req: Recorded, user: str):
        key = req.form_dict.get("ext_svc_key", "")
        if key not in self.tokens:
            return 404, {"msg": "not found"}
        return 200, {"token": self.tokens[key]}


# ---------------------------------------------------------------- model and app registries


class HostingAPI:
    """The console's model and app registries, served from memory (`ConsoleAPI.hosting`).

        api.hosting.add_model_prefix("k1", "p1"); api.hosting.add_model("m", "k1", versions=[...])

    Endpoints under "/console/api/" (Bearer access token required, else 401):

        GET    modelhost/model-prefixes/  apphost/app-prefixes/   ?with_write_access, prefix_key, prefix
        GET    modelhost/models/          apphost/apps/            ?prefix_key, prefix, model_name / app_name
        GET    modelhost/models/<id>/                              one model (404 unknown)
        POST   modelhost/models/          form name, prefix_key -> 201 {"id", ...}
        POST   apphost/apps/              JSON -> 201 {"id", ...}, or 200 with the app of that prefix and name
        DELETE apphost/apps/<id>/         -> {"ok": true}
        POST   modelhost/model-versions/  apphost/app-versions/   form -> 201 version object
        PATCH  .../<version id>/publish/  -> {"published": true}
        DELETE apphost/app-versions/<id>/ ?app_id, version (id 0: found by the two) -> {"ok": true} or 404
        GET    modelhost/model-deployments/  apphost/app-deployments/
        POST   modelhost/model-deployments/<key>/recreate/        -> {"ok": true}
        GET    modelhost/model-auth/  apphost/app-auth/            form body model_id / app_id, upload -> {"token"}
        POST   apphost/app-dbs/  apphost/app-dbs/remove/          form -> {"db_schema", "db_conn_str"} / 200

    Filters match exactly; a prefix marked `writable=False` is left out with with_write_access. Records are kept
    in the console's JSON form (`model_prefixes`, `app_prefixes`, `models`, `apps`, `model_deployments`,
    `app_deployments`); `tokens` lists the tokens handed out, `app_dbs` the schemas prepared, `removed_dbs` the
    removal forms and `recreated` the re-created deployment keys.
    Refusals and slow replies: `console.inject`.
    """

    def __init__(self, api: ConsoleAPI):
        self.api = api
        self.console = api.console
        self.model_prefixes: list[dict] = []
        self.app_prefixes: list[dict] = []
        self.models: list[dict] = []
        self.apps: list[dict] = []
        self.model_deployments: list[dict] = []
        self.app_deployments: list[dict] = []
        self.tokens: list[dict] = []
        self.app_dbs: dict[str, dict] = {}
        self.removed_dbs: list[dict] = []
        self.recreated: list[str] = []
        self._ids = itertools.count(1)
        for verb, path, handler in [
            ("GET", "modelhost/model-prefixes/", lambda r, u: self._prefixes(r, self.model_prefixes)),
            ("GET", "apphost/app-prefixes/", lambda r, u: self._prefixes(r, self.app_prefixes)),
            ("GET", "modelhost/models/", lambda r, u: self._listing(r, self.models, "model_prefix", "model_name")),
            ("GET", "apphost/apps/", lambda r, u: self._listing(r, self.apps, "app_prefix", "app_name")),
            ("POST", "modelhost/models/", self._create_model),
            ("POST", "apphost/apps/", self._create_app),
            ("POST", "modelhost/model-versions/", lambda r, u: self._create_version(r, "model")),
            ("POST", "apphost/app-versions/", lambda r, u: self._create_version(r, "app")),
            ("DELETE", "apphost/app-versions/0/", self._delete_app_version),
            ("GET", "modelhost/model-deployments/", lambda r, u: (200, self.model_deployments)),
            ("GET", "apphost/app-deployments/", lambda r, u: (200, self.app_deployments)),
            ("GET", "modelhost/model-auth/", lambda r, u: self._token(r, "model_id")),
            ("GET", "apphost/app-auth/", lambda r, u: self._token(r, "app_id")),
            ("POST", "apphost/app-dbs/", self._prepare_db),
            ("POST", "apphost/app-dbs/remove/", self._remove_db),
        ]:
            self._route(verb, path, handler)

    def _route(self, verb: str, path: str, handler) -> None:
        self.console.route(verb, API + path)(self.api._authenticated(handler))

    # ------------------------------------------------------------ set-up helpers

    @staticmethod
    def deployment(key: str, **fields) -> dict:
        return {"key": key, "name": key.title(), "worker_type": "small", "scaling": "1", "startup_script": False,
                "custom_image": "", **fields}

    def add_model_prefix(self, key: str, prefix: str, writable: bool = True) -> dict:
        record = {"key": key, "prefix": prefix, "_writable": writable}
        self.model_prefixes.append(record)
        return record

    def add_app_prefix(self, key: str, prefix: str, writable: bool = True, **fields) -> dict:
        record = {"key": key, "prefix": prefix, "visible_name": prefix.title(), "_writable": writable, **fields}
        self.app_prefixes.append(record)
        return record

    def add_model_deployment(self, key: str, **fields) -> dict:
        record = self.deployment(key, **fields)
        self.model_deployments.append(record)
        self._route("POST", f"modelhost/model-deployments/{key}/recreate/", self._recreate)
        return record

    def add_app_deployment(self, key: str, **fields) -> dict:
        record = self.deployment(key, db_enabled=True, **fields)
        self.app_deployments.append(record)
        return record

    def _prefix(self, prefixes: list, key: str) -> Optional[dict]:
        return next((self.public(p) for p in prefixes if p["key"] == key), None)

    def add_model(self, name: str, prefix_key: str, versions: tuple = ()) -> dict:
        model = {"id": next(self._ids), "name": name, "model_prefix": self._prefix(self.model_prefixes, prefix_key),
                 "model_versions": []}
        self.models.append(model)
        self._route("GET", f"modelhost/models/{model['id']}/", lambda r, u: (200, model))
        for v in versions:
            self.add_version(model, "model", **v)
        return model

    def add_app(self, name: str, prefix_key: str, versions: tuple = (), **fields) -> dict:
        app = {"id": next(self._ids), "name": name, "app_prefix": self._prefix(self.app_prefixes, prefix_key),
               "app_versions": [], "owner_email": "ann@example.com", **fields}
        self.apps.append(app)
        self._route("DELETE", f"apphost/apps/{app['id']}/", self._delete_app)
        for v in versions:
            self.add_version(app, "app", **v)
        return app

    def add_version(self, owner: dict, kind: str, version: Optional[str] = None, deployment: str = "d1",
                    **fields) -> dict:
        versions = owner[f"{kind}_versions"]
        depl_key = "model_deployment" if kind == "model" else "app_deployment_setting"
        deployments = self.model_deployments if kind == "model" else self.app_deployments
        depl = next((d for d in deployments if d["key"] == deployment), None) or self.deployment(deployment)
        record = {"id": next(self._ids), "version": version or f"{len(versions) + 1}.0", depl_key: depl,
                  "stage": None, "draft": False, **fields}
        versions.append(record)
        path = "modelhost/model-versions/" if kind == "model" else "apphost/app-versions/"
        self._route("PATCH", f"{path}{record['id']}/publish/", lambda r, u: self._publish(record))
        return record

    @staticmethod
    def public(record: dict) -> dict:
        return {k: v for k, v in record.items() if not k.startswith("_")}

    # ------------------------------------------------------------ handlers

    @staticmethod
    def _arg(req: Recorded, name: str) -> Optional[str]:
        return req.query.get(name, [None])[0]

    def _prefixes(self, req: Recorded, prefixes: list):
        out = [p for p in prefixes
               if (self._arg(req, "prefix_key") in (None, p["key"]))
               and (self._arg(req, "prefix") in (None, p["prefix"]))
               and (self._arg(req, "with_write_access") != "True" or p["_writable"])]
        return 200, [self.public(p) for p in out]

    def _listing(self, req: Recorded, records: list, prefix_field: str, name_arg: str):
        return 200, [r for r in records
                     if (self._arg(req, "prefix_key") in (None, r[prefix_field]["key"]))
                     and (self._arg(req, "prefix") in (None, r[prefix_field]["prefix"]))
                     and (self._arg(req, name_arg) in (None, r["name"]))]

    def _create_model(self, req: Recorded, user: str):
        form = req.form_dict
        if self._prefix(self.model_prefixes, form.get("prefix_key")) is None:
            return 400, {"msg": "Unknown model prefix", "details": f"No prefix {form.get('prefix_key')!r}"}
        return 201, self.add_model(form["name"], form["prefix_key"])

    def _create_app(self, req: Recorded, user: str):
        body = req.json or {}
        if self._prefix(self.app_prefixes, body.get("prefix_key")) is None:
            return 400, {"msg": "Unknown app prefix"}
        for app in self.apps:
            if app["name"] == body["name"] and app["app_prefix"]["key"] == body["prefix_key"]:
                return 200, app
        extra = {k: body[k] for k in ("visible_name", "description") if k in body}
        return 201, self.add_app(body["name"], body["prefix_key"], **extra)

    def _create_version(self, req: Recorded, kind: str):
        form = req.form_dict
        owners = self.models if kind == "model" else self.apps
        owner = next((o for o in owners if str(o["id"]) == form.get(f"{kind}_meta_id")), None)
        key_field = "deployment_key" if kind == "model" else "deployment_setting_key"
        if owner is None:
            return 404, {"msg": f"Unknown {kind}"}
        return 201, self.add_version(owner, kind, version=form.get("version") or None, deployment=form[key_field])

    @staticmethod
    def _publish(version: dict):
        version["stage"] = "published"
        return 200, {"published": True}

    def _delete_app(self, req: Recorded, user: str):
        app_id = int(req.path.rstrip("/").rsplit("/", 1)[1])
        self.apps = [a for a in self.apps if a["id"] != app_id]
        return 200, {"ok": True}

    def _delete_app_version(self, req: Recorded, user: str):
        app = next((a for a in self.apps if str(a["id"]) == self._arg(req, "app_id")), None)
        version = next((v for v in (app or {}).get("app_versions", []) if v["version"] == self._arg(req, "version")),
                       None)
        if version is None:
            return 404, {"msg": "App version not found"}
        app["app_versions"].remove(version)
        return 200, {"ok": True}

    def _recreate(self, req: Recorded, user: str):
        self.recreated.append(req.path.split("/")[-3])
        return 200, {"ok": True}

    def _token(self, req: Recorded, id_field: str):
        form = req.form_dict
        token = f"{id_field}-{form.get(id_field)}-{secrets.token_hex(4)}"
        self.tokens.append({"form": req.form, "token": token})
        return 200, {"token": token}

    def _prepare_db(self, req: Recorded, user: str):
        form = req.form_dict
        schema = f"app_{form['app_id']}_{form['deployment_setting_key']}"
        self.app_dbs[schema] = form
        return 200, {"db_schema": schema, "db_conn_str": f"postgresql://app:pw@db/{schema}"}

    def _remove_db(self, req: Recorded, user: str):
        self.removed_dbs.append(req.form_dict)
        return 200, ""
