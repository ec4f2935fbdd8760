import json
import logging

import pytest

from korvantacore.folio import ColStats, ColViewStat, Worksheet

FIELDS = ["col_name", "view_index", "is_hidden", "is_selected", "width", "select_order"]


def saved(view):
    return json.loads(json.dumps(view, default=Worksheet.json_converter))


def test_view_state_defaults_and_surplus_arguments():
    assert saved(ColViewStat()) == dict(zip(FIELDS, [None, None, False, False, -1, -1]))
    view = ColViewStat("a", 1, "yes", 0, 80, 2, "seventh", "eighth", colour="red")
    assert list(view.__dict__) == FIELDS
    assert [getattr(view, f) for f in FIELDS] == ["a", 1, "yes", 0, 80, 2]


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"col_name": 1}, "col_name"),
        ({"view_index": True}, "view_index"),
        ({"view_index": 1.0}, "view_index"),
        ({"width": None}, "width"),
        ({"width": False}, "width"),
        ({"select_order": None}, "select_order"),
        ({"select_order": "1"}, "select_order"),
    ],
)
def test_view_state_checks(kwargs, name):
    with pytest.raises(TypeError, match=name):
        ColViewStat(**kwargs)


def test_restore_with_null_and_extra_keys():
    view = ColViewStat.create_from_dict(
        {"select_order": 3, "width": None, "is_hidden": None, "view_index": None, "col_name": "a",
         "is_selected": True, "other": 1})
    assert saved(view) == {"col_name": "a", "view_index": None, "is_hidden": False, "is_selected": True,
                           "width": -1, "select_order": 3}
    assert list(saved(view)) == FIELDS
    assert not hasattr(view, "other")


def test_restore_takes_values_unchecked():
    assert ColViewStat.create_from_dict({"width": "wide"}).width == "wide"


def test_restore_from_an_empty_dictionary_warns_per_field(core_log):
    assert saved(ColViewStat.create_from_dict({})) == saved(ColViewStat())
    warnings = core_log.at(logging.WARNING)
    assert [f for f in FIELDS if any(f in w.getMessage() for w in warnings)] == FIELDS


@pytest.mark.parametrize("arg", [None, [], "x"])
def test_restore_needs_a_dictionary(arg):
    with pytest.raises(TypeError, match="col_view_stat_dict"):
        ColViewStat.create_from_dict(arg)


def test_column_statistics_record():
    stats = ColStats("a", {"mean": 1.0}, [1, 2], [0.0, 0.5, 1.0])
    assert stats.__dict__ == {"col_name": "a", "stats": {"mean": 1.0}, "hist_values": [1, 2],
                              "bin_edges": [0.0, 0.5, 1.0], "is_boolean_field": False}
    assert ColStats("b", None, None, None, True).is_boolean_field is True


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None, 1, 2, 3), {}),
        (("a", 1, 2), {}),
        (("a", 1, 2, 3, False, "extra"), {}),
        (("a", 1, 2), {"bin_edges": 3}),
    ],
)
def test_column_statistics_refusals(args, kwargs):
    with pytest.raises(TypeError):
        ColStats(*args, **kwargs)
