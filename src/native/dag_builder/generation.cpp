// workflows.generate_files: a workflow folder from a DAG key and a task flow:
// one task file per task (task template), the worker configuration files,
// then the DAG file (DAG template). Templates are package data rendered with
// Jinja2, which is imported at the start of each call. Everything is checked
// and rendered before the first file is written, so a refused or failing
// generation leaves the folder as it was: every name must be usable as a file
// name in the folder and as an Airflow id, no two files may share a path, the
// flow must have no cycle, the worker configurations must be writable.
#include <vector>

#include "native/dag_builder/dag_builder.h"
#include "kit/extras.h"

namespace kvt::dag_builder {

bool plain_file_name(nb::handle name) {
    nb::object os = DB_GLOBAL("os");
    bool bad = nb::len(name) == 0 || kit::equals(name, KIT_NAME(".")) || kit::equals(name, KIT_NAME(".."));
    for (nb::handle sep : {nb::handle(os.attr("sep")), nb::handle(os.attr("altsep")), nb::handle(KIT_NAME("/"))})
        bad = bad || (!sep.is_none() && kit::truthy(name.attr("__contains__")(sep)));
    return !bad && !kit::truthy(name.attr("__contains__")(nb::str("\0", 1)));
}

namespace {

nb::object render(nb::handle template_class, nb::handle template_name, nb::kwargs variables) {
    nb::object source = DB_GLOBAL("TemplateHelper").attr("get_template")(template_name);
    nb::object tmpl = template_class(source, "lstrip_blocks"_a = true, "trim_blocks"_a = true);
    return tmpl.attr("render")(**variables);
}

void require_file_name(nb::handle name) {
    if (!plain_file_name(name))
        kit::raise(PyExc_ValueError,
                   kit::concat({KIT_NAME("Invalid task name "), nb::repr(name),
                                KIT_NAME(" in dag_flow: a task name must not be empty, contain a path separator or "
                                         "be '.' or '..'. Please use a format such as: my_first_task >> "
                                         "my_second_task")}));
}

// Airflow's rule for task and DAG ids: word characters (letters and digits
// of any script, "_"), "." and "-", at most 250 of them.
constexpr Py_ssize_t kMaxAirflowId = 250;

bool airflow_id(nb::handle name) {
    return nb::len(name) <= (size_t)kMaxAirflowId &&
           !kit::import("re").attr("fullmatch")(KIT_NAME(R"([\w.-]+)"), name).is_none();
}

const char *const kAirflowIdRule =
    "Airflow takes only letters, digits, dashes, dots and underscores, at most 250 characters";

void require_task_id(nb::handle name) {
    if (!airflow_id(name))
        kit::raise(PyExc_ValueError,
                   kit::concat({KIT_NAME("Invalid task name "), nb::repr(name), KIT_NAME(" in dag_flow: "),
                                nb::str(kAirflowIdRule),
                                KIT_NAME(". Please use a format such as: my_first_task >> my_second_task")}));
}

void require_dag_id(nb::handle dag_key) {
    if (!airflow_id(dag_key))
        kit::raise(PyExc_ValueError, kit::concat({KIT_NAME("Invalid dag_key "), nb::repr(dag_key), KIT_NAME(": "),
                                                  nb::str(kAirflowIdRule), KIT_NAME(".")}));
}

// Every task of a stage runs after every task of the stage before, so a task
// named in two stages depends on itself: a cycle, which Airflow refuses.
void refuse_cycles(nb::handle dag_flow, nb::handle stages) {
    nb::dict stage_of;
    Py_ssize_t index = 0;
    for (nb::handle stage : stages) {
        for (nb::handle member : stage) {
            nb::object name = kit::str(member).attr("strip")();
            nb::object seen = stage_of.attr("get")(name);
            if (!seen.is_none() && nb::cast<Py_ssize_t>(seen) != index)
                kit::raise(PyExc_ValueError,
                           kit::concat({KIT_NAME("Invalid dag_flow "), nb::repr(dag_flow), KIT_NAME(": task "),
                                        nb::repr(name),
                                        KIT_NAME(" comes again in a later stage, which makes a cycle (Airflow "
                                                 "refuses it). A task may appear in one stage only.")}));
            stage_of[name] = nb::int_(index);
        }
        ++index;
    }
}

// A file name in the folder may be at most NAME_MAX bytes (255 where the
// folder's file system does not say).
void require_short_file_name(nb::handle folder, nb::handle file_name, nb::handle what) {
    nb::object os = DB_GLOBAL("os");
    Py_ssize_t limit = 255;
    try {
        limit = nb::cast<Py_ssize_t>(os.attr("pathconf")(folder, "PC_NAME_MAX"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;  // no answer: the usual limit
    }
    Py_ssize_t bytes = (Py_ssize_t)nb::len(os.attr("fsencode")(file_name));
    if (bytes > limit)
        kit::raise(PyExc_ValueError,
                   kit::concat_str({what, KIT_NAME(": its file name is "), nb::int_(bytes),
                                    KIT_NAME(" bytes long, more than the "), nb::int_(limit),
                                    KIT_NAME(" that the folder allows.")}));
}

// A task named "<dag_key>_dag" has the DAG file's path: it would run the DAG
// file as its script, and a file of its own would be kept as the DAG file.
void refuse_dag_file_name(nb::handle dag_key, nb::handle task_list) {
    nb::object dag_stem = kit::concat({dag_key, KIT_NAME("_dag")});
    for (nb::handle name : task_list)
        if (kit::equals(name, dag_stem))
            kit::raise(PyExc_ValueError,
                       kit::concat({KIT_NAME("Invalid task name "), nb::repr(name), KIT_NAME(" in dag_flow: its file "),
                                    name, KIT_NAME(".py is the DAG file of dag_key "), nb::repr(dag_key),
                                    KIT_NAME(". Please rename the task or the dag_key.")}));
}

// "2024, 1, 1, 0, 0": year, month, day, hour and minute.
nb::object start_date_text(nb::handle start) {
    nb::list parts;
    for (const char *field : {"year", "month", "day", "hour", "minute"}) parts.append(kit::str(start.attr(field)));
    return nb::str(", ").attr("join")(parts);
}

nb::object existing_task_file(nb::handle folder, nb::handle name) {
    for (const char *ext : {".py", ".sh"}) {
        nb::object path = join(folder, kit::concat({name, nb::str(ext)}));
        if (path_exists(path)) return path;
    }
    return nb::none();
}

}  // namespace

nb::object generate_files(nb::handle dag_key, nb::handle dag_flow, nb::handle files_path,
                          nb::handle default_worker_config, nb::handle custom_worker_configs,
                          nb::handle save_credentials, nb::handle overwrite_existing, nb::handle schedule_interval,
                          nb::handle start_date, nb::handle retries, nb::handle dag_template,
                          nb::handle task_template) {
    kit::check_arg(dag_key, &PyUnicode_Type, "dag_key");
    kit::check_arg(dag_flow, &PyUnicode_Type, "dag_flow");
    kit::check_arg(files_path, &PyUnicode_Type, "files_path", true);
    kit::check_arg(custom_worker_configs, &PyList_Type, "custom_worker_configs", true);
    kit::check_arg(schedule_interval, &PyUnicode_Type, "schedule_interval", true);
    kit::check_arg(retries, &PyLong_Type, "retries");
    kit::check_arg(dag_template, &PyUnicode_Type, "dag_template");
    kit::check_arg(task_template, &PyUnicode_Type, "task_template");
    nb::object template_class = kit::import_extra("jinja2", "workflows").attr("Template");
    nb::object logger = airflow_logger();
    nb::object folder = nb::borrow(files_path);
    if (folder.is_none()) {
        folder = DB_GLOBAL("os").attr("getcwd")();
        logger.attr("info")(kit::concat({KIT_NAME("Defaulting files_path to "), folder}));
    }
    nb::object stages = DB_GLOBAL("DagFlowConverter").attr("dag_string_to_list")(dag_flow);
    nb::list task_list = unique_task_names(stages);
    // A flow without a single name ("", "[]", " >> ") locates no task either.
    bool named = false;
    for (nb::handle name : task_list) named = named || nb::len(name) > 0;
    if (!named)
        kit::raise(PyExc_ValueError,
                   "Could not locate tasks in your dag_flow. Please use a format such as: "
                   "my_first_task >> my_second_task");
    for (nb::handle name : task_list) {
        require_file_name(name);
        require_task_id(name);
        require_short_file_name(folder, kit::concat({name, KIT_NAME(".py")}),
                                kit::concat({KIT_NAME("Invalid task name "), nb::repr(name), KIT_NAME(" in dag_flow")}));
    }
    refuse_cycles(dag_flow, stages);
    require_dag_id(dag_key);
    require_short_file_name(folder, kit::concat({dag_key, KIT_NAME("_dag.py")}),
                            kit::concat({KIT_NAME("Invalid dag_key "), nb::repr(dag_key)}));
    refuse_dag_file_name(dag_key, task_list);

    // The task files: each task once, skipped where a file of it is kept.
    struct TaskFile {
        nb::object name, path, text;  // text unset: an existing file is kept
    };
    std::vector<TaskFile> task_files;
    bool overwrite = kit::truthy(overwrite_existing);
    nb::set to_come;
    for (nb::handle name : task_list) {
        nb::object existing = existing_task_file(folder, name);
        if (!existing.is_none() && !overwrite) {
            task_files.push_back({nb::borrow(name), existing, nb::object()});
            continue;
        }
        nb::dict variables;
        variables["task_name"] = name;
        task_files.push_back({nb::borrow(name), join(folder, kit::concat({name, KIT_NAME(".py")})),
                              render(template_class, task_template, nb::borrow<nb::kwargs>(variables))});
        to_come.add(name);
    }
    prepare_worker_conf(folder, default_worker_config, custom_worker_configs, save_credentials, to_come);

    nb::object start = nb::borrow(start_date);
    if (start.is_none()) start = DB_GLOBAL("datetime").attr("now")();
    nb::object dag_file_path = join(folder, kit::concat({dag_key, KIT_NAME("_dag.py")}));
    bool keep_dag = path_exists(dag_file_path) && !overwrite;
    nb::object dag_text;
    if (!keep_dag) {
        nb::dict variables;
        variables["dag_key"] = dag_key;
        variables["schedule_interval"] = schedule_interval;
        variables["start_date"] = start_date_text(start);
        variables["retries"] = retries;
        variables["task_list"] = task_list;
        variables["dag_flow"] = dag_flow;
        dag_text = render(template_class, dag_template, nb::borrow<nb::kwargs>(variables));
    }

    for (const TaskFile &task : task_files) {
        if (!task.text.is_valid()) {
            logger.attr("info")(kit::concat({KIT_NAME("Skipping to generate for "), task.name, KIT_NAME(" since "),
                                             task.path, KIT_NAME(" already exists and overwrite_existing=False")}));
            continue;
        }
        kit::write_text(task.path, task.text);
        logger.attr("info")(kit::concat({KIT_NAME("Generated task file: "), task.path}));
    }

    DB_GLOBAL("workflows")
        .attr("_generate_worker_conf")("files_path"_a = folder, "custom_worker_configs"_a = custom_worker_configs,
                                       "default_worker_config"_a = default_worker_config,
                                       "save_credentials"_a = save_credentials);

    if (keep_dag) {
        logger.attr("info")(kit::concat({KIT_NAME("Skipping to generate DAG since "), dag_file_path,
                                         KIT_NAME(" already exists and overwrite_existing=False.")}));
        return nb::none();
    }
    kit::write_text(dag_file_path, dag_text);
    logger.attr("info")(kit::concat({KIT_NAME("Generated DAG file: "), dag_file_path}));
    return nb::none();
}

}  // namespace kvt::dag_builder
