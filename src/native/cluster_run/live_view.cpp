// The live view of a distributed job in a notebook: it watches the run folder's
// configuration and executor state files and redraws a status block, the
// worker tables and a summary whenever an executor wrote a new state. It only
// reads the job folder, runs on the calling thread and returns when every
// worker is done, the user interrupts it or an error stops it. Executors
// rewrite their state files in place, so a state file may be found empty or
// cut short: it is read again once it changes.
#include "native/cluster_run/cluster_run.h"

#include <string>

namespace kvt::cluster_run {

namespace {

// Turns a literal into a Python str so that it can stand beside Python objects in a concat_str
// list.
nb::object T(const char *s) { return nb::str(s); }
nb::object logger() { return job_helper("logger"); }
// The view uses Python's own int, round and str, so values follow Python's rules, such as rounding
// halves to the even neighbour.
nb::object builtin(const char *name) { return kit::import_attr("builtins", name); }

// Inside a pass this exception type means "not there yet": live_view_body catches it, shows the
// message and tries again. Raise it there only for conditions that waiting can cure.
[[noreturn]] void not_found(nb::handle message) { kit::raise(PyExc_FileNotFoundError, message); }

nb::object mtime_of(nb::handle path) { return os_path().attr("getmtime")(path); }

// A modification time as the view shows it: UTC, "%Y-%m-%d %H:%M:%S".
nb::object utc_text(nb::handle seconds) {
    // With an explicit zone the result does not depend on the machine's local time; 0 gives
    // "1970-01-01 00:00:00".
    nb::object utc = kit::import_attr("datetime", "timezone").attr("utc");
    return kit::import_attr("datetime", "datetime")
        .attr("fromtimestamp")(seconds, utc)
        .attr("strftime")("%Y-%m-%d %H:%M:%S");
}

// Everything one view keeps between its passes.
struct View {
    // Filled in by live_view_body before the first pass, so that pandas and IPython are needed
    // only when a view is opened.
    nb::object pd, clear_output, display, markdown, display_html;
    nb::object job_id, run_dir, visible_run_dir, job_meta_file;
    long max_rows = 10;
    nb::object sleep_between_refresh;
    // Both are keyed by state file name. A file with invalid JSON gets an entry in last_modified,
    // while executors_data_map keeps the last record that could be parsed.
    nb::dict last_modified, executors_data_map;
    // None means not seen yet. For job_meta_file_created it is also the sign that the
    // configuration still has to be read.
    nb::object latest_modified = nb::none(), job_meta_file_created = nb::none();
    // Comes from the configuration and not from the state files, so workers that have not reported
    // yet are counted.
    long total_executors = 0;
    bool terminate_on_completion = true;
    // Highest whole percentages seen since the view opened; zero leaves the line out of the status
    // block.
    long peak_ram_percent = 0, peak_vram_percent = 0;

    void show(nb::handle what) { display(what); }
    void show_markdown(nb::handle text) { display(markdown(text)); }
    void pause() { CR_GLOBAL("time").attr("sleep")(sleep_between_refresh); }

    // Step A: the configuration, read once it has content; its time is the start time.
    void read_configuration() {
        if (!path_exists(run_dir)) not_found(kit::concat_str({visible_run_dir, T(" is missing")}));
        if (!path_exists(job_meta_file)) not_found(kit::concat_str({job_meta_file, T(" is missing.")}));
        nb::object created = mtime_of(job_meta_file);
        nb::object text = kit::read_text(job_meta_file);
        // An empty file is treated like a missing one, so the view waits for its content. The
        // creation time is still unset at this point, which makes the next pass read the file
        // again.
        if (nb::len(text) == 0) not_found(kit::concat_str({job_meta_file, T(" is not complete")}));
        job_meta_file_created = created;
        nb::object conf = CR_GLOBAL("json").attr("loads")(text);
        kit::check(kit::truthy(conf.attr("__contains__")("executors")),
                   kit::concat_str({T("executors missing in "), job_meta_file}));
        total_executors = (long)nb::len(nb::object(conf["executors"]));
        // Compared as lower-case text, so JSON true and the string "True" both count as true,
        // while 1 or null count as false. Without the key the default of true stays.
        if (kit::truthy(conf.attr("__contains__")("terminate_on_completion")))
            terminate_on_completion =
                kit::equals(builtin("str")(conf["terminate_on_completion"]).attr("lower")(), T("true"));
    }

