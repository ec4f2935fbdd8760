#include "kit/kit.h"

#include <structmember.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kit {

void attach(nb::detail::nb_internals *internals) {
    if (nb::detail::internals) return;
    nb::detail::init_singletons();
    nb::detail::internals = internals;
}

PyObject *intern(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) throw nb::python_error();
    return p;  // owned forever
}

nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!r) throw nb::python_error();
        out = nb::steal(r);
    }
    return out;
}

nb::object concat_str(std::initializer_list<nb::handle> parts) {
    PyObject *list = PyList_New(0);  // nb::list() would hold null when this fails
    if (!list) throw nb::python_error();
    nb::list texts = nb::steal<nb::list>(list);
    for (nb::handle p : parts) texts.append(nb::str(p));
    PyObject *r = PyUnicode_Join(nb::str("").ptr(), texts.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void write_file_part(nb::handle local_path, nb::handle data, nb::handle mode, nb::handle mtime) {
    nb::object os = import("os");
    nb::object path = os.attr("path");
    nb::object folder = path.attr("dirname")(local_path);
    if (truthy(folder) && !truthy(path.attr("exists")(folder))) os.attr("makedirs")(folder);
    nb::object file = import("builtins").attr("open")(local_path, mode);
    try {
        file.attr("write")(data);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    nb::object zero = nb::int_(0);
    int later = PyObject_RichCompareBool(mtime.ptr(), zero.ptr(), Py_GT);
    if (later < 0) throw nb::python_error();
    if (later) os.attr("utime")(local_path, nb::make_tuple(mtime, mtime));
}

bool path_inside(nb::handle path, nb::handle folder) {
    nb::object os_path = import("os.path");
    nb::object root = os_path.attr("realpath")(folder);
    nb::object target = os_path.attr("realpath")(path);
    nb::object sep = import("os").attr("sep");
    nb::object prefix = truthy(root.attr("endswith")(sep)) ? root : nb::object(root + sep);
    return truthy(target.attr("startswith")(prefix));
}

nb::object path_segment(nb::handle value) {
    // "." and ".." would be read as dot segments and move the address up a
    // level; requests sends "%2E" as "." again, so no spelling of them is safe.
    if (nb::borrow(value).equal(nb::str(".")) || nb::borrow(value).equal(nb::str("..")))
        raise(PyExc_ValueError, nb::str("Invalid identifier: '{}'").format(value));
    return import("urllib.parse").attr("quote")(value, nb::arg("safe") = "");
}

// ---------------------------------------------------------------- imports, loggers

// sys.modules[module], imported first when absent. This goes to the import
// machinery itself rather than through the calling frame's __import__, so
// that native code called from a namespace without built-ins (an evaluated
// formula) can import as well.
static nb::object import_module(const char *module) {
    nb::object name = nb::steal(PyUnicode_FromString(module));
    if (!name.is_valid()) throw nb::python_error();
    PyObject *m = PyImport_GetModule(name.ptr());
    if (m == Py_None) Py_CLEAR(m);  // a blocked module: the import machinery reports it
    if (!m && !PyErr_Occurred()) {
        PyObject *top = PyImport_ImportModuleLevelObject(name.ptr(), nullptr, nullptr, nullptr, 0);
        if (!top) throw nb::python_error();
        Py_DECREF(top);
        m = PyImport_GetModule(name.ptr());
        if (!m && !PyErr_Occurred()) PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", module);
    }
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object read_text(nb::handle path) {
    nb::object f = import("builtins").attr("open")(path, "r");
    nb::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

void write_text(nb::handle path, nb::handle text) {
    nb::object f = import("builtins").attr("open")(path, "w");
    try {
        f.attr("write")(text);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

void call_quietly(nb::handle obj, const char *method, std::initializer_list<nb::handle> args) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *name = PyUnicode_FromString(method);
    PyObject *r = nullptr;
    if (name) {
        std::vector<PyObject *> call{obj.ptr()};
        for (nb::handle a : args) call.push_back(a.ptr());
        r = PyObject_VectorcallMethod(name, call.data(), call.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_DECREF(name);
    }
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

void close_quietly(nb::handle obj) { call_quietly(obj, "close"); }

HeldLock::HeldLock(nb::handle lock, bool acquire) : lock_(nb::borrow(lock)) {
    if (acquire && !lock_.is_none()) lock_.attr("acquire")();
}

HeldLock::~HeldLock() {
    if (!lock_.is_none()) call_quietly(lock_, "release");
}

nb::object import(const char *module) {
    static std::unordered_map<std::string, PyObject *> cache;
    auto it = cache.find(module);
    if (it != cache.end()) return nb::borrow(it->second);
    nb::object m = import_module(module);
    cache.emplace(module, m.inc_ref().ptr());
    return m;
}

nb::object import_from(const char *module, const char *name) {
    nb::object mod = import_module(module);
    PyObject *obj = PyObject_GetAttrString(mod.ptr(), name);
    if (obj) return nb::steal(obj);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw nb::python_error();
}

void from_import(nb::handle m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) nb::setattr(m, name, import_from(module, name));
}

void Globals::bind(nb::handle module) {
    PyObject *d = PyModule_GetDict(module.ptr());
    Py_INCREF(d);
    Py_XDECREF(dict_);
    dict_ = d;
}

nb::object Globals::operator()(nb::handle name) const {
    PyObject *v = PyDict_GetItemWithError(dict_, name.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object logger(const char *log_member) {
    static std::unordered_map<std::string, PyObject *> cache;
    auto it = cache.find(log_member);
    if (it != cache.end()) return nb::borrow(it->second);
    nb::object th = import("korvantacore.trace_hub");
    nb::object lg = th.attr("get_logger")(th.attr("Log").attr(log_member));
    cache.emplace(log_member, lg.inc_ref().ptr());
    return lg;
}

nb::object current_region(nb::handle regions) {
    nb::object region = regions.attr("current_region")();
    if (region.is_none()) raise(PyExc_ConnectionError, "Could not connect to current region");
    return region;
}

// ---------------------------------------------------------------- argument checks

void raise_type(const char *param, const char *expected, nb::handle given, bool none_ok) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s%s, not %s", param, expected,
                 none_ok ? " or None" : "", Py_TYPE(given.ptr())->tp_name);
    throw nb::python_error();
}

void raise_type(const char *param, PyTypeObject *expected, nb::handle given, bool none_ok) {
    const char *given_name = Py_TYPE(given.ptr())->tp_name;
    nb::object text = nb::steal(PyUnicode_FromFormat("argument '%s' must be %s%s, not %s", param, expected->tp_name,
                                                     none_ok ? " or None" : "", given_name));
    if (!text.is_valid()) throw nb::python_error();
    nb::object exc = nb::handle(PyExc_TypeError)(text);
    // add_note exists from Python 3.11 on; older interpreters get the message alone.
    if (PyObject_TypeCheck(given.ptr(), expected) && nb::hasattr(exc, "add_note")) {
        nb::object note = nb::steal(PyUnicode_FromFormat("%s is a subclass of %s, but exactly %s is required",
                                                         given_name, expected->tp_name, expected->tp_name));
        if (!note.is_valid()) throw nb::python_error();
        exc.attr("add_note")(note);
    }
    PyErr_SetObject(PyExc_TypeError, exc.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- assertions

bool assertions_enabled() {
    static int enabled = [] {
        nb::object flags = import("sys").attr("flags");
        return nb::cast<int>(flags.attr("optimize")) == 0 ? 1 : 0;
    }();
    return enabled != 0;
}

void check(bool cond, nb::handle message) {
    if (!cond && assertions_enabled()) {
        PyErr_SetObject(PyExc_AssertionError, message.ptr());
        throw nb::python_error();
    }
}

// ---------------------------------------------------------------- exceptions

static nb::object make_exception(PyObject *type, const char *what) {
    PyObject *e = PyObject_CallFunction(type, "s", what);
    if (!e) throw nb::python_error();
    return nb::steal(e);
}

static PyObject *builtin_type(nb::exception_type t) {
    switch (t) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

nb::object exception_in_flight() {
    try {
        throw;
    } catch (nb::python_error &e) {
        return nb::borrow(e.value());
    } catch (nb::builtin_exception &e) {
        return make_exception(builtin_type(e.type()), e.what());
    } catch (std::bad_alloc &e) {
        return make_exception(PyExc_MemoryError, e.what());
    } catch (std::invalid_argument &e) {
        return make_exception(PyExc_ValueError, e.what());
    } catch (std::domain_error &e) {
        return make_exception(PyExc_ValueError, e.what());
    } catch (std::out_of_range &e) {
        return make_exception(PyExc_IndexError, e.what());
    } catch (std::exception &e) {
        return make_exception(PyExc_RuntimeError, e.what());
    } catch (...) {
        return make_exception(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void write_synced(nb::handle f, nb::handle data) {
    try {
        f.attr("write")(data);
        f.attr("flush")();
        import("os").attr("fsync")(f.attr("fileno")());
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

bool debug_on(nb::handle log) {
    static nb::handle level = nb::int_(10).release();
    return truthy(log.attr(KIT_NAME("isEnabledFor"))(level));
}

void replace_text_file(nb::handle path, nb::handle text, int mode) {
    nb::object os = import("os");
    nb::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    nb::object name = os.attr("path").attr("basename")(path);
    nb::tuple made = nb::borrow<nb::tuple>(import("tempfile").attr("mkstemp")(
        nb::arg("dir") = folder, nb::arg("prefix") = concat_str({nb::str("."), name, nb::str(".")}),
        nb::arg("suffix") = ".tmp"));
    nb::object tmp = made[1];
    try {
        write_synced(os.attr("fdopen")(made[0], "w"), text);
        os.attr("chmod")(tmp, mode);
        os.attr("replace")(tmp, path);
    } catch (...) {
        call_quietly(os, "unlink", {tmp});
        throw;
    }
}

HandledException::HandledException(nb::handle exc) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
    PyObject *value = exc.ptr();
    PyObject *tb = PyException_GetTraceback(value);  // new ref or NULL
    Py_INCREF(Py_TYPE(value));
    Py_INCREF(value);
    PyErr_SetExcInfo((PyObject *)Py_TYPE(value), value, tb);  // steals all three
}

HandledException::~HandledException() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }

nb::object error_result(nb::handle msg, nb::handle kwargs) {
    nb::object exc = exception_in_flight();
    HandledException handled(exc);
    nb::object cls = import("korvantacore.base_terms").attr("OPResult");
    nb::dict kw;
    if (kwargs.is_valid() && !kwargs.is_none()) kw.update(kwargs);
    kw["msg"] = msg;
    kw["exc_info"] = true;
    return cls(**kw);
}

nb::object error_result(const char *msg, nb::handle kwargs) { return error_result(nb::str(msg), kwargs); }

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- functions with a __dict__

namespace {

struct KitFunction {
    PyObject_HEAD
    PyObject *fn;
    PyObject *dict;
    PyObject *weakrefs;
    vectorcallfunc vectorcall;
    vectorcallfunc fn_vectorcall;  // fn's own entry point, looked up once
};

PyObject *kitfn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    KitFunction *f = (KitFunction *)self;
    if (f->fn_vectorcall) return f->fn_vectorcall(f->fn, args, nargsf, kwnames);
    return PyObject_Vectorcall(f->fn, args, nargsf, kwnames);
}

PyObject *kitfn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int kitfn_traverse(PyObject *self, visitproc visit, void *arg) {
    KitFunction *f = (KitFunction *)self;
    Py_VISIT(f->fn);
    Py_VISIT(f->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int kitfn_clear(PyObject *self) {
    KitFunction *f = (KitFunction *)self;
    Py_CLEAR(f->fn);
    Py_CLEAR(f->dict);
    return 0;
}

void kitfn_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (((KitFunction *)self)->weakrefs) PyObject_ClearWeakRefs(self);
    kitfn_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *kitfn_repr(PyObject *self) {
    PyObject *qn = PyObject_GetAttrString(self, "__qualname__");
    if (!qn) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    PyObject *r = PyUnicode_FromFormat("<function %U at %p>", qn, self);
    Py_DECREF(qn);
    return r;
}

PyMemberDef kitfn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(KitFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(KitFunction, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(KitFunction, vectorcall), READONLY, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(KitFunction, fn), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyObject *kitfn_dict(PyObject *self) {
    PyObject *d = PyObject_GenericGetDict(self, nullptr);  // creates it when absent
    if (d) Py_DECREF(d);  // borrowed: the function holds it
    return d;
}

// The signature is made once, on first use, by korvantacore._callables, and
// kept in the __dict__ where a binding may also have set one of its own.
PyObject *kitfn_get_signature(PyObject *self, void *) {
    PyObject *d = kitfn_dict(self);
    if (!d) return nullptr;
    PyObject *sig = PyDict_GetItemWithError(d, KIT_NAME("__signature__").ptr());
    if (sig) return Py_NewRef(sig);
    if (PyErr_Occurred()) return nullptr;
    try {
        nb::object made = import_attr("korvantacore._callables", "signature_of")(nb::handle(self));
        if (PyDict_SetItem(d, KIT_NAME("__signature__").ptr(), made.ptr()) != 0) return nullptr;
        return made.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

int kitfn_set_signature(PyObject *self, PyObject *value, void *) {
    PyObject *d = kitfn_dict(self);
    if (!d) return -1;
    if (value) return PyDict_SetItem(d, KIT_NAME("__signature__").ptr(), value);
    if (PyDict_DelItem(d, KIT_NAME("__signature__").ptr()) != 0 && PyErr_ExceptionMatches(PyExc_KeyError))
        PyErr_Clear();
    return PyErr_Occurred() ? -1 : 0;
}

PyGetSetDef kitfn_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                              {"__signature__", kitfn_get_signature, kitfn_set_signature, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot kitfn_slots[] = {{Py_tp_traverse, (void *)kitfn_traverse},
                             {Py_tp_clear, (void *)kitfn_clear},
                             {Py_tp_dealloc, (void *)kitfn_dealloc},
                             {Py_tp_repr, (void *)kitfn_repr},
                             {Py_tp_call, (void *)PyVectorcall_Call},
                             {Py_tp_descr_get, (void *)kitfn_descr_get},
                             {Py_tp_members, (void *)kitfn_members},
                             {Py_tp_getset, (void *)kitfn_getset},
                             {0, nullptr}};

PyType_Spec kitfn_spec = {"korvantacore.function", sizeof(KitFunction), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                              Py_TPFLAGS_METHOD_DESCRIPTOR,
                          kitfn_slots};

PyTypeObject *kitfn_type() {
    static PyTypeObject *tp = [] {
        PyObject *t = PyType_FromSpec(&kitfn_spec);
        if (!t) throw nb::python_error();
        return (PyTypeObject *)t;
    }();
    return tp;
}

}  // namespace

// The type of nanobind's function objects, taken from one made for the purpose.
static PyTypeObject *nb_func_type() {
    static PyTypeObject *tp = Py_TYPE(nb::cpp_function([] {}).ptr());
    return tp;
}

static bool is_nb_func(nb::handle h) { return Py_TYPE(h.ptr()) == nb_func_type(); }

// The docstring given at binding (nanobind's own __doc__ adds the signature lines).
static nb::object binding_doc(nb::handle fn) {
    if (!is_nb_func(fn)) return nb::getattr(fn, KIT_NAME("__doc__"), nb::none());
    for (nb::handle overload : nb::getattr(fn, KIT_NAME("__nb_signature__")))
        if (!nb::borrow(overload[1]).is_none()) return nb::borrow(overload[1]);
    return nb::none();
}

nb::object function(nb::handle fn, const char *name, const char *qualname, const char *module) {
    PyTypeObject *tp = kitfn_type();
    KitFunction *f = PyObject_GC_New(KitFunction, tp);
    if (!f) throw nb::python_error();
    f->fn = Py_NewRef(fn.ptr());
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->vectorcall = kitfn_vectorcall;
    f->fn_vectorcall = PyVectorcall_Function(fn.ptr());
    PyObject_GC_Track((PyObject *)f);
    nb::object obj = nb::steal((PyObject *)f);
    nb::setattr(obj, KIT_NAME("__name__"), nb::str(name));
    nb::setattr(obj, KIT_NAME("__qualname__"), nb::str(qualname ? qualname : name));
    if (module) setattr(obj, KIT_NAME("__module__"), nb::str(module));
    nb::setattr(obj, KIT_NAME("__doc__"), binding_doc(fn));
    return obj;
}

bool is_function(nb::handle obj) { return Py_TYPE(obj.ptr()) == kitfn_type(); }

namespace {

// A property whose getter is a kit function over a nanobind function. Reads
// call the nanobind function straight away, as a property around the bare
// function did: the hop through the kit function would otherwise cost a few
// nanoseconds on the cheapest call there is. Everything else is property's.
struct FastGetter {
    PyObject *fget;  // the kit function, as the property holds it (borrowed)
    PyObject *fn;    // the nanobind function it wraps (borrowed: fget holds it)
    vectorcallfunc call;
};

Py_ssize_t g_getter_at = 0;  // where FastGetter lies in the object
Py_ssize_t g_fget_at = 0;    // where property keeps its getter

Py_ssize_t property_member(const char *name) {
    for (PyMemberDef *m = PyProperty_Type.tp_members; m && m->name; ++m)
        if (std::strcmp(m->name, name) == 0) return m->offset;
    raise(PyExc_SystemError, "property has no member");
}

PyObject *fast_property_get(PyObject *self, PyObject *obj, PyObject *type) {
    if (obj && obj != Py_None) {
        FastGetter *g = (FastGetter *)((char *)self + g_getter_at);
        // A property may be initialised again with another getter.
        if (g->call && *(PyObject **)((char *)self + g_fget_at) == g->fget) return g->call(g->fn, &obj, 1, nullptr);
    }
    return PyProperty_Type.tp_descr_get(self, obj, type);
}

PyTypeObject *fast_property_type() {
    static PyTypeObject *tp = [] {
        g_fget_at = property_member("fget");
        g_getter_at = PyProperty_Type.tp_basicsize;
        // property.__init__ of a subclass stores the docstring through __doc__.
        static PyMemberDef members[] = {{"__doc__", T_OBJECT, property_member("__doc__"), 0, nullptr},
                                        {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, (void *)fast_property_get}, {Py_tp_members, members}, {0, nullptr}};
        static PyType_Spec spec = {"korvantacore.property", 0, 0, Py_TPFLAGS_DEFAULT, slots};
        spec.basicsize = (int)(PyProperty_Type.tp_basicsize + sizeof(FastGetter));
        nb::object bases = nb::make_tuple(nb::handle((PyObject *)&PyProperty_Type));
        PyObject *t = PyType_FromSpecWithBases(&spec, bases.ptr());
        if (!t) throw nb::python_error();
        return (PyTypeObject *)t;
    }();
    return tp;
}

}  // namespace

// property(get, set, None, doc), reading through the getter's nanobind function
// when the getter is a kit function over one.
static nb::object make_property(nb::handle get, nb::handle set, nb::handle del, nb::handle doc) {
    bool fast = is_function(get) && is_nb_func(nb::handle(((KitFunction *)get.ptr())->fn));
    nb::handle type(fast ? (PyObject *)fast_property_type() : (PyObject *)&PyProperty_Type);
    nb::object prop = type(get, set, del, doc);
    if (fast) {
        KitFunction *f = (KitFunction *)get.ptr();
        FastGetter *g = (FastGetter *)((char *)prop.ptr() + g_getter_at);
        *g = {get.ptr(), f->fn, f->fn_vectorcall};
    }
    return prop;
}

namespace {

std::string utf8(nb::handle text) {
    const char *s = PyUnicode_AsUTF8(text.ptr());
    if (!s) throw nb::python_error();
    return s;
}

void merge_annotations(nb::handle fn, std::initializer_list<std::pair<const char *, const char *>> annotations) {
    nb::object d = nb::getattr(fn, KIT_NAME("__annotations__"), nb::none());
    if (d.is_none()) {
        d = nb::dict();
        nb::setattr(fn, KIT_NAME("__annotations__"), d);
    }
    for (const auto &[param, type] : annotations) d[param] = nb::str(type);
    // A signature made before the declaration is made again with it.
    if (PyDict_DelItem(nb::getattr(fn, KIT_NAME("__dict__")).ptr(), KIT_NAME("__signature__").ptr()) != 0)
        PyErr_Clear();
}

// A bare nanobind function as the kit function named `name` of `owner`
// ("Class" or ""), in module `module`; anything else unchanged.
nb::object as_function(nb::handle fn, const char *name, const char *owner, const char *module) {
    if (!fn.is_valid() || fn.is_none() || !is_nb_func(fn)) return nb::borrow(fn);
    std::string qn = *owner ? std::string(owner) + "." + name : std::string(name);
    return function(fn, name, qn.c_str(), module);
}

// A class member (as found in the class namespace) with its bare nanobind
// functions made kit functions; nullptr when there is none to change.
nb::object member_as_functions(nb::handle value, const char *name, const char *owner, const char *module) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (t == &PyInstanceMethod_Type) {
        nb::handle fn(PyInstanceMethod_GET_FUNCTION(value.ptr()));
        if (is_nb_func(fn)) return as_function(fn, name, owner, module);
    } else if (t == &PyStaticMethod_Type || t == &PyClassMethod_Type) {
        nb::object fn = nb::getattr(value, KIT_NAME("__func__"));
        if (is_nb_func(fn)) {
            PyObject *m = (t == &PyStaticMethod_Type ? PyStaticMethod_New : PyClassMethod_New)(
                as_function(fn, name, owner, module).ptr());
            if (!m) throw nb::python_error();
            return nb::steal(m);
        }
    } else if (t == &PyProperty_Type) {
        nb::object get = nb::getattr(value, "fget"), set = nb::getattr(value, "fset"),
                   del = nb::getattr(value, "fdel"), doc = nb::getattr(value, KIT_NAME("__doc__"));
        if (is_nb_func(get) || is_nb_func(set)) {
            nb::object g = as_function(get, name, owner, module);
            if (doc.is_none() && !g.is_none()) doc = nb::getattr(g, KIT_NAME("__doc__"), nb::none());
            return make_property(g, as_function(set, name, owner, module), del, doc);
        }
    }
    return nb::object();
}

// The kit functions behind a member: a function itself, a static or class
// method's function, a property's accessors.
std::pair<nb::object, nb::object> member_functions(nb::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (t == &PyStaticMethod_Type || t == &PyClassMethod_Type) return {nb::getattr(value, KIT_NAME("__func__")), {}};
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type))
        return {nb::getattr(value, "fget"), nb::getattr(value, "fset")};
    return {nb::borrow(value), {}};
}

}  // namespace

void finish_module(nb::handle m) {
    nb::object modname = nb::getattr(m, KIT_NAME("__name__"));
    std::string module = utf8(modname);
    nb::dict names = nb::borrow<nb::dict>(nb::getattr(m, KIT_NAME("__dict__")));
    nb::dict snapshot = nb::steal<nb::dict>(PyDict_Copy(names.ptr()));
    for (auto [key, value] : snapshot) {
        if (is_nb_func(value)) {
            nb::object own = nb::getattr(value, KIT_NAME("__module__"), nb::none());
            std::string home = PyUnicode_Check(own.ptr()) ? utf8(own) : module;
            std::string name = utf8(key);
            names[key] = as_function(value, name.c_str(), "", home.c_str());
            continue;
        }
        if (!PyType_Check(value.ptr())) continue;
        nb::object cls_module = nb::getattr(value, KIT_NAME("__module__"), nb::none());
        if (!cls_module.equal(modname)) continue;
        std::string owner = utf8(nb::getattr(value, KIT_NAME("__qualname__")));
        nb::dict members = nb::steal<nb::dict>(PyDict_Copy(((PyTypeObject *)value.ptr())->tp_dict));
        for (auto [mk, mv] : members) {
            if (!PyUnicode_Check(mk.ptr())) continue;
            std::string name = utf8(mk);
            nb::object changed = member_as_functions(mv, name.c_str(), owner.c_str(), module.c_str());
            if (changed.is_valid() && PyObject_SetAttr(value.ptr(), mk.ptr(), changed.ptr()) != 0)
                throw nb::python_error();
        }
    }
}

void types(nb::handle m, const char *name, std::initializer_list<std::pair<const char *, const char *>> annotations) {
    nb::object fn = nb::getattr(m, name);
    if (!is_function(fn)) {
        std::string module = utf8(nb::getattr(m, KIT_NAME("__name__")));
        fn = as_function(fn, name, "", module.c_str());
        nb::setattr(m, name, fn);
    }
    merge_annotations(fn, annotations);
}

// ---------------------------------------------------------------- classes

ClassBuilder::ClassBuilder(nb::handle scope, const char *name, std::initializer_list<nb::handle> bases,
                           nb::handle metaclass)
    : scope_(nb::borrow(scope)), name_(name) {
    nb::list b;
    for (nb::handle h : bases) b.append(h);
    bases_ = nb::tuple(b);
    if (metaclass.is_valid())
        meta_ = nb::borrow(metaclass);
    else {
        // The most derived metaclass of the bases, as a class statement picks it.
        PyTypeObject *winner = &PyType_Type;
        for (nb::handle b : bases_) {
            PyTypeObject *t = Py_TYPE(b.ptr());
            if (PyType_IsSubtype(winner, t)) continue;
            if (PyType_IsSubtype(t, winner)) {
                winner = t;
                continue;
            }
            raise(PyExc_TypeError, "metaclass conflict: the metaclass of a derived class must be a "
                                   "(non-strict) subclass of the metaclasses of all its bases");
        }
        meta_ = nb::borrow((PyObject *)winner);
    }
    ns_ = meta_.attr("__prepare__")(name, bases_);
    nb::object modname = scope_.attr("__name__");
    module_name_ = PyUnicode_AsUTF8(modname.ptr());
    put("__module__", modname);
    put("__qualname__", nb::str(name));
}

nb::object annotated(nb::handle fn, const char *name,
                     std::initializer_list<std::pair<const char *, const char *>> annotations, const char *qualname,
                     const char *module) {
    nb::object f = function(fn, name, qualname, module);
    nb::dict d;
    for (const auto &[param, type] : annotations) d[param] = nb::str(type);
    nb::setattr(f, KIT_NAME("__annotations__"), d);
    return f;
}

void ClassBuilder::put(const char *name, nb::handle value) {
    if (PyObject_SetItem(ns_.ptr(), nb::str(name).ptr(), value.ptr()) != 0) throw nb::python_error();
}

ClassBuilder &ClassBuilder::method(const char *name, nb::handle fn) {
    if (is_nb_func(fn)) return method_function(name, fn);
    PyObject *m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw nb::python_error();
    put(name, nb::steal(m));
    return *this;
}

ClassBuilder &ClassBuilder::method_function(const char *name, nb::handle fn) {
    std::string qn = std::string(name_) + "." + name;
    put(name, is_function(fn) ? nb::borrow(fn) : function(fn, name, qn.c_str(), module_name_));
    return *this;
}

ClassBuilder &ClassBuilder::static_method(const char *name, nb::handle fn) {
    PyObject *m = PyStaticMethod_New(as_function(fn, name, name_, module_name_).ptr());
    if (!m) throw nb::python_error();
    put(name, nb::steal(m));
    return *this;
}

ClassBuilder &ClassBuilder::class_method(const char *name, nb::handle fn) {
    PyObject *m = PyClassMethod_New(as_function(fn, name, name_, module_name_).ptr());
    if (!m) throw nb::python_error();
    put(name, nb::steal(m));
    return *this;
}

ClassBuilder &ClassBuilder::property(const char *name, nb::handle getter, nb::handle setter) {
    nb::object get = as_function(getter, name, name_, module_name_);
    nb::object set = setter.is_valid() ? as_function(setter, name, name_, module_name_) : nb::none();
    put(name, make_property(get, set, nb::none(), nb::getattr(get, KIT_NAME("__doc__"), nb::none())));
    return *this;
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    put("__doc__", nb::str(text));
    return *this;
}

nb::object ClassBuilder::member(const char *name) const {
    PyObject *v = PyObject_GetItem(ns_.ptr(), nb::str(name).ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

ClassBuilder &ClassBuilder::doc(const char *name, const char *text) {
    nb::object value = member(name);
    auto [fn, setter] = member_functions(value);
    if (is_function(fn)) nb::setattr(fn, KIT_NAME("__doc__"), nb::str(text));
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) nb::setattr(value, KIT_NAME("__doc__"), nb::str(text));
    return *this;
}

ClassBuilder &ClassBuilder::types(const char *name,
                                  std::initializer_list<std::pair<const char *, const char *>> annotations) {
    auto [fn, setter] = member_functions(member(name));
    if (!is_function(fn)) raise(PyExc_TypeError, nb::str("{}.{} is not a C++ member").format(name_, name));
    merge_annotations(fn, annotations);
    if (setter.is_valid() && is_function(setter))
        for (const auto &[param, type] : annotations)
            if (std::strcmp(param, "return") == 0) merge_annotations(setter, {{"value", type}, {"return", "None"}});
    return *this;
}

ClassBuilder &ClassBuilder::fields(std::initializer_list<std::pair<const char *, const char *>> annotations) {
    nb::object d;
    if (PyObject *v = PyObject_GetItem(ns_.ptr(), KIT_NAME("__annotations__").ptr()))
        d = nb::steal(v);
    else {
        PyErr_Clear();
        d = nb::dict();
        put("__annotations__", d);
    }
    for (const auto &[field, type] : annotations) d[field] = nb::str(type);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    put(name, value);
    return *this;
}

ClassBuilder &ClassBuilder::facade() {
    return def(
        "__init__",
        [](nb::handle self) {
            nb::object cls_name = nb::borrow((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
            PyErr_Format(PyExc_SystemError,
                         "%U class cannot be instantiated. Please call methods directly, e.g. %U.some_method()",
                         cls_name.ptr(), cls_name.ptr());
            throw nb::python_error();
        },
        nb::arg("self"));
}

ClassBuilder &ClassBuilder::facade_use_methods() {
    return def(
        "__init__",
        [](nb::handle self) {
            nb::object cls_name = nb::borrow((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
            PyErr_Format(PyExc_SystemError, "%U cannot be instantiated. Use its methods directly.", cls_name.ptr());
            throw nb::python_error();
        },
        nb::arg("self"));
}

nb::object enum_from_value(nb::handle cls, nb::handle value) {
    nb::object key;
    if (PyObject *v = PyObject_GetAttr(value.ptr(), KIT_NAME("value").ptr())) {
        key = nb::steal(v);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        key = nb::borrow(value);
    } else {
        throw nb::python_error();
    }
    nb::object wanted = nb::str(key).attr("upper")();
    nb::object iter = nb::steal(PyObject_GetIter(cls.ptr()));
    if (!iter.is_valid()) throw nb::python_error();
    while (PyObject *m = PyIter_Next(iter.ptr())) {
        nb::object member = nb::steal(m);
        nb::object text = kit::str(member.attr("value")).attr("upper")();
        int eq = PyObject_RichCompareBool(text.ptr(), wanted.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return member;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    PyErr_Format(PyExc_ValueError, "%S is not a valid %S", value.ptr(), cls.ptr());
    throw nb::python_error();
}

nb::list enum_members(nb::handle cls) {
    nb::list out;
    for (nb::handle m : cls) out.append(m);
    return out;
}

ClassBuilder &ClassBuilder::from_value() {
    return def_class("from_value", &enum_from_value, nb::arg("cls"), nb::arg("value").none());
}

void mark_coroutine(nb::handle fn) {
    nb::object target = nb::hasattr(fn, "__func__") ? fn.attr("__func__") : nb::borrow(fn);
    import_attr("korvantacore._callables", "mark_coroutine_function")(target);
}

ClassBuilder &ClassBuilder::mark_coroutine(const char *name) {
    kit::mark_coroutine(member(name));
    return *this;
}

nb::object ClassBuilder::finish() {
    nb::object cls = meta_(name_, bases_, ns_);
    nb::setattr(scope_, nb::str(name_), cls);
    return cls;
}

}  // namespace kit

namespace kit {

void raise_arg_type(const char *param, PyTypeObject *expected, nb::handle given) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", param, expected->tp_name,
                 Py_TYPE(given.ptr())->tp_name);
    throw nb::python_error();
}

bool all_ascii(const void *p, size_t n) {
    const auto *s = static_cast<const unsigned char *>(p);
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, s + i, 8);
        acc |= v;
    }
    for (; i < n; ++i) acc |= s[i];
    return (acc & 0x8080808080808080ULL) == 0;
}

}  // namespace kit
