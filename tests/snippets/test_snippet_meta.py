import pytest

from korvantacore.recipe_kit import SnippetMeta, SnippetParam
from korvantacore.wire_types import SnippetMetaJS


def meta(snippet_path="snips/fill_gaps.py", **kwargs):
    args = dict(system_snippet=False, category="Cleaning", short_desc="Short", long_desc="Long", params=[])
    args.update(kwargs)
    return SnippetMeta(snippet_path, **args)


# path, primary function name, file name, name for users (on a POSIX host)
PATHS = [
    ("snips/fill_gaps.py", "fill_gaps", "fill_gaps", "Fill gaps"),
    ("/abs/snips/fill_missing_Values.py", "fill_missing_Values", "fill_missing_Values", "Fill missing values"),
    ("D:\\snips\\fill_gaps.py", "fill_gaps", "D:\\snips\\fill_gaps", "D:\\snips\\fill gaps"),
    ("D:/snips/fill_gaps.py", "fill_gaps", "fill_gaps", "Fill gaps"),
    ("\\\\server\\share\\x.py", "x", "\\\\server\\share\\x", "\\\\server\\share\\x"),
    ("snips/", "snips", "", "?"),
    ("", "", "", "?"),
    ("MY_Snippet.py", "MY_Snippet", "MY_Snippet", "My snippet"),
    ("report.final.py", "report.final", "report.final", "Report.final"),
    (".hidden", ".hidden", ".hidden", ".hidden"),
    ("notes.", "notes.", "notes", "Notes"),
    ("..x", ".", "..x", "..x"),
    ("a.tar.gz", "a.tar", "a.tar", "A.tar"),
]


@pytest.mark.parametrize("path, primary, file_name, users", PATHS)
def test_names_from_path(path, primary, file_name, users):
    m = meta(path)
    assert m.primary_function_name == primary
    assert m.file_name == file_name == SnippetMeta.get_file_name(path)
    assert m.name_for_users == users


def test_name_helpers():
    assert SnippetMeta.get_file_name(None) == "?"
    assert SnippetMeta.get_name_for_users("?") == "?"
    with pytest.raises(TypeError):
        SnippetMeta.get_name_for_users(None)
    assert SnippetMeta._is_windows_path("a\\b") and SnippetMeta._is_windows_path("x:y")
    assert not SnippetMeta._is_windows_path("/a/b:c") and not SnippetMeta._is_windows_path("a")


def test_fields_defaults_and_own_engine_lists():
    a, b = meta(), meta(supported_engines=None)
    assert list(a.__dict__) == ["snippet_path", "primary_function_name", "system_snippet", "category", "short_desc",
                                "long_desc", "params", "worker_required", "supported_engines", "has_errors",
                                "code_block"]
    assert (a.worker_required, a.has_errors, a.code_block) == (False, False, None)
    assert a.supported_engines == [] and a.supported_engines is not b.supported_engines
    params = []
    assert meta(params=params).params is params


@pytest.mark.parametrize(
    "kwargs, argument",
    [({"snippet_path": None}, "snippet_path"), ({"category": 1}, "category"), ({"short_desc": 1}, "short_desc"),
     ({"long_desc": []}, "long_desc"), ({"params": None}, "params"), ({"supported_engines": ()}, "supported_engines"),
     ({"code_block": b""}, "code_block")],
)
def test_constructor_refuses_wrong_kinds(kwargs, argument):
    path = kwargs.pop("snippet_path", "a.py")
    with pytest.raises(TypeError, match=argument):
        meta(path, **kwargs)


def test_transfer_record():
    params = [SnippetParam(name=n, optional=False, param_type="int", is_list=False, default_value=None,
                           enum_values=None, docs=None) for n in ("a", "b", "c")]
    js = meta(short_desc="", params=params, category="").to_pydantic_obj()
    assert isinstance(js, SnippetMetaJS)
    assert js.model_dump(exclude={"params"}) == {
        "snippet_path": "snips/fill_gaps.py", "primary_function_name": "fill_gaps", "system_snippet": None,
        "category": "", "short_desc": None, "long_desc": "Long", "worker_required": None, "supported_engines": [],
        "has_errors": None, "code_block": None, "file_name": "fill_gaps", "name_for_users": "Fill gaps"}
    assert [p.name for p in js.params] == ["a", "b", "c"]

    js = meta(system_snippet=True, worker_required=True, has_errors=True, code_block="x",
              category=None).to_pydantic_obj()
    assert (js.system_snippet, js.worker_required, js.has_errors, js.code_block, js.category) == (
        True, True, True, "x", None)
