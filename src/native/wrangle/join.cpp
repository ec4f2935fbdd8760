// JOIN with a frame held in memory: key joins of any kind, cross joins, the
// overlap suffix and the optional summary column.
#include "native/wrangle/wrangle.h"

#include <vector>

namespace kvt::wrangle {

namespace {

// A key of Decimals meets a key of other numbers as Decimals: 0.1 matches
// Decimal("0.10"), as a CSV load of its text reads it, and no float rounds a
// Decimal on the way. `left` and `right` are the frames' plain views (copied
// before a key of theirs is set).
void meet_decimal_keys(nb::object &left, nb::object &right, nb::handle left_keys, nb::handle right_keys) {
    Py_ssize_t n = std::min(nb::len(left_keys), nb::len(right_keys));
    auto numbers = [](nb::handle col) { return kit::value_kind(col) == kit::ValueKind::numbers; };
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object lk = left_keys[i], rk = right_keys[i];
        if (!kit::truthy(left.attr("columns").attr("is_unique")) || !kit::truthy(right.attr("columns").attr("is_unique")))
            return;  // the frame library refuses a repeated key itself
        nb::object l = left[lk], r = right[rk];
        bool l_dec = kit::holds_decimals(l), r_dec = kit::holds_decimals(r);
        if (l_dec == r_dec || !numbers(l) || !numbers(r)) continue;
        nb::object &side = l_dec ? right : left;
        nb::object key = l_dec ? rk : lk;
        side = side.attr("copy")("deep"_a = false);
        side[key] = kit::decimal_objects(l_dec ? r : l);
    }
}

// A key that holds only blanks takes the kind of the key it meets (of two,
// the right one the left's): blanks
// carry no kind of their own (a column of None is objects, of NaN floats), and
// the frame library refuses to merge objects on numbers or dates.
void meet_blank_keys(nb::object &left, nb::object &right, nb::handle left_keys, nb::handle right_keys) {
    Py_ssize_t n = std::min(nb::len(left_keys), nb::len(right_keys));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!kit::truthy(left.attr("columns").attr("is_unique")) || !kit::truthy(right.attr("columns").attr("is_unique")))
            return;
        nb::object lk = left_keys[i], rk = right_keys[i];
        nb::object l = left[lk], r = right[rk];
        nb::object l_type = l.attr("dtype"), r_type = r.attr("dtype");
        if (l_type.equal(r_type)) continue;
        bool l_blank = kit::truthy(l.attr("isna")().attr("all")()), r_blank = kit::truthy(r.attr("isna")().attr("all")());
        if (!l_blank && !r_blank) continue;
        l_blank = l_blank && !r_blank;  // both blank: the left key keeps its kind
        nb::object &side = l_blank ? left : right;
        side = side.attr("copy")("deep"_a = false);
        side[l_blank ? lk : rk] = (l_blank ? l : r).attr("astype")(l_blank ? r_type : l_type);
    }
}

