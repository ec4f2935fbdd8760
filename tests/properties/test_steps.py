"""Steps over generated values: one answer whatever kind holds the values,
and arithmetic on exact kinds gives Python's exact answer or fails naming
the column."""
from __future__ import annotations

import decimal
import warnings
from decimal import Decimal

import pandas as pd
import pytest
from hypothesis import given, note, strategies as st

import step_sweep
from column_kinds import date_kinds, id_kinds, long_decimal_kinds, text_kinds, truth_kinds
from properties import strategies as kinds
from properties.checks import exact_number, is_blank, plain

# exact: every digit the drawn values' sums and products need, the widest exponents, an inexact result refused
WIDE = decimal.Context(prec=20_000, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN,
                       traps=[decimal.Inexact, decimal.InvalidOperation])

# a family's drawn values, the column kinds they go into (each set's first
# kind is the reference) and the set of the step sweep whose variants suit them
SETS = {
    # whole Decimals compute as Decimals (5 / 2 is 2.5): the step sweep's sets of them are their own
    "ids": (kinds.ints(-(2**63) + 1, 2**63 - 1), lambda v: id_kinds(v, decimals=False), "ids"),
    "money": (kinds.decimals(2).filter(lambda d: abs(d) < Decimal(10) ** 18), long_decimal_kinds, "long decimals"),
    "texts": (kinds.texts(), text_kinds, "texts"),
    "truths": (st.booleans(), truth_kinds, "truths"),
    "dates": (kinds.stamps("ns", None).map(lambda t: t.floor("us").to_pydatetime()), date_kinds, "dates"),
}


def _quiet(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn()


def _says_nothing(column: pd.Series) -> bool:
    dtype = column.dtype.categories.dtype if isinstance(column.dtype, pd.CategoricalDtype) else column.dtype
    return dtype == object


@pytest.mark.parametrize("set_name", list(SETS))
@kinds.examples(15)
@given(data=st.data())
def test_a_step_gives_one_answer_whatever_kind_holds_the_values(set_name, data):
    """Reference: the step on the kind a CSV load gives the same values (each
    set's first kind); every other kind must give the same frame or fail as
    it fails."""
    from korvantacore.wrangle import WrangleC

    value, build, sweep_set = SETS[set_name]
    values = data.draw(st.lists(st.one_of(st.none(), value), min_size=2, max_size=7))
    columns = _quiet(lambda: build(values))
    variant = data.draw(st.sampled_from([v for v in step_sweep.VARIANTS if step_sweep.runs_on(v, sweep_set)]),
                        label="variant")
    note(f"{variant.step_type} {variant.label}")
    engine = WrangleC()
    names = list(columns)
    if all(v is None for v in values):
        # blanks only: objects and a category of no categories hold no value to
        # tell what they hold, so only the kinds that say so answer alike
        names = [n for n in names if not _says_nothing(columns[n])]
    reference = columns[names[0]]
    want = _quiet(lambda: step_sweep.outcome(engine, step_sweep.frame_with(reference.copy()),
                                             step_sweep.make_step(variant, reference.name, reference)))
    for kind in names[1:]:
        column = columns[kind].copy()
        got = _quiet(lambda: step_sweep.outcome(engine, step_sweep.frame_with(column),
                                                step_sweep.make_step(variant, column.name, reference)))
        key = f"{variant.step_type} {variant.label} on {sweep_set} as {kind}"
        if key in step_sweep.EXEMPT_DIFFERENCES:
            continue
        written = step_sweep.reference_column(variant, column, reference)
        expected = want if written is reference else _quiet(lambda: step_sweep.outcome(
            engine, step_sweep.frame_with(written), step_sweep.make_step(variant, written.name, reference)))
        found = step_sweep.difference(got, expected)
        assert found is None, f"{key}: {found}"


EXACT_KINDS = {
    "ints": ["Int64", "object ints", "arrow int64", "int64"],
    "decimals": ["object decimals", "arrow decimal128(38,2)", "arrow decimal128(38,6)"],
}
OPS = {"+": lambda a, b: WIDE.add(a, b), "-": lambda a, b: WIDE.subtract(a, b), "*": lambda a, b: WIDE.multiply(a, b)}


@st.composite
def operands(draw):
    family = draw(st.sampled_from(list(EXACT_KINDS)))
    left, right = (draw(st.sampled_from(EXACT_KINDS[family])) for _ in range(2))
    rows = draw(st.integers(1, 6))
    a, av = draw(kinds.column(left, rows))
    b, bv = draw(kinds.column(right, rows))
    return left, right, a, av, b, bv


@pytest.mark.parametrize("op", list(OPS))
@kinds.examples(25)
@given(drawn=operands())
def test_arithmetic_on_exact_kinds_is_exact(op, drawn):
    """Reference: Python's `decimal`, exact (whole numbers and decimals
    alike); a result the column's kind cannot hold fails the
    step with a message naming a column."""
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wrangle import WrangleC

    left, right, a, av, b, bv = drawn
    frame = pd.DataFrame({"qty": a.reset_index(drop=True), "price": b.reset_index(drop=True)})
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n",
                                       StepParam.FORMULA_EXPRESSION: f"col[qty] {op} col[price]"})
    try:
        out = _quiet(lambda: WrangleC().run_step(frame.copy(), step))["n"]
    except Exception as e:  # noqa: BLE001 - a refusal must name the column it cannot compute
        assert "qty" in str(e) or "price" in str(e), f"{type(e).__name__}: {e}"
        return
    for x, y, got in zip(av, bv, out):
        if x is None or y is None:
            assert is_blank(got), (x, y, got)
            continue
        want = OPS[op](Decimal(x), Decimal(y))
        assert exact_number(got) == want, f"{x!r} {op} {y!r}: got {plain(got)!r}, want {want}"


