import datetime

import pytest

from korvantacore.recipe_kit import SnippetParam, SnippetParamTypes
from korvantacore.wire_types import SnippetParamJS


def param(name, param_type="str", is_list=False, optional=False, docs=None, default_value=None, enum_values=None):
    return SnippetParam(name=name, optional=optional, param_type=param_type, is_list=is_list,
                        default_value=default_value, enum_values=enum_values, docs=docs)


def test_param_types():
    assert [(m.name, m.value) for m in SnippetParamTypes] == [
        ("INT", "int"), ("STR", "str"), ("FLOAT", "float"), ("BOOL", "bool"), ("DATE", "date"),
        ("DATE_TIME", "datetime"), ("OBJECT", "object")]
    assert SnippetParamTypes.INT == "int"
    first, second = SnippetParamTypes.values(), SnippetParamTypes.values()
    assert first == ["int", "str", "float", "bool", "date", "datetime", "object"]
    assert first is not second


# name, type, is_list, optional, column name, column type, name for users, label
NAMES = [
    ("max_rows", "int", False, False, None, None, "Max rows", "* Max rows:"),
    ("max_rows", "int", False, True, None, None, "Max rows", "Max rows:"),
    ("customerID", "str", False, False, None, None, "Customerid", "* Customerid:"),
    ("limit_col", "int", False, False, None, None, "Limit col", "* Limit col:"),
    ("target_col", "str", False, False, "target", None, "Target column", "* Target column:"),
    ("feature_col_list", "str", True, True, "feature", None, "Feature columns", "Feature columns:"),
    ("order_amount_col", "str", False, False, "order_amount", None, "Order amount column", "* Order amount column:"),
    ("order_amount_float_col", "str", False, False, "order_amount number", "number", "Order amount number column",
     "* Order amount number column:"),
    ("sales_int_col", "str", False, False, "sales integer", "integer", "Sales integer column",
     "* Sales integer column:"),
    ("int_col", "str", False, False, "integer", "integer", "Integer column", "* Integer column:"),
    ("numeric_col", "str", False, False, "number", "number", "Number column", "* Number column:"),
    ("number_col_list", "str", True, False, "number", "number", "Number columns", "* Number columns:"),
    ("start_datetime_col", "str", False, False, "start_datetime", None, "Start datetime column",
     "* Start datetime column:"),
    ("Sales_INT_col", "str", False, False, "Sales_INT", None, "Sales int column", "* Sales int column:"),
    ("_int_col", "str", False, False, " integer", "integer", " integer column", "*  integer column:"),
    ("order_date_col", "str", False, False, "order datetime", "datetime", "Order datetime column",
     "* Order datetime column:"),
    ("flag_col_list", "str", False, False, "flag", None, "Flag column", "* Flag column:"),
    ("target_col", None, False, False, None, None, "Target col", "* Target col:"),
    # A picker with no column name is shown by its own name.
    ("_col", "str", False, False, "", None, " col", "*  col:"),
    ("_col_list", "str", True, True, "", None, " col list", " col list:"),
]


@pytest.mark.parametrize("row", NAMES, ids=[f"{r[0]}-{r[1]}" for r in NAMES])
def test_column_rules_and_names(row):
    name, param_type, is_list, optional, col_name, col_type, users, label = row
    p = param(name, param_type, is_list, optional)
    assert p.is_column is (col_name is not None)
    assert p._get_user_friendly_column_name_and_type() == (col_name, col_type)
    assert (p.user_friendly_column_name, p.actual_column_type) == (col_name, col_type)
    assert p.name_for_users == users
    assert p.label_text == label


def test_private_column_rule():
    rule = SnippetParam._SnippetParam__get_col_name_and_type
    assert rule("order_date", "date", "datetime") == (True, "order datetime", "datetime")
    assert rule("int", "int", "integer") == (True, "integer", "integer")
    assert rule("mint", "int", "integer") == (False, "mint", None)


def test_transfer_record():
    day = datetime.date(2024, 1, 31)
    js = param("amount_float_col_list", is_list=True, optional=True, docs="Columns.", default_value=day,
               enum_values=[]).to_pydantic_obj()
    assert isinstance(js, SnippetParamJS)
    assert js.model_dump() == {
        "name": "amount_float_col_list", "optional": True, "param_type": "str", "is_list": True,
        "default_value": day, "enum_values": [], "docs": "Columns.", "name_for_users": "Amount number columns",
        "is_column": True, "actual_column_type": "number", "user_friendly_column_name": "amount number"}

    plain = param("limit", "int", docs="").to_pydantic_obj()
    assert plain.model_dump() == {
        "name": "limit", "optional": None, "param_type": "int", "is_list": None, "default_value": None,
        "enum_values": None, "docs": None, "name_for_users": "Limit", "is_column": None,
        "actual_column_type": None, "user_friendly_column_name": None}

    bare = param("_col").to_pydantic_obj()
    assert bare.is_column is True and bare.user_friendly_column_name is None and bare.name_for_users == " col"


@pytest.mark.parametrize(
    "kwargs, argument",
    [({"name": None}, "name"), ({"name": 1}, "name"), ({"param_type": 3}, "param_type"), ({"docs": b"x"}, "docs"),
     ({"enum_values": ()}, "enum_values")],
)
def test_constructor_refuses_wrong_kinds(kwargs, argument):
    args = dict(name="x", optional=False, param_type=None, is_list=False, default_value=None, enum_values=None,
                docs=None)
    args.update(kwargs)
    with pytest.raises(TypeError, match=argument):
        SnippetParam(**args)


def test_fields_in_order():
    p = param("x", "int")
    assert list(p.__dict__) == ["name", "optional", "param_type", "is_list", "default_value", "enum_values", "docs"]
    with pytest.raises(TypeError):
        SnippetParam("x", False, "int", False, None, None)
