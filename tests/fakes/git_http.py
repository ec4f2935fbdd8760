"""A git smart-HTTP server on loopback: git's own `git http-backend` behind a
small HTTP server that asks for Basic credentials.

    with GitHttpServer(root, user="ann", password="t@k/en") as srv:
        srv.url("team/analytics.git")   # http://127.0.0.1:<port>/team/analytics.git

Every request without the right credentials gets 401 with a Basic challenge,
as a hosted git service answers; `requests` keeps each request's path and the
user name it authenticated as (None when refused). Partial clones are served
(uploadpack.allowFilter) and pushes accepted.
"""
import base64
import os
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fakes.waiting import lag

# The credentials tests give the server: the token holds "@", "/" and ":".
GIT_USER, GIT_TOKEN = "ann", "t@k/en:9"

# Identity of the commits that fixtures make.
AUTHOR = {"GIT_AUTHOR_NAME": "Seed", "GIT_AUTHOR_EMAIL": "seed@example.com", "GIT_COMMITTER_NAME": "Seed",
          "GIT_COMMITTER_EMAIL": "seed@example.com"}


def sh(*cmd, cwd=None):
    """Runs git for a fixture, outside the package, with a fixed identity."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(AUTHOR)
    return subprocess.run(["git", *cmd], cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout


def make_bare(root, name, files=None, branches=("main",)):
    """A bare repository `name` under `root` holding `files` ({path: text}) on each branch, in two commits."""
    files = files or {"a/one.txt": "1", "b/two.txt": "2", "README": "r"}
    bare = root / name
    work = root / (name + ".seed")
    sh("init", "-q", "--bare", "-b", branches[0], str(bare))
    sh("init", "-q", "-b", branches[0], str(work))
    (work / "first").write_text("first")
    sh("add", ".", cwd=work)
    sh("commit", "-q", "-m", "first", cwd=work)
    for path, text in files.items():
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        (work / path).write_text(text)
    sh("add", ".", cwd=work)
    sh("commit", "-q", "-m", "files", cwd=work)
    for b in branches:
        sh("push", "-q", str(bare), f"HEAD:refs/heads/{b}", cwd=work)
    return bare


BACKEND_CONFIG = [("uploadpack.allowFilter", "true"), ("uploadpack.allowAnySHA1InWant", "true"),
                  ("http.receivepack", "true")]


def _read_body(handler) -> bytes:
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        parts = []
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                handler.rfile.readline()
                return b"".join(parts)
            parts.append(handler.rfile.read(size))
            handler.rfile.readline()
    return handler.rfile.read(int(handler.headers.get("Content-Length") or 0))


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _user(self):
        srv = self.server.owner
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return None
        try:
            user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
        except ValueError:
            return None
        return user if (user, password) == (srv.user, srv.password) else None

    def _serve(self):
        srv = self.server.owner
        body = _read_body(self) if self.command == "POST" else b""
        user = self._user()
        lag()
        srv.requests.append((self.command, self.path, user))
        if user is None:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path, _, query = self.path.partition("?")
        env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        env.update(GIT_PROJECT_ROOT=str(srv.root), GIT_HTTP_EXPORT_ALL="1", REQUEST_METHOD=self.command,
                   PATH_INFO=path, QUERY_STRING=query, REMOTE_USER=user, REMOTE_ADDR="127.0.0.1",
                   CONTENT_TYPE=self.headers.get("Content-Type", ""), CONTENT_LENGTH=str(len(body)),
                   GIT_CONFIG_COUNT=str(len(BACKEND_CONFIG)))
        for i, (key, value) in enumerate(BACKEND_CONFIG):
            env[f"GIT_CONFIG_KEY_{i}"], env[f"GIT_CONFIG_VALUE_{i}"] = key, value
        for header, var in [("Git-Protocol", "GIT_PROTOCOL"), ("Content-Encoding", "HTTP_CONTENT_ENCODING")]:
            if self.headers.get(header):
                env[var] = self.headers[header]
        done = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = _serve


class GitHttpServer:
    """git http-backend for the bare repositories under `root`, on a free loopback port."""

    def __init__(self, root, user: str, password: str, host: str = "127.0.0.1"):
        self.root, self.user, self.password = root, user, password
        self.requests: list[tuple] = []
        self.httpd = ThreadingHTTPServer((host, 0), _Handler)
        self.httpd.owner = self
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.02,), daemon=True)

    def url(self, repo: str) -> str:
        return f"http://{self.httpd.server_address[0]}:{self.port}/{repo}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


class _Redirect(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        if self.command == "POST":
            _read_body(self)
        self.send_response(302)
        self.send_header("Location", self.server.target + self.path.lstrip("/"))
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = _serve


class RedirectServer(GitHttpServer):
    """Answers every request with a redirect to the same path under `target` (an address ending in "/"),
    as a moved or hostile git host does."""

    def __init__(self, target: str):
        self.requests = []
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Redirect)
        self.httpd.target = target
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.02,), daemon=True)
