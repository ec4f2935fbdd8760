// Loading data as a LOAD step: worksheet files, local files, in-memory frames
// and, through the manager's worker process, every other source.
#include <algorithm>
#include <optional>
#include <string>

#include "kit/columns.h"
#include "kit/frames.h"
#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

bool conn_conf_is_kvt_file(nb::handle conn_conf) {
    if (is_instance(conn_conf, conf_kind("LocalFileConnConf")) ||
        is_instance(conn_conf, conf_kind("WorkerFileConnConf")))
        return kit::truthy(get(conn_conf, KIT_NAME("is_kvt_file")));
    return false;
}

// ---------------------------------------------------------------- Dask frames

// What a load placed, where it is a Dask frame ("a Dask frame of 8 partitions
// on 2 workers"); None for any other frame.
nb::object lazy_frame_text(nb::handle df) {
    if (!nb::hasattr(df, "__dask_graph__") || !nb::hasattr(df, "npartitions")) return nb::none();
    Py_ssize_t parts = nb::cast<Py_ssize_t>(df.attr("npartitions"));
    nb::object text = nb::str("Loaded as a Dask frame of {} partition{}").format(parts, parts == 1 ? "" : "s");
    nb::object client = kit::dask_client();
    if (client.is_none()) return text;
    Py_ssize_t workers = nb::len(nb::object(client.attr("scheduler_info")()["workers"]));
    return cat({text, nb::str(" on {} worker{}").format(workers, workers == 1 ? "" : "s")});
}

// The engine configuration of a LOAD step that asks for a Dask frame, or an
// invalid object.
nb::object dask_engine_conf(nb::handle load_step) {
    nb::object params = get(load_step, KIT_NAME("step_params"));
    nb::object key = step_param("NODE_ENG_CONF");
    if (!has_key(params, key)) return nb::object();
    nb::object conf = params[key];
    nb::object eng = nb::getattr(conf, "eng_type", nb::none());
    if (eng.is_none() || !equals(eng, neighbour("base_terms", "KVTEng").attr("DASK"))) return nb::object();
    return conf;
}

// A frame the local reader made, as a Dask frame of the configuration's
// partitions (by default one per worker of the default client, else one per
// core), its columns in the reader's kinds (Dask would make texts held as
// objects Arrow texts). On a distributed client the partitions go to the
// workers straight, not inside a task graph through the scheduler, and are
// kept there; the rows, their kinds and the load's notes are the pandas
// route's own.
nb::object as_dask_frame(nb::handle df, nb::handle conf) {
    nb::object dask = kit::import("dask");
    nb::dict options;
    options["dataframe.convert-string"] = false;
    nb::object scope = dask.attr("config").attr("set")(options);
    scope.attr("__enter__")();
    auto leave = [&] { kit::call_quietly(scope, "__exit__", {nb::none(), nb::none(), nb::none()}); };
    try {
        nb::object dd = kit::import("dask.dataframe");
        nb::object client = kit::dask_client();
        nb::object wanted = nb::getattr(conf, "npartitions", nb::none());
        Py_ssize_t parts = 0;
        if (!wanted.is_none()) parts = nb::cast<Py_ssize_t>(wanted);
        else if (!client.is_none()) parts = nb::len(nb::object(client.attr("scheduler_info")()["workers"]));
        else parts = nb::cast<Py_ssize_t>(nb::int_(kit::import("os").attr("cpu_count")()));
        Py_ssize_t rows = nb::len(df);
        parts = std::max<Py_ssize_t>(1, std::min(parts, rows));
        nb::object out;
        if (client.is_none()) {
            out = dd.attr("from_pandas")(df, "npartitions"_a = parts, "sort"_a = false);
        } else {
            // one partition sent at a time: its serialized copy is all this
            // process holds beside the frame, not a copy of every partition
            // at once (the workers are taken in turn as for a list)
            nb::list futures, divisions;
            nb::object index = df.attr("index");
            bool ordered = kit::truthy(index.attr("is_monotonic_increasing")) && kit::truthy(index.attr("is_unique"));
            for (Py_ssize_t i = 0; i < parts; ++i) {
                Py_ssize_t from = rows * i / parts, to = rows * (i + 1) / parts;
                nb::object piece = df.attr("iloc")[nb::slice(nb::int_(from), nb::int_(to), nb::none())];
                futures.append(client.attr("scatter")(piece, "hash"_a = false, "direct"_a = true));
                if (ordered && rows) divisions.append(index[nb::int_(from)]);
            }
            if (ordered && rows) divisions.append(index[nb::int_(rows - 1)]);
            nb::object meta = df.attr("iloc")[nb::slice(nb::int_(0), nb::int_(0), nb::none())];
            out = dd.attr("from_delayed")(futures, "meta"_a = meta,
                                          "divisions"_a = ordered && rows ? nb::object(nb::tuple(divisions)) : nb::none(),
                                          "verify_meta"_a = false)
                      .attr("persist")();
        }
        leave();
        return out;
    } catch (...) {
        leave();
        throw;
    }
}

