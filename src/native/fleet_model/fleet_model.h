// Cloud model and catalogue: one define_* per class group, called in loading
// order by module.cpp, and the helpers the units share.
#pragma once

#include "kit/kit.h"

#include <initializer_list>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::fleet_model {

void define_imports(nb::module_ &m);
void define_regions(nb::module_ &m);
void define_instance_family(nb::module_ &m);
void define_instance_type_def(nb::module_ &m);
void define_static_init(nb::module_ &m);
void define_instance_list(nb::module_ &m);
void define_instance_config(nb::module_ &m);
void define_node_state(nb::module_ &m);
void define_additional_params(nb::module_ &m);
void define_nodes(nb::module_ &m);
void define_instance_template(nb::module_ &m);
void define_connections(nb::module_ &m);

// ---------------------------------------------------------------- shared helpers

inline nb::object attr(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }

// a == b, as the interpreter compares.
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// item in container (a key of a mapping, an element of a sequence).
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Remembers the module namespace; the first thing the module body does.

// A name of the module namespace, looked up at call time as a function of the
// module would (tests may replace names there).
extern kit::Globals global;

// d[key] of an exact dict; KeyError(key) when absent.
nb::object dict_item(nb::handle d, nb::handle key);

// A result declared as text: refuses any other value (or None unless allowed).
nb::object str_result(nb::handle value, const char *what, bool none_ok = false);

using kit::concat;

// The first of `items` whose cloud matches `cloud` (compared upper-cased) and
// whose `name_attr` matches `name` (compared lower-cased); SystemError
// "Could not find <cloud> <name>" when none does.
nb::object find_by_cloud_and_name(nb::handle items, nb::handle cloud, nb::handle name, nb::handle name_attr);

// MD5 of the UTF-8 bytes of `text`, as 32 lowercase hex digits.
nb::object md5_hex(nb::handle text);

// The canonical uuid text of 32 hex digits, taken as they are.
nb::object uuid_text(nb::handle hex);

// Sets __annotations__ (declared types as text) on a function object.
using Annotations = std::initializer_list<std::pair<const char *, const char *>>;
void annotate(nb::handle fn, Annotations annotations);

// A method function with annotations, for ClassBuilder::attr/static_method/class_method.
template <typename F, typename... Extra>
nb::object annotated(kit::ClassBuilder &c, const char *name, Annotations annotations, F &&f, const Extra &...extra) {
    nb::object qualname = nb::str("{}.{}").format(c.name(), name);
    nb::object fn = kit::function(nb::cpp_function(std::forward<F>(f), nb::name(name), extra...), name,
                                  PyUnicode_AsUTF8(qualname.ptr()), c.module_name());
    annotate(fn, annotations);
    return fn;
}

// The catalogue rows, families taken by name from `family_cls`.
nb::list catalogue_rows(nb::handle family_cls);

// The node statistics readers of CloudNode, with its short description at
// its place among them.
void add_node_stats(kit::ClassBuilder &c, nb::object (*short_desc)(nb::handle));

// NodeState members by name, kept when the enumeration is created.
struct States {
    PyObject *UNKNOWN, *PENDING, *STARTING, *RUNNING, *STOPPING, *SHUTTING_DOWN, *STOPPED, *TERMINATED,
        *CAPACITY_NOT_AVAILABLE, *FAILED;
};
extern States g_states;

}  // namespace kvt::fleet_model

// A module global by its (interned) name.
#define FM_GLOBAL(s) ::kvt::fleet_model::global(KIT_NAME(s))
