// Consume loops. run_consumer serves one consumer for the life of its task:
// each pass connects and looks the queue up (_consume_messages), feeds the
// queue's messages to the consumer one at a time (_consume_loop), closes the
// pass's connection and pauses, longer after many failed passes in a row.
// test_consumer runs a single pass in the caller's task. Only an error
// outside the Exception family (a cancellation, an interrupt) ends a loop,
// after the connection of the pass is closed.
#include <chrono>
#include <climits>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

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
// Room a copy's content header keeps below the frame size: the client library
// adds a message id to a copy that has none.
constexpr long long kMessageIdRoom = 64;
// Messages of this process put back as they are (no copy could be published)
// whose retries it counts itself. A failed message that would need a new
// entry while all are in use is rejected for good: counting it nowhere would
// let it come back without end.
constexpr size_t kPlainRequeueCapacity = 65536;
// An entry untouched this long belongs to a message that went elsewhere
// (another consumer, an expiry, a purge) and may make room.
constexpr auto kPlainRequeueIdle = std::chrono::hours(1);

nb::object name_of(nb::handle func) { return nb::getattr(func, KIT_NAME("__name__")); }

bool at_least(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// A header of the message's application headers, or `fallback`.
nb::object header(nb::handle headers, const char *key, nb::handle fallback) {
    if (!PyDict_Check(headers.ptr()) || PyDict_GET_SIZE(headers.ptr()) == 0) return nb::borrow(fallback);
    PyObject *value = PyDict_GetItemString(headers.ptr(), key);
    return value ? nb::borrow(value) : nb::borrow(fallback);
}

// Headers are the producer's: a count is taken only when it is a whole number
// of at least 0 (bool, float, text and negative counts are ignored, so the
// loop's own count still bounds the message).
bool whole_count(nb::handle value) { return PyLong_CheckExact(value.ptr()) && at_least(value, nb::int_(0)); }

// The message's retry count: the larger of the broker's dead-letter count (the
// first "x-death" entry) and the loop's own count, each when it is a count;
// else 0.
nb::object retry_count_of(nb::handle headers) {
    nb::object count = nb::int_(0);
    nb::object deaths = header(headers, "x-death", nb::none());
    if (PyList_Check(deaths.ptr()) && PyList_GET_SIZE(deaths.ptr()) > 0) {
        nb::object first = nb::borrow(PyList_GET_ITEM(deaths.ptr(), 0));
        nb::object dead = PyDict_Check(first.ptr()) ? header(first, "count", nb::none()) : nb::none();
        if (whole_count(dead)) count = dead;
    }
    nb::object own = header(headers, kRetriesHeader, nb::none());
    if (whole_count(own) && !at_least(count, own)) count = own;
    return count;
}

long long as_count(nb::handle value) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow > 0 ? LLONG_MAX : n;
}

// Retry counts of messages put back as they are, by delivery key. Touched only
// with the GIL held.
class PlainRequeues {
  public:
    bool empty() const { return entries_.empty(); }

    long long count(const std::string &key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? 0 : it->second.count;
    }

    // False when the table is full of entries still in use.
    bool set(const std::string &key, long long count) {
        auto now = std::chrono::steady_clock::now();
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            order_.splice(order_.begin(), order_, it->second.order);
            it->second.count = count;
            it->second.touched = now;
            return true;
        }
        while (entries_.size() >= kPlainRequeueCapacity) {
            auto oldest = entries_.find(order_.back());
            if (now - oldest->second.touched < kPlainRequeueIdle) return false;
            entries_.erase(oldest);
            order_.pop_back();
        }
        order_.push_front(key);
        entries_.emplace(key, Entry{count, now, order_.begin()});
        return true;
    }

    void erase(const std::string &key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        order_.erase(it->second.order);
        entries_.erase(it);
    }

  private:
    struct Entry {
        long long count;
        std::chrono::steady_clock::time_point touched;
        std::list<std::string>::iterator order;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // most recently touched first
};

PlainRequeues &plain_requeues() {
    static PlainRequeues table;
    return table;
}