// The pages a frame the workers now hold took in this process, given back to
// the system: Arrow's pool and the C heap keep freed pages for their next
// allocations otherwise, and the process would go on holding a copy's worth
// of memory next to the workers' partitions.
void give_back_sent_frame() {
    guarded(
        [] {
            nb::object pool = kit::import("pyarrow").attr("default_memory_pool")();
            pool.attr("release_unused")();
            return nb::object(nb::none());
        },
        [] { return nb::object(nb::none()); });
    kit::give_back_freed_memory();
}

// What a load may change of the manager, read before it starts: a load that
// fails part-way puts it back, so the manager is left as it was.
class ManagerState {
  public:
    explicit ManagerState(nb::handle self)
        : folio_(get(self, KIT_NAME("folio"))),
          df_meta_(get(self, KIT_NAME("df_meta"))),
          process_uuid_(get(self, KIT_NAME("process_uuid"))) {
        if (folio_.is_none()) return;
        df_ = get(folio_, KIT_NAME("df"));
        original_ = get(folio_, KIT_NAME("original_df"));
        steps_ = length(get(folio_, KIT_NAME("step_list")));
    }

    // Called inside the catch block of the load's failure, which stays the
    // one in flight: a write that fails here is dropped.
    void restore(nb::handle self) const noexcept {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            nb::setattr(self, KIT_NAME("folio"), folio_);
            nb::setattr(self, KIT_NAME("df_meta"), df_meta_);
            nb::setattr(self, KIT_NAME("process_uuid"), process_uuid_);
            if (!folio_.is_none()) {
                nb::setattr(folio_, KIT_NAME("df"), df_);
                nb::setattr(folio_, KIT_NAME("original_df"), original_);
                nb::object steps = get(folio_, KIT_NAME("step_list"));
                if (length(steps) > steps_ && PySequence_DelSlice(steps.ptr(), steps_, PY_SSIZE_T_MAX) != 0)
                    throw nb::python_error();
            }
        } catch (...) {
        }
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }

  private:
    nb::object folio_, df_meta_, process_uuid_, df_, original_;
    Py_ssize_t steps_ = 0;
};

// The text of the allocation failure in flight (MemoryError's own text, most
// often empty); call only inside a catch block.
std::string out_of_memory_text() {
    try {
        throw;
    } catch (nb::python_error &e) {
        PyObject *text = PyObject_Str(e.value().ptr());
        const char *utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
        std::string told = utf8 ? utf8 : "";
        Py_XDECREF(text);
        PyErr_Clear();
        return told;
    } catch (std::exception &e) {
        return e.what();
    } catch (...) {
        return "";
    }
}

nb::object load_step_text(nb::handle step, nb::handle msg) {
    return step.is_none() ? nb::borrow(msg) : cat({step.attr("get_friendly_name")(), nb::str(". "), msg});
}

