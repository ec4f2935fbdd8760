// Job files and executor states: each executor writes its own state file
// (run/<job id>/rank_<rank>.json) and reads everybody else's; an agent takes
// the coordinator's job configuration from its file. A state file is written
// whole: to a temporary name outside the readers' "rank_*.json" pattern, then
// renamed, so a reader meets the previous record or the new one. Changes of
// the own record and writes of its file run under the record lock, so the
// file always ends holding the latest record.
#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

namespace {

// The attribute is looked up on every call, so callers work on whatever record the object holds at
// that moment.
nb::object own_record(nb::handle self) { return nb::getattr(self, KIT_NAME("executor")); }

// Writer and readers must build the same name. Rank 3 gives "rank_3.json", written by
// persist_executor_file and looked up by refresh_executors_state in the other executors.
nb::object state_file_name(nb::handle rank) {
    return kit::concat_str({defaults("EXECUTOR_STATE_FILE_PREFIX"), rank, KIT_NAME(".json")});
}

}  // namespace

// An unset state reads as pending, but the record itself is left unset.
nb::object state_get(nb::handle self) {
    nb::object s = nb::getattr(own_record(self), KIT_NAME("state"));
    return s.is_none() ? state("pending") : s;
}

// Setting the state already held writes nothing, so repeated calls cost no file access. An unset
// state counts as different from everything, so the first call writes.
void state_set(nb::handle self, nb::handle cluster_run_state) {
    kit::HeldLock locked(record_lock(self));
    nb::object record = own_record(self);
    nb::object current = nb::getattr(record, KIT_NAME("state"));
    if (!current.is_none() && kit::equals(current, cluster_run_state)) return;
    nb::setattr(record, KIT_NAME("state"), cluster_run_state);
    // persist_executor_file takes the record lock again on this thread, so that lock has to be
    // re-entrant. A failed write is logged there, and the new state then stays in memory.
    nb::getattr(self, CR_PRIVATE("persist_executor_file"))();
}

void persist_executor_file(nb::handle self) {
    kit::HeldLock locked(record_lock(self));
    // Declared outside the try and empty until the target name is built, so the handler can form
    // its message whichever step failed.
    nb::object path = nb::str("");
    try {
        // Unset fields are left out of the JSON, so readers must cope with absent keys.
        nb::object text = own_record(self).attr("model_dump_json")("exclude_none"_a = true);
        log(self, "debug", kit::concat({KIT_NAME("Persisting executor: "), text}));
        nb::object run_dir = nb::getattr(self, KIT_NAME("run_dir"));
        if (!path_exists(run_dir))
            kit::raise(PyExc_FileNotFoundError,
                       kit::concat_str({KIT_NAME("Dist job run dir "), run_dir, KIT_NAME(" does not exist")}));
        nb::object name = state_file_name(nb::getattr(self, KIT_NAME("rank")));
        path = path_join({run_dir, name});
        // For rank 3 this is ".rank_3.json.tmp". It sits in the same folder as the target, so the
        // replace is a rename within one file system.
        nb::object temp = path_join({run_dir, kit::concat({KIT_NAME("."), name, KIT_NAME(".tmp")})});
        kit::write_text(temp, text);
        CR_GLOBAL("os").attr("replace")(temp, path);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        nb::object message = kit::concat_str(
            {KIT_NAME("Could not persist executor state file "), path, KIT_NAME(" '"), exc, KIT_NAME("'.")});
        nb::object temp_root = CR_GLOBAL("CoreDef").attr("AUTO_CREATED_CLUSTER_RUN_DIR");
        if (kit::truthy(nb::str(path).attr("startswith")(temp_root)))
            log(self, "info",
                kit::concat_str({message, KIT_NAME(" Note: This is common for temporary run folders in "), temp_root}));
        else
            log(self, "error", message);
    }
}

void load_coordinator_cluster_run_conf(nb::handle self) {
    nb::object path = nb::getattr(self, KIT_NAME("_run_config_file_path"));
    kit::check(path_exists(path));
    // The configuration is parsed before it is assigned, so a file that fails to parse leaves the
    // current one in place.
    nb::object conf = CR_GLOBAL("DistJobConfig").attr("model_validate_json")(kit::read_text(path));
    nb::setattr(self, KIT_NAME("cluster_run_conf"), conf);
}

void refresh_executors_state(nb::handle self) {
    if (conf_field(self, "executors").is_none()) {
        kit::check(kit::truthy(nb::getattr(self, KIT_NAME("is_agent"))),
                   nb::str("Coordinator must have executors state known at start."));
        nb::getattr(self, CR_PRIVATE("load_coordinator_cluster_run_conf"))();
    }
    // Fetched again because the load above replaces the whole configuration object.
    nb::object list = conf_field(self, "executors");
    kit::check(!list.is_none(), nb::str("Agent could not load distributed job config from coordinator"));
    nb::object own_rank = nb::getattr(self, KIT_NAME("rank"));
    Py_ssize_t count = (Py_ssize_t)nb::len(list);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object entry = list[nb::int_(i)];
        nb::object rank = nb::getattr(entry, KIT_NAME("rank"));
        // The own record in memory is the source of its file, so it is not read back.
        if (kit::equals(rank, own_rank)) continue;
        nb::object path = path_join({nb::getattr(self, KIT_NAME("run_dir")), state_file_name(rank)});
        if (!path_exists(path)) continue;
        try {
            nb::object text = kit::read_text(path);
            if (nb::len(text) == 0) continue;
            // The entry is swapped only after a successful parse. An absent, empty or unreadable
            // file keeps the previous entry, and the loop goes on to the next executor.
            list[nb::int_(i)] = CR_GLOBAL("DistJobExecutor").attr("model_validate_json")(text);
        } catch (...) {
            nb::object exc = kit::ordinary_exception_in_flight();
            kit::HandledException handled(exc);
            log(self, "warning", kit::concat_str({KIT_NAME("Could not read "), path, KIT_NAME(". "), exc}));
        }
    }
}

// The fields are set directly instead of through state_set, so one write publishes them together.
// Zeros, unlike unset values, survive exclude_none and give the live view its columns to sum.
void set_initial_executor_state(nb::handle self) {
    kit::HeldLock locked(record_lock(self));
    nb::object record = own_record(self);
    nb::object zero = nb::int_(0);
    nb::setattr(record, KIT_NAME("state"), state("ready"));
    nb::setattr(record, KIT_NAME("used_ram"), zero);
    nb::setattr(record, KIT_NAME("peak_ram"), zero);
    nb::setattr(record, KIT_NAME("total_ram"), zero);
    nb::setattr(record, KIT_NAME("gpus"), nb::getattr(self, KIT_NAME("gpus")));
    nb::setattr(record, KIT_NAME("used_vram"), zero);
    nb::setattr(record, KIT_NAME("peak_vram"), zero);
    nb::setattr(record, KIT_NAME("reserved_vram"), zero);
    nb::setattr(record, KIT_NAME("total_vram"), zero);
    nb::getattr(self, CR_PRIVATE("persist_executor_file"))();
}

// Looks at the records in memory without refreshing them. No rank 0 record, or one with an unset
// state, answers pending.
nb::object coordinator_state(nb::handle self) {
    for (nb::handle record : nb::getattr(self, KIT_NAME("executors"))) {
        if (!kit::equals(nb::getattr(record, KIT_NAME("rank")), nb::int_(0))) continue;
        nb::object s = nb::getattr(record, KIT_NAME("state"));
        return s.is_none() ? state("pending") : s;
    }
    return state("pending");
}

}  // namespace kvt::cluster_run