// What identifies a delivery across plain requeues: its queue, headers,
// properties and body (all come back unchanged), as a digest.
std::string delivery_key(nb::handle queue, nb::handle message) {
    nb::list properties;
    for (const char *name : kCopiedProperties) properties.append(nb::getattr(message, name));
    nb::object described = nb::repr(nb::make_tuple(queue.attr("name"), message.attr("headers"), properties));
    nb::object body = nb::bytes(message.attr("body"));
    nb::object digest = kit::import("hashlib").attr("blake2b")("digest_size"_a = 16);
    digest.attr("update")(described.attr("encode")("utf-8", "backslashreplace"));
    digest.attr("update")(nb::str(nb::int_(nb::len(body))).attr("encode")());
    digest.attr("update")(body);
    nb::bytes raw(digest.attr("digest")());
    return std::string(raw.c_str(), raw.size());
}

// The counted copies of one pass go out on a channel of their own on the
// consumer's connection, so that a copy the broker refuses (a consumer that
// may read but not write) closes that channel and not the one the deliveries
// arrive on. Once the broker has closed it, the pass puts failed messages
// back as they are. It closes with the pass's connection.
struct CopyChannel {
    nb::object channel;  // an aiormq channel, opened when first needed
};

kit::Coro open_copy_channel(std::shared_ptr<CopyChannel> copies, nb::object queue) {
    if (!copies->channel.is_valid()) {
        nb::object underlay = queue.attr("channel").attr("get_underlay_channel")();
        nb::object consumer_channel = co_await kit::await(underlay);
        nb::object opening = consumer_channel.attr("connection").attr("channel")();
        copies->channel = co_await kit::await(opening);
    }
    co_return kit::truthy(copies->channel.attr("is_closed")) ? nb::none() : copies->channel;
}

// A copy of a failed message whose retry count is `retries`.
nb::object counted_copy(nb::handle message, nb::handle retries) {
    nb::object headers = nb::getattr(message, KIT_NAME("headers"));
    nb::dict counted;
    if (!headers.is_none()) counted.update(headers);
    counted[kRetriesHeader] = retries;
    nb::dict properties;
    for (const char *name : kCopiedProperties) properties[name] = nb::getattr(message, name);
    return aio_pika().attr("Message")(message.attr("body"), "headers"_a = counted, **properties);
}

// Whether the copy's content header fits a frame of the connection: the broker
// closes the whole connection on a frame that is too large.
bool fits_frame(nb::handle channel, nb::handle copy) {
    nb::object body = copy.attr("body");
    nb::object content = kit::import("pamqp.header").attr("ContentHeader")(0, nb::len(body), copy.attr("properties"));
    long long size = static_cast<long long>(nb::len(content.attr("marshal")()));
    return size + kMessageIdRoom <= nb::cast<long long>(channel.attr("max_content_size"));
}

// Puts a failed message back on its queue under a retry limit, as a copy
// whose retry count is `retries`, then acknowledges the delivery; the copy is
// confirmed before the original goes, so a failure between the two leaves
// both rather than neither. When no copy can be published (the broker
// refuses it, its headers fill a frame), the message goes back as it is and
// this process counts its retries. Returns false when it could not be counted
// and was not put back.
kit::Coro requeue_counted(std::shared_ptr<CopyChannel> copies, nb::object func, nb::object queue, nb::object message,
                          nb::object retries, nb::object ids) {
    nb::object unsent;  // why no copy went out: an exception or a text
    bool sent = false;
    try {
        nb::object opening = kit::coroutine(open_copy_channel(copies, queue), "_open_copy_channel");
        nb::object channel = co_await kit::await(opening);
        if (!channel.is_none()) {
            nb::object copy = counted_copy(message, retries);
            if (fits_frame(channel, copy)) {
                nb::object sending = channel.attr("basic_publish")(
                    copy.attr("body"), "exchange"_a = "", "routing_key"_a = queue.attr("name"),
                    "properties"_a = copy.attr("properties"), "mandatory"_a = true);
                nb::object confirmation = co_await kit::await(sending);
                sent = kit::is_instance(confirmation, kit::import("aiormq").attr("spec").attr("Basic").attr("Ack"));
                if (!sent) unsent = nb::str("the broker did not take the copy");
            } else {
                unsent = nb::str("the headers leave no room for the retry count in a frame");
            }
        }
    } catch (...) {
        unsent = kit::ordinary_exception_in_flight();
    }
    if (sent) {
        nb::object acking = message.attr("ack")();
        co_await kit::await(acking);
        co_return nb::bool_(true);
    }
    if (unsent.is_valid())
        log("warning", kit::concat_str({nb::str("Could not put back a counted copy of a message in '"), name_of(func),
                                        nb::str("': "), unsent, nb::str(". Requeued as it is. "), ids}));
    // Counted before the requeue: a requeue that fails with the pass's channel
    // still finds the count when the broker delivers the message again.
    if (!plain_requeues().set(delivery_key(queue, message), as_count(retries))) co_return nb::bool_(false);
    nb::object requeueing = message.attr("reject")("requeue"_a = true);
    co_await kit::await(requeueing);
    co_return nb::bool_(true);
}

