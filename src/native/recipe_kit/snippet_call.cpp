// Snippet call arguments: the keyword-argument lines with which the step
// engine calls a snippet's primary function. Values are written as literals
// of the parameter's declared type, never as code.
#include "native/recipe_kit/recipe_kit.h"

#include <cmath>

namespace kvt::recipe_kit {

namespace {

// Without a key the message names just the value and the type. With one it reads, for instance,
// "Snippet parameter size expects a value of type int, got 'x'".
[[noreturn]] void bad_value(nb::handle key, nb::handle param_type, nb::handle value) {
    nb::object what = nb::repr(value);
    if (key.is_valid())
        kit::raise(PyExc_ValueError,
                   nb::str("Snippet parameter {} expects a value of type {}, got {}").format(key, param_type, what));
    kit::raise(PyExc_ValueError, nb::str("{} is not a valid {} value").format(what, param_type));
}

// Calls `convert(value)`; a failure of the conversion becomes the clear error above.
template <typename F>
nb::object converted(nb::handle key, nb::handle param_type, nb::handle value, F &&convert) {
    // convert must return a new reference, or null with an error set; the reference is taken over
    // below.
    PyObject *r = convert(value.ptr());
    if (!r) {
        // Errors that do not speak about the value, such as MemoryError, go on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw nb::python_error();
        // The old error has to be cleared before bad_value calls repr, as Python code must not run
        // with an error pending.
        PyErr_Clear();
        bad_value(key, param_type, value);
    }
    return nb::steal(r);
}

nb::object int_literal(nb::handle key, nb::handle param_type, nb::handle value) {
    PyObject *v = value.ptr();
    // Python's bool is a subclass of int, so without this test True would pass the index
    // conversion at the end.
    if (PyBool_Check(v)) bad_value(key, param_type, value);
    if (PyFloat_Check(v)) {
        double d = PyFloat_AsDouble(v);
        // 3.0 is written as 3 and 3.5 is refused. Infinity equals its own floor, so it needs the
        // separate isfinite test.
        if (!std::isfinite(d) || d != std::floor(d)) bad_value(key, param_type, value);
        return nb::repr(converted(key, param_type, value, PyNumber_Long));
    }
    if (PyUnicode_Check(v)) {
        nb::object text = value.attr("strip")();
        // The number is written, not the text: " 42 " becomes 42, while "3.5" is refused because
        // int() does not read it.
        return nb::repr(converted(key, param_type, text, PyNumber_Long));
    }
    // Index conversion takes integer-like objects only and refuses types that would have to be
    // truncated.
    return nb::repr(converted(key, param_type, value, PyNumber_Index));
}

nb::object float_literal(nb::handle key, nb::handle param_type, nb::handle value) {
    if (PyBool_Check(value.ptr())) bad_value(key, param_type, value);
    // Text is accepted too: "1.5" gives 1.5, and the integer 3 gives 3.0.
    nb::object number = converted(key, param_type, value, PyNumber_Float);
    double d = PyFloat_AsDouble(number.ptr());
    // repr of these would read back as names, not numbers.
    if (std::isnan(d)) return nb::str("float('nan')");
    if (std::isinf(d)) return nb::str(d > 0 ? "float('inf')" : "float('-inf')");
    return nb::repr(number);
}

nb::object bool_literal(nb::handle key, nb::handle param_type, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v)) return nb::str(v == Py_True ? "True" : "False");
    if (PyUnicode_Check(v)) {
        // Case and outer blanks do not matter, so " Yes " gives True. Text outside the two word
        // lists is an error and not simply false.
        nb::object text = value.attr("strip")().attr("lower")();
        for (const char *t : {"true", "1", "yes", "y", "on"})
            if (kit::text_is(text, t)) return nb::str("True");
        for (const char *f : {"false", "0", "no", "n", "off"})
            if (kit::text_is(text, f)) return nb::str("False");
        bad_value(key, param_type, value);
    }
    // The integers 0 and 1 are accepted, but the float 1.0 is refused because it has no index
    // conversion.
    nb::object number = converted(key, param_type, value, PyNumber_Index);
    long n = PyLong_AsLong(number.ptr());
    // A number too large for long also yields -1; with the error cleared, the range test below
    // refuses it with the usual message.
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    if (n != 0 && n != 1) bad_value(key, param_type, value);
    return nb::str(n == 1 ? "True" : "False");
}

// The literal of one value for a parameter of type `param_type`; `key` names the
// parameter in errors when given.
nb::object value_literal(nb::handle key, nb::handle param_type, nb::handle value) {
    if (!param_type.is_none() && !PyUnicode_Check(param_type.ptr()))
        kit::raise_type("param_type", "str", param_type, true);
    // Tested before the type, so None is written as None whatever type is declared.
    if (value.is_none()) return nb::str("None");
    if (kit::text_is(param_type, "int")) return int_literal(key, param_type, value);
    if (kit::text_is(param_type, "float")) return float_literal(key, param_type, value);
    if (kit::text_is(param_type, "bool")) return bool_literal(key, param_type, value);
    // Everything else reaches the snippet as text.
    PyObject *text = PyUnicode_Check(value.ptr()) ? PyUnicode_FromObject(value.ptr()) : PyObject_Str(value.ptr());
    if (!text) throw nb::python_error();
    return nb::repr(nb::steal(text));
}

