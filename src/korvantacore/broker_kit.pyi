"""Message queues: RabbitMQ consumers, publishing, topology declaration and its export as Kubernetes YAML (the `mq` facade)."""
from __future__ import annotations

import asyncio
import logging
from korvantacore.base_runtime import CoreContext
from korvantacore.wire_base import MQConfig
from pydantic.main import BaseModel
from types import FunctionType
from typing import Any, Awaitable, Callable, TypeVar

_Func = TypeVar("_Func", bound=Callable[..., Any])

base_runtime_glbl: CoreContext
mq_logger: Any

class MQConnection:
    """An asynchronous RabbitMQ connection for publishing: establishes the connection and the channel, retrieves the exchange from the existing topology, publishes messages with retry logic and closes the connection."""
    def __init__(self, config: MQConfig) -> None:
        """Keeps the configuration; connects nothing."""
    async def connect(self) -> MQConnection:
        """Opens the connection, the channel and the exchange handle; returns this connection (a coroutine)."""
    @staticmethod
    async def _setup_exchange(channel: Any, config: MQConfig) -> Any:
        """The exchange handle of the configuration: the channel's default exchange when no exchange is named, else a handle on the named exchange, neither declared nor checked (a coroutine)."""
    async def publish(self, msg: str | BaseModel, *, message_id: str | None = None, timeout: float | None = 30.0) -> None:
        """Publishes a message asynchronously, retrying upon failure (such as a lost connection).

        Delivery is verified by default (MQConfig.verify_delivery is true): the broker must route the
        message and confirm that it holds it, an unroutable message, which the broker returns, counts as
        a failed attempt, and a message still not delivered after the retries raises. So each call that
        returns has a message the broker holds. Delivery is at least once: a message the broker stored
        just before the connection was cut, its confirm lost, is stored again by the retry. Every attempt
        of one call carries the same AMQP message_id (`message_id`, else a random one), by which a
        consumer drops a repeat.

        The call, retries included, is bounded by `timeout` seconds (None: no bound): a broker under a
        memory or disk alarm, which holds publishes back until the alarm clears, or a connection that
        stopped carrying anything, ends a verified publish in TimeoutError "Message delivery verification
        timed out after <timeout> seconds"; the broker may still store that message later.

        With verify_delivery=False there are no confirms: a call returns once the message is written to
        the connection, and a message still on its way when the connection is cut or the broker stops is
        lost without any sign (the client cannot know of it); unroutable messages are dropped by the
        broker. Only a message whose retries all failed, or whose call passed `timeout`, is named in an
        error line, by its number on this connection, its exchange and its routing key; the call returns
        normally. A text is sent as UTF-8, a pydantic model as its UTF-8 JSON, persistent and without a
        content type.

        A publish that the client library abandons (a broker that stops answering heartbeats), or that is
        still waiting when its channel closes (the broker went away, the connection was cut or replaced),
        is a failed attempt like any other; the caller's own cancellation is not retried. Tasks sharing the
        connection share its reconnects. Opening a connection is bounded by the URL's "timeout" (60
        seconds).
        """
    async def close(self) -> None:
        """Closes the connection when there is one (a coroutine)."""
    async def __aenter__(self) -> Any:
        """Returns this connection; connects nothing."""
    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        """Closes the connection; an error of the block passes on."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class MQHelper:
    """The static operations of the RabbitMQ kit and the process-wide consumer tasks."""
    logger: logging.Logger
    _consumer_tasks: list[asyncio.Task]
    IGNORED_FOLDERS: list[Any]
    IGNORED_FILES: list[Any]
    @staticmethod
    def serialize_msg(msg: BaseModel) -> bytes:
        """The message body of a pydantic model: its JSON text, UTF-8 encoded."""
    @staticmethod
    def prepare_consumer_args(func: Any, message: Any) -> tuple[Any, ...]:
        """The positional arguments of a consumer for a received message: none for a consumer without parameters, else the body (a model instance when the first parameter is annotated with a pydantic model class, otherwise the UTF-8 text), then the message itself when the consumer has two or more parameters."""
    @staticmethod
    def consumer(mq_config: MQConfig) -> Callable[[_Func], _Func]:
        """A decorator that marks an async function as the consumer (subscriber) of the configured queue: it sets the function's __mq_config__ and returns the function itself."""
    @staticmethod
    async def connect(config: MQConfig) -> MQConnection:
        """Opens a publishing connection for the configuration and returns it (a coroutine)."""
    @staticmethod
    async def publish(conn: MQConnection, msg: str | BaseModel, *, message_id: str | None = None, timeout: float | None = 30.0) -> None:
        """Publishes one message over an open connection, bounded by `timeout` seconds as MQConnection.publish is; the caller closes the connection (a coroutine)."""
    @staticmethod
    def _process_py_file(py_file_path: str, analyze_only: bool = False) -> list[FunctionType]:
        """The consumer functions of one source file, loaded as a fresh module, by member name; a file that fails to load is logged and yields what was found before the failure."""
    @staticmethod
    async def _consume_messages(func: Callable[..., Awaitable[Any]], config: MQConfig) -> tuple[Any, ...]:
        """Connects for a consumer and looks its pre-configured queue up; returns (connection, queue) (a coroutine)."""
    @staticmethod
    async def _consume_loop(func: Callable[..., Awaitable[Any]], config: MQConfig, queue: Any) -> None:
        """Feeds the queue's messages to the consumer one at a time: acknowledged after success, requeued after a failure until the retry limit, then rejected (a coroutine). Under a retry limit a failed message goes back as a copy that counts its retries in the "x-kvt-retries" header, or, when no copy can be published, as it is, counted by this process. Counts in headers that are not whole numbers of at least 0 are ignored."""
    @staticmethod
    async def run_consumer(func: Callable[..., Awaitable[Any]], config: MQConfig) -> None:
        """Serves a consumer without end: consume passes that reconnect after each end or failure, with a pause between them; cancellation ends it (a coroutine)."""
    @staticmethod
    async def test_consumer(consumer: Callable[..., Awaitable[Any]]) -> None:
        """Runs one decorated consumer on its live queue in the caller's task, one connection and no retries, until it is interrupted or cancelled (also by the end of asyncio.run), which closes its connection (a coroutine)."""
    @staticmethod
    def register_consumers(root_folder: str) -> str | None:
        """Starts one consume-loop task per consumer found under the folder, on the running event loop; returns the registration lines, or None when nothing was registered or registration failed."""
    @staticmethod
    async def shutdown_consumers() -> None:
        """Cancels the registered consumer tasks and waits until all have ended (a coroutine)."""
    @staticmethod
    def load_consumers(folder: str, analyze_only: bool = False) -> list[FunctionType]:
        """The consumer functions of every .py file under the folder, top-down, skipping hidden and ignored folders and ignored files."""
    @staticmethod
    def validate_rfc1123_subdomain(name: str, resource_type: str) -> bool:
        """Whether the name is an RFC 1123 subdomain, as Kubernetes resource names must be; a name that is not draws a warning naming the resource type."""
    @staticmethod
    async def apply_topology(config: MQConfig) -> None:
        """Explicitly applies (declares) the exchange, queue and binding of the configuration on the broker, durable, and closes the connection afterwards (a coroutine). It assumes full configure privileges on the RabbitMQ cluster; without them, prefer mq.export_topology(...)."""
    @staticmethod
    def _render_topology_template(template_file_name: str, config: MQConfig, namespace: str, **kwargs: Any) -> str:
        """One topology template rendered with config, namespace and any further keyword variables."""
    @staticmethod
    def export_topology(config: MQConfig, files_path: str | None = None, namespace: str | None = None, create_user: bool = True, save_user_credentials: bool = True, create_virtual_host: bool = True, create_scripts: bool = True, comment_out_delete_commands: bool = True) -> None:
        """Writes the topology of the configuration as Kubernetes YAML for the RabbitMQ topology operator, one manifest per resource, with create and delete scripts and a read-me, into files_path (default: the current folder), for namespace (default: the runtime context's namespace)."""

