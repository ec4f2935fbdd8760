// StepType and StepParam: text enumerations whose members equal their names.
#include "native/steps/steps.h"

namespace kvt::steps {

namespace {

#define KVT_NAME_TEXT(name) #name,
const char *const k_type_names[] = {KVT_STEP_TYPES(KVT_NAME_TEXT)};
const char *const k_param_names[] = {KVT_STEP_PARAMS(KVT_NAME_TEXT)};
#undef KVT_NAME_TEXT

constexpr int k_types = static_cast<int>(ST::COUNT);
constexpr int k_params = static_cast<int>(SP::COUNT);

PyObject *g_type_names[k_types];
PyObject *g_param_names[k_params];
PyObject *g_type_members[k_types];
PyObject *g_param_members[k_params];
PyObject *g_type_index = nullptr;  // name text -> int, for plain texts

// A function object carrying __annotations__, as the declarations name their types.
nb::object annotated(nb::handle fn, const char *name, const char *qualname, const char *module,
                     nb::handle annotations) {
    nb::object f = kit::function(fn, name, qualname, module);
    nb::setattr(f, KIT_NAME("__annotations__"), annotations);
    return f;
}

nb::object member_str(nb::handle self) {
    static nb::object upper = nb::borrow((PyObject *)&PyUnicode_Type).attr("upper");
    return upper(self);
}

bool is_load_step(nb::handle step_type) {
    nb::str text = nb::str(step_type);
    int eq = PyUnicode_Compare(text.ptr(), g_type_names[static_cast<int>(ST::LOAD)]);
    if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
    return eq == 0;
}

// Builds one enumeration: members, then from_value and __str__ (and whatever `extra` adds).
template <typename Extra>
nb::object build_enum(nb::module_ &m, const char *cls_name, const char *class_doc, const char *const *names, int count,
                      PyObject **name_slots, PyObject **member_slots, Extra &&extra) {
    nb::object typing = kit::import("typing");
    nb::object enum_base = kit::import("enum").attr("Enum");
    kit::ClassBuilder c(m, cls_name, {(PyObject *)&PyUnicode_Type, enum_base});
    c.doc(class_doc);
    for (int i = 0; i < count; ++i) {
        name_slots[i] = kit::intern(names[i]);
        c.attr(names[i], name_slots[i]);
    }
    std::string qual = cls_name;
    qual += ".from_value";
    nb::dict ann;
    ann["value"] = typing.attr("Union")[nb::make_tuple(nb::borrow((PyObject *)&PyUnicode_Type), enum_base)];
    ann["return"] = enum_base;
    nb::object from_value = nb::cpp_function(&kit::enum_from_value, nb::name("from_value"), "cls"_a, "value"_a.none());
    c.class_method("from_value", annotated(from_value, "from_value", qual.c_str(), c.module_name(), ann));
    c.doc("from_value",
          "Returns the member whose value matches `value` (or `value.value`), ignoring case.\n"
          "Raises ValueError when no member matches.");
    c.def("__str__", &member_str, "self"_a);
    extra(c);
    nb::object cls = c.finish();
    for (int i = 0; i < count; ++i) member_slots[i] = cls.attr(names[i]).inc_ref().ptr();
    return cls;
}

}  // namespace

nb::handle type_name(ST t) { return g_type_names[static_cast<int>(t)]; }
nb::handle param_name(SP p) { return g_param_names[static_cast<int>(p)]; }
nb::handle type_member(ST t) { return g_type_members[static_cast<int>(t)]; }
nb::handle param_member(SP p) { return g_param_members[static_cast<int>(p)]; }

ST type_of(nb::handle value) {
    PyObject *v = value.ptr();
    for (int i = 0; i < k_types; ++i)
        if (v == g_type_members[i]) return static_cast<ST>(i);
    if (v == Py_None) return ST::COUNT;
    if (PyUnicode_Check(v)) {
        PyObject *idx = PyDict_GetItemWithError(g_type_index, v);
        if (idx) return static_cast<ST>(PyLong_AsLong(idx));
        if (PyErr_Occurred()) throw nb::python_error();
        return ST::COUNT;
    }
    for (int i = 0; i < k_types; ++i) {
        int eq = PyObject_RichCompareBool(v, g_type_members[i], Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return static_cast<ST>(i);
    }
    return ST::COUNT;
}

void define_step_types(nb::module_ &m) {
    build_enum(m, "StepType", "The kinds of recorded data-preparation step.", k_type_names, k_types, g_type_names, g_type_members, [&](kit::ClassBuilder &c) {
        nb::dict ann;
        ann["step_type"] = nb::str("StepType");
        ann["return"] = nb::borrow((PyObject *)&PyBool_Type);
        nb::object fn = nb::cpp_function(&is_load_step, nb::name("is_load_step"), "step_type"_a.none());
        c.static_method("is_load_step", annotated(fn, "is_load_step", "StepType.is_load_step", c.module_name(), ann));
        c.doc("is_load_step", "Returns True when `step_type` (a member or its text) is the LOAD step type.");
    });
    build_enum(m, "StepParam", "The names of the parameters a recorded step can carry.", k_param_names, k_params, g_param_names, g_param_members, [](kit::ClassBuilder &) {});

    nb::dict index;
    for (int i = 0; i < k_types; ++i) index[nb::handle(g_type_names[i])] = nb::int_(i);
    g_type_index = index.release().ptr();
}

}  // namespace kvt::steps
