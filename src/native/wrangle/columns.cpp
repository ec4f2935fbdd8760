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
    nb::dict had, has;
    auto tally = [](nb::dict &counts, nb::handle df) {
        for (nb::handle label : df.attr("columns")) {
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

// A rename of a column the data does not have would pass silently (the frame
// library ignores unknown labels), so the old labels are checked first.
nb::object rename_column(nb::handle df, nb::handle step) {
    nb::object from = param(step, KVT_PARAM("FROM_COLUMN_NAME"));
    nb::dict mapping;
    mapping[from] = param(step, KVT_PARAM("TO_COLUMN_NAME"));
    require_column(df, from);
    return refuse_repeated_labels(df, columns_kw(df, "rename", mapping));
}

nb::object rename_columns(nb::handle df, nb::handle step) {
    nb::object mapping = param(step, KVT_PARAM("COLUMNS_DICT"));
    if (PyDict_Check(mapping.ptr())) require_columns(df, nb::list(mapping));
    return refuse_repeated_labels(df, columns_kw(df, "rename", mapping));
}

// A text is one label, not a list of its letters.
nb::object delete_columns(nb::handle df, nb::handle step) {
    nb::list labels = labels_of(param(step, KVT_PARAM("COLUMN_LIST")));
    require_columns(df, labels);
    return columns_kw(df, "drop", labels);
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

// ---------------------------------------------------------------- texts to numbers on Dask

// A summary of texts as a Python value, for a Dask task to return.
nb::object summary_tuple(const kit::TextNumbers &t) {
    return nb::make_tuple(t.readable, t.held, t.fit, t.whole, t.long_held, t.blanks, t.any, t.low, t.high);
}

kit::TextNumbers summary_of(nb::handle tuple) {
    kit::TextNumbers t;
    nb::tuple v = nb::borrow<nb::tuple>(tuple);
    t.readable = nb::cast<bool>(v[0]);
    t.held = nb::cast<bool>(v[1]);
    t.fit = nb::cast<bool>(v[2]);
    t.whole = nb::cast<bool>(v[3]);
    t.long_held = nb::cast<bool>(v[4]);
    t.blanks = nb::cast<bool>(v[5]);
    t.any = nb::cast<bool>(v[6]);
    t.low = nb::cast<int64_t>(v[7]);
    t.high = nb::cast<int64_t>(v[8]);
    return t;
}

// A partition of texts as plain texts (a category of texts as their objects).
nb::object plain_part(nb::handle part) { return kit::plain_column(part); }

// Each partition's summary of its texts as numbers, its length, and the
// library's error where it fails to read them (else None).
nb::object summarize_number_texts(const nb::args &args) {
    nb::object texts = plain_part(args[0]);
    nb::object failure = nb::none();
    kit::TextNumbers sum;
    try {
        sum = kit::summarize_number_texts(texts, nb::object());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        failure = nb::str(e.value());
    }
    return nb::make_tuple(summary_tuple(sum), nb::len(texts), failure);
}

// A partition's texts as numbers in the kind of the whole column's summary.
nb::object numbers_from_texts(const nb::args &args) {
    nb::object texts = plain_part(args[0]);
    return kit::numbers_from_texts(texts, kit::import("pandas").attr("to_numeric")(texts), summary_of(args[1]));
}

// A partition's texts as each text's exact integer.
nb::object integers_from_texts(const nb::args &args) {
    nb::handle part = args[0];
    nb::list values;
    nb::object int_type = nb::borrow((PyObject *)&PyLong_Type);
    for (nb::handle v : plain_part(part).attr("to_numpy")("dtype"_a = "object").attr("tolist")())
        values.append(int_type(PyUnicode_Check(v.ptr()) ? nb::object(v.attr("strip")()) : nb::borrow(v)));
    return kit::import("pandas").attr("Series")(values, "index"_a = part.attr("index"), "name"_a = part.attr("name"),
                                                "dtype"_a = "object");
}

// The error int() gives a partition's first text that is no whole number, else None.
nb::object int_failure(const nb::args &args) {
    try {
        integers_from_texts(args);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::str(e.value());
    }
    return nb::none();
}

using PartitionFn = nb::object (*)(const nb::args &);

// Every function of partitions handed to Dask, by the name it travels under.
const std::pair<const char *, PartitionFn> kPartitionFunctions[] = {
    {"summarize_number_texts", &summarize_number_texts},
    {"numbers_from_texts", &numbers_from_texts},
    {"integers_from_texts", &integers_from_texts},
    {"int_failure", &int_failure},
};

PartitionFn partition_fn_named(nb::handle name) {
    for (const auto &[n, fn] : kPartitionFunctions)
        if (kit::text_is(name, n)) return fn;
    kit::raise(PyExc_ValueError, nb::str("No function of partitions is named {}").format(nb::repr(name)));
}

// A function of partitions as a Dask task holds it: named, so that it pickles
// as its name (a worker process finds the same compiled function in its own
// import of the module) and Dask tokenizes it by that name.
struct PartitionFunction {
    nb::object name;
    PartitionFn fn;

    explicit PartitionFunction(nb::handle name_) : name(nb::borrow(name_)), fn(partition_fn_named(name)) {}

    nb::object operator()(const nb::args &args) const { return fn(args); }
};

nb::object partition_function(const char *name) {
    return nb::cast(PartitionFunction(nb::str(name)), nb::rv_policy::move);
}

// `fn` of every partition of a Dask column, computed in one pass, in the partitions' order.
nb::object each_partition(nb::handle column, const char *name) {
    nb::object delayed = kit::import("dask").attr("delayed")(partition_function(name), "pure"_a = true);
    nb::list tasks;
    for (nb::handle part : column.attr("to_delayed")()) tasks.append(delayed(part));
    return kit::import("dask").attr("compute")(*tasks);
}

// The texts of a Dask column, every partition summarised in one pass (the
// library parses only the partitions with a text that needs it), merged into
// the whole column's summary. The library's error is raised as it reads for
// the whole column: the first partition's that fails, its position counted
// from the column's start (`parse_errors`; else such a part reads as texts
// that are no numbers).
kit::TextNumbers dask_text_numbers(nb::handle column, bool parse_errors) {
    kit::TextNumbers whole;
    size_t rows = 0;
    for (nb::handle part : each_partition(column, "summarize_number_texts")) {
        nb::tuple got = nb::borrow<nb::tuple>(part);
        if (got[2].is_none()) {
            whole.merge(summary_of(got[0]));
        } else if (!parse_errors) {
            kit::TextNumbers unread;
            unread.held = unread.fit = unread.whole = unread.long_held = false;
            whole.merge(unread);
        } else {
            nb::object re = kit::import("re");
            nb::object found = re.attr("fullmatch")("(.* at position )([0-9]+)", got[2], re.attr("DOTALL"));
            if (found.is_none()) kit::raise(PyExc_ValueError, got[2]);
            nb::object position = nb::int_(found.attr("group")(2)) + nb::int_(rows);
            kit::raise(PyExc_ValueError, nb::str(found.attr("group")(1)) + nb::str(position));
        }
        rows += nb::cast<size_t>(got[1]);
    }
    return whole;
}

// An empty column of `dtype` named as `column`, the meta of a Dask result.
nb::object meta_of(nb::handle column, const char *dtype) {
    return kit::import("pandas").attr("Series")(nb::list(), "dtype"_a = dtype, "name"_a = column.attr("name"));
}

// Decimal of Dask texts: every partition read as the pandas route reads the
// whole column, in the one kind the whole column's summary gives.
nb::object dask_texts_to_numbers(nb::handle column) {
    kit::TextNumbers whole = dask_text_numbers(column, true);
    if (!whole.readable) return kit::import("dask.dataframe").attr("to_numeric")(column);
    return column.attr("map_partitions")(partition_function("numbers_from_texts"), summary_tuple(whole),
                                         "meta"_a = meta_of(column, whole.dtype()));
}

// Integer of Dask texts: int64 where every text fits it, else each text's
// exact integer, as the pandas route gives them.
nb::object dask_texts_to_integers(nb::handle column) {
    kit::TextNumbers whole = dask_text_numbers(column, false);
    nb::handle int_type((PyObject *)&PyLong_Type);
    if (!whole.readable || whole.fit) return column.attr("astype")(int_type);
    if (!whole.whole) {  // a text that is no whole number fails int() now, the first in the column's order
        for (nb::handle found : each_partition(column, "int_failure"))
            if (!found.is_none()) kit::raise(PyExc_ValueError, found);
    }
    return column.attr("map_partitions")(partition_function("integers_from_texts"),
                                         "meta"_a = meta_of(column, "object"));
}

// A Dask column whose kind is told by rows (Dask's to_datetime describes
// its result by one row): told by none. Assigned into a frame, a column told
// by rows is aligned with the frame's empty form, and the frame's other
// columns of whole numbers would be told as floats.
nb::object with_empty_meta(nb::handle column) {
    nb::object meta = nb::getattr(column, "_meta", nb::none());
    if (meta.is_none() || nb::len(meta) == 0) return nb::borrow(column);
    nb::object empty = nb::getattr(meta, "iloc")[nb::slice(nb::int_(0), nb::int_(0), nb::none())];
    nb::object rename = kit::import("pandas").attr("Series").attr("rename");
    return column.attr("map_partitions")(rename, column.attr("name"), "meta"_a = empty);
}

// Texts on Dask, a category of texts included (its partitions read as the texts they hold).
bool dask_texts(nb::handle column, kit::ValueKind kind) {
    if (kind == kit::ValueKind::texts) return true;
    nb::object dtype = column.attr("dtype");
    if (!kit::is_instance(dtype, kit::import("pandas").attr("CategoricalDtype"))) return false;
    return kit::truthy(kit::import("pandas.api.types").attr("is_string_dtype")(dtype.attr("categories").attr("dtype")));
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
    nb::object column = column_of(df, name);
    kit::ValueKind kind = kind_of(column);
    bool stamps = kind == kit::ValueKind::dates || kind == kit::ValueKind::durations;
    // numbers held as objects (past int64, Decimals float64 cannot hold)
    bool exact = exact_numbers(column, kind) && kit::text_is(nb::getattr(column.attr("dtype"), KIT_NAME("kind")), "O");
    // A change that reads the values of a Dask column (dates, numbers or
    // truth values from texts, blanks) computes a summary of them: the frame
    // is computed once first and kept (persisted), so that this summary, the
    // column it makes and every later step read its partitions rather than
    // the file and the steps before it again.
    nb::object frame = nb::borrow(df);
    bool reads = is("Date Time") || is("DateTime") || is("Boolean") || is("Integer") ||
                 ((is("Decimal") || is("Double")) && (stamps || dask_texts(column, kind)));
    if (eng.kind == Eng::DASK && reads && !kit::persisted(df)) {
        frame = kit::kept(df);
        column = column_of(frame, name);
    }
    // On Dask, a reading that needs a summary of itself is put into the frame,
    // which is computed once and kept: that summary, the count of what the
    // change left blank and the later steps then read its partitions.
    nb::object kept, kept_column;
    KeepColumn keep;
    if (eng.kind == Eng::DASK && reads)
        keep = [&](nb::object reading) {
            nb::object whole = frame.attr("copy")();
            whole[name] = with_empty_meta(reading);
            kept = kit::kept(whole);
            kept_column = kept[name];
            return kept_column;
        };
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::object converted;
    if (is("Text") || is("String"))
        converted = astype_lenient(column, eng.kind, "str");
    else if (is("Integer")) {
        bool texts = kind == kit::ValueKind::texts;
        bool dask = eng.kind == Eng::DASK && !stamps && !exact && dask_texts(column, kind);
        if (!stamps) refuse_blanks_for_integer(column, name, dask ? kit::ValueKind::texts : kind, eng.kind);
        converted = stamps ? keep_blanks(nanosecond_counts(column, kind), column, "Int64")
                    : exact  // Python ints past int64 and Decimals: int() of each, in the kind that holds them
                        ? kit::plain_column(column.attr("map")(int_type).attr("astype")("object"))
                    : texts && eng.kind == Eng::PANDAS ? texts_to_integers(column)
                    : dask                             ? dask_texts_to_integers(column)
                                                       : column.attr("astype")(int_type);
    } else if (is("Decimal") || is("Double")) {
        // texts read as the view reads numbers: the parser's float64 only where it holds each text's value
        bool texts = kind == kit::ValueKind::texts;
        bool dask = eng.kind == Eng::DASK && !stamps && !exact && dask_texts(column, kind);
        converted = stamps                           ? keep_blanks(nanosecond_counts(column, kind), column, "float64")
                    : kind == kit::ValueKind::truths ? column.attr("astype")("float64")
                    : exact ? nb::object(column)  // already numbers, each held exactly
                    : texts && eng.kind == Eng::PANDAS ? kit::numbers_from_texts(column, module.attr("to_numeric")(column))
                    : dask                             ? dask_texts_to_numbers(column)
                                                       : module.attr("to_numeric")(column);
    } else if (is("Date Time") || is("DateTime"))
        // numbers held as objects count nanoseconds as floats do: their whole part
        converted = read_dates(module, exact ? whole_parts(column) : nb::object(column), eng.kind, keep);
    else if (is("Boolean"))  // a date reads as false only at the epoch, as its count does
        converted = stamps ? keep_blanks(nanosecond_counts(column, kind).attr("ne")(0), column, "boolean")
                    : kind == kit::ValueKind::texts ? text_to_bool(column, eng.kind)
                                                    : values_to_bool(column, eng.kind);
    else
        kit::raise(PyExc_AttributeError, nb::str("Unknown data type ") + nb::str(type_name) +
                                             nb::str(" (the types: Text, Integer, Decimal, DateTime, Boolean)"));
    if (kept.is_valid() && converted.is(kept_column)) return kept;
    if (eng.kind == Eng::DASK) converted = with_empty_meta(converted);
    frame[name] = converted;
    return frame;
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
        case Eng::DASK: {
            nb::object dd = import_now("dask.dataframe");
            df[name] = df[name].attr("astype")("category");
            nb::object frame = df.attr("categorize")();
            nb::object dummies = dd.attr("get_dummies")(frame[name], "prefix"_a = prefix);
            return frame.attr("join")(dummies, "how"_a = "left");
        }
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

void define_partition_functions(nb::module_ &m) {
    nb::class_<PartitionFunction>(m, "_PartitionFunction")
        .def(nb::init<nb::handle>(), "name"_a)
        .def("__call__", &PartitionFunction::operator(), "args"_a)
        .def("__dask_tokenize__",
             [](const PartitionFunction &f) { return nb::make_tuple("kvt-partition-function", f.name); })
        .def("__reduce__", [](nb::handle self) {
            return nb::make_tuple(self.type(), nb::make_tuple(nb::cast<const PartitionFunction &>(self).name));
        });
}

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
