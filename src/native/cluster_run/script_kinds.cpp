// The job kinds whose every executor runs the job's Python file itself:
// Python, torch (and FairScale), Horovod and DeepSpeed. Each configuration
// value written into a job script stays one literal shell argument: a bare
// value is shell-quoted, a value between double quotes has \ " $ and the
// backquote escaped; $RANK, $MASTER_ADDR and $MASTER_PORT stay shell variables.
#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

nb::object sh_quote(nb::handle value) { return kit::import_attr("shlex", "quote")(nb::str(value)); }

nb::object dq_escape(nb::handle value) {
    nb::object text = nb::str(value);
    for (const char *c : {"\\", "\"", "$", "`"}) {
        std::string escaped = std::string("\\") + c;
        text = text.attr("replace")(c, escaped.c_str());
    }
    return text;
}

namespace {

nb::object attr(nb::handle self, const char *name) { return nb::getattr(self, name); }

nb::object py_file_or(nb::handle self, const char *fallback) {
    nb::object f = conf_field(self, "py_file");
    if (PyUnicode_Check(f.ptr()) && nb::len(f) > 0) return f;
    return nb::str(fallback);
}

nb::object quoted(nb::handle value) { return kit::concat({KIT_NAME("\""), dq_escape(value), KIT_NAME("\"")}); }

nb::object text_of(std::initializer_list<nb::handle> parts) { return kit::concat_str(parts); }

}  // namespace

// ---------------------------------------------------------------- PythonAdaptor

nb::object python_py_file(nb::handle self) { return py_file_or(self, "job.py"); }

nb::object python_py_file_path(nb::handle self) { return path_join({attr(self, "job_dir"), attr(self, "py_file")}); }

nb::object python_measure_utilization(nb::handle self) {
    nb::object flag = conf_field(self, "measure_utilization");
    if (!flag.is_none()) return flag;
    try {
        return nb::bool_(path_exists(attr(self, "py_file_path")));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        log(self, "error", "Could not check py_file_path");
        return nb::bool_(false);
    }
}

nb::object python_get_job_script(nb::handle self) {
    return text_of({sh_quote(attr(self, "python_path")), KIT_NAME(" "), sh_quote(attr(self, "py_file_path"))});
}

nb::object python_validate(nb::handle self) {
    super_of("PythonAdaptor", self).attr("validate")();
    nb::object path = attr(self, "py_file_path");
    if (!path_exists(path)) kit::raise(PyExc_FileNotFoundError, kit::concat_str({KIT_NAME("Could not locate "), path}));
    return nb::none();
}

// ---------------------------------------------------------------- DistributedTorchAdaptor

nb::object torch_py_file(nb::handle self) { return py_file_or(self, "train.py"); }

nb::object torch_get_os_env_variables(nb::handle self) {
    nb::object vars = super_of("DistributedTorchAdaptor", self).attr("get_os_env_variables")();
    for (const char *key : {"MASTER_ADDR", "MASTER_PORT"})
        if (!kit::truthy(vars.attr("__contains__")(key))) {
            std::string message = std::string("Could not locate ") + key + " in OS env variables";
            kit::raise(PyExc_SystemError, message.c_str());
        }
    return vars;
}

nb::object torch_validate(nb::handle self) {
    super_of("DistributedTorchAdaptor", self).attr("validate")();
    if (!kit::truthy(attr(self, "coordinator_address")))
        kit::raise(PyExc_ValueError, "Could not locate coordinator (master) address.");
    if (!kit::truthy(attr(self, "coordinator_port")))
        kit::raise(PyExc_ValueError, "Could not locate coordinator (master) port.");
    return nb::none();
}

// A number goes into a script only as a number.
nb::object as_int_text(nb::handle value) { return nb::str(kit::import_attr("operator", "index")(value)); }

