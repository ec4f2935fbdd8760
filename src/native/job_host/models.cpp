// Models on the worker: building one and waiting for it, registering the
// last completed build, searching the registry, and the prediction steps with
// the model API session token they may need.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

constexpr const char *kTimeoutAdvice =
    " minutes. Please do one or more of the following:\n"
    "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
    "- Check model log files on Worker under ~/models/model_name/date/logs/*.log\n"
    "- Check model configuration and limit algorithms for complex problems to speed up training\n"
    "- Check training data to make sure it contains relevant and sufficient data\n";

// A field of a model configuration: the builder's fields are free, so one it
// has not reported reads as None.
nb::object field(nb::handle model_conf, nb::handle name) { return nb::getattr(model_conf, name, nb::none()); }

bool is_completed(nb::handle model_conf) {
    return eq(field(model_conf, KIT_NAME("state")), JH_GLOBAL("CoreDef").attr("MODEL_STATE_COMPLETED"));
}

// Sends one build request; the reply is kept on the process before it is examined.
nb::object model_reply(nb::handle self, nb::handle request) {
    nb::object reply = send(self, "get_response", request);
    kit::check(is_a(reply, JH_GLOBAL("CreateModelResponse")));
    nb::setattr(self, JH_MODEL_REPLY, reply);
    required(reply, KIT_NAME("op_result"));
    return reply;
}

[[noreturn]] void raise_build_failure(nb::handle result) {
    kit::raise(PyExc_SystemError, cat({nb::str("Could not build model.\n"), get(result, KIT_NAME("msgs"))}));
}

bool filled(nb::handle value) { return !value.is_none() && kit::truthy(value); }

}  // namespace

// ---------------------------------------------------------------- building

nb::object build_model(nb::handle self, nb::handle model_config, nb::handle timeout_min) {
    log(self, "info", "Starting to build AI model");
    // Only the build started now may be registered: an earlier one's reply goes.
    nb::setattr(self, JH_MODEL_REPLY, nb::none());
    if (model_config.is_none()) kit::raise(PyExc_ValueError, "Please provide a model configuration");
    nb::object config = nb::borrow(model_config);
    if (PyUnicode_Check(config.ptr())) config = JH_GLOBAL("JsonLoader").attr("load_json")(config);
    if (!PyDict_Check(config.ptr()))
        kit::raise(PyExc_ValueError, "Wrong model config. Please provide a dict, json string or path to a json file");
    nb::object model_conf = JH_GLOBAL("ModelConfig").attr("load")(config);
    if (model_conf.is_none() || !kit::truthy(model_conf))
        kit::raise(PyExc_ValueError, "Could not load model configuration");

    nb::object request_cls = JH_GLOBAL("CreateModelRequest");
    nb::object reply = model_reply(self, request_cls("model_conf"_a = model_conf, "status_check"_a = false));
    nb::object result = get(reply, KIT_NAME("op_result"));
    if (!succeeded(result)) raise_build_failure(result);

    if (!is_completed(required(reply, KIT_NAME("model_conf")))) {
        nb::object check = request_cls("model_conf"_a = get(reply, KIT_NAME("model_conf")), "status_check"_a = true);
        long retry_count = 0;
        nb::object start_time = JH_GLOBAL("datetime").attr("now")();
        for (;;) {
            JH_GLOBAL("time").attr("sleep")(JH_GLOBAL("_MODEL_STATUS_CHECK_SEC"));
            reply = model_reply(self, check);
            result = get(reply, KIT_NAME("op_result"));
            if (!succeeded(result)) {
                if (retry_count >= nb::cast<long>(JH_GLOBAL("_MODEL_STATUS_RETRIES"))) raise_build_failure(result);
                ++retry_count;
                continue;
            }
            retry_count = 0;
            if (is_completed(required(reply, KIT_NAME("model_conf")))) break;
            nb::object elapsed = (JH_GLOBAL("datetime").attr("now")() - start_time).attr("total_seconds")();
            nb::object current_min = nb::steal(PyNumber_Long((elapsed / nb::int_(60)).ptr()));
            if (!current_min.is_valid()) throw nb::python_error();
            int late = PyObject_RichCompareBool(current_min.ptr(), timeout_min.ptr(), Py_GT);
            if (late < 0) throw nb::python_error();
            if (late)
                kit::raise(PyExc_TimeoutError, cat({nb::str("AI Model building did not finish in "), current_min,
                                                    nb::str(kTimeoutAdvice)}));
        }
    }
    log(self, "info", "AI model build completed");
    nb::object built = required(get(self, JH_MODEL_REPLY), KIT_NAME("model_conf"));
    nb::object errors = field(built, KIT_NAME("errors"));
    if (kit::truthy(errors))
        log(self, "info", cat({nb::str("Error occurred while building full-fledged model:\n"), errors}));
    nb::object score = field(built, KIT_NAME("score"));
    if (!score.is_none()) log(self, "info", cat({nb::str("Model score: "), score}));
    return built;
}

// ---------------------------------------------------------------- registry

