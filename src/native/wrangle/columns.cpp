// Column steps: rename, delete and change the type of columns; split a text
// column into numbered parts; one-hot and categorical encodings.
#include "native/wrangle/wrangle.h"

#include "kit/frames.h"

namespace kvt::wrangle {

namespace {

nb::object columns_kw(nb::handle df, const char *method, nb::handle value) {
    return df.attr(method)("columns"_a = value);
}

// A rename that would give two columns one label is refused, naming it: the
// frame library makes such a frame, and every later use of the label (a
// formula, an export) would then be ambiguous. Labels the frame repeated
// already are not held against a rename; swaps stay allowed.
nb::object refuse_repeated_labels(nb::handle before, nb::object after) {
    // the frame library's own hashed test: no label repeated, nothing to count
    if (kit::truthy(nb::getattr(after.attr("columns"), "is_unique", nb::bool_(false)))) return after;
    nb::dict had, has;
    auto tally = [](nb::dict &counts, nb::handle df) {
        // the labels as one list: an Arrow index yields its labels one call each
        for (nb::handle label : df.attr("columns").attr("tolist")()) {
            nb::object n = counts.contains(label) ? nb::object(counts[label]) : nb::object(nb::int_(0));
            counts[label] = n + nb::int_(1);
        }
    };
    tally(had, before);
    tally(has, after);
    nb::list repeated;
    for (auto [label, n] : has) {
        long long now = nb::cast<long long>(n);
        long long was = had.contains(label) ? nb::cast<long long>(had[label]) : 0;
        if (now > 1 && now > was) repeated.append(nb::repr(label));
    }
    if (nb::len(repeated) == 0) return after;
    kit::raise(PyExc_ValueError, nb::str("Renaming would give more than one column named ") +
                                     nb::str(", ").attr("join")(repeated));
}

// `df` with its columns renamed by `mapping` as the frame library's rename
// names them, made without the rename's look-ups: a pandas frame whose
// labels are all texts of the default text kind, renamed to a text, whose
// labels stay texts of that kind. An invalid object for any other frame.
nb::object renamed_text_labels(nb::handle df, nb::dict mapping, nb::handle to) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr() || !PyUnicode_CheckExact(to.ptr())) return {};
    nb::object columns = df.attr("columns");
    if (columns.type().ptr() != pd.attr("Index").ptr()) return {};
    nb::object dtype = columns.attr("dtype");
    if (!kit::is_instance(dtype, pd.attr("StringDtype")) || !kit::text_is(dtype.attr("storage"), "pyarrow") ||
        !PyFloat_Check(nb::object(dtype.attr("na_value")).ptr()))
        return {};
    nb::object labels = columns.attr("tolist")();
    Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    nb::list items;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *label = PyList_GET_ITEM(labels.ptr(), i);
        if (!PyUnicode_CheckExact(label)) return {};
        PyObject *renamed = PyDict_GetItemWithError(mapping.ptr(), label);  // as the rename's own look-up
        if (!renamed && PyErr_Occurred()) throw nb::python_error();
        items.append(nb::handle(renamed ? renamed : label));
    }
    nb::object index = pd.attr("Index")(items, "dtype"_a = dtype, "name"_a = columns.attr("name"));
    return df.attr("set_axis")(index, "axis"_a = 1).attr("__finalize__")(df, "method"_a = "rename");
}

// A rename of a column the data does not have would pass silently (the frame
// library ignores unknown labels), so the old labels are checked first.
nb::object rename_column(nb::handle df, nb::handle step) {
    nb::object from = param(step, KVT_PARAM("FROM_COLUMN_NAME"));
    nb::object to = param(step, KVT_PARAM("TO_COLUMN_NAME"));
    nb::dict mapping;
    mapping[from] = to;
    require_column(df, from);
    nb::object renamed = renamed_text_labels(df, mapping, to);
    if (!renamed.is_valid()) return refuse_repeated_labels(df, columns_kw(df, "rename", mapping));
    // labels that were apart stay apart where the new one is none of the others
    nb::object columns = df.attr("columns");
    int taken = py_eq(from, to) ? 0 : PySequence_Contains(columns.ptr(), to.ptr());
    if (taken < 0) throw nb::python_error();
    bool apart = taken == 0 && kit::truthy(columns.attr("is_unique"));
    return apart ? renamed : refuse_repeated_labels(df, renamed);
}

