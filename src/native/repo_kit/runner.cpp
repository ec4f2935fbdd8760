// The git command runner, the change test and the ask-pass credential helper.
// The runner waits for git with both pipes drained (subprocess.run), logs
// git's own output (credentials in addresses masked) and, on failure,
// appends it to "git_error.log" in the home folder. Nothing here is locked.
#include <nanobind/stl/string.h>

#include <string>

#include "native/repo_kit/repo_kit.h"

namespace kvt::repo_kit {

namespace {

// Speaks git's credential-helper protocol from GIT_USERNAME and GIT_TOKEN,
// answering only a request whose protocol and host (with its port) make up
// GIT_ORIGIN: a redirect to another host, or a later command of this process
// talking to another host, gets nothing. As GIT_ASKPASS it gets a prompt as
// first argument and prints nothing.
constexpr const char *ASK_PASS_SCRIPT =
    "#!/usr/bin/env bash\n"
    "case \"$1\" in\n"
    "  get)\n"
    "    protocol= host=\n"
    "    while IFS= read -r line && [ -n \"$line\" ]; do\n"
    "      case \"$line\" in\n"
    "        protocol=*) protocol=\"${line#protocol=}\" ;;\n"
    "        host=*) host=\"${line#host=}\" ;;\n"
    "      esac\n"
    "    done\n"
    "    if [ -n \"$GIT_ORIGIN\" ] && [ \"$protocol://$host\" = \"$GIT_ORIGIN\" ]; then\n"
    "      echo \"username=$GIT_USERNAME\"\n"
    "      echo \"password=$GIT_TOKEN\"\n"
    "    fi\n"
    "    ;;\n"
    "  store|erase)\n"
    "    # no-op\n"
    "    ;;\n"
    "esac\n";

// The script holds no secret, but git runs it with the token in its
// environment: only its owner may change or run it.
constexpr int ASK_PASS_MODE = 0700;

bool is_authority_end(char c) { return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\n' || c == '\t' || c == '\'' || c == '"'; }

// Decoded (strict UTF-8) and trimmed output; empty when git wrote nothing.
nb::object decoded(nb::handle raw) { return raw.attr("decode")("utf-8").attr("strip")(); }

void append_error_record(nb::handle path, nb::handle out, nb::handle err) {
    nb::object f = kit::import("builtins").attr("open")(path, "a");
    try {
        for (nb::handle part : {out, err})
            if (kit::truthy(part)) {
                f.attr("write")(part);
                f.attr("write")("\n\n");
            }
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// The ask-pass script as git's only credential helper for `origin`, through
// git's command-scope configuration variables: an empty value resets the
// helper list of the user's and the clone's own configuration, then the
// script is added. Both entries are scoped to the origin, so the helpers of
// other hosts stay as they are. Entries that others put there before are kept.
void set_helper_config(nb::handle env, nb::handle script, nb::handle origin) {
    if (!kit::truthy(origin)) return;  // an address that takes no credentials
    int count = 0;
    try {
        count = nb::cast<int>(nb::int_(env.attr("get")("GIT_CONFIG_COUNT", "0")));
    } catch (nb::python_error &) {
        count = 0;
    }
    nb::object key = kit::concat({nb::str("credential."), origin, nb::str(".helper")});
    auto set = [&](int i, nb::handle value) {
        env[nb::str(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str())] = key;
        env[nb::str(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str())] = value;
    };
    // git hands a helper to a shell: "!" and quotes keep a path with spaces whole.
    set(count, nb::str(""));
    set(count + 1, kit::concat({nb::str("!"), kit::import("shlex").attr("quote")(script)}));
    env[nb::str("GIT_CONFIG_COUNT")] = nb::str(std::to_string(count + 2).c_str());
}

}  // namespace

nb::object git_environment(nb::handle credentials) {
    if (credentials.is_none()) return nb::none();
    nb::object script = helper().attr("ASK_PASS_PATH");
    nb::object env = kit::import("builtins").attr("dict")(kit::import("os").attr("environ"));
    env.attr("update")(credentials);
    env[nb::str("GIT_TERMINAL_PROMPT")] = nb::str("0");
    env[nb::str("GIT_ASKPASS")] = script;
    set_helper_config(env, script, credentials["GIT_ORIGIN"]);
    return env;
}

nb::object mask_credentials(nb::handle text) {
    std::string s = nb::cast<std::string>(kit::str(text));
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    bool changed = false;
    while (i < s.size()) {
        size_t at = s.find("://", i);
        if (at == std::string::npos) break;
        size_t start = at + 3, j = start, last_at = std::string::npos;
        while (j < s.size() && !is_authority_end(s[j])) {
            if (s[j] == '@') last_at = j;
            ++j;
        }
        out.append(s, i, start - i);
        if (last_at != std::string::npos) {
            out += "***";
            out.append(s, last_at, j - last_at);
            changed = true;
        } else {
            out.append(s, start, j - start);
        }
        i = j;
    }
    if (!changed) return nb::borrow(text);
    out.append(s, i, std::string::npos);
    return nb::str(out.c_str(), out.size());
}

bool run_git(nb::handle cmd, nb::handle working_dir, nb::handle env) {
    nb::object subprocess = kit::import("subprocess");
    nb::object done = subprocess.attr("run")(cmd, "cwd"_a = working_dir, "stdout"_a = subprocess.attr("PIPE"),
                                             "stderr"_a = subprocess.attr("PIPE"),
                                             "env"_a = env.is_valid() ? nb::borrow(env)
                                                                      : git_environment(helper().attr(CREDENTIALS)));
    bool ok = nb::cast<int>(done.attr("returncode")) == 0;
    nb::object logger = log();
    nb::object out = nb::str(""), err = nb::str("");
    nb::object raw_out = done.attr("stdout"), raw_err = done.attr("stderr");
    if (kit::truthy(raw_out)) {
        out = mask_credentials(decoded(raw_out));
        logger.attr(ok ? "info" : "error")(out);
    }
    if (kit::truthy(raw_err)) {
        err = mask_credentials(decoded(raw_err));
        if (ok)
            logger.attr("info")(kit::concat({nb::str("E>: "), err}));
        else
            logger.attr("error")(err);
    }
    if (ok) return true;
    nb::object os_path = kit::import("os").attr("path");
    nb::object path = os_path.attr("join")(os_path.attr("expanduser")("~"), "git_error.log");
    try {
        append_error_record(path, out, err);
        logger.attr("info")(kit::concat({nb::str("Error details saved to "), path}));
    } catch (nb::python_error &) {
        // The failure is reported by git's output above; a home folder that
        // cannot take the record does not make the command fail twice.
        logger.attr("error")(kit::concat({nb::str("Could not log git error to file: "), path}));
    }
    return false;
}

bool run_command(nb::handle cmd, nb::handle working_dir) {
    kit::check_arg(cmd, &PyList_Type, "cmd");
    kit::check_arg(working_dir, &PyUnicode_Type, "working_dir", true);
    return run_git(cmd, working_dir, nb::handle());
}

bool has_changes(nb::handle local_path) {
    kit::check_arg(local_path, &PyUnicode_Type, "local_path");
    nb::object subprocess = kit::import("subprocess");
    nb::list cmd;
    cmd.append("git");
    cmd.append("-C");
    cmd.append(local_path);
    cmd.append("status");
    cmd.append("--porcelain");
    nb::object done = subprocess.attr("run")(cmd, "capture_output"_a = true, "text"_a = true);
    return kit::truthy(done.attr("stdout").attr("strip")());
}

void create_ask_pass_file() {
    nb::object os = kit::import("os");
    nb::object path = helper().attr("ASK_PASS_PATH");
    try {
        nb::object folder = os.attr("path").attr("dirname")(path);
        if (!kit::truthy(os.attr("path").attr("exists")(folder))) os.attr("makedirs")(folder, "exist_ok"_a = true);
        nb::str script(ASK_PASS_SCRIPT);
        if (kit::truthy(os.attr("path").attr("isfile")(path))) {
            // Kept only when it is still ours: git runs it with the token in
            // its environment, so an edited script is put back.
            nb::object current = kit::read_text(path);
            int mode = nb::cast<int>(os.attr("stat")(path).attr("st_mode")) & 0777;
            if (kit::equals(current, script) && mode == ASK_PASS_MODE) return;
        }
        // Written beside the target and moved over it, so that git never runs
        // a half-written script and the mode is right from the start.
        kit::replace_text_file(path, script, ASK_PASS_MODE);
    } catch (nb::python_error &) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_SystemError,
                        kit::concat_str({nb::str("Could not create ask-pass file for Git to avoid saving credentials. "),
                                         exc}),
                        exc);
    }
}

}  // namespace kvt::repo_kit