    // Steps B and C: the state files that are new or changed; whether one was parsed.
    bool read_states() {
        nb::object prefix = defaults("EXECUTOR_STATE_FILE_PREFIX");
        nb::list names;
        // Both ends of the name are tested, which keeps the configuration and temporary files out
        // of the table.
        for (nb::handle name : CR_GLOBAL("os").attr("listdir")(run_dir))
            if (kit::truthy(name.attr("startswith")(prefix)) && kit::truthy(name.attr("endswith")(".json")))
                names.append(name);
        if (nb::len(names) == 0)
            not_found(kit::concat_str({T("Executor states are missing. ("), prefix, T("*.json files under "),
                                       visible_run_dir, T(")")}));
        nb::object loads = CR_GLOBAL("json").attr("loads");
        nb::handle decode_error = kit::import_attr("json", "JSONDecodeError");
        bool updated = false;
        for (nb::handle name : names) {
            nb::object path = path_join({run_dir, name});
            // Taken before the content is read. If the file is replaced in between, the newer
            // content is stored under the older time and the next pass simply reads it again; the
            // other order could miss an update.
            nb::object modified = mtime_of(path);
            if (last_modified.contains(name) && !(modified > last_modified[name])) continue;
            nb::object text = kit::read_text(path);
            // The time is not recorded for an empty file, so it is looked at again on the next
            // pass even if its time stays the same.
            if (nb::len(text) == 0) continue;
            try {
                nb::object record = loads(text);
                record["last_updated"] = utc_text(modified);
                executors_data_map[name] = record;
                updated = true;
            } catch (nb::python_error &e) {
                // Just malformed JSON is tolerated; other errors leave the pass.
                if (!e.matches(decode_error)) throw;
                logger().attr("error")(kit::concat_str({name, T(" is not valid JSON.")}));
            }
            // Recorded for malformed files too, so the same broken content is reported once and
            // not on every pass.
            last_modified[name] = modified;
            if (latest_modified.is_none() || latest_modified < modified) latest_modified = modified;
        }
        return updated;
    }

    // The rows' states; rows of a frame without the column have none.
    nb::object in_states(nb::handle df, std::initializer_list<const char *> states) {
        // The records hold the states' values, so the comparison uses those and not the enum
        // members.
        nb::list values;
        for (const char *s : states) values.append(nb::getattr(state(s), "value"));
        // A column is absent when no record has that key. The all-false answer keeps the frame's
        // index, so it can still be inverted, summed or used as a row filter.
        if (!kit::truthy(df.attr("columns").attr("__contains__")("state")))
            return pd.attr("Series")(false, "index"_a = df.attr("index"));
        return df["state"].attr("isin")(values);
    }

    nb::object styled(nb::handle df) { return df.attr("style").attr("hide")("axis"_a = "index"); }