nb::object rename_columns(nb::handle df, nb::handle step) {
    nb::object mapping = param(step, KVT_PARAM("COLUMNS_DICT"));
    if (PyDict_Check(mapping.ptr())) require_columns(df, nb::list(mapping));
    return refuse_repeated_labels(df, columns_kw(df, "rename", mapping));
}

// The columns of a pandas frame left by deleting text labels, as views of
// runs of neighbouring kept columns put side by side: no value is copied, and
// deleting k columns splits its blocks into at most k more (the library's own
// drop leaves a frame of one block per column, which it later warns of as
// fragmented). An invalid object where the frame is of another kind.
nb::object kept_column_runs(nb::handle df, nb::handle labels) {
    nb::object pandas = kit::import("pandas");
    if (!kit::is_instance(df, pandas.attr("DataFrame"))) return nb::object();
    nb::object columns = df.attr("columns");
    if (kit::is_instance(columns, pandas.attr("MultiIndex"))) return nb::object();
    for (nb::handle label : labels)
        if (!PyUnicode_CheckExact(label.ptr())) return nb::object();
    nb::object gone = columns.attr("isin")(labels).attr("tolist")();
    Py_ssize_t n = nb::len(gone);
    nb::object iloc = df.attr("iloc");
    auto run = [&](Py_ssize_t from, Py_ssize_t to) {
        return iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::slice(nb::int_(from), nb::int_(to), nb::none()))];
    };
    nb::list runs;
    for (Py_ssize_t i = 0; i < n;) {
        if (PyList_GET_ITEM(gone.ptr(), i) == Py_True) {
            ++i;
            continue;
        }
        Py_ssize_t start = i;
        while (i < n && PyList_GET_ITEM(gone.ptr(), i) != Py_True) ++i;
        runs.append(run(start, i));
    }
    if (nb::len(runs) == 0) return run(0, 0);
    if (nb::len(runs) == 1) return runs[0];
    return pandas.attr("concat")(runs, "axis"_a = 1);
}

// Whether pandas' own drop of `labels` leaves every block of the frame
// whole. The drop cuts a block where the columns it keeps are not neighbours
// in the frame left (a column of another block stands between them), so this
// holds where, in each block of two or more columns, the kept ones are
// neighbours in order; a column of an extension kind is a block of its own.
// False where that cannot be told (labels repeated, a frame of another kind).
bool drop_keeps_blocks(nb::handle df, nb::handle labels) {
    if (!kit::is_instance(df, kit::import("pandas").attr("DataFrame"))) return false;
    nb::object blocks = nb::getattr(nb::getattr(df, "_mgr", nb::none()), "blocks", nb::none());
    if (!PyTuple_Check(blocks.ptr())) return false;
    nb::object columns = df.attr("columns");
    Py_ssize_t n = nb::len(columns);
    std::vector<char> gone(static_cast<size_t>(n), 0);
    for (nb::handle label : labels) {
        nb::object at = columns.attr("get_loc")(label);
        if (!PyLong_CheckExact(at.ptr())) return false;
        Py_ssize_t i = nb::cast<Py_ssize_t>(at);
        if (i < 0 || i >= n) return false;
        gone[static_cast<size_t>(i)] = 1;
    }
    std::vector<Py_ssize_t> place(static_cast<size_t>(n), -1);  // each kept column's place in the frame left
    for (Py_ssize_t i = 0, kept = 0; i < n; ++i)
        if (!gone[static_cast<size_t>(i)]) place[static_cast<size_t>(i)] = kept++;
    for (nb::handle block : blocks) {
        nb::object columns_at = nb::getattr(block, "mgr_locs");
        if (nb::len(columns_at) < 2) continue;
        Py_ssize_t last = -1;
        for (nb::handle at : columns_at.attr("as_array").attr("tolist")()) {
            Py_ssize_t i = nb::cast<Py_ssize_t>(at);
            if (i < 0 || i >= n) return false;
            Py_ssize_t p = place[static_cast<size_t>(i)];
            if (p < 0) continue;
            if (last >= 0 && p != last + 1) return false;
            last = p;
        }
    }
    return true;
}