FAR_EXPONENT_RUN = """
import json, sys, warnings
from decimal import Decimal
import pandas as pd
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC
warnings.simplefilter("ignore")
qty, price, formula = json.loads(sys.argv[1])
frame = pd.DataFrame({"qty": pd.Series([Decimal(v) for v in qty], dtype=object),
                      "price": pd.Series([Decimal(v) for v in price], dtype=object)})
step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
try:
    out = WrangleC().run_step(frame, step)["n"]
except Exception as e:
    print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
else:
    print(json.dumps({"values": [str(v) for v in out]}))
"""


@pytest.mark.parametrize("op", ["+", "*"])
@kinds.examples(2)
@given(exponent=st.sampled_from([30, -30, 400, -400, 5000, 999_999_999, -999_999_999]),
       digits=st.integers(1, 10**6))
def test_exact_steps_on_far_exponents_finish(op, exponent, digits):
    """Reference: Python's `decimal`, exact, with the widest exponents; the
    step finishes within a time limit with that answer, or fails naming a
    column (a result whose digits it does not write out)."""
    import json
    import subprocess
    import sys

    qty, price = [f"{digits}E{exponent}"], ["1.5"]
    try:
        ran = subprocess.run([sys.executable, "-c", FAR_EXPONENT_RUN,
                              json.dumps([qty, price, f"col[qty] {op} col[price]"])],
                             capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{qty[0]} {op} {price[0]} did not finish within 30 s")
    answer = json.loads(ran.stdout.strip().splitlines()[-1])
    if "error" in answer:
        assert "qty" in answer["error"] or "price" in answer["error"], answer["error"]
        return
    try:
        want = OPS[op](Decimal(qty[0]), Decimal(price[0]))
    except decimal.Inexact:
        pytest.fail(f"{qty[0]} {op} {price[0]} has no exact answer, yet the step gave {answer['values'][0][:40]}")
    assert Decimal(answer["values"][0]) == want, (answer, want)
