// Compute engines: the frame-type alias and the data frame utilities that the
// data-preparation modules use. Spark, Dask and RAPIDS sessions belong here too.
#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Column name -> dtype name, in column order.
nb::dict get_df_dtype_dict(nb::handle df) {
    nb::dict out;
    nb::object dtypes = df.attr("dtypes");
    nb::object items = dtypes.attr("items")();
    for (nb::handle item : items) {
        nb::handle name = item[0];
        out[name] = kit::str(item[1]);
    }
    return out;
}

// {name: dtype name} -> ({non-date entries}, [date column names] or None).
nb::tuple split_dates(nb::handle dtype_dict) {
    kit::require_dict(dtype_dict, "dtype_dict");
    nb::dict others;
    nb::list dates;
    for (auto [name, type_name] : nb::borrow<nb::dict>(dtype_dict)) {
        if (kit::truthy(type_name.attr("startswith")("datetime")))
            dates.append(name);
        else
            others[name] = type_name;
    }
    return nb::make_tuple(others, nb::len(dates) ? nb::object(dates) : nb::none());
}

}  // namespace

KIT_MODULE(compute_backends, m) {
    // The engines' frame types. pandas is always there; the others are named
    // lazily so that loading this module imports none of Dask, Spark or RAPIDS.
    nb::object typing = kit::import("typing");
    nb::object frames = nb::make_tuple(kit::import("pandas").attr("DataFrame"), nb::str("pyspark.pandas.DataFrame"),
                                       nb::str("dask.dataframe.DataFrame"), nb::str("cudf.DataFrame"),
                                       nb::str("dask_cudf.DataFrame"));
    m.attr("AllEngineTypes") = typing.attr("Union").attr("__getitem__")(frames);

    kit::ClassBuilder util(m, "DataFrameUtil");
    util.def_static("get_df_dtype_dict", &get_df_dtype_dict, "df"_a);
    util.def_static("split_dates", &split_dates, "dtype_dict"_a.none());
    util.finish();
}
