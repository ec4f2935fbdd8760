// The kernel environment check: the environment's name is the folder two
// levels above the interpreter's executable ("usr" reads "korvanta").
#include "native/ipynb_exec/ipynb_exec.h"

namespace kvt::ipynb_exec {

nb::object get_venv_name() {
    nb::object os_path = kit::import("os").attr("path");
    nb::object executable = IE_GLOBAL("sys").attr("executable");
    nb::object name = os_path.attr("basename")(os_path.attr("dirname")(os_path.attr("dirname")(executable)));
    if (kit::equals(name, nb::str("usr"))) return nb::str("korvanta");
    return name;
}

void validate_venv(nb::handle venv_name) {
    kit::check_arg(venv_name, &PyUnicode_Type, "venv_name");
    nb::object current = facade().attr("get_venv_name")();
    log().attr("debug")(kit::concat_str({nb::str("Current Python virtual environment is '"), current, nb::str("'")}));
    if (kit::equals(current, venv_name)) return;
    const char *hint = kit::truthy(IE_GLOBAL("base_runtime_glbl").attr("is_worker"))
                           ? "Please make sure you are using the correct Korvanta AI worker image, and notebook kernel."
                           : "Please consider running this code on a Korvanta AI Worker with the correct image and "
                             "notebook kernel.";
    kit::raise(PyExc_OSError,
               kit::concat_str({nb::str("Current Python virtual environment '"), current,
                                nb::str("' does not match the requested '"), venv_name, nb::str("'. \n"),
                                nb::str(hint)}));
}

}  // namespace kvt::ipynb_exec
