// Row order and summaries: sort, group by with flat-named aggregations, and
// sampling one column over regular time intervals.
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

namespace {

const char *g_last_sort_path = "";

// Every engine sorts with its own sort_values (a pandas frame natively where
// the keys allow it, in the same stable order); where a Dask engine cannot
// sort a combination it raises, and the step fails rather than pass the
// frame on unsorted.
nb::object sort(nb::handle df, nb::handle step) {
    Engine eng = engine_of(df);
    nb::object columns = param(step, KVT_PARAM("COLUMN_LIST"));
    nb::object ascending = param_or(step, KVT_PARAM("ASCENDING_LIST"), nb::list());
    if (eng.kind == Eng::OTHER) return nb::borrow(df);
    require_columns(df, labels_of(columns));
    bool given = nb::len(ascending) > 0;
    if (eng.kind == Eng::PANDAS) {
        nb::object rows = sorted_rows(df, columns, given ? nb::handle(ascending) : nb::handle());
        g_last_sort_path = rows.is_valid() ? "native" : "sort_values";
        if (rows.is_valid()) return rows;
    }
    // pandas sorts one key with an unstable algorithm by default: rows of
    // equal keys keep their order only when it is asked to be stable
    if (eng.kind == Eng::PANDAS) {
        if (given) return df.attr("sort_values")("by"_a = columns, "ascending"_a = ascending, "kind"_a = "stable");
        return df.attr("sort_values")("by"_a = columns, "kind"_a = "stable");
    }
    if (given) return df.attr("sort_values")("by"_a = columns, "ascending"_a = ascending);
    return df.attr("sort_values")("by"_a = columns);
}

// Rows whose grouping value is blank form a group of their own (every engine's
// groupby drops them by default), so no row's values go missing from the summary.
nb::object group_by(nb::handle df, nb::handle step) {
    nb::object columns = param(step, KVT_PARAM("COLUMN_LIST"));
    nb::object given = param(step, KVT_PARAM("GROUP_BY_AGG_DICT"));

    // One aggregation name stands for a list of one, so that it names one column.
    nb::dict aggregations;
    nb::list names;
    for (nb::handle item : given.attr("items")()) {
        nb::object key = item[0], value = item[1];
        if (PyUnicode_Check(value.ptr())) {
            nb::list one;
            one.append(value);
            value = one;
        }
        aggregations[key] = value;
        nb::object prefix = nb::str(key) + nb::str("_");
        for (nb::handle aggregation : value) names.append(prefix + nb::str(aggregation));
    }
    nb::list keys = labels_of(columns), summarised(aggregations);
    require_columns(df, keys);
    require_columns(df, summarised);
    // keys and summarised columns in their plain kind: a category column
    // sums, a blank key of any kind is one group
    nb::object frame = with_plain_columns(df, keys + summarised);
    nb::object grouped = engine_of(df).kind == Eng::OTHER ? frame.attr("groupby")(columns)
                                                          : frame.attr("groupby")(columns, "dropna"_a = false);
    nb::object result = grouped.attr("agg")(aggregations);
    nb::setattr(result, KIT_NAME("columns"), names);
    return result.attr("reset_index")();
}

nb::object time_sample(nb::handle df, nb::handle step) {
    nb::object date = param(step, KVT_PARAM("TIME_SAMPLE_DATE_COL"));
    nb::object summary = param(step, KVT_PARAM("TIME_SAMPLE_SUMMARY_COL"));
    nb::object aggregation = param(step, KVT_PARAM("TIME_SAMPLE_AGG_METHOD"));
    nb::object frequency = param(step, KVT_PARAM("TIME_SAMPLE_FREQUENCY"));
    nb::list pair;
    pair.append(date);
    pair.append(summary);
    require_columns(df, pair);
    nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    nb::object two = kit::plain_frame(df.attr("loc")[nb::make_tuple(all_rows, pair)]);
    return two.attr("resample")(frequency, "on"_a = date).attr("agg")(aggregation).attr("reset_index")();
}

}  // namespace

const char *last_sort_path() { return g_last_sort_path; }

void add_reshape(Members &members) {
    add(members, "_step_sort", &sort, "df"_a.none(), "step"_a.none());
    add(members, "_step_group_by", &group_by, "df"_a.none(), "step"_a.none());
    add(members, "_step_time_sample", &time_sample, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
