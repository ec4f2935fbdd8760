import pytest

from korvantacore.base_terms import AWSResourceAddress, KVTFunction, ModelAlgorithm, ModelType, ResourceAddress

ABS = ["MATH", "ABS", "Absolute value of a number", "", "https://help/abs", "",
       [["!Number", "Integer, Decimal", "Any number"]], "Integer, Decimal"]
FIELDS = ["category", "name", "description", "example", "help_url", "keywords", "arr_param", "return_type"]


def entry(*params, name="F"):
    return ["MATH", name, "d", "", "u", "", [[p, "Any", "x"] for p in params], "Any"]


def test_function_descriptor_keeps_the_entry_items():
    f = KVTFunction(ABS)
    assert list(vars(f)) == FIELDS
    assert all(getattr(f, field) is item for field, item in zip(FIELDS, ABS))
    assert f.arr_param[0][0] == "!Number"
    assert KVTFunction(function_def=entry()).arr_param == []
    assert KVTFunction(ABS + ["ignored"]).return_type == "Integer, Decimal"


@pytest.mark.parametrize(
    "params, duplicate",
    [
        (("!Value", "*Value"), True),
        (("Value 1", "!Value 1"), True),
        (("!A", "!B", "*B"), True),
        (("A!*", "*!A"), True),
        (("Value1", "Value 1"), False),
        (("Text", "text"), False),
        (("!Only",), False),
    ],
)
def test_duplicate_parameters(params, duplicate):
    if duplicate:
        with pytest.raises(NameError) as ei:
            KVTFunction(entry(*params, name="CONCAT"))
        assert str(ei.value) == "Function CONCAT has two parameters with the same name"
    else:
        KVTFunction(entry(*params))


class MyList(list):
    pass


@pytest.mark.parametrize(
    "function_def, error, match",
    [
        (tuple(ABS), TypeError, "function_def"),
        (None, TypeError, "function_def"),
        (MyList(ABS), TypeError, "function_def"),
        (ABS[:7], IndexError, "list index out of range"),
        (entry()[:6] + [[[5, "x", "y"], ["A", "x", "y"]], "Any"], AttributeError, "replace"),
        (entry()[:6] + [[["A", "x", "y"], None], "Any"], TypeError, "subscriptable"),
    ],
)
def test_function_descriptor_errors(function_def, error, match):
    with pytest.raises(error, match=match):
        KVTFunction(function_def)


def test_model_type_equality_and_text():
    assert not isinstance(ModelType.REGRESSION, str)
    assert str(ModelType.ANOMALY) == "ANOMALY"
    assert ModelType.REGRESSION == "REGRESSION" and "REGRESSION" == ModelType.REGRESSION
    assert ModelType.REGRESSION != "regression" and ModelType.REGRESSION != ModelType.CLUSTERING
    assert ModelType.REGRESSION == ModelType.REGRESSION


def test_model_type_members_are_unhashable():
    with pytest.raises(TypeError, match="unhashable"):
        {ModelType.REGRESSION}


@pytest.mark.parametrize(
    "text, member",
    [
        ("multiclass classification", ModelType.CLASSIFICATION),
        ("time series clustering", ModelType.CLUSTERING),
        ("timeseries", ModelType.TIME_SERIES),
        ("anomaly detection", ModelType.ANOMALY),
        ("Linear regression", ModelType.REGRESSION),
    ],
)
def test_model_type_from_text(text, member):
    assert ModelType.get_from_str(text) is member


@pytest.mark.parametrize("text, message", [("forecast", "Unknown model type FORECAST"), ("", "Unknown model type ")])
def test_model_type_from_unknown_text(text, message):
    with pytest.raises(NotImplementedError) as ei:
        ModelType.get_from_str(text)
    assert str(ei.value) == message


