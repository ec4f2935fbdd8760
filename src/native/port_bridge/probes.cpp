// Reachability probes of TCPTunnel: a TCP connection attempt and an HTTP HEAD
// request on a local port (the local end of a forward), and an HTTP GET of a
// remote address. A probe turns every failure of its attempt into false.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "native/port_bridge/port_bridge.h"

namespace kvt::port_bridge {

namespace {

// Seconds an HTTP probe waits for a connection and for a reply.
constexpr int kProbeTimeoutSec = 5;

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

// Header names an HTTP server's reply carries, as the reply spells them.
constexpr const char *kHttpHeaderNames[] = {"Server", "Content-Type", "Content-Length"};

bool answers_http(nb::handle response) {
    nb::list names(nb::getattr(response, KIT_NAME("headers")).attr("keys")());
    for (const char *wanted : kHttpHeaderNames)
        for (nb::handle name : names)
            if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), wanted) == 0) return true;
    return false;
}

}  // namespace

bool local_port_accepts(long port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) raise_os_error();
    bool connected = false;
    if (port >= 0 && port <= 65535) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        nb::gil_scoped_release released;
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    if (::close(fd) != 0) raise_os_error();
    return connected;
}

nb::object test_tcp_connection_on_port(nb::handle local_port) {
    kit::require_int(local_port, "local_port");
    int overflow = 0;
    long port = PyLong_AsLongAndOverflow(local_port.ptr(), &overflow);
    if (overflow) port = -1;
    return nb::bool_(local_port_accepts(port));
}

nb::object test_tcp_connection(nb::handle self) {
    return nb::getattr(self, KIT_NAME("test_tcp_connection_on_port"))(nb::getattr(self, KIT_NAME("local_port")));
}

nb::object test_http_connection_on_port(nb::handle local_port) {
    kit::require_int(local_port, "local_port");
    nb::object session;
    bool answered = false;
    try {
        nb::object url = kit::concat_str({KIT_NAME("http://localhost:"), local_port});
        // A local port: proxies of the environment must not carry the probe away.
        session = PB_GLOBAL("requests").attr("Session")();
        nb::setattr(session, KIT_NAME("trust_env"), nb::bool_(false));
        nb::object response =
            session.attr("head")(url, "timeout"_a = kProbeTimeoutSec, "verify"_a = false, "allow_redirects"_a = false);
        answered = answers_http(response);
    } catch (...) {
        kit::ordinary_exception_in_flight();
    }
    if (session.is_valid()) {
        try {
            session.attr("close")();
        } catch (...) {
            kit::ordinary_exception_in_flight();
        }
    }
    return nb::bool_(answered);
}

nb::object test_http_connection(nb::handle self) {
    return nb::getattr(self, KIT_NAME("test_http_connection_on_port"))(nb::getattr(self, KIT_NAME("local_port")));
}

nb::object test_remote_http_connection(nb::handle http_url, nb::handle headers) {
    kit::require_str(http_url, "http_url");
    if (!headers.is_none() && !PyDict_Check(headers.ptr())) kit::raise_type("headers", "dict or None", headers);
    try {
        nb::tuple settings = kit::unpack(PB_GLOBAL("base_settings_glbl").attr("get_requests_proxy_settings")(), 2);
        nb::object response = PB_GLOBAL("requests")
                                  .attr("get")(http_url, "headers"_a = headers, "proxies"_a = settings[0],
                                               "verify"_a = settings[1], "timeout"_a = kProbeTimeoutSec);
        long status = PyLong_AsLong(nb::getattr(response, KIT_NAME("status_code")).ptr());
        if (status == -1 && PyErr_Occurred()) throw nb::python_error();
        return nb::bool_(status == 200 || status == 401);
    } catch (...) {
        kit::ordinary_exception_in_flight();
        return nb::bool_(false);
    }
}

}  // namespace kvt::port_bridge
