"""The queue module's state, the facade, consumer declaration and the
conversion of received bodies into consumer arguments."""
import asyncio
import collections.abc
import inspect
import logging
import types

import pydantic
import pytest

import korvantacore.broker_kit as bk
from korvantacore.broker_kit import MQConnection, MQHelper, mq
from korvantacore.wire_base import MQConfig

CONFIG = MQConfig(conn_str="amqp://guest:guest@127.0.0.1:1/", queue="q")


class Order(pydantic.BaseModel):
    id: int
    item: str


def test_module_state():
    assert bk.mq_logger is MQHelper.logger is logging.getLogger("korvanta.core.mq")
    assert MQHelper._consumer_tasks == [] and isinstance(MQHelper._consumer_tasks, list)
    assert MQHelper.IGNORED_FOLDERS == ["pages", "db"]
    assert MQHelper.IGNORED_FILES == ["Home.py"]
    ops = [k for k, v in vars(MQHelper).items() if isinstance(v, staticmethod)]
    assert ops == ["serialize_msg", "prepare_consumer_args", "consumer", "connect", "publish", "_process_py_file",
                   "_consume_messages", "_consume_loop", "run_consumer", "test_consumer", "register_consumers",
                   "shutdown_consumers", "load_consumers", "validate_rfc1123_subdomain", "apply_topology",
                   "_render_topology_template", "export_topology"]
    assert "aio_pika" not in vars(bk)


def test_aio_pika_and_jinja_load_lazily(run_py):
    ran = run_py("""
        import sys
        import korvantacore.broker_kit as bk
        from korvantacore.wire_base import MQConfig
        assert "aio_pika" not in sys.modules and "jinja2" not in sys.modules
        f = bk.mq.consumer(MQConfig(conn_str="amqp://x/"))(lambda m: None)
        bk.MQHelper.validate_rfc1123_subdomain("a", "Queue")
        assert "aio_pika" not in sys.modules and "jinja2" not in sys.modules
        print("ok")
    """)
    assert ran.out.strip() == "ok", ran.err


@pytest.mark.parametrize("cls_name", ["mq", "Sub"])
def test_facade_cannot_be_instantiated(cls_name):
    cls = mq if cls_name == "mq" else type("Sub", (mq,), {})
    with pytest.raises(SystemError) as e:
        cls()
    assert str(e.value) == f"{cls_name} cannot be instantiated. Use its methods directly."


def test_facade_binds_the_operations():
    names = ["consumer", "connect", "publish", "test_consumer", "apply_topology", "export_topology"]
    assert [k for k, v in vars(mq).items() if isinstance(v, staticmethod)] == names
    for n in names:
        assert getattr(mq, n) is getattr(MQHelper, n)
    for absent in ("serialize_msg", "load_consumers", "register_consumers", "shutdown_consumers"):
        assert not hasattr(mq, absent)


def test_annotations_and_docs():
    assert MQHelper.publish.__annotations__ == {"conn": "MQConnection", "msg": "str | BaseModel",
                                                "message_id": "str | None", "timeout": "float | None",
                                                "return": "None"}
    assert MQHelper.export_topology.__annotations__["files_path"] == "str | None"
    assert MQHelper._process_py_file.__annotations__["return"] == "list[FunctionType]"
    assert MQConnection.publish.__annotations__ == {"msg": "str | BaseModel", "message_id": "str | None",
                                                    "timeout": "float | None"}
    assert "publishing" in MQConnection.__doc__ and "Example" in mq.__doc__
    assert str(inspect.signature(MQHelper.export_topology)).startswith(
        "(config: 'MQConfig', files_path: 'str | None' = None, namespace: 'str | None' = None, "
        "create_user: 'bool' = True,")
    assert str(inspect.signature(MQConnection(CONFIG).publish)) == (
        "(msg: 'str | BaseModel', *, message_id: 'str | None' = None, timeout: 'float | None' = 30.0)")
    assert str(inspect.signature(mq.consumer(CONFIG))) == "(func)"


