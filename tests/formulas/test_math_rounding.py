"""Rounding, integer parts and sign: ABS, SIGN, NEGATIVE, ROUND, AROUND, TRUNC, INT, INT2, FIX, CEILING,
FLOOR, CEILING2, FLOOR2 and FACT."""
import decimal
import math
import threading

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = math.nan


@pytest.mark.parametrize(
    "call, expected",
    [
        (("round", 2.5, 0), 2.0),
        (("round", 3.5, 0), 4.0),
        (("round", 0.125, 2), 0.12),
        (("round", 2.675, 2), 2.67),
        (("round", 1250, -2), 1200),
        (("round", 1350, -2), 1400),
        (("around", 3), 4),
        (("around", 5), 4),
        (("around", 7), 8),
        (("around", 1), 0),
        (("around", 2.4), 2),
        (("around", 3.2), 4),
        (("around", -3), -4),
        (("trunc", 3.987), 3),
        (("trunc", -3.987), -3),
        (("trunc", 3.14159, 2), 3),
        (("trunc", 1234.5, -2), 1200),
        (("trunc", 1999, -3), 1000),
        (("int", -2.5), -2),
        (("int", 2.9), 2),
        (("int", "12"), 12),
        (("int2", "12"), 12),
        (("int2", -2.5), -2),
        (("fix", -2.5), -3),
        (("fix", 2.5), 2),
        (("ceiling2", -2.5), -2),
        (("floor2", -2.5), -3),
        (("ceiling2", 2.1), 3),
        (("floor2", 2.1), 2),
        (("sign", -4.2), -1),
        (("sign", 0), 0),
        (("sign", 7), 1),
        (("negative", 5), -5),
        (("negative", -2.5), 2.5),
        (("negative", True), -1),
        (("abs", -3), 3),
        (("abs", True), 1),
        (("fact", 5), 120),
        (("fact", 0), 1),
        (("fact", 25), 15511210043330985984000000),  # an exact int
    ],
)
def test_scalar_values(W, call, expected):
    name, *args = call
    got = getattr(W, "kvt_" + name)(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("name", ["around", "trunc", "fix", "sign"])
def test_scalar_nan_gives_nan_like_the_vectorised_form(W, name):
    assert math.isnan(getattr(W, "kvt_" + name)(NAN))
    assert math.isnan(getattr(W, "kvt_" + name)(np.float32("nan")))
    assert np.isnan(getattr(W, f"kvt_{name}_fast")(E, 1, pd.Series([NAN]))).all()


@pytest.mark.parametrize(
    "call, error",
    [
        (("round", 1.5, 2.0), TypeError),
        (("round", "1.5", 1), TypeError),
        (("trunc", math.inf), OverflowError),
        (("int", "12.5"), ValueError),  # a text that spells no integer, as int() answers it
        (("int", None), TypeError),
        (("int", NAN), ValueError),
        (("floor2", NAN), ValueError),
        (("sign", "a"), TypeError),
        (("fact", -1), ValueError),
        (("fact", 5.0), TypeError),
        (("fact", True), TypeError),
    ],
)
def test_scalar_errors(W, call, error):
    name, *args = call
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


@pytest.mark.parametrize(
    "name, n, significance, expected",
    [
        ("ceiling", 2.341, 0.01, 2.35),
        ("floor", 2.349, 0.01, 2.34),
        ("ceiling", -2.341, 0.01, -2.34),
        ("floor", -2.341, 0.01, -2.35),
        # multiples of the significance, not only its decimal places
        ("ceiling", 2.31, 0.5, 2.5),
        ("ceiling", 2.301, 0.05, 2.35),
        ("floor", 2.349, 0.05, 2.3),
        ("ceiling", 2.1, 1, 3.0),
        ("ceiling", 2.1, 1.0, 3.0),
        ("ceiling", 5, 1, 5.0),
        ("ceiling", 7, 0.1, 7.0),
        ("floor", 0.3, 0.1, 0.3),
        ("floor", -2.5, 0, -3.0),  # no multiples of 0: a whole number
        ("ceiling", "2.341", 0.01, 2.35),
        ("ceiling", 2.341, 1e-30, 2.341),
    ],
)
def test_ceiling_and_floor_round_to_a_multiple(W, name, n, significance, expected):
    got = getattr(W, "kvt_" + name)(n, significance)
    assert got == expected and type(got) is float


@pytest.mark.parametrize(
    "n, significance, error, message",
    [
        (1, 1.5, NotImplementedError, "significance > 1 not supported"),
        (1, -0.1, NotImplementedError, "significance < 0 not supported"),
        (1, None, TypeError, None),
        ("abc", 0.1, TypeError, None),
        (math.inf, 0.1, decimal.InvalidOperation, None),
    ],
)
def test_ceiling_and_floor_refusals(W, n, significance, error, message):
    for name in ("kvt_ceiling", "kvt_floor"):
        with pytest.raises(error) as e:
            getattr(W, name)(n, significance)
        if message:
            assert str(e.value) == message


def test_ceiling_and_floor_leave_the_threads_decimal_context_alone(W):
    assert math.isnan(W.kvt_ceiling(NAN, 0.1))
    seen = []

    def run():
        ctx = decimal.getcontext()
        ctx.rounding = decimal.ROUND_HALF_UP
        W.kvt_ceiling(2.341, 0.01)
        W.kvt_floor(2.349, 0.01)
        seen.append((ctx.rounding, decimal.getcontext().rounding, decimal.Decimal("2.5").quantize(decimal.Decimal(1))))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert seen == [(decimal.ROUND_HALF_UP, decimal.ROUND_HALF_UP, decimal.Decimal(3))]


COL = pd.Series([3.0, 2.5, 3.5, 2.4, -2.5, -0.5, 0.0, -0.0, NAN, np.inf, 3.14159, 1234.5, 0.29],
                index=range(20, 33), name="v")


@pytest.mark.parametrize(
    "name, extra, reference",
    [
        ("abs", (), lambda c: np.absolute(c)),
        ("sign", (), lambda c: np.sign(c)),
        ("negative", (), lambda c: np.negative(c)),
        ("around", (), lambda c: np.around(c)),
        ("fix", (), lambda c: np.fix(c)),
        ("ceiling2", (), lambda c: np.ceil(c)),
        ("floor2", (), lambda c: np.floor(c)),
        ("round", (0,), lambda c: np.round(c, 0)),
        ("round", (2,), lambda c: np.round(c, 2)),
        ("round", (-2,), lambda c: np.round(c, -2)),
        ("trunc", (), lambda c: np.trunc(1.0 * c) / 1.0),
        ("trunc", (2,), lambda c: np.trunc(100.0 * c) / 100.0),
        ("trunc", (-2,), lambda c: np.trunc(0.01 * c) / 0.01),
        ("int", (), lambda c: np.trunc(np.array(c))),
    ],
)
@pytest.mark.parametrize("col", [COL, COL.to_numpy(), COL.astype("float32"), pd.Series([3, -4, 5])],
                         ids=["series", "array", "float32", "int"])
def test_vectorised_forms_are_numpys(W, same, name, extra, reference, col):
    # a float32 column is widened, as a CSV load reads the same values
    read = col.astype("float64") if getattr(col, "dtype", None) == "float32" else col
    same(getattr(W, f"kvt_{name}_fast")(E, len(col), col, *extra), reference(read))


def test_vectorised_values(W):
    assert W.kvt_around_fast(E, 4, pd.Series([3.0, 2.5, 3.5, 2.4])).tolist() == [3.0, 2.0, 4.0, 2.0]
    ints = pd.Series([3, 5, 7])
    assert W.kvt_around_fast(E, 3, ints).tolist() == [3, 5, 7]
    assert W.kvt_trunc_fast(E, 3, pd.Series([3.14159, 1234.5, 0.29]), 2).tolist()[::2] == [3.14, 0.28]
    assert W.kvt_trunc_fast(E, 1, pd.Series([1234.5]), -2)[0] == 1200.0
    got = W.kvt_int_fast(E, 2, pd.Series([-2.5, 2.9], index=[5, 6]))
    assert isinstance(got, np.ndarray) and got.tolist() == [-2.0, 2.0]
    int2 = W.kvt_int2_fast(E, 2, pd.Series(["12.7", "-2.5"]))
    assert int2.dtype == np.int64 and int2.tolist() == [12, -2]
    assert W.kvt_fix_fast(E, 2, pd.Series([-2.5, 2.5])).tolist() == [-2.0, 2.0]
    assert W.kvt_sign_fast(E, 1, pd.Series([-4.2]))[0] == -1.0
    assert W.kvt_ceiling2_fast(E, 2, pd.Series([-2.5, 2.1])).tolist() == [-2.0, 3.0]


@pytest.mark.parametrize(
    "values, expected",
    [
        (["12", "-7", "0"], [12, -7, 0]),
        ([2.9, "12"], [2, 12]),
        (["12.5", "1"], ValueError),
        (["x"], ValueError),
    ],
    ids=["texts", "mixed", "decimal-text", "no-number"],
)
@pytest.mark.parametrize("by_rows", [False, True], ids=["columns", "rows"])
def test_int_reads_texts_alike_on_every_path(engine, formula_step, monkeypatch, values, expected, by_rows):
    """INT of a text is int() of it, row by row as over whole columns: the text 12
    is 12, a text that spells no integer is a value error."""
    if by_rows:
        monkeypatch.setattr(type(engine), "_all_f_has_fast", staticmethod(lambda formula: False))
    df = pd.DataFrame({"t": pd.Series(values, dtype=object)})
    if isinstance(expected, type):
        with pytest.raises(expected, match="invalid literal for int"):
            engine.run_step(df, formula_step("INT(col[t])"))
        return
    assert engine.run_step(df, formula_step("INT(col[t])"))["n"].tolist() == expected


@pytest.mark.parametrize("by_rows", [False, True], ids=["columns", "rows"])
def test_int_of_a_text_constant(engine, formula_step, monkeypatch, by_rows):
    if by_rows:
        monkeypatch.setattr(type(engine), "_all_f_has_fast", staticmethod(lambda formula: False))
    assert engine.run_step(pd.DataFrame({"x": [1, 2]}), formula_step("INT('12')"))["n"].tolist() == [12, 12]
    with pytest.raises(ValueError):
        engine.run_step(pd.DataFrame({"x": [1, 2]}), formula_step("INT('12.5')"))
