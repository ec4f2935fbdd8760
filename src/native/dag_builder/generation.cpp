// workflows.generate_files: a workflow folder from a DAG key and a task flow:
// one task file per task (task template), the worker configuration files,
// then the DAG file (DAG template). Templates are package data rendered with
// Jinja2, which is imported at the start of each call. Every task name is
// checked before anything is written: a name must be usable as a file name
// in the folder.
#include "native/dag_builder/dag_builder.h"
#include "kit/extras.h"

namespace kvt::dag_builder {

namespace {

nb::object render(nb::handle template_class, nb::handle template_name, nb::kwargs variables) {
    nb::object source = DB_GLOBAL("TemplateHelper").attr("get_template")(template_name);
    nb::object tmpl = template_class(source, "lstrip_blocks"_a = true, "trim_blocks"_a = true);
    return tmpl.attr("render")(**variables);
}

// A task name becomes a file name in the folder: it must not be empty, hold a
// path separator or name the folder itself or its parent.
void require_file_name(nb::handle name) {
    nb::object os = DB_GLOBAL("os");
    bool bad = nb::len(name) == 0 || kit::equals(name, KIT_NAME(".")) || kit::equals(name, KIT_NAME(".."));
    for (nb::handle sep : {nb::handle(os.attr("sep")), nb::handle(os.attr("altsep")), nb::handle(KIT_NAME("/"))})
        bad = bad || (!sep.is_none() && kit::truthy(name.attr("__contains__")(sep)));
    bad = bad || kit::truthy(name.attr("__contains__")(nb::str("\0", 1)));
    if (bad)
        kit::raise(PyExc_ValueError,
                   kit::concat({KIT_NAME("Invalid task name "), nb::repr(name),
                                KIT_NAME(" in dag_flow: a task name must not be empty, contain a path separator or "
                                         "be '.' or '..'. Please use a format such as: my_first_task >> "
                                         "my_second_task")}));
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
    if (nb::len(stages) == 0)
        kit::raise(PyExc_ValueError,
                   "Could not locate tasks in your dag_flow. Please use a format such as: "
                   "my_first_task >> my_second_task");
    nb::list task_list = unique_task_names(stages);
    for (nb::handle name : task_list) require_file_name(name);

    bool overwrite = kit::truthy(overwrite_existing);
    for (nb::handle stage : stages)
        for (nb::handle member : stage) {
            nb::object name = kit::str(member).attr("strip")();
            nb::object existing = existing_task_file(folder, name);
            if (!existing.is_none() && !overwrite) {
                logger.attr("info")(kit::concat({KIT_NAME("Skipping to generate for "), name, KIT_NAME(" since "),
                                                 existing, KIT_NAME(" already exists and overwrite_existing=False")}));
                continue;
            }
            nb::dict variables;
            variables["task_name"] = name;
            nb::object path = join(folder, kit::concat({name, KIT_NAME(".py")}));
            kit::write_text(path, render(template_class, task_template, nb::borrow<nb::kwargs>(variables)));
            logger.attr("info")(kit::concat({KIT_NAME("Generated task file: "), path}));
        }

    DB_GLOBAL("workflows")
        .attr("_generate_worker_conf")("files_path"_a = folder, "custom_worker_configs"_a = custom_worker_configs,
                                       "default_worker_config"_a = default_worker_config,
                                       "save_credentials"_a = save_credentials);

    nb::object start = nb::borrow(start_date);
    if (start.is_none()) start = DB_GLOBAL("datetime").attr("now")();
    nb::object dag_file_path = join(folder, kit::concat({dag_key, KIT_NAME("_dag.py")}));
    if (path_exists(dag_file_path) && !overwrite) {
        logger.attr("info")(kit::concat({KIT_NAME("Skipping to generate DAG since "), dag_file_path,
                                         KIT_NAME(" already exists and overwrite_existing=False.")}));
        return nb::none();
    }
    nb::dict variables;
    variables["dag_key"] = dag_key;
    variables["schedule_interval"] = schedule_interval;
    variables["start_date"] = start_date_text(start);
    variables["retries"] = retries;
    variables["task_list"] = task_list;
    variables["dag_flow"] = dag_flow;
    kit::write_text(dag_file_path, render(template_class, dag_template, nb::borrow<nb::kwargs>(variables)));
    logger.attr("info")(kit::concat({KIT_NAME("Generated DAG file: "), dag_file_path}));
    return nb::none();
}

}  // namespace kvt::dag_builder
