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
// column's own scalar type (a recorded "3" becomes the int64 3 in an int64 or
// Int64 column, 3.0 in a float64 one), as a Python int or a Decimal where the
// column holds those exactly; truth values from their text ("false" and "0"
// in any case are false, any other text true), dates as timestamps in the
// column's zone, durations as time spans; anything else as recorded. A value
// the kind cannot read raises the reading's own error.
nb::object read_recorded(nb::handle value, nb::handle column, ValueKind kind) {
    switch (kind) {
        case ValueKind::numbers: {
            nb::object dtype = column.attr("dtype");
            if (!kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O")) return dtype.attr("type")(value);
            nb::object inferred = kit::import("pandas.api.types").attr("infer_dtype")(column, "skipna"_a = true);
            if (kit::text_is(inferred, "decimal")) return kit::import("decimal").attr("Decimal")(value);
            return kit::import("builtins").attr("int")(value);
        }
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

// Whether two plain columns hold the same values, blanks alike.
bool same_values(nb::handle a, nb::handle b) {
    if (nb::len(a) != nb::len(b)) return false;
    nb::object equal = a.attr("eq")(b).attr("fillna")(false).attr("astype")("bool");
    nb::object both_blank = a.attr("isna")() & b.attr("isna")();
    return kit::truthy((equal | both_blank).attr("all")());
}

// The changed column in the kind the column had, where that kind holds every
// value of `changed` (the column's plain values, the rows `rows` changed);
// else `changed` itself. A category gains the new values as categories.
nb::object in_own_kind(nb::handle original, nb::handle changed, nb::handle rows) {
    nb::object dtype = original.attr("dtype");
    if (dtype.equal(changed.attr("dtype"))) return nb::borrow(changed);
    auto attempt = [&](nb::handle column) -> nb::object {
        try {
            nb::object kept = column.attr("mask")(rows, changed);
            if (kept.attr("dtype").equal(column.attr("dtype")) && same_values(kit::plain_column(kept), changed))
                return kept;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return nb::object();
    };
    nb::object kept = attempt(original);
    if (kept.is_valid()) return kept;
    if (kit::is_instance(dtype, kit::import("pandas").attr("CategoricalDtype"))) {
        try {
            nb::object added = changed[rows].attr("dropna")().attr("unique")();
            nb::object known = original.attr("cat").attr("categories");
            nb::object grown = original.attr("cat").attr("add_categories")(
                added[~kit::import("numpy").attr("isin")(added, known)]);
            kept = attempt(grown);
            if (kept.is_valid()) return kept;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return nb::borrow(changed);
}

// The column with `rows` set to `value` (a blank when None), in the plain
// kind that holds the result: a whole number column that cannot hold a
// decimal value, or a fill no kind of its own takes, becomes objects read by
// what they are.
nb::object set_rows(nb::handle plain, nb::handle rows, nb::handle value) {
    nb::object fill = value.is_none() ? kit::import("numpy").attr("nan") : nb::borrow(value);
    // whole numbers take a blank or a decimal as objects, never through
    // float64, which would change those past 2**53
    nb::object np = kit::import("numpy");
    bool whole = kit::is_instance(plain.attr("dtype"), np.attr("dtype")) &&
                 kit::text_is(nb::getattr(plain.attr("dtype"), KIT_NAME("kind")), "i");
    bool whole_value =
        !PyBool_Check(fill.ptr()) && (PyLong_Check(fill.ptr()) || kit::is_instance(fill, np.attr("integer")));
    if (!whole || whole_value) {
        try {
            return settled(plain.attr("mask")(rows, fill));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        }
    }
    return settled(plain.attr("astype")("object").attr("mask")(rows, fill));
}

nb::object update_values(nb::handle df, nb::handle step) {
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object old_value = param(step, KVT_PARAM("OLD_VALUE"));
    nb::object new_value = param(step, KVT_PARAM("NEW_VALUE"));
    nb::object column = column_of(df, name);
    ValueKind kind = kind_of(column);
    if (!old_value.is_none()) old_value = read_recorded(old_value, column, kind);
    if (!new_value.is_none()) new_value = read_recorded(new_value, column, kind);

    Eng eng = engine_of(df).kind;
    if (eng != Eng::PANDAS) {  // the other engines replace as their library does
        if (old_value.is_none()) {
            df[name] = settled(column.attr("fillna")("value"_a = new_value));
        } else if (new_value.is_none()) {
            bool rapids = eng == Eng::RAPIDS || eng == Eng::RAPIDS_DASK;
            nb::object missing = rapids ? nb::none() : import_now("numpy").attr("nan");
            df[name] = settled(column.attr("replace")(old_value, missing));
        } else {
            df[name] = settled(column.attr("replace")(old_value, new_value));
        }
        return nb::borrow(df);
    }
    if (old_value.is_none() && new_value.is_none()) column.attr("fillna")("value"_a = new_value);  // its own error
    // Only the rows that hold the old value change; a column where none does
    // is left as it is, and a changed one keeps its kind where it can.
    nb::object rows = old_value.is_none() ? column.attr("isna")()
                                          : column.attr("eq")(old_value).attr("fillna")(false).attr("astype")("bool");
    if (!kit::truthy(rows.attr("any")())) return nb::borrow(df);
    nb::object changed = set_rows(column, rows, new_value);
    df[name] = in_own_kind(df[name], changed, rows);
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

// The first value of an exact column that float64 cannot hold, for messages.
nb::object first_inexact(nb::handle column) {
    nb::object limit = nb::int_(1LL << 53), decimal = kit::import("decimal").attr("Decimal");
    nb::object present = column.attr("dropna")();
    for (nb::handle v : present.attr("array")) {
        if (kit::is_instance(v, decimal)) {
            if (!py_eq(decimal(nb::repr(nb::float_(v))), v)) return nb::borrow(v);
        } else if (kit::truthy(nb::int_(v).attr("__abs__")().attr("__gt__")(limit))) {
            return nb::int_(v);
        }
    }
    return nb::none();
}

// The mean of an exact column as a fill: a float where float64 holds it,
// else the exact Decimal.
nb::object exact_fill_mean(nb::handle column) {
    nb::list one;
    one.append(exact_mean(column));
    nb::object mean = kit::import("pandas").attr("Series")(one, "dtype"_a = "object");
    return kit::exact_quotients(mean, decimal_places(column)).attr("iloc")[0];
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
        bool exact = exact_numbers(column, kind);
        switch (technique) {
            case Technique::minimum: fill = column.attr("min")(); break;
            case Technique::average: fill = exact ? exact_fill_mean(column) : nb::object(column.attr("mean")()); break;
            case Technique::maximum: fill = column.attr("max")(); break;
            default:
                if (exact)  // the interpolation computes in float64, which would change these numbers
                    kit::raise(PyExc_ValueError,
                               nb::str("Cannot interpolate column {}: it holds numbers a float cannot hold exactly "
                                       "(such as {}); fill it with a value or a statistic")
                                   .format(nb::repr(label), nb::str(first_inexact(column))));
                return column.attr("interpolate")("method"_a = "polynomial", "order"_a = 3);
        }
    } else if (kind == ValueKind::truths || kind == ValueKind::dates || kind == ValueKind::durations) {
        return nb::object();  // "" is no value of theirs
    } else {
        fill = nb::str("");
    }
    return set_rows(column, column.attr("isna")(), fill);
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
        nb::object plain = kit::plain_column(column);
        nb::object result = filled(plain, technique, custom, !all_columns, label);
        if (!result.is_valid()) continue;
        nb::object kept = in_own_kind(column, result, plain.attr("isna")());
        // a statistic the column's own kind cannot hold takes the kind its results follow
        bool statistic = technique == Technique::minimum || technique == Technique::average ||
                         technique == Technique::maximum;
        if (statistic && !kept.attr("dtype").equal(column.attr("dtype")))
            kept = kit::result_column(kept, column.attr("dtype"));
        changes.emplace_back(i, kept);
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
