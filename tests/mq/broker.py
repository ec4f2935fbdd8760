"""A private RabbitMQ node for the tests: its own node name, data and log
folders, configuration, Erlang cookie and free loopback ports (AMQP, the
Erlang distribution port and a port-mapper daemon of its own), so that other
runs on the machine are neither reached nor disturbed. The server refuses to
run as root, so it runs as the `rabbitmq` user that the Debian package
creates."""
import asyncio
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
CTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"
USER = "rabbitmq"


def free_ports(n):
    """Free loopback ports below the kernel's ephemeral range: a node killed
    and started again binds its ports anew, and a port the kernel hands out
    for bind(0) could be taken by another test while the node is down."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    ports, rng = [], random.SystemRandom()
    while len(ports) < n:
        port = rng.randrange(10000, max(low, 10001 + n))
        if port in ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        ports.append(port)
    return ports


def available() -> bool:
    return os.path.exists(SERVER)


class Broker:
    def __init__(self):
        self.port, self.dist_port, self.epmd_port = free_ports(3)
        self.node = f"kvt-test-{os.getpid()}-{self.port}@localhost"
        self.base = Path(tempfile.mkdtemp(prefix="kvt-rabbit-"))
        self.proc = None

    @property
    def url(self) -> str:
        return f"amqp://guest:guest@127.0.0.1:{self.port}/"

    def _env(self):
        b = self.base
        env = {k: v for k, v in os.environ.items() if not k.startswith(("RABBITMQ_", "ERL_"))}
        env.update(
            HOME=str(b),
            RABBITMQ_NODENAME=self.node,
            RABBITMQ_NODE_IP_ADDRESS="127.0.0.1",
            RABBITMQ_NODE_PORT=str(self.port),
            RABBITMQ_DIST_PORT=str(self.dist_port),
            ERL_EPMD_PORT=str(self.epmd_port),
            ERL_EPMD_ADDRESS="127.0.0.1",
            RABBITMQ_CONF_ENV_FILE=str(b / "rabbitmq-env.conf"),
            RABBITMQ_CONFIG_FILE=str(b / "rabbitmq"),
            RABBITMQ_ADVANCED_CONFIG_FILE=str(b / "advanced.config"),
            RABBITMQ_ENABLED_PLUGINS_FILE=str(b / "enabled_plugins"),
            RABBITMQ_MNESIA_BASE=str(b / "mnesia"),
            RABBITMQ_LOG_BASE=str(b / "log"),
            RABBITMQ_PID_FILE=str(b / "node.pid"),
            RABBITMQ_LOGS=str(b / "log" / "node.log"),
        )
        return env

    def start(self, timeout=90):
        b = self.base
        (b / "rabbitmq-env.conf").write_text("")
        (b / "enabled_plugins").write_text("[].\n")
        (b / "rabbitmq.conf").write_text(
            "listeners.tcp.default = 127.0.0.1:%d\n"
            "disk_free_limit.absolute = 1MB\n"
            "log.console = false\n"
            "log.file.level = warning\n" % self.port
        )
        for d in ("mnesia", "log"):
            (b / d).mkdir(exist_ok=True)
        as_root = os.geteuid() == 0
        if as_root:
            pw = pwd.getpwnam(USER)
            for p in [b, *b.rglob("*")]:
                os.chown(p, pw.pw_uid, pw.pw_gid)
            os.chmod(b, 0o700)
        cmd = [SERVER]
        if as_root:
            cmd = ["runuser", "-u", USER, "--", *cmd]
        self.proc = subprocess.Popen(
            cmd, env=self._env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True
        )
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                log = "".join(p.read_text(errors="replace")[-2000:] for p in (b / "log").glob("*.log"))
                raise RuntimeError(f"RabbitMQ exited with {self.proc.returncode}:\n{log}")
            if self._ready():
                return self
            time.sleep(0.2)
        raise RuntimeError(f"RabbitMQ did not start within {timeout} s; see {b / 'log'}")

    def kill(self):
        """The node killed at once (SIGKILL), its data kept for a restart with start()."""
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=30)

    def restart(self, timeout=300):
        """The node stopped cleanly and started again: what it holds is then
        on disk (a node killed within seconds of a queue's declaration can
        come back without the queue, and the messages it held)."""
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=120)
        return self.start(timeout=timeout)

    def ctl(self, *args):
        """rabbitmqctl against this node (as the server's user, who holds the node's cookie)."""
        cmd = [CTL, "-n", self.node, *args]
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", USER, "--", *cmd]
        done = subprocess.run(cmd, env=self._env(), capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"rabbitmqctl {' '.join(args)} failed: {done.stderr or done.stdout}")

    def wait_for_queue(self, name, timeout=120):
        """Until a passive declare of the queue `name` succeeds on a fresh
        connection: a restarted node answers AMQP before it has recovered its
        durable queues (and routes nothing to them meanwhile), the longer on a
        busy machine."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                asyncio.run(queue_size(self, name))
                return
            except Exception as e:  # not recovered yet, or the node not answering yet
                last = e
            if time.monotonic() > deadline:
                raise RuntimeError(f"the restarted node has no queue {name!r} after {timeout} s: {last!r}")
            time.sleep(0.5)

    def _ready(self) -> bool:
        # The listener answers the AMQP greeting with the broker's start frame.
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"AMQP\x00\x00\x09\x01")
                return s.recv(1)[:1] == b"\x01"
        except OSError:
            return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        # The node's own port mapper outlives it; it serves only this node.
        subprocess.run(["epmd", "-port", str(self.epmd_port), "-kill"], env=self._env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(self.base, ignore_errors=True)


def started_broker() -> Broker:
    """A private node, started; a free port may be taken by another run
    before the node binds it, so a failed start is tried again on new ports."""
    for attempt in range(3):
        node = Broker()
        try:
            return node.start()
        except RuntimeError:
            node.stop()
            if attempt == 2:
                raise


# ---------------------------------------------------------------- helpers of the tests

MQ_LOGGER = "korvanta.core.mq"


def mq_lines(handler, level=None):
    return [r.getMessage() for r in handler.records
            if r.name == MQ_LOGGER and (level is None or r.levelname == level)]


def open_connections(broker) -> int:
    """Established TCP connections to the node's AMQP port (only this run uses it)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    cols = row.split()
                    if int(cols[2].rsplit(":", 1)[1], 16) == broker.port and cols[3] == "01":
                        count += 1
        except FileNotFoundError:
            pass
    return count


def settled_connections(broker, expected, timeout=30.0) -> int:
    """The connection count once it reaches `expected` (or the last one seen)."""
    deadline = time.monotonic() + timeout
    while True:
        n = open_connections(broker)
        if n == expected or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


async def until(cond, timeout=30.0):
    """Returns once `cond()` holds; AssertionError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(0.02)


async def declare_queue(broker, queue, **arguments):
    import aio_pika

    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        await ch.declare_queue(queue, durable=True, arguments=arguments or None)


async def get_messages(broker, queue, n=1, timeout=5.0):
    """Up to n messages taken (and acknowledged) from a queue with a plain client."""
    import aio_pika

    got = []
    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        q = await ch.get_queue(queue, ensure=False)
        deadline = time.monotonic() + timeout
        while len(got) < n and time.monotonic() < deadline:
            msg = await q.get(fail=False)
            if msg is None:
                await asyncio.sleep(0.02)
                continue
            await msg.ack()
            got.append(msg)
    return got


async def drain_queue(broker, queue, timeout=300.0, expect=0):
    """Every message the queue holds, taken by one consumer and acknowledged
    once all are in (a get per message can take longer than a reading's time
    limit on a busy machine); AssertionError when they do not all come in time.

    `expect`: how many the caller knows were sent, unconfirmed, just before.
    The node routes a message to its queue after the publishing connection
    has moved on (even after it closed), so the count is read again, within
    the time limit, until it holds that many."""
    import aio_pika

    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        deadline = time.monotonic() + timeout
        while True:
            q = await ch.declare_queue(queue, passive=True)
            count = q.declaration_result.message_count
            if count >= expect or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.05)
        if count == 0:
            return []
        # Unacknowledged until all are in, so the node sends exactly those it holds.
        await ch.set_qos(prefetch_count=count)
        got, all_in = [], asyncio.get_running_loop().create_future()

        async def take(message):
            got.append(message)
            if len(got) == count and not all_in.done():
                all_in.set_result(None)

        tag = await q.consume(take)
        try:
            await asyncio.wait_for(asyncio.shield(all_in), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"{len(got)} of the {count} messages of {queue!r} read in {timeout} s") from None
        await q.cancel(tag)
        await got[-1].ack(multiple=True)
    return got