// `df` less the columns of the text labels `labels`, deleted from a shallow
// copy of it as `del` deletes a column, where every block of the frame is a
// single column (`del` takes the blocks anew, each of several columns cut into
// pieces): the same frame as the library's drop makes, without the look-ups
// its drop costs. An invalid object for a frame of another kind, labels that
// are no texts (or of several levels, or one named twice), or a block of
// several columns.
nb::object deleted_single_blocks(nb::handle df, nb::list labels) {
    nb::object pandas = kit::import("pandas");
    if (df.type().ptr() != pandas.attr("DataFrame").ptr()) return {};
    if (kit::is_instance(df.attr("columns"), pandas.attr("MultiIndex"))) return {};
    for (nb::handle label : labels)
        if (!PyUnicode_CheckExact(label.ptr())) return {};
    if (PySet_Size(nb::set(labels).ptr()) != (Py_ssize_t)nb::len(labels)) return {};
    nb::object blocks = nb::getattr(nb::getattr(df, "_mgr", nb::none()), "blocks", nb::none());
    if (!PyTuple_Check(blocks.ptr())) return {};
    for (nb::handle block : blocks)
        if (nb::len(nb::getattr(block, "mgr_locs")) != 1) return {};
    nb::object out = df.attr("copy")("deep"_a = false);
    for (nb::handle label : labels)
        if (PyObject_DelItem(out.ptr(), label.ptr()) != 0) throw nb::python_error();
    return out;
}

// A text is one label, not a list of its letters.
nb::object delete_columns(nb::handle df, nb::handle step) {
    nb::list labels = labels_of(param(step, KVT_PARAM("COLUMN_LIST")));
    require_columns(df, labels);
    if (nb::object out = deleted_single_blocks(df, labels); out.is_valid()) return out;
    if (drop_keeps_blocks(df, labels)) return columns_kw(df, "drop", labels);
    nb::object kept = kept_column_runs(df, labels);
    return kept.is_valid() ? kept : columns_kw(df, "drop", labels);
}

// ---------------------------------------------------------------- type change

const char *engine_module(Eng kind) {
    switch (kind) {
        case Eng::PANDAS: return "pandas";
        case Eng::DASK: return "dask.dataframe";
        case Eng::RAPIDS: return "cudf";
        case Eng::RAPIDS_DASK: return "dask_cudf";
        case Eng::SPARK: return "pyspark.pandas";
        case Eng::OTHER: break;
    }
    return nullptr;
}

// astype by type name, leaving the column as it was where a value does not
// convert, on the engines whose astype offers that (pandas, cudf).
nb::object astype_lenient(nb::handle column, Eng kind, const char *type_name) {
    if (kind == Eng::PANDAS || kind == Eng::RAPIDS) return column.attr("astype")(type_name, "errors"_a = "ignore");
    return column.attr("astype")(type_name);
}

nb::object computed(nb::object value) {
    if (PyObject_HasAttr(value.ptr(), KIT_NAME("compute").ptr())) return value.attr("compute")();
    return value;
}

// Texts read as truth values, in any case and with blanks around them:
// true/false, t/f, yes/no, y/n, on/off and 1/0. An empty text is blank; any
// other text cannot be read and becomes blank too (the runner counts those).
// With a blank the column is a nullable boolean one, else a plain bool one.
nb::object text_to_bool(nb::handle column, Eng kind) {
    static PyObject *words = [] {
        nb::dict d;
        for (const char *t : {"true", "t", "yes", "y", "on", "1"}) d[t] = nb::bool_(true);
        for (const char *f : {"false", "f", "no", "n", "off", "0"}) d[f] = nb::bool_(false);
        return d.release().ptr();
    }();
    nb::object text = column.attr("astype")("str").attr("str").attr("strip")().attr("str").attr("lower")();
    bool lazy = kind == Eng::DASK || kind == Eng::RAPIDS_DASK;
    nb::object mapped = lazy ? text.attr("map")(nb::handle(words), "meta"_a = nb::make_tuple(text.attr("name"), "object"))
                             : text.attr("map")(nb::handle(words));
    if (kit::truthy(computed(mapped.attr("isna")().attr("any")()))) return mapped.attr("astype")("boolean");
    return mapped.attr("astype")("bool");
}