nb::object load_routes(nb::handle self, nb::handle conn_conf, nb::handle node_eng_conf, nb::handle encoding,
                       nb::handle estimated_row_count, nb::handle pool, bool local, bool in_memory,
                       nb::object &step) {
    nb::dict params;
    params[step_param("CONN_CONF")] = conn_conf;
    if (!node_eng_conf.is_none()) params[step_param("NODE_ENG_CONF")] = node_eng_conf;
    step = neighbour("steps", "Step")(step_type("LOAD"), "step_params"_a = params);
    kit::check(!conn_conf.is_none());

    nb::object result;
    if (conn_conf_is_kvt_file(conn_conf)) {
        step = nb::none();
        result = self.attr("load_folio")(conn_conf);
    } else if (local) {
        result = self.attr("_load_from_local")("load_step"_a = step, "encoding"_a = encoding,
                                               "estimated_row_count"_a = estimated_row_count);
    } else if (in_memory) {
        nb::object df = get(conn_conf, KIT_NAME("df"));
        self.attr("load_df")("df"_a = df);
        result = success_result(lazy_frame_text(df));
    } else {
        result = self.attr("_load_from_node")("load_step"_a = step, "pool"_a = pool);
    }

    nb::object msg = get(result, KIT_NAME("msg"));
    if (kit::truthy(get(result, KIT_NAME("success")))) {
        nb::object text;
        if (step.is_none()) {
            text = cat({nb::str("Worksheet load completed in "), seconds_passed(self), nb::str(" seconds")});
        } else {
            get(folio_of(self), KIT_NAME("step_list")).attr("append")(step);
            text = cat({step.attr("get_friendly_name")(), nb::str(" completed in "), seconds_passed(self),
                        nb::str(" seconds")});
            // a local file's reader tells what it skipped, blanked or renamed;
            // a Dask frame's load, its partitions
            if ((local || in_memory) && PyUnicode_Check(msg.ptr()) && PyUnicode_GET_LENGTH(msg.ptr()) > 0)
                text = cat({text, nb::str(". "), msg});
        }
        nb::setattr(result, KIT_NAME("msg"), text);
        self.attr("add_sys_log_loading_success")(text);
    } else {
        nb::object text;
        if (step.is_none())
            text = msg.is_none() ? nb::object(nb::str("?")) : kit::str(msg);
        else
            text = msg.is_none() ? nb::object(nb::str("")) : load_step_text(step, msg);
        add_sys_log_err(self, text);
    }
    return result;
}

nb::object load(nb::handle self, nb::handle conn_conf, nb::handle node_eng_conf, nb::handle encoding,
                nb::handle estimated_row_count, nb::handle pool) {
    kit::require_str(encoding, "encoding", true);
    bool local = is_instance(conn_conf, conf_kind("LocalFileConnConf"));
    bool in_memory = is_instance(conn_conf, conf_kind("InMemoryConnConf"));
    if (!local && !in_memory && get(self, KIT_NAME("node")).is_none()) {
        nb::object desc = conn_conf.is_none() ? nb::object(nb::str("?")) : get(conn_conf, KIT_NAME("friendly_desc"));
        kit::raise(PyExc_SystemError, cat({nb::str("Need a Worker for connection: "), desc}));
    }
    start_timer(self);

    // An allocation that fails anywhere in the load (a module imported on the
    // way, the traceback a failure's own handling formats, the line it logs)
    // is the load's failure: the manager is put back as it was, and once the
    // failure's traceback (which holds the frames of the read, and their
    // data) is let go, the failed result tells it. Any other error is the
    // caller's to see, as it was raised.
    std::optional<ManagerState> before;
    nb::object step = nb::none();
    const char *failed = local ? "Error while loading file"
                         : in_memory ? "Error while loading the data frame"
                                     : "Error while loading from Worker.";
    std::string told;
    try {
        before.emplace(self);
        if (conn_conf_is_kvt_file(conn_conf)) failed = "Could not load Worksheet";
        return load_routes(self, conn_conf, node_eng_conf, encoding, estimated_row_count, pool, local, in_memory,
                           step);
    } catch (...) {
        if (before) before->restore(self);
        if (!out_of_memory_in_flight()) throw;
        told = out_of_memory_text();
    }
    nb::object about = cat({nb::str("MemoryError occurred: "), nb::str(told.c_str())});
    nb::object msg = cat({nb::str(failed), nb::str("\n\n"), about});
    nb::object result = op_result_cls()("error"_a = true, "msg"_a = msg, "details"_a = about);
    nb::object text = load_step_text(step, msg);
    log("error", text);
    try {
        add_sys_log_err(self, text);
    } catch (...) {
        // the entry is lost where even it finds no memory; the result tells the failure
        if (!out_of_memory_in_flight()) throw;
    }
    return result;
}

