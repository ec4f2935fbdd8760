"""App API tool records beside a plain-Python walk of the same rules.

A generated OpenAPI document (2,000 paths, 300 schemas in reference chains of
depth 6, every path's request and response a reference into a chain) is
served by the fake console on loopback. Timed, with the document in the
loader's cache (the one fetch is made before timing):

- OpenAPISpecHelper.generate_tools_meta_from_app_url beside a Python function
  that builds the same map (reference expansion, lookup, metadata, x-kvt-
  extensions, app metadata, descriptions); the two maps are compared first;
- OpenAPISpecHelper.resolve_all_refs over every path's request schema, and
  over the 300 definitions in one walk, beside a Python walk with the same
  cycle and size bounds;
- the MCP tool server's construction for one entry whose own "req_schema"
  holds 2,000 and 8,000 references to an "$anchor" it lacks, beside the same
  entry without them: the time per reference stays the same as their count grows.

Run: python bench/bench_openapi_tools.py [PATHS]
"""
import re
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

PATHS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
SCHEMAS, DEPTH = 300, 6


def document(paths=PATHS):
    schemas = {}
    for i in range(SCHEMAS):
        props = {"name": {"type": "string", "description": f"name {i}"},
                 "kind": {"type": "string", "enum": ["a", "b", "c"], "examples": ["a"]},
                 "size": {"type": "integer", "examples": [1, 2]}}
        if i % DEPTH != DEPTH - 1:
            props["next"] = {"$ref": f"#/components/schemas/S{i + 1}", "description": "the next one"}
        schemas[f"S{i}"] = {"type": "object", "title": f"S{i}", "properties": props, "required": ["name"]}
    doc_paths = {}
    for p in range(paths):
        start = (p % (SCHEMAS // DEPTH)) * DEPTH
        ref = {"$ref": f"#/components/schemas/S{start}"}
        doc_paths[f"/op{p}/"] = {"post": {
            "summary": f"Operation {p} / Run!", "description": f"Runs operation {p}.\n**API Spec Notes**\nfast",
            "x-kvt-read-only": "false", "x-kvt-maturity-level": "2", "x-kvt-scope": "read", "x-kvt-team": "core",
            "requestBody": {"content": {"application/json": {"schema": dict(ref), "examples": {"e": {"v": p}}}}},
            "responses": {"200": {"description": "done", "content": {"application/json": {"schema": dict(ref)}}}},
        }}
    return {"openapi": "3.1.0", "info": {"title": "Bench", "version": "v1", "x-kvt-app-id": 1},
            "paths": doc_paths, "components": {"schemas": schemas}}


# ---------------------------------------------------------------- the Python twin

LIMIT = 100_000


def py_resolve_ref(ref, root):
    if not ref.startswith("#/"):
        raise ValueError("Only local refs are supported")
    cur = root
    for key in ref.lstrip("#/").split("/"):
        if not isinstance(cur, dict):
            raise TypeError(ref)
        if cur.get(key) is None:
            raise ValueError(f"Reference {ref} could not be resolved")
        cur = cur[key]
    if not isinstance(cur, dict):
        raise TypeError(ref)
    return cur


def py_resolve_all_refs(schema, root=None):
    root = schema if root is None else root
    path, made = [], [0]

    def walk(v):
        if path:
            made[0] += 1
            if made[0] > LIMIT:
                raise ValueError(f"Reference {path[-1]} expands to more than {LIMIT} values")
        if isinstance(v, dict):
            if "$ref" in v:
                ref = v["$ref"]
                if isinstance(ref, str) and ref in path:
                    return dict(v)
                try:
                    target = py_resolve_ref(ref, root)
                except Exception:
                    target = {}
                merged = dict(target)
                for k, x in v.items():
                    if k != "$ref":
                        merged[k] = x
                named = isinstance(ref, str)
                if named:
                    path.append(ref)
                try:
                    return walk(merged)
                finally:
                    if named:
                        path.pop()
            return {k: walk(x) for k, x in v.items()}
        if isinstance(v, list):
            return [walk(x) for x in v]
        return v

    return walk(schema)


def norm(e):
    e = e.strip()
    if not e.startswith("/"):
        e = "/" + e
    if not e.endswith("/"):
        e += "/"
    return e


def py_operation(doc, endpoint, method):
    paths = doc.get("paths", {})
    n = norm(endpoint)
    item = paths.get(n)
    if not item:
        item = None
        suffix = None
        for k, v in paths.items():
            kn = norm(k)
            if kn == n and v:
                item = v
                break
            if suffix is None and kn.endswith(n):
                suffix = v
        item = item or suffix
    if not item:
        return None
    return item.get(method.lower(), {})


def py_schema(media, doc):
    s = media.get("schema", {})
    if isinstance(s, dict) and "$ref" in s:
        return py_resolve_all_refs(s, doc)
    return s or {}


def py_examples(v):
    return v if isinstance(v, list) else list(v.values()) if isinstance(v, dict) else []


def py_quadruple(doc, endpoint, method, structure):
    from korvantacore.toolbox import PythonModuleNameValidator

    op = py_operation(doc, endpoint, method)
    if op is None:
        req, resp = {"schema": {}, "description": "", "examples": []}, {"schema": {}}
        summary = ""
    else:
        summary = re.sub(r"[^a-zA-Z0-9_-]", "", (op.get("summary") or "").replace(" ", "-"))
        media = op.get("requestBody", {}).get("content", {}).get("application/json", {})
        schema = py_schema(media, doc)
        ex = py_examples(media["examples"]) if "examples" in media else (
            py_examples(schema.get("examples")) if isinstance(schema, dict) and "examples" in schema else [])
        req = {"schema": schema, "summary": summary, "description": op.get("description") or summary, "examples": ex}
        r200 = op.get("responses", {}).get("200", {})
        rschema = py_schema(r200.get("content", {}).get("application/json", {}), doc)
        resp = {"schema": rschema, "description": r200.get("description", ""),
                "examples": py_examples(rschema.get("examples")) if "examples" in rschema else []}
    found = {}
    for name, d in req["schema"].get("properties", {}).items():
        src = d
        if "$ref" in d:
            try:
                src = py_resolve_ref(d["$ref"], doc)
            except Exception:
                src = {}
        entry = {k: src[k] for k in ("enum", "examples") if k in src}
        if entry:
            found[name] = entry
    lines = ["Property metadata:"] if found else []
    for name, entry in found.items():
        lines.append(f"- {name}:")
        lines += [f"    {k}: " + ("; ".join(map(str, v)) if isinstance(v, list) else str(v)) for k, v in entry.items()]
    name = summary or structure.get("api_name", "")
    name = PythonModuleNameValidator.to_python_variable_name(name.replace(" / ", "__").replace("/", "__"))
    return name, req["description"], req["schema"], resp["schema"], "\n".join(lines)


def py_flag(v):
    if isinstance(v, str) and v.strip().lower() in ("true", "false"):
        return v.strip().lower() == "true"
    return bool(v)


def py_spec(doc, endpoint, method):
    from korvantacore.wire_base import APIExecutionTarget, APIRiskProfile, APIScope, APISpec

    op = py_operation(doc, endpoint, method)
    if op is None:
        return None
    spec = None
    enums = {"execution-target": ("execution_target", APIExecutionTarget), "scope": ("scope", APIScope),
             "risk-profile": ("risk_profile", APIRiskProfile)}
    flags = {"read-only", "interactive", "human-gated", "deterministic", "idempotent", "stateful", "asynchronous",
             "disable-authentication", "sensitive-data"}
    for k, v in op.items():
        if not k.startswith("x-kvt-"):
            continue
        spec = spec or APISpec()
        name = k[6:]
        if name in enums:
            field, enum = enums[name]
            try:
                setattr(spec, field, enum(v))
            except ValueError:
                pass
        elif name in flags:
            setattr(spec, name.replace("-", "_"), py_flag(v))
        elif name == "maturity-level":
            spec.maturity_level = int(v)
        else:
            if spec.custom_attributes is None:
                spec.custom_attributes = {}
            spec.custom_attributes[name] = v
    return spec


def py_app_meta(doc):
    info = doc.get("info", {})
    meta = {k.replace("x-kvt-", "", 1).replace("-", "_"): v for k, v in info.items() if k.startswith("x-kvt-")}
    version = info.get("version", "")
    meta["version"] = version[1:] if version.startswith("v") else version
    return meta


def py_tools(doc, structure, method="post"):
    tools = {}
    for key in doc.get("paths", {}):
        name, desc, req, resp, _ = py_quadruple(doc, key, method, structure)
        tools[key.replace("/", "")] = {
            "api_name": name.lower(), "api_desc": desc, "req_schema": req, "resp_schema": resp,
            "kvt_api_spec": py_spec(doc, key, method),
            "description": desc.strip().replace("**API Spec Notes**", "API Spec Notes:"),
            "app_meta_dict": py_app_meta(doc),
        }
    return tools


# ---------------------------------------------------------------- run

def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=3)) / number


