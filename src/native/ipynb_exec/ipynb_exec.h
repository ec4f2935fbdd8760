// Notebooks: the `notebooks` facade (default output folders, process-wide run
// history, single and batch notebook runs through papermill, discovery of
// notebooks below a folder, the virtual-environment check) and
// `ValidationFailedError`. Operations reach each other and the class state
// through the facade class at call time.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::ipynb_exec {

extern kit::Globals g_names;
#define IE_GLOBAL(s) ::kvt::ipynb_exec::g_names(KIT_NAME(s))

inline nb::object facade() { return IE_GLOBAL("notebooks"); }
inline nb::object log() { return IE_GLOBAL("notebooks_logger"); }

// A notebook path or folder with a leading "~" or "~/" put under HOME_DIR;
// "~name/..." gets the interpreter's expansion. Other values pass unchanged.
nb::object expand_home(nb::handle path);

// history.cpp
void define_facade(nb::module_ &m);

// run.cpp: execute_notebook, _copy_failed, _remove_home_dir
nb::object execute_notebook(nb::handle input_path, nb::handle parameters, nb::handle cwd, nb::handle kernel_name,
                            nb::handle output_path, nb::handle failed_output_path, nb::handle raise_on_failure,
                            nb::kwargs kwargs);
void copy_failed(nb::handle input_path, nb::handle output_path, nb::handle failed_output_path);
nb::object remove_home_dir(nb::handle path);

// batch.cpp
nb::object find_notebooks(nb::handle start_path, nb::handle exclude);
void execute_notebooks(nb::handle start_path, nb::handle exclude, nb::handle notebook_params);

// venv.cpp
nb::object get_venv_name();
void validate_venv(nb::handle venv_name);

}  // namespace kvt::ipynb_exec
