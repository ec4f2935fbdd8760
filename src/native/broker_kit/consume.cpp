// Consume loops. run_consumer serves one consumer for the life of its task:
// each pass connects and looks the queue up (_consume_messages), feeds the
// queue's messages to the consumer one at a time (_consume_loop), closes the
// pass's connection and pauses, longer after many failed passes in a row.
// test_consumer runs a single pass in the caller's task. Only an error
// outside the Exception family (a cancellation, an interrupt) ends a loop,
// after the connection of the pass is closed.
#include "native/broker_kit/broker_kit.h"

namespace kvt::broker_kit {

namespace {

// Pause after a pass while fewer than kLateAfterFailures passes in a row have
// failed, and after that: a broker that stays away is asked less often.
constexpr int kEarlyErrorsSleepSec = 10;
constexpr int kLateErrorsSleepSec = 120;
constexpr int kLateAfterFailures = 20;
// The header that counts a message's failed deliveries in this loop. A
// message put back with a plain requeue comes back exactly as it was, and two
// messages may carry the same body and headers, so under a retry limit the
// loop puts back a copy that carries its own count, and nothing is counted
// apart from the message.
constexpr const char *kRetriesHeader = "x-kvt-retries";
// The properties a counted copy keeps. The user id is left out: the broker
// checks it against the connection that publishes the copy.
constexpr const char *kCopiedProperties[] = {"content_type", "content_encoding", "delivery_mode", "priority",
                                             "correlation_id", "reply_to", "expiration", "message_id",
                                             "timestamp", "type", "app_id"};

nb::object name_of(nb::handle func) { return nb::getattr(func, KIT_NAME("__name__")); }

bool at_least(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// A header of the message's application headers, or `fallback`.
nb::object header(nb::handle headers, const char *key, nb::handle fallback) {
    if (headers.is_none() || !kit::truthy(headers)) return nb::borrow(fallback);
    return headers.attr("get")(key, fallback);
}

// How often the broker dead-lettered the message, by the first "x-death" entry.
nb::object dead_letter_count(nb::handle headers) {
    nb::object deaths = header(headers, "x-death", nb::none());
    if (!PyList_Check(deaths.ptr()) || PyList_GET_SIZE(deaths.ptr()) == 0) return nb::int_(0);
    nb::handle first = PyList_GET_ITEM(deaths.ptr(), 0);
    if (!PyDict_Check(first.ptr())) return nb::int_(0);
    return first.attr("get")("count", 0);
}

// The message's retry count: the larger of the broker's dead-letter count and
// the loop's own count (a whole number, else none).
nb::object retry_count_of(nb::handle headers) {
    nb::object count = dead_letter_count(headers);
    nb::object own = header(headers, kRetriesHeader, nb::int_(0));
    if (PyLong_CheckExact(own.ptr()) && !at_least(count, own)) return own;
    return count;
}

// Puts a failed message back on its queue as a copy whose retry count is
// `retries`, then acknowledges the delivery. The channel confirms the copy
// before the original goes, so a failure between the two leaves both rather
// than neither.
kit::Coro requeue_counted(nb::object queue, nb::object message, nb::object retries) {
    nb::object headers = nb::getattr(message, KIT_NAME("headers"));
    nb::dict counted;
    if (!headers.is_none()) counted.update(headers);
    counted[kRetriesHeader] = retries;
    nb::dict properties;
    for (const char *name : kCopiedProperties) properties[name] = nb::getattr(message, name);
    nb::object copy = aio_pika().attr("Message")(message.attr("body"), "headers"_a = counted, **properties);
    nb::object exchange = queue.attr("channel").attr("default_exchange");
    nb::object sending = exchange.attr("publish")(copy, "routing_key"_a = queue.attr("name"));
    co_await kit::await(sending);
    nb::object acking = message.attr("ack")();
    co_await kit::await(acking);
    co_return nb::none();
}

// Settles a message whose processing failed with `failure`: put back while
// the retry limit is not reached (counted under a limit, a plain requeue
// without one), else a final rejection; one log line.
kit::Coro settle_failure(nb::object func, nb::object config, nb::object queue, nb::object message,
                         nb::object failure) {
    nb::object headers = nb::getattr(message, KIT_NAME("headers"));
    nb::object retry_count = retry_count_of(headers);
    nb::object msg_id = header(headers, "message_id", nb::str("N/A"));
    nb::object corr_id = header(headers, "correlation_id", nb::str("N/A"));
    nb::object max_retries = nb::getattr(config, KIT_NAME("max_retries"));
    nb::object ids = kit::concat_str({nb::str("(msg_id="), msg_id, nb::str(", corr_id="), corr_id, nb::str(")")});
    if (!max_retries.is_none() && at_least(retry_count, max_retries)) {
        nb::object rejecting = message.attr("reject")("requeue"_a = false);
        co_await kit::await(rejecting);
        log("error", kit::concat_str({nb::str("Message rejected in '"), name_of(func), nb::str("' after "), retry_count,
                                      nb::str(" retries: "), failure, nb::str(". "), ids}));
    } else {
        nb::object requeueing =
            max_retries.is_none()
                ? message.attr("reject")("requeue"_a = true)
                : kit::coroutine(requeue_counted(queue, message, retry_count + nb::int_(1)), "_requeue_counted");
        co_await kit::await(requeueing);
        log("error", kit::concat_str({nb::str("Error in '"), name_of(func), nb::str("', retry count "), retry_count,
                                      nb::str(": "), failure, nb::str(". Requeued. "), ids}));
    }
    co_return nb::none();
}

kit::Coro consume_messages_coro(nb::object func, nb::object config) {
    nb::object opening = kit::coroutine(open_connection(config, "RabbitMQ connection failed while consuming in loop."),
                                        "MQHelper._consume_messages");
    nb::object connection = co_await kit::await(opening);
    nb::object queue, error;
    try {
        nb::object opening = connection.attr("channel")();
        nb::object channel = co_await kit::await(opening);
        nb::object prefetch = nb::getattr(config, KIT_NAME("prefetch_count"));
        if (kit::truthy(prefetch)) {
            nb::object qos = channel.attr("set_qos")("prefetch_count"_a = prefetch);
            co_await kit::await(qos);
        }
        nb::object name = nb::getattr(config, KIT_NAME("queue"));
        if (name.is_none())
            kit::raise(PyExc_ValueError, "Queue must be specified in MQConfig for consumers (subscribers).");
        nb::object lookup = channel.attr("get_queue")(name, "ensure"_a = false);
        queue = co_await kit::await(lookup);
    } catch (...) {
        error = kit::exception_in_flight();
    }
    if (error.is_valid()) {
        // The pass never hands this connection back, so it is closed here.
        try {
            nb::object closing = connection.attr("close")();
            co_await kit::await(closing);
        } catch (...) {
            kit::ordinary_exception_in_flight();  // the set-up error is the one to
                                                  // report
        }
        kit::raise_exception(error);
    }
    log("info",
        kit::concat_str({nb::str("Obtained queue '"), nb::getattr(config, KIT_NAME("queue")),
                         nb::str("' (pre-configured) for consumer (subscriber): '"), name_of(func), nb::str("'")}));
    co_return nb::make_tuple(connection, queue);
}

kit::Coro consume_loop_coro(nb::object func, nb::object config, nb::object queue) {
    nb::object iterator = queue.attr("iterator")();
    nb::object entering = iterator.attr("__aenter__")();
    co_await kit::await(entering);
    nb::object error;
    nb::object prepare = helper().attr("prepare_consumer_args");
    try {
        for (;;) {
            nb::object message;
            try {
                nb::object next = iterator.attr("__anext__")();
                message = co_await kit::await(next);
            } catch (nb::python_error &e) {
                if (e.matches(PyExc_StopAsyncIteration)) break;
                throw;
            }
            nb::object failure;
            try {
                nb::object args = prepare(func, message);
                nb::object running = func(*args);
                co_await kit::await(running);
                nb::object acking = message.attr("ack")();
                co_await kit::await(acking);
            } catch (...) {
                failure = kit::ordinary_exception_in_flight();
            }
            if (failure.is_valid()) {
                nb::object settling =
                    kit::coroutine(settle_failure(func, config, queue, message, failure), "_settle_failure");
                co_await kit::await(settling);
            }
        }
    } catch (...) {
        error = kit::exception_in_flight();
    }
    nb::object leaving = iterator.attr("__aexit__")(*kit::exit_args(error));
    co_await kit::await(leaving);
    if (error.is_valid()) kit::raise_exception(error);
    co_return nb::none();
}

kit::Coro run_consumer_coro(nb::object func, nb::object config) {
    int failures_in_row = 0;
    for (;;) {
        nb::object connection = nb::none(), error;
        try {
            nb::object setting_up = helper().attr("_consume_messages")(func, config);
            nb::tuple pair = kit::unpack(co_await kit::await(setting_up), 2);
            connection = pair[0];
            nb::object consuming = helper().attr("_consume_loop")(func, config, pair[1]);
            co_await kit::await(consuming);
            failures_in_row = 0;
        } catch (...) {
            error = kit::exception_in_flight();
        }
        bool fatal = error.is_valid() && !ordinary(error);
        if (error.is_valid() && !fatal) {
            log("error", kit::concat_str({nb::str("Error in MQ loop for '"), name_of(func), nb::str("': "), error}));
            ++failures_in_row;
        }
        if (!connection.is_none()) {
            try {
                nb::object closing = connection.attr("close")();
                co_await kit::await(closing);
            } catch (...) {
                nb::object failure = kit::ordinary_exception_in_flight();
                log("error", kit::concat_str(
                                 {nb::str("Error closing connection for '"), name_of(func), nb::str("': "), failure}));
            }
        }
        if (fatal) kit::raise_exception(error);
        int pause_sec = failures_in_row < kLateAfterFailures ? kEarlyErrorsSleepSec : kLateErrorsSleepSec;
        nb::object pause = MQ_GLOBAL("asyncio").attr("sleep")(pause_sec);
        co_await kit::await(pause);
    }
}

kit::Coro run_test_for_consumer(nb::object func, nb::object config) {
    nb::object setting_up = helper().attr("_consume_messages")(func, config);
    nb::tuple pair = kit::unpack(co_await kit::await(setting_up), 2);
    nb::object connection = pair[0], error;
    try {
        nb::object consuming = helper().attr("_consume_loop")(func, config, pair[1]);
        co_await kit::await(consuming);
    } catch (...) {
        error = kit::exception_in_flight();
    }
    nb::object closing = connection.attr("close")();
    co_await kit::await(closing);
    if (error.is_valid()) kit::raise_exception(error);
    co_return nb::none();
}

kit::Coro test_consumer_coro(nb::object consumer) {
    try {
        nb::object config = nb::getattr(consumer, KIT_NAME("__mq_config__"));
        nb::object run = kit::coroutine(run_test_for_consumer(consumer, config), "run_test_for_consumer");
        co_await kit::await(run);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        log("info", "Interrupted by user. Exiting test consumer (subscriber).");
    }
    co_return nb::none();
}

}  // namespace

nb::object op_consume_messages() {
    return annotated(
        nb::cpp_function(
            [](nb::handle func, nb::handle config) {
                return kit::coroutine(consume_messages_coro(nb::borrow(func), nb::borrow(config)),
                                      "MQHelper._consume_messages");
            },
            nb::name("_consume_messages"), "func"_a.none(), "config"_a.none()),
        "_consume_messages", "MQHelper._consume_messages",
        {{"func", "FunctionType"}, {"config", "MQConfig"}, {"return", "tuple"}},
        "Connects for a consumer and looks its pre-configured queue up; returns (connection, queue) (a coroutine).");
}

nb::object op_consume_loop() {
    return annotated(nb::cpp_function(
                         [](nb::handle func, nb::handle config, nb::handle queue) {
                             return kit::coroutine(
                                 consume_loop_coro(nb::borrow(func), nb::borrow(config), nb::borrow(queue)),
                                 "MQHelper._consume_loop");
                         },
                         nb::name("_consume_loop"), "func"_a.none(), "config"_a.none(), "queue"_a.none()),
                     "_consume_loop", "MQHelper._consume_loop",
                     {{"func", "FunctionType"}, {"config", "MQConfig"}, {"return", "None"}},
                     "Feeds the queue's messages to the consumer one at a time: acknowledged after success, requeued "
                     "after a failure until the retry limit, then rejected (a coroutine). Under a retry limit a "
                     "failed message goes back as a copy that counts its retries in the \"x-kvt-retries\" header.");
}

nb::object op_run_consumer() {
    return annotated(
        nb::cpp_function(
            [](nb::handle func, nb::handle config) {
                return kit::coroutine(run_consumer_coro(nb::borrow(func), nb::borrow(config)), "MQHelper.run_consumer");
            },
            nb::name("run_consumer"), "func"_a.none(), "config"_a.none()),
        "run_consumer", "MQHelper.run_consumer", {{"func", "FunctionType"}, {"config", "MQConfig"}, {"return", "None"}},
        "Serves a consumer without end: consume passes that reconnect after each end or failure, with a pause between "
        "them; cancellation ends it (a coroutine).");
}

nb::object op_test_consumer() {
    return annotated(nb::cpp_function(
                         [](nb::handle consumer) {
                             return kit::coroutine(test_consumer_coro(nb::borrow(consumer)), "MQHelper.test_consumer");
                         },
                         nb::name("test_consumer"), "consumer"_a.none()),
                     "test_consumer", "MQHelper.test_consumer", {{"consumer", "FunctionType"}, {"return", "None"}},
                     "Runs one decorated consumer on its live queue in the caller's task, one connection and no "
                     "retries, until it is interrupted (a coroutine).");
}

}  // namespace kvt::broker_kit