def test_coroutines_are_coroutines_and_wrong_arguments_refused():
    coro = MQHelper.apply_topology(CONFIG)  # not awaited: nothing happens on any broker
    assert isinstance(coro, collections.abc.Coroutine)
    coro.close()
    with pytest.raises(TypeError):
        MQHelper.connect(CONFIG, 1)
    with pytest.raises(TypeError):
        MQHelper.load_consumers(folder=".", bogus=True)
    with pytest.raises(TypeError):
        MQHelper.validate_rfc1123_subdomain("a")


def test_connection_starts_unconnected_and_context_closes_nothing():
    conn = MQConnection(CONFIG)
    assert (conn.config, conn.connection, conn.channel, conn.exchange) == (CONFIG, None, None, None)

    async def use():
        async with conn as c:
            assert c is conn
        with pytest.raises(KeyError):
            async with conn:
                raise KeyError("inside")

    asyncio.run(use())
    assert conn.connection is None


def test_consumer_decorator_marks_the_function_itself():
    deco = mq.consumer(CONFIG)

    async def a(msg):
        return "a:" + msg

    async def b(msg):
        pass

    assert deco(a) is a and deco(func=b) is b
    assert a.__mq_config__ is CONFIG and b.__mq_config__ is CONFIG
    assert asyncio.run(a("x")) == "a:x"
    other = MQConfig(conn_str="amqp://y/")

    @mq.consumer(other)
    @mq.consumer(CONFIG)
    def plain(msg):
        pass

    assert plain.__mq_config__ is other and isinstance(plain, types.FunctionType)
    with pytest.raises(AttributeError):
        mq.consumer(CONFIG)(len)
    with pytest.raises(TypeError):
        mq.consumer(CONFIG)(a, b)


class Msg:
    def __init__(self, body):
        self.body = body


async def no_params():
    pass


async def one(m):
    pass


async def two(m, raw):
    pass


async def three(m, raw, extra):
    pass


async def kw_only(m, *, raw):
    pass


async def as_model(m: Order):
    pass


async def as_str(m: str, raw):
    pass


async def as_bytes(m: bytes):
    pass


async def as_dict(m: dict):
    pass


async def as_string_annotation(m: "Order"):
    pass


ORDER = Order(id=7, item="Müsli")
BODY = MQHelper.serialize_msg(ORDER)


@pytest.mark.parametrize("func, body, expected", [
    (no_params, b"\xff\xfe", ()),
    (one, "Grüße".encode(), ("Grüße",)),
    (two, b"hi", ("hi", "MSG")),
    (three, b"hi", ("hi", "MSG")),
    (kw_only, b"hi", ("hi", "MSG")),
    (as_model, BODY, (ORDER,)),
    (as_str, BODY, (BODY.decode(), "MSG")),
    (as_bytes, b"[1]", ("[1]",)),
    (as_dict, b'{"a": 1}', ('{"a": 1}',)),
    (as_string_annotation, BODY, (BODY.decode(),)),
])
def test_prepare_consumer_args(func, body, expected):
    msg = Msg(body)
    args = MQHelper.prepare_consumer_args(func, msg)
    assert args == tuple(msg if e == "MSG" else e for e in expected)
    if len(args) == 2:
        assert args[1] is msg


def test_serialize_msg_and_deserialize_errors():
    assert BODY == ORDER.model_dump_json().encode("utf-8")
    with pytest.raises(ValueError) as e:
        MQHelper.prepare_consumer_args(as_model, Msg(b'{"id": 1}'))
    assert str(e.value).startswith("Failed to deserialize: ")
    assert isinstance(e.value.__cause__, pydantic.ValidationError)
    with pytest.raises(UnicodeDecodeError):
        MQHelper.prepare_consumer_args(as_model, Msg(b"\xff"))
    with pytest.raises(UnicodeDecodeError):
        MQHelper.prepare_consumer_args(one, Msg(b"\xff"))
    with pytest.raises(AttributeError):
        MQHelper.serialize_msg("text")
