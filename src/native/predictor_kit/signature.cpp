// Model signatures: a data frame's columns typed as MLflow data types, every
// non-target column an input and the target the single output, and the
// signature's JSON text. MLflow is imported when an operation runs.
//
// The signature types its columns through `models.get_mlflow_data_type`, so a
// replacement on the class is honoured. While the class's own typing is in
// place, a pandas DataFrame with unique column names is typed from its dtypes
// read once (the same dtype each column lookup would give), which spares one
// Series per column on wide frames.
#include <unordered_map>

#include "native/predictor_kit/predictor_kit.h"
#include "kit/extras.h"

namespace kvt::predictor_kit {

namespace {

PyObject *own_data_type = nullptr;  // models.get_mlflow_data_type as defined here

nb::object schema_type(const char *name) { return kit::import_extra("mlflow.types.schema", "models").attr(name); }

// The MLflow data type member named for a pandas dtype's text.
nb::object data_type_of(nb::handle data_type_enum, nb::handle dtype) {
    nb::object text = kit::str(dtype);
    struct Rule {
        const char *prefix;
        const char *member;
    };
    static const Rule rules[] = {
        {"float", "double"}, {"int", "long"}, {"bool", "boolean"}, {"date", "datetime"}, {"object", "string"}};
    for (const Rule &r : rules) {
        Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), nb::str(r.prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (hit < 0) throw nb::python_error();
        if (hit) return nb::getattr(data_type_enum, r.member);
    }
    return nb::getattr(data_type_enum, "string");
}

nb::object item(nb::handle obj, nb::handle key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object get_mlflow_data_type(nb::handle df, nb::handle col_name, nb::args, nb::kwargs) {
    kit::check_arg(col_name, &PyUnicode_Type, "col_name");
    nb::object data_type_enum = schema_type("DataType");
    return data_type_of(data_type_enum, nb::getattr(item(df, col_name), "dtype"));
}

// The dtypes of `df`'s columns in order, when they can stand for one lookup per
// column; an invalid object otherwise.
nb::object dtypes_at_once(nb::handle models, nb::handle df) {
    if (nb::getattr(models, "get_mlflow_data_type").ptr() != own_data_type) return nb::object();
    if (Py_TYPE(df.ptr()) != (PyTypeObject *)kit::import_attr("pandas", "DataFrame").ptr()) return nb::object();
    if (!kit::truthy(nb::getattr(nb::getattr(df, "columns"), "is_unique"))) return nb::object();
    return nb::getattr(df, "dtypes").attr("to_list")();
}

bool non_empty_str(nb::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

nb::object get_model_signature(nb::handle df, nb::handle target, nb::args, nb::kwargs) {
    kit::check_arg(target, &PyUnicode_Type, "target", true);
    nb::object model_signature = kit::import_extra("mlflow.models.signature", "models").attr("ModelSignature");
    nb::object schema = schema_type("Schema"), col_spec = schema_type("ColSpec");
    nb::object models = PK_GLOBAL("models");
    bool has_target = non_empty_str(target);

    nb::list columns = nb::borrow<nb::list>(nb::getattr(df, "columns").attr("to_list")());
    nb::object dtypes = dtypes_at_once(models, df);
    nb::object data_type_enum = dtypes.is_valid() ? schema_type("DataType") : nb::object();
    std::unordered_map<PyObject *, PyObject *> typed;  // dtype -> member, both kept alive by their owners
    nb::list inputs;
    for (size_t i = 0; i < columns.size(); ++i) {
        nb::handle name = columns[i];
        if (has_target && kit::equals(name, target)) continue;
        nb::object type;
        if (dtypes.is_valid()) {
            nb::handle dtype = nb::handle(PyList_GET_ITEM(dtypes.ptr(), (Py_ssize_t)i));
            auto found = typed.find(dtype.ptr());
            if (found == typed.end()) {
                type = data_type_of(data_type_enum, dtype);
                typed.emplace(dtype.ptr(), type.ptr());
            } else {
                type = nb::borrow(found->second);
            }
        } else {
            type = models.attr("get_mlflow_data_type")(df, name);
        }
        inputs.append(col_spec(type, name));
    }
    nb::object input_schema = inputs.size() ? schema(inputs) : nb::none();
    nb::object output_schema = nb::none();
    if (has_target) {
        nb::list outputs;
        outputs.append(col_spec(models.attr("get_mlflow_data_type")(df, target), target));
        output_schema = schema(outputs);
    }
    if (input_schema.is_none() && output_schema.is_none())
        kit::raise(PyExc_AttributeError,
                   "No input or output schema was generated for model signature. Please make "
                   "sure you provided a valid Pandas dataframe");
    return model_signature("inputs"_a = input_schema, "outputs"_a = output_schema);
}

nb::object get_model_signature_json(nb::handle df, nb::handle target, nb::args, nb::kwargs) {
    kit::check_arg(target, &PyUnicode_Type, "target", true);
    nb::object signature = PK_GLOBAL("models").attr("get_model_signature")(df, target);
    return kit::import("json").attr("dumps")(signature.attr("to_dict")());
}

void add(kit::ClassBuilder &c, const char *name, nb::handle impl, const char *signature, const char *doc) {
    c.static_method(name, kit::shaped_member(c, name, impl, signature, doc));
}

}  // namespace

void add_signature_members(kit::ClassBuilder &c) {
    add(c, "get_mlflow_data_type",
        nb::cpp_function(&get_mlflow_data_type, "df"_a.none(), "col_name"_a.none(), "args"_a, "kwargs"_a),
        "(df: 'pd.DataFrame', col_name: str, *args, **kwargs) -> 'DataType'",
        "The MLflow data type of one column of a data frame.\n\n"
        "float columns give DataType.double, int columns DataType.long, bool columns\n"
        "DataType.boolean, datetime columns DataType.datetime and every other column\n"
        "DataType.string.\n\n"
        "Args:\n"
        "    df: the data frame.\n"
        "    col_name: the column's name.\n\n"
        "Returns:\n"
        "    A member of mlflow.types.schema.DataType.\n\n"
        "Example:\n"
        "    models.get_mlflow_data_type(df, \"age\")  # DataType.long for an int64 column\n");
    add(c, "get_model_signature",
        nb::cpp_function(&get_model_signature, "df"_a.none(), "target"_a.none() = nb::none(), "args"_a, "kwargs"_a),
        "(df: pd.DataFrame, target: str | None = None, *args, **kwargs) -> 'ModelSignature'",
        "The MLflow signature of a model trained on a data frame.\n\n"
        "Every column other than `target` becomes an input, in the frame's column order;\n"
        "`target`, when given, is the single output.\n\n"
        "Args:\n"
        "    df: the training data.\n"
        "    target: the name of the predicted column, or None.\n\n"
        "Returns:\n"
        "    An mlflow.models.signature.ModelSignature.\n\n"
        "Example:\n"
        "    signature = models.get_model_signature(df, target=\"churned\")\n");
    add(c, "get_model_signature_json",
        nb::cpp_function(&get_model_signature_json, "df"_a.none(), "target"_a.none() = nb::none(), "args"_a,
                         "kwargs"_a),
        "(df: pd.DataFrame, target: str | None = None, *args, **kwargs) -> str",
        "The JSON text of the MLflow signature of a model trained on a data frame.\n\n"
        "Args:\n"
        "    df: the training data.\n"
        "    target: the name of the predicted column, or None.\n\n"
        "Returns:\n"
        "    The signature's dictionary form (ModelSignature.to_dict()) as JSON text.\n\n"
        "Example:\n"
        "    text = models.get_model_signature_json(df, target=\"churned\")\n");
}

void keep_own_data_type(nb::handle models) {
    own_data_type = nb::getattr(models, "get_mlflow_data_type").inc_ref().ptr();  // kept for the process
}

}  // namespace kvt::predictor_kit
