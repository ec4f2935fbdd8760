"""Resource names, topology application on a private RabbitMQ node, template
rendering and the export as Kubernetes manifests with scripts."""
import asyncio
import os
import stat
import subprocess

import aio_pika
import aiormq
import pytest
import yaml

from korvantacore.broker_kit import MQHelper, mq
from korvantacore.toolbox import TemplateHelper
from korvantacore.wire_base import MQConfig
from mq.broker import free_ports, get_messages, mq_lines, open_connections, settled_connections

WARNING = ("{} name '{}' is not RFC 1123-compliant.\n"
           "If you plan to use the RabbitMQ topology operator to deploy resources, prefer RFC 1123 names:\n"
           " - Lowercase alphanumerics, '-' or '.' only\n"
           " - Must start and end with an alphanumeric character.\n")


@pytest.mark.parametrize("name, ok", [
    ("a", True), ("7", True), ("orders-eu", True), ("a.b-c.d9", True), ("x" * 300, True), ("a--b", True),
    ("", False), ("Orders", False), ("a_b", False), ("-a", False), ("a-", False), (".a", False), ("a.", False),
    ("a..b", False), ("a\n", False), ("ä", False), ("a b", False),
])
def test_rfc1123_names(name, ok, logs):
    assert MQHelper.validate_rfc1123_subdomain(name, resource_type="Queue") is ok
    assert mq_lines(logs, "WARNING") == ([] if ok else [WARNING.format("Queue", name)])


@pytest.mark.parametrize("args", [(1, "Queue"), ("a", None)])
def test_rfc1123_arguments_must_be_text(args):
    with pytest.raises(TypeError):
        MQHelper.validate_rfc1123_subdomain(*args)


# ---------------------------------------------------------------- apply


async def check(broker, coro):
    conn = await aio_pika.connect(broker.url)
    async with conn:
        return await coro(await conn.channel())


async def publish(broker, exchange, key="", headers=None):
    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        ex = await ch.get_exchange(exchange, ensure=False)
        await ex.publish(aio_pika.Message(b"m", headers=headers), routing_key=key)


@pytest.mark.parametrize("exchange_type, kind, key", [
    ("FANOUT", aio_pika.ExchangeType.FANOUT, "any"),
    ("Topic", aio_pika.ExchangeType.TOPIC, "eu"),
    (None, aio_pika.ExchangeType.DIRECT, "eu"),
    ("", aio_pika.ExchangeType.DIRECT, "eu"),
])
def test_apply_declares_durable_exchange_queue_and_binding(broker, name, logs, exchange_type, kind, key):
    cfg = MQConfig(conn_str=broker.url, exchange=name + "-x", exchange_type=exchange_type, queue=name,
                   routing_key="eu")
    before = open_connections(broker)
    assert asyncio.run(mq.apply_topology(cfg)) is None
    assert settled_connections(broker, before) == before
    assert mq_lines(logs, "INFO") == [f"Applying Exchange '{name}-x'", f"Applying Queue '{name}'"]
    # Redeclaring with the same properties passes only if they are what apply declared.
    asyncio.run(check(broker, lambda ch: ch.declare_exchange(name + "-x", kind, durable=True)))
    asyncio.run(check(broker, lambda ch: ch.declare_queue(name, durable=True)))
    with pytest.raises(aiormq.exceptions.ChannelPreconditionFailed):
        asyncio.run(check(broker, lambda ch: ch.declare_queue(name, durable=False)))
    asyncio.run(publish(broker, name + "-x", key))
    assert len(asyncio.run(get_messages(broker, name))) == 1


