"""Tests under real Apache Airflow 2, run by scripts/airflow-tests.sh in an
environment of their own (Airflow's pins clash with the package's).

Airflow reads its home when it is first imported, so the home is set here,
before any test imports it: a temporary folder whose SQLite metadata database
is a copy of the one the script migrated once ($AIRFLOW_TEST_DB_TEMPLATE), or
migrated now when there is none. Where Airflow is missing these tests are not
collected.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

if importlib.util.find_spec("airflow") is None:
    collect_ignore_glob = ["test_*.py"]
else:
    _HOME = Path(tempfile.mkdtemp(prefix="kvt-airflow-home-"))
    os.environ.update({
        "AIRFLOW_HOME": str(_HOME),
        "AIRFLOW__CORE__LOAD_EXAMPLES": "False",
        "AIRFLOW__CORE__DAGS_FOLDER": str(_HOME / "dags"),
        "AIRFLOW__DATABASE__SQL_ALCHEMY_CONN": f"sqlite:///{_HOME / 'airflow.db'}",
        "AIRFLOW__LOGGING__BASE_LOG_FOLDER": str(_HOME / "logs"),
    })
    template = os.environ.get("AIRFLOW_TEST_DB_TEMPLATE")
    if template and Path(template).is_file():
        shutil.copy(template, _HOME / "airflow.db")
    else:
        subprocess.run([sys.executable, "-m", "airflow", "db", "migrate"], check=True, capture_output=True)
