// Git: `GitHelper` (command runner, ask-pass credential helper, clone, sync,
// pull and push) and the `git` facade. Every git command is a child process
// the calling thread waits for; tokens reach git only through its child
// environment and the credential helper, never through a command line.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::repo_kit {

// The module namespace, read at call time (tests may replace names there).
extern kit::Globals g_names;
#define RK_GLOBAL(s) ::kvt::repo_kit::g_names(KIT_NAME(s))

// GitHelper, looked up at call time so operations reach each other through the class.
inline nb::object helper() { return RK_GLOBAL("GitHelper"); }
inline nb::object log() { return helper().attr("logger"); }

// GitHelper's class attribute holding the credentials of the last ask-pass
// clone (a dict of GIT_USERNAME, GIT_TOKEN and GIT_ORIGIN, or None). They live
// in this process's memory only and reach git through the child environments
// of the runner, never through the process environment.
inline constexpr const char *CREDENTIALS = "_ask_pass_credentials";

// runner.cpp
// `user:secret@` after "scheme://" becomes "***@", so git output and
// configured addresses can be logged.
nb::object mask_credentials(nb::handle text);
// A copy of the process environment in which git takes `credentials` (see
// CREDENTIALS) from the ask-pass script alone; None when `credentials` is None.
nb::object git_environment(nb::handle credentials);
// Runs `cmd` like _run_command; `env` is the child's environment (a dict), or
// an invalid handle for the process environment with the held credentials.
bool run_git(nb::handle cmd, nb::handle working_dir, nb::handle env);
bool run_command(nb::handle cmd, nb::handle working_dir);
bool has_changes(nb::handle local_path);
void create_ask_pass_file();

// clone.cpp
bool clone_repo(nb::handle config);

// sync.cpp
void define_git_helper(nb::module_ &m);
void define_git(nb::module_ &m);

}  // namespace kvt::repo_kit