// Settles a message whose processing failed with `failure`: put back while
// the retry limit is not reached (counted under a limit, a plain requeue
// without one), else a final rejection; one log line.
kit::Coro settle_failure(std::shared_ptr<CopyChannel> copies, nb::object func, nb::object config, nb::object queue,
                         nb::object message, nb::object failure) {
    nb::object headers = nb::getattr(message, KIT_NAME("headers"));
    nb::object retry_count = retry_count_of(headers);
    nb::object msg_id = header(headers, "message_id", nb::str("N/A"));
    nb::object corr_id = header(headers, "correlation_id", nb::str("N/A"));
    nb::object max_retries = nb::getattr(config, KIT_NAME("max_retries"));
    nb::object ids = kit::concat_str({nb::str("(msg_id="), msg_id, nb::str(", corr_id="), corr_id, nb::str(")")});
    bool limited = !max_retries.is_none();
    std::string key;  // set when this process counts a delivery put back as it is
    if (limited && !plain_requeues().empty() && kit::truthy(message.attr("redelivered"))) {
        key = delivery_key(queue, message);
        nb::object own = nb::int_(plain_requeues().count(key));
        if (!at_least(retry_count, own)) retry_count = own;
    }
    bool put_back = !limited || !at_least(retry_count, max_retries);
    if (put_back) {
        nb::object requeueing =
            limited ? kit::coroutine(requeue_counted(copies, func, queue, message, retry_count + nb::int_(1), ids),
                                     "_requeue_counted")
                    : message.attr("reject")("requeue"_a = true);
        nb::object done = co_await kit::await(requeueing);
        if (limited && !kit::truthy(done)) {
            put_back = false;
            log("warning", kit::concat_str({nb::str("Too many failed messages put back as they are in '"),
                                            name_of(func), nb::str("' to count them: rejecting this one. "), ids}));
        }
    }
    if (put_back) {
        log("error", kit::concat_str({nb::str("Error in '"), name_of(func), nb::str("', retry count "), retry_count,
                                      nb::str(": "), failure, nb::str(". Requeued. "), ids}));
    } else {
        nb::object rejecting = message.attr("reject")("requeue"_a = false);
        co_await kit::await(rejecting);
        if (!key.empty()) plain_requeues().erase(key);
        log("error", kit::concat_str({nb::str("Message rejected in '"), name_of(func), nb::str("' after "), retry_count,
                                      nb::str(" retries: "), failure, nb::str(". "), ids}));
    }
    co_return nb::none();
}

// The queue iterator of the client library closes itself when its wait for
// a message is cancelled; when that close fails (the channel already went
// with the event loop's shutdown), its error hides the cancellation as its
// context. The cancellation is what ended the loop, so it is the loop's error.
nb::object stop_behind(nb::object error) {
    constexpr int kContextDepth = 8;  // chains that long are not a close's
    nb::object cur = error;
    for (int depth = 0; depth < kContextDepth && ordinary(cur); ++depth) {
        PyObject *context = PyException_GetContext(cur.ptr());
        if (!context) return error;
        cur = nb::steal(context);
    }
    return ordinary(cur) ? error : cur;
}

