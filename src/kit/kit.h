// The support kit every korvantacore module links: Python classes whose
// methods are C++ callables, enumerations, facades, exact-type argument
// checks, interpreter-level assertions, "exception being handled" plumbing,
// cached imports and loggers, and a function object that carries a __dict__.
//
// Keep this header light: it is included by every unit of every module.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#define KIT_API __attribute__((visibility("default")))

namespace kit {

namespace nb = nanobind;

// ---------------------------------------------------------------- module entry

// The kit is a library of its own: it must share the modules' nanobind state.
KIT_API void attach(nb::detail::nb_internals *internals);

// Runs after a module's body: its own functions and the members of its classes
// that are still bare nanobind functions become kit functions (see function()),
// so that inspect, help() and the stubs see every callable as Python code.
KIT_API void finish_module(nb::handle m);

}  // namespace kit

// Use in place of NB_MODULE in every deliverable's module.cpp. Like
// NB_MODULE, except that a failure while the module body runs propagates as
// the original exception (an import fails with the error that stopped it).
#define KIT_MODULE(name, variable)                                                    \
    static void kit_module_body_##name(::nanobind::module_ &);                        \
    static int kit_module_exec_##name(PyObject *m) {                                  \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);    \
        if (!::nanobind::detail::internals) return -1;                                \
        try {                                                                         \
            ::kit::attach(::nanobind::detail::internals);                             \
            ::nanobind::module_ mod = ::nanobind::borrow<::nanobind::module_>(m);     \
            kit_module_body_##name(mod);                                              \
            ::kit::finish_module(mod);                                                \
            return 0;                                                                 \
        } catch (::nanobind::python_error &e) {                                       \
            e.restore();                                                              \
        } catch (const std::exception &e) {                                           \
            PyErr_SetString(PyExc_ImportError, e.what());                             \
        }                                                                             \
        return -1;                                                                    \
    }                                                                                 \
    static PyObject *kit_module_def_##name = nullptr;                                 \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);              \
    extern "C" PyObject *PyInit_##name(void) {                                        \
        ::nanobind::detail::init_singletons();                                        \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;              \
        if (!kit_module_def_##name)                                                   \
            kit_module_def_##name = NB_CALL(module_new)(                              \
                #name, nullptr, (void *)kit_module_exec_##name, NB_ABI_MINOR_TAG);    \
        return kit_module_def_##name;                                                 \
    }                                                                                 \
    static void kit_module_body_##name(::nanobind::module_ &variable)

namespace kit {

// ---------------------------------------------------------------- names

// An interned, immortal Python string (kept for the life of the process).
KIT_API PyObject *intern(const char *s);

}  // namespace kit

// An interned attribute or key name, created once per call site.
#define KIT_NAME(s)                                                                   \
    (::nanobind::handle([]() noexcept -> PyObject * {                                 \
        static PyObject *p_ = ::kit::intern(s);                                       \
        return p_;                                                                    \
    }()))

