// What the model host and app host clients share: the class that turns a
// failed host reply into an error result, the in-cluster address rules, and
// the multipart body of a file upload. The console converter reads error
// bodies, and Worker names its in-cluster service, with the same helpers.
#pragma once

#include "kit/kit.h"

namespace kit {

// ---------------------------------------------------------------- failed replies

// Defines the class ApiErrorConverter in module `m`: a class-level core
// logger, the static get_response_err_details and get_exception_op_result.
KIT_API void define_api_error_converter(nb::module_ &m);

// (msg, details) of a failed reply: the caller's texts extended with the
// reply's "msg" (on a line of its own) and "details" (or the whole body);
// ("Connection error <status>", body) when the body does not read, and
// ("Unknown connection error.", "") when even that fails. Never raises for a
// reply object; `msg` and `details` must be str (TypeError otherwise).
KIT_API nb::object response_err_details(nb::handle response, nb::handle msg, nb::handle details);

// ---------------------------------------------------------------- in-cluster addresses

// The cluster's service domain: "svc." followed by the runtime context's
// cluster DNS domain ("svc.cluster.local" by default).
KIT_API nb::object cluster_service_domain(nb::handle runtime);

// True when the process runs on Kubernetes and `host_url` is an address of
// this cluster: its network location is one of the runtime's host list
// entries, or the service domain occurs anywhere in it.
KIT_API bool in_cluster_address(nb::handle runtime, nb::handle host_url);

// "http://<service>.<namespace>.<service domain>:8000", the namespace read now.
KIT_API nb::object in_cluster_service_url(nb::handle runtime, nb::handle service);

// ---------------------------------------------------------------- requests

// A new {"Authorization": "Bearer <token>"}; `token` must be str.
KIT_API nb::dict bearer_header(nb::handle token);

// ---------------------------------------------------------------- uploads

// The multipart/form-data body of (name, content) pairs, each part named and
// file-named `name`, in the encoding requests gives `files=[...]`. `body` is
// a rewindable reader over the contents themselves (read, seek, tell, len,
// iteration): the files are held once, never copied into a second buffer.
// Both are None for no parts (the request then goes out without a body).
struct MultipartForm {
    nb::object body;
    nb::object content_type;
};
KIT_API MultipartForm multipart_form(nb::handle parts);

// One file opened for reading, as open(path, "rb") opens it (the same errors:
// FileNotFoundError, IsADirectoryError, PermissionError ...); closed when the
// reader goes. read_all() gives the whole content as one bytes object, read
// with the GIL released.
class KIT_API FileReader {
  public:
    explicit FileReader(nb::handle path);
    ~FileReader();
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;
    nb::object read_all();

  private:
    int fd_ = -1;
    nb::object path_;
};

// A status from 400 to 599: a failed reply of a host.
KIT_API bool failed_status(nb::handle response);

// The texts and CoreDef constants of one kind of upload.
struct UploadWording {
    const char *attempt;         // "<attempt> <n>" at debug level before each POST
    const char *failed;          // the error result's msg
    const char *status;          // details: "<status><code><response><body>"
    const char *response;
    const char *details;         // the error line: " msg: <msg><details><details text>"
    const char *retry_count;     // CoreDef names: most POSTs, seconds after a 404
    const char *retry_wait;
    const char *retry_line;      // "<retry_line><code>. Sleeping <wait> secs before retry"
};

// What one upload sends: its address, headers (as given), settings and body.
struct UploadRequest {
    nb::object requests, time, core_def, logger;
    nb::object url, headers, proxies, verify;
    const MultipartForm &form;
};

// POSTs the body, again after a wait while the host answers 404, up to the
// retry count (read now). Returns None once a POST succeeded, else the error
// result: that of the last 404, or of the first other failed status (logged
// at error level). Connection failures and time-outs are raised.
KIT_API nb::object post_upload(const UploadRequest &request, const UploadWording &wording);

// An upload's folder that is not there: logs "<what><folder>" at error level
// and returns (None, OPResult(error=True, msg=that text)).
KIT_API nb::object missing_folder(nb::handle logger, const char *what, nb::handle folder);

// a < b by the interpreter's rules (errors raised).
KIT_API bool less_than(nb::handle a, nb::handle b);

// Inside a catch block of an upload: for an ordinary error or the user's
// interruption, logs `msg` at error level with the trace and returns
// (None, OPResult(error=True, msg=msg, exc_info=True)); anything else
// (SystemExit) goes on.
KIT_API nb::object upload_failure(nb::handle logger, nb::handle msg);

}  // namespace kit