// Whether `failure` is one the reader words for the user: the file's bytes
// mark no CSV text (NotCsvTextError), its shape reads two ways or loses
// every row (CsvShapeError), or it holds no text to read. The modules are
// looked up where they are loaded, not imported: no failure is of a class
// never imported, and an import here, on the way out of a load that used the
// memory up, would fail in its turn.
bool is_told_by_reader(nb::handle failure) {
    auto loaded = [](const char *name) -> nb::object {
        PyObject *module = PyImport_GetModule(nb::str(name).ptr());
        if (!module && PyErr_Occurred()) throw nb::python_error();
        return module ? nb::steal(module) : nb::object();
    };
    nb::object exceptions = loaded("korvantacore.exceptions");
    if (exceptions.is_valid() && (kit::is_instance(failure, exceptions.attr("NotCsvTextError")) ||
                                  kit::is_instance(failure, exceptions.attr("CsvShapeError"))))
        return true;
    nb::object errors = loaded("pandas.errors");
    return errors.is_valid() && kit::is_instance(failure, errors.attr("EmptyDataError")) &&
           ends_with(kit::str(failure), "no header and no rows");
}

// The endings a local file loads under, told where a file's ending is none
// of them (compared exactly, as the loads compare it).
nb::object what_the_ending_is(nb::handle path) {
    nb::object name = kit::import("os.path").attr("basename")(path);
    nb::object lower = name.attr("lower")();
    nb::object text = nb::str("{} ends in none of the endings that load: .csv and .part (CSV text, or a folder of CSV "
                              "files), .xlsx, .json and .pickle, compared exactly")
                          .format(nb::repr(path));
    for (const char *ending : {".csv", ".part", ".xlsx", ".json", ".pickle"})
        if (ends_with(lower, ending))
            return cat({text, nb::str("; named with the ending in lower case ({}) it loads").format(nb::str(ending))});
    for (const char *packed : {".gz", ".bz2", ".xz", ".zip", ".zst"})
        if (ends_with(lower, packed)) return cat({text, nb::str("; unpack it first and load the file it holds")});
    return text;
}

// A file read with commas whose header and first row hold another separator
// and no comma (one column named "a;b;c"): the load's message says so.
nb::object separator_hint(nb::handle df) {
    nb::object columns = nb::getattr(df, "columns", nb::none());
    if (columns.is_none() || nb::len(columns) != 1 || !nb::len(df)) return nb::object();
    nb::object header = columns[nb::int_(0)];
    if (!PyUnicode_Check(header.ptr()) || kit::contains(header, nb::str(","))) return nb::object();
    nb::object first = df.attr("iloc")[nb::make_tuple(0, 0)];
    if (!PyUnicode_Check(first.ptr())) return nb::object();
    for (auto [sep, name] : {std::pair{";", "';'"}, {"\t", "tabs"}, {"|", "'|'"}})
        if (kit::contains(header, nb::str(sep)) && kit::contains(first, nb::str(sep)))
            return nb::str("the header holds {} and no ','; this load reads commas").format(nb::str(name));
    return nb::object();
}

// What a folder that failed to load is, where its name misleads: no CSV
// folder, or one that holds no CSV file. (A file's own bytes are judged by the
// reader, which names what the file is.)
nb::object what_the_folder_is(nb::handle path, bool read_as_csv) {
    nb::object os_path = kit::import("os.path");
    if (!kit::truthy(os_path.attr("isdir")(path))) return nb::object();
    if (!read_as_csv)
        return nb::str("{} is a folder; a folder is read as the CSV files it holds when its name ends in .csv or "
                       ".part").format(nb::repr(path));
    for (nb::handle entry : kit::import("os").attr("walk")(path))
        for (nb::handle name : entry[nb::int_(2)])
            if (ends_with(name, ".csv") || ends_with(name, ".part")) return nb::object();
    return nb::str("{} is a folder that holds no CSV file").format(nb::repr(path));
}

