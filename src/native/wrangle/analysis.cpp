// Which steps only a worker can run: NODE_ types, steps marked for a worker,
// joins with a right frame that is not in memory, and code that needs one.
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

namespace {

// The reference is released and never dropped, so the handle stays valid for the static variables
// that keep it. Each call leaks one reference, so call it once per member and cache the result.
nb::handle step_type_member(const char *name) {
    return nb::object(kit::import("korvantacore.steps").attr("StepType").attr(name)).release();
}

nb::handle join_type() {
    static nb::handle member = step_type_member("JOIN");
    return member;
}

nb::handle run_code_type() {
    static nb::handle member = step_type_member("RUN_CODE");
    return member;
}

// Identity settles the common case without calling Python; equality still accepts a different
// object that compares equal.
bool is_type(nb::handle step_type, nb::handle member) {
    return step_type.ptr() == member.ptr() || py_eq(step_type, member);
}

// The test runs on str(step_type), so the type's own text form decides. Direction -1 makes
// Tailmatch compare the start: "NODE_X" matches, "X_NODE_" does not.
bool starts_with_node(nb::handle step_type) {
    nb::str text(step_type);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), KIT_NAME("NODE_").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object decode_code_block(nb::handle encoded) {
    return kit::import("base64").attr("b64decode")(encoded).attr("decode")("utf-8");
}

// Without a snippet path, the step's code is judged by its last function; with one, the decoded
// code block and the path go to the snippet's metadata, whose worker_required flag decides.
bool code_needs_worker(nb::handle step) {
    if (!has_param(step, KVT_PARAM("SNIPPET_PATH"))) {
        nb::object code = wrangle_cls().attr("get_custom_code_block")(step);
        nb::object code_meta = module_attr("CodeMetaUtil");
        nb::object name = code_meta.attr("get_last_function_name")(code);
        return kit::truthy(code_meta.attr("is_worker_required")(code, name));
    }
    nb::object path = param(step, KVT_PARAM("SNIPPET_PATH"));
    nb::object code = decode_code_block(param(step, KVT_PARAM("CODE_BLOCK")));
    nb::object helper = kit::import("korvantacore.recipe_kit").attr("SnippetHelper");
    nb::object meta = helper.attr("get_snippet_meta")("snippet_path"_a = path, "code_block"_a = code);
    return kit::truthy(nb::getattr(meta, KIT_NAME("worker_required")));
}

// The tests run in order and stop at the first that holds, so a join's connection config is built,
// or code inspected, only when the flag and the prefix have not settled it.
bool needs_worker(nb::handle step) {
    if (kit::truthy(nb::getattr(step, KIT_NAME("will_run_on_node")))) return true;
    nb::object step_type = nb::getattr(step, KIT_NAME("step_type"));
    if (starts_with_node(step_type)) return true;
    if (is_type(step_type, join_type())) {
        nb::object conf = module_attr("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
        int r = PyObject_IsInstance(conf.ptr(), module_attr("InMemoryConnConf").ptr());
        // A negative result means a Python error is set; tested later, it would pass as a true
        // isinstance.
        if (r < 0) throw nb::python_error();
        if (!r) return true;
    }
    if (is_type(step_type, run_code_type()) && code_needs_worker(step)) return true;
    return false;
}

bool has_node_only_step(nb::handle step_list) {
    kit::require_list(step_list, "step_list");
    nb::list steps = nb::borrow<nb::list>(step_list);
    for (size_t i = 0; i < nb::len(steps); ++i)
        if (needs_worker(steps[i])) return true;
    return false;
}

bool same_step(nb::handle a, nb::handle b) {
    for (nb::handle field : {KIT_NAME("step_type"), KIT_NAME("step_params"), KIT_NAME("run_on_node")})
        if (!py_eq(nb::getattr(a, field), nb::getattr(b, field))) return false;
    return true;
}

// Returns (any_node, node_to_run, rerun). From [A, B] to [A, B, NODE_C], rerun is false and only
// index 2 is examined, giving (True, True, False). From [A, B] to [A], rerun is true.
nb::tuple analyze_node_sync_steps(nb::handle current_steps_list, nb::handle new_steps_list) {
    kit::require_list(current_steps_list, "current_steps_list");
    kit::require_list(new_steps_list, "new_steps_list");
    nb::list current = nb::borrow<nb::list>(current_steps_list);
    nb::list fresh = nb::borrow<nb::list>(new_steps_list);

    nb::object any_node = wrangle_cls().attr("has_node_only_step")(fresh);
    // A shorter new list forces a rerun, which also keeps fresh[i] in range in the loop below.
    bool rerun = nb::len(current) > nb::len(fresh);
    for (size_t i = 0; !rerun && i < nb::len(current); ++i) rerun = !same_step(current[i], fresh[i]);

    bool node_to_run = false;
    if (rerun) {
        node_to_run = kit::truthy(any_node);
    } else {
        // The shared prefix is unchanged here, so only appended steps count, and they are tested
        // by the NODE_ prefix alone.
        for (size_t i = nb::len(current); !node_to_run && i < nb::len(fresh); ++i)
            node_to_run = starts_with_node(nb::getattr(fresh[i], KIT_NAME("step_type")));
    }
    return nb::make_tuple(any_node, nb::bool_(node_to_run), nb::bool_(rerun));
}

void node_handle_missing_infer(nb::handle, nb::handle) {
    kit::raise(PyExc_SystemError, "Handling missing values using AI (infer) requires a Worker");
}

}  // namespace

void add_analysis(Members &members) {
    // none() lets None through the binding, so require_list is what judges it.
    add(members, "has_node_only_step", &has_node_only_step, "step_list"_a.none());
    add(members, "analyze_node_sync_steps", &analyze_node_sync_steps, "current_steps_list"_a.none(),
        "new_steps_list"_a.none());
    add(members, "_step_node_handle_missing_infer", &node_handle_missing_infer, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
