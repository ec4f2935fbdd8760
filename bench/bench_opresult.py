"""OPResult construction and JSON round trips beside a pure-Python twin.

Run: python bench/bench_opresult.py [N]
"""
import json
import sys
import time
import traceback

from korvantacore.base_terms import OPResult

_WORDS = ("success", "warning", "error", "still_working", "unknown")


class PyOPResult:
    """The same rules written in plain Python."""

    def __init__(self, unknown=None, success=None, warning=None, error=None, still_working=None,
                 status=None, msg=None, details=None, exc_info=None, exc_msg_in_details_only=False,
                 error_code=None, process_uuid=None, user_error=False):
        for name, v in (("status", status), ("msg", msg), ("details", details), ("process_uuid", process_uuid)):
            if v is not None and type(v) is not str:
                raise TypeError(f"argument '{name}' must be str or None, not {type(v).__name__}")
        self.process_uuid = process_uuid
        self.user_error = user_error
        if status:
            assert status in _WORDS
            self.status = status
        else:
            if exc_info:
                error = True
                exc = sys.exc_info()[1]
                if exc is not None:
                    text = f"{type(exc).__name__} occurred: {exc}"
                    if not (exc_msg_in_details_only and msg):
                        msg = f"{msg}\n\n{text}" if msg else text
                    details = (f"{details}\n\n" if details else "") + text + "\n\n" + traceback.format_exc()
            st = None
            if unknown or not (success or warning or error or still_working):
                st = "unknown"
            if success:
                st = "success"
                assert not warning and not error and not still_working
            if success is not None and not success and warning is None and error is None and still_working is None:
                error = True
            if warning:
                st = "warning"
            if error:
                st = "error"
            if still_working:
                st = "still_working"
            self.status = st
        self.msg = msg
        self.details = details
        self.error_code = error_code

    def to_json(self):
        return json.dumps(self.__dict__)

    @staticmethod
    def from_json(json_str):
        return PyOPResult(**json.loads(json_str))

    @property
    def success(self):
        return self.status == "success"


def run(cls, n):
    t0 = time.perf_counter()
    for _ in range(n):
        cls(success=True, msg="m")
    t1 = time.perf_counter()
    for _ in range(n):
        cls.from_json(cls(success=True, msg="m").to_json()).success
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    run(OPResult, 1000)
    run(PyOPResult, 1000)
    c_new, c_rt = min(run(OPResult, n) for _ in range(3))
    p_new, p_rt = min(run(PyOPResult, n) for _ in range(3))
    print(f"OPResult x{n}: construct  C++ {c_new:.3f}s  Python {p_new:.3f}s  ratio {c_new / p_new:.2f}")
    print(f"OPResult x{n}: round trip C++ {c_rt:.3f}s  Python {p_rt:.3f}s  ratio {c_rt / p_rt:.2f}")


if __name__ == "__main__":
    main()
