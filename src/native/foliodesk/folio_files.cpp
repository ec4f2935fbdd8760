// Worksheet files: saving (on this machine, or staged here and uploaded to the
// worker) and loading (from this machine, or downloaded from the worker).
// What is written is prepared on a copy of the worksheet: secrets, prediction
// tokens and home-folder paths are changed there, never on the live one. A
// loaded worksheet is built completely before it replaces the manager's.
#include "native/foliodesk/foliodesk.h"
#include "kit/columns.h"
#include "kit/decimal_rows.h"
#include "kit/memory_file.h"
#include "kit/values.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kvt::foliodesk {

namespace {

nb::object transfer_factory() { return neighbour("copy_director", "FileTransferManagerFactory"); }
nb::object posix_path() { return kit::import("posixpath"); }
nb::object os_path() { return kit::import("os").attr("path"); }

// A step whose parameter dictionary is its own; the values are shared.
nb::object copy_step(nb::handle step) {
    nb::object copied = kit::import_attr("copy", "copy")(step);
    nb::object params = get(step, KIT_NAME("step_params"));
    if (PyDict_Check(params.ptr())) {
        PyObject *own = PyDict_Copy(params.ptr());
        if (!own) throw nb::python_error();
        nb::setattr(copied, KIT_NAME("step_params"), nb::steal(own));
    }
    return copied;
}

// The worksheet as it is written: a copy whose steps are copies, with home
// folders in their "~" form and no prediction tokens, trimmed for JSON.
nb::object saved_copy(nb::handle folio) {
    nb::object copy = kit::import_attr("copy", "copy")(folio);
    nb::list steps;
    for (nb::handle step : get(folio, KIT_NAME("step_list"))) steps.append(copy_step(step));
    nb::setattr(copy, KIT_NAME("step_list"), steps);
    replace_home_dir(copy);
    clear_tokens(copy);
    return copy.attr("get_trimmed_folio_for_json")();
}

// A sample of the frame as CSV text (its UTF-8 bytes, or a str where pandas
// writes it) in a buffer at its start, or none when there is nothing to
// store: no rows, or no columns (whose text the CSV reader could not read
// back). The kinds of the sample's columns go into
// `kinds` under `entry`, also for a frame of columns and no rows, which
// gets no entry: a reopen makes its columns from them.
nb::object csv_buffer(nb::handle frame, nb::handle sampling_method, nb::handle sample_size, nb::dict &kinds,
                      const char *entry) {
    if (frame.is_none() || length(frame.attr("columns")) < 1) return nb::none();
    if (length(frame) < 1) {
        kinds[entry] = kit::column_kinds(frame);
        return nb::none();
    }
    nb::object sample =
        neighbour("wrangle", "WrangleC")
            .attr("sample")("df"_a = frame, "sampling_method"_a = sampling_method, "sample_size"_a = sample_size);
    if (length(sample) < 1) {
        kinds[entry] = kit::column_kinds(sample);
        return nb::none();
    }
    nb::object to_write = kit::frame_to_write(sample);
    // to_csv's bytes (UTF-8), by the native writer where it takes the
    // frame's kinds; else to_csv's text
    auto text_of = [&](const char *line_end) {
        nb::object line = line_end ? nb::object(nb::str(line_end)) : nb::object(kit::import("os").attr("linesep"));
        nb::object text = csv_bytes(to_write, line);
        if (!text.is_valid())
            text = to_write.attr("to_csv")("index"_a = false, "encoding"_a = "utf-8", "lineterminator"_a = line);
        return text;
    };
    // The writer quotes only texts holding its own line end: a text holding a
    // bare CR, which the reader takes for a line end too, needs both quoted.
    auto holds_cr = [](nb::handle text) {
        if (PyBytes_Check(text.ptr()))
            return std::memchr(PyBytes_AS_STRING(text.ptr()), '\r', (size_t)PyBytes_GET_SIZE(text.ptr())) != nullptr;
        return PyUnicode_FindChar(text.ptr(), '\r', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0;
    };
    nb::object text = text_of(nullptr);
    if (holds_cr(text)) {
        text = nb::object();
        text = text_of("\r\n");
    }
    // the buffer holds the text itself, which the save reads without a copy
    nb::object buffer = kit::import_attr("io", PyBytes_Check(text.ptr()) ? "BytesIO" : "StringIO")(text);
    kinds[entry] = kit::column_kinds(sample);
    return buffer;
}

// A worksheet file goes only where a load reads it back as one: under a name
// that ends in the worksheet file's own ending (another ending is loaded as
// that kind of data), and never over a file that is no worksheet file (an
// archive, nor empty) already, such as the data it was loaded from.
void check_worksheet_target(nb::handle file_path) {
    nb::object ending = core_def("APP_FILE_TYPE");
    if (!kit::truthy(nb::borrow(file_path).attr("endswith")(ending)))
        kit::raise(PyExc_ValueError,
                   nb::str("a worksheet file's name ends in {}, under which a load reads it back: {} does not")
                       .format(ending, nb::repr(file_path)));
    if (kit::truthy(os_path().attr("isdir")(file_path)))
        kit::raise(PyExc_IsADirectoryError, nb::str("{} is a folder").format(nb::repr(file_path)));
    if (kit::truthy(os_path().attr("isfile")(file_path)) &&
        nb::cast<Py_ssize_t>(os_path().attr("getsize")(file_path)) > 0 &&
        !kit::truthy(kit::import("zipfile").attr("is_zipfile")(file_path)))
        kit::raise(PyExc_FileExistsError,
                   nb::str("{} holds a file that is no worksheet file; it is not written over").format(
                       nb::repr(file_path)));
}

nb::object save_folio_to_local_path(nb::handle self, nb::handle given_path, nb::handle sampling_method,
                                    nb::handle sample_size, nb::handle include_data) {
    kit::require_str(given_path, "file_path");
    nb::object file_path = in_home(given_path);
    kit::require_str(sampling_method, "sampling_method", true);
    kit::require_int(sample_size, "sample_size", true);
    return guarded(
        [&] {
            check_worksheet_target(file_path);
            nb::object folio = folio_of(self);
            nb::object saved = saved_copy(folio);
            nb::object converter = neighbour("folio", "Worksheet").attr("json_converter");
            nb::object original = nb::none(), present = nb::none();
            nb::dict kinds;
            if (kit::truthy(include_data)) {
                original = csv_buffer(get(folio, KIT_NAME("original_df")), sampling_method, sample_size, kinds,
                                      "original_data.csv");
                present = csv_buffer(get(folio, KIT_NAME("df")), sampling_method, sample_size, kinds,
                                     "present_data.csv");
            }
            nb::object written = saved;
            if (nb::len(kinds) > 0) {
                nb::dict with_kinds;
                with_kinds.update(converter(saved));
                with_kinds[kit::kColumnKindsKey] = kit::kinds_record(kinds);
                written = with_kinds;
            }
            nb::object json_text = kit::import_attr("json", "dumps")(written, "default"_a = converter, "indent"_a = 2,
                                                                     "ensure_ascii"_a = true);
            neighbour("host_file", "FolioFile")
                .attr("save_folio_file")("path"_a = file_path, "folio_data_json"_a = json_text,
                                         "original_df_str_io"_a = original, "present_df_str_io"_a = present);
            nb::str done("Completed saving Worksheet");
            log("debug", done);
            return success_result(done);
        },
        [&] {
            nb::str text("Could not save Worksheet");
            log("error", text, true);
            return kit::error_result(text);
        });
}

// The local staging copy of a worker file: under the node's folder of the
// sync upload folder, the worker path without its home folder.
nb::object staging_path(nb::handle node, nb::handle worker_path) {
    nb::object home = cat({core_def("NODE_HOME_PATH"), nb::str("/")});
    nb::object rest = nb::borrow(worker_path).attr("replace")(home, "");
    nb::object root = os_path().attr("join")(core_def("SYNC_UPLOAD_FOLDER_IN_LOCAL"), get(node, KIT_NAME("name")));
    return contained_path(root, rest, "worker path");
}

nb::object upload_staged(nb::handle self, nb::handle conf, nb::handle local_path) {
    nb::object worker_path = get(conf, KIT_NAME("file_path"));
    return guarded(
        [&] {
            nb::object node = get(self, KIT_NAME("node"));
            kit::check(!node.is_none());
            kit::check(!local_path.is_none());
            kit::check(!worker_path.is_none());
            nb::object manager = transfer_factory().attr("create_upload_to_worker_file_transfer_manager")(
                "file_path"_a = local_path, "target_dir_path"_a = posix_path().attr("dirname")(worker_path),
                "node"_a = node);
            manager.attr("get_ready")();
            nb::object result = manager.attr("transfer")();
            nb::object handler = get(manager, KIT_NAME("handler"));
            kit::check(!handler.is_none());
            kit::check(!node.is_none());
            kit::check(length(get(handler, KIT_NAME("target_file_status_list"))) > 0,
                       cat({nb::str("Unable to upload file: "), local_path, nb::str(" to worker: "),
                            get(node, KIT_NAME("name")), nb::str(" (instance_id: "), get(node, KIT_NAME("instance_id")),
                            nb::str(")")}));
            kit::check(kit::truthy(get(result, KIT_NAME("success"))), cat({get(result, KIT_NAME("msg"))}));
            return success_result(cat({nb::str("Worksheet successfully saved to location : "), worker_path}));
        },
        [&] { return kit::error_result(cat({nb::str("Save to location : "), worker_path, nb::str(" failed.")})); });
}

nb::object save_folio(nb::handle self, nb::handle dest_conn_conf, nb::handle include_data) {
    bool to_worker = false;
    nb::object local_path;
    if (is_instance(dest_conn_conf, conf_kind("LocalFileConnConf"))) {
        local_path = get(dest_conn_conf, KIT_NAME("file_path"));
        log("debug", cat({nb::str("Saving Worksheet to "), local_path}));
    } else if (is_instance(dest_conn_conf, conf_kind("WorkerFileConnConf"))) {
        to_worker = true;
        nb::object node = get(self, KIT_NAME("node"));
        kit::check(!node.is_none());
        nb::object worker_path = get(dest_conn_conf, KIT_NAME("file_path"));
        kit::check(!worker_path.is_none());
        local_path = staging_path(node, worker_path);
    } else {
        kit::raise(PyExc_NotImplementedError, "Saving worksheets to cloud locations is not supported yet");
    }
    add_sys_log_success(self, cat({nb::str("Saving to "), get(dest_conn_conf, KIT_NAME("friendly_desc"))}));
    kit::check(!local_path.is_none());
    nb::object result = self.attr("save_folio_to_local_path")(
        "file_path"_a = local_path, "sampling_method"_a = get(dest_conn_conf, KIT_NAME("sampling_method")),
        "sample_size"_a = get(dest_conn_conf, KIT_NAME("sample_size")), "include_data"_a = include_data);
    if (!kit::truthy(get(result, KIT_NAME("success"))) || !to_worker) return result;
    return upload_staged(self, dest_conn_conf, local_path);
}

void replace_home_dir_of_manager(nb::handle self) { replace_home_dir(folio_of(self)); }

// ---------------------------------------------------------------- loading

// The local copy of a worksheet file on the worker, downloaded into the
// node's folder of the sync download folder; read only once the download
// succeeded.
nb::object download(nb::handle self, nb::handle conf) {
    nb::object worker_path = get(conf, KIT_NAME("file_path"));
    kit::check(!worker_path.is_none());
    nb::object node = get(self, KIT_NAME("node"));
    kit::check(!node.is_none());
    nb::object home = cat({core_def("NODE_HOME_PATH"), nb::str("/")});
    nb::object folder = posix_path().attr("dirname")(worker_path.attr("replace")(home, ""));
    nb::object root = os_path().attr("join")(core_def("SYNC_DOWNLOAD_FOLDER_IN_LOCAL"), get(node, KIT_NAME("name")));
    nb::object target = contained_path(root, folder, "worker folder");
    nb::object manager = transfer_factory().attr("create_download_from_worker_file_transfer_manager")(
        "file_path"_a = worker_path, "target_dir_path"_a = target, "node"_a = node);
    manager.attr("get_ready")();
    nb::object result = manager.attr("transfer")();
    nb::object failed =
        cat({nb::str("Unable to download file(s) : "),
             get(get(manager, KIT_NAME("file_transfer_def")), KIT_NAME("source_path_list")), nb::str(" from node")});
    nb::object handler = get(manager, KIT_NAME("handler"));
    kit::check(!handler.is_none(), failed);
    nb::object statuses = get(handler, KIT_NAME("target_file_status_list"));
    kit::check(length(statuses) > 0, failed);
    kit::check(kit::truthy(get(result, KIT_NAME("success"))),
               cat({failed, nb::str(": "), get(result, KIT_NAME("msg"))}));
    nb::object local_path = get(statuses[nb::int_(0)], KIT_NAME("file_path"));
    kit::check(kit::truthy(os_path().attr("isfile")(local_path)), failed);
    self.attr("_create_socket_caller_if_needed")();
    return local_path;
}

// The frame of the data entry whose stream the read file holds in `field`
// (released from it here); none for an entry that holds no columns (as a
// frame whose columns were all deleted was once stored), read as no entry.
// Integer columns with a blank are read exactly where float64 would change a
// digit (the file holds every digit); with the entry's record of kinds
// (none for files saved without it) every column is read back in its kind.
// The writer writes no empty line (a single column's blank is ""), so every
// line is a row: a text of spaces alone is one too.
//
// The text is handed to pandas as a file in memory, by its path, as a load
// hands it a file on disk: pandas parses a whole file on several threads (a
// stream on one), with the same reading of its kinds. The reader of the
// worksheet file inflates an entry into such a file where it can (a file
// stream); another entry's bytes are copied into one. Where the system makes
// no such file, the stream is read. pandas is given no dtypes from the
// record: its parse infers numbers as fast as it reads them as told, and a
// text dtype named makes its threaded parse slower by more than half.
// `shortest`: the record lists the entry as written by a save, its doubles
// by their shortest texts (kit::kShortestDoublesKey).
nb::object read_csv(nb::handle file, nb::handle field, nb::handle limit_given, nb::handle kinds, bool shortest) {
    nb::object stream = get(file, field);
    nb::setattr(file, field, nb::none());
    nb::object limit = nb::borrow(limit_given);
    bool count = !limit.is_none();
    std::optional<kit::MemoryFile> memory;
    int64_t size = 0, lines = -1;
    nb::object source = kit::file_stream_path(stream);
    if (source.is_valid()) {
        kit::FileLines looked = kit::file_stream_lines(stream, count);
        size = looked.size;
        lines = looked.lines;
    } else if (PyObject_TypeCheck(stream.ptr(), (PyTypeObject *)kit::import_attr("io", "BytesIO").ptr())) {
        nb::object text = stream.attr("getvalue")();  // (the stream's own bytes, not a copy)
        kit::check(PyBytes_Check(text.ptr()));
        const char *bytes = PyBytes_AS_STRING(text.ptr());
        size = (int64_t)PyBytes_GET_SIZE(text.ptr());
        memory = kit::MemoryFile::of(bytes, (size_t)size);
        if (memory) {
            if (count) lines = kit::text_lines(bytes, (size_t)size);
            source = memory->path();
            stream = nb::object();  // its bytes freed: the file holds them
        }
    }
    if (!source.is_valid()) source = stream;
    // A limit the text's lines do not pass reads every row: the whole file
    // is read, which pandas parses on several threads (nrows on one).
    if (count && lines >= 0) {
        nb::object records = nb::int_(std::max<int64_t>(0, lines - 1));  // beside the header
        int cut = PyObject_RichCompareBool(records.ptr(), limit.ptr(), Py_GT);
        if (cut < 0) throw nb::python_error();
        if (!cut) limit = nb::none();
    }
    bool from_stream = source.is(stream);
    // The columns whose texts may write a number no double spells (a text
    // written by another producer: this package writes doubles' shortest
    // texts), looked for in the text's bytes beside the parse; not where the
    // entry's record settles every column's numerals, unless the parse then
    // takes a column for doubles the record does not say are so.
    nb::object look;
    auto start_look = [&] {
        if (!from_stream) {
            look = neighbour("host_file", "_LongNumerals")(source, "records"_a = limit);
        } else if (PyObject_TypeCheck(stream.ptr(), (PyTypeObject *)kit::import_attr("io", "BytesIO").ptr())) {
            look = neighbour("host_file", "_LongNumerals")(stream.attr("getvalue")(), "records"_a = limit);
        }
    };
    bool settled = shortest && !kinds.is_none() && kit::kinds_settle_numerals(kinds);
    if (!settled) start_look();
    bool one = kit::parse_on_one_thread(size);
    nb::object read = kit::import_attr("pandas", "read_csv");
    nb::object df;
    try {
        df = kit::parsed(one, [&] {
            if (from_stream) stream.attr("seek")(0);
            return read(source, "encoding"_a = "utf-8", "nrows"_a = limit, "skip_blank_lines"_a = false);
        });
    } catch (nb::python_error &e) {
        if (!e.matches(kit::import_attr("pandas.errors", "EmptyDataError"))) throw;
        return nb::none();
    }
    auto read_as = [&](bool as_written) {
        return [&, as_written](nb::handle positions) {
            if (from_stream) stream.attr("seek")(0);
            return read(source, "encoding"_a = "utf-8", "nrows"_a = limit, "usecols"_a = positions,
                        "dtype"_a = "object", "keep_default_na"_a = !as_written, "skip_blank_lines"_a = false);
        };
    };
    // marks of as many columns as the frame's (a header that is not the
    // frame's columns leaves them to their doubles)
    std::vector<char> marks;
    bool marked = false, no_long_run = false;
    bool texts_settled = false;
    if (settled && !kit::floats_settled(df, kinds, &texts_settled)) settled = false, start_look();
    if (settled) {
        marks.assign(nb::len(nb::object(df.attr("columns"))), 0);  // the doubles are the values saved
        marked = true;
        no_long_run = texts_settled;
    } else if (look.is_valid()) {
        nb::object told = look.attr("finish")();
        nb::object columns = df.attr("columns"), told_marks = told.is_none() ? nb::none() : nb::object(told[0]);
        if (!told.is_none() && nb::len(told_marks) == nb::len(columns)) {
            for (nb::handle m : told_marks) marks.push_back(nb::cast<bool>(m) ? 1 : 0);
            marked = true;
            no_long_run = !nb::cast<bool>(told[1]);
        }
    }
    df = kit::exact_integers(df, read_as(false), marked ? &marks : nullptr, marked && no_long_run);
    df = kit::in_column_kinds(df, kinds, read_as(false), read_as(true));
    if (stream.is_valid() && !from_stream) kit::free_file_beside(stream);  // read no more
    return df;
}

nb::object load_folio(nb::handle self, nb::handle conf) {
    return guarded(
        [&] {
            nb::object path;
            if (is_instance(conf, conf_kind("LocalFileConnConf"))) {
                path = in_home(get(conf, KIT_NAME("file_path")));
            } else if (is_instance(conf, conf_kind("WorkerFileConnConf"))) {
                path = download(self, conf);
            } else {
                nb::object type_text = kit::str(nb::handle((PyObject *)Py_TYPE(conf.ptr())));
                kit::raise(PyExc_NotImplementedError, cat({nb::str("Loading Korvanta AI worksheet from "), type_text,
                                                           nb::str(" is not supported yet")}));
            }
            nb::object limit = get(conf, KIT_NAME("sample_size"));
            if (!limit.is_none()) {
                nb::object zero = nb::int_(0);
                int positive = PyObject_RichCompareBool(limit.ptr(), zero.ptr(), Py_GT);
                if (positive < 0) throw nb::python_error();
                if (!positive) limit = nb::none();
            }

            kit::check(!path.is_none());
            // (read_folio_file, its data entries inflated into files in memory, which pandas parses by their paths)
            nb::object file = neighbour("host_file", "FolioFile").attr("_read_folio_file_to_files")(path);
            nb::object folio_dict = get(file, KIT_NAME("folio_data_dict"));
            kit::check(!folio_dict.is_none());
            nb::object original_kinds = kit::saved_column_kinds(folio_dict, "original_data.csv");
            nb::object present_kinds = kit::saved_column_kinds(folio_dict, "present_data.csv");
            bool original_shortest = kit::doubles_written_shortest(folio_dict, "original_data.csv");
            bool present_shortest = kit::doubles_written_shortest(folio_dict, "present_data.csv");
            // the worksheet model knows no such field
            if (PyDict_Check(folio_dict.ptr()) && PyDict_DelItemString(folio_dict.ptr(), kit::kColumnKindsKey) != 0)
                PyErr_Clear();
            nb::object folio = neighbour("folio", "Worksheet").attr("create_from_dict")(folio_dict);
            migrate_steps(folio);
            nb::object original = get(file, KIT_NAME("original_data_bytes_io"));
            if (!original.is_none()) {
                original = nb::object();
                original = read_csv(file, KIT_NAME("original_data_bytes_io"), limit, original_kinds, original_shortest);
            }
            // an entry of no rows is not written; its record keeps its columns
            if (original.is_none()) original = kit::frame_of_kinds(original_kinds);
            if (original.is_none() || length(original) == 0) {
                nb::setattr(folio, KIT_NAME("original_df"),
                            original.is_none() ? kit::import_attr("pandas", "DataFrame")() : original);
                nb::setattr(folio, KIT_NAME("keep_original_df"), nb::bool_(false));
            } else {
                nb::setattr(folio, KIT_NAME("original_df"), original);
                nb::setattr(folio, KIT_NAME("keep_original_df"), nb::bool_(true));
            }
            nb::object present = get(file, KIT_NAME("present_data_bytes_io"));
            if (!present.is_none()) {
                present = nb::object();
                present = read_csv(file, KIT_NAME("present_data_bytes_io"), limit, present_kinds, present_shortest);
                if (!present.is_none()) {
                    nb::setattr(folio, KIT_NAME("df"), present);
                    // its columns of Decimals read now, as the file's values are, not by the first preview
                    kit::note_decimal_rows(nb::getattr(folio, KIT_NAME("df")));
                }
            } else if (nb::object columns = kit::frame_of_kinds(present_kinds); !columns.is_none()) {
                nb::setattr(folio, KIT_NAME("df"), columns);
            }
            nb::setattr(self, KIT_NAME("folio"), folio);
            kit::give_back_freed_memory_beside();  // what pandas' parse threads freed
            return success_result();
        },
        [&] {
            nb::str text("Could not load Worksheet");
            log("debug", text, true);
            return kit::error_result(text);
        });
}

}  // namespace

void replace_home_dir(nb::handle folio) {
    kit::check(!folio.is_none());
    nb::object steps = get(folio, KIT_NAME("step_list"));
    Py_ssize_t n = length(steps);
    if (n < 1) return;
    nb::object load = step_type("LOAD"), save = step_type("SAVE"), key = step_param("CONN_CONF");
    nb::object local_kind = conf_kind("LocalFileConnConf");
    nb::object home;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object step = steps[nb::int_(i)];
        nb::object type = get(step, KIT_NAME("step_type"));
        if (!equals(type, load) && !equals(type, save)) continue;
        nb::object conf = step.attr("get_conn_conf")();
        if (conf.is_none() || !is_instance(conf, local_kind)) continue;
        if (!home.is_valid()) home = home_text();
        nb::object path = get(conf, KIT_NAME("file_path"));
        kit::check(!path.is_none());
        if (!starts_with(path, home)) continue;
        // A copy carries the new path: the configuration object may be shared
        // with the caller that loaded the data.
        nb::object rewritten = kit::import_attr("copy", "copy")(conf);
        nb::setattr(rewritten, KIT_NAME("file_path"),
                    cat({nb::str("~"), path[nb::slice(nb::int_(length(home)), nb::none(), nb::none())]}));
        get(step, KIT_NAME("step_params"))[key] = rewritten;
        steps[nb::int_(i)] = step;
    }
}

void add_folio_files(kit::ClassBuilder &c) {
    c.def("_replace_home_dir", &replace_home_dir_of_manager, "self"_a);
    c.def("save_folio", &save_folio, "self"_a, "dest_conn_conf"_a.none(), "include_data"_a.none() = true);
    c.def("save_folio_to_local_path", &save_folio_to_local_path, "self"_a, "file_path"_a.none(),
          "sampling_method"_a.none() = nb::none(), "sample_size"_a.none() = nb::none(), "include_data"_a.none() = true);
    c.def("load_folio", &load_folio, "self"_a, "source_conn_conf"_a.none());
}

}  // namespace kvt::foliodesk
