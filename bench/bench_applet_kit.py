"""Apps: the per-run cost of page security and of endpoint discovery.

- secure_page with a valid page session (configure the page, see the stored
  session is still valid, check the admin flag), beside a Python function
  doing those three steps against the same stand-in Streamlit (the Python
  function skips the two runtime-context reads, KVT_APP_ID from os.environ,
  that secure_page makes);
- load_api_modules over 200 files of 5 endpoints each, beside bare
  spec_from_file_location + exec_module of the same files.

Run: python bench/bench_applet_kit.py [RUNS]
"""
import datetime
import importlib.util
import os
import sys
import tempfile
import time
import types

import streamlit

from korvantacore.applet_kit import ApiModuleHelper, KvtStSession, apps


def timed(fn, runs):
    t = time.perf_counter()
    for _ in range(runs):
        fn()
    return time.perf_counter() - t


def bench_secure_page(runs):
    state = {"kvt_session": KvtStSession(1, "a", "a@x", "tok", datetime.datetime.now() + datetime.timedelta(hours=1),
                                         True)}
    streamlit.session_state = state
    streamlit.set_page_config = lambda **kw: None
    os.environ["KVT_APP_ID"] = "5"

    def plain():
        st = streamlit
        menu = {"About": "Served on Korvanta AI"}
        st.set_page_config(page_title="Sales | Korvanta AI", page_icon="x", layout="centered",
                           initial_sidebar_state="auto", menu_items=menu)
        s = st.session_state["kvt_session"] if "kvt_session" in st.session_state else None
        assert s is not None and s.expiry_date >= datetime.datetime.now() and s.is_admin

    kit = timed(lambda: apps.secure_page("Sales", must_be_admin=True), runs)
    py = timed(plain, runs)
    print(f"secure_page, valid session: {runs / kit:,.0f} runs/s  python {runs / py:,.0f} runs/s  "
          f"ratio {py / kit:.2f}x")


def bench_discovery():
    with tempfile.TemporaryDirectory() as d:
        for i in range(200):
            body = "from korvantacore.applet_kit import apps\n" + "".join(
                f"@apps.api('/m{i}/e{j}')\nasync def e{j}(payload: dict):\n    return payload\n" for j in range(5))
            with open(os.path.join(d, f"m{i}.py"), "w") as f:
                f.write(body)
        files = sorted(os.path.join(d, n) for n in os.listdir(d))

        def bare():
            for p in files:
                spec = importlib.util.spec_from_file_location(os.path.basename(p)[:-3], p)
                mod = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(mod)

        bare()
        t = time.perf_counter()
        reg = ApiModuleHelper.load_api_modules(d)
        kit = time.perf_counter() - t
        assert len(reg) == 1000
        py = timed(bare, 1)
        print(f"load_api_modules, 200 files x 5 endpoints: {kit * 1000:.0f} ms  bare exec_module {py * 1000:.0f} ms  "
              f"ratio {kit / py:.2f}x (discovery also parses each file once and analyses each endpoint)")


if __name__ == "__main__":
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    bench_secure_page(runs)
    bench_discovery()
