// Value steps: replace one recorded value of a column, and drop, fill or
// interpolate missing values. Both work on the plain kind of the column's
// values and read a recorded value as a value of that kind (a number, a truth
// value, a date), so that a fill keeps the type of the values it stands among.
#include "native/wrangle/wrangle.h"

#include <utility>
#include <vector>

namespace kvt::wrangle {

namespace {

using kit::ValueKind;

// A recorded value read as the column's values are: numbers through the
// column's own scalar type (a recorded "3" becomes the int64 3, "1.5" the
// float32 1.5 in a float32 column), truth values from their text ("false" and
// "0" in any case are false, any other text true), dates as timestamps in the
// column's zone, durations as time spans; anything else as recorded. A value
// the kind cannot read raises the reading's own error.
nb::object read_recorded(nb::handle value, nb::handle column, ValueKind kind) {
    switch (kind) {
        case ValueKind::numbers: return column.attr("dtype").attr("type")(value);
        case ValueKind::truths: {
            nb::object lowered = value.attr("lower")();
            return nb::bool_(!kit::text_is(lowered, "false") && !kit::text_is(lowered, "0"));
        }
        case ValueKind::dates: {
            nb::object stamp = kit::import("pandas").attr("Timestamp")(value);
            nb::object zone = nb::getattr(column.attr("dtype"), "tz", nb::none());
            if (!zone.is_none() && nb::getattr(stamp, "tzinfo", nb::none()).is_none())
                stamp = stamp.attr("tz_localize")(zone);
            return stamp;
        }
        case ValueKind::durations: return kit::import("pandas").attr("Timedelta")(value);
        default: return nb::borrow(value);
    }
}

bool is_pandas_frame(nb::handle df) { return kit::is_instance(df, kit::import("pandas").attr("DataFrame")); }

// A changed column in the plain kind of what it now holds (truth values whose
// blanks were filled become a bool column, as a CSV load would give them).
nb::object settled(nb::handle column) { return kit::plain_column(column); }

nb::object update_values(nb::handle df, nb::handle step) {
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object old_value = param(step, KVT_PARAM("OLD_VALUE"));
    nb::object new_value = param(step, KVT_PARAM("NEW_VALUE"));
    nb::object column = column_of(df, name);
    ValueKind kind = kind_of(column);
    if (!old_value.is_none()) old_value = read_recorded(old_value, column, kind);
    if (!new_value.is_none()) new_value = read_recorded(new_value, column, kind);

    if (old_value.is_none()) {
        df[name] = settled(column.attr("fillna")("value"_a = new_value));
    } else if (new_value.is_none()) {
        Eng eng = engine_of(df).kind;
        bool rapids = eng == Eng::RAPIDS || eng == Eng::RAPIDS_DASK;
        nb::object missing = rapids ? nb::none() : import_now("numpy").attr("nan");
        df[name] = settled(column.attr("replace")(old_value, missing));
    } else {
        df[name] = settled(column.attr("replace")(old_value, new_value));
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

const char *kind_words(ValueKind kind) {
    switch (kind) {
        case ValueKind::numbers: return "a number";
        case ValueKind::truths: return "a truth value";
        case ValueKind::dates: return "a date";
        case ValueKind::durations: return "a duration";
        default: return "a value of it";
    }
}

// The custom value as a value of the column's kind: numbers take it where it
// reads as a number, texts as text, truth values, dates and durations as an
// update reads them. An invalid object when the column's kind cannot hold it.
nb::object custom_fill(nb::handle custom, nb::handle column, ValueKind kind) {
    switch (kind) {
        case ValueKind::numbers: {
            nb::object number = read_fill_value(custom);
            bool is_number = (PyLong_Check(number.ptr()) || PyFloat_Check(number.ptr())) && !PyBool_Check(number.ptr());
            return is_number ? number : nb::object();
        }
        case ValueKind::texts:
            return PyUnicode_Check(custom.ptr()) || custom.is_none() ? nb::borrow(custom) : kit::str(custom);
        case ValueKind::truths:
        case ValueKind::dates:
        case ValueKind::durations:
            if (!PyUnicode_Check(custom.ptr())) return nb::object();
            try {
                return read_recorded(custom, column, kind);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            return nb::object();
        default: return read_fill_value(custom);
    }
}

// Whether a column holds a blank (other engines' columns are not looked into).
bool has_blanks(nb::handle column) {
    if (!kit::is_instance(column, kit::import("pandas").attr("Series"))) return true;
    return kit::truthy(nb::getattr(column, KIT_NAME("hasnans")));
}

// One column filled by a technique other than delete, or an invalid object
// when the technique leaves it as it is: statistics and interpolation fill
// numbers, truth values, dates and durations have no such fill, and the
// other columns (texts, mixed values) get the empty text.
nb::object filled(nb::handle column, Technique technique, nb::handle custom, bool listed, nb::handle label) {
    ValueKind kind = kind_of(column);
    nb::object fill;
    if (technique == Technique::custom) {
        fill = custom_fill(custom, column, kind);
        if (!fill.is_valid()) {
            if (!listed) return nb::object();  // a whole-frame fill leaves such columns as they are
            kit::raise(PyExc_ValueError, nb::str("Cannot fill the blanks of column {} with {}: it is not {}")
                                             .format(nb::repr(label), nb::repr(custom), nb::str(kind_words(kind))));
        }
    } else if (kind == ValueKind::numbers) {
        switch (technique) {
            case Technique::minimum: fill = column.attr("min")(); break;
            case Technique::average: fill = column.attr("mean")(); break;
            case Technique::maximum: fill = column.attr("max")(); break;
            default: return column.attr("interpolate")("method"_a = "polynomial", "order"_a = 3);
        }
    } else if (kind == ValueKind::truths || kind == ValueKind::dates || kind == ValueKind::durations) {
        return nb::object();  // "" is no value of theirs
    } else {
        fill = nb::str("");
    }
    return settled(column.attr("fillna")("value"_a = fill));
}

// Fills the blanks of the listed columns (every column when none is listed),
// each by its own kind. Columns without a blank, and columns the technique
// leaves alone, keep their kind. Every column is filled before any is stored,
// so a value that one column cannot hold leaves the frame as it was.
nb::object fill_columns(nb::handle df, nb::list listed, Technique technique, nb::handle custom) {
    bool all_columns = nb::len(listed) == 0;
    nb::object columns = df.attr("columns");
    bool unique = kit::truthy(columns.attr("is_unique"));
    std::vector<std::pair<Py_ssize_t, nb::object>> changes;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    Py_ssize_t at = 0;
    for (nb::handle label : columns) {
        Py_ssize_t i = at++;
        if (!all_columns && !kit::contains(listed, label)) continue;
        // a repeated label: each of its columns, by position
        nb::object column = unique ? nb::object(df[label]) : nb::object(df.attr("iloc")[nb::make_tuple(all_rows, i)]);
        if (!has_blanks(column)) continue;
        nb::object result = filled(kit::plain_column(column), technique, custom, !all_columns, label);
        if (result.is_valid()) changes.emplace_back(i, std::move(result));
    }
    nb::object target = all_columns ? df.attr("copy")("deep"_a = false) : nb::borrow(df);
    for (auto &[i, result] : changes) {
        if (unique)
            target[columns[nb::int_(i)]] = result;
        else
            target.attr("isetitem")(i, result);
    }
    return target;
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
    if (all_columns) {
        if (technique != Technique::custom) return nb::borrow(df);  // statistics fill listed columns only
        // the other engines' frames fill as their library does
        if (!is_pandas_frame(df)) return df.attr("fillna")("value"_a = read_fill_value(custom));
    }
    return fill_columns(df, columns, technique, custom);
}

}  // namespace

void add_values(Members &members) {
    add(members, "_step_handle_missing", &handle_missing, "df"_a.none(), "step"_a.none());
    add(members, "_step_update_values", &update_values, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