void register_model(nb::handle self) {
    nb::object reply = get(self, JH_MODEL_REPLY);
    if (reply.is_none()) kit::raise(PyExc_SystemError, "Cannot register model. There is no previously built AI model");
    if (!succeeded(required(reply, KIT_NAME("op_result"))))
        kit::raise(PyExc_SystemError, "Cannot register model. The latest AI model build was not successful");
    nb::object model_conf = required(reply, KIT_NAME("model_conf"));
    if (kit::truthy(field(model_conf, KIT_NAME("errors"))))
        kit::raise(PyExc_SystemError, "Cannot register model. The latest AI model build had errors");
    // A build given up on (time-out) is not a model yet.
    if (!is_completed(model_conf))
        kit::raise(PyExc_SystemError, "Cannot register model. The latest AI model build did not complete");
    log(self, "info",
        "Registering last built AI model\n(Using mlflow database which was configured during model build)");
    nb::object request = JH_GLOBAL("RegisterModelRequest")("model_dir"_a = field(model_conf, KIT_NAME("model_dir")));
    nb::object result = send(self, "get_op_result", request);
    if (!succeeded(result))
        kit::raise(PyExc_SystemError, cat({nb::str("Could not register AI model.\n"), get(result, KIT_NAME("msgs"))}));
    log(self, "info", "AI model registered successfully");
}

nb::object find_model(nb::handle self, nb::handle model_text) {
    kit::require_str(model_text, "model_text");
    nb::object request =
        JH_GLOBAL("SearchModelsRequest")("filter_string_b64"_a = code_block(model_text), "max_results"_a = 100);
    nb::object reply = send(self, "get_response", request);
    nb::object result = get(reply, KIT_NAME("op_result"));
    if (filled(result) && succeeded(result)) return get(reply, KIT_NAME("model_search_results"));
    return nb::none();
}

// ---------------------------------------------------------------- predictions

nb::object get_model_api_session_token(nb::handle self, nb::handle api_url, nb::handle for_upload, nb::handle token,
                                       nb::handle retry) {
    kit::require_str(api_url, "api_url");
    kit::require_str(token, "token", true);
    nb::object region = get(get(self, KIT_NAME("worker")), KIT_NAME("region"));
    nb::object got = region.attr("get_model_api_session_token")("api_url"_a = api_url, "for_upload"_a = for_upload,
                                                                "token"_a = token, "retry"_a = retry);
    return nb::borrow(returned_str(got, "get_model_api_session_token", true));
}

void predict(nb::handle self, nb::handle api_url, nb::handle api_token, nb::handle column_names,
             nb::handle new_column_name, nb::handle ground_truth_col, nb::handle model_id, nb::handle batch_size,
             nb::handle compression_algo) {
    kit::require_str(api_url, "api_url");
    kit::require_str(api_token, "api_token", true);
    kit::require_list(column_names, "column_names", true);
    kit::require_str(new_column_name, "new_column_name", true);
    kit::require_str(ground_truth_col, "ground_truth_col", true);
    kit::require_int(model_id, "model_id", true);
    kit::require_int(batch_size, "batch_size", true);
    kit::require_str(compression_algo, "compression_algo", true);
    if (!kit::truthy(api_url)) {
        log(self, "error", "Please enter api_url.");
        return;
    }
    nb::object token = nb::borrow(api_token);
    if (!filled(token)) {
        token = self.attr("get_model_api_session_token")("api_url"_a = api_url);
        if (!filled(token)) {
            log(self, "error",
                "No model API session token obtained, please try again or request a regular model API token");
            return;
        }
    }
    nb::dict params;
    params[step_param("PREDICT_API_URL")] = api_url;
    params[step_param("PREDICT_API_TOKEN")] = token;
    if (filled(column_names)) params[step_param("COLUMN_LIST")] = column_names;
    if (filled(new_column_name)) params[step_param("NEW_COLUMN_NAME")] = new_column_name;
    if (filled(ground_truth_col)) params[step_param("PREDICT_API_GROUND_TRUTH_COL")] = ground_truth_col;
    if (filled(model_id)) params[step_param("PREDICT_API_MODEL_ID")] = model_id;
    if (filled(batch_size)) params[step_param("PREDICT_API_BATCH_SIZE")] = batch_size;
    if (!compression_algo.is_none()) params[step_param("COMPRESSION_ALGO")] = compression_algo;
    nb::object step = make_step("PREDICT_API", params);
    self.attr("run_step")(step);
    // The worker has the token now; the recorded step keeps none.
    params[step_param("PREDICT_API_TOKEN")] = nb::none();
}

void predict_with_offline_model(nb::handle self, nb::handle column_names, nb::handle new_column_name,
                                nb::handle future_horizon, nb::handle mlflow_model_uri, nb::handle model_conf_path,
                                nb::handle model_conf, nb::handle problem_type) {
    kit::require_list(column_names, "column_names", true);
    kit::require_str(new_column_name, "new_column_name", true);
    kit::require_int(future_horizon, "future_horizon", true);
    kit::require_str(mlflow_model_uri, "mlflow_model_uri", true);
    kit::require_str(model_conf_path, "model_conf_path", true);
    kit::require_str(model_conf, "model_conf", true);
    kit::require_str(problem_type, "problem_type", true);
    nb::dict params;
    std::pair<const char *, nb::handle> entries[] = {{"COLUMN_LIST", column_names},
                                                     {"NEW_COLUMN_NAME", new_column_name},
                                                     {"MODEL_FORECAST_HORIZON", future_horizon},
                                                     {"NODE_MODEL_MLFLOW_MODEL_URI", mlflow_model_uri},
                                                     {"MODEL_CONF_FILE", model_conf_path},
                                                     {"MODEL_CONF", model_conf},
                                                     {"MODEL_PROBLEM_TYPE", problem_type}};
    for (auto &[key, value] : entries)
        if (!value.is_none()) params[step_param(key)] = value;
    self.attr("run_step")(make_step("NODE_PREDICT", params));
}

}  // namespace kvt::job_host