@pytest.mark.parametrize(
    "short_name, model_type, expected",
    [
        ("LR", ModelType.REGRESSION, ("lr", "Linear Regression")),
        ("lr", ModelType.CLASSIFICATION, ("lr", "Logistic Regression")),
        ("lr", "REGRESSION", ("lr", "Linear Regression")),
        ("kmeans", ModelType.CLUSTERING, ("kmeans", "K-Means Clustering")),
        ("abod", ModelType.ANOMALY, ("abod", "Angle-base Outlier Detection")),
        ("rbfsvm", ModelType.CLASSIFICATION, ("rbfsvm", "SVM - Radial Kernel")),
        ("Auto_Arima", ModelType.TIME_SERIES, ("auto_arima", "Auto ARIMA")),
        (" lr", ModelType.REGRESSION, None),
        ("nope", ModelType.REGRESSION, None),
    ],
)
def test_find_algorithm(short_name, model_type, expected):
    found = ModelAlgorithm.find(short_name, model_type)
    if expected is None:
        assert found is None
    else:
        assert type(found) is ModelAlgorithm
        assert (found.short_name, found.long_name) == expected


@pytest.mark.parametrize(
    "model_type, message", [("regression", "model_type: regression not found"), (None, "model_type: None not found")]
)
def test_find_with_unknown_model_type(model_type, message):
    with pytest.raises(TypeError) as ei:
        ModelAlgorithm.find("lr", model_type)
    assert str(ei.value) == message


def test_find_reads_the_lists_at_each_call(monkeypatch):
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "MODEL_CLUSTERING_ALGO_LIST", ["x-y - Dashed - Name"])
    found = ModelAlgorithm.find("X", ModelType.CLUSTERING)
    assert (found.short_name, found.long_name) == ("x", "y - Dashed - Name")


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: ModelType.get_from_str(None), "str_val"),
        (lambda: ModelAlgorithm.find(None, ModelType.REGRESSION), "short_name"),
        (lambda: ModelAlgorithm("a", 1), "long_name"),
        (lambda: ModelAlgorithm(short_name=ModelType.REGRESSION, long_name="b"), "short_name"),
    ],
)
def test_model_argument_types(call, param):
    with pytest.raises(TypeError, match=param):
        call()


def test_addresses():
    a = AWSResourceAddress("bucket-1", "data/2024/file.csv")
    assert list(vars(a).items()) == [
        ("cloud", "AWS"), ("bucket", "bucket-1"), ("key", "data/2024/file.csv"), ("prefix", "data/2024/"),
    ]
    assert str(a) == "ResourceAddress - cloud: AWS bucket: bucket-1 key = data/2024/file.csv"
    assert str(a) == str(ResourceAddress("AWS", "bucket-1", "data/2024/file.csv"))
    a.key = "other.csv"
    assert a.prefix == "data/2024/" and str(a).endswith(" key = other.csv")
    b = ResourceAddress(cloud="GCP", bucket="b", key="k")
    assert (b.cloud, b.prefix) == ("GCP", "")
    assert b != ResourceAddress("GCP", "b", "k")


@pytest.mark.parametrize(
    "call",
    [
        lambda: ResourceAddress("AWS", None, "k"),
        lambda: ResourceAddress(None, "b", "k"),
        lambda: AWSResourceAddress("b", None),
        lambda: AWSResourceAddress("b", "k", "AWS"),
        lambda: AWSResourceAddress("b", "k", cloud="AWS"),
        lambda: ResourceAddress("AWS", "b"),
    ],
)
def test_address_argument_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "split, error",
    [(("only",), ValueError), (("a", "b", "c"), ValueError), (None, TypeError), (["p", "n"], None), ("pn", None)],
)
def test_address_split_result(monkeypatch, split, error):
    from korvantacore import toolbox

    monkeypatch.setattr(toolbox.ObjectMetaTextUtil, "split_to_prefix_and_name", staticmethod(lambda key: split))
    if error:
        with pytest.raises(error):
            ResourceAddress("AWS", "b", "k")
    else:
        assert ResourceAddress("AWS", "b", "k").prefix == "p"


def test_address_needs_the_split_helper(monkeypatch):
    from korvantacore import toolbox

    monkeypatch.delattr(toolbox, "ObjectMetaTextUtil")
    with pytest.raises(ImportError, match="ObjectMetaTextUtil"):
        ResourceAddress("AWS", "b", "k")


def test_address_needs_the_tool_module_only_when_made(run_py):
    ran = run_py(
        """
        import sys
        sys.modules["korvantacore.toolbox"] = None
        from korvantacore.base_terms import AWSResourceAddress
        try:
            AWSResourceAddress("b", "k")
        except ImportError:
            print("import error")
        """
    )
    assert ran.out.strip() == "import error", ran.err