// Other values as astype("bool") reads them (zero is false), except that a
// blank stays blank rather than becoming true.
nb::object values_to_bool(nb::handle column, Eng kind) {
    nb::object missing = column.attr("isna")();
    if (!kit::truthy(computed(missing.attr("any")()))) return astype_lenient(column, kind, "bool");
    try {
        return column.attr("fillna")(0).attr("astype")("bool").attr("astype")("boolean").attr("mask")(missing);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return astype_lenient(column, kind, "bool");
}

// Dates and durations as whole nanoseconds, whatever unit the column keeps
// them in (stored worksheets hold nanosecond counts); a blank counts as the
// smallest int64 here, see keep_blanks.
nb::object nanosecond_counts(nb::handle column, kit::ValueKind kind) {
    nb::object zone = nb::getattr(column.attr("dtype"), "tz", nb::none());
    nb::object in_ns = kind == kit::ValueKind::durations ? nb::object(nb::str("timedelta64[ns]"))
                       : zone.is_none() ? nb::object(nb::str("datetime64[ns]"))
                                        : kit::import("pandas").attr("DatetimeTZDtype")("ns", zone);
    return column.attr("astype")(in_ns).attr("astype")("int64");
}

// `values` with the blanks of `column` blank again, in a column of
// `blank_type`; `values` itself when the column has none.
nb::object keep_blanks(nb::handle values, nb::handle column, const char *blank_type) {
    nb::object missing = column.attr("isna")();
    if (!kit::truthy(computed(missing.attr("any")()))) return nb::borrow(values);
    return values.attr("astype")(blank_type).attr("mask")(missing);
}

// The blanks of a column, and for texts the empty ones too (an empty text is
// a blank to whoever typed the data); -1 for an engine other than pandas and Dask.
Py_ssize_t blanks_of(nb::handle column, kit::ValueKind kind, Eng eng) {
    if (eng != Eng::DASK && !kit::is_instance(column, kit::import("pandas").attr("Series"))) return -1;
    nb::object blank = column.attr("isna")();
    if (kind == kit::ValueKind::texts)
        blank = blank | column.attr("str").attr("strip")().attr("eq")("").attr("fillna")(false).attr("astype")("bool");
    return nb::cast<Py_ssize_t>(computed(blank.attr("sum")()));
}

// Integer holds no blank: a column with some is refused by their count and
// what would keep them, before the library's own message about NaN.
void refuse_blanks_for_integer(nb::handle column, nb::handle label, kit::ValueKind kind, Eng eng) {
    Py_ssize_t blanks = blanks_of(column, kind, eng);
    if (blanks <= 0) return;
    kit::raise(PyExc_ValueError,
               nb::str("Column {} has {} {}, which Integer cannot hold; change it to Decimal to keep them, or fill "
                       "the blanks first")
                   .format(nb::repr(label), blanks, blanks == 1 ? "blank" : "blanks"));
}

// Integer of texts: astype(int) where they fit int64, else each text's exact integer.
nb::object texts_to_integers(nb::handle column) {
    try {
        return column.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
    }
    return kit::integers_from_texts(column);
}

// The whole part of each number of an exact column (ints past int64,
// Decimals), read by the view: int() of each, blanks kept.
nb::object whole_parts(nb::handle column) {
    nb::list values;
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::object nan = kit::import("numpy").attr("nan");
    for (nb::handle v : column.attr("array")) values.append(PyFloat_Check(v.ptr()) ? nan : int_type(v));  // NaN blanks
    return kit::plain_column(kit::import("pandas").attr("Series")(values, "index"_a = column.attr("index"),
                                                                  "name"_a = column.attr("name"), "dtype"_a = "object"));
}

// Text of whole numbers held as ints (nullable, narrow, Arrow or category
// ints, Python ints as objects), blanks beside them too: each number's
// digits, as the user wrote it, never the "5.0" of the float64 the view
// reads them as beside a blank; blanks stay blank. An invalid object for any
// other column.
nb::object whole_number_texts(nb::handle own, Eng kind) {
    if (!kit::is_instance(own, kit::import("pandas").attr("Series"))) return nb::object();
    nb::object ints = kit::whole_int64(own);
    if (!ints.is_valid()) return ints;
    nb::object texts = astype_lenient(ints, kind, "str");
    // pandas before 3 writes the texts as objects, a blank of Int64 as "<NA>"
    if (kit::is_instance(texts.attr("dtype"), kit::import("pandas").attr("StringDtype"))) return texts;
    return texts.attr("mask")(ints.attr("isna")(), kit::import("numpy").attr("nan"));
}

// Numbers of pandas held in numpy or in a nullable kind (ints of any width,
// uint64 past int64, floats) are already what Decimal makes of them:
// to_numeric gives back the same kind and values, blanks kept, only copied.
bool numbers_as_held(nb::handle column, kit::ValueKind kind, Eng eng) {
    if (kind != kit::ValueKind::numbers || eng != Eng::PANDAS) return false;
    if (!kit::is_instance(column, kit::import("pandas").attr("Series"))) return false;
    nb::object dtype = column.attr("dtype");
    if (!kit::is_instance(dtype, kit::import("numpy").attr("dtype")) &&
        !kit::is_instance(dtype, kit::import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype")))
        return false;
    nb::object k = nb::getattr(dtype, KIT_NAME("kind"));
    return kit::text_is(k, "i") || kit::text_is(k, "u") || kit::text_is(k, "f");
}

nb::object change_column_type(nb::handle df, nb::handle step) {
    Engine eng = engine_of(df);
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object type_name = param(step, KVT_PARAM("COLUMN_TYPE"));
    const char *module_name = engine_module(eng.kind);
    if (!module_name) raise_attribute("Unsupported engine type ", eng.member);
    nb::object module = import_now(module_name);

    auto is = [&](const char *s) {
        return PyUnicode_Check(type_name.ptr()) && PyUnicode_CompareWithASCIIString(type_name.ptr(), s) == 0;
    };
    nb::object own = own_column(df, name);
    if (eng.kind == Eng::DASK) return dask_by_column(df, step, name, "_step_change_column_type");
    if (is("Text") || is("String")) {
        nb::object texts = whole_number_texts(own, eng.kind);
        df[name] = texts.is_valid() ? texts : astype_lenient(kit::plain_column(own), eng.kind, "str");
        return nb::borrow(df);
    }
    nb::object column = kit::plain_column(own);
    kit::ValueKind kind = kind_of(column);
    bool stamps = kind == kit::ValueKind::dates || kind == kit::ValueKind::durations;
    // numbers held as objects (past int64, Decimals float64 cannot hold)
    bool exact = exact_numbers(column, kind) && kit::text_is(nb::getattr(column.attr("dtype"), KIT_NAME("kind")), "O");
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::object converted;
    if (is("Integer")) {
        bool texts = kind == kit::ValueKind::texts;
        if (!stamps) refuse_blanks_for_integer(column, name, kind, eng.kind);
        converted = stamps ? keep_blanks(nanosecond_counts(column, kind), column, "Int64")
                    : exact  // Python ints past int64 and Decimals: int() of each, in the kind that holds them
                        ? kit::plain_column(column.attr("map")(int_type).attr("astype")("object"))
                    : texts && eng.kind == Eng::PANDAS ? texts_to_integers(column)
                                                       : column.attr("astype")(int_type);
    } else if (is("Decimal") || is("Double")) {
        // texts read as the view reads numbers: the parser's float64 only where it holds each text's value
        bool texts = kind == kit::ValueKind::texts;
        converted = stamps                           ? keep_blanks(nanosecond_counts(column, kind), column, "float64")
                    : kind == kit::ValueKind::truths ? column.attr("astype")("float64")
                    : exact || numbers_as_held(column, kind, eng.kind) ? nb::object(column)  // already numbers
                    : texts && eng.kind == Eng::PANDAS ? kit::numbers_from_texts(column, module.attr("to_numeric")(column))
                                                       : module.attr("to_numeric")(column);
    } else if (is("Date Time") || is("DateTime"))
        // numbers held as objects count nanoseconds as floats do: their whole part
        converted = read_dates(module, exact ? whole_parts(column) : nb::object(column), eng.kind);
    else if (is("Boolean"))  // a date reads as false only at the epoch, as its count does
        converted = stamps ? keep_blanks(nanosecond_counts(column, kind).attr("ne")(0), column, "boolean")
                    : kind == kit::ValueKind::texts ? text_to_bool(column, eng.kind)
                                                    : values_to_bool(column, eng.kind);
    else
        kit::raise(PyExc_AttributeError, nb::str("Unknown data type ") + nb::str(type_name) +
                                             nb::str(" (the types: Text, Integer, Decimal, DateTime, Boolean)"));
    df[name] = converted;
    return nb::borrow(df);
}

// ---------------------------------------------------------------- split and encodings

nb::object split_column(nb::handle df, nb::handle step) {
    Engine eng = engine_of(df);
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object separator = param(step, KVT_PARAM("SPLIT_USING"));
    nb::object splits = param_or(step, KVT_PARAM("NUMBER_OF_SPLITS"), nb::int_(-1));
    if (PyBool_Check(splits.ptr()) || !kit::is_instance(splits, kit::import("numbers").attr("Integral")))
        kit::raise(PyExc_TypeError, nb::str("SPLIT_COLUMN takes NUMBER_OF_SPLITS as a whole number (such as 2, or -1 "
                                            "to split at every separator), not {}")
                                        .format(nb::repr(splits)));
    if ((eng.kind == Eng::DASK || eng.kind == Eng::RAPIDS_DASK) && py_eq(splits, nb::int_(-1))) splits = nb::int_(10);
    if (eng.kind == Eng::DASK) {  // the pandas route over the whole column, at most ten splits
        nb::dict params(step.attr("step_params"));
        params[KVT_PARAM("NUMBER_OF_SPLITS")] = splits;
        return dask_by_column(df, step.type()(step.attr("step_type"), params), name, "_step_split_column");
    }
    nb::object parts =
        column_of(df, name).attr("str").attr("split")("pat"_a = separator, "n"_a = splits, "expand"_a = true);
    nb::list old_labels, new_labels;
    nb::object prefix = nb::str(name) + nb::str("_");
    for (nb::handle label : parts.attr("columns")) {
        old_labels.append(label);
        new_labels.append(prefix + nb::str(label + nb::int_(1)));
    }
    nb::object mapping =
        kit::import("builtins").attr("dict")(kit::import("builtins").attr("zip")(old_labels, new_labels));
    return df.attr("join")(columns_kw(parts, "rename", mapping), "how"_a = "left");
}

nb::object one_hot(nb::handle df, nb::handle step) {
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object prefix = param(step, KVT_PARAM("COLUMN_PREFIX"));
    nb::object column = column_of(df, name);
    Engine eng = engine_of(df);
    switch (eng.kind) {
        case Eng::PANDAS: {
            nb::object dummies = module_attr("pd").attr("get_dummies")(column, "prefix"_a = prefix);
            return df.attr("join")(dummies, "how"_a = "left");
        }
        case Eng::RAPIDS:
        case Eng::RAPIDS_DASK: {
            nb::object cats = column.attr("unique")();
            return df.attr("one_hot_encoding")(name, prefix, cats);
        }
        case Eng::DASK: return dask_by_column(df, step, name, "_step_one_hot");
        case Eng::SPARK: {
            nb::object ps = import_now("pyspark.pandas");
            ps.attr("set_option")("compute.ops_on_diff_frames", true);
            nb::object values = column.attr("to_pandas")();
            nb::object dummies = kit::import("pandas").attr("get_dummies")(values, "prefix"_a = prefix);
            return df.attr("join")(ps.attr("from_pandas")(dummies));
        }
        case Eng::OTHER: break;
    }
    raise_attribute("Unknown engine ", eng.member);
}

// Codes 1, 2, ... for the column's distinct values in ascending order. Missing
// values get no code (they stay missing): they cannot be ordered among texts,
// and a NaN among numbers would leave the sorted order undefined.
nb::object categorical_map(nb::handle df, nb::handle step) {
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object suffix = param(step, KVT_PARAM("COLUMN_SUFFIX"));
    nb::object column = column_of(df, name);
    Engine eng = engine_of(df);
    if (eng.kind == Eng::DASK) return dask_by_column(df, step, name, "_step_categorical_map");
    nb::object distinct = column.attr("dropna")().attr("unique")();
    nb::list values = (eng.kind == Eng::RAPIDS || eng.kind == Eng::RAPIDS_DASK)
                          ? nb::borrow<nb::list>(distinct.attr("to_pandas")().attr("to_list")())
                          : nb::borrow<nb::list>(kit::import("builtins").attr("list")(distinct));
    values.sort();
    nb::dict mapping;
    for (size_t i = 0; i < nb::len(values); ++i) mapping[values[i]] = nb::int_(i + 1);
    print_line(nb::str("Categorical mapping used: \n") + nb::str(mapping));
    df[nb::str(name) + nb::str("_") + nb::str(suffix)] = column.attr("map")(mapping);
    return nb::borrow(df);
}

}  // namespace

void add_columns(Members &members) {
    add(members, "_step_delete_columns", &delete_columns, "df"_a.none(), "step"_a.none());
    add(members, "_step_rename_column", &rename_column, "df"_a.none(), "step"_a.none());
    add(members, "_step_rename_columns", &rename_columns, "df"_a.none(), "step"_a.none());
    add(members, "_step_change_column_type", &change_column_type, "df"_a.none(), "step"_a.none());
    add(members, "_step_one_hot", &one_hot, "df"_a.none(), "step"_a.none());
    add(members, "_step_categorical_map", &categorical_map, "df"_a.none(), "step"_a.none());
    add(members, "_step_split_column", &split_column, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