nb::object load_from_local(nb::handle self, nb::handle load_step, nb::handle encoding, nb::handle estimated_row_count) {
    kit::require_str(encoding, "encoding", true);
    kit::require_int(estimated_row_count, "estimated_row_count");
    nb::object read_path;  // the path read, once known
    bool csv = false;
    return guarded(
        [&] {
            nb::object conf = get(load_step, KIT_NAME("step_params"))[step_param("CONN_CONF")];
            kit::check(is_instance(conf, conf_kind("LocalFileConnConf")));
            nb::object path = get(conf, KIT_NAME("file_path"));
            kit::check(!path.is_none());
            if (starts_with(path, nb::str("~"))) {
                path = in_home(path);
                nb::setattr(conf, KIT_NAME("file_path"), path);
            }
            read_path = path;
            csv = ends_with(path, ".csv") || ends_with(path, ".part");
            nb::object settings = neighbour("sampling", "SamplingSettings").attr("create_from_conn_conf")(conf);
            nb::object reader = get(self, KIT_NAME("host_file"));
            nb::object df;
            nb::object told = nb::none();  // what the reader did to the file's text, for the load's message
            if (csv) {
                df = reader.attr("load_csv")("file_path"_a = path, "sampling_settings"_a = settings,
                                             "encoding"_a = encoding, "estimated_row_count"_a = estimated_row_count);
                told = reader.attr("load_notes_text")();
                nb::object hint = separator_hint(df);
                if (hint.is_valid())
                    told = told.is_none() || !nb::len(told) ? hint : cat({told, nb::str("; "), hint});
            } else {
                nb::object read = reader.attr("_load_non_csv_noted")(path);
                df = read[nb::int_(0)];
                told = read[nb::int_(1)];
            }
            nb::object dask_conf = dask_engine_conf(load_step);
            if (dask_conf.is_valid()) {
                df = as_dask_frame(df, dask_conf);  // the reader's frame is let go here
                give_back_sent_frame();
                nb::object placed = lazy_frame_text(df);
                told = told.is_none() || !nb::len(told) ? placed : cat({told, nb::str(". "), placed});
            }
            self.attr("load_df")("df"_a = df);
            return told.is_none() ? success_result() : success_result(told);
        },
        [&] {
            nb::str text("Error while loading file");
            log("error", text, true);
            nb::object failure = kit::exception_in_flight();
            nb::object what;
            if (is_told_by_reader(failure))
                what = kit::str(failure);
            else if (read_path.is_valid())
                what = what_the_folder_is(read_path, csv);
            if (!what.is_valid() && !csv && read_path.is_valid() &&
                PyObject_IsInstance(failure.ptr(), PyExc_NotImplementedError) == 1)
                what = what_the_ending_is(read_path);
            if (what.is_valid()) return kit::error_result(cat({text, nb::str(": "), what}));
            if (!PyObject_IsInstance(failure.ptr(), PyExc_UnicodeDecodeError)) return kit::error_result(text);
            // Text in another encoding than the one read with: the message
            // says how to load it. A few lines of another encoding in a file of
            // UTF-8 are no question of the file's encoding.
            if (kit::truthy(nb::getattr(failure, "rest_is_text", nb::bool_(false))))
                return kit::error_result(cat({text, nb::str(": a few of its lines are not "), failure.attr("encoding"),
                                              nb::str(" text, the rest is; save them as "), failure.attr("encoding"),
                                              nb::str(", or sample it with BOTTOM or RANDOM, which read their bytes "
                                                      "as \ufffd")}));
            nb::str hint(encoding.is_none()
                             ? " text, the encoding found for it; name its encoding, e.g. encoding=\"latin-1\""
                             : " text; load(..., encoding=None) finds the file's encoding, or name it (e.g. "
                               "encoding=\"latin-1\")");
            return kit::error_result(cat({text, nb::str(": it is not "), failure.attr("encoding"), hint}));
        });
}

// The worker's answer time to one ping over the new link, so that the entry
// about the link can tell its quality. The first ping opens the connection;
// the second is the one measured. A link that does not answer is left
// unmeasured (and then gets no such entry).
void measure_latency(nb::handle socket_caller) {
    if (nb::cast<double>(get(socket_caller, KIT_NAME("ping_last_result_sec"))) > 0.0) return;
    nb::object ping = neighbour("wire_types", "PingRequest");
    nb::object clock = kit::import_attr("time", "perf_counter");
    guarded(
        [&] {
            nb::object b = broker();
            auto one = [&] {
                return kit::truthy(b.attr("get_op_result")("request"_a = ping(), "socket_caller"_a = socket_caller,
                                                           "auto_shutdown"_a = false)
                                       .attr("success"));
            };
            if (!one()) return nb::object(nb::none());
            double started = nb::cast<double>(clock());
            if (!one()) return nb::object(nb::none());
            double elapsed = nb::cast<double>(clock()) - started;
            nb::setattr(socket_caller, KIT_NAME("ping_last_result_sec"), nb::float_(elapsed));
            return nb::object(nb::none());
        },
        [&] { return nb::object(nb::none()); });
}

nb::object create_socket_caller(nb::handle self, nb::handle pool) { return create_socket_caller_if_needed(self, pool); }

