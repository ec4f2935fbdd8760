// Shared helpers of the worksheet manager's units: neighbour look-ups, the
// class logger, results and small text and path helpers.
#include <new>
#include <string>

#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {
PyObject *g_manager_cls = nullptr;
}

void set_manager_cls(nb::handle cls) { g_manager_cls = cls.inc_ref().ptr(); }

nb::object neighbour(const char *module, const char *name) {
    std::string full = std::string("korvantacore.") + module;
    return kit::import(full.c_str()).attr(name);
}

nb::object step_type(const char *name) { return neighbour("steps", "StepType").attr(name); }
nb::object step_param(const char *name) { return neighbour("steps", "StepParam").attr(name); }

nb::object logger() { return nb::getattr(nb::handle(g_manager_cls), KIT_NAME("logger")); }

void log(const char *level, nb::handle text, bool exc_info) {
    try {
        nb::object method = logger().attr(level);
        if (!exc_info) {
            method(text);
            return;
        }
        kit::HandledException handled(kit::exception_in_flight());
        method(text, "exc_info"_a = true);
    } catch (nb::python_error &e) {
        // A line the logger has no memory for is lost; the work it tells of
        // (often the answer to a failure that used the memory up) goes on.
        if (!e.matches(PyExc_MemoryError)) throw;
    } catch (std::bad_alloc &) {
    }
}

bool out_of_memory_in_flight() {
    try {
        throw;
    } catch (nb::python_error &e) {
        return e.matches(PyExc_MemoryError);
    } catch (std::bad_alloc &) {
        return true;
    } catch (...) {
        return false;
    }
}

nb::object success_result(nb::handle msg) {
    if (!msg.is_valid()) return op_result_cls()("success"_a = true);
    return op_result_cls()("success"_a = true, "msg"_a = msg);
}

nb::object err_traceback() {
    kit::HandledException handled(kit::exception_in_flight());
    return neighbour("base_terms", "Err").attr("get_err_traceback")();
}

nb::object cat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(PyUnicode_CheckExact(p.ptr()) ? nb::borrow(p) : kit::str(p));
    return nb::str("").attr("join")(items);
}

bool has_key(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool starts_with(nb::handle text, nb::handle prefix) { return kit::truthy(text.attr("startswith")(prefix)); }

bool ends_with(nb::handle text, const char *suffix) { return kit::truthy(text.attr("endswith")(suffix)); }

nb::object get(nb::handle o, nb::handle name) { return nb::getattr(o, name); }

nb::object folio_of(nb::handle self) {
    nb::object folio = get(self, KIT_NAME("folio"));
    kit::check(!folio.is_none());
    return folio;
}

nb::object frame_of(nb::handle folio) {
    nb::object df = get(folio, KIT_NAME("df"));
    kit::check(!df.is_none());
    return df;
}

Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object home_text() { return kit::str(kit::import_attr("pathlib", "Path").attr("home")()); }

nb::object in_home(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) || PyUnicode_GET_LENGTH(path.ptr()) == 0 ||
        PyUnicode_READ_CHAR(path.ptr(), 0) != '~')
        return nb::borrow(path);
    return cat({home_text(), nb::borrow(path)[nb::slice(nb::int_(1), nb::none(), nb::none())]});
}

nb::object contained_path(nb::handle root, nb::handle rest, const char *what) {
    nb::object os_path = kit::import("os").attr("path");
    nb::object relative = nb::borrow(rest).attr("lstrip")("/\\");
    nb::object base = os_path.attr("normpath")(root);
    nb::object target = os_path.attr("normpath")(os_path.attr("join")(base, relative));
    nb::object inside = cat({base, kit::import("os").attr("sep")});
    if (!equals(target, base) && !starts_with(target, inside)) {
        nb::object msg = nb::str("Refused {} {!r}: it would lie outside {}").format(what, rest, base);
        kit::raise(PyExc_ValueError, msg);
    }
    return target;
}

nb::object conf_kind(const char *name) { return neighbour("wire_base", name); }

}  // namespace kvt::foliodesk