// A key of nullable whole numbers (Int64, Arrow ints) meets the other key in
// its plain kind, float64 where it has a blank; in the joined frame it is
// held in its own kind again, so that its ids stay whole numbers (ID-5, not
// ID-5.0). `names`: the key's name in the result for each key of `frame`.
void keep_key_kinds(nb::handle result, nb::handle frame, nb::handle keys, const std::vector<nb::object> &names) {
    nb::object types = kit::import("pandas.api.types");
    nb::object columns = nb::getattr(result, KIT_NAME("columns"));
    if (!kit::truthy(nb::getattr(columns, KIT_NAME("is_unique")))) return;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i].is_valid() || !kit::contains(columns, names[i])) continue;
        nb::object own = nb::getattr(frame, KIT_NAME("dtypes"))[nb::handle(keys)[i]];
        if (!kit::truthy(types.attr("is_extension_array_dtype")(own)) || !kit::truthy(types.attr("is_integer_dtype")(own)))
            continue;
        nb::object joined = result[names[i]];
        if (py_eq(nb::getattr(joined, KIT_NAME("dtype")), own)) continue;
        try {
            nb::object held = joined.attr("astype")(own);
            // only where every key is the same number in its own kind
            if (!kit::truthy(held.attr("astype")("float64").attr("equals")(joined.attr("astype")("float64")))) continue;
            result[names[i]] = held;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

nb::object join(nb::handle df, nb::handle step) {
    nb::object conf = module_attr("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
    int in_memory = PyObject_IsInstance(conf.ptr(), module_attr("InMemoryConnConf").ptr());
    if (in_memory < 0) throw nb::python_error();
    kit::check(in_memory != 0, nb::str("Local korvantacore can only join in "
                                       "memory. Use Node for other connections"));
    nb::object right = nb::getattr(conf, KIT_NAME("df"));

    nb::object left_key = param(step, KVT_PARAM("LEFT_KEY_COLUMN_NAME"));
    nb::object right_key = param(step, KVT_PARAM("RIGHT_KEY_COLUMN_NAME"));
    nb::object how = nb::str(param(step, KVT_PARAM("JOIN_TECHNIQUE"))).attr("lower")();
    nb::object suffix = param(step, KVT_PARAM("JOIN_SUFFIX_FOR_OVERLAP"));
    nb::object summary = param(step, KVT_PARAM("JOIN_SUMMARY_COLUMN"));
    Engine eng = engine_of(df);
    bool cross = PyUnicode_CompareWithASCIIString(how.ptr(), "cross") == 0;
    if (eng.kind == Eng::DASK) {
        if (cross) print_line(nb::str("Cross join is experimental and might not work."));
        // the kinds keys meet in are the whole columns' (a partition of only blanks tells none)
        return dask_summary(df, step, nb::list(df.attr("columns")), "_step_join");
    }

    // Spark's merge has no indicator.
    nb::dict extra;
    if (eng.kind != Eng::SPARK) extra["indicator"] = summary;
    nb::object suffixes = nb::make_tuple(nb::str(""), suffix);
    nb::object result;
    if (cross) {
        if (eng.kind == Eng::RAPIDS_DASK || eng.kind == Eng::SPARK)
            print_line(nb::str("Cross join is experimental and might not work."));
        result = df.attr("merge")(right, "how"_a = how, "suffixes"_a = suffixes, **extra);
    } else {
        nb::list left_keys = labels_of(left_key), right_keys = labels_of(right_key);
        require_columns(df, left_keys);
        require_columns(right, right_keys);
        // keys meet in the plain kind of their values (dates held as objects
        // match dates); the other columns keep their kinds
        nb::object left = with_plain_columns(df, left_keys), right_view = with_plain_columns(right, right_keys);
        if (eng.kind == Eng::PANDAS) {
            meet_decimal_keys(left, right_view, left_keys, right_keys);
            meet_blank_keys(left, right_view, left_keys, right_keys);
        }
        result = left.attr("merge")(right_view, "how"_a = how, "left_on"_a = left_key, "right_on"_a = right_key,
                                    "suffixes"_a = suffixes, **extra);
        if (eng.kind == Eng::PANDAS) {
            // the keys' names in the result: a right key named as a left column has the suffix, or is the left key
            std::vector<nb::object> left_names, right_names;
            nb::object left_columns = nb::getattr(df, KIT_NAME("columns"));
            for (nb::handle k : left_keys) left_names.push_back(nb::borrow(k));
            for (size_t i = 0; i < nb::len(right_keys); ++i) {
                nb::object k = right_keys[i];
                bool paired = i < nb::len(left_keys) && py_eq(left_keys[i], k);
                if (!kit::contains(left_columns, k)) right_names.push_back(k);
                else if (!paired && PyUnicode_Check(k.ptr()) && PyUnicode_Check(suffix.ptr())) right_names.push_back(k + suffix);
                else right_names.push_back(nb::object());
            }
            keep_key_kinds(result, df, left_keys, left_names);
            keep_key_kinds(result, right, right_keys, right_names);
        }
    }
    if (kit::truthy(summary) && nb::len(extra) > 0) {
        nb::dict rename;
        rename["_merge"] = nb::str("_join_summary");
        result = result.attr("rename")("columns"_a = rename);
    }
    return result;
}

}  // namespace

void add_join(Members &members) { add(members, "_step_join", &join, "df"_a.none(), "step"_a.none()); }

}  // namespace kvt::wrangle
