"""Static data: 10,000 rows of three models, inserted then updated, through
`db.upsert_static_data` beside a plain SQLModel merge loop over the same rows,
on SQLite and on PostgreSQL (a private cluster). Ratios printed (ours / plain).

    python bench/bench_static_data.py [--rows N]
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

MODELS = '''from sqlmodel import SQLModel, Field


class Alpha(SQLModel, table=True):
    key: int = Field(primary_key=True)
    name: str


class Beta(SQLModel, table=True):
    key: int = Field(primary_key=True)
    name: str


class Gamma(SQLModel, table=True):
    key: int = Field(primary_key=True)
    name: str
'''

STATIC = '''import os
from .models import Alpha, Beta, Gamma


def get_static_data():
    n, label = int(os.environ["BENCH_ROWS"]), os.environ["BENCH_LABEL"]
    kinds = (Alpha, Beta, Gamma)
    return [kinds[i % 3](key=i, name=f"{label} {i}") for i in range(n)]
'''


def plain(url):
    from sqlmodel import Session, create_engine

    from db.static_data import get_static_data

    engine = create_engine(url)
    try:
        with Session(engine) as session:
            for row in get_static_data():
                session.merge(row)
            session.commit()
    finally:
        engine.dispose()


def run(name, url, db):
    from sqlmodel import SQLModel, create_engine

    import db as app_db  # noqa: F401  (the models, so that their tables are known)

    SQLModel.metadata.drop_all(create_engine(url))
    SQLModel.metadata.create_all(create_engine(url))
    os.environ["KVT_DB_CONN_STR"] = url
    times = {}
    for label in ("insert", "update"):
        os.environ["BENCH_LABEL"] = label
        t0 = time.perf_counter()
        db.upsert_static_data()
        times[("ours", label)] = time.perf_counter() - t0
    SQLModel.metadata.drop_all(create_engine(url))
    SQLModel.metadata.create_all(create_engine(url))
    for label in ("insert", "update"):
        os.environ["BENCH_LABEL"] = label
        t0 = time.perf_counter()
        plain(url)
        times[("plain", label)] = time.perf_counter() - t0
    for label in ("insert", "update"):
        ours, twin = times[("ours", label)], times[("plain", label)]
        print(f"{name:<11} {label:<7} ours {ours:7.3f} s   plain merge loop {twin:7.3f} s   ratio {ours / twin:5.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    args = ap.parse_args()
    app = tempfile.mkdtemp(prefix="kvt-bench-db-")
    os.makedirs(os.path.join(app, "db"))
    for name, text in (("__init__.py", "from .models import *\n"), ("models.py", MODELS), ("static_data.py", STATIC)):
        with open(os.path.join(app, "db", name), "w") as f:
            f.write(text)
    os.chdir(app)
    sys.path.insert(0, app)
    os.environ["BENCH_ROWS"] = str(args.rows)
    from korvantacore.store_kit import db

    run("SQLite", f"sqlite:///{app}/bench.db", db)
    import pg_cluster

    if pg_cluster.available():
        with pg_cluster.PgCluster() as pg:
            run("PostgreSQL", pg.url(), db)


if __name__ == "__main__":
    main()