    // Step F: status block, worker table and, for large jobs, the workers with issues.
    void show_status(nb::handle df) {
        long rows = (long)nb::len(df);
        std::string notes;
        // With 10 configured workers and 8 records, the note says that 2 are still not reporting.
        if (rows < total_executors)
            notes += "* " + std::to_string(total_executors - rows) + " Worker(s) still not reporting.\n";
        if (!terminate_on_completion) notes += "* Job cluster is not terminated after the job is over.\n";
        std::string peaks;
        // show_summary updates the peaks after this block is drawn, so the figures here come from
        // earlier passes and are absent on the first one.
        if (peak_ram_percent != 0) peaks += "Peak RAM      : " + std::to_string(peak_ram_percent) + "% \n";
        if (peak_vram_percent != 0) peaks += "Peak GPU VRAM : " + std::to_string(peak_vram_percent) + "% \n";
        nb::object status = kit::concat_str(
            {T("Job Id        : "), job_id, T(" \nStart time    : "), utc_text(job_meta_file_created),
             T(" UTC \nTotal Workers : "), nb::int_(total_executors), T(" \n"), nb::str(peaks.c_str()),
             T("Last Updated  : "), utc_text(latest_modified), T(" UTC \nJob Details   : "), visible_run_dir, T(" \n"),
             nb::str(notes.c_str())});
        show_markdown(kit::concat_str(
            {T("---\n## Korvanta AI Distributed Job Live View\n\n```text\n"), status, T("\n```\n")}));
        nb::object max_rows_obj = nb::int_(max_rows);
        if (total_executors <= max_rows)
            show_markdown(T("---\n### Workers \n"));
        else
            show_markdown(kit::concat_str({T("---\n### Workers (Top "), max_rows_obj, T(") \n")}));
        show(styled(df.attr("head")(max_rows_obj)));
        // Up to max_rows workers the table above already shows every row, so no separate list of
        // issues is needed.
        if (total_executors <= max_rows) return;
        // Everything that is neither running nor completed counts as an issue, including workers
        // that are still pending or ready and rows without a state.
        nb::object issues = df[in_states(df, {"running", "completed"}).attr("__invert__")()];
        long count = (long)nb::len(issues);
        if (count == 0) return;
        // Integer division: a max_rows of 5, the smallest accepted, gives 2 rows.
        long issues_max_rows = max_rows / 2;
        if (count > issues_max_rows)
            show_markdown(kit::concat_str({T("---\n### Workers With Issues (Top "), nb::int_(issues_max_rows),
                                           T(")")}));
        else
            show_markdown(T("---\n### Workers With Issues"));
        show(styled(issues.attr("head")(nb::int_(issues_max_rows))));
    }

    // One utilisation column pair: the free share of the total as an integer
    // percentage, and the peak utilisation kept within 0..100.
    void utilisation(nb::handle summary, const char *total_col, nb::handle free, const char *percent_col,
                     long &peak, const char *peak_name) {
        // The summary has a single row, so its first value is the total over all workers.
        nb::object total = summary[total_col].attr("iloc")[nb::int_(0)];
        nb::object percent = nb::int_(0);
        // Without a total, as on workers without GPUs, there is nothing to divide by: the free
        // share is shown as 0 and the peak is left alone.
        if (total > nb::int_(0)) {
            // With a total of 16000 and 12000 free the share is 75, so the current use is 25 and
            // the peak rises to 25 if it was lower.
            percent = builtin("int")(builtin("round")(free / total * nb::int_(100)));
            long current = 100 - nb::cast<long>(percent);
            if (current > peak) peak = current;
            // Used plus reserved memory can exceed the total. With 1000 in total and -100 free the
            // share is -10 and the use 110, which is cut to 100.
            if (peak > 100) {
                logger().attr("debug")(nb::str((std::string(peak_name) + ": " + std::to_string(peak) +
                                                " > 100 ? Resetting to 100").c_str()));
                peak = 100;
            } else if (peak < 0) {
                logger().attr("debug")(nb::str((std::string(peak_name) + ": " + std::to_string(peak) +
                                                " < 0 ? Resetting to 0").c_str()));
                peak = 0;
            }
        }
        summary[percent_col] = percent;
    }

    nb::object sum_of(nb::handle df, const char *column) { return df[column].attr("sum")(); }
    nb::object whole(nb::handle value) { return builtin("int")(builtin("round")(value)); }

