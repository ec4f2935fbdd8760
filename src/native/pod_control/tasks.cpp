// Tasks on a worker: starting a script as a task, following it with its log
// until it ends, and reading the worker's own log.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

// Seconds before each status request of a followed task.
constexpr int kTaskPollSec = 3;

// Logs a chunk of task log text and returns the offset after it; the offset
// stays where it was when the chunk cannot be read.
nb::object log_chunk(nb::handle reply, nb::handle offset, nb::handle logger) {
    try {
        nb::object data = PC_GLOBAL("base64").attr("b64decode")(nb::getattr(reply, KIT_NAME("korvanta_log")));
        // Output of the task's own programs is not always UTF-8: undecodable
        // bytes are shown as replacement characters rather than stalling the log.
        logger.attr("info")(data.attr("decode")(KIT_NAME("utf-8"), KIT_NAME("replace")));
        return nb::getattr(reply, KIT_NAME("last_reported_log_byte"));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger, "error", concat_str({KIT_NAME("Could not parse worker logs. "), exc}), exc);
        return nb::borrow(offset);
    }
}

// Polls the task's state until it leaves RUNNING; logs its log as it arrives.
nb::object follow(nb::handle task_uuid, nb::handle client, nb::handle logger) {
    nb::object offset = nb::int_(0);
    logger.attr("info")(
        KIT_NAME("Starting to monitor and view worker logs. Tip: for more details, you can view the worker logs using "
                 "Korvanta AI observability platform."));
    nb::object states = PC_GLOBAL("TaskState");
    while (true) {
        PC_GLOBAL("time").attr("sleep")(kTaskPollSec);
        nb::object request = PC_GLOBAL("CheckTaskStateRequest")("task_uuid"_a = task_uuid, "view_korvanta_log"_a = true,
                                                                "last_reported_log_byte"_a = offset);
        nb::object reply = broker().attr("get_response")("request"_a = request, "socket_caller"_a = client);
        int is_state = PyObject_IsInstance(reply.ptr(), PC_GLOBAL("CheckTaskStateResponse").ptr());
        if (is_state < 0) throw nb::python_error();
        kit::check(is_state != 0);
        nb::object result = nb::getattr(reply, KIT_NAME("op_result"));
        kit::check(!result.is_none(), KIT_NAME("No Op result received"));
        bool ok = succeeded(result);
        logger.attr("debug")(
            concat_str({KIT_NAME("Checking task state, success: "), nb::bool_(ok), KIT_NAME(" "), msgs_of(result)}));
        if (has_value(nb::getattr(reply, KIT_NAME("korvanta_log")))) offset = log_chunk(reply, offset, logger);
        if (!ok) raise_with(PyExc_RuntimeError, "Checking Worker task state failed. ", msgs_of(result));
        nb::object state = nb::getattr(reply, KIT_NAME("task_state"));
        if (equal(state, states.attr("UNKNOWN")))
            kit::raise(PyExc_RuntimeError,
                       concat_str({KIT_NAME("Task with uuid: "), task_uuid, KIT_NAME(" not found")}));
        if (!equal(state, states.attr("RUNNING"))) return state;
    }
}

// The closing steps of a followed task: the monitoring process is killed in
// the background.
void stop_following(nb::handle self, nb::handle client, nb::handle logger) {
    logger.attr("info")(KIT_NAME("Stopping to monitor task worker logs."));
    if (client.is_none()) return;
    nb::object node = require_node(self);
    nb::object process_id = nb::getattr(client, KIT_NAME("process_id"));
    broker().attr("kill_process")("node"_a = node, "process_id"_a = process_id);
    logger.attr("debug")(concat_str({KIT_NAME("Killed process with id: "), process_id, KIT_NAME(" os_pid: "),
                                     nb::getattr(client, KIT_NAME("os_pid")), KIT_NAME(" on worker: "),
                                     nb::getattr(node, KIT_NAME("name")), KIT_NAME(" (instance_id: "),
                                     nb::getattr(node, KIT_NAME("instance_id")), KIT_NAME(")")}));
}

}  // namespace

nb::object run_task(nb::handle self, nb::handle task_file_path, nb::handle capture_task_output,
                    nb::handle python_venv_name) {
    kit::require_str(task_file_path, "task_file_path");
    kit::require_str(python_venv_name, "python_venv_name", true);
    refuse_terminated(self);
    nb::object logger = worker_logger();
    logger.attr("info")(concat_str({KIT_NAME("Starting to run task on worker ("), task_file_path, KIT_NAME(")")}));
    nb::object node = require_node(self);
    nb::object client = nb::getattr(self, KIT_NAME("_create_socket_caller"))(node);
    nb::object task_uuid = nb::str(PC_GLOBAL("uuid").attr("uuid4")());
    nb::object request = PC_GLOBAL("RunTaskRequest")("task_uuid"_a = task_uuid, "task_file_path"_a = task_file_path,
                                                     "capture_task_output"_a = capture_task_output,
                                                     "python_venv_name"_a = python_venv_name);
    nb::object result = broker().attr("get_op_result")("request"_a = request, "socket_caller"_a = client);
    if (!succeeded(result)) raise_with(PyExc_RuntimeError, "Task failed to start. ", msgs_of(result));
    logger.attr("info")(KIT_NAME("Task started successfully."));
    return task_uuid;
}

bool check_task(nb::handle self, nb::handle task_uuid) {
    kit::require_str(task_uuid, "task_uuid");
    nb::object logger = worker_logger();
    nb::object client = nb::none();
    nb::object state;
    try {
        nb::object node = require_node(self);
        client = nb::getattr(self, KIT_NAME("_create_socket_caller"))(node);
        state = follow(task_uuid, client, logger);
    } catch (...) {
        // The error in flight stays the context of one raised while closing.
        kit::HandledException handled(kit::exception_in_flight());
        stop_following(self, client, logger);
        throw;
    }
    stop_following(self, client, logger);
    nb::object states = PC_GLOBAL("TaskState");
    if (equal(state, states.attr("SUCCESS"))) return true;
    if (equal(state, states.attr("ERROR"))) return false;
    kit::raise(PyExc_RuntimeError,
               concat_str({KIT_NAME("Task with uuid: "), task_uuid, KIT_NAME(" state is unknown : "), state}));
}

nb::object get_logs(nb::handle self, nb::handle log_size_mb) {
    kit::require_int(log_size_mb, "log_size_mb");
    nb::object node = require_node(self);
    nb::tuple got = kit::unpack(broker().attr("view_logs")("log_size_mb"_a = log_size_mb, "node"_a = node), 2);
    if (!succeeded(got[1])) raise_with(PyExc_ConnectionError, "Could not load worker logs. ", msgs_of(got[1]));
    return got[0];
}

void view_logs(nb::handle self, nb::handle log_size_mb) {
    nb::object text = nb::getattr(self, KIT_NAME("get_logs"))(log_size_mb);
    kit::import("builtins").attr("print")(text);
}

}  // namespace kvt::pod_control
