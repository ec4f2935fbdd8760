// The publishing connection: MQConnection opens a plain (not self-recovering)
// aio-pika connection, a channel and the exchange handle of the existing
// topology, and publishes one message at a time with three reconnecting
// retries one second apart. MQHelper.connect and MQHelper.publish are the
// facade's entries to it. Tasks that share one connection share its
// reconnects: one at a time, whose outcome every waiting retry takes, and
// every connection that a reconnect replaces is closed. An attempt still
// waiting when its channel closes (the connection died or was replaced) has
// failed and is retried. Each call carries one message id on all its
// attempts, and the whole call is bounded in time.
#include "native/broker_kit/broker_kit.h"

#include <cmath>

namespace kvt::broker_kit {

namespace {

// Publishes after this many failed retries are given up.
constexpr int kPublishRetries = 3;
// Seconds between closing the connection and reconnecting.
constexpr int kRetryPauseSec = 1;
// Seconds a publish may take, retries included, unless the caller says
// otherwise: a broker under a memory alarm takes the message and confirms it
// only once the alarm clears, which can take minutes.
constexpr double kPublishTimeoutSec = 30;

void init(nb::handle self, nb::handle config) {
    nb::setattr(self, KIT_NAME("config"), config);
    nb::setattr(self, KIT_NAME("connection"), nb::none());
    nb::setattr(self, KIT_NAME("channel"), nb::none());
    nb::setattr(self, KIT_NAME("exchange"), nb::none());
    nb::setattr(self, KIT_NAME("_published"), nb::int_(0));
}

// ---------------------------------------------------------------- channel watches

// The client library leaves publishes that queue on a channel as it dies
// waiting for ever (their write and confirmation futures are made after the
// channel rejected its own), so every attempt is watched: once its channel
// closes, for whatever reason, an attempt still waiting has failed.
//
// A watch is the tuple (exchange, closed, waiting, interrupted): the exchange
// whose channel it watches, a future done once that channel closed, the tasks
// awaiting an attempt in place, and those of them that the close cancelled.
constexpr int kWatchExchange = 0, kWatchClosed = 1, kWatchWaiting = 2, kWatchInterrupted = 3;

const char *const kLost = "Publish cancelled by the broker client: the connection was lost";

// Reads a finished future's outcome, so that an error nobody awaits any more
// is not reported as never retrieved.
void read_outcome(nb::handle future) {
    if (!kit::truthy(future.attr("cancelled")())) future.attr("exception")();
}

// The client library rejects the confirmation of every publish still pending
// when the channel dies, also of those whose caller stopped waiting (the
// attempt was cut off while its frames were still being written): their
// errors are read here.
void read_confirmations(nb::handle underlay) {
    nb::object confirmations = nb::getattr(underlay, KIT_NAME("confirmations"), nb::none());
    if (confirmations.is_none()) return;
    nb::object isfuture = MQ_GLOBAL("asyncio").attr("isfuture");
    nb::object reader = nb::cpp_function(&read_outcome, nb::name("_read_outcome"));
    for (nb::handle pending : nb::list(confirmations.attr("values")()))
        if (kit::truthy(isfuture(pending))) pending.attr("add_done_callback")(reader);
}

void on_channel_closed(nb::handle closed, nb::handle waiting, nb::handle interrupted, nb::handle underlay) {
    read_confirmations(underlay);
    if (!kit::truthy(closed.attr("done")())) closed.attr("set_result")(nb::none());
    for (nb::handle task : nb::list(waiting)) {
        interrupted.attr("add")(task);
        task.attr("cancel")();
    }
    waiting.attr("clear")();
}

// The watch of `channel` (whose client-library channel is `underlay`),
// without its exchange: (closed, waiting, interrupted).
nb::tuple watch_channel(nb::handle channel, nb::handle underlay) {
    nb::object closed = MQ_GLOBAL("asyncio").attr("get_running_loop")().attr("create_future")();
    nb::set waiting, interrupted;
    // A partial, not a capture: the collector sees what it holds, which leads
    // back to the channel.
    channel.attr("close_callbacks").attr("add")(kit::import("functools").attr("partial")(
        nb::cpp_function(
            [](nb::handle closed, nb::handle waiting, nb::handle interrupted, nb::handle underlay, nb::args) {
                on_channel_closed(closed, waiting, interrupted, underlay);
            },
            nb::name("_on_channel_closed")),
        closed, waiting, interrupted, underlay));
    if (kit::truthy(channel.attr("is_closed"))) on_channel_closed(closed, waiting, interrupted, underlay);
    return nb::make_tuple(closed, waiting, interrupted);
}

kit::Coro connect_coro(nb::object self) {
    nb::object config = nb::getattr(self, KIT_NAME("config"));
    nb::object opening_connection = kit::coroutine(
        open_connection(config, "RabbitMQ connection failed during MQConnection.connect"), "MQConnection.connect");
    nb::object connection = co_await kit::await(opening_connection);
    nb::object replaced = nb::getattr(self, KIT_NAME("connection"));
    nb::setattr(self, KIT_NAME("connection"), connection);
    if (!replaced.is_none() && !replaced.is(connection)) {
        try {
            nb::object closing = replaced.attr("close")();
            co_await kit::await(closing);
        } catch (...) {
            kit::ordinary_exception_in_flight();  // it is given up either way
        }
    }
    // With verify_delivery the broker confirms each publish and a returned
    // (unroutable) message fails it, so a lost message cannot pass for sent.
    // Without it a publish waits for no confirm (the client's default channel
    // would wait for one all the same).
    nb::object opening = kit::truthy(nb::getattr(config, KIT_NAME("verify_delivery")))
                             ? connection.attr("channel")("publisher_confirms"_a = true, "on_return_raises"_a = true)
                             : connection.attr("channel")("publisher_confirms"_a = false);
    nb::object channel = co_await kit::await(opening);
    nb::setattr(self, KIT_NAME("channel"), channel);
    nb::object underlay_of = channel.attr("get_underlay_channel")();
    nb::object underlay = co_await kit::await(underlay_of);
    nb::tuple watch = watch_channel(channel, underlay);
    nb::object setup = self.attr("_setup_exchange")("channel"_a = channel, "config"_a = config);
    nb::object exchange = co_await kit::await(setup);
    nb::setattr(self, KIT_NAME("exchange"), exchange);
    nb::setattr(self, KIT_NAME("_channel_watch"), nb::make_tuple(exchange, watch[0], watch[1], watch[2]));
    co_return self;
}

kit::Coro setup_exchange_coro(nb::object channel, nb::object config) {
    nb::object name = nb::getattr(config, KIT_NAME("exchange"));
    if (name.is_none()) co_return channel.attr("default_exchange");
    nb::object lookup = channel.attr("get_exchange")(name, "ensure"_a = false);
    nb::object exchange = co_await kit::await(lookup);
    co_return exchange;
}

kit::Coro close_coro(nb::object self) {
    nb::object connection = nb::getattr(self, KIT_NAME("connection"));
    if (!connection.is_none()) {
        nb::object closing = connection.attr("close")();
        co_await kit::await(closing);
    }
    co_return nb::none();
}

kit::Coro aenter_coro(nb::object self) { co_return self; }

kit::Coro aexit_coro(nb::object self) {
    nb::object closing = self.attr("close")();
    co_await kit::await(closing);
    co_return nb::none();
}

// The message's body: a model's JSON, or the text; TypeError otherwise.
nb::object body_of(nb::handle msg) {
    if (kit::is_instance(msg, MQ_GLOBAL("BaseModel"))) return helper().attr("serialize_msg")(msg);
    if (PyUnicode_Check(msg.ptr())) return msg.attr("encode")("utf-8");
    kit::raise(PyExc_TypeError, "Message must be a str or a Pydantic model instance.");
}

// Awaits `task`, one step of this connection's work. The client library
// cancels pending work when it gives a connection up (no heartbeat from a hung
// broker): a task cancelled that way ends in ConnectionError(`lost`), a failed
// step for the retries to handle, not a cancellation of the caller. So does a
// task still pending when `closed` (the end of the channel it works on, or
// None) comes; it is cancelled. The caller's own cancellation goes on, and
// cancels the task when it is `owned` (a shared reconnect runs on for the
// others).
kit::Coro outcome(nb::object task, bool owned, const char *lost, nb::object closed = nb::none()) {
    nb::object asyncio = MQ_GLOBAL("asyncio");
    try {
        nb::object waiting = closed.is_none() ? asyncio.attr("wait")(nb::make_tuple(task))
                                              : asyncio.attr("wait")(nb::make_tuple(task, closed),
                                                                     "return_when"_a = asyncio.attr("FIRST_COMPLETED"));
        co_await kit::await(waiting);
    } catch (...) {
        if (owned) task.attr("cancel")();
        throw;
    }
    if (!kit::truthy(task.attr("done")())) {
        task.attr("cancel")();
        kit::raise(PyExc_ConnectionError, lost);
    }
    if (kit::truthy(task.attr("cancelled")())) kit::raise(PyExc_ConnectionError, lost);
    co_return task.attr("result")();
}

// One publish through `exchange`, on a task of its own, given up when
// `closed` (the end of the exchange's channel, or None) comes first.
nb::object send_once(nb::handle exchange, nb::handle closed, nb::handle message, nb::handle key,
                     nb::handle mandatory) {
    nb::object sending = MQ_GLOBAL("asyncio").attr("ensure_future")(
        exchange.attr("publish")(message, "routing_key"_a = key, "mandatory"_a = mandatory));
    return kit::coroutine(outcome(sending, true, kLost, nb::borrow(closed)), "MQConnection._send");
}

// The watch of `exchange`: None unless it is the exchange the last connect
// set up (it may be set by hand).
nb::object watch_of(nb::handle self, nb::handle exchange) {
    nb::object watch = nb::getattr(self, KIT_NAME("_channel_watch"), nb::none());
    if (watch.is_none() || !watch[kWatchExchange].is(exchange)) return nb::none();
    return watch;
}

// One attempt: a publish through `exchange`. It is awaited in place, in the
// caller's task, where the close of its channel cancels it (as a time-out
// would) and the cancellation becomes ConnectionError; the caller's own
// cancellation goes on. Where a task cannot tell the two apart (Python 3.10)
// or there is no task or no watch, the publish runs on a task of its own.
kit::Coro attempt_coro(nb::object exchange, nb::object watch, nb::object message, nb::object key,
                       nb::object mandatory) {
    nb::object asyncio = MQ_GLOBAL("asyncio");
    nb::object task = PY_VERSION_HEX >= 0x030B0000 ? asyncio.attr("current_task")() : nb::none();
    if (task.is_none() || watch.is_none() || kit::truthy(watch[kWatchClosed].attr("done")())) {
        nb::object sending =
            send_once(exchange, watch.is_none() ? nb::none() : watch[kWatchClosed], message, key, mandatory);
        co_await kit::await(sending);
        co_return nb::none();
    }
    nb::object waiting = watch[kWatchWaiting], interrupted = watch[kWatchInterrupted];
    waiting.attr("add")(task);
    nb::object error;
    try {
        nb::object sending = exchange.attr("publish")(message, "routing_key"_a = key, "mandatory"_a = mandatory);
        co_await kit::await(sending);
    } catch (...) {
        error = kit::exception_in_flight();
    }
    waiting.attr("discard")(task);
    if (kit::truthy(interrupted.attr("__contains__")(task))) {
        interrupted.attr("discard")(task);
        task.attr("uncancel")();
    }
    if (!error.is_valid()) co_return nb::none();
    // A cancellation nobody asked of the task: the close, or the client
    // library giving the connection up.
    if (kit::is_instance(error, asyncio.attr("CancelledError")) &&
        nb::cast<long>(task.attr("cancelling")()) == 0)
        kit::raise(PyExc_ConnectionError, kLost);
    kit::raise_exception(error);
}

nb::object publish_attempt(nb::handle self, nb::handle exchange, nb::handle message, nb::handle key,
                           nb::handle mandatory) {
    return kit::coroutine(attempt_coro(nb::borrow(exchange), watch_of(self, exchange), nb::borrow(message),
                                       nb::borrow(key), nb::borrow(mandatory)),
                          "MQConnection._send");
}

// A reconnect: close (a broken connection may fail to close), pause, connect.
kit::Coro reconnect_coro(nb::object self) {
    nb::object error;
    try {
        try {
            nb::object closing = self.attr("close")();
            co_await kit::await(closing);
        } catch (...) {
            kit::ordinary_exception_in_flight();
        }
        nb::object pause = MQ_GLOBAL("asyncio").attr("sleep")(kRetryPauseSec);
        co_await kit::await(pause);
        nb::object connecting = self.attr("connect")();
        co_await kit::await(connecting);
    } catch (...) {
        error = kit::exception_in_flight();
    }
    nb::setattr(self, KIT_NAME("_reconnecting"), nb::none());
    if (error.is_valid()) kit::raise_exception(error);
    co_return nb::none();
}

// Renews the connection for a retry whose last attempt used `used` (None when
// there was no exchange). A reconnect under way is joined, its outcome taken
// as this retry's; an exchange renewed since the attempt is used as it is.
kit::Coro renew(nb::object self, nb::object used) {
    nb::object asyncio = MQ_GLOBAL("asyncio");
    nb::object pending = nb::getattr(self, KIT_NAME("_reconnecting"), nb::none());
    if (pending.is_none() || kit::truthy(pending.attr("done")())) {
        nb::object current = nb::getattr(self, KIT_NAME("exchange"));
        if (!current.is_none() && !current.is(used)) co_return nb::none();
        pending = asyncio.attr("ensure_future")(kit::coroutine(reconnect_coro(self), "MQConnection._reconnect"));
        nb::setattr(self, KIT_NAME("_reconnecting"), pending);
    }
    nb::object joining = kit::coroutine(
        outcome(pending, false, "Reconnect cancelled by the broker client: the connection was lost"),
        "MQConnection._join_reconnect");
    co_await kit::await(joining);
    co_return nb::none();
}

// The error line of a message given up with verify_delivery=False: its number
// on this connection, its exchange and its routing key, then `why`.
void log_given_up(nb::handle number, nb::handle exchange_name, nb::handle key, nb::handle why) {
    nb::object shown = exchange_name.is_none() ? nb::object(nb::str("")) : nb::borrow(exchange_name);
    log("error", kit::concat_str({nb::str("Message delivery failed but verify_delivery=False; not raising exception. "
                                          "Message "),
                                  number, nb::str(" of this connection, exchange "), nb::repr(shown),
                                  nb::str(", routing key "), nb::repr(key), why}));
}

// The attempts of one publish: the first, then the reconnecting retries.
kit::Coro deliver_coro(nb::object self, nb::object message, nb::object key, nb::object mandatory,
                       nb::object exchange_name, nb::object number) {
    nb::object config = nb::getattr(self, KIT_NAME("config"));
    nb::object first_failure, used = nb::getattr(self, KIT_NAME("exchange"));
    try {
        if (used.is_none()) kit::raise(PyExc_Exception, "No exchange instance available. Cannot publish message.");
        nb::object sending = publish_attempt(self, used, message, key, mandatory);
        co_await kit::await(sending);
        co_return nb::none();
    } catch (...) {
        first_failure = kit::ordinary_exception_in_flight();
    }
    log("error",
        kit::concat_str({nb::str("Publish failed: "), first_failure, nb::str(". Attempting to reconnect and retry.")}));
    for (int attempt = 1; attempt <= kPublishRetries; ++attempt) {
        try {
            nb::object renewing = kit::coroutine(renew(self, used), "MQConnection._renew");
            co_await kit::await(renewing);
            used = nb::getattr(self, KIT_NAME("exchange"));
            if (used.is_none()) kit::raise(PyExc_Exception, "No exchange instance available after reconnect.");
            nb::object sending = publish_attempt(self, used, message, key, mandatory);
            co_await kit::await(sending);
            co_return nb::none();
        } catch (...) {
            nb::object failure = kit::ordinary_exception_in_flight();
            log("error", kit::concat_str({nb::str("Retry "), nb::int_(attempt), nb::str(" failed: "), failure}));
        }
    }
    if (kit::truthy(nb::getattr(config, KIT_NAME("verify_delivery"))))
        kit::raise_from(PyExc_Exception, nb::str("Message delivery verification failed after retries"), first_failure);
    log_given_up(number, exchange_name, key, nb::str("."));
    co_return nb::none();
}

// The bound of a publish in seconds: a positive number, or None for none.
void check_timeout(nb::handle timeout) {
    if (timeout.is_none()) return;
    if (PyBool_Check(timeout.ptr()) || !(PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())))
        kit::raise(PyExc_TypeError, kit::concat_str({nb::str("timeout must be a number of seconds or None, not "),
                                                     nb::str(Py_TYPE(timeout.ptr())->tp_name)}));
    double seconds = nb::cast<double>(nb::float_(timeout));
    if (!(seconds > 0) || std::isinf(seconds))
        kit::raise(PyExc_ValueError, kit::concat_str({nb::str("timeout must be a positive number of seconds, not "),
                                                      nb::repr(timeout)}));
}

kit::Coro publish_coro(nb::object self, nb::object msg, nb::object message_id, nb::object timeout) {
    nb::object aio = aio_pika();
    nb::object body = body_of(msg);
    if (!message_id.is_none()) {
        kit::require_str(message_id, "message_id");
        if (!kit::truthy(message_id)) kit::raise(PyExc_ValueError, "message_id must not be empty");
    }
    check_timeout(timeout);
    nb::object config = nb::getattr(self, KIT_NAME("config"));
    // One id for every attempt of this call, so that a consumer can tell a
    // repeat (a retry of a message the broker stored before its confirm was
    // lost) from a new message.
    if (message_id.is_none()) message_id = kit::import("uuid").attr("uuid4")().attr("hex");
    nb::object message = aio.attr("Message")(body, "delivery_mode"_a = aio.attr("DeliveryMode").attr("PERSISTENT"),
                                             "message_id"_a = message_id);
    nb::object exchange_name = nb::getattr(config, KIT_NAME("exchange"));
    if (!exchange_name.is_none() && kit::truthy(exchange_name)) {
        nb::object headers = nb::getattr(config, KIT_NAME("headers"));
        if (kit::equals(exchange_kind(config), nb::str("headers")) && !headers.is_none() && kit::truthy(headers))
            nb::setattr(message, KIT_NAME("headers"), headers);
    }
    nb::object routing_key = nb::getattr(config, KIT_NAME("routing_key"));
    bool no_key = routing_key.is_none() || !kit::truthy(routing_key);
    if (exchange_name.is_none() && no_key) {
        nb::object queue = nb::getattr(config, KIT_NAME("queue"));
        if (queue.is_none())
            kit::raise(PyExc_ValueError, "For direct queue publishing, MQConfig.queue must be provided.");
        routing_key = queue;
        no_key = !kit::truthy(routing_key);
    }
    nb::object key = no_key ? nb::str("") : routing_key;
    nb::object mandatory = nb::getattr(config, KIT_NAME("verify_delivery"));
    // The message's number on this connection, 1 for the first publish: what
    // names a message that is given up without an error to the caller.
    nb::object number = nb::int_(nb::cast<long long>(nb::getattr(self, KIT_NAME("_published"), nb::int_(0))) + 1);
    nb::setattr(self, KIT_NAME("_published"), number);

    nb::object delivering =
        kit::coroutine(deliver_coro(self, message, key, mandatory, exchange_name, number), "MQConnection._deliver");
    if (timeout.is_none()) {
        co_await kit::await(delivering);
        co_return nb::none();
    }
    nb::object asyncio = MQ_GLOBAL("asyncio");
    nb::object error;
    try {
        nb::object bounded = asyncio.attr("wait_for")(delivering, timeout);
        co_await kit::await(bounded);
        co_return nb::none();
    } catch (...) {
        error = kit::exception_in_flight();
    }
    if (!kit::is_instance(error, asyncio.attr("TimeoutError"))) kit::raise_exception(error);
    if (kit::truthy(nb::getattr(config, KIT_NAME("verify_delivery"))))
        kit::raise(PyExc_TimeoutError, kit::concat_str({nb::str("Message delivery verification timed out after "),
                                                        timeout, nb::str(" seconds")}));
    log_given_up(number, exchange_name, key,
                 kit::concat_str({nb::str(": not delivered within "), timeout, nb::str(" seconds.")}));
    co_return nb::none();
}

kit::Coro helper_connect_coro(nb::object config) {
    nb::object conn = MQ_GLOBAL("MQConnection")(config);
    nb::object connecting = conn.attr("connect")();
    co_await kit::await(connecting);
    co_return conn;
}

kit::Coro helper_publish_coro(nb::object conn, nb::object msg, nb::object message_id, nb::object timeout) {
    nb::object sending = conn.attr("publish")(msg, "message_id"_a = message_id, "timeout"_a = timeout);
    co_await kit::await(sending);
    co_return nb::none();
}

nb::object method(nb::handle fn, const char *name, const char *qualname,
                  std::initializer_list<std::pair<const char *, const char *>> annotations, const char *doc) {
    return annotated(fn, name, qualname, annotations, doc);
}

const char *const kPublishDoc =
    "Publishes a message asynchronously, retrying upon failure (such as a lost connection).\n"
    "\n"
    "Delivery is verified by default (MQConfig.verify_delivery is true): the broker must route the\n"
    "message and confirm that it holds it, an unroutable message, which the broker returns, counts as\n"
    "a failed attempt, and a message still not delivered after the retries raises. So each call that\n"
    "returns has a message the broker holds. Delivery is at least once: a message the broker stored\n"
    "just before the connection was cut, its confirm lost, is stored again by the retry. Every attempt\n"
    "of one call carries the same AMQP message_id (`message_id`, else a random one), by which a\n"
    "consumer drops a repeat.\n"
    "\n"
    "The call, retries included, is bounded by `timeout` seconds (None: no bound): a broker under a\n"
    "memory or disk alarm, which holds publishes back until the alarm clears, or a connection that\n"
    "stopped carrying anything, ends a verified publish in TimeoutError \"Message delivery verification\n"
    "timed out after <timeout> seconds\"; the broker may still store that message later.\n"
    "\n"
    "With verify_delivery=False there are no confirms: a call returns once the message is written to\n"
    "the connection, and a message still on its way when the connection is cut or the broker stops is\n"
    "lost without any sign (the client cannot know of it); unroutable messages are dropped by the\n"
    "broker. Only a message whose retries all failed, or whose call passed `timeout`, is named in an\n"
    "error line, by its number on this connection, its exchange and its routing key; the call returns\n"
    "normally. A text is sent as UTF-8, a pydantic model as its UTF-8 JSON, persistent and without a\n"
    "content type.\n"
    "\n"
    "A publish that the client library abandons (a broker that stops answering heartbeats), or that is\n"
    "still waiting when its channel closes (the broker went away, the connection was cut or replaced),\n"
    "is a failed attempt like any other; the caller's own cancellation is not retried. Tasks sharing the\n"
    "connection share its reconnects. Opening a connection is bounded by the URL's \"timeout\" (60\n"
    "seconds).";

// Seconds that opening a connection may take, handshake included: the URL's
// "timeout" (which aiormq reads but applies to nothing), else its default. A
// hung broker accepts the TCP connection and never answers, so without a
// bound a reconnect would wait for ever.
constexpr double kConnectTimeoutSec = 60;

double connect_timeout(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return kConnectTimeoutSec;
    nb::object given;
    try {
        given = kit::import_attr("yarl", "URL")(url).attr("query").attr("get")("timeout");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return kConnectTimeoutSec;  // aio-pika reports the unreadable URL itself
    }
    if (given.is_none()) return kConnectTimeoutSec;
    PyObject *number = PyNumber_Float(given.ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();  // not a number: the default applies
        return kConnectTimeoutSec;
    }
    double seconds = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return seconds > 0 ? seconds : kConnectTimeoutSec;
}

}  // namespace

