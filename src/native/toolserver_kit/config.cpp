// The tool configuration: APIMeta, the record of one tool's endpoint, the
// loader of the MCP configuration file, and the command's check of the file.
// The loader never raises for the file's content: every failure is logged and
// gives an empty list.
#include "native/toolserver_kit/toolserver_kit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kvt::toolserver_kit {

// Keeps the last four characters behind two dots, so "abcdefgh" becomes "..efgh". A text of four
// characters or fewer gives only "..", because its tail would be the whole token.
nb::object token_mask(nb::handle token) {
    nb::object text = kit::str(token);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= 4) return nb::str("..");
    return kit::concat({KIT_NAME(".."), kit::slice(text, n - 4, n)});
}

// The mask goes into a shallow copy, so the caller's entry keeps its real token. An entry that is
// not a dict, or has no "token" key, comes back as the same object.
nb::object masked_entry(nb::handle entry) {
    if (!PyDict_Check(entry.ptr())) return nb::borrow(entry);
    PyObject *token = PyDict_GetItemWithError(entry.ptr(), KIT_NAME("token").ptr());
    // A null result means either an absent key or a failed lookup; only the pending Python error
    // tells them apart.
    if (!token) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(entry);
    }
    PyObject *copied = PyDict_Copy(entry.ptr());
    if (!copied) throw nb::python_error();
    nb::object copy = nb::steal(copied);
    copy[KIT_NAME("token")] = token_mask(token);
    return copy;
}

// This line leaves the process through the Report callback, which the command prints on standard
// error, hence the masked entry.
nb::object no_url_line(nb::handle entry) {
    return kit::concat_str({nb::str("left out an entry without a \"url\": "), masked_entry(entry),
                            nb::str("; give it the address of its endpoint")});
}