namespace kit {

// ---------------------------------------------------------------- attributes

// Attribute access: use nb::getattr / nb::setattr with KIT_NAME names.

inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// `key in container` and `container[key]`, by the interpreter's rules (errors raised).
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}
inline nb::object item(nb::handle container, nb::handle key) {
    PyObject *v = PyObject_GetItem(container.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// isinstance(o, cls) and a == b, by the interpreter's rules (errors raised).
inline bool is_instance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}
inline bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Whether `h` is a text equal to the ASCII text `s` (false for any non-text).
inline bool text_is(nb::handle h, const char *s) {
    return PyUnicode_Check(h.ptr()) && PyUnicode_CompareWithASCIIString(h.ptr(), s) == 0;
}

// str(obj). Prefer this to nb::str(x) where x is an accessor (obj.attr("a"),
// obj[key]): nb::str(accessor) converts through nb::cast<nb::str>, which only
// borrows the object without calling str() on it.
inline nb::str str(nb::handle h) { return nb::str(h); }

// The line breaks of str.splitlines.
inline bool is_line_break(Py_UCS4 c) {
    switch (c) {
        case '\n':
        case '\r':
        case 0x0b:
        case 0x0c:
        case 0x1c:
        case 0x1d:
        case 0x1e:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// obj[start:stop] for a sequence (a str slice, for example).
inline nb::object slice(nb::handle obj, Py_ssize_t start, Py_ssize_t stop) {
    PyObject *r = PySequence_GetSlice(obj.ptr(), start, stop);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// a + b + ... for str objects, as one new str (TypeError for a non-str part).
KIT_API nb::object concat(std::initializer_list<nb::handle> parts);

// str(a) + str(b) + ... for parts of any type, as a log line joins values
// (None reads "None").
KIT_API nb::object concat_str(std::initializer_list<nb::handle> parts);

// Writes one received file part: creates the parent folders, writes `data`
// with `mode` ("wb" or "ab"), then sets access and modification times to
// `mtime` when it is greater than 0.
KIT_API void write_file_part(nb::handle local_path, nb::handle data, nb::handle mode, nb::handle mtime);

// Whether `path` lies inside `folder` (not the folder itself) once the links
// of both, as far as they exist, are resolved: a link already inside the
// folder that leads out of it carries the path out. Relative paths count from
// the working folder.
KIT_API bool path_inside(nb::handle path, nb::handle folder);

// One URL path segment: every character outside the unreserved set
// percent-encoded, so an identifier cannot add segments, a query or a
// fragment; "." and ".." are refused with a ValueError.
KIT_API nb::object path_segment(nb::handle value);

// The whole text of a file / the text written to a file (replacing it), through
// the built-in open() in text mode with the process's default encoding.
KIT_API nb::object read_text(nb::handle path);
KIT_API void write_text(nb::handle path, nb::handle text);

// Holds a Python lock (threading.Lock, RLock) for a scope: acquires it unless
// it is held already, releases it at the end of the scope and keeps an error
// in flight intact. A None lock is no lock.
class KIT_API HeldLock {
  public:
    explicit HeldLock(nb::handle lock, bool acquire = true);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

  private:
    nb::object lock_;
};

// obj.<method>(*args) / obj.close(), its own error dropped, an error in
// flight kept intact: for clean-up on the way out of a failure.
KIT_API void call_quietly(nb::handle obj, const char *method, std::initializer_list<nb::handle> args = {});
KIT_API void close_quietly(nb::handle obj);

// Writes `text` to a temporary file beside `path` (platform encoding), flushes it
// to disk, gives it `mode` and renames it over `path`: a failure or a crash
// part-way leaves `path` as it was.
KIT_API void replace_text_file(nb::handle path, nb::handle text, int mode);
// Writes `data` to the open file `f`, flushes it and syncs it to disk, then
// closes it (also when writing fails, the error passing on).
KIT_API void write_synced(nb::handle f, nb::handle data);

// Whether the logger `log` writes DEBUG lines (ask once, before building any).
KIT_API bool debug_on(nb::handle log);

// ---------------------------------------------------------------- imports, loggers

// The module object, imported once and cached; attribute lookups on it stay
// live, so tests may monkeypatch module attributes.
KIT_API nb::object import(const char *module);

// module.attr, looked up at each call (not cached).
inline nb::object import_attr(const char *module, const char *attr) {
    return import(module).attr(attr);
}

// `from module import name`: ImportError "cannot import name 'name' from
// 'module'" when the module has no such attribute.
KIT_API nb::object import_from(const char *module, const char *name);

// `from module import a, b, ...` executed in the namespace of module `m`.
KIT_API void from_import(nb::handle m, const char *module, std::initializer_list<const char *> names);

// A module's own namespace, read at each call, so that names bound in the
// module (imports, classes) can be replaced by tests as in a Python module.
class KIT_API Globals {
  public:
    void bind(nb::handle module);
    // NameError "name 'x' is not defined" when absent.
    nb::object operator()(nb::handle name) const;

  private:
    PyObject *dict_ = nullptr;
};

// The logging.Logger of trace_hub's Log member of that name ("CORE", ...).
KIT_API nb::object logger(const char *log_member);

// The region session's current region (`regions`, the module's binding of
// site_control's regions); ConnectionError "Could not connect to current
// region" when it answers None. Its own errors pass unchanged.
KIT_API nb::object current_region(nb::handle regions);

// ---------------------------------------------------------------- argument checks

// Raises TypeError: "argument 'param' must be <expected>, not <type name>".
[[noreturn]] KIT_API void raise_type(const char *param, const char *expected, nb::handle given,
                                     bool none_ok = false);
// The same for an exact type; when the given value's type derives from it, the
// error carries the note "<T> is a subclass of <E>, but exactly <E> is required".
[[noreturn]] KIT_API void raise_type(const char *param, PyTypeObject *expected, nb::handle given,
                                     bool none_ok = false);

// Exact types: a subclass is refused (a bool is not an int).
inline void require_exact(nb::handle h, PyTypeObject *type, const char *param, bool none_ok = false) {
    if (Py_TYPE(h.ptr()) == type || (none_ok && h.is_none())) return;
    raise_type(param, type, h, none_ok);
}
inline void require_str(nb::handle h, const char *param, bool none_ok = false) {
    require_exact(h, &PyUnicode_Type, param, none_ok);
}
inline void require_int(nb::handle h, const char *param, bool none_ok = false) {
    require_exact(h, &PyLong_Type, param, none_ok);
}
inline void require_float(nb::handle h, const char *param, bool none_ok = false) {
    require_exact(h, &PyFloat_Type, param, none_ok);
}
inline void require_bool(nb::handle h, const char *param, bool none_ok = false) {
    require_exact(h, &PyBool_Type, param, none_ok);
}
inline void require_list(nb::handle h, const char *param, bool none_ok = false) {
    require_exact(h, &PyList_Type, param, none_ok);
}
inline void require_dict(nb::handle h, const char *param, bool none_ok = false) {
    require_exact(h, &PyDict_Type, param, none_ok);
}
inline void require_tuple(nb::handle h, const char *param, bool none_ok = false) {
    require_exact(h, &PyTuple_Type, param, none_ok);
}
// Any other exact type.
inline void require_type(nb::handle h, nb::handle type, const char *param, bool none_ok = false) {
    require_exact(h, (PyTypeObject *)type.ptr(), param, none_ok);
}

// ---------------------------------------------------------------- assertions

// True unless the interpreter runs with -O.
KIT_API bool assertions_enabled();

// A consistency check of the interpreter's kind: a bare AssertionError
// (or one with a message), skipped under python -O.
inline void check(bool cond) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
}
KIT_API void check(bool cond, nb::handle message);

// ---------------------------------------------------------------- exceptions

// The exception in flight, as a Python exception object; call only inside a
// catch block. nb::python_error gives its own value (with traceback); nanobind
// builtin exceptions map to their Python type; other C++ exceptions become
// RuntimeError (std::invalid_argument/std::domain_error: ValueError,
// std::out_of_range: IndexError, std::bad_alloc: MemoryError).
KIT_API nb::object exception_in_flight();

// While alive, makes `exc` the exception being handled (what sys.exc_info(),
// traceback.format_exc() and logger.error(..., exc_info=True) see).
class KIT_API HandledException {
  public:
    explicit HandledException(nb::handle exc);
    ~HandledException();
    HandledException(const HandledException &) = delete;
    HandledException &operator=(const HandledException &) = delete;

  private:
    PyObject *saved_type_, *saved_value_, *saved_tb_;
};

// OPResult(msg=msg, exc_info=True, **kwargs) built with the exception in
// flight as the one being handled. Call only inside a catch block:
//     catch (...) { return kit::error_result("Could not ..."); }
KIT_API nb::object error_result(nb::handle msg = nb::none(), nb::handle kwargs = nb::handle());
KIT_API nb::object error_result(const char *msg, nb::handle kwargs = nb::handle());

// Raise a Python exception of `type` with `message` (std::string-free).
[[noreturn]] KIT_API void raise(PyObject *type, const char *message);
[[noreturn]] KIT_API void raise(PyObject *type, nb::handle message);

// ---------------------------------------------------------------- functions with a __dict__

// Wraps `fn` in a function object with a __dict__ (so __annotations__,
// __qualname__ and markers can be set) that binds like a Python function when
// found on a class (instance methods). Calls forward by vectorcall. Its
// __doc__ is the docstring given at binding; its __signature__ is computed on
// first use from the binding's argument names, kinds and defaults, with the
// declared types of __annotations__ (texts) over those of the C++ types.
KIT_API nb::object function(nb::handle fn, const char *name, const char *qualname = nullptr,
                            const char *module = nullptr);
KIT_API bool is_function(nb::handle obj);

// Marks a compiled function (or a class or static method's function) whose
// C++ returns an awaitable as a coroutine function, as `async def` marks a
// Python one: inspect and asyncio report it so, and its stub says `async def`.
KIT_API void mark_coroutine(nb::handle fn);

// Declared types of module function `name` of module `m`, as texts
// ({"param", "str"}, {"return", "OPResult"}).
KIT_API void types(nb::handle m, const char *name,
                   std::initializer_list<std::pair<const char *, const char *>> annotations);

// `fn` as such a function object whose __annotations__ hold the declared
// types as texts ({"param": "str", "return": "bool"}).
KIT_API nb::object annotated(nb::handle fn, const char *name,
                             std::initializer_list<std::pair<const char *, const char *>> annotations,
                             const char *qualname = nullptr, const char *module = nullptr);

// ---------------------------------------------------------------- classes

// Builds an ordinary Python class (calling its metaclass, with __prepare__)
// whose namespace holds C++ callables. Members are added in call order, which
// is also the order of an Enum's members.
class KIT_API ClassBuilder {
  public:
    // `scope` is the module (its __name__ becomes __module__).
    ClassBuilder(nb::handle scope, const char *name, std::initializer_list<nb::handle> bases = {},
                 nb::handle metaclass = nb::handle());

    // Instance method: `f` takes the instance as its first parameter; give
    // "self"_a first when naming arguments.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        return method(name, make(name, std::forward<F>(f), extra...));
    }
    // Instance method whose function object carries a __dict__.
    template <typename F, typename... Extra>
    ClassBuilder &def_function(const char *name, F &&f, const Extra &...extra) {
        return method_function(name, make(name, std::forward<F>(f), extra...));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        return static_method(name, make(name, std::forward<F>(f), extra...));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_class(const char *name, F &&f, const Extra &...extra) {
        return class_method(name, make(name, std::forward<F>(f), extra...));
    }
    template <typename G>
    ClassBuilder &def_prop_ro(const char *name, G &&getter, const char *doc = nullptr) {
        property(name, make(name, std::forward<G>(getter), nb::arg("self")), nb::handle());
        return doc ? this->doc(name, doc) : *this;
    }
    template <typename G, typename S>
    ClassBuilder &def_prop_rw(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        property(name, make(name, std::forward<G>(getter), nb::arg("self")),
                 make(name, std::forward<S>(setter), nb::arg("self"), nb::arg("value")));
        return doc ? this->doc(name, doc) : *this;
    }

    // Already-made callables.
    ClassBuilder &method(const char *name, nb::handle fn);
    ClassBuilder &method_function(const char *name, nb::handle fn);
    ClassBuilder &static_method(const char *name, nb::handle fn);
    ClassBuilder &class_method(const char *name, nb::handle fn);
    ClassBuilder &property(const char *name, nb::handle getter, nb::handle setter);

    // Plain class attribute (or an Enum member's value).
    ClassBuilder &attr(const char *name, nb::handle value);

    // The class's docstring / a member's docstring.
    ClassBuilder &doc(const char *text);
    ClassBuilder &doc(const char *member, const char *text);
    // Declared types of a member, as texts ({"param", "str"}, {"return", "OPResult"});
    // a property's "return" is its value's type.
    ClassBuilder &types(const char *member, std::initializer_list<std::pair<const char *, const char *>> annotations);
    // Declared types of the instances' fields (the class's __annotations__).
    ClassBuilder &fields(std::initializer_list<std::pair<const char *, const char *>> annotations);

    // Facade: the constructor takes no argument and always raises SystemError
    // "<cls> class cannot be instantiated. Please call methods directly, e.g. <cls>.some_method()".
    ClassBuilder &facade();
    // Facade whose constructor raises SystemError
    // "<cls> cannot be instantiated. Use its methods directly.".
    ClassBuilder &facade_use_methods();

    // Enumerations: the shared case-insensitive `from_value` classmethod.
    ClassBuilder &from_value();

    // Marks member `name` (whose C++ returns an awaitable) as a coroutine
    // function: see kit::mark_coroutine.
    ClassBuilder &mark_coroutine(const char *name);

    nb::handle namespace_() const { return ns_; }
    const char *name() const { return name_; }
    const char *module_name() const { return module_name_; }

    // Creates the class, binds it in the scope under its name, returns it.
    nb::object finish();

  private:
    template <typename F, typename... Extra>
    static nb::object make(const char *name, F &&f, const Extra &...extra) {
        return nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    }
    void put(const char *name, nb::handle value);
    nb::object member(const char *name) const;

    nb::object scope_, meta_, bases_, ns_;
    const char *name_;
    const char *module_name_;
};

// Enumerations' shared lookup: `value.value` if it has one (else `value`),
// str() and upper-cased, against each member's str(value).upper(), in order.
// No match: ValueError "<str(value)> is not a valid <str(cls)>".
KIT_API nb::object enum_from_value(nb::handle cls, nb::handle value);

// Members of an Enum class in declaration order.
KIT_API nb::list enum_members(nb::handle cls);

}  // namespace kit

namespace kit {

// ---------------------------------------------------------------- bytes

// Whether the n bytes at p are all ASCII (read eight at a time).
KIT_API bool all_ascii(const void *p, size_t n);

// ---------------------------------------------------------------- entry checks

// The entry check of operations whose parameters are annotated with one
// built-in type: TypeError "Argument 'param' has incorrect type (expected E,
// got G)", a subclass of E included.
[[noreturn]] KIT_API void raise_arg_type(const char *param, PyTypeObject *expected, nb::handle given);
inline void check_arg(nb::handle h, PyTypeObject *type, const char *param, bool none_ok = false) {
    if (Py_TYPE(h.ptr()) == type || (none_ok && h.is_none())) return;
    raise_arg_type(param, type, h);
}

}  // namespace kit