kit::Coro open_connection(nb::object config, const char *failure) {
    try {
        nb::object url = nb::getattr(config, KIT_NAME("conn_str"));
        nb::object pending = aio_pika().attr("connect")(url, "timeout"_a = connect_timeout(url));
        nb::object connection = co_await kit::await(pending);
        co_return connection;
    } catch (...) {
        kit::log_with_trace(MQ_GLOBAL("mq_logger"), "debug", nb::str(failure), kit::exception_in_flight());
        throw;
    }
}

void define_connection(nb::module_ &m) {
    kit::ClassBuilder c(m, "MQConnection");
    c.attr(
        "__doc__",
        nb::str(
            "An asynchronous RabbitMQ connection for publishing: establishes the connection and the channel, retrieves "
            "the exchange from the existing topology, publishes messages with retry logic and closes the connection."));
    c.attr("__init__", method(nb::cpp_function(&init, nb::name("__init__"), "self"_a, "config"_a.none()), "__init__",
                              "MQConnection.__init__", {{"config", "MQConfig"}, {"return", "None"}},
                              "Keeps the configuration; connects nothing."));
    c.attr("connect",
           method(nb::cpp_function(
                      [](nb::handle self) {
                          return kit::coroutine(connect_coro(nb::borrow(self)), "MQConnection.connect");
                      },
                      nb::name("connect"), "self"_a),
                  "connect", "MQConnection.connect", {{"return", "MQConnection"}},
                  "Opens the connection, the channel and the exchange handle; returns this connection (a coroutine)."));
    c.static_method(
        "_setup_exchange",
        method(nb::cpp_function(
                   [](nb::handle channel, nb::handle config) {
                       return kit::coroutine(setup_exchange_coro(nb::borrow(channel), nb::borrow(config)),
                                             "MQConnection._setup_exchange");
                   },
                   nb::name("_setup_exchange"), "channel"_a.none(), "config"_a.none()),
               "_setup_exchange", "MQConnection._setup_exchange", {{"config", "MQConfig"}},
               "The exchange handle of the configuration: the channel's default exchange when no exchange is named, "
               "else a handle on the named exchange, neither declared nor checked (a coroutine)."));
    c.attr("publish", method(nb::cpp_function(
                                 [](nb::handle self, nb::handle msg, nb::handle message_id, nb::handle timeout) {
                                     return kit::coroutine(publish_coro(nb::borrow(self), nb::borrow(msg),
                                                                        nb::borrow(message_id), nb::borrow(timeout)),
                                                           "MQConnection.publish");
                                 },
                                 nb::name("publish"), "self"_a, "msg"_a.none(), nb::kw_only(),
                                 "message_id"_a.none() = nb::none(), "timeout"_a.none() = kPublishTimeoutSec),
                             "publish", "MQConnection.publish",
                             {{"msg", "str | BaseModel"}, {"message_id", "str | None"}, {"timeout", "float | None"}},
                             kPublishDoc));
    c.attr(
        "close",
        method(nb::cpp_function(
                   [](nb::handle self) { return kit::coroutine(close_coro(nb::borrow(self)), "MQConnection.close"); },
                   nb::name("close"), "self"_a),
               "close", "MQConnection.close", {{"return", "None"}},
               "Closes the connection when there is one (a coroutine)."));
    c.attr("__aenter__",
           method(nb::cpp_function(
                      [](nb::handle self) {
                          return kit::coroutine(aenter_coro(nb::borrow(self)), "MQConnection.__aenter__");
                      },
                      nb::name("__aenter__"), "self"_a),
                  "__aenter__", "MQConnection.__aenter__", {}, "Returns this connection; connects nothing."));
    c.attr("__aexit__", method(nb::cpp_function(
                                   [](nb::handle self, nb::handle, nb::handle, nb::handle) {
                                       return kit::coroutine(aexit_coro(nb::borrow(self)), "MQConnection.__aexit__");
                                   },
                                   nb::name("__aexit__"), "self"_a, "exc_type"_a.none(), "exc"_a.none(), "tb"_a.none()),
                               "__aexit__", "MQConnection.__aexit__", {{"return", "None"}},
                               "Closes the connection; an error of the block passes on."));
    c.finish();
}

