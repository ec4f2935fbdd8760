// Multi-part streams in both directions, the two path conversions, and the
// chunked file upload and download over those streams.
#include <algorithm>
#include <cmath>

#include "native/socket_caller/socket_caller.h"

namespace kvt::socket_caller {

namespace {

nb::object os_path() { return kit::import("os").attr("path"); }
nb::object footer_key(const char *name) { return api_footer().attr(name); }

bool has_key(nb::handle mapping, nb::handle key) {
    int r = PyDict_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool text_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Backslashes, colons and doubled slashes become single forward slashes (one
// pass each, in this order).
nb::object slashes(nb::object path) {
    path = path.attr("replace")("\\", "/");
    path = path.attr("replace")(":", "/");
    return path.attr("replace")("//", "/");
}

nb::object cut_first(nb::handle path, nb::handle to_cut) {
    if (to_cut.is_none() || PyUnicode_GET_LENGTH(to_cut.ptr()) == 0) return nb::borrow(path);
    return path.attr("replace")(to_cut, "", 1);
}

// Same size and a modification time less than 0.0001 s away.
bool unchanged(nb::handle a, nb::handle b) {
    if (!text_eq(nb::getattr(a, KIT_NAME("file_size")), nb::getattr(b, KIT_NAME("file_size")))) return false;
    nb::object diff = nb::getattr(a, KIT_NAME("file_epoch")) - nb::getattr(b, KIT_NAME("file_epoch"));
    nb::object limit = nb::float_(0.0001);
    int r = PyObject_RichCompareBool(kit::import("builtins").attr("abs")(diff).ptr(), limit.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The first record of `list` for `path`: whether it describes `status` unchanged.
bool listed_unchanged(nb::handle list, nb::handle path, nb::handle status) {
    for (nb::handle rec : list)
        if (text_eq(nb::getattr(rec, KIT_NAME("file_path")), path)) return unchanged(rec, status);
    return false;
}

nb::object local_status(nb::handle path, nb::handle recursive) {
    return kit::import("korvantacore.host_file")
        .attr("LocalFile")
        .attr("get_file_status")(path, "recursive"_a = recursive);
}

nb::object file_status_request(nb::handle paths, nb::handle recursive) {
    return kit::import("korvantacore.wire_types")
        .attr("GetFileStatusRequest")("node_path_list"_a = paths, "recursive"_a = recursive);
}

// The worker's statuses of `paths`, or None when the worker could not tell.
nb::object worker_statuses(nb::handle self, nb::handle paths, nb::handle recursive, nb::object *failed,
                           Deadline *deadline = nullptr) {
    nb::object response =
        get_response_within(self, file_status_request(paths, recursive), Py_True, Py_False, nb::none(), deadline);
    nb::object result = nb::getattr(response, KIT_NAME("op_result"));
    kit::check(!result.is_none());
    if (!kit::truthy(result.attr("success"))) {
        if (failed) *failed = result;
        return nb::none();
    }
    return nb::getattr(response, "file_status_list", nb::none());
}

// Sends one file as parts of at most the upload chunk size; returns the number of parts.
size_t send_chunks(nb::handle self, nb::handle client_path, nb::handle path_for_node, nb::handle modified_epoch) {
    kit::require_float(modified_epoch, "modified_epoch", true);
    log_debug(self, kit::concat({nb::str("Sending file "), client_path, nb::str(" in chunks")}));
    nb::object settings = nb::getattr(self, KIT_NAME("base_settings"));
    nb::object file = kit::import("builtins").attr("open")(client_path, "rb");
    size_t parts = 0;
    try {
        for (;;) {
            nb::object chunk_bytes = settings.attr("cloud__upload_chunk_mb") * nb::int_(1024 * 1024);
            nb::object chunk = file.attr("read")(chunk_bytes);
            // An empty file still goes as one empty part, so that the worker creates it.
            if (PyObject_Length(chunk.ptr()) == 0 && parts > 0) break;
            nb::dict footer;
            footer[footer_key("NODE_PATH")] = path_for_node;
            if (parts > 0) footer[footer_key("FILE_CHUNK")] = true;
            if (kit::truthy(modified_epoch)) footer[footer_key("FILE_MODIFIED_EPOCH")] = modified_epoch;
            log_debug(self, kit::concat({nb::str("Sending file "), client_path, nb::str(" "),
                                 nb::str(parts > 0 ? " additional chunk" : "")}));
            bool last = PyObject_Length(chunk.ptr()) == 0;
            api_send_multipart_app_to_node(self, chunk, footer, nb::none());
            ++parts;
            if (last) break;
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return parts;
}

}  // namespace

// ---------------------------------------------------------------- streams

nb::object api_start_multipart_app_to_node(nb::handle self, nb::handle request, nb::handle reconnect,
                                           nb::handle compress) {
    nb::object result =
        nb::borrow<nb::tuple>(api_primitive(self, request, reconnect, compress, Py_True, Py_False, Py_True))[2];
    verbose_log_op_result(self, result);
    return result;
}

nb::object api_start_multipart_node_to_app(nb::handle self, nb::handle request, nb::handle reconnect,
                                           nb::handle compress) {
    RequestLock held(self);
    nb::object result =
        nb::borrow<nb::tuple>(api_primitive(self, request, reconnect, compress, Py_False, Py_True, Py_True))[2];
    verbose_log_op_result(self, result);
    return result;
}

void api_send_multipart_app_to_node(nb::handle self, nb::handle message, nb::handle footer_dict, nb::handle compress) {
    kit::require_dict(footer_dict, "footer_dict", true);
    send_message(self, message, footer_dict, compress);
}

void api_stop_multipart_app_to_node(nb::handle self) {
    nb::dict footer;
    footer[footer_key("STOP_MULTI_PART_APP_TO_NODE")] = true;
    send_message(self, footer_key("NO_BODY"), footer, nb::none());
    disconnect(self);
}

// ---------------------------------------------------------------- paths

nb::object generate_path_for_node(nb::handle node_path, nb::handle client_path, nb::handle client_path_to_cut) {
    kit::require_str(node_path, "node_path");
    kit::require_str(client_path, "client_path");
    kit::require_str(client_path_to_cut, "client_path_to_cut", true);
    nb::object path = slashes(cut_first(client_path, client_path_to_cut));
    if (!kit::truthy(path.attr("startswith")("/"))) path = kit::concat({nb::str("/"), path});
    return slashes(kit::concat({node_path, path}));
}

nb::object generate_path_for_local(nb::handle node_path, nb::handle client_path, nb::handle node_path_to_cut) {
    kit::require_str(node_path, "node_path");
    kit::require_str(client_path, "client_path");
    kit::require_str(node_path_to_cut, "node_path_to_cut", true);
    nb::object path = cut_first(node_path, node_path_to_cut);
    if (kit::truthy(path.attr("startswith")("/"))) path = path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    if (kit::truthy(kit::import("korvantacore.toolbox").attr("OSHelper").attr("is_windows")()))
        path = path.attr("replace")("/", "\\");
    return os_path().attr("join")(client_path, path);
}

// ---------------------------------------------------------------- upload

void api_upload_files(nb::handle self, nb::handle client_path_list, nb::handle node_dir_path,
                      nb::handle client_path_to_cut, nb::handle recursive, nb::handle skip_unmodified_files) {
    RequestLock held(self);
    kit::require_list(client_path_list, "client_path_list");
    kit::require_str(node_dir_path, "node_dir_path");
    kit::require_str(client_path_to_cut, "client_path_to_cut", true);
    log_debug(self, kit::concat({nb::str("Uploading files to "), node_dir_path}));

    nb::list local;
    for (nb::handle path : client_path_list) local.extend(local_status(path, recursive));

    nb::object worker = nb::none();
    if (kit::truthy(skip_unmodified_files)) {
        nb::list paths;
        for (nb::handle entry : client_path_list)
            paths.append(generate_path_for_node(node_dir_path, entry, client_path_to_cut));
        worker = worker_statuses(self, paths, recursive, nullptr);
    }

    nb::object request = kit::import("korvantacore.wire_types").attr("UploadFilesRequest")();
    nb::object started = api_start_multipart_app_to_node(self, request, Py_False, nb::none());
    if (!started.is_none()) kit::check(kit::truthy(started.attr("success")));

    bool compare = !worker.is_none() && kit::truthy(worker);
    for (nb::handle record : local) {
        nb::object local_path = nb::getattr(record, KIT_NAME("file_path"));
        nb::object path_for_node = generate_path_for_node(node_dir_path, local_path, client_path_to_cut);
        if (compare && listed_unchanged(worker, path_for_node, record)) {
            log_debug(self, kit::concat({nb::str("File not changed, will not be sent. "), local_path}));
            continue;
        }
        if (send_chunks(self, local_path, path_for_node, nb::getattr(record, KIT_NAME("file_epoch"))) > 0)
            log_debug(self, kit::concat({nb::str("Sent file: "), local_path}));
    }
    reset_multi_part_state(self);
}

void send_file_in_chunks(nb::handle self, nb::handle client_path, nb::handle path_for_node, nb::handle modified_epoch) {
    send_chunks(self, client_path, path_for_node, modified_epoch);
}

// ---------------------------------------------------------------- stored uploads

namespace {

// The first pause between two read-backs, and the longest: a worker that
// stores at once is answered soon, a slow one is not asked many times.
constexpr double kFirstPauseSeconds = 0.05;
constexpr double kLongestPauseSeconds = 0.5;

// The coarsest step at which a file system keeps modification times (FAT).
constexpr int kCoarsestStepSeconds = 2;

// Decimal digits that hold any difference of two doubles exactly.
constexpr int kExactDigits = 800;

// Whether the worker's time `reported` is the sent time `sent` as the worker
// keeps it. Workers keep file times at a step of their own (2 seconds on FAT
// and some network shares, whole seconds, milliseconds, finer), truncated or
// rounded, and the decimals of a reported time show that step: the two times
// match when they lie less than the step apart, or less than 0.0001 s for
// finer steps (the tolerance of unchanged files). A time without decimals
// may come from a 2-second step as well as from whole seconds, so it matches
// within 2 s, the coarsest step a file system keeps. Both are taken as the
// decimals they are written with, so no float error moves a time across a
// step's edge.
bool same_time(nb::handle sent, nb::handle reported) {
    double s = nb::cast<double>(sent), r = nb::cast<double>(reported);
    if (!std::isfinite(s) || !std::isfinite(r)) return false;
    nb::object decimal = kit::import("decimal");
    nb::object exact = decimal.attr("Context")("prec"_a = kExactDigits);
    nb::object as_written = decimal.attr("Decimal");
    nb::object sent_dec = as_written(nb::repr(nb::float_(s))), reported_dec = as_written(nb::repr(nb::float_(r)));
    long exponent = nb::cast<long>(exact.attr("normalize")(reported_dec).attr("as_tuple")().attr("exponent"));
    long places = std::clamp(-exponent, 0L, 4L);
    nb::object step = places == 0 ? as_written(kCoarsestStepSeconds) : as_written(1).attr("scaleb")(-places);
    nb::object apart = exact.attr("abs")(exact.attr("subtract")(sent_dec, reported_dec));
    int r_lt = PyObject_RichCompareBool(apart.ptr(), step.ptr(), Py_LT);
    if (r_lt < 0) throw nb::python_error();
    return r_lt != 0;
}

// Whether `listed` holds `path` as `sent` describes it: its size, and its
// modification time when the upload sent one (the first record of the path decides).
bool stored(nb::handle listed, nb::handle path, nb::handle sent) {
    for (nb::handle rec : listed) {
        if (!text_eq(nb::getattr(rec, KIT_NAME("file_path")), path)) continue;
        if (!text_eq(nb::getattr(rec, KIT_NAME("file_size")), nb::getattr(sent, KIT_NAME("file_size")))) return false;
        nb::object sent_epoch = nb::getattr(sent, KIT_NAME("file_epoch"));
        return !kit::truthy(sent_epoch) || same_time(sent_epoch, nb::getattr(rec, KIT_NAME("file_epoch")));
    }
    return false;
}

[[noreturn]] void raise_not_stored(nb::handle wait, nb::handle missing, bool unanswered) {
    kit::raise(PyExc_TimeoutError,
               kit::concat_str({nb::str("Uploaded files were not stored on the worker within "), wait, nb::str(" s"),
                                nb::str(unanswered ? " (the worker answered no file status read in time)" : ""),
                                nb::str(": "), nb::str(", ").attr("join")(missing)}));
}

}  // namespace

void wait_until_stored(nb::handle self, nb::handle file_status_list) {
    kit::require_list(file_status_list, "file_status_list");
    if (PyList_GET_SIZE(file_status_list.ptr()) == 0) return;
    RequestLock held(self);
    nb::list paths;
    for (nb::handle sent : file_status_list) paths.append(nb::getattr(sent, KIT_NAME("file_path")));
    nb::object wait = nb::getattr(self, KIT_NAME("_store_wait_sec"));
    // The bound covers the reads too: each gets only what is left of it.
    Deadline deadline = Deadline::in(nb::cast<double>(wait));
    nb::list missing = paths;  // as far as the worker has told
    bool answered = false;     // the note for a worker that said nothing in time
    double pause = kFirstPauseSeconds;
    try {
        for (;;) {
            if (deadline.left() <= 0) raise_not_stored(wait, missing, !answered);
            nb::object failed;
            nb::object listed = worker_statuses(self, paths, Py_False, &failed, &deadline);
            if (deadline.passed) raise_not_stored(wait, missing, !answered);
            if (failed.is_valid())
                kit::raise(PyExc_SystemError, kit::concat({nb::str("Could not read back the uploaded files. "),
                                                           kit::str(failed.attr("msgs"))}));
            answered = true;
            missing = nb::list();
            for (nb::handle sent : file_status_list) {
                nb::object path = nb::getattr(sent, KIT_NAME("file_path"));
                if (listed.is_none() || !stored(listed, path, sent)) missing.append(path);
            }
            if (PyList_GET_SIZE(missing.ptr()) == 0) break;
            double left = deadline.left();
            if (left > 0) kit::import("time").attr("sleep")(std::min(pause, left));
            pause = std::min(pause * 2, kLongestPauseSeconds);
        }
    } catch (...) {
        // A dead connection's own error must not hide the one that ends the wait.
        try {
            disconnect(self);
        } catch (nb::python_error &) {
        }
        throw;
    }
    disconnect(self);
}

// ---------------------------------------------------------------- download

void api_download_files_request_handler(nb::handle self, nb::handle file_data, nb::handle, nb::handle footer_dict) {
    kit::require_dict(footer_dict, "footer_dict", true);
    nb::object local_dir = nb::getattr(self, KIT_NAME("_local_dir_to_download_files"));
    nb::object node_path_key = footer_key("NODE_PATH");
    kit::check(kit::truthy(local_dir) && kit::truthy(footer_dict) && has_key(footer_dict, node_path_key));

    const char *file_op = "wb";
    nb::object mtime = nb::int_(-1);
    nb::object node_path = footer_dict[node_path_key];
    nb::object chunk_key = footer_key("FILE_CHUNK"), epoch_key = footer_key("FILE_MODIFIED_EPOCH");
    if (has_key(footer_dict, chunk_key) && nb::object(footer_dict[chunk_key]).ptr() == Py_True) file_op = "ab";
    if (has_key(footer_dict, epoch_key)) mtime = footer_dict[epoch_key];

    nb::object local_path =
        generate_path_for_local(node_path, local_dir, nb::getattr(self, KIT_NAME("_node_path_to_cut_for_download")));

    // A worker path must not lead out of the download folder.
    if (!kit::path_inside(local_path, local_dir)) {
        PyErr_Format(PyExc_PermissionError, "Refused to write %R: the path lies outside the download folder %R",
                     node_path.ptr(), local_dir.ptr());
        throw nb::python_error();
    }

    kit::write_file_part(local_path, file_data, nb::str(file_op), mtime);
    log_debug(self, kit::concat({nb::str("Saved file "), local_path, nb::str(" file op: "), nb::str(file_op)}));
}

void api_download_files(nb::handle self, nb::handle node_path_list, nb::handle client_dir_path,
                        nb::handle node_path_to_cut, nb::handle recursive, nb::handle skip_unmodified_files) {
    RequestLock held(self);
    kit::require_list(node_path_list, "node_path_list");
    kit::require_str(client_dir_path, "client_dir_path");
    kit::require_str(node_path_to_cut, "node_path_to_cut", true);
    log_debug(self, kit::concat({nb::str("Downloading files to "), client_dir_path}));
    nb::setattr(self, KIT_NAME("_local_dir_to_download_files"), client_dir_path);
    nb::setattr(self, KIT_NAME("_node_path_to_cut_for_download"), node_path_to_cut);

    nb::list files;
    if (kit::truthy(skip_unmodified_files)) {
        nb::object failed;
        nb::object worker = worker_statuses(self, node_path_list, recursive, &failed);
        if (failed.is_valid())
            kit::raise(PyExc_SystemError,
                       kit::concat({nb::str("Could not get the status of the files to download. "), failed.attr("msgs")}));
        kit::check(!worker.is_none());
        kit::require_list(worker, "file_status_list");
        nb::list local;
        for (nb::handle path : node_path_list)
            local.extend(local_status(generate_path_for_local(path, client_dir_path, node_path_to_cut), recursive));
        for (nb::handle record : worker) {
            nb::object worker_path = nb::getattr(record, KIT_NAME("file_path"));
            nb::object local_path = generate_path_for_local(worker_path, client_dir_path, node_path_to_cut);
            if (!listed_unchanged(local, local_path, record)) files.append(worker_path);
        }
    } else {
        files = nb::borrow<nb::list>(node_path_list);
    }
    if (PyList_GET_SIZE(files.ptr()) == 0) {
        log_debug(self, "Have no files to download");
        return;
    }

    nb::object request = kit::import("korvantacore.wire_types")
                             .attr("DownloadFilesRequest")("node_path_list"_a = files, "recursive"_a = recursive);
    nb::setattr(self, KIT_NAME("multi_part_node_to_app_receive_handler"),
                nb::getattr(self, "_api_download_files_request_handler"));
    nb::object result = api_start_multipart_node_to_app(self, request, Py_True, nb::none());
    if (!kit::truthy(result.attr("success")))
        kit::raise(PyExc_SystemError, kit::concat({nb::str("Cloud not download files. "), kit::str(result.attr("msg"))}));
}

}  // namespace kvt::socket_caller
