// The account operations of the console client (password change and reset,
// groups, workspace credentials) and the git push through the console. No
// form field or credential goes into a log line.
#include <functional>

#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

// The fixed time-out of the password change, outside the three classes.
constexpr int kChangePasswordTimeoutSec = 3;

// A password operation: POST of `form`; the reply text as the message of a
// success, the failure conversion otherwise; any exception (interruptions
// included) logged with its traceback and returned as an error result.
nb::object post_password_form(nb::handle self, nb::handle url, const char *failure, nb::handle timeout,
                              const std::function<nb::dict()> &make_form) {
    try {
        nb::dict extra;
        extra[KIT_NAME("data")] = make_form();
        nb::object response = send(self, KIT_NAME("post"), url, timeout, std::move(extra));
        if (reply_ok(response)) return success_result(body_text(response));
        return failure_result(self, failure, response);
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        log_with_trace(logger_of(self), "error", nb::str(failure), exc);
        return exception_result(nb::str(failure), exc);
    }
}

}  // namespace

nb::object change_password(nb::handle self, nb::handle old_password, nb::handle new_password) {
    kit::require_str(old_password, "old_password");
    kit::require_str(new_password, "new_password");
    nb::object url = api_url(self, "auth/change/");
    return post_password_form(self, url, "Could not change password", nb::int_(kChangePasswordTimeoutSec), [&] {
        nb::dict form;
        form[KIT_NAME("old_password")] = old_password;
        form[KIT_NAME("new_password")] = new_password;
        return form;
    });
}

nb::object reset_password(nb::handle self, nb::handle email, nb::handle temp_code, nb::handle new_password) {
    kit::require_str(email, "email");
    kit::require_str(temp_code, "temp_code", true);
    kit::require_str(new_password, "new_password", true);
    nb::object url = api_url(self, "auth/reset/");
    return post_password_form(self, url, "Could not reset password", timeout_of(self, KIT_NAME("QUICK_APIS_TIMEOUT")),
                              [&] {
                                  nb::dict form;
                                  form[KIT_NAME("email")] = email;
                                  // The code and the new password go together or not at all.
                                  if (has_value(temp_code) && has_value(new_password)) {
                                      form[KIT_NAME("temp_code")] = temp_code;
                                      form[KIT_NAME("new_password")] = new_password;
                                  }
                                  return form;
                              });
}

nb::object get_groups(nb::handle self) {
    nb::object url = api_url(self, "auth/groups/");
    try {
        nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("QUICK_APIS_TIMEOUT")));
        if (reply_ok(response)) {
            nb::object body = body_json(response);
            if (contains(body, KIT_NAME("groups"))) {
                nb::object groups = item(body, KIT_NAME("groups"));
                kit::require_list(groups, "groups", true);
                return groups;
            }
        }
        kit::raise(PyExc_ConnectionError, nb::str("Could not get user groups. ") + body_text(response) +
                                              nb::str(" Status: ") +
                                              nb::str(nb::getattr(response, KIT_NAME("status_code"))));
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        log_with_trace(logger_of(self), "error", KIT_NAME("Could not get user groups."), exc);
        throw;
    }
}

nb::object get_workspace_credentials(nb::handle self, nb::handle instance_id) {
    kit::require_str(instance_id, "instance_id");
    try {
        // The id goes through the query encoder: it stays one query value.
        nb::dict query;
        query[KIT_NAME("instance_id")] = instance_id;
        nb::object url = api_url(self, "workernode/workspace-credentials/") + nb::str("?") +
                         kit::import("urllib.parse").attr("urlencode")(query);
        nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT")));
        if (!reply_ok(response)) kit::raise(PyExc_SystemError, nb::str("Failed request: ") + body_text(response));
        nb::object body = body_json(response);
        if (!contains(body, KIT_NAME("username")) || !contains(body, KIT_NAME("password")))
            kit::raise(PyExc_SystemError, "username, password not located in response.");
        return nb::make_tuple(text(item(body, KIT_NAME("username"))), text(item(body, KIT_NAME("password"))));
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        raise_from(PyExc_SystemError,
                   nb::str("Issue getting workspace ") + instance_id + nb::str(" credentials. ") + nb::str(exc), exc);
    }
}

nb::object push_files_to_git(nb::handle self, nb::handle git_key, nb::handle push_folder_name, nb::handle file_paths) {
    kit::require_str(git_key, "git_key");
    kit::require_str(push_folder_name, "push_folder_name");
    kit::require_list(file_paths, "file_paths");

    // Every file is read whole before anything is sent.
    nb::object basename = kit::import("os").attr("path").attr("basename");
    nb::object open = kit::import("builtins").attr("open");
    nb::list files;
    for (nb::handle path : file_paths) {
        nb::object name = basename(path);
        nb::object f = open(path, "rb");
        nb::object content;
        try {
            content = f.attr("read")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        files.append(nb::make_tuple(name, nb::make_tuple(name, content)));
    }
    nb::dict fields;
    fields[KIT_NAME("git_key")] = git_key;
    fields[KIT_NAME("push_folder")] = push_folder_name;

    nb::object url = api_url(self, "git/push/");
    nb::dict extra;
    extra[KIT_NAME("data")] = fields;
    extra[KIT_NAME("files")] = files;
    nb::object response =
        send(self, KIT_NAME("post"), url, PR_GLOBAL("CoreDef").attr("GIT_PUSH_TIME_OUT_SECONDS"), std::move(extra));
    if (reply_ok(response)) return success_result();
    return failure_result(self, "Could not push files to git", response);
}

}  // namespace kvt::plane_rest
