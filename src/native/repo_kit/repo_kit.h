// Git: `GitHelper` (command runner, ask-pass credential helper, clone, sync,
// pull and push) and the `git` facade. Every git command is a child process
// the calling thread waits for; tokens reach git only through the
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

// runner.cpp
// `user:secret@` after "scheme://" becomes "***@", so git output and
// configured addresses can be logged.
nb::object mask_credentials(nb::handle text);
// Runs `cmd` like _run_command; `env` (a dict, or an invalid handle for the
// process environment) is the child's environment.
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