    // Step G: the state count and the resource summary side by side.
    void show_summary(nb::handle df) {
        nb::object counts = df["state"].attr("value_counts")().attr("reset_index")();
        // Named by position, so the result does not depend on what pandas calls the columns after
        // reset_index.
        counts.attr("columns") = nb::make_tuple("State", "Count");
        nb::dict columns;
        // pandas needs lists, or an explicit index, to build a frame from a dict; one-element
        // lists give one row.
        auto one = [](nb::handle v) { return nb::list(nb::make_tuple(v)); };
        columns["Workers"] = one(nb::int_(total_executors));
        columns["Total RAM (MB)"] = one(whole(sum_of(df, "total_ram")));
        columns["Used RAM"] = one(whole(sum_of(df, "used_ram")));
        columns["Total GPUs"] = one(sum_of(df, "gpus"));
        columns["Total VRAM"] = one(whole(sum_of(df, "total_vram")));
        columns["Used VRAM"] = one(whole(sum_of(df, "used_vram")));
        columns["Reserved VRAM"] = one(whole(sum_of(df, "reserved_vram")));
        nb::object summary = pd.attr("DataFrame")(columns);
        nb::object free_ram = summary["Total RAM (MB)"].attr("iloc")[nb::int_(0)] - summary["Used RAM"].attr("iloc")[nb::int_(0)];
        // A working column, dropped again once its percentage has been added.
        summary["Free RAM"] = free_ram;
        utilisation(summary, "Total RAM (MB)", free_ram, "Free RAM %", peak_ram_percent, "peak_ram_percent");
        summary = summary.attr("drop")("columns"_a = "Free RAM");
        // Reserved memory counts as taken, so free VRAM is the total less both used and reserved.
        nb::object free_vram = summary["Total VRAM"].attr("iloc")[nb::int_(0)] -
                               (summary["Used VRAM"].attr("iloc")[nb::int_(0)] + summary["Reserved VRAM"].attr("iloc")[nb::int_(0)]);
        summary["Free VRAM"] = free_vram;
        utilisation(summary, "Total VRAM", free_vram, "Free VRAM %", peak_vram_percent, "peak_vram_percent");
        summary = summary.attr("drop")("columns"_a = "Free VRAM");
        show_markdown(T("---\n### Workers Summary\n"));
        display_html(kit::concat_str(
                         {T("<div style=\"display: inline-block; vertical-align: top; margin-right: 10px;\">"),
                          counts.attr("to_html")("index"_a = false),
                          T("</div><div style=\"display: inline-block; vertical-align: top;\">"),
                          summary.attr("to_html")("index"_a = false), T("</div><hr />")}),
                     "raw"_a = true);
    }

    // One pass, steps A to H; true when the job has finished.
    bool pass() {
        // The configuration is read once per view; later changes to it are not picked up.
        if (job_meta_file_created.is_none()) read_configuration();
        bool updated = read_states();
        // Nothing is redrawn without a newly parsed record, and this is where the loop sleeps.
        // After a redraw the next pass starts at once, finds nothing new and pauses here.
        if (!updated || nb::len(executors_data_map) == 0) {
            pause();
            return false;
        }
        // With wait set, the old output stays until new output arrives, which avoids flicker.
        clear_output("wait"_a = true);
        // Directory order is arbitrary and file names sort "rank_10" before "rank_2", so the rows
        // are ordered by the rank in the records.
        nb::object df = pd.attr("DataFrame")(builtin("list")(executors_data_map.attr("values")()))
                            .attr("sort_values")("rank")
                            .attr("reset_index")("drop"_a = true);
        show_status(df);
        try {
            show_summary(df);
        } catch (nb::python_error &) {
            // The summary is an extra: a failure leaves the tables above in
            // place. An interrupt still ends the view.
            nb::object exc = kit::ordinary_exception_in_flight();
            kit::log_with_trace(logger(), "debug", T("Could not show dist job live view in a summary table."), exc);
        }
        // Failed and killed workers count as done, so a job that did not succeed still ends the
        // view.
        long done = nb::cast<long>(builtin("int")(in_states(df, {"completed", "failed", "killed"}).attr("sum")()));
        // Compared with the configured number, so the view does not stop while some workers have
        // yet to report.
        if (done < total_executors) return false;
        show_markdown(T("#### Job finished, stopping live view.\n---\n"));
        return true;
    }
};

}  // namespace

nb::object live_view_body(nb::dict a) {
    View v;
    v.max_rows = nb::cast<long>(a["max_rows"]);
    v.sleep_between_refresh = a["sleep_between_refresh"];
    // Together with the halving in show_status this guarantees the list of issues at least two
    // rows.
    kit::check(v.max_rows >= 5, T("max_rows must be >= 5"));
    kit::check(!(v.sleep_between_refresh < nb::int_(1)), T("sleep_between_refresh must be >= 1"));
    v.pd = kit::import("pandas");
    try {
        nb::object display = nb::module_::import_("IPython.display");
        v.clear_output = display.attr("clear_output");
        v.display = display.attr("display");
        v.markdown = display.attr("Markdown");
        v.display_html = display.attr("display_html");
    } catch (nb::python_error &) {
        // The import error is kept as the cause, so the traceback still shows what could not be
        // loaded.
        nb::object cause = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_ModuleNotFoundError,
                        kit::concat_str({T("Live distributed job view requires a Jupyter notebook environment. "),
                                         cause}),
                        cause);
    }
    nb::object job_dir = job_helper("from_user_friendly_dir")(a["job_dir"]);
    v.job_id = a["job_id"];
    v.run_dir = path_join({path_join({job_dir, defaults("JOB_RUN_DIR")}), v.job_id});
    v.visible_run_dir = job_helper("to_user_friendly_dir")(v.run_dir);
    v.job_meta_file = path_join({v.run_dir, defaults("JOB_CONF_FILE_NAME")});
    for (;;) {
        try {
            if (v.pass()) return nb::none();
        } catch (nb::python_error &e) {
            // A missing folder or file means that the job has not started, so the loop waits and
            // retries with no time limit. Other errors, an interrupt included, leave the function.
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            nb::object waiting = kit::concat_str({T("Waiting for the job to start: "), e.value()});
            v.clear_output("wait"_a = true);
            v.show_markdown(waiting);
            v.pause();
        }
    }
}

