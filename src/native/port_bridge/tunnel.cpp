// TCPTunnel: one local port forward over an ssh child process. The child is
// started from an argument list (never a shell) by `_connect_worker`, on the
// detached thread `connect` starts (or on the keep-alive thread when it
// restarts the forward), which drains both pipes until the child ends. The
// child leads a process group of its own that ends with this process, however
// this process ends (so does a proxy command ssh starts); a Ctrl-C at the
// terminal reaches only this process, whose exit stops the forward.
//
// Threading contract: the flags and the child handle are shared with those
// threads, each read and written whole. One lock per tunnel covers the test of
// the stop flag with the start of a child, and the raising of the flag with
// the kill of every child of the tunnel still running, so a requested stop
// always ends the forward: a start decided before the stop either sees the
// flag or starts a child that the stop then kills.
#include "native/port_bridge/port_bridge.h"
#include "kit/children.h"

#include <csignal>

namespace kvt::port_bridge {

namespace {

// The local user of a worker's ssh endpoint.
constexpr const char *kLoginUser = "ubuntu";
// What the log line shows in place of the proxy password.
constexpr const char *kPasswordMask = "********";

nb::object field(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

// The tunnel's lock, held for its scope: around a child's start and around a stop.
class Locked {
  public:
    explicit Locked(nb::handle self) : lock_(field(self, KIT_NAME("_child_lock"))) {}

  private:
    kit::HeldLock lock_;
};

// The log text of the ssh arguments: the proxy password masked in each form
// the proxy text may carry it (as typed, and percent-encoded in a URL).
nb::object masked_command(nb::handle settings, nb::handle args) {
    nb::object text = nb::str(" ").attr("join")(args);
    nb::object pwd = nb::getattr(settings, KIT_NAME("network__proxy_pwd"));
    if (pwd.is_none() || !kit::truthy(pwd)) return text;
    pwd = nb::str(pwd);
    nb::object encoded = kit::import("urllib.parse").attr("quote")(pwd, "safe"_a = "");
    for (nb::handle form : {nb::handle(pwd), nb::handle(encoded)}) text = text.attr("replace")(form, kPasswordMask);
    return text;
}

nb::object decoded(nb::handle data) { return nb::borrow(data).attr("decode")("utf-8", "replace"); }

// A detached thread on a method of the tunnel; the tunnel keeps it for the exit handler.
void start_thread(nb::handle self, nb::handle name) {
    nb::object thread = PB_GLOBAL("threading").attr("Thread")("target"_a = nb::getattr(self, name), "daemon"_a = true);
    nb::list threads = nb::borrow<nb::list>(field(self, KIT_NAME("_threads")));
    nb::list alive;
    for (nb::handle t : threads)
        if (kit::truthy(nb::borrow(t).attr("is_alive")())) alive.append(t);
    alive.append(thread);
    nb::setattr(self, KIT_NAME("_threads"), alive);
    thread.attr("start")();
}

void tunnel_init(nb::handle self, nb::handle svc_name, nb::handle instance_id, nb::handle host_dns, nb::handle key_path,
                 nb::handle remote_port, nb::handle local_port, nb::handle keep_alive, nb::handle open_browser,
                 nb::handle compress) {
    kit::require_str(svc_name, "svc_name");
    kit::require_str(instance_id, "instance_id");
    kit::require_str(host_dns, "host_dns");
    kit::require_str(key_path, "key_path");
    kit::require_int(remote_port, "remote_port");
    kit::require_int(local_port, "local_port");

    nb::setattr(self, KIT_NAME("ssh_proc"), nb::none());
    nb::setattr(self, KIT_NAME("svc_name"), svc_name);
    nb::setattr(self, KIT_NAME("instance_id"), instance_id);
    nb::setattr(self, KIT_NAME("host_dns"), host_dns);
    nb::setattr(self, KIT_NAME("key_path"), key_path);
    nb::setattr(self, KIT_NAME("remote_port"), remote_port);
    nb::setattr(self, KIT_NAME("local_port"), local_port);
    nb::setattr(self, KIT_NAME("keep_alive"), keep_alive);
    nb::setattr(self, KIT_NAME("keep_alive_thread_working"), nb::bool_(false));
    nb::setattr(self, KIT_NAME("open_browser"), open_browser);

    nb::object settings = field(self, KIT_NAME("base_settings"));
    nb::object proxy = nb::str("");
    if (kit::truthy(nb::getattr(settings, KIT_NAME("proxy_enabled")))) {
        nb::object conf = settings.attr("get_proxy_conf_for_ssh")();
        if (!conf.is_none()) proxy = conf;
    }

    nb::list args;
    args.append("ssh");
    args.append("-N");
    if (kit::truthy(compress)) args.append("-C");
    args.append("-L");
    args.append(kit::concat_str({local_port, KIT_NAME(":localhost:"), remote_port}));
    args.append(kit::concat_str({KIT_NAME(kLoginUser), KIT_NAME("@"), host_dns}));
    // A worker host met for the first time is recorded; a changed key is refused.
    args.append("-o");
    args.append("StrictHostKeyChecking=accept-new");
    args.append("-i");
    args.append(key_path);
    if (kit::truthy(proxy))
        for (nb::handle word : PB_GLOBAL("shlex").attr("split")(proxy)) args.append(word);
    nb::setattr(self, KIT_NAME("ssh_args"), args);
    nb::object conn_str = masked_command(settings, args);
    nb::setattr(self, KIT_NAME("ssh_conn_str"), conn_str);
    log(self, "debug", nb::str("Opening SStunnel using command:") + conn_str);

    nb::setattr(self, KIT_NAME("is_http_connection"), nb::none());
    nb::setattr(self, KIT_NAME("healthy_connection"), nb::none());
    nb::setattr(self, KIT_NAME("start_disconnect"), nb::bool_(false));
    nb::setattr(self, KIT_NAME("std_out"), nb::bytes("", 0));
    nb::setattr(self, KIT_NAME("std_err"), nb::bytes("", 0));
    nb::setattr(self, KIT_NAME("_child_lock"), PB_GLOBAL("threading").attr("Lock")());
    nb::setattr(self, KIT_NAME("_children"), nb::set());
    // Wakes the keep-alive loop's waits when the forward is stopped.
    nb::setattr(self, KIT_NAME("_wakeup"), PB_GLOBAL("threading").attr("Event")());
    nb::setattr(self, KIT_NAME("_threads"), nb::list());
    PB_GLOBAL("_open_tunnels").attr("add")(self);
}

void connect(nb::handle self) {
    {
        // A new start request lifts an earlier stop before the worker runs.
        Locked locked(self);
        nb::setattr(self, KIT_NAME("start_disconnect"), nb::bool_(false));
        field(self, KIT_NAME("_wakeup")).attr("clear")();
    }
    start_thread(self, KIT_NAME("_connect_worker"));
    if (kit::truthy(field(self, KIT_NAME("keep_alive"))) &&
        !kit::truthy(field(self, KIT_NAME("keep_alive_thread_working")))) {
        log(self, "debug", KIT_NAME("Keeping tcp tunnel alive"));
        start_thread(self, KIT_NAME("_keep_alive_async"));
    }
    if (kit::truthy(field(self, KIT_NAME("open_browser"))))
        PB_GLOBAL("webbrowser")
            .attr("open_new_tab")(
                kit::concat_str({KIT_NAME("http://localhost:"), field(self, KIT_NAME("local_port")), KIT_NAME("/")}));
}

void connect_worker(nb::handle self) {
    nb::object proc;
    {
        Locked locked(self);
        // A stop requested since this start was decided wins: no child.
        if (kit::truthy(field(self, KIT_NAME("start_disconnect")))) return;
        log(self, "debug", KIT_NAME("Connecting to TCP tunnel"));
        nb::object subprocess = PB_GLOBAL("subprocess");
        nb::object pipe = subprocess.attr("PIPE");
        nb::dict kw;
        kw["stdout"] = pipe;
        kw["stderr"] = pipe;
        kit::own_group(kw);  // this thread waits for the child
        proc = subprocess.attr("Popen")(field(self, KIT_NAME("ssh_args")), **kw);
        nb::setattr(self, KIT_NAME("ssh_proc"), proc);
        field(self, KIT_NAME("_children")).attr("add")(proc);
    }
    // Reads both pipes to their end (the GIL is released while it waits).
    nb::tuple output;
    try {
        output = kit::unpack(proc.attr("communicate")(), 2);
    } catch (...) {
        field(self, KIT_NAME("_children")).attr("discard")(proc);
        throw;
    }
    field(self, KIT_NAME("_children")).attr("discard")(proc);
    nb::setattr(self, KIT_NAME("std_out"), output[0]);
    nb::setattr(self, KIT_NAME("std_err"), output[1]);
    log(self, "debug",
        kit::concat(
            {nb::str("Stopped TCP tunnel. std_out:"), decoded(output[0]), nb::str(" std_err:"), decoded(output[1])}));
}

void disconnect(nb::handle self) {
    try {
        Locked locked(self);
        nb::setattr(self, KIT_NAME("start_disconnect"), nb::bool_(true));
        nb::object proc = field(self, KIT_NAME("ssh_proc"));
        if (!proc.is_none()) end_child(proc);
        // Children of earlier starts that have not ended yet go too.
        for (nb::handle child : nb::list(field(self, KIT_NAME("_children"))))
            if (!child.is(proc)) end_child(child);
        field(self, KIT_NAME("_wakeup")).attr("set")();
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(nb::getattr(self, KIT_NAME("logger")), "debug", KIT_NAME("Could not disconnect tcp tunnel"),
                            exc);
    }
}

// A proxy command may keep its connection open after ssh is gone (the end of
// its input ends nothing), so the group goes too. As Popen.send_signal does,
// the group is named only while its leader has no return code: once it has
// been waited for, the group's id may be free for another process.
void end_child_group(nb::handle child) {
    if (!nb::hasattr(child, "pid") || !nb::getattr(child, "returncode", nb::none()).is_none()) return;
    try {
        kit::import("os").attr("killpg")(nb::getattr(child, "pid"), nb::int_(SIGKILL));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;  // the whole group has ended
    }
}

void destroy(nb::handle self) {
    // Nothing to stop for an object whose constructor did not finish.
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return;
    }
    bool built = PyDict_GetItemString(dict, "_child_lock") != nullptr;
    Py_DECREF(dict);
    if (!built) return;
    try {
        nb::getattr(self, KIT_NAME("disconnect"))();
    } catch (...) {
        PyErr_Clear();
    }
}

// Seconds the exit handler waits, in all, for the stopped forwards' threads.
constexpr double kExitJoinSec = 3.0;

// Forwards still open when the interpreter ends are stopped, as their
// destruction would: their threads are daemons and never let go of them. The
// handler then lets those threads finish (a stopped forward's threads end at
// once), so none of them runs the module's code while the interpreter shuts
// down.
void disconnect_open_tunnels() {
    nb::list open(PB_GLOBAL("_open_tunnels"));
    for (nb::handle tunnel : open) destroy(tunnel);
    nb::object clock = kit::import("time").attr("monotonic");
    double deadline = nb::cast<double>(clock()) + kExitJoinSec;
    for (nb::handle tunnel : open) {
        nb::object threads = nb::getattr(tunnel, KIT_NAME("_threads"), nb::list());
        for (nb::handle thread : threads) {
            double left = deadline - nb::cast<double>(clock());
            if (left <= 0) return;
            nb::borrow(thread).attr("join")(left);
        }
    }
}

}  // namespace

void end_child(nb::handle child) {
    end_child_group(child);
    child.attr("kill")();
}

void add_forward_types(kit::ClassBuilder &c, const char *member) {
    c.types(member, {{"svc_name", "str"},
                     {"instance_id", "str"},
                     {"host_dns", "str"},
                     {"key_path", "str"},
                     {"remote_port", "int"},
                     {"local_port", "int"},
                     {"keep_alive", "bool"},
                     {"open_browser", "bool"},
                     {"compress", "bool"}});
}

void define_tcp_tunnel(nb::module_ &m) {
    nb::setattr(m, "_open_tunnels", kit::import("weakref").attr("WeakSet")());
    nb::object at_exit = nb::cpp_function(&disconnect_open_tunnels, nb::name("_disconnect_open_tunnels"));
    // Kept for the life of the process: the exit handlers let go of it after
    // the module's runtime is gone, when freeing it could no longer run.
    at_exit.inc_ref();
    kit::import("atexit").attr("register")(at_exit);

    kit::ClassBuilder c(m, "TCPTunnel");
    c.attr("__doc__", nb::str("One local TCP port forward to a service on a worker, through an ssh child process."));
    c.attr("logger", PB_GLOBAL("get_logger")(PB_GLOBAL("Log").attr("CORE")));
    c.attr("base_settings", PB_GLOBAL("base_settings_glbl"));
    c.def("__init__", &tunnel_init, "self"_a, "svc_name"_a.none(), "instance_id"_a.none(), "host_dns"_a.none(),
          "key_path"_a.none(), "remote_port"_a.none(), "local_port"_a.none(), "keep_alive"_a.none() = true,
          "open_browser"_a.none() = false, "compress"_a.none() = true);
    c.def("connect", &connect, "self"_a, "Starts the forward on its own thread and returns at once.");
    c.def("_connect_worker", &connect_worker, "self"_a);
    c.def("disconnect", &disconnect, "self"_a, "Stops the forward: kills its ssh child and ends its keep-alive.");
    c.def("__del__", &destroy, "self"_a);
    c.def("_keep_alive_async", &keep_alive_async, "self"_a);
    c.def_static("test_tcp_connection_on_port", &test_tcp_connection_on_port, "local_port"_a.none(),
                 "True when a TCP connection to the local port succeeds.");
    c.def("test_tcp_connection", &test_tcp_connection, "self"_a);
    c.def_static("test_http_connection_on_port", &test_http_connection_on_port, "local_port"_a.none(),
                 "True when an HTTP server answers a HEAD request on the local port.");
    c.def("test_http_connection", &test_http_connection, "self"_a);
    c.def_static("test_remote_http_connection", &test_remote_http_connection, "http_url"_a.none(),
                 "headers"_a.none() = nb::none(), "True when the address answers with status 200 or 401.");
    c.def_static("get_k8s_ext_service_suffix", &get_k8s_ext_service_suffix, "svc_name"_a.none(),
                 "The path segment that names a service in a worker's address.");
    c.def_static("generate_ext_svc_url", &generate_ext_svc_url, "svc_name"_a.none(), "node"_a.none(),
                 "url_suffix"_a.none() = "", "token_auth_required"_a.none() = false,
                 "The browser address of a known service on a worker node.");
    add_forward_types(c, "__init__");
    for (const char *name : {"connect", "_connect_worker", "disconnect", "_keep_alive_async"})
        c.types(name, {{"return", "None"}});
    for (const char *name : {"test_tcp_connection_on_port", "test_http_connection_on_port"})
        c.types(name, {{"local_port", "int"}, {"return", "bool"}});
    for (const char *name : {"test_tcp_connection", "test_http_connection"}) c.types(name, {{"return", "bool"}});
    c.types("test_remote_http_connection", {{"http_url", "str"}, {"headers", "dict[str, str] | None"}, {"return", "bool"}});
    c.types("get_k8s_ext_service_suffix", {{"svc_name", "str"}, {"return", "str"}});
    c.types("generate_ext_svc_url", {{"svc_name", "str"},
                                     {"node", "CloudNode"},
                                     {"url_suffix", "str"},
                                     {"token_auth_required", "bool"},
                                     {"return", "str"}});
    c.doc("test_tcp_connection", "Tries a TCP connection to the forward's local port.\nReturns True when it opens.");
    c.doc("test_http_connection", "Sends an HTTP request to the forward's local port.\nReturns True when a response comes back.");
    c.finish();
}

}  // namespace kvt::port_bridge
