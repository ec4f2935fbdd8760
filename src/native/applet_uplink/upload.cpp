// AppHostClient.upload_app_files: a new app version needs time to start, so
// the upload first pings the version until it answers (for at most the
// configured minutes, with progress lines at a slow cadence), then posts the
// folder's files in one multipart request, again after a short wait while the
// host answers 404. Every failure after the argument checks comes back as an
// error result; the user's interruption during the readiness checks gives a
// result of its own.
//
// Waits go through the module's `time` (interruptible by Ctrl-C) and read
// their CoreDef constants when they start.
#include "native/applet_uplink/applet_uplink.h"

namespace kvt::applet_uplink {

namespace {

// Seconds an app version has to accept a ping and to send each piece of its reply.
constexpr int kPingTimeoutSec = 3;
// Failing checks between two "did not get ready" progress lines (written with
// the 12th failing check, then every 11th).
constexpr long kProgressEvery = 10;

const kit::UploadWording kAppUpload = {
    "App upload attempt: ",
    "Error occurred while uploading app files.",
    "Status: ",
    " Response: ",
    ", details: ",
    "APP_UPLOAD_RETRY_COUNT",
    "APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC",
    "App Upload status got status: ",
};

bool starts_with(nb::handle text, const char *s) { return kit::truthy(nb::borrow(text).attr("startswith")(s)); }
bool ends_with(nb::handle text, const char *s) { return kit::truthy(nb::borrow(text).attr("endswith")(s)); }
bool holds(nb::handle text, const char *s) {
    int r = PySequence_Contains(text.ptr(), nb::str(s).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool interrupted(const nb::python_error &e) { return e.matches(PyExc_KeyboardInterrupt); }

// One upload's readiness checks: pings until the version answers, the time
// is up, or the user interrupts.
class Readiness {
  public:
    Readiness(nb::handle logger, nb::handle url_info, nb::handle proxies, nb::handle verify)
        : logger_(nb::borrow(logger)),
          ui_url_(nb::getattr(url_info, KIT_NAME("ui_url"))),
          ping_url_(nb::getattr(url_info, KIT_NAME("ping_url"))),
          proxies_(nb::borrow(proxies)),
          verify_(nb::borrow(verify)) {}

    enum class Outcome { Ready, TimedOut, Interrupted };

    Outcome wait() {
        nb::object time = AU_GLOBAL("time");
        nb::object start = time.attr("monotonic")();
        nb::object total_sec = nb::float_(0.0);
        nb::object limit = core_def("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN") * nb::int_(60);
        while (kit::less_than(total_sec, limit)) {
            try {
                try {
                    total_sec = time.attr("monotonic")() - start;
                    if (check(time, total_sec)) return Outcome::Ready;
                } catch (...) {
                    nb::object exc = kit::exception_in_flight();
                    if (!kit::is_instance(exc, PyExc_Exception)) throw;
                    kit::log_with_trace(logger_, "debug",
                                        KIT_NAME("Exception occurred while waiting for app deployment to be ready. "
                                                 "Will continue trying"),
                                        exc);
                    // A host that refuses connections is asked at the pace of failing replies, not in a tight loop.
                    time.attr("sleep")(core_def("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC"));
                }
            } catch (nb::python_error &e) {
                if (!interrupted(e)) throw;
                logger_.attr("info")("Interruption requested, stopping.");
                return Outcome::Interrupted;
            }
        }
        return Outcome::TimedOut;
    }

  private:
    // One ping; true when the version answered.
    bool check(nb::handle time, nb::handle total_sec) {
        nb::object response = AU_GLOBAL("requests").attr("get")(ping_url_, "proxies"_a = proxies_,
                                                                "verify"_a = verify_, "timeout"_a = kPingTimeoutSec);
        if (!kit::failed_status(response)) {
            logger_.attr("debug")(kit::concat({KIT_NAME("App deployment version is ready: "), ui_url_}));
            return true;
        }
        nb::object status = nb::getattr(response, KIT_NAME("status_code"));
        nb::object body = nb::getattr(response, KIT_NAME("text"));
        logger_.attr("debug")(kit::concat_str({KIT_NAME("Ping failed: "), status, KIT_NAME(" - "), body,
                                               KIT_NAME(" to "), ping_url_}));
        if (!displayed_waiting_msg_) {
            logger_.attr("info")("App Deployment is not ready yet, waiting until it is ready.");
            displayed_waiting_msg_ = true;
        }
        if (still_waiting_msg_counter_ > kProgressEvery) {
            still_waiting_msg_counter_ = 0;
            logger_.attr("info")(kit::concat_str(
                {KIT_NAME("App deployment version did not get ready in "), nb::int_(total_sec),
                 KIT_NAME(" seconds. Status "), status, KIT_NAME(": "), body, KIT_NAME(".\nWill timeout in "),
                 core_def("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN"), KIT_NAME(" minutes.")}));
        }
        ++still_waiting_msg_counter_;
        time.attr("sleep")(core_def("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC"));
        return false;
    }

    nb::object logger_, ui_url_, ping_url_, proxies_, verify_;
    bool displayed_waiting_msg_ = false;
    long still_waiting_msg_counter_ = 0;
};

nb::object upload(nb::handle self, nb::handle host_url, nb::handle token, nb::handle prefix, nb::handle app_id,
                  nb::handle app_name, nb::handle version, nb::handle app_dir) {
    // Checked before the wait for the version: a mistyped folder would
    // otherwise show only after minutes. An empty name is the file table's error.
    if (nb::len(app_dir) > 0 && !kit::truthy(AU_GLOBAL("os").attr("path").attr("isdir")(app_dir)))
        return kit::missing_folder(logger_of(self), "App folder not found: ", app_dir);
    nb::object logger = logger_of(self);

    nb::object version_info = AU_GLOBAL("AppVersionInfo").attr("create_from_version")(version);
    nb::object url_info = nb::getattr(self, KIT_NAME("app_host_url_resolver"))
                              .attr("resolve")("original_host_url"_a = host_url, "prefix"_a = prefix,
                                               "app_name"_a = app_name, "version_info"_a = version_info,
                                               "app_id"_a = app_id);
    nb::object ui_url = nb::getattr(url_info, KIT_NAME("ui_url"));
    logger.attr("info")(kit::concat_str({KIT_NAME("Waiting for app deployment version to boot: "), ui_url}));
    nb::object header_dict = nb::getattr(self, KIT_NAME("_get_header_dict"))(token);
    nb::tuple settings = proxy_settings();

    AU_GLOBAL("time").attr("sleep")(core_def("APP_UPLOAD_INITIAL_WAIT_SEC"));
    Readiness::Outcome outcome = Readiness(logger, url_info, settings[0], settings[1]).wait();
    if (outcome == Readiness::Outcome::Interrupted)
        return nb::make_tuple(nb::none(),
                              AU_GLOBAL("OPResult")("error"_a = true, "msg"_a = "Interruption requested, stopping."));
    if (outcome == Readiness::Outcome::TimedOut)
        kit::raise(PyExc_ConnectionError, kit::concat({KIT_NAME("Timeout: App host ("), nb::str(ui_url),
                                                       KIT_NAME(")did not get ready ")}));

    nb::object files_dict = nb::getattr(self, KIT_NAME("_create_uploading_files_dict"))(app_dir);
    nb::list files;
    for (auto [relative_path, file_path] : nb::borrow<nb::dict>(files_dict)) {
        kit::FileReader reader(file_path);
        logger.attr("info")(kit::concat_str({KIT_NAME("Uploading "), file_path}));
        files.append(nb::make_tuple(relative_path, reader.read_all()));
    }

    kit::MultipartForm form = kit::multipart_form(files);
    kit::UploadRequest request{AU_GLOBAL("requests"), AU_GLOBAL("time"), AU_GLOBAL("CoreDef"), logger,
                               nb::getattr(url_info, KIT_NAME("upload_url")), header_dict, settings[0], settings[1],
                               form};
    nb::object failed = kit::post_upload(request, kAppUpload);
    if (!failed.is_none()) return nb::make_tuple(nb::none(), failed);
    logger.attr("info")("Completed uploading app files");
    return nb::make_tuple(url_info, AU_GLOBAL("OPResult")("success"_a = true));
}

}  // namespace

nb::object create_uploading_files_dict(nb::handle self, nb::handle app_dir) {
    kit::require_str(app_dir, "app_dir");
    nb::dict files_dict;
    kit::check(nb::len(app_dir) > 0, KIT_NAME("app_dir must be provided"));
    nb::object logger = logger_of(self);
    logger.attr("debug")(kit::concat({KIT_NAME("Selecting files to upload in: "), app_dir}));
    nb::object path = AU_GLOBAL("os").attr("path");
    nb::object join = path.attr("join"), relpath = path.attr("relpath");
    for (nb::handle entry : AU_GLOBAL("os").attr("walk")(app_dir)) {
        nb::tuple level = kit::unpack(entry, 3);
        nb::object subdir = level[0], dirs = level[1], names = level[2];
        // Hidden folders are not entered: nothing below them is listed.
        nb::list visible;
        for (nb::handle d : dirs)
            if (!starts_with(d, ".")) visible.append(d);
        if (PySequence_SetSlice(dirs.ptr(), 0, PY_SSIZE_T_MAX, visible.ptr()) < 0) throw nb::python_error();
        for (nb::handle name : names) {
            nb::object file_path = join(subdir, name);
            nb::object relative_path = relpath(file_path, app_dir);
            if (starts_with(name, ".") || ends_with(name, ".pyc") || holds(relative_path, ".ipynb_checkpoints") ||
                holds(relative_path, "__pycache__")) {
                logger.attr("debug")(kit::concat({KIT_NAME("Ignoring: "), relative_path}));
                continue;
            }
            files_dict[relative_path] = file_path;
        }
    }
    return files_dict;
}

nb::object upload_app_files(nb::handle self, nb::handle host_url, nb::handle token, nb::handle prefix,
                            nb::handle app_id, nb::handle app_name, nb::handle version, nb::handle app_dir) {
    kit::require_str(host_url, "host_url");
    kit::require_str(token, "token");
    kit::require_str(prefix, "prefix");
    kit::require_int(app_id, "app_id");
    kit::require_str(app_name, "app_name");
    kit::require_str(version, "version");
    kit::require_str(app_dir, "app_dir");
    try {
        return upload(self, host_url, token, prefix, app_id, app_name, version, app_dir);
    } catch (...) {
        return kit::upload_failure(logger_of(self), KIT_NAME("Error happened while trying to upload app files."));
    }
}

}  // namespace kvt::applet_uplink