namespace {

void api_meta_init(nb::handle self, nb::handle url, nb::handle token, nb::handle requires_auth) {
    kit::require_str(url, "url");
    kit::require_str(token, "token", true);
    nb::setattr(self, KIT_NAME("url"), url);
    nb::setattr(self, KIT_NAME("token"), token);
    nb::setattr(self, KIT_NAME("requires_auth"), requires_auth);
    // With requires_auth true, a token of None or "" gives generate_token true, and "abc" gives
    // false. The flag is set only here: get_or_update_token stores a token but leaves the flag, so
    // it asks for a session token again at each call.
    bool has_token = !token.is_none() && PyUnicode_GET_LENGTH(token.ptr()) > 0;
    nb::setattr(self, KIT_NAME("generate_token"), nb::bool_(kit::truthy(requires_auth) && !has_token));
}

// Refuses what is not a regular file: a device or a stream (/dev/zero, the
// standard input the protocol comes on) has no end to read to. A folder is
// refused as opening it for reading would be.
void require_regular(nb::handle mode_value, nb::handle file_path) {
    auto mode = nb::cast<unsigned long>(mode_value);
    if (S_ISREG(mode)) return;
    if (S_ISDIR(mode)) {
        // The errno, text and path tuple fills the OSError fields as a failed open would, and
        // read_failure then words it as a file that could not be read.
        PyErr_SetObject(PyExc_IsADirectoryError,
                        nb::make_tuple(EISDIR, nb::str(std::strerror(EISDIR)), file_path).ptr());
        throw nb::python_error();
    }
    const char *kind = S_ISFIFO(mode)   ? "named pipe"
                       : S_ISSOCK(mode) ? "socket"
                       : S_ISCHR(mode)  ? "character device"
                       : S_ISBLK(mode)  ? "block device"
                                        : "special file";
    kit::raise(PyExc_OSError, kit::concat({nb::str("not a regular file but a "), nb::str(kind)}));
}

// The file's JSON document. The entry is checked before it is opened, and
// opened without waiting (opening a named pipe would wait for a writer, a
// terminal for its line), then checked again: it may have been replaced.
nb::object config_document(nb::handle file_path) {
    nb::object os = TK_GLOBAL("os");
    // stat follows symbolic links, so a link to a regular file is accepted.
    require_regular(os.attr("stat")(file_path).attr("st_mode"), file_path);
    nb::object fd = os.attr("open")(file_path, nb::int_(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    nb::object file;
    try {
        // fstat looks at the descriptor itself, so replacing the path after this point changes
        // nothing about what is read.
        require_regular(os.attr("fstat")(fd).attr("st_mode"), file_path);
        // From here the file object owns the descriptor, and closing the file closes both. Until
        // then the catch block has to close it.
        file = kit::import("builtins").attr("open")(fd, "r", "encoding"_a = "utf-8");
    } catch (...) {
        nb::object error = kit::exception_in_flight();
        os.attr("close")(fd);
        kit::raise_exception(error);
    }
    // A parse error is held until the file is closed, so both outcomes release the descriptor.
    nb::object doc, error;
    try {
        doc = TK_GLOBAL("json").attr("load")(file);
    } catch (...) {
        error = kit::exception_in_flight();
    }
    file.attr("close")();
    if (error.is_valid()) kit::raise_exception(error);
    return doc;
}

// The elements of the file's "api_tools" (none when it has no such key).
nb::object config_entries(nb::handle file_path) {
    // A document that is not an object, such as a top-level list, has no get and raises here;
    // load_tools turns that into an empty list.
    nb::object entries = config_document(file_path).attr("get")(KIT_NAME("api_tools"), nb::list());
    // Takes whatever can be iterated: an object yields its keys and a string its characters, which
    // read_tools then skips as non-dicts. A null or a number raises TypeError.
    PyObject *list = PySequence_List(entries.ptr());
    if (!list) throw nb::python_error();
    return nb::steal(list);
}

nb::object missing_file(nb::handle file_path) {
    return kit::concat({nb::str("Configuration file path '"), file_path, nb::str("' could not be located.")});
}

// lexists is also true for a dangling link, which is therefore reported as a read failure by the
// later stat and not as a missing file.
bool exists(nb::handle file_path) { return kit::truthy(kit::import("os.path").attr("lexists")(file_path)); }

nb::object read_tools(nb::handle file_path, const Report &report) {
    if (!exists(file_path)) {
        logger().attr("error")(missing_file(file_path));
        return nb::list();
    }
    nb::list tools;
    for (nb::handle element : config_entries(file_path)) {
        PyObject *url = PyDict_Check(element.ptr()) ? PyDict_GetItemWithError(element.ptr(), KIT_NAME("url").ptr())
                                                    : nullptr;
        if (!url && PyErr_Occurred()) throw nb::python_error();
        // A missing key, null and "" all count as no url. The value's type is not checked here.
        if (url && kit::truthy(url)) {
            PyObject *copy = PyDict_Copy(element.ptr());
            if (!copy) throw nb::python_error();
            tools.append(nb::steal(copy));
            continue;
        }
        logger().attr("warning")(kit::concat_str(
            {nb::str("Skipping API tool entry due to missing or empty 'url' or invalid format in "), file_path,
             KIT_NAME(": "), masked_entry(element)}));
        // An empty Report is allowed; the entry is then told only in the log.
        if (report) report(no_url_line(element));
    }
    return tools;
}

// The text of a failure to read the file.
nb::object read_failure(nb::handle file_path, nb::handle exc) {
    // The general wording stays for other errors, for example bytes that are not valid UTF-8.
    const char *what = "Unexpected error loading API tools from ";
    if (kit::is_instance(exc, kit::import("json").attr("JSONDecodeError")))
        what = "could not decode JSON from ";
    else if (kit::is_instance(exc, nb::handle(PyExc_OSError)))
        what = "could not read file ";
    return kit::concat_str(
        {nb::str("Error reading API tools list: "), nb::str(what), file_path, KIT_NAME(": "), reason_of(exc)});
}

// The type check stands outside load_tools, so a path of the wrong type raises and does not become
// an empty list.
nb::object load_api_tools_from_file(nb::handle file_path) {
    kit::require_str(file_path, "file_path");
    return load_tools(file_path, Report());
}

}  // namespace

nb::object load_tools(nb::handle file_path, const Report &report) {
    try {
        return read_tools(file_path, report);
    } catch (...) {
        // Entries gathered before the failure are dropped with it. An interruption or exit request
        // is not swallowed but goes on.
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger(), "error", read_failure(file_path, exc), exc);
        return nb::list();
    }
}

// At most one of the two results is set: a problem makes the command exit with 1, while a note is
// printed and start-up continues. The document is only inspected here; load_tools reads the file
// again.
ConfigCheck check_config(nb::handle file_path) {
    if (!exists(file_path)) return {missing_file(file_path), nb::none()};
    nb::object doc;
    try {
        doc = config_document(file_path);
    } catch (...) {
        return {read_failure(file_path, kit::ordinary_exception_in_flight()), nb::none()};
    }
    // Borrowed from doc, so it is valid only while doc lives.
    PyObject *tools = nullptr;
    if (PyDict_Check(doc.ptr())) {
        tools = PyDict_GetItemWithError(doc.ptr(), KIT_NAME("api_tools").ptr());
        if (!tools && PyErr_Occurred()) throw nb::python_error();
    }
    // A document that is not an object, such as [], ends here too.
    if (!tools)
        return {nb::none(),
                kit::concat({file_path, nb::str(" has no \"api_tools\" list: the server offers no tools")})};
    // An empty list passes without a note.
    if (PyList_Check(tools)) return {nb::none(), nb::none()};
    nb::object type = nb::getattr(nb::handle((PyObject *)Py_TYPE(tools)), KIT_NAME("__name__"));
    return {nb::none(), kit::concat({nb::str("\"api_tools\" in "), file_path, nb::str(" is not a list but a "),
                                     type, nb::str(": the server offers no tools")})};
}

void define_api_meta(nb::module_ &m) {
    kit::ClassBuilder c(m, "APIMeta");
    c.attr("__doc__",
           nb::str("Holds configuration and metadata for API tool endpoints that will be exposed as MCP tools."));
    // The module body must set mcp_logger before this call, as the lookup happens now.
    c.attr("logger", TK_GLOBAL("mcp_logger"));
    c.def("__init__", &api_meta_init, "self"_a, "url"_a.none(), "token"_a.none() = nb::none(),
          "requires_auth"_a.none() = true);
    c.types("__init__", {{"url", "str"}, {"token", "str | None"}, {"return", "None"}});
    c.fields({{"url", "str"}, {"token", "str | None"}, {"requires_auth", "bool"}, {"generate_token", "bool"}});
    c.finish();
}

void add_config_ops(kit::ClassBuilder &c) {
    c.def_static("load_api_tools_from_file", &load_api_tools_from_file, "file_path"_a.none(),
                 "The tool entries of an MCP configuration file: the objects of its \"api_tools\" that have a "
                 "\"url\"; an empty list when the file cannot be read.");
}

}  // namespace kvt::toolserver_kit