nb::object load_from_node(nb::handle self, nb::handle load_step, nb::handle pool) {
    return guarded(
        [&]() -> nb::object {
            nb::object params = get(load_step, KIT_NAME("step_params"));
            nb::object conf = params[step_param("CONN_CONF")];
            nb::object eng_key = step_param("NODE_ENG_CONF");
            nb::object eng = has_key(params, eng_key) ? nb::object(params[eng_key]) : nb::none();
            nb::object link = self.attr("_create_socket_caller_if_needed")(pool);
            if (!link.is_none()) return link;
            folio_of(self);
            nb::object request = neighbour("wire_types", "LoadRequest")("conn_conf"_a = conf, "eng_conf"_a = eng);
            nb::object reply = broker().attr("get_df")("request"_a = request,
                                                       "socket_caller"_a = get(self, KIT_NAME("socket_caller")));
            PyObject *fast = PySequence_Fast(reply.ptr(), "the load reply must be a sequence of three items");
            if (!fast) throw nb::python_error();
            nb::object items = nb::steal(fast);
            if (PySequence_Fast_GET_SIZE(fast) != 3)
                kit::raise(PyExc_ValueError, "the load reply must be a sequence of three items");
            nb::handle df = PySequence_Fast_GET_ITEM(fast, 0);
            nb::object meta = nb::borrow(PySequence_Fast_GET_ITEM(fast, 1));
            nb::object result = nb::borrow(PySequence_Fast_GET_ITEM(fast, 2));
            nb::setattr(self, KIT_NAME("df_meta"), meta);
            log("debug",
                cat({nb::str("Received load request response. op_result: "), result, nb::str(" Meta: "), meta}));
            if (!df.is_none()) self.attr("load_df")("df"_a = df);
            if (!meta.is_none()) self.attr("update_df_meta")();
            nb::object uuid = get(result, KIT_NAME("process_uuid"));
            if (!uuid.is_none()) nb::setattr(self, KIT_NAME("process_uuid"), uuid);
            if (kit::truthy(get(result, KIT_NAME("success")))) return result;
            nb::object msg = cat(
                {get(request, KIT_NAME("name")), nb::str(" had an issue. Message: "), get(result, KIT_NAME("msg"))});
            nb::setattr(result, KIT_NAME("msg"), msg);
            log("debug", msg);
            return result;
        },
        [&] {
            nb::str text("Error while loading from Worker.");
            log("error", text, true);
            return kit::error_result(text);
        });
}

}  // namespace

nb::object create_socket_caller_if_needed(nb::handle self, nb::handle pool) {
    if (!get(self, KIT_NAME("socket_caller")).is_none()) return nb::none();
    nb::object node = get(self, KIT_NAME("node"));
    kit::check(!node.is_none());
    nb::object answer = broker().attr("create_process")("node"_a = node, "pool"_a = pool);
    nb::object caller = answer[nb::int_(0)], result = answer[nb::int_(2)];
    if (kit::truthy(get(result, KIT_NAME("error")))) {
        nb::setattr(result, KIT_NAME("msg"),
                    cat({nb::str("Could not get new process from Worker. Message :  "), get(result, KIT_NAME("msg"))}));
        return result;
    }
    nb::setattr(self, KIT_NAME("socket_caller"), caller);
    if (!caller.is_none()) {
        measure_latency(caller);
        self.attr("_append_latency_activity_log")(caller);
    }
    return nb::none();
}

void add_loading(kit::ClassBuilder &c) {
    c.def("load", &load, "self"_a, "conn_conf"_a.none(), "node_eng_conf"_a.none() = nb::none(),
          "encoding"_a.none() = "utf-8", "estimated_row_count"_a.none() = 0, "pool"_a.none() = true);
    c.def_static("_conn_conf_is_kvt_file", &conn_conf_is_kvt_file, "conn_conf"_a.none());
    c.def("_load_from_local", &load_from_local, "self"_a, "load_step"_a.none(), "encoding"_a.none(),
          "estimated_row_count"_a.none());
    c.def("_load_from_node", &load_from_node, "self"_a, "load_step"_a.none(), "pool"_a.none() = true);
    c.def("_create_socket_caller_if_needed", &create_socket_caller, "self"_a, "pool"_a.none() = true);
}

}  // namespace kvt::foliodesk
