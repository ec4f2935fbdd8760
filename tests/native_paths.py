"""The package's native paths turned on or off for a while (KVT_FORMULA_NATIVE)."""
import contextlib
import os


@contextlib.contextmanager
def formulas_native(native):
    """Steps computed natively where they can be (else by the interpreter and pandas alone) while it lasts."""
    was = os.environ.get("KVT_FORMULA_NATIVE")
    os.environ["KVT_FORMULA_NATIVE"] = "1" if native else "0"
    try:
        yield
    finally:
        if was is None:
            del os.environ["KVT_FORMULA_NATIVE"]
        else:
            os.environ["KVT_FORMULA_NATIVE"] = was