async def queue_size(broker, queue) -> int:
    import aio_pika

    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        q = await ch.declare_queue(queue, passive=True)
        return q.declaration_result.message_count


class Relay:
    """A TCP relay on loopback in front of the node, standing for the network
    and the broker's fate: `drop()` cuts every open connection at once (a
    broker killed and back at once), `freeze()` stops all traffic until
    `thaw()` (a broker that hangs), `live()` counts the client connections
    still open through it."""

    def __init__(self, broker):
        self._target = ("127.0.0.1", broker.port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._pairs = set()
        self._lock = threading.Lock()
        self._flowing = threading.Event()
        self._flowing.set()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self) -> str:
        return f"amqp://guest:guest@127.0.0.1:{self.port}/"

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection(self._target)
            pair = (client, server)
            with self._lock:
                self._pairs.add(pair)
            threading.Thread(target=self._pump, args=(pair, client, server), daemon=True).start()
            threading.Thread(target=self._pump, args=(pair, server, client), daemon=True).start()

    def _pump(self, pair, src, dst):
        try:
            while data := src.recv(65536):
                self._flowing.wait()
                dst.sendall(data)
        except OSError:
            pass
        self._cut(pair)

    def _cut(self, pair):
        with self._lock:
            if pair not in self._pairs:
                return
            self._pairs.discard(pair)
        for sock in pair:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def live(self) -> int:
        with self._lock:
            return len(self._pairs)

    def drop(self):
        with self._lock:
            pairs = list(self._pairs)
        for pair in pairs:
            self._cut(pair)

    def freeze(self):
        self._flowing.clear()

    def thaw(self):
        self._flowing.set()

    def close(self):
        self.thaw()
        self._listener.close()
        self.drop()
