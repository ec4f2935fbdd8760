"""What the MATH forms share: the array-module choice, operands of other engines and dtypes, and the
native loops giving numpy's results bit for bit."""
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"


def gpu_array(values):
    """An array whose class comes from the GPU array library, as cupy's do."""
    cls = type("ndarray", (np.ndarray,), {"__module__": "cupy._core.core"})
    return np.asarray(values, dtype=float).view(cls)


@pytest.fixture
def fake_cupy(monkeypatch):
    calls = []
    mod = types.ModuleType("cupy")

    def record(name):
        def fn(*args, **kwargs):
            calls.append(name)
            return getattr(np, name)(*(np.asarray(a) for a in args), **kwargs)

        return fn

    for name in ("add", "sqrt", "mod", "divmod", "gcd", "trunc", "nan_to_num", "tan", "arctan"):
        setattr(mod, name, record(name))
    mod.ndarray, mod.array, mod.pi = np.ndarray, np.array, np.pi
    monkeypatch.setitem(sys.modules, "cupy", mod)
    return calls


def test_gpu_operands_choose_cupy(W, fake_cupy):
    g = gpu_array([4.0, 9.0])
    W.kvt_sqrt_fast(E, 2, g)
    W.kvt_add_fast(E, 2, g, g)
    W.kvt_mod_fast(E, 2, g, 3)  # MOD and QUOTIENT choose by their column alone
    W.kvt_quotient_fast(E, 2, g, 3)
    assert fake_cupy == ["sqrt", "add", "mod", "divmod"]


def test_mixed_or_cpu_operands_stay_with_numpy(W, fake_cupy):
    g = gpu_array([4.0, 9.0])
    s = pd.Series([1.0, 2.0])
    W.kvt_add_fast(E, 2, g, s)
    W.kvt_add_fast(E, 2, g, 1)
    W.kvt_sqrt_fast(E, 2, s)
    W.kvt_gcd_fast(E, 2, pd.Series([4, 6]), pd.Series([6, 9]))
    assert fake_cupy == []


def test_without_cupy_gpu_operands_use_numpy(W, monkeypatch, same):
    monkeypatch.setitem(sys.modules, "cupy", None)  # import fails
    g = gpu_array([4.0, 9.0])
    same(W.kvt_sqrt_fast(E, 2, g), np.sqrt(g))
    same(W.kvt_add_fast(E, 2, g, g), np.add(g, g, dtype="float"))


def test_dask_columns_go_through_the_array_module(W):
    dd = pytest.importorskip("dask.dataframe")
    frame = dd.from_pandas(pd.DataFrame({"a": [1.0, -4.0, 9.0], "b": [1, 2, 3]}), npartitions=2)
    got = W.kvt_abs_fast("DASK", 3, frame["a"])
    assert type(got).__module__.startswith("dask") and got.compute().tolist() == [1.0, 4.0, 9.0]
    assert W.kvt_add_fast("DASK", 3, frame["a"], frame["b"]).compute().tolist() == [2.0, -2.0, 12.0]
    assert W.kvt_sum_fast("DASK", 3, frame["a"], 1).tolist() == [2.0, -3.0, 10.0]


