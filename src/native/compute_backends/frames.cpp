// The frame-type alias of the engines, the Spark error kind, and the column
// type helpers that the worker socket client and the worksheet model use.
#include "native/compute_backends/compute_backends.h"

#include <unordered_map>

namespace kvt::compute_backends {

namespace {

// A dtype's own name ("int64", "datetime64[ns, UTC]"); str() for a listing
// entry that has none.
nb::object dtype_name(nb::handle dtype) {
    if (PyObject *name = PyObject_GetAttr(dtype.ptr(), KIT_NAME("name").ptr())) return nb::steal(name);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return kit::str(dtype);
}

// Column name -> dtype name, in column order. Frames share a few dtype
// objects among many columns: each distinct object is named once.
nb::dict get_df_dtype_dict(nb::handle df) {
    nb::dict out;
    nb::object dtypes = df.attr("dtypes");
    std::unordered_map<PyObject *, nb::object> names;
    auto add = [&](nb::handle column, nb::handle dtype) {
        auto found = names.find(dtype.ptr());
        if (found == names.end()) found = names.emplace(dtype.ptr(), dtype_name(dtype)).first;
        out[column] = found->second;
    };
    if (kit::is_instance(dtypes, CB_GLOBAL("pd").attr("Series"))) {
        // The listing's labels and values as lists: no pair per column.
        nb::list columns = nb::borrow<nb::list>(dtypes.attr("index").attr("tolist")());
        nb::list types = nb::borrow<nb::list>(dtypes.attr("values").attr("tolist")());
        for (size_t i = 0, n = nb::len(columns); i < n; ++i) add(columns[i], types[i]);
        return out;
    }
    for (nb::handle item : dtypes.attr("items")()) add(item[0], item[1]);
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

void define_frame_types(nb::module_ &m) {
    // pandas is always there; the other frames are named lazily so that
    // loading this module imports none of Dask, Spark or RAPIDS.
    nb::object typing = kit::import("typing");
    nb::object frames = nb::make_tuple(kit::import("pandas").attr("DataFrame"), nb::str("pyspark.pandas.DataFrame"),
                                       nb::str("dask.dataframe.DataFrame"), nb::str("cudf.DataFrame"),
                                       nb::str("dask_cudf.DataFrame"));
    m.attr("AllEngineTypes") = typing.attr("Union").attr("__getitem__")(frames);

    kit::ClassBuilder err(m, "SparkError", {PyExc_RuntimeError});
    err.attr("__doc__", nb::str("A Spark session could not be made or kept on this worker."));
    err.finish();
}

void define_frame_util(nb::module_ &m) {
    kit::ClassBuilder util(m, "DataFrameUtil");
    util.attr("__doc__", nb::str("Column type dictionaries of data frames (column name to dtype name)."));
    util.def_static("get_df_dtype_dict", &get_df_dtype_dict, "df"_a,
                    "The column name to dtype name mapping of a data frame, in column order.");
    util.def_static("split_dates", &split_dates, "dtype_dict"_a.none(),
                    "Splits a column type dictionary into (non-date entries, date column names or None).");
    util.types("get_df_dtype_dict", {{"df", "pd.DataFrame"}, {"return", "dict"}});
    util.types("split_dates", {{"dtype_dict", "dict"}, {"return", "tuple[dict, list | None]"}});
    util.finish();
}

}  // namespace kvt::compute_backends
