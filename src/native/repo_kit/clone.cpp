// Repository clone. The token is read from the environment variable the
// record names and reaches git only through the ask-pass credential helper,
// which answers for the remote's own origin alone: in ask-pass mode the
// credentials are held by GitHelper for the runner's later pulls and pushes
// (neither the process environment nor the user's global git configuration
// is touched); in the credential-keeping mode the clone gets them in its
// child environment alone, and they are then kept in an owner-only
// credential file of the clone instead of its remote address.
#include "native/repo_kit/repo_kit.h"

namespace kvt::repo_kit {

namespace {

// Domain of the placeholder e-mail address of a clone made outside a worker.
constexpr const char *PLACEHOLDER_DOMAIN = "@korvanta.local";
// Credential file of a clone that keeps its credentials (inside .git, so it
// is never committed).
constexpr const char *CREDENTIAL_FILE = "kvt-credentials";

nb::list command(std::initializer_list<nb::handle> parts) {
    nb::list cmd;
    for (nb::handle p : parts) cmd.append(p);
    return cmd;
}

nb::str s(const char *text) { return nb::str(text); }

[[noreturn]] void raise_missing_token(nb::handle secret_name) {
    nb::object n = kit::str(secret_name);
    kit::raise(PyExc_ValueError,
               kit::concat({s("Unable to set the git security token using secret_name '"), n,
                            s("', because there is no corresponding OS environment variable set.\n\nTo fix this, "
                              "you can:\n\u2022 Provide the token via 'personal_secrets' or 'shared_secrets' when "
                              "starting the worker.\n\u2022 Retrieve the token directly with:\n    token, age = "
                              "kvt.vault.get_secret('"),
                            n,
                            s("', shared=False)\n\u2022 Then export it as an OS environment variable by running:\n"
                              "    export "),
                            n, s("='<your_git_token>'\n  in your terminal or by setting:\n    os.environ['"), n,
                            s("'] = '<your_git_token>'\n  in Python.")}));
}

// Scheme and host (with its port) of a remote address, as git names them in
// a credential request; empty texts for an address that takes no credentials
// (ssh, a local path) or cannot be parsed.
std::pair<nb::object, nb::object> origin_of(nb::handle remote_url) {
    try {
        nb::object url = kit::import("urllib.parse").attr("urlsplit")(remote_url);
        nb::object scheme = url.attr("scheme"), netloc = url.attr("netloc");
        if (kit::truthy(scheme) && kit::truthy(netloc))
            return {nb::str(scheme), nb::str(netloc.attr("rpartition")("@")[2])};
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return {s(""), s("")};
}

// What the ask-pass script answers with, and for which origin alone.
nb::dict ask_pass_credentials(nb::handle username, nb::handle token, nb::handle remote_url) {
    auto [scheme, host] = origin_of(remote_url);
    nb::dict c;
    c["GIT_USERNAME"] = username;
    c["GIT_TOKEN"] = token;
    c["GIT_ORIGIN"] = kit::truthy(host) ? kit::concat({scheme, s("://"), host}) : nb::object(s(""));
    return c;
}

// Keeps the credentials with the clone: an owner-only store file in its .git
// folder, named as its credential helper in the clone's own configuration.
bool keep_credentials(nb::handle config, nb::handle username, nb::handle token) {
    nb::object os = kit::import("os");
    auto [scheme, host] = origin_of(config.attr("remote_url"));
    if (!kit::truthy(host)) return true;  // not an address that takes credentials
    nb::object quote = kit::import("urllib.parse").attr("quote");
    nb::object line = kit::concat({scheme, s("://"), nb::str(quote(username, "safe"_a = "")), s(":"),
                                   nb::str(quote(token, "safe"_a = "")), s("@"), host, s("\n")});
    nb::object local = os.attr("path").attr("abspath")(config.attr("local_path"));
    nb::object file = os.attr("path").attr("join")(local, ".git", CREDENTIAL_FILE);
    kit::replace_text_file(file, line, 0600);
    // The helper text is split by a shell: the path goes in single quotes.
    nb::object quoted = kit::concat({s("store --file='"), nb::str(file.attr("replace")("'", "'\\''")), s("'")});
    // An empty entry first resets the helpers of the user's own configuration
    // for this origin: a `store` helper there would otherwise be handed the
    // token after every successful pull.
    nb::object key = kit::concat({s("credential."), scheme, s("://"), host, s(".helper")});
    nb::str reset("");
    for (nb::handle value : {nb::handle(reset), nb::handle(quoted)}) {
        nb::list cmd = command({s("git"), s("config"), s("--add"), key, value});
        if (!run_git(cmd, config.attr("local_path"), nb::handle())) return false;
    }
    return true;
}

}  // namespace

bool clone_repo(nb::handle given) {
    nb::object os = kit::import("os");
    nb::object environ = os.attr("environ");
    nb::object secret_name = given.attr("secret_name");
    if (!kit::truthy(secret_name))
        kit::raise(PyExc_ValueError,
                   "GitConfig.secret_name is not set: it names the OS environment variable that holds the git "
                   "security token, e.g. GitConfig(..., secret_name=\"GIT_TOKEN\")");
    nb::object token = environ.attr("get")(secret_name);
    if (!kit::truthy(token)) raise_missing_token(secret_name);
    nb::object config = kit::import("copy").attr("deepcopy")(given);
    nb::object logger = log();

    nb::object username, user_email;
    nb::object runtime = RK_GLOBAL("base_runtime_glbl");
    if (kit::truthy(runtime.attr("is_worker"))) {
        username = runtime.attr("username");
        user_email = runtime.attr("user_email");
    } else {
        nb::object u = config.attr("username");
        username = kit::truthy(u) ? u : nb::object(s("unknown_user"));
        user_email = kit::concat_str({username, s(PLACEHOLDER_DOMAIN)});
    }
    if (!kit::truthy(config.attr("username"))) nb::setattr(config, "username", username);
    if (config.attr("save_secret").is_none()) {
        logger.attr("info")("Git config save_secret parameter is not defined, defaulting to True.");
        nb::setattr(config, "save_secret", nb::bool_(true));
    }
    bool keep = kit::truthy(config.attr("save_secret"));

    // The child environment of the commands that talk to the remote: the
    // clone's own, or (ask-pass mode) that of every later command of the
    // runner, which is how pulls and pushes get their credentials.
    nb::object credentials = ask_pass_credentials(config.attr("username"), token, config.attr("remote_url"));
    nb::object child_env;
    if (keep) {
        logger.attr("debug")("Will clone by saving credentials (credential file of the clone).");
        helper().attr("_create_ask_pass_file")();
        child_env = git_environment(credentials);
    } else {
        logger.attr("debug")("Will clone without saving credentials (askpass).");
        helper().attr("_create_ask_pass_file")();
        nb::setattr(helper(), CREDENTIALS, credentials);
    }

    nb::list clone_cmd = command({s("git"), s("clone")});
    nb::object folders = config.attr("sparse_checkout_folders");
    bool sparse = kit::truthy(folders);
    if (sparse) {
        logger.attr("info")(
            kit::concat({s("Git clone will sparse checkout folders: "), nb::str(s(", ").attr("join")(folders))}));
        clone_cmd.append(s("--filter=blob:none"));
        clone_cmd.append(s("--sparse"));
        if (config.attr("fetch_depth").is_none()) {
            logger.attr("debug")("fetch_depth not set, defaulting to 1 since there are sparse checkout folders.");
            nb::setattr(config, "fetch_depth", nb::int_(1));
        }
    }
    nb::object branch = config.attr("branch");
    if (kit::truthy(branch)) {
        logger.attr("info")(kit::concat_str({s("Git clone will use branch '"), branch, s("'")}));
        clone_cmd.append(s("-b"));
        clone_cmd.append(branch);
    }
    nb::object depth = config.attr("fetch_depth");
    if (kit::truthy(depth)) {
        logger.attr("info")(kit::concat_str({s("Git clone depth: "), depth}));
        clone_cmd.append(s("--depth"));
        clone_cmd.append(kit::str(depth));
    }
    nb::object local_path = config.attr("local_path");
    clone_cmd.append(config.attr("remote_url"));
    clone_cmd.append(local_path);

    logger.attr("info")(kit::concat_str({s("Starting to clone repo from '"),
                                         mask_credentials(kit::str(config.attr("remote_url"))), s("' to '"),
                                         local_path, s("'")}));
    if (!run_git(clone_cmd, nb::none(), child_env)) {
        logger.attr("info")("Git clone failed.");
        return false;
    }
    if (sparse) {
        nb::list set_cmd = command({s("git"), s("-C"), local_path, s("sparse-checkout"), s("set")});
        for (nb::handle folder : folders) set_cmd.append(folder);
        if (!run_git(set_cmd, nb::none(), child_env)) {
            logger.attr("info")("Git clone sparse checkout failed.");
            return false;
        }
    }
    logger.attr("debug")(
        kit::concat_str({s("Configuring user info for git: "), username, s(" ("), user_email, s(")")}));
    nb::object run = helper().attr("_run_command");
    for (auto [key, value] : {std::pair{"user.name", username.ptr()}, std::pair{"user.email", user_email.ptr()}}) {
        nb::list cmd = command({s("git"), s("config"), s(key), nb::handle(value)});
        if (!kit::truthy(run("cmd"_a = cmd, "working_dir"_a = local_path)))
            logger.attr("warning")("Could not set user name and email, please set manually before committing.");
    }
    if (keep && !keep_credentials(config, config.attr("username"), token)) {
        logger.attr("warning")("Could not keep the git credentials with the clone.");
        return false;
    }
    logger.attr("info")("Git clone completed.");
    return true;
}

}  // namespace kvt::repo_kit