nb::object op_connect() {
    return annotated(nb::cpp_function(
                         [](nb::handle config) {
                             return kit::coroutine(helper_connect_coro(nb::borrow(config)), "MQHelper.connect");
                         },
                         nb::name("connect"), "config"_a.none()),
                     "connect", "MQHelper.connect", {{"config", "MQConfig"}, {"return", "MQConnection"}},
                     "Opens a publishing connection for the configuration and returns it (a coroutine).");
}

nb::object op_publish() {
    return annotated(
        nb::cpp_function(
            [](nb::handle conn, nb::handle msg, nb::handle message_id, nb::handle timeout) {
                return kit::coroutine(helper_publish_coro(nb::borrow(conn), nb::borrow(msg), nb::borrow(message_id),
                                                          nb::borrow(timeout)),
                                      "MQHelper.publish");
            },
            nb::name("publish"), "conn"_a.none(), "msg"_a.none(), nb::kw_only(), "message_id"_a.none() = nb::none(),
            "timeout"_a.none() = kPublishTimeoutSec),
        "publish", "MQHelper.publish",
        {{"conn", "MQConnection"},
         {"msg", "str | BaseModel"},
         {"message_id", "str | None"},
         {"timeout", "float | None"},
         {"return", "None"}},
        "Publishes one message over an open connection, bounded by `timeout` seconds as MQConnection.publish is; "
        "the caller closes the connection (a coroutine).");
}

}  // namespace kvt::broker_kit