nb::object get_val_assignment_str(nb::handle param_type, nb::handle value) {
    // The empty handle stands for no parameter name and selects the shorter error message.
    return value_literal(nb::handle(), param_type, value);
}

// Returns a borrowed handle that is valid as long as the list holds the record, or an empty handle
// when no name matches.
nb::handle find_param(nb::handle params, nb::handle key) {
    for (nb::handle p : params) {
        int eq = PyObject_RichCompareBool(nb::getattr(p, KIT_NAME("name")).ptr(), key.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return p;
    }
    return nb::handle();
}

nb::object get_snippet_params_assigner(nb::handle params_dict, nb::handle snippet_meta, nb::handle indent_count,
                                       nb::handle space_around_equals, nb::handle add_comma_to_end) {
    // Writes one line per parameter. With indent_count 4, the default flags and {"size": "3"} for
    // an int parameter, the line is four spaces, then "size=3, " and a line break.
    kit::require_dict(params_dict, "params_dict");
    kit::require_int(indent_count, "indent_count");
    long indent = PyLong_AsLong(indent_count.ptr());
    // -1 is also a legal input, so only a pending error marks a failed conversion. Negative counts
    // then mean no indentation.
    if (indent == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object indentation = nb::str(" ") * nb::int_(indent > 0 ? indent : 0);
    nb::str equals_space = kit::truthy(space_around_equals) ? nb::str(" ") : nb::str("");
    nb::str line_end = kit::truthy(add_comma_to_end) ? nb::str(", ") : nb::str("");
    nb::list params = nb::list(nb::getattr(snippet_meta, KIT_NAME("params")));

    // Every key must name a parameter of the snippet: keys are written into code.
    nb::object keyword = kit::import("keyword");
    for (nb::handle key : nb::list(nb::borrow(params_dict))) {
        // isidentifier alone accepts reserved words such as class, hence the second test. The loop
        // runs before missing parameters are filled in, so a refused key leaves the dict
        // unchanged.
        if (!PyUnicode_Check(key.ptr()) || !kit::truthy(key.attr("isidentifier")()) ||
            kit::truthy(keyword.attr("iskeyword")(key)))
            kit::raise(PyExc_ValueError,
                       nb::str("Snippet parameter name {} is not a valid identifier").format(nb::repr(key)));
        if (!find_param(params, key).is_valid())
            kit::raise(PyExc_ValueError,
                       nb::str("{} is not a parameter of snippet {}")
                           .format(nb::repr(key), nb::getattr(snippet_meta, KIT_NAME("primary_function_name"))));
    }
    for (nb::handle p : params) {
        nb::object name = nb::getattr(p, KIT_NAME("name"));
        int r = PyDict_Contains(params_dict.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        // This changes the caller's dict: parameters without a value are added as None, and their
        // lines follow those of the given keys.
        if (!r) PyDict_SetItem(params_dict.ptr(), name.ptr(), Py_None);
    }

    nb::list lines;
    nb::object items = nb::list(params_dict.attr("items")());
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        // Found in each case, since a key was either checked above or added from params.
        nb::handle param = find_param(params, key);
        nb::object param_type = nb::getattr(param, KIT_NAME("param_type"));
        nb::object text;
        if (value.is_none()) {
            text = nb::str("None");
        } else if (kit::truthy(nb::getattr(param, KIT_NAME("is_list")))) {
            nb::list parts;
            parts.append(nb::str("["));
            nb::list elements;
            // A single value for a list parameter becomes a list of one. [1, 2] is written as [1,
            // 2, ], where Python allows the trailing comma.
            if (PyList_Check(value.ptr()))
                elements = nb::list(value);
            else
                elements.append(value);
            for (nb::handle element : elements) {
                parts.append(value_literal(key, param_type, element));
                parts.append(nb::str(", "));
            }
            parts.append(nb::str("]"));
            text = nb::str("").attr("join")(parts);
        } else {
            text = value_literal(key, param_type, value);
        }
        nb::list line;
        for (nb::handle piece : {indentation.ptr(), key.ptr(), equals_space.ptr(), KIT_NAME("=").ptr(),
                                 equals_space.ptr(), text.ptr(), line_end.ptr(), KIT_NAME("\n").ptr()})
            line.append(piece);
        lines.append(nb::str("").attr("join")(line));
    }
    return nb::str("").attr("join")(lines);
}

}  // namespace

void add_call_arguments(kit::ClassBuilder &c) {
    c.def_static("get_snippet_params_assigner", &get_snippet_params_assigner, "params_dict"_a.none(),
                 "snippet_meta"_a.none(), "indent_count"_a.none(), "space_around_equals"_a.none() = false,
                 "add_comma_to_end"_a.none() = true);
    c.def_static("get_val_assignment_str", &get_val_assignment_str, "param_type"_a.none(), "value"_a.none());
}

}  // namespace kvt::recipe_kit
