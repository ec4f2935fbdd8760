"""A private PostgreSQL cluster on a loopback port, for the tests of one run.

initdb refuses to run as root, so under root the cluster belongs to the
unprivileged login "kvtpg" (created by scripts/setup.sh, or here when
missing). Only loopback TCP and a socket folder of the cluster's own are
used; authentication is "trust" on loopback, with the superuser "postgres".

    with PgCluster() as pg:
        pg.dsn("postgres")             # "host=127.0.0.1 port=... user=postgres dbname=postgres"
        pg.execute("CREATE TABLE ...")  # as the superuser, autocommit
"""
from __future__ import annotations

import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time

OWNER = "kvtpg"


def _bin(name):
    found = shutil.which(name)
    if found:
        return found
    candidates = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))
    if not candidates:
        raise RuntimeError(f"PostgreSQL server program {name} not found (Debian package postgresql)")
    return candidates[-1]


def available():
    try:
        _bin("initdb")
        return True
    except RuntimeError:
        return False


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgCluster:
    def __init__(self):
        self.port = _free_port()
        self.folder = tempfile.mkdtemp(prefix="kvt-pg-")
        self.data = os.path.join(self.folder, "data")
        self._as_owner = []
        if os.geteuid() == 0:
            subprocess.run(["id", OWNER], check=False, capture_output=True).returncode == 0 or subprocess.run(
                ["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", OWNER], check=True)
            shutil.chown(self.folder, OWNER, OWNER)
            self._as_owner = ["runuser", "-u", OWNER, "--"]

    def _run(self, *cmd):
        subprocess.run([*self._as_owner, *cmd], check=True, capture_output=True, text=True)

    def __enter__(self):
        self._run(_bin("initdb"), "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                  "--locale=C.UTF-8", "--no-sync")
        for attempt in range(3):
            try:
                self._run(_bin("pg_ctl"), "-D", self.data, "-l", os.path.join(self.folder, "log"), "-w", "-t", "60",
                          "-o", f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1 -c fsync=off",
                          "start")
                break
            except subprocess.CalledProcessError:
                # Another process (a test run beside this one) may take the
                # free port before the server binds it: then another port.
                with open(os.path.join(self.folder, "log"), errors="replace") as log:
                    taken = "Address already in use" in log.read()
                if not taken or attempt == 2:
                    raise
                self.port = _free_port()
        deadline = time.monotonic() + 30
        while True:
            try:
                self.execute("SELECT 1")
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        try:
            self._run(_bin("pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def dsn(self, dbname="postgres", user="postgres", password=None):
        text = f"host=127.0.0.1 port={self.port} user={user} dbname={dbname}"
        return text + (f" password={password}" if password else "")

    def url(self, dbname="postgres", user="postgres", driver="postgresql+psycopg"):
        return f"{driver}://{user}@127.0.0.1:{self.port}/{dbname}"

    def execute(self, statement, params=None, dbname="postgres"):
        import psycopg

        with psycopg.connect(self.dsn(dbname), autocommit=True) as conn:
            cur = conn.execute(statement, params)
            return cur.fetchall() if cur.description else None