@pytest.mark.parametrize("headers, match_publish", [
    ({"kind": "a"}, {"kind": "a"}),
    ({"kind": "a", "other": "b", "x-match": "any"}, {"other": "b"}),
    (None, {}),
])
def test_apply_headers_binding_adds_x_match_on_a_copy(broker, name, headers, match_publish):
    cfg = MQConfig(conn_str=broker.url, exchange=name + "-x", exchange_type="headers", queue=name, headers=headers)
    kept = None if headers is None else dict(headers)
    asyncio.run(mq.apply_topology(cfg))
    assert cfg.headers == kept
    asyncio.run(publish(broker, name + "-x", headers=match_publish))
    assert len(asyncio.run(get_messages(broker, name))) == 1
    if headers and headers.get("x-match") is None:
        asyncio.run(publish(broker, name + "-x", headers={"kind": "zzz"}))
        assert asyncio.run(get_messages(broker, name, timeout=0.3)) == []


@pytest.mark.parametrize("fields, arguments", [
    ({"queue_ttl": 0}, {"x-message-ttl": 0}),
    ({"queue_ttl": 60000, "dead_letter_exchange": "dlx", "dead_letter_routing_key": "dead"},
     {"x-message-ttl": 60000, "x-dead-letter-exchange": "dlx", "x-dead-letter-routing-key": "dead"}),
    ({"dead_letter_exchange": "", "dead_letter_routing_key": "ignored"}, None),
])
def test_apply_queue_arguments(broker, name, fields, arguments):
    asyncio.run(mq.apply_topology(MQConfig(conn_str=broker.url, queue=name, **fields)))
    asyncio.run(check(broker, lambda ch: ch.declare_queue(name, durable=True, arguments=arguments)))


def test_apply_names_are_checked_and_declared_as_they_are(broker, name, logs):
    cfg = MQConfig(conn_str=broker.url, queue=name + "_Q", user_name="App_User")
    asyncio.run(mq.apply_topology(cfg))
    assert mq_lines(logs, "WARNING") == [WARNING.format("Queue", name + "_Q"), WARNING.format("User", "App_User")]
    asyncio.run(check(broker, lambda ch: ch.declare_queue(name + "_Q", passive=True)))


def test_apply_refused_redeclaration_closes_the_connection(broker, name):
    asyncio.run(mq.apply_topology(MQConfig(conn_str=broker.url, queue=name, queue_ttl=1000)))
    before = open_connections(broker)
    with pytest.raises(aiormq.exceptions.ChannelPreconditionFailed):
        asyncio.run(mq.apply_topology(MQConfig(conn_str=broker.url, exchange=name + "-x", queue=name)))
    assert settled_connections(broker, before) == before
    asyncio.run(check(broker, lambda ch: ch.declare_exchange(name + "-x", durable=True)))  # not rolled back


@pytest.mark.parametrize("exchange_type", ["fanuot", " fanout", "x-delayed"])
def test_apply_refuses_unknown_exchange_types_before_connecting(exchange_type, logs):
    (port,) = free_ports(1)
    cfg = MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{port}/", exchange="e", exchange_type=exchange_type)
    with pytest.raises(ValueError, match="exchange_type"):
        asyncio.run(mq.apply_topology(cfg))
    assert mq_lines(logs) == []


