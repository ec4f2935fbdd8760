// Err: the traceback of the exception being handled as text, and error and
// warning lines on the process's standard streams.
#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

namespace {

// Reads the interpreter's current exception state, not an argument. Outside any exception handling
// it does not fail but returns "NoneType: None" and a newline.
nb::object format_exc() { return nb::str(kit::import("traceback").attr("format_exc")()); }

// "Could not receive error details. <failure>" for a failure of the ordinary
// exception family; anything else passes on.
nb::object details_failure(nb::python_error &e) {
    // The bare throw rethrows what the caller's catch block is handling, so this function may be
    // called only from inside one. KeyboardInterrupt and SystemExit do not derive from Exception
    // and take this way out.
    if (!e.matches(PyExc_Exception)) throw;
    return nb::str("Could not receive error details. ") + nb::str(e.value());
}

nb::object get_err_traceback() {
    try {
        return format_exc();
    } catch (nb::python_error &e) {
        return details_failure(e);
    }
}

// For a ValueError with the text "bad" the result is "ValueError: bad", a newline and the
// traceback; for None it starts with the newline. The traceback belongs to the exception being
// handled, which need not be `ex`.
nb::object get_ex_details(nb::handle ex) {
    try {
        nb::object text = nb::str("");
        if (!ex.is_none()) {
            nb::object cls = nb::getattr(ex, KIT_NAME("__class__"));
            text = text_of(nb::getattr(cls, KIT_NAME("__name__"))) + nb::str(": ") + text_of(ex);
        }
        return text + nb::str("\n") + format_exc();
    } catch (nb::python_error &e) {
        return details_failure(e);
    }
}

void print_err(nb::handle m, nb::handle e) {
    try {
        // `e` only decides whether the traceback is added; its own text is not printed here.
        if (!e.is_none()) {
            nb::object line = nb::str("Error: ") + nb::str(m) + nb::str("\n") + nb::str(get_err_traceback());
            print_to(Stream::err, {line});
        } else {
            print_to(Stream::err, {nb::str("Error: "), m});
        }
    } catch (nb::python_error &) {
        // Reached when building the text or writing to standard error raises. That error is
        // dropped and the raw arguments go to standard output; a failure of this second write
        // passes on to the caller.
        print_to(Stream::out, {m, e});
    }
}

}  // namespace

void define_err(nb::module_ &m) {
    kit::ClassBuilder c(m, "Err");
    c.doc("Helpers for error texts and tracebacks.");
    c.def_static("get_err_traceback", &get_err_traceback);
    c.def_static("get_ex_details", &get_ex_details, "ex"_a.none());
    c.def_static("print_err", &print_err, "m"_a.none(), "e"_a.none() = nb::none());
    c.def_static("print_warning", [](nb::handle msg) { print_to(Stream::err, {msg}); }, "m"_a.none());
    c.doc("get_err_traceback",
          "Returns the traceback of the exception being handled as text, or a short failure note when it\n"
          "cannot be read.");
    c.doc("get_ex_details",
          "Returns the class name and text of `ex` followed by the current traceback, or a short failure note\n"
          "when the details cannot be read.");
    c.doc("print_err",
          "Writes \"Error: \" and `m` to standard error, with the current traceback when `e` is given.\n"
          "Returns None.");
    c.doc("print_warning", "Writes `m` to standard error. Returns None.");
    c.types("get_err_traceback", {{"return", "str"}});
    c.types("get_ex_details", {{"return", "str"}});
    c.types("print_err", {{"return", "None"}});
    c.types("print_warning", {{"return", "None"}});
    c.finish();
}

}  // namespace kvt::base_terms
