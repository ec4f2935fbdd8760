// Consumer discovery and registration: app files are loaded one by one as
// fresh modules and their marked functions collected (_process_py_file,
// load_consumers); register_consumers starts one consume-loop task per
// consumer on the running event loop and keeps it in the process-wide list
// MQHelper._consumer_tasks, which shutdown_consumers cancels and awaits. The
// list is touched only from that loop's thread, so it is not locked.
#include "native/broker_kit/broker_kit.h"

namespace kvt::broker_kit {

namespace {

nb::object text(std::initializer_list<nb::handle> parts) { return kit::concat_str(parts); }

bool contains(nb::handle sequence, nb::handle item) {
    int r = PySequence_Contains(sequence.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object process_py_file(nb::handle py_file_path, nb::handle analyze_only) {
    kit::require_str(py_file_path, "py_file_path");
    nb::list result;
    try {
        bool analyze = kit::truthy(analyze_only);
        nb::object util = kit::import("importlib.util");
        nb::object spec = util.attr("spec_from_file_location")("consumer_module", py_file_path);
        nb::object module = util.attr("module_from_spec")(spec);
        spec.attr("loader").attr("exec_module")(module);
        nb::object inspect = MQ_GLOBAL("inspect");
        bool found = false;
        for (nb::handle member : nb::list(inspect.attr("getmembers")(module, inspect.attr("isfunction")))) {
            nb::object name = member[0], fn = member[1];
            nb::object config = nb::getattr(fn, KIT_NAME("__mq_config__"), nb::none());
            if (!kit::truthy(config)) continue;
            found = true;
            if (analyze)
                log("info",
                    text({nb::str("Located MQ consumer '"), name, nb::str("' at '"), py_file_path, nb::str("'")}));
            else
                log("info", text({nb::str("Registering MQ consumer '"), name, nb::str("' from '"), py_file_path,
                                  nb::str("'")}));
            if (!kit::truthy(inspect.attr("iscoroutinefunction")(fn))) {
                if (analyze)
                    kit::raise(PyExc_TypeError, text({nb::str("MQ Consumer '"), name, nb::str("' at '"), py_file_path,
                                                      nb::str("' must be async. \nDefine using 'async def "), name,
                                                      nb::str("():' instead of 'def "), name, nb::str(":'")}));
                kit::raise(PyExc_TypeError, text({nb::str("MQ Consumer '"), name, nb::str("' at '"), py_file_path,
                                                  nb::str("' is not an async function.")}));
            }
            result.append(fn);
        }
        if (analyze || !found) {
            nb::object modules = MQ_GLOBAL("sys").attr("modules");
            nb::object loaded_name = nb::getattr(module, KIT_NAME("__name__"));
            if (PyDict_Contains(modules.ptr(), loaded_name.ptr()) == 1) modules.attr("pop")(loaded_name);
        }
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        // An app file's errors and exit requests are its own; the user's
        // interrupt is not, and stops the search.
        if (kit::is_instance(exc, PyExc_KeyboardInterrupt)) throw;
        kit::log_with_trace(
            MQ_GLOBAL("mq_logger"), "error",
            text({nb::str("MQ consumer search: could not load module from '"), py_file_path, nb::str("'.")}), exc);
    }
    return result;
}

nb::object load_consumers(nb::handle folder, nb::handle analyze_only) {
    kit::require_str(folder, "folder");
    nb::object os = MQ_GLOBAL("os");
    nb::object h = helper();
    nb::object ignored_folders = h.attr("IGNORED_FOLDERS"), ignored_files = h.attr("IGNORED_FILES");
    nb::object process = h.attr("_process_py_file");
    nb::list result;
    for (nb::handle entry : os.attr("walk")(folder)) {
        nb::object root = entry[0], dirs = entry[1], files = entry[2];
        nb::list kept;
        for (nb::handle d : dirs)
            if (!kit::truthy(d.attr("startswith")(".")) && !contains(ignored_folders, d)) kept.append(d);
        if (PyList_SetSlice(dirs.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) throw nb::python_error();
        for (nb::handle f : files) {
            if (contains(ignored_files, f)) {
                log("debug", kit::concat({nb::str("Skipping to analyze "), f}));
                continue;
            }
            if (!kit::truthy(f.attr("endswith")(".py"))) continue;
            nb::object path = os.attr("path").attr("join")(root, f);
            result.attr("extend")(process("py_file_path"_a = path, "analyze_only"_a = analyze_only));
        }
    }
    return result;
}

nb::object register_consumers(nb::handle root_folder) {
    kit::require_str(root_folder, "root_folder");
    try {
        if (!kit::truthy(MQ_GLOBAL("os").attr("path").attr("exists")(root_folder))) {
            log("debug",
                text({nb::str("Skipping MQ registration; folder '"), root_folder, nb::str("' does not exist.")}));
            return nb::none();
        }
        log("info", "Searching for MQ consumers (subscribers).");
        nb::object h = helper();
        nb::object consumers = h.attr("load_consumers")("folder"_a = root_folder, "analyze_only"_a = false);
        nb::object asyncio = MQ_GLOBAL("asyncio");
        nb::object tasks = h.attr("_consumer_tasks");
        nb::list lines;
        for (nb::handle fn : consumers) {
            nb::object config = nb::getattr(fn, KIT_NAME("__mq_config__"));
            nb::object task = asyncio.attr("create_task")(h.attr("run_consumer")(fn, config));
            tasks.attr("append")(task);
            nb::object line = text({nb::str("Registered MQ consumer (subscriber) '"),
                                    nb::getattr(fn, KIT_NAME("__name__")), nb::str("'")});
            log("info", line);
            lines.append(line);
        }
        if (kit::truthy(tasks)) {
            nb::object line =
                text({nb::str("Total registered MQ consumer (subscriber) tasks: "), nb::int_(nb::len(tasks))});
            log("info", line);
            lines.append(line);
        }
        if (lines.size() != 0) {
            nb::str out("");
            for (nb::handle line : lines) out = nb::str(kit::concat({out, line, nb::str("\n")}));
            return out;
        }
        log("debug", "No MQ consumers (subscribers) located.");
    } catch (...) {
        kit::log_with_trace(MQ_GLOBAL("mq_logger"), "error", nb::str("Could not register consumers (subscribers)."),
                            kit::exception_in_flight());
    }
    return nb::none();
}

kit::Coro shutdown_consumers_coro() {
    nb::object tasks = helper().attr("_consumer_tasks");
    if (!kit::truthy(tasks)) co_return nb::none();
    nb::list pending(tasks);
    for (nb::handle task : pending) task.attr("cancel")();
    nb::object waiting = MQ_GLOBAL("asyncio").attr("gather")(*pending, "return_exceptions"_a = true);
    co_await kit::await(waiting);
    log("info", "All consumer (subscriber) tasks have been shut down.");
    co_return nb::none();
}

}  // namespace

nb::object op_process_py_file() {
    return annotated(nb::cpp_function(&process_py_file, nb::name("_process_py_file"), "py_file_path"_a.none(),
                                      "analyze_only"_a.none() = false),
                     "_process_py_file", "MQHelper._process_py_file",
                     {{"py_file_path", "str"}, {"analyze_only", "bool"}, {"return", "list[FunctionType]"}},
                     "The consumer functions of one source file, loaded as a fresh module, by member name; a file that "
                     "fails to load is logged and yields what was found before the failure.");
}

nb::object op_register_consumers() {
    return annotated(nb::cpp_function(&register_consumers, nb::name("register_consumers"), "root_folder"_a.none()),
                     "register_consumers", "MQHelper.register_consumers",
                     {{"root_folder", "str"}, {"return", "str | None"}},
                     "Starts one consume-loop task per consumer found under the folder, on the running event loop; "
                     "returns the registration lines, or None when nothing was registered or registration failed.");
}

nb::object op_shutdown_consumers() {
    return annotated(
        nb::cpp_function([]() { return kit::coroutine(shutdown_consumers_coro(), "MQHelper.shutdown_consumers"); },
                         nb::name("shutdown_consumers")),
        "shutdown_consumers", "MQHelper.shutdown_consumers", {{"return", "None"}},
        "Cancels the registered consumer tasks and waits until all have ended (a coroutine).");
}

nb::object op_load_consumers() {
    return annotated(nb::cpp_function(&load_consumers, nb::name("load_consumers"), "folder"_a.none(),
                                      "analyze_only"_a.none() = false),
                     "load_consumers", "MQHelper.load_consumers",
                     {{"folder", "str"}, {"analyze_only", "bool"}, {"return", "list[FunctionType]"}},
                     "The consumer functions of every .py file under the folder, top-down, skipping hidden and ignored "
                     "folders and ignored files.");
}

}  // namespace kvt::broker_kit
