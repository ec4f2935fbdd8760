// KVTCoreType (column type names of the host's type names), KVTEng (the
// engine behind a data frame) and KVTFileType (data file types by ending).
#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

namespace {

// ---------------------------------------------------------------- KVTCoreType

nb::object python_to_kvt_type(nb::handle python_type) {
    kit::require_str(python_type, "python_type");
    nb::object name = python_type.attr("strip")().attr("lower")();
    static const std::pair<const char *, const char *> table[] = {
        {"int", "Integer"}, {"str", "Text"}, {"float", "Decimal"}, {"bool", "Boolean"}, {"datetime", "DateTime"}};
    for (auto [type_name, column_type] : table)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), type_name) == 0) return nb::str(column_type);
    return nb::str("Any");
}

// ---------------------------------------------------------------- KVTEng

PyObject *g_engine_cls = nullptr;

nb::object full_class_name(nb::handle o) {
    nb::object cls = nb::getattr(o, KIT_NAME("__class__"));
    nb::object module = nb::getattr(cls, KIT_NAME("__module__"));
    nb::object builtins_name =
        nb::getattr(nb::getattr(nb::handle((PyObject *)&PyUnicode_Type), KIT_NAME("__class__")), KIT_NAME("__module__"));
    nb::object name = nb::getattr(cls, KIT_NAME("__name__"));
    if (module.is_none() || py_eq(module, builtins_name)) return name;
    return nb::str(module) + nb::str(".") + nb::str(name);
}

nb::object get_eng(nb::handle df) {
    nb::handle cls(g_engine_cls);
    nb::str name(nb::getattr(cls, KIT_NAME("full_class_name"))(df));
    static const std::pair<const char *, const char *> rules[] = {
        {"pandas", "PANDAS"}, {"dask_cudf", "RAPIDS_DASK"}, {"dask", "DASK"}, {"cudf", "RAPIDS"}, {"pyspark", "SPARK"}};
    const bool has_frame = PyUnicode_Find(name.ptr(), KIT_NAME("DataFrame").ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0;
    if (PyErr_Occurred()) throw nb::python_error();
    if (has_frame) {
        for (auto [prefix, member] : rules) {
            int r = PyUnicode_Tailmatch(name.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw nb::python_error();
            if (r) return nb::getattr(cls, member);
        }
    }
    nb::object msg = nb::str("DataFrame type ") + name +
                     nb::str(" unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), RAPIDS+DASK (dask_cudf) or Spark "
                             "(Pandas compatible) DataFrames");
    kit::raise(PyExc_AttributeError, msg);
}

// ---------------------------------------------------------------- KVTFileType

PyObject *g_file_type_cls = nullptr;

nb::object from_path(nb::handle path) {
    kit::require_str(path, "path");
    nb::handle cls(g_file_type_cls);
    static const std::pair<const char *, const char *> endings[] = {
        {".csv", "CSV"}, {".part", "PART"}, {".parquet", "PARQUET"}};
    for (auto [ending, member] : endings) {
        int r = PyUnicode_Tailmatch(path.ptr(), nb::str(ending).ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw nb::python_error();
        if (r) return nb::getattr(cls, member);
    }
    return nb::none();
}

}  // namespace

void define_core_type(nb::module_ &m) {
    kit::ClassBuilder c(m, "KVTCoreType");
    c.doc("The package's column type names, mapped from Python type names.");
    c.def_static("python_to_kvt_type", &python_to_kvt_type, "python_type"_a.none());
    c.types("python_to_kvt_type", {{"python_type", "str"}, {"return", "str"}});
    c.doc("python_to_kvt_type",
          "Returns the column type name for a Python type name (\"int\" gives \"Integer\", \"str\" gives\n"
          "\"Text\", ...), or \"Any\" for an unknown name. Raises TypeError when python_type is not text.");
    c.finish();
}

void define_engines(nb::module_ &m) {
    kit::ClassBuilder c(m, "KVTEng", {&PyUnicode_Type, kit::import("enum").attr("Enum")});
    c.doc("The data frame engines a worksheet can run on.");
    for (const char *name : {"AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"}) c.attr(name, nb::str(name));
    c.from_value();
    c.def_static("full_class_name", &full_class_name, "o"_a.none());
    c.def_static("get_eng", &get_eng, "df"_a.none());
    c.doc("from_value", "Returns the member whose value matches `value` (or `value.value`), ignoring case.\nRaises ValueError when no member matches.");
    c.doc("full_class_name", "Returns the module-qualified class name of `o` (the bare name for built-in types).");
    c.doc("get_eng",
          "Returns the engine of the data frame `df` (pandas, Dask, RAPIDS, RAPIDS with Dask or Spark).\n"
          "Raises AttributeError for an object that is not a known data frame.");
    c.types("from_value", {{"value", "str | enum.Enum"}, {"return", "KVTEng"}});
    c.types("full_class_name", {{"return", "str"}});
    c.types("get_eng", {{"return", "KVTEng"}});
    c.def("__str__", &upper_text, "self"_a);
    c.types("__str__", {{"return", "str"}});
    g_engine_cls = c.finish().inc_ref().ptr();
}

void define_file_type(nb::module_ &m) {
    kit::ClassBuilder c(m, "KVTFileType", {&PyUnicode_Type, kit::import("enum").attr("Enum")});
    c.doc("The kinds of data file the package reads.");
    for (const char *name : {"CSV", "PART", "PARQUET"}) c.attr(name, nb::str(name));
    c.def_static("from_path", &from_path, "path"_a.none());
    c.types("from_path", {{"path", "str"}, {"return", "KVTFileType | None"}});
    c.doc("from_path",
          "Returns the file type given by the ending of `path` (.csv, .part, .parquet, any case), or None.\n"
          "Raises TypeError when path is not text.");
    g_file_type_cls = c.finish().inc_ref().ptr();
}

}  // namespace kvt::base_terms