@pytest.mark.parametrize(
    "col, read_as",
    [
        (pd.DataFrame({"a": np.arange(10.0) - 4.5, "b": 1.0})["a"].iloc[::2], None),  # not contiguous
        (pd.Series([1.5, None, -2.5], dtype="Float64"), "float64"),  # nullable: read as a CSV load gives them
        (pd.Series([1.5, -2.5], dtype="float32"), "float64"),  # narrow: widened, as a CSV load reads them
        (pd.Series([True, False]), None),
        (pd.Series([1.5, -2.5], dtype="object"), "float64"),
    ],
    ids=["strided", "nullable", "float32", "bool", "object"],
)
def test_other_dtypes_and_layouts_give_numpys_result(W, same, col, read_as):
    read = col if read_as is None else col.astype(read_as)
    same(W.kvt_abs_fast(E, len(col), col), np.absolute(read))
    same(W.kvt_negative_fast(E, len(col), col), np.negative(read))
    same(W.kvt_add_fast(E, len(col), col, col), np.add(read, read, dtype="float"))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20240305)
    specials = [0.0, -0.0, np.nan, np.inf, -np.inf, 0.5, 1.5, 2.5, -0.5, -2.5, 2.675, 0.125, 1e-150, -1e150]
    x = np.concatenate([rng.normal(0, 1e3, 4001), rng.uniform(-5, 5, 4001), specials * 23])
    rng.shuffle(x)
    index = pd.Index(rng.permutation(len(x)) + 3)
    return {
        "x": pd.Series(x, index=index, name="x"),
        # no zeros or infinities: their FP exceptions would hand the call back to numpy
        "y": pd.Series(rng.choice([np.nan, 1.0, -3.0, 7.25, -0.5, 1e-3], len(x)), index=index, name="y"),
        "i": pd.Series(rng.integers(1, 1000, len(x)) * rng.choice([-1, 1], len(x)), index=index, name="i"),
    }


UNARY = {"abs": np.absolute, "negative": np.negative, "square": np.square, "sign": np.sign, "ceiling2": np.ceil,
         "floor2": np.floor, "around": np.around, "fix": np.fix, "sqrt": np.sqrt}


@pytest.mark.parametrize("name", sorted(UNARY))
def test_native_unary_loops_match_numpy(W, same, data, name):
    x = data["x"]
    if name == "sqrt":
        x = x.abs()
    same(getattr(W, f"kvt_{name}_fast")(E, len(x), x), UNARY[name](x))
    same(getattr(W, f"kvt_{name}_fast")(E, len(x), x.to_numpy()), UNARY[name](x.to_numpy()))


@pytest.mark.parametrize("digits", [0, 1, 2, 3, 9, 12, -1, -2, -5])
def test_native_round_and_trunc_match_numpy(W, same, data, digits):
    x = data["x"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        same(W.kvt_round_fast(E, len(x), x, digits), np.round(x, digits))
        stepper = 10.0**digits
        same(W.kvt_trunc_fast(E, len(x), x, digits), np.trunc(stepper * x) / stepper)


@pytest.mark.parametrize("name", ["add", "subtract", "multiply", "divide", "heaviside"])
@pytest.mark.parametrize("pair", ["xy", "xi", "ix", "ii", "x3", "2y", "xy-arrays"])
def test_native_binary_loops_match_numpy(W, same, data, name, pair):
    operands = {"x3": (data["x"], 3), "2y": (2.5, data["y"]),
                "xy-arrays": (data["x"].to_numpy(), data["y"].to_numpy())}.get(pair)
    if operands is None:
        operands = (data[pair[0]], data[pair[1]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        same(getattr(W, f"kvt_{name}_fast")(E, 0, *operands), getattr(np, name)(*operands, dtype="float"))


@pytest.mark.parametrize("name, reduce", [("sum", np.sum), ("product", np.prod), ("nansum", np.nansum),
                                          ("nanprod", np.nanprod)])
def test_native_folds_match_numpy(W, same, data, name, reduce):
    n = len(data["x"])
    operands = (data["x"], data["i"], 2, data["y"].to_numpy(), -1.5, data["y"])
    columns = [W.get_column(pd, n, "float", op) for op in operands]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        same(getattr(W, f"kvt_{name}_fast")(E, n, *operands), reduce(columns, axis=0, dtype="float"))


def test_floating_point_failures_keep_numpys_warnings(W):
    s = pd.Series([1.0, -1.0, 0.0])
    with pytest.warns(RuntimeWarning, match="invalid value"):
        np.sqrt(s.to_numpy())
    with pytest.warns(RuntimeWarning, match="invalid value"):
        got = W.kvt_sqrt_fast(E, 3, s.to_numpy())
    assert np.isnan(got[1])
