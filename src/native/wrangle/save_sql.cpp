// SAVE to a local CSV file or into memory, and RUN_SQL over the frame.
#include "native/wrangle/wrangle.h"

#include "kit/columns.h"
#include "kit/exact.h"

#include <algorithm>
#include <vector>

namespace kvt::wrangle {

namespace {

bool is_instance(nb::handle obj, const char *cls_name) {
    int r = PyObject_IsInstance(obj.ptr(), module_attr(cls_name).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The frame as CSV at `path`, written beside it under a temporary name and
// then moved into place, so that a failed write leaves no half-written file
// where the old one was.
void write_csv(nb::handle frame, nb::handle path) {
    nb::object df = kit::decoded_frame(frame);
    nb::object os = kit::import("os");
    nb::object os_path = kit::import("os.path");
    nb::object folder = os_path.attr("dirname")(os_path.attr("abspath")(path));
    nb::object temp_name =
        nb::str(".{}.{}.tmp").format(os_path.attr("basename")(path), kit::import("uuid").attr("uuid4")().attr("hex"));
    nb::object temp = os_path.attr("join")(folder, temp_name);
    Eng kind = engine_of(df).kind;
    try {
        if (kind == Eng::DASK || kind == Eng::RAPIDS_DASK)  // one file, not a folder of parts
            df.attr("to_csv")(temp, "index"_a = false, "encoding"_a = "utf-8", "single_file"_a = true);
        else
            df.attr("to_csv")(temp, "index"_a = false, "encoding"_a = "utf-8");
        os.attr("replace")(temp, path);
    } catch (...) {
        try {
            if (kit::truthy(os_path.attr("lexists")(temp))) os.attr("remove")(temp);
        } catch (nb::python_error &) {
            // the write's own error is the one to report
        }
        throw;
    }
}

void save(nb::handle df, nb::handle step) {
    nb::object conf = module_attr("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
    if (is_instance(conf, "LocalFileConnConf")) {
        nb::object path = nb::getattr(conf, KIT_NAME("file_path"));
        kit::check(kit::truthy(path));
        write_csv(df, path);
    } else if (is_instance(conf, "InMemoryConnConf")) {
        nb::setattr(conf, KIT_NAME("df"), df.attr("copy")());
    } else {
        kit::raise(PyExc_SystemError, nb::str("Saving to ") + nb::str(nb::getattr(conf, KIT_NAME("conn_type"))) +
                                          nb::str(" can only happen on Worker"));
    }
}

// ---------------------------------------------------------------- SQL over the frame

constexpr int kSqlDecimalDigits = 38;  // the widest decimal the SQL engine holds

bool is_zoned(nb::handle column) {
    return kit::is_instance(column.attr("dtype"), kit::import("pandas").attr("DatetimeTZDtype"));
}

// Fails naming the column when it holds numbers the SQL engine cannot hold
// (it would read them as floats, or cut their places): decimals of more than
// 38 digits, whole numbers past 2**127.
// Answers whether the engine needs the decimals without the trailing zeros
// of their places (2.50 held at a scale of 20), with which they would not fit.
bool require_sql_numbers(nb::handle label, nb::handle column) {
    if (!kit::text_is(nb::getattr(column.attr("dtype"), KIT_NAME("kind")), "O") ||
        kind_of(column) != kit::ValueKind::numbers)
        return false;
    nb::object decimal = kit::import("decimal").attr("Decimal");
    nb::object limit = nb::int_(1).attr("__lshift__")(nb::int_(127));
    int whole_digits = 0, places = 0, held_places = 0;
    for (nb::handle v : column.attr("array")) {
        if (PyLong_Check(v.ptr())) {
            if (kit::truthy(nb::int_(v).attr("__abs__")().attr("__ge__")(limit))) {
                // (an int past the interpreter's 4,300 digits has no text: told by its digits)
                nb::object adjusted = decimal(v).attr("adjusted")();
                nb::object shown = nb::cast<long>(adjusted) < kit::kExactDigits
                                       ? nb::object(nb::str(v))
                                       : nb::object(nb::str("a whole number of {} digits").format(adjusted + nb::int_(1)));
                kit::raise(PyExc_ValueError, nb::str("Cannot run SQL over column {}: the SQL engine holds whole "
                                                     "numbers below 2**127, and it holds {}")
                                                 .format(nb::repr(label), shown));
            }
            continue;
        }
        if (!kit::is_instance(v, decimal) || !kit::truthy(v.attr("is_finite")())) continue;
        nb::object t = v.attr("as_tuple")();
        nb::object digit_list = t.attr("digits");
        int digits = (int)nb::len(digit_list), exponent = nb::cast<int>(t.attr("exponent"));
        held_places = std::max(held_places, -exponent);
        // trailing zeros of the places (2.50 held at a column's scale) are no digits it needs, nor
        // are a zero's (0E-38)
        while (exponent < 0 && digits > 1 && nb::cast<int>(digit_list[digits - 1]) == 0) --digits, ++exponent;
        if (exponent < 0 && digits == 1 && nb::cast<int>(digit_list[0]) == 0) exponent = 0;
        whole_digits = std::max(whole_digits, std::max(0, digits + exponent));
        places = std::max(places, std::max(0, -exponent));
    }
    if (whole_digits + places > kSqlDecimalDigits)
        kit::raise(PyExc_ValueError, nb::str("Cannot run SQL over column {}: its decimals need {} digits ({} before the "
                                             "point, {} after), and the SQL engine holds at most {}")
                                         .format(nb::repr(label), whole_digits + places, whole_digits, places,
                                                 kSqlDecimalDigits));
    return whole_digits + held_places > kSqlDecimalDigits;
}

// The column's Decimals without the trailing zeros of their places (the same
// numbers), NaN blanks.
nb::object without_trailing_zeros(nb::handle column) {
    nb::list values;
    nb::object decimal = kit::import("decimal").attr("Decimal"), nan = kit::import("numpy").attr("nan");
    for (nb::handle v : column.attr("array")) {
        if (!kit::is_instance(v, decimal) || !kit::truthy(v.attr("is_finite")())) {
            values.append(kit::truthy(kit::import("pandas").attr("isna")(v)) ? nan : nb::borrow(v));
            continue;
        }
        nb::object t = v.attr("as_tuple")();
        nb::object digits = t.attr("digits");
        Py_ssize_t n = (Py_ssize_t)nb::len(digits);
        int exponent = nb::cast<int>(t.attr("exponent"));
        while (exponent < 0 && n > 1 && nb::cast<int>(digits[n - 1]) == 0) --n, ++exponent;
        if (exponent < 0 && n == 1 && nb::cast<int>(digits[0]) == 0) exponent = 0;
        values.append(decimal(nb::make_tuple(t.attr("sign"), kit::slice(digits, 0, n), nb::int_(exponent))));
    }
    return kit::import("pandas").attr("Series")(values, "index"_a = column.attr("index"),
                                                "name"_a = column.attr("name"), "dtype"_a = "object");
}

// Zoned dates with digits past microseconds, which the engine's zoned dates
// do not keep: their zone by label; the engine gets their UTC time in nanoseconds.
struct SqlInput {
    nb::object frame;
    nb::dict zones;        // label -> zone of every zoned column
    nb::dict nanoseconds;  // label -> zone of those handed over as UTC times
    bool naive_dates = false;  // whether the frame has dates without a zone of its own
};

// What a parsed statement (the engine's own syntax tree, as JSON) reads of
// column `label`: the names it reads columns by, whether it reads every
// column of a table (a star not excluding `label`, a COLUMNS(...) choice, a
// NATURAL join, a table shown or pivoted), the names its tables are known by,
// and forms whose reading of a column depends on the columns beside it, or
// is held in a text the check does not read (positions, a table's list of
// column aliases, a table function that runs a query).
struct QueryReads {
    std::vector<nb::object> names;  // the parts of every column reference, folded to lower case
    std::vector<nb::object> bare;   // references of a single part, folded to lower case
    std::vector<nb::object> tables;  // table names and aliases, lower case
    bool all = false;
    bool undecided = false;
    bool excluded = false;  // a star excludes `label` by name
};

bool is_text(nb::handle d, const char *key, const char *text) {
    nb::dict map = nb::borrow<nb::dict>(d);
    return map.contains(key) && kit::equals(map[key], nb::str(text));
}

bool non_empty_list(nb::dict d, const char *key) {
    if (!d.contains(key)) return false;
    nb::object value = d[key];
    return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0;
}

void walk_query(nb::handle node, nb::handle label, QueryReads &reads) {
    if (PyList_Check(node.ptr())) {
        for (nb::handle item : node) walk_query(item, label, reads);
        return;
    }
    if (!PyDict_Check(node.ptr())) return;
    nb::dict d = nb::borrow<nb::dict>(node);
    if (is_text(d, "class", "COLUMN_REF") && d.contains("column_names")) {
        nb::object parts = d["column_names"];
        for (nb::handle part : parts) reads.names.push_back(kit::str(part).attr("lower")());
        if (nb::len(parts) == 1) reads.bare.push_back(kit::str(parts[nb::int_(0)]).attr("lower")());
    } else if (is_text(d, "class", "STAR")) {
        bool excluded = false;
        if (d.contains("exclude_list"))
            for (nb::handle name : d["exclude_list"])
                excluded |= kit::equals(kit::str(name).attr("lower")(), kit::str(label).attr("lower")());
        reads.excluded |= excluded;
        // a name excluded from one table of several ("a.x") leaves the others' in the star
        if (!excluded || non_empty_list(d, "qualified_exclude_list") ||
            kit::truthy(d.contains("columns") ? nb::object(d["columns"]) : nb::bool_(false)))
            reads.all = true;
    } else if (is_text(d, "class", "POSITIONAL_REFERENCE")) {
        reads.undecided = true;
    } else if (is_text(d, "class", "FUNCTION") && d.contains("function_name")) {
        nb::object name = kit::str(d["function_name"]).attr("lower")();
        for (const char *runs_text : {"query", "query_table", "json_execute_serialized_sql"})
            if (kit::equals(name, nb::str(runs_text))) reads.undecided = true;
    }
    if (non_empty_list(d, "column_name_alias")) reads.undecided = true;
    if (is_text(d, "type", "JOIN")) {
        if (is_text(d, "ref_type", "NATURAL")) reads.all = true;
        if (d.contains("using_columns"))
            for (nb::handle name : d["using_columns"]) reads.names.push_back(kit::str(name).attr("lower")());
    }
    if (is_text(d, "type", "SHOW_REF") || is_text(d, "type", "PIVOT")) reads.all = true;
    if (is_text(d, "type", "TABLE_FUNCTION") && d.contains("function")) {
        // the row generators read no table; any other may read one by a name held in a text
        nb::object function = d["function"];
        nb::object name = PyDict_Check(function.ptr()) ? kit::str(function.attr("get")("function_name", "")).attr("lower")()
                                                       : nb::object(nb::str(""));
        bool generator = false;
        for (const char *known : {"range", "generate_series", "unnest"}) generator |= kit::equals(name, nb::str(known));
        if (!generator) reads.undecided = true;
    }
    for (const char *key : {"table_name", "alias"})
        if (d.contains(key) && is_text(d, "type", "BASE_TABLE")) reads.tables.push_back(kit::str(d[key]).attr("lower")());
    if (d.contains("cte_map"))
        for (nb::handle entry : nb::getattr(d["cte_map"], "get")("map", nb::list()))
            if (PyDict_Check(entry.ptr()) && nb::borrow<nb::dict>(entry).contains("key"))
                reads.tables.push_back(kit::str(entry["key"]).attr("lower")());
    for (auto [key, value] : d) walk_query(value, label, reads);
}

// How a query meets a column the engine cannot hold.
enum class Reading {
    kReads,     // it may read the column: refused
    kExcludes,  // it never reads it, but a star excludes it by name
    kNever,     // it never reads it
};

// Whether the SQL text may read column `label`: it names it, reads a whole
// row of a table (a star, COLUMNS(...), a table's name as a value), reads
// columns by where they stand or by a query held in a text, or the engine
// cannot parse it (then it is taken to read everything).
Reading query_reads(nb::handle sql, nb::handle label) {
    nb::object duckdb = import_now("duckdb");
    nb::object config = module_attr("SQLHelper").attr("CONNECTION_CONFIG");
    nb::object connection = duckdb.attr("connect")(":memory:", "config"_a = config);
    nb::object parsed;
    try {
        nb::list args;
        args.append(sql);
        parsed = connection.attr("execute")("select json_serialize_sql(?)", args).attr("fetchone")()[nb::int_(0)];
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        connection.attr("close")();
        return Reading::kReads;
    }
    connection.attr("close")();
    nb::object tree = kit::import("json").attr("loads")(parsed);
    if (!PyDict_Check(tree.ptr()) || kit::truthy(tree.attr("get")("error", true))) return Reading::kReads;
    QueryReads reads;
    walk_query(tree.attr("get")("statements"), label, reads);
    if (reads.all || reads.undecided) return Reading::kReads;
    nb::object wanted = kit::str(label).attr("lower")();
    for (const nb::object &name : reads.names)
        if (kit::equals(name, wanted)) return Reading::kReads;
    // a table's name alone is its whole row
    for (const nb::object &name : reads.bare)
        for (const nb::object &table : reads.tables)
            if (kit::equals(name, table)) return Reading::kReads;
    return reads.excluded ? Reading::kExcludes : Reading::kNever;
}

// Whether two of the frame's labels are one name to the engine, which folds
// case and renames the later ones by where they stand.
bool labels_alike(nb::handle columns) {
    nb::set seen;
    for (nb::handle label : columns) seen.add(kit::str(label).attr("lower")());
    return nb::len(seen) != nb::len(columns);
}

SqlInput sql_input(nb::handle table, nb::handle sql) {
    SqlInput in{nb::borrow(table), nb::dict(), nb::dict()};
    if (!kit::is_instance(table, kit::import("pandas").attr("DataFrame"))) {
        in.frame = kit::plain_frame(table);
        return in;
    }
    nb::object columns = table.attr("columns");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    // by position: a label may be held twice
    auto set = [&](Py_ssize_t i, nb::handle column) {
        if (in.frame.is(table)) in.frame = table.attr("copy")("deep"_a = false);
        in.frame.attr("isetitem")(i, column);
    };
    nb::list kept;
    bool left_out = false;
    int alike = -1;  // not yet asked
    Py_ssize_t count = (Py_ssize_t)nb::len(columns);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object label = columns[nb::int_(i)];
        nb::object given = table.attr("iloc")[nb::make_tuple(all_rows, i)];
        // whole numbers reach the engine as the integers they are (a sum of
        // them is whole), not as the view's float64 beside blanks
        nb::object ints = kit::whole_int64(given);
        if (ints.is_valid()) {
            if (!ints.is(given)) set(i, ints);
            kept.append(i);
            continue;
        }
        nb::object column = kit::plain_column(given);
        bool trimmed = false;
        try {
            trimmed = require_sql_numbers(label, column);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            // numbers the engine cannot hold: a query that never reads them
            // runs without them, where no other column answers to their name
            if (alike < 0) alike = labels_alike(columns) ? 1 : 0;
            Reading reading = alike ? Reading::kReads : query_reads(sql, label);
            if (reading == Reading::kReads) throw;
            if (reading == Reading::kExcludes) {
                // the star must find the name it excludes: blanks it never reads
                set(i, kit::import("pandas").attr("Series")(nb::none(), "index"_a = table.attr("index"),
                                                            "dtype"_a = "object"));
                kept.append(i);
            } else {
                left_out = true;
            }
            continue;
        }
        kept.append(i);
        if (trimmed) column = without_trailing_zeros(column);
        if (!column.is(given)) set(i, column);
        if (!is_zoned(column)) {
            in.naive_dates |= kit::text_is(nb::getattr(column.attr("dtype"), KIT_NAME("kind")), "M");
            continue;
        }
        nb::object zone = column.attr("dtype").attr("tz");
        in.zones[label] = zone;
        nb::object parts = column.attr("dt").attr("nanosecond").attr("fillna")(0);
        if (!kit::truthy(parts.attr("ne")(0).attr("any")())) continue;
        set(i, column.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(nb::none()));
        in.nanoseconds[label] = zone;
    }
    // left out, so that a name the check missed fails in the engine's binder
    if (left_out) in.frame = in.frame.attr("iloc")[nb::make_tuple(all_rows, kept)];
    return in;
}

// The result in the view's kinds (kit/values.h): numbers int64 or float64
// where those hold every value, Int64 with blanks past 2**53, the exact
// objects only where nothing else holds them; dates in nanoseconds. Zoned
// dates, which the engine answers in UTC, come back in the zone of the column
// of their name, or in the one zone all of the frame's zoned dates share.
nb::object sql_result(nb::handle result, const SqlInput &in) {
    nb::object out = kit::plain_frame(result);
    if (!kit::is_instance(out, kit::import("pandas").attr("DataFrame")) || nb::len(in.zones) == 0) return out;
    nb::object shared;
    for (auto [label, zone] : in.zones) {
        if (!shared.is_valid()) shared = nb::borrow(zone);
        else if (!kit::equals(kit::str(shared), kit::str(zone))) shared = nb::none();
    }
    nb::object pd = kit::import("pandas");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    Py_ssize_t at = 0;
    for (nb::handle label : out.attr("columns")) {
        Py_ssize_t i = at++;
        nb::object column = out.attr("iloc")[nb::make_tuple(all_rows, i)];
        nb::object zone;
        bool naive = kit::text_is(kit::str(column.attr("dtype")), "datetime64[ns]");
        if (naive && in.nanoseconds.contains(label)) {
            zone = in.nanoseconds[label];
            column = column.attr("dt").attr("tz_localize")("UTC");
        } else if (naive && nb::len(in.nanoseconds) > 0 && !in.naive_dates) {
            // worked out from the dates handed over as UTC times (the frame has no others)
            zone = shared;
            column = column.attr("dt").attr("tz_localize")("UTC");
        } else if (is_zoned(column)) {
            zone = in.zones.contains(label) ? nb::object(in.zones[label]) : shared;
        }
        if (!zone.is_valid() || zone.is_none()) continue;
        if (out.is(result)) out = out.attr("copy")("deep"_a = false);
        out.attr("isetitem")(i, column.attr("dt").attr("tz_convert")(zone).attr("astype")(
                                    pd.attr("DatetimeTZDtype")("ns", zone)));
    }
    return out;
}

nb::object run_sql(nb::handle self, nb::handle table__4__sql, nb::handle step) {
    if (is_dask_frame(table__4__sql))  // the SQL engine reads a frame in memory
        return dask_summary(table__4__sql, nb::list(table__4__sql.attr("columns")),
                            [&](nb::handle whole) { return run_sql(self, whole, step); });
    nb::object code = nb::str(param(step, KVT_PARAM("CODE_BLOCK")));
    nb::object table_name = nb::str(param(step, KVT_PARAM("TABLE_NAME")));
    nb::object sql = kit::import("base64").attr("b64decode")(code).attr("decode")("utf-8");
    nb::object prepared =
        module_attr("SQLUtil").attr("prepare_sql_table_name")("sql"_a = sql, "table_name"_a = table_name);
    nb::object query = import_now("duckdb").attr("query");
    // the SQL engine reads every column in its plain kind (it would read zoned Arrow dates as UTC)
    SqlInput in = sql_input(table__4__sql, prepared);
    nb::object result =
        module_attr("SQLHelper").attr("run_sql")("query"_a = query, "table__4__sql"_a = in.frame, "sql"_a = prepared);
    return sql_result(result, in);
}

}  // namespace

void add_save_sql(Members &members) {
    add(members, "_step_save", &save, "df"_a.none(), "step"_a.none());
    add(members, "_step_run_sql", &run_sql, "self"_a, "table__4__sql"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
