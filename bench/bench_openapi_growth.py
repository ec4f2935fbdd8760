"""How the OpenAPI tool helpers' time grows with hostile documents.

Each line doubles the size of one kind of document; time per unit should stay
about flat (linear growth), where a quadratic step would double it each line:

- a tool listing of N paths whose items are empty (each lookup falls back from
  the exact key to the normal forms and ends of every key);
- resolve_all_refs of a schema that reaches one reference of K keys 64 times;
- a refusal: N references to one 100,000-character text, stopped by the
  expansion's bound on text.

The document is handed to the helper directly (no server), so only the
helper's own work is timed.

Run: python bench/bench_openapi_growth.py
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _timing import best_of  # noqa: E402

from korvantacore.llm_tools import OpenAPISpecHelper as H  # noqa: E402

H.logger.setLevel("ERROR")  # a warning per undescribed path is not what is timed


def listing(n):
    doc = {"paths": {f"/e{i}/": {} for i in range(n)}, "info": {"version": "1"}}
    H.load_spec_online = classmethod(lambda cls, api_url, api_token=None: (H.parse_api_structure(api_url), doc))
    return lambda: H.generate_tools_meta_from_app_url("http://bench.test/apps/demo/")


def long_ref(keys):
    root = at = {}
    for _ in range(keys):
        at["k"] = {}
        at = at["k"]
    at["type"] = "string"
    root["d"] = {f"F{i}": {"a": {"$ref": f"#/d/F{i + 1}"}, "b": {"$ref": f"#/d/F{i + 1}"}} for i in range(6)}
    root["d"]["F6"] = {"$ref": "#/" + "/".join(["k"] * keys)}
    return lambda: H.resolve_all_refs({"$ref": "#/d/F0"}, root)


def shared_text(refs):
    root = {"Big": {"description": "x" * 100_000}}
    schema = {"properties": {f"p{i}": {"$ref": "#/Big"} for i in range(refs)}}

    def run():
        try:
            H.resolve_all_refs(schema, root)
        except ValueError:
            pass
    return run


def main():
    for title, make, sizes, unit in [
        ("listing, empty paths", listing, [1000, 2000, 4000, 8000], "path"),
        ("resolve_all_refs, reference of K keys", long_ref, [2000, 4000, 8000, 16000], "key"),
        ("refused, references to one long text", shared_text, [1000, 2000, 4000, 8000], "reference"),
    ]:
        for n in sizes:
            seconds = best_of(make(n), repeat=3)
            print(f"{title:40s} {n:6d}: {seconds * 1e3:9.1f} ms  {seconds / n * 1e6:8.2f} us per {unit}")


if __name__ == "__main__":
    main()
