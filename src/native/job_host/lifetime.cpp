// A process's life: construction, loading data into a fresh worker-side
// process (which makes it live and starts its heartbeat), and the kill that
// ends it, called directly, on leaving a with block or by the finaliser.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

constexpr const char *kNoWorkerLoad =
    "load() requires a Worker and no Worker defined. To load dataframes locally use __init__() e.g. "
    "DataPipeline(df=your_df_here)";
constexpr const char *kWrongConnection =
    "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance";

bool blank(nb::handle value) { return value.is_none() || !kit::truthy(value); }

// Step 11 of a load: the summary line, or a warning when it cannot be made.
void log_load_summary(nb::handle self, nb::handle conf) {
    try {
        nb::object folio = folio_of(self);
        nb::object text = cat({nb::str("Completed loading "), get(conf, KIT_NAME("friendly_long_desc")),
                               nb::str("\nSampling: "), get(folio, KIT_NAME("sampling_settings"))});
        nb::object meta = get(desk(self), KIT_NAME("df_meta"));
        nb::object key = JH_GLOBAL("APIFooter").attr("DF_DTYPE");
        if (!meta.is_none()) {
            int has = PySequence_Contains(meta.ptr(), key.ptr());
            if (has < 0) throw nb::python_error();
            if (has) text = cat({text, nb::str("\nColumns: "), nb::object(meta[key])});
        }
        log(self, "info", text);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(get(self, KIT_NAME("logger")), "warning", nb::str("Could not parse metadata after load"),
                            exc);
    }
}

}  // namespace

void init(nb::handle self, nb::handle node, nb::handle worker) {
    nb::setattr(self, KIT_NAME("worker"), worker);
    nb::setattr(self, KIT_NAME("foliodesk"), JH_GLOBAL("WorksheetManager")("node"_a = node));
    nb::setattr(self, KIT_NAME("async_op_issue_list"), nb::list());
    nb::setattr(self, KIT_NAME("alive"), nb::bool_(false));
    nb::setattr(self, KIT_NAME("_heart_beat_failure_count"), nb::int_(0));
    nb::setattr(self, JH_MODEL_REPLY, nb::none());
}

nb::object enter(nb::handle self) { return nb::borrow(self); }

void exit_(nb::handle self, nb::args) { self.attr("kill")(); }

void finalise(nb::handle self) {
    // A process whose construction failed half-way has nothing to end.
    if (nb::hasattr(self, KIT_NAME("alive"))) self.attr("kill")();
}

void kill(nb::handle self, nb::handle kill_async) {
    if (!kit::truthy(get(self, KIT_NAME("alive")))) {
        log(self, "info", "Process is already dead");
        return;
    }
    nb::object manager = get(self, KIT_NAME("foliodesk"));
    nb::object node = manager.is_none() ? nb::none() : get(manager, KIT_NAME("node"));
    nb::object caller = manager.is_none() ? nb::none() : get(manager, KIT_NAME("socket_caller"));
    if (!manager.is_none() && !node.is_none() && !caller.is_none()) {
        try {
            nb::object result =
                JH_GLOBAL("endpoint_broker_glbl")
                    .attr("kill_process")("node"_a = node, "process_id"_a = get(caller, KIT_NAME("process_id")),
                                          "kill_async"_a = kill_async);
            nb::object ids = cat(
                {get(self, KIT_NAME("proc_id")), nb::str(" (OS pid: "), get(self, KIT_NAME("os_pid")), nb::str(")")});
            if (!succeeded(result))
                log(self, "warning",
                    cat({nb::str("Could not kill worker process id: "), get(self, KIT_NAME("proc_id")), nb::str(". "),
                         get(result, KIT_NAME("msgs"))}));
            else if (kit::truthy(kill_async))
                // The worker's answer comes to a background thread: only the request is known here.
                log(self, "info", cat({nb::str("Requested kill of worker process id: "), ids}));
            else
                log(self, "info", cat({nb::str("Killed worker process id: "), ids}));
        } catch (...) {
            nb::object exc = kit::ordinary_exception_in_flight();
            kit::log_with_trace(get(self, KIT_NAME("logger")), "warning",
                                cat({nb::str("Could not kill worker process id: "), get(self, KIT_NAME("proc_id"))}),
                                exc);
        }
    } else {
        log(self, "warning",
            cat({nb::str("Could not kill worker process id: "), get(self, KIT_NAME("proc_id")),
                 nb::str(". Have missing params")}));
    }
    nb::setattr(self, KIT_NAME("alive"), nb::bool_(false));
    stop_heartbeat(self);
    get(self, KIT_NAME("worker")).attr("remove_proc_from_cache")(get(self, KIT_NAME("proc_id")));
}

void load(nb::handle self, nb::handle conn_conf_in, nb::handle engine) {
    nb::object manager = desk(self);
    if (get(manager, KIT_NAME("node")).is_none()) kit::raise(PyExc_ConnectionError, kNoWorkerLoad);

    nb::object conf = nb::borrow(conn_conf_in);
    if (!is_a(conf, JH_GLOBAL("ConnConf"))) {
        if (PyUnicode_Check(conf.ptr())) conf = JH_GLOBAL("JsonLoader").attr("load_json")(conf);
        if (!PyDict_Check(conf.ptr())) kit::raise(PyExc_ValueError, kWrongConnection);
        conf = JH_GLOBAL("ConnConfFactory").attr("create_or_get")(conf);
    }
    nb::object eng_conf = JH_GLOBAL("EngConfFactory").attr("create_or_get")(engine);
    if (get(conf, KIT_NAME("sample_size_app")).is_none()) nb::setattr(conf, KIT_NAME("sample_size_app"), nb::int_(5));
    if (blank(get(conf, KIT_NAME("folio_name"))))
        nb::setattr(conf, KIT_NAME("folio_name"), get(conf, KIT_NAME("friendly_long_desc")));

    self.attr("_load_from_node")("conn_conf"_a = conf, "node_eng_conf"_a = eng_conf, "pool"_a = false);
    nb::setattr(self, KIT_NAME("alive"), nb::bool_(true));
    self.attr("_start_heartbeat")();
    nb::setattr(get(folio_of(self), KIT_NAME("sampling_settings")), KIT_NAME("run_steps_only_on_cloud"),
                nb::bool_(true));
    log_load_summary(self, conf);
}

void load_from_node(nb::handle self, nb::handle conn_conf, nb::handle node_eng_conf, nb::handle encoding,
                    nb::handle estimated_row_count, nb::handle pool) {
    kit::require_str(encoding, "encoding", true);
    nb::object result =
        desk(self).attr("load")("conn_conf"_a = conn_conf, "node_eng_conf"_a = node_eng_conf, "encoding"_a = encoding,
                                "estimated_row_count"_a = estimated_row_count, "pool"_a = pool);
    if (!succeeded(result)) raise_result("Couldn't load data. Error: ", result);
}

}  // namespace kvt::job_host