def main():
    import logging

    logging.disable(logging.WARNING)
    from fakes.console import FakeConsole, add_app_api
    from korvantacore.llm_tools import OpenAPISpecHelper as H

    doc = document()
    with FakeConsole() as console:
        add_app_api(console, app_path="/apps/bench", document=doc)
        app_url = console.url + "/apps/bench"
        native = H.generate_tools_meta_from_app_url(app_url)
        structure, cached = H.load_spec_online(app_url + "/api/")
        twin = py_tools(cached, structure)
        assert native == twin, "the two maps differ"
        t_native = best(lambda: H.generate_tools_meta_from_app_url(app_url), 1)
        t_py = best(lambda: py_tools(cached, structure), 1)
    print(f"generate_tools_meta_from_app_url, {PATHS} paths: native {t_native * 1e3:8.1f} ms   "
          f"python {t_py * 1e3:8.1f} ms   ratio {t_py / t_native:5.2f}x")

    # every path's request schema, as the metadata expands them, and the shared definitions in one walk
    schemas = [op["post"]["requestBody"]["content"]["application/json"]["schema"] for op in doc["paths"].values()]
    components = doc["components"]
    assert [H.resolve_all_refs(s, doc) for s in schemas] == [py_resolve_all_refs(s, doc) for s in schemas]
    assert H.resolve_all_refs(components, doc) == py_resolve_all_refs(components, doc)
    r_native = best(lambda: [H.resolve_all_refs(s, doc) for s in schemas], 1)
    r_py = best(lambda: [py_resolve_all_refs(s, doc) for s in schemas], 1)
    print(f"resolve_all_refs, {len(schemas)} request schemas:  native {r_native * 1e3:8.1f} ms   "
          f"python {r_py * 1e3:8.1f} ms   ratio {r_py / r_native:5.2f}x")
    c_native = best(lambda: H.resolve_all_refs(components, doc), 3)
    c_py = best(lambda: py_resolve_all_refs(components, doc), 3)
    print(f"resolve_all_refs, {SCHEMAS} definitions:       native {c_native * 1e3:8.1f} ms   "
          f"python {c_py * 1e3:8.1f} ms   ratio {c_py / c_native:5.2f}x")

    # the tool server's listing of references to an anchor nobody has
    from korvantacore.toolserver_kit import MCPHelper

    def server_with(n):
        schema = {"type": "object", "properties": {f"p{i}": {"$ref": "#nowhere"} for i in range(n)}}
        return lambda: MCPHelper.create_mcp_server(
            "bench", [{"url": app_url + "/api/op0/", "token": "t", "name": "t", "req_schema": schema}])

    with FakeConsole() as console:
        add_app_api(console, app_path="/apps/bench", document=doc)
        app_url = console.url + "/apps/bench"
        base = best(server_with(0), 1)
        for n in (2000, 8000):
            t = best(server_with(n), 1) - base
            print(f"MCP listing, {n} references to a missing anchor: {t * 1e3:8.1f} ms   "
                  f"{t / n * 1e6:6.1f} us per reference")


if __name__ == "__main__":
    main()