nb::object live_view(nb::dict a) {
    if (!kit::truthy(nb::getattr(CR_GLOBAL("base_runtime_glbl"), "is_worker")))
        kit::raise(PyExc_SystemError, "This code must run on a Korvanta AI worker.");
    nb::object job_dir = a["job_dir"], job_id = a["job_id"];
    // If either value is missing, both are replaced: the folder from the job configuration and the
    // id from the runtime of this worker.
    if (is_empty_text(job_dir) || is_empty_text(job_id)) {
        nb::tuple found = kit::unpack(job_helper("_generate_coordinator_info")(
                                          "job_dir"_a = job_dir, "job_id"_a = job_id,
                                          "if_on_a_cluster_must_be_coordinator"_a = false),
                                      2);
        job_dir = nb::getattr(found[1], "job_dir");
        job_id = nb::getattr(CR_GLOBAL("base_runtime_glbl"), "job_id");
        kit::require_exact(job_dir, &PyUnicode_Type, "job_dir", true);
        kit::require_exact(job_id, &PyUnicode_Type, "job_id", true);
    }
    job_dir = job_helper("from_user_friendly_dir")(job_dir);
    // This check stands outside the try below, so a missing job folder reaches the caller as an
    // exception instead of a log entry.
    if (!path_exists(job_dir))
        not_found(kit::concat_str({T("Job directory "), job_dir, T(" is missing.")}));
    try {
        job_helper("_live_view")("job_dir"_a = job_dir, "job_id"_a = job_id, "max_rows"_a = a["max_rows"],
                             "sleep_between_refresh"_a = a["sleep_between_refresh"]);
    } catch (nb::python_error &e) {
        // Tested ahead of the general handling because an interrupt is the normal way to close the
        // view: it is logged as information and the call returns None.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            logger().attr("info")("Stopping live view as requested.");
            return nb::none();
        }
        nb::object exc = kit::ordinary_exception_in_flight();
        // Other ordinary failures are logged with their trace and not raised, so the caller gets
        // None here as well.
        kit::log_with_trace(logger(), "error",
                            kit::concat_str({T("Could not open distributed job live view. "), exc}), exc);
    }
    return nb::none();
}

}  // namespace kvt::cluster_run
