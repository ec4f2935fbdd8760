// Value steps: replace one recorded value of a column, and drop, fill or
// interpolate missing values.
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

namespace {

nb::object dtype_tests() { return kit::import("pandas.api.types"); }

bool is_bool_dtype(nb::handle dtype) { return kit::truthy(dtype_tests().attr("is_bool_dtype")(dtype)); }

// Numbers, the nullable Int64 and Float64 kinds included; truth values are not.
bool is_number_dtype(nb::handle dtype) {
    return kit::truthy(dtype_tests().attr("is_numeric_dtype")(dtype)) && !is_bool_dtype(dtype);
}

// A recorded value read as the column holds it: numbers through the column's
// own scalar type (a recorded "3" becomes the int64 3, "1.5" the float32 1.5
// in a float32 column), truth values from their text, anything else as recorded.
nb::object read_recorded(nb::handle value, nb::handle dtype) {
    if (is_bool_dtype(dtype)) {
        nb::object lowered = value.attr("lower")();
        bool is_false =
            PyUnicode_Check(lowered.ptr()) && (PyUnicode_CompareWithASCIIString(lowered.ptr(), "false") == 0 ||
                                               PyUnicode_CompareWithASCIIString(lowered.ptr(), "0") == 0);
        return nb::bool_(!is_false);
    }
    if (is_number_dtype(dtype)) return dtype.attr("type")(value);
    return nb::borrow(value);
}

nb::object update_values(nb::handle df, nb::handle step) {
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object old_value = param(step, KVT_PARAM("OLD_VALUE"));
    nb::object new_value = param(step, KVT_PARAM("NEW_VALUE"));
    require_column(df, name);
    nb::object dtype = df.attr("dtypes")[name];
    nb::object np = import_now("numpy");
    if (!old_value.is_none()) old_value = read_recorded(old_value, dtype);
    if (!new_value.is_none()) new_value = read_recorded(new_value, dtype);

    nb::object column = df[name];
    if (old_value.is_none()) {
        df[name] = column.attr("fillna")("value"_a = new_value);
    } else if (new_value.is_none()) {
        Eng kind = engine_of(df).kind;
        nb::object missing = (kind == Eng::RAPIDS || kind == Eng::RAPIDS_DASK) ? nb::none() : np.attr("nan");
        df[name] = column.attr("replace")(old_value, missing);
    } else {
        df[name] = column.attr("replace")(old_value, new_value);
    }
    return nb::borrow(df);
}

// ---------------------------------------------------------------- missing values

enum class Technique { del, custom, minimum, average, maximum, polynomial };

Technique technique_of(nb::handle name) {
    static const std::pair<const char *, Technique> names[] = {
        {"delete", Technique::del},      {"custom", Technique::custom},   {"minimum", Technique::minimum},
        {"average", Technique::average}, {"maximum", Technique::maximum}, {"polynomial", Technique::polynomial}};
    if (PyUnicode_Check(name.ptr()))
        for (auto [text, t] : names)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0) return t;
    raise_attribute("Unknown technique ", name);
}

// The custom fill value as a number where it reads as one: "4.0" -> 4,
// "2.5" -> 2.5; anything else ("abc", "nan", None) stays as it is.
nb::object read_fill_value(nb::handle value) {
    PyObject *f = PyNumber_Float(value.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(value);
    }
    nb::object as_float = nb::steal(f);
    PyObject *i = PyNumber_Long(as_float.ptr());
    if (!i) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(value);
    }
    nb::object as_int = nb::steal(i);
    return py_eq(as_float, as_int) ? as_int : as_float;
}

nb::object handle_missing(nb::handle df, nb::handle step) {
    nb::object technique_name = param(step, KVT_PARAM("HANDLE_MISSING_TECHNIQUE"));
    nb::list columns = labels_of(param_or(step, KVT_PARAM("COLUMN_LIST"), nb::list()));
    nb::object custom = param_or(step, KVT_PARAM("HANDLE_MISSING_CUSTOM_VALUE"), nb::str("0"));
    Technique technique = technique_of(technique_name);
    bool all_columns = nb::len(columns) == 0;
    require_columns(df, columns);

    if (technique == Technique::del) {
        if (all_columns) return df.attr("dropna")();
        return df.attr("dropna")("subset"_a = columns);
    }
    if (technique == Technique::custom) {
        nb::object value = read_fill_value(custom);
        if (all_columns) return df.attr("fillna")("value"_a = value);
        df[columns] = df[columns].attr("fillna")("value"_a = value);
        return nb::borrow(df);
    }
    for (nb::handle label : columns) {
        nb::object column = df[label];
        nb::object dtype = column.attr("dtype");
        nb::object fill;
        if (is_number_dtype(dtype)) {
            switch (technique) {
                case Technique::minimum: fill = column.attr("min")(); break;
                case Technique::average: fill = column.attr("mean")(); break;
                case Technique::maximum: fill = column.attr("max")(); break;
                default: df[label] = column.attr("interpolate")("method"_a = "polynomial", "order"_a = 3); continue;
            }
        } else if (is_text_dtype(dtype)) {
            fill = nb::str("");
        } else {
            continue;  // dates, categories, truth values: "" is no value of theirs
        }
        df[label] = column.attr("fillna")("value"_a = fill);
    }
    return nb::borrow(df);
}

}  // namespace

void add_values(Members &members) {
    add(members, "_step_handle_missing", &handle_missing, "df"_a.none(), "step"_a.none());
    add(members, "_step_update_values", &update_values, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
