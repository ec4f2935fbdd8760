// Sync, pull and push of working copies, local-path resolution, and the two
// classes of the module: `GitHelper` and the `git` facade. Each operation
// reports whether git did what was asked (True or False); git's own output is
// already in the log by then.
#include <string>

#include "native/repo_kit/repo_kit.h"

namespace kvt::repo_kit {

namespace {

nb::str s(const char *text) { return nb::str(text); }

nb::object resolve_local_path(nb::handle config) {
    nb::object os_path = kit::import("os").attr("path");
    nb::object local = config.attr("local_path");
    if (kit::truthy(local)) return os_path.attr("expanduser")(local);
    nb::object name = kit::str(config.attr("remote_url")).attr("split")("/")[-1];
    name = kit::import("re").attr("sub")("\\.git$", "", name);
    nb::object drive = RK_GLOBAL("CoreDef").attr("MY_DRIVE");
    if (kit::truthy(os_path.attr("exists")(drive))) return os_path.attr("join")(drive, "projects", name);
    return os_path.attr("join")(os_path.attr("expanduser")("~"), "projects", name);
}

bool sync_repo(nb::handle config) {
    nb::object copy = kit::import("copy").attr("deepcopy")(config);
    nb::object path = helper().attr("_resolve_local_path")(copy);
    nb::setattr(copy, "local_path", path);
    if (kit::truthy(kit::import("os").attr("path").attr("exists")(path))) {
        log().attr("debug")(kit::concat_str({s("'"), path, s("' exists, pulling git repo.")}));
        return kit::truthy(helper().attr("pull_repo")("repo_path"_a = path));
    }
    log().attr("debug")(kit::concat_str({s("'"), path, s("' does not exist, cloning git repo.")}));
    return kit::truthy(helper().attr("clone_repo")("config"_a = copy));
}

bool pull_repo(nb::handle repo_path) {
    kit::check_arg(repo_path, &PyUnicode_Type, "repo_path");
    log().attr("info")(kit::concat({s("Pulling latest changes folder '"), repo_path, s("'.")}));
    nb::list cmd;
    cmd.append("git");
    cmd.append("-C");
    cmd.append(repo_path);
    cmd.append("pull");
    bool ok = kit::truthy(helper().attr("_run_command")(cmd));
    if (ok)
        log().attr("info")("Git pull completed.");
    else
        log().attr("error")("Git pull failed.");
    return ok;
}

bool push_contents(nb::handle config, nb::handle commit_message) {
    kit::check_arg(commit_message, &PyUnicode_Type, "commit_message");
    nb::object local = config.attr("local_path");
    log().attr("debug")(kit::concat_str({s("Git: pushing path '"), local, s("'")}));
    nb::object run = helper().attr("_run_command");
    auto step = [&](std::initializer_list<nb::handle> args) {
        nb::list cmd;
        cmd.append(s("git"));
        cmd.append(s("-C"));
        cmd.append(local);
        for (nb::handle a : args) cmd.append(a);
        return kit::truthy(run(cmd, local));
    };
    bool ok = step({s("add"), s(".")});
    if (kit::truthy(helper().attr("_has_changes")(local)))
        ok = step({s("commit"), s("-m"), commit_message}) && ok;
    else
        log().attr("debug")("Git: No changes to commit.");
    ok = step({s("remote"), s("set-url"), s("origin"), config.attr("remote_url")}) && ok;
    ok = step({s("push"), s("origin"), config.attr("branch")}) && ok;
    return ok;
}

}  // namespace

void define_git_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "GitHelper");
    c.attr("__doc__", s("Git operations over the git command-line program: clone, sync, pull, commit and push. "
                        "Tokens come from an environment variable and reach git through a credential helper."));
    c.attr("logger", RK_GLOBAL("get_logger")(RK_GLOBAL("Log").attr("GIT")));
    nb::object os_path = kit::import("os").attr("path");
    c.attr("ASK_PASS_PATH", os_path.attr("join")(RK_GLOBAL("CoreDef").attr("CONFIG_PATH"), "env-cred-helper.sh"));
    c.attr(CREDENTIALS, nb::none());
    // Declared types as annotation texts, as the operations state them.
    auto op = [&](const char *name, nb::object f, std::initializer_list<std::pair<const char *, const char *>> ann) {
        std::string qualname = std::string("GitHelper.") + name;
        c.static_method(name, kit::annotated(f, name, ann, qualname.c_str(), "korvantacore.repo_kit"));
    };
    op("sync_repo",
       nb::cpp_function(&sync_repo, "config"_a.none(),
                        "Pulls the repository into its local folder when that exists, else clones it; True on "
                        "success."),
       {{"config", "GitConfig"}, {"return", "bool"}});
    op("clone_repo",
       nb::cpp_function(&clone_repo, "config"_a.none(),
                        "Clones the repository of `config`, the token taken from the environment variable "
                        "`secret_name`; True on success."),
       {{"config", "GitConfig"}, {"return", "bool"}});
    op("pull_repo",
       nb::cpp_function(&pull_repo, "repo_path"_a.none(),
                        "Pulls the current branch of the working copy at `repo_path`; True on success."),
       {{"repo_path", "str"}, {"return", "bool"}});
    op("push_contents",
       nb::cpp_function(&push_contents, "config"_a.none(), "commit_message"_a.none() = s("Committed by Korvanta AI SDK"),
                        "Stages everything, commits when something changed and pushes the branch; True on "
                        "success."),
       {{"config", "GitConfig"}, {"commit_message", "str"}, {"return", "bool"}});
    op("_has_changes", nb::cpp_function(&has_changes, "local_path"_a.none()),
       {{"local_path", "str"}, {"return", "bool"}});
    op("_resolve_local_path", nb::cpp_function(&resolve_local_path, "config"_a.none()),
       {{"config", "GitConfig"}, {"return", "str"}});
    op("_create_ask_pass_file", nb::cpp_function(&create_ask_pass_file), {{"return", "None"}});
    op("_run_command", nb::cpp_function(&run_command, "cmd"_a.none(), "working_dir"_a.none() = nb::none()),
       {{"cmd", "list[str]"}, {"working_dir", "str | None"}, {"return", "bool"}});
    c.finish();
}

void define_git(nb::module_ &m) {
    kit::ClassBuilder c(m, "git");
    c.attr("__doc__",
           s("High-level operations on git repositories: synchronise, clone or pull with one short call.\n\n"
             "Commit and push with the git tools of your notebook or code editor, or with git on a terminal.\n\n"
             "Example:\n"
             "    config = GitConfig(remote_url=\"https://git.example.com/team/analytics.git\",\n"
             "                       secret_name=\"GIT_TOKEN_ANALYTICS\", username=\"ann\")\n"
             "    git.sync_repo(config)\n"));
    nb::object from = helper().attr("__dict__");
    for (const char *name : {"sync_repo", "clone_repo", "pull_repo"}) c.attr(name, nb::object(from[name]));
    c.facade();
    c.finish();
}

}  // namespace kvt::repo_kit
