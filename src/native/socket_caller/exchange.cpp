// The request and reply exchange: the frame writer, the exchange with its
// connect retries and receive loop, and the log line of a failed result.
#include "native/socket_caller/socket_caller.h"

namespace kvt::socket_caller {

namespace {

bool contains(nb::handle mapping, nb::handle key) {
    int r = PyDict_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object footer_key(const char *name) { return api_footer().attr(name); }

Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// A held buffer of a bytes-like message.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// The body before the footer: bytes the exchange owns alone are shrunk in
// place; everything else is sliced.
nb::object head(nb::object message, Py_ssize_t end) {
    if (PyBytes_CheckExact(message.ptr()) && Py_REFCNT(message.ptr()) == 1) {
        PyObject *p = message.release().ptr();
        if (_PyBytes_Resize(&p, end) != 0) throw nb::python_error();
        return nb::steal(p);
    }
    PyObject *r = PyUnicode_Check(message.ptr()) ? PyUnicode_Substring(message.ptr(), 0, end)
                                                 : PySequence_GetSlice(message.ptr(), 0, end);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object retried_connect_errors() {
    nb::object ws = kit::import("websocket");
    return nb::make_tuple(nb::handle(PyExc_ConnectionRefusedError), ws.attr("WebSocketConnectionClosedException"),
                          ws.attr("WebSocketBadStatusException"), ws.attr("WebSocketProxyException"));
}

void connect_with_retries(nb::handle self, nb::handle request, nb::handle retry_connecting, Deadline *deadline) {
    long retry_count = 0;
    for (;;) {
        try {
            connect(self, deadline);
            return;
        } catch (nb::python_error &e) {
            if (!PyErr_GivenExceptionMatches(e.type().ptr(), retried_connect_errors().ptr())) throw;
            long retries = nb::cast<long>(core_def("RETRY_AFTER_CONNECTION_REFUSED"));
            nb::object pause = core_def("RETRY_SEC_AFTER_CONNECTION_REFUSED");
            // No retry that would start after the deadline.
            bool in_time = !deadline || deadline->left() > nb::cast<double>(pause);
            if (kit::truthy(retry_connecting) && retry_count < retries && in_time) {
                kit::import("time").attr("sleep")(pause);
                ++retry_count;
                continue;
            }
            if (!skip_logging(request)) {
                kit::HandledException handled(e.value());
                log_debug_exc(self, "Connection error details:");
            }
            throw;
        }
    }
}

nb::object make_op_result(nb::handle footer) {
    nb::object msg_key = footer_key("OP_RESULT_MSG"), details_key = footer_key("OP_RESULT_DETAILS");
    nb::object msg = contains(footer, msg_key) ? nb::object(footer[msg_key]) : nb::none();
    nb::object details = contains(footer, details_key) ? nb::object(footer[details_key]) : nb::none();
    return op_result_cls()("status"_a = footer[footer_key("OP_RESULT")], "msg"_a = msg, "details"_a = details);
}

// One received message as websocket-client's recv gives it: text for a text
// frame, bytes for a binary one, "" for a closing frame.
nb::object received(Message m) {
    if (m.opcode == kOpBinary) return std::move(m.payload);
    if (m.opcode == kOpClose) return nb::str("");
    PyObject *text =
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(m.payload.ptr()), PyBytes_GET_SIZE(m.payload.ptr()), "strict");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// The next message of the connection. One that does not come in time may
// still come later, where it would be read as the answer to the next request
// on this connection: the connection is dropped.
Message receive(nb::handle webs, Deadline *deadline) {
    try {
        return recv_message(webs, deadline);
    } catch (nb::python_error &e) {
        if (e.matches(kit::import("websocket").attr("WebSocketTimeoutException"))) {
            try {
                webs.attr("shutdown")();
            } catch (nb::python_error &) {
            }
        }
        throw;
    }
}

}  // namespace

void send_message(nb::handle self, nb::handle message, nb::handle footer_dict, nb::handle compress_arg) {
    nb::object webs = nb::getattr(self, KIT_NAME("webs"));
    kit::check(!webs.is_none() && kit::truthy(webs));

    nb::object footer;
    if (footer_dict.is_none()) {
        footer = nb::dict();
    } else if (!PyDict_Check(footer_dict.ptr())) {
        kit::raise_type("footer_dict", "dict", footer_dict, true);
    } else {
        footer = PyDict_GET_SIZE(footer_dict.ptr()) == 0 ? nb::object(nb::dict()) : nb::borrow(footer_dict);
    }

    bool is_text = PyUnicode_Check(message.ptr());
    Buffer buffer;
    const char *data;
    Py_ssize_t size, length;
    if (is_text) {
        data = PyUnicode_AsUTF8AndSize(message.ptr(), &size);
        if (!data) throw nb::python_error();
        length = PyUnicode_GET_LENGTH(message.ptr());
    } else {
        if (PyObject_GetBuffer(message.ptr(), &buffer.view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            kit::raise_type("message", "str or bytes", message);
        }
        buffer.held = true;
        data = static_cast<const char *>(buffer.view.buf);
        size = length = buffer.view.len;
    }

    bool compress;
    if (compress_arg.is_none()) {
        compress = length > nb::cast<Py_ssize_t>(core_def("API_AUTO_COMPRESS_SIZE"));
    } else {
        compress = kit::truthy(compress_arg);
    }

    Compressed packed{nullptr, 0};
    if (compress) {
        if (is_text) footer[footer_key("IS_STR_BEFORE_COMPRESSION")] = true;
        packed = lz4_compress(data, (size_t)size);
        footer[footer_key("COMPRESSION")] = "lz4";
    }

    nb::object footer_str;
    const char *tail = nullptr;
    Py_ssize_t tail_size = 0;
    if (PyDict_GET_SIZE(footer.ptr()) > 0) {
        footer_str = api_footer().attr("generate")(footer);
        tail = PyUnicode_AsUTF8AndSize(footer_str.ptr(), &tail_size);
        if (!tail) throw nb::python_error();
    }

    nb::object node = nb::getattr(self, KIT_NAME("node"));
    if (kit::truthy(nb::getattr(node, KIT_NAME("is_k8s")))) {
        nb::object token = node.attr("get_jwt_access_token")();
        if (!token.is_none()) {
            nb::object headers = nb::getattr(webs, "headers", nb::none());
            if (PyDict_Check(headers.ptr())) headers["Authorization"] = kit::concat({nb::str("Bearer "), token});
        }
    }

    if (compress)
        send_frame(webs, kOpBinary, {{packed.data.get(), packed.size}, {tail, (size_t)tail_size}});
    else
        send_frame(webs, is_text ? kOpText : kOpBinary, {{data, (size_t)size}, {tail, (size_t)tail_size}});
    nb::setattr(self, KIT_NAME("last_request_time"), kit::import("datetime").attr("datetime").attr("now")());
}

nb::object api_primitive(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                         nb::handle start_app_to_node, nb::handle start_node_to_app, nb::handle retry_connecting) {
    return exchange_within(self, request, reconnect, compress, start_app_to_node, start_node_to_app, retry_connecting,
                           nullptr);
}

nb::object exchange_within(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                           nb::handle start_app_to_node, nb::handle start_node_to_app, nb::handle retry_connecting,
                           Deadline *deadline) {
    bool app_to_node = kit::truthy(start_app_to_node), node_to_app = kit::truthy(start_node_to_app);
    kit::check(!(app_to_node && node_to_app),
               nb::str("Cannot start a multi-part send and receive in the same communication"));
    nb::object service_type = nb::getattr(nb::getattr(self, KIT_NAME("node")), KIT_NAME("service_type"));
    kit::check(PyUnicode_Check(service_type.ptr()) &&
                   PyUnicode_CompareWithASCIIString(service_type.ptr(), "cloud_worker") == 0,
               nb::str("Websocket call can only be made to Korvanta AI Worker"));

    bool skip = skip_logging(request);
    nb::object name = nb::getattr(request, KIT_NAME("name"));

    nb::object webs = nb::getattr(self, KIT_NAME("webs"));
    bool reuse = !kit::truthy(reconnect) && !webs.is_none() && kit::truthy(webs) &&
                 kit::truthy(nb::getattr(webs, KIT_NAME("connected")));
    if (!reuse) connect_with_retries(self, request, retry_connecting, deadline);

    nb::dict req_footer;
    if (app_to_node) {
        nb::setattr(self, KIT_NAME("multi_part_app_to_node"), nb::bool_(true));
        req_footer[footer_key("START_MULTI_PART_APP_TO_NODE")] = true;
        log_debug(self, "Starting multi-part app to node");
    }
    if (node_to_app) {
        nb::setattr(self, KIT_NAME("multi_part_node_to_app"), nb::bool_(true));
        req_footer[footer_key("START_MULTI_PART_NODE_TO_APP")] = true;
        log_debug(self, "Starting multi-part Worker to app");
    }

    nb::object message = request.attr("model_dump_json")("exclude_none"_a = true);
    nb::object do_compress = nb::borrow(compress);
    if (do_compress.is_none())
        do_compress = nb::bool_(length_of(message) > nb::cast<Py_ssize_t>(core_def("API_AUTO_COMPRESS_SIZE")));
    if (!skip)
        log_debug(self, kit::concat({nb::str("Sending request: "), name,
                             nb::str(kit::truthy(do_compress) ? " (will compress)." : ".")}));
    send_message(self, message, req_footer, do_compress);
    message = nb::none();

    nb::object footer_cls = api_footer();
    nb::object no_body = footer_cls.attr("NO_BODY");
    nb::object custom_response_dict = nb::none();
    for (;;) {
        webs = nb::getattr(self, KIT_NAME("webs"));
        kit::check(!webs.is_none());
        nb::object msg = received(receive(webs, deadline));
        if (!skip)
            log_debug(self, kit::concat({nb::str("Received for "), name, nb::str(", message of "),
                                 nb::str(nb::int_(length_of(msg))), nb::str(" bytes.")}));

        nb::tuple located = nb::borrow<nb::tuple>(footer_cls.attr("locate")(msg));
        nb::object footer = located[0];
        nb::object op_result = nb::none();
        if (!footer.is_none() && kit::truthy(footer)) {
            if (!PyDict_Check(footer.ptr())) kit::raise(PyExc_TypeError, "The message footer is not a JSON object");
            Py_ssize_t footer_loc = nb::cast<Py_ssize_t>(located[1]);
            located = nb::tuple();
            if (contains(footer, footer_key("COMPRESSION"))) {
                nb::object kind = footer[footer_key("COMPRESSION")];
                kit::check(PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "lz4") == 0);
                nb::object is_str_key = footer_key("IS_STR_BEFORE_COMPRESSION");
                bool as_text = contains(footer, is_str_key) && kit::truthy(footer[is_str_key]);
                if (!PyBytes_Check(msg.ptr())) kit::raise(PyExc_TypeError, "A compressed message must be bytes");
                nb::object expanded = lz4_decompress(PyBytes_AS_STRING(msg.ptr()), (size_t)footer_loc, as_text);
                msg = std::move(expanded);
                if (!skip)
                    log_debug(self, kit::concat({nb::str("Decompressed to "), nb::str(nb::int_(length_of(msg))),
                                         nb::str(" bytes.")}));
            } else {
                msg = head(std::move(msg), footer_loc);
            }
            if (contains(footer, footer_key("OP_RESULT"))) op_result = make_op_result(footer);
            nb::object stop_key = footer_key("STOP_MULTI_PART_NODE_TO_APP");
            if (contains(footer, stop_key) && kit::truthy(footer[stop_key])) reset_multi_part_state(self);
            nb::object custom_key = footer_key("CUSTOM_RESPONSE_DICT");
            if (contains(footer, custom_key)) {
                nb::object custom = footer[custom_key];
                kit::require_dict(custom, "CUSTOM_RESPONSE_DICT", true);
                custom_response_dict = custom;
                if (!skip)
                    log_debug(self, kit::concat({nb::str("Received for "), name, nb::str(", message: \n"), nb::str(custom)}));
            }
        }
        if (PyUnicode_Check(msg.ptr())) {
            int eq = PyObject_RichCompareBool(msg.ptr(), no_body.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) msg = nb::str("");
        }
        bool empty = length_of(msg) == 0;
        if (kit::truthy(nb::getattr(self, KIT_NAME("multi_part_node_to_app"))) && !empty) {
            nb::object handler = nb::getattr(self, KIT_NAME("multi_part_node_to_app_receive_handler"));
            kit::check(!handler.is_none(), nb::str("Started multi_part_receive but not provided handler in init()"));
            handler(msg, op_result, footer);
            continue;
        }
        return nb::make_tuple(msg, custom_response_dict, op_result.is_none() ? success_result() : op_result);
    }
}

void verbose_log_op_result(nb::handle self, nb::handle op_result) {
    if (kit::truthy(op_result.attr("warning")))
        log_debug(self, kit::concat({nb::str("Connection warning: "), op_result.attr("msgs")}));
    else if (kit::truthy(op_result.attr("error")))
        log_debug(self, kit::concat({nb::str("Connection error: "), op_result.attr("msgs")}));
}

}  // namespace kvt::socket_caller