// A cancelled or interrupted consumer is the usual way to stop one, also
// while the event loop shuts down and takes the client library's own tasks
// (and with them the channel) first: an ordinary error of the clean-up that
// follows a stop gives way to the stop, so the caller sees the cancellation.
kit::Coro quiet_when_stopped_coro(nb::object cleanup, nb::object stop) {
    bool stopping = stop.is_valid() && !ordinary(stop);
    try {
        co_await kit::await(cleanup);
    } catch (...) {
        if (!stopping) throw;
        kit::ordinary_exception_in_flight();
    }
    co_return nb::none();
}

nb::object quiet_when_stopped(nb::handle cleanup, nb::handle stop) {
    return kit::coroutine(quiet_when_stopped_coro(nb::borrow(cleanup), nb::borrow(stop)), "_clean_up");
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
    auto copies = std::make_shared<CopyChannel>();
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
                    kit::coroutine(settle_failure(copies, func, config, queue, message, failure), "_settle_failure");
                co_await kit::await(settling);
            } else if (!plain_requeues().empty() && kit::truthy(message.attr("redelivered"))) {
                plain_requeues().erase(delivery_key(queue, message));
            }
        }
    } catch (...) {
        error = stop_behind(kit::exception_in_flight());
    }
    nb::object leaving = iterator.attr("__aexit__")(*kit::exit_args(error));
    nb::object left = quiet_when_stopped(leaving, error);
    co_await kit::await(left);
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
    nb::object closing = quiet_when_stopped(connection.attr("close")(), error);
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

// What the operations take as a consumer: any async callable, as the
// decorator gives back the function it marks with its own signature.
constexpr const char *kConsumerType = "Callable[..., Awaitable[Any]]";

nb::object op_consume_messages() {
    return annotated(
        nb::cpp_function(
            [](nb::handle func, nb::handle config) {
                return kit::coroutine(consume_messages_coro(nb::borrow(func), nb::borrow(config)),
                                      "MQHelper._consume_messages");
            },
            nb::name("_consume_messages"), "func"_a.none(), "config"_a.none()),
        "_consume_messages", "MQHelper._consume_messages",
        {{"func", kConsumerType}, {"config", "MQConfig"}, {"return", "tuple"}},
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
                     {{"func", kConsumerType}, {"config", "MQConfig"}, {"return", "None"}},
                     "Feeds the queue's messages to the consumer one at a time: acknowledged after success, requeued "
                     "after a failure until the retry limit, then rejected (a coroutine). Under a retry limit a "
                     "failed message goes back as a copy that counts its retries in the \"x-kvt-retries\" "
                     "header, or, when no copy can be published, as it is, counted by this process. Counts in "
                     "headers that are not whole numbers of at least 0 are ignored.");
}

nb::object op_run_consumer() {
    return annotated(
        nb::cpp_function(
            [](nb::handle func, nb::handle config) {
                return kit::coroutine(run_consumer_coro(nb::borrow(func), nb::borrow(config)), "MQHelper.run_consumer");
            },
            nb::name("run_consumer"), "func"_a.none(), "config"_a.none()),
        "run_consumer", "MQHelper.run_consumer", {{"func", kConsumerType}, {"config", "MQConfig"}, {"return", "None"}},
        "Serves a consumer without end: consume passes that reconnect after each end or failure, with a pause between "
        "them; cancellation ends it (a coroutine).");
}

nb::object op_test_consumer() {
    return annotated(nb::cpp_function(
                         [](nb::handle consumer) {
                             return kit::coroutine(test_consumer_coro(nb::borrow(consumer)), "MQHelper.test_consumer");
                         },
                         nb::name("test_consumer"), "consumer"_a.none()),
                     "test_consumer", "MQHelper.test_consumer", {{"consumer", kConsumerType}, {"return", "None"}},
                     "Runs one decorated consumer on its live queue in the caller's task, one connection and no "
                     "retries, until it is interrupted or cancelled (also by the end of asyncio.run), which closes "
                     "its connection (a coroutine).");
}

}  // namespace kvt::broker_kit