def test_apply_connection_failure(logs):
    (port,) = free_ports(1)
    with pytest.raises(ConnectionError):
        asyncio.run(mq.apply_topology(MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{port}/", queue="q")))
    (record,) = [r for r in logs.records if r.name == "korvanta.core.mq"]
    assert record.getMessage() == "RabbitMQ connection failed while applying topology" and record.exc_info


# ---------------------------------------------------------------- rendering


def test_render_with_extra_variables_and_block_trimming(monkeypatch):
    source = "  {% if namespace %}\nns={{ namespace }} q={{ config.queue }} x={{ extra }}\n  {% endif %}\nend\n"
    monkeypatch.setattr(TemplateHelper, "get_template", staticmethod(lambda name: source))
    cfg = MQConfig(conn_str="amqp://x/", queue="q1")
    assert MQHelper._render_topology_template("t", cfg, "ns1", extra=5) == "ns=ns1 q=q1 x=5\nend"
    with pytest.raises(TypeError):
        MQHelper._render_topology_template("t", cfg, None)


def test_render_unknown_template():
    with pytest.raises(FileNotFoundError):
        MQHelper._render_topology_template("mq_nothing.j2.yaml", None, "ns")


# ---------------------------------------------------------------- export

FULL = dict(conn_str="amqp://x/", vhost="shop", exchange="orders", exchange_type="direct", queue="orders-eu",
            routing_key="eu", user_name="app", password='s3cr"et', queue_ttl=1000)

CREATE = """#!/bin/bash

echo "Creating RabbitMQ resources in Kubernetes for namespace 'prod'."

echo "Creating virtual host: shop"
kubectl create -f mq_vh_shop.yaml

echo "Creating exchange: orders"
kubectl create -f mq_exch_orders.yaml

echo "Creating queue: orders-eu"
kubectl create -f mq_queue_orders-eu.yaml

echo "Creating binding: orders -> orders-eu"
kubectl create -f mq_bind_orders_to_orders-eu.yaml

echo "Creating secret importer for user: app"
kubectl create -f mq_usr_sec_imp_app.yaml
echo "* You can delete the secret importer after RabbitMQ user is created."
echo "* See mq_usr_sec_imp_app.yaml for details."

echo "Creating MQ user: app"
kubectl create -f mq_usr_app.yaml

echo "Creating MQ permissions for user: app"
kubectl create -f mq_usr_perm_app.yaml

"""

DELETE_HEAD = """#!/bin/bash

# ****************** USE WITH CAUTION ******************
# Running this script in production can cause data loss!
# ****************** USE WITH CAUTION ******************

echo "Deleting RabbitMQ resources in Kubernetes for namespace 'prod'."

"""

FILES = ["mq_vh_shop.yaml", "mq_exch_orders.yaml", "mq_queue_orders-eu.yaml", "mq_bind_orders_to_orders-eu.yaml",
         "mq_usr_sec_imp_app.yaml", "mq_usr_app.yaml", "mq_usr_perm_app.yaml"]


def test_full_export(tmp_path, logs):
    mq.export_topology(MQConfig(**FULL), str(tmp_path), "prod")
    assert sorted(os.listdir(tmp_path)) == sorted(FILES + ["mq__create.sh", "mq__delete.sh", "mq__read_me.txt"])
    assert (tmp_path / "mq__create.sh").read_text() == CREATE
    delete = (tmp_path / "mq__delete.sh").read_text()
    assert delete.startswith(DELETE_HEAD + 'echo "* Un-comment the delete statements before executing this script."'
                                           "\n\n# echo \"Deleting virtual host: shop\"\n# kubectl delete -f mq_vh_shop.yaml\n\n")
    assert delete.endswith("# echo \"Deleting MQ permissions for user: app\"\n"
                           "# kubectl delete -f mq_usr_perm_app.yaml\n\n")
    readme = (tmp_path / "mq__read_me.txt").read_text()
    assert readme.startswith("The mq_* files in this directory") and "resources\u2014such as users" in readme
    assert readme.endswith("\n") and len(readme.splitlines()) == 11
    docs = {f: yaml.safe_load((tmp_path / f).read_text()) for f in FILES}
    assert [d["kind"] for d in docs.values()] == ["Vhost", "Exchange", "Queue", "Binding", "Secret", "User",
                                                  "Permission"]
    assert all(d["metadata"]["namespace"] == "prod" for d in docs.values())
    assert docs["mq_queue_orders-eu.yaml"]["spec"]["arguments"] == {"x-message-ttl": 1000}
    assert docs["mq_bind_orders_to_orders-eu.yaml"]["spec"]["routingKey"] == "eu"
    assert docs["mq_usr_sec_imp_app.yaml"]["stringData"] == {"username": "app", "password": 's3cr"et'}
    assert stat.S_IMODE(os.stat(tmp_path / "mq_usr_sec_imp_app.yaml").st_mode) == 0o600
    info = mq_lines(logs, "INFO")
    assert info[:2] == ["Exporting virtual host 'shop' -> mq_vh_shop.yaml",
                        "Exporting exchange 'orders' -> mq_exch_orders.yaml"]
    assert info[3] == "Exporting binding from exchange 'orders' to queue 'orders-eu' -> mq_bind_orders_to_orders-eu.yaml"
    assert info[-4:] == ["Exporting create script -> mq__create.sh", "Exporting delete script -> mq__delete.sh",
                         "Exporting read-me file -> mq__read_me.txt",
                         "Topology export completed. YAML and script files have been generated."]
    assert mq_lines(logs, "WARNING") == []


@pytest.mark.parametrize("fields, flags, files", [
    ({"exchange": "orders"}, {}, ["mq_exch_orders.yaml"]),
    ({"queue": "orders-eu"}, {}, ["mq_queue_orders-eu.yaml"]),
    ({"user_name": None, "password": "x"}, {}, []),
    ({"vhost": "v", "user_name": "app"}, {"create_user": False, "create_virtual_host": False}, []),
    ({}, {}, []),
])
def test_what_is_exported(tmp_path, fields, flags, files):
    MQHelper.export_topology(MQConfig(conn_str="amqp://x/", **fields), str(tmp_path), "ns", **flags)
    assert sorted(os.listdir(tmp_path)) == sorted(files + ["mq__create.sh", "mq__delete.sh", "mq__read_me.txt"])
    create = (tmp_path / "mq__create.sh").read_text()
    assert create.count("kubectl create -f ") == len(files)


@pytest.mark.parametrize("save, password", [(False, "pw"), (True, None), (True, "")])
def test_password_placeholder(tmp_path, save, password):
    cfg = MQConfig(conn_str="amqp://x/", user_name="app", password=password)
    MQHelper.export_topology(cfg, str(tmp_path), "ns", save_user_credentials=save)
    text = (tmp_path / "mq_usr_sec_imp_app.yaml").read_text()
    assert '  # password: "<add password here>"' in text and "pw" not in text
    assert yaml.safe_load(text)["stringData"] == {"username": "app"}


def test_plain_delete_script_and_no_scripts(tmp_path, logs):
    cfg = MQConfig(conn_str="amqp://x/", exchange="orders")
    MQHelper.export_topology(cfg, str(tmp_path), "", comment_out_delete_commands=False)
    assert (tmp_path / "mq__delete.sh").read_text() == DELETE_HEAD.replace("'prod'", "''") + (
        'echo "Deleting exchange: orders"\nkubectl delete -f mq_exch_orders.yaml\n\n')
    other = tmp_path / "other"
    other.mkdir()
    MQHelper.export_topology(cfg, str(other), "ns", create_scripts=False)
    assert os.listdir(other) == ["mq_exch_orders.yaml"]
    assert mq_lines(logs, "INFO")[-1] == "Topology export completed. YAML and script files have been generated."


def test_defaults_folder_and_namespace(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KVT_NAMESPACE", "team-a")
    MQHelper.export_topology(MQConfig(conn_str="amqp://x/", queue="q"))
    assert mq_lines(logs, "INFO")[:2] == [
        f"Output directory not specified. Using current working directory: {os.getcwd()}",
        "Namespace not specified. Using default namespace: team-a"]
    assert yaml.safe_load((tmp_path / "mq_queue_q.yaml").read_text())["metadata"]["namespace"] == "team-a"
    sub = tmp_path / "sub"
    sub.mkdir()
    monkeypatch.chdir(sub)
    MQHelper.export_topology(MQConfig(conn_str="amqp://x/", queue="q"), "", "ns")  # "" is the current folder
    assert "mq_queue_q.yaml" in os.listdir(sub)


def test_invalid_names_warn_once_at_the_end(tmp_path, logs):
    MQHelper.export_topology(MQConfig(conn_str="amqp://x/", exchange="Orders_Main", queue="Q"), str(tmp_path), "ns")
    assert "mq_exch_Orders_Main.yaml" in os.listdir(tmp_path)
    warnings = mq_lines(logs, "WARNING")
    assert warnings == [WARNING.format("Exchange", "Orders_Main"), WARNING.format("Queue", "Q"),
                        "Some generated resource names are not valid RFC 1123 subdomains. "
                        "You must rename them before deployment."]


@pytest.mark.parametrize("fields", [{"exchange": "../up"}, {"queue": "a/b"}, {"user_name": ".."},
                                    {"vhost": "."}, {"queue": "a\0b"}])
def test_names_that_leave_the_folder_are_refused(tmp_path, fields, logs):
    with pytest.raises(ValueError, match="cannot be used in a file name"):
        MQHelper.export_topology(MQConfig(conn_str="amqp://x/", **fields), str(tmp_path), "ns")
    assert os.listdir(tmp_path) == [] and mq_lines(logs) == []


@pytest.mark.parametrize("kw", [{"files_path": 1}, {"namespace": b"ns"}])
def test_export_argument_types(tmp_path, kw, logs):
    with pytest.raises(TypeError):
        MQHelper.export_topology(MQConfig(conn_str="amqp://x/", queue="q"), **kw)
    assert mq_lines(logs) == []


def test_hostile_names_stay_data_in_the_scripts(tmp_path):
    """The scripts, run with a stand-in kubectl, pass each manifest's name as
    one argument and execute nothing that a name holds."""
    hostile = 'q$(touch pwned)`touch pwned2`"\\\n#; touch pwned3 \''
    cfg = MQConfig(conn_str="amqp://x/", exchange="ex $(touch pwned4)", queue=hostile, password="p\nw: [")
    out = tmp_path / "out"
    out.mkdir()
    MQHelper.export_topology(cfg, str(out), "ns'$(touch pwned5)", comment_out_delete_commands=False)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "kubectl").write_text('#!/bin/bash\nfor a in "$@"; do printf "%s\\0" "$a"; done >> "$ARGS"\n')
    (bin_dir / "kubectl").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", ARGS=str(tmp_path / "args"))
    for script in ("mq__create.sh", "mq__delete.sh"):
        ran = subprocess.run(["bash", script], cwd=out, env=env, capture_output=True, text=True)
        assert ran.returncode == 0, ran.stderr
        assert "Creating queue: q$(touch pwned)" in ran.stdout or "Deleting queue: q$(touch pwned)" in ran.stdout
    args = (tmp_path / "args").read_text().split("\0")[:-1]
    manifests = ["mq_exch_ex $(touch pwned4).yaml", f"mq_queue_{hostile}.yaml",
                 f"mq_bind_ex $(touch pwned4)_to_{hostile}.yaml"]
    assert args == [x for verb in ("create", "delete") for m in manifests for x in (verb, "-f", m)]
    assert not any(p.name.startswith("pwned") for p in list(out.iterdir()) + list(tmp_path.iterdir()))
    for m in manifests:
        assert yaml.safe_load((out / m).read_text())["metadata"]["namespace"] == "ns'$(touch pwned5)"


def test_default_virtual_host_needs_no_manifest(tmp_path, logs):
    cfg = MQConfig(conn_str="amqp://x/", vhost="/", exchange="orders", queue="q", user_name="app")
    MQHelper.export_topology(cfg, str(tmp_path), "ns")
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["mq_exch_orders.yaml", "mq_queue_q.yaml", "mq_bind_orders_to_q.yaml", "mq_usr_sec_imp_app.yaml",
         "mq_usr_app.yaml", "mq_usr_perm_app.yaml", "mq__create.sh", "mq__delete.sh", "mq__read_me.txt"])
    assert "virtual host" not in (tmp_path / "mq__create.sh").read_text()
    assert yaml.safe_load((tmp_path / "mq_queue_q.yaml").read_text())["spec"]["vhost"] == "/"
    assert mq_lines(logs, "INFO")[0] == (
        "Virtual host '/' is the broker's default virtual host and needs no manifest: not exporting it.")