class mq:
    """SDK for RabbitMQ operations.

        consumer(config)        marks an async function as the consumer (subscriber) of a queue
        connect(config)         opens a publishing connection (a coroutine)
        publish(conn, msg)      publishes a text or a pydantic model over it (a coroutine)
        test_consumer(func)     runs one consumer on its live queue until interrupted (a coroutine)
        apply_topology(config)  declares the exchange, queue and binding on the broker (a coroutine)
        export_topology(config, ...)  writes the topology as Kubernetes YAML with scripts

    Example:
        config = MQConfig(conn_str="amqp://user:pass@rabbitmq:5672/", exchange="orders",
                          exchange_type="direct", queue="orders-eu", routing_key="eu")

        @mq.consumer(config)
        async def on_order(text: str):
            ...

        await mq.apply_topology(config)
        async with await mq.connect(config) as conn:
            await mq.publish(conn, "order 42")
    """
    @staticmethod
    def consumer(mq_config: MQConfig) -> Callable[[_Func], _Func]:
        """A decorator that marks an async function as the consumer (subscriber) of the configured queue: it sets the function's __mq_config__ and returns the function itself."""
    @staticmethod
    async def connect(config: MQConfig) -> MQConnection:
        """Opens a publishing connection for the configuration and returns it (a coroutine)."""
    @staticmethod
    async def publish(conn: MQConnection, msg: str | BaseModel, *, message_id: str | None = None, timeout: float | None = 30.0) -> None:
        """Publishes one message over an open connection, bounded by `timeout` seconds as MQConnection.publish is; the caller closes the connection (a coroutine)."""
    @staticmethod
    async def test_consumer(consumer: Callable[..., Awaitable[Any]]) -> None:
        """Runs one decorated consumer on its live queue in the caller's task, one connection and no retries, until it is interrupted or cancelled (also by the end of asyncio.run), which closes its connection (a coroutine)."""
    @staticmethod
    async def apply_topology(config: MQConfig) -> None:
        """Explicitly applies (declares) the exchange, queue and binding of the configuration on the broker, durable, and closes the connection afterwards (a coroutine). It assumes full configure privileges on the RabbitMQ cluster; without them, prefer mq.export_topology(...)."""
    @staticmethod
    def export_topology(config: MQConfig, files_path: str | None = None, namespace: str | None = None, create_user: bool = True, save_user_credentials: bool = True, create_virtual_host: bool = True, create_scripts: bool = True, comment_out_delete_commands: bool = True) -> None:
        """Writes the topology of the configuration as Kubernetes YAML for the RabbitMQ topology operator, one manifest per resource, with create and delete scripts and a read-me, into files_path (default: the current folder), for namespace (default: the runtime context's namespace)."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