nb::object torch_get_job_script(nb::handle self) {
    nb::object gpus = attr(self, "gpus");
    nb::object nproc = kit::truthy(gpus) ? as_int_text(gpus) : nb::str("1");
    return text_of({KIT_NAME(" "), sh_quote(attr(self, "python_path")),
                    KIT_NAME(" -m torch.distributed.launch  --nproc_per_node="), nproc, KIT_NAME("  --nnodes="),
                    as_int_text(attr(self, "world_size")),
                    KIT_NAME("  --node_rank=$RANK  --master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  "),
                    quoted(attr(self, "py_file_path")), KIT_NAME(" ")});
}

nb::object horovod_get_job_script(nb::handle self) {
    return text_of({KIT_NAME(" "), sh_quote(attr(self, "python_path")), KIT_NAME(" "),
                    quoted(attr(self, "py_file_path")), KIT_NAME(" ")});
}

// ---------------------------------------------------------------- DeepSpeedAdaptor

nb::object deepspeed_create_hostfile(nb::handle self) {
    nb::list lines;
    lines.append("# List of Korvanta AI distributed training job workers. \n\n");
    for (nb::handle ex : attr(self, "executors")) {
        nb::object gpus = attr(self, "gpus");
        nb::object slots = kit::truthy(gpus) ? as_int_text(gpus) : nb::str("1");
        lines.append(text_of({KIT_NAME("kvt-svc-wn-"), nb::getattr(ex, "instance_id"), KIT_NAME(" slots="), slots,
                              KIT_NAME("\n")}));
    }
    nb::object content = nb::str("").attr("join")(lines);
    nb::object path = attr(self, "hostfile_path");
    log(self, "debug", text_of({KIT_NAME("Saving hostfile: "), path, KIT_NAME(" content: "), content}));
    kit::write_text(path, content);
    nb::setattr(self, "created_hostfile", nb::bool_(true));
    return nb::none();
}

nb::object deepspeed_prepare_for_deepspeed(nb::handle self) {
    if (!kit::truthy(attr(self, "is_coordinator"))) return nb::bool_(true);
    log(self, "debug", "Starting to prepare for deepspeed.");
    if (!kit::truthy(attr(self, "created_hostfile"))) {
        nb::object path = attr(self, "hostfile_path");
        if (path_exists(path))
            kit::raise(PyExc_SystemError, text_of({KIT_NAME("Deepspeed hostfile "), path,
                                                   KIT_NAME(" already exists. Is the job already running?")}));
    }
    nb::getattr(self, "_create_deepspeed_hostfile")();
    return nb::bool_(true);
}

nb::object deepspeed_prepare(nb::handle self) {
    if (!kit::truthy(super_of("DeepSpeedAdaptor", self).attr("prepare")())) return nb::bool_(false);
    return nb::getattr(self, "_prepare_for_deepspeed")();
}

nb::object deepspeed_validate(nb::handle self) {
    super_of("DeepSpeedAdaptor", self).attr("validate")();
    nb::object config = attr(self, "ds_config_file_path");
    if (!path_exists(config))
        kit::raise(PyExc_FileNotFoundError, text_of({KIT_NAME("Could not locate DeepSpeed config file: "), config}));
    nb::object hostfile = attr(self, "hostfile_path");
    if (path_exists(hostfile)) return nb::none();
    if (kit::truthy(attr(self, "is_coordinator")))
        kit::raise(PyExc_FileNotFoundError,
                   text_of({KIT_NAME("Cannot locate DeepSpeed hostfile: "), hostfile, KIT_NAME(".")}));
    kit::raise(PyExc_SystemError,
               text_of({KIT_NAME("Coordinator (master) failed. Could not create "), hostfile, KIT_NAME(".")}));
}

nb::object deepspeed_get_job_script(nb::handle self) {
    return text_of({KIT_NAME(" deepspeed --hostfile="), quoted(attr(self, "hostfile_path")),
                    KIT_NAME("  --no_ssh --node_rank=$RANK  --master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  "),
                    quoted(attr(self, "py_file_path")), KIT_NAME("  --deepspeed --deepspeed_config "),
                    quoted(attr(self, "ds_config_file_path")), KIT_NAME(" ")});
}

}  // namespace kvt::cluster_run
