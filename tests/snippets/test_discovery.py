import logging
import os

import pytest

from korvantacore.recipe_kit import SnippetHelper

GOOD = "def {name}(df, n: int = 1):\n    '''Does {name}.'''\n    return df\n"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "snips"
    write(root / "README.md", "hello")
    write(root / ".git" / "x.py", GOOD.format(name="x"))
    for folder in ("9_b", "10_a", "A_tools", "a_tools", "__pycache__", "01_data", "02_data"):
        (root / folder).mkdir(parents=True)
    cat = root / "01_x"
    write(cat / "a.py", GOOD.format(name="a"))
    write(cat / ".b.py", "x = 1\n")
    write(cat / "c.txt", "not a snippet")
    write(cat / "d.PY", GOOD.format(name="d"))
    write(cat / "e" / "e.py", GOOD.format(name="e"))
    (cat / "f.py").mkdir()
    write(cat / "g.py", b"def g(df):\n    return '\xff\xfe'\n")
    write(cat / "h.py", "def h(df:\n")
    write(cat / "i.py", "def i(data):\n    return data\n")
    write(cat / "j.py", "def j(df):\r\n    return df\r\n")
    return root


def test_root_walk(tree, monkeypatch, core_log):
    monkeypatch.setenv("HOME", str(tree.parent))
    listing = SnippetHelper.generate_snippets_for_root_dir(snippet_root_dir=str(tree), system_snippet=True)
    assert [name for name, _ in listing] == [
        "Data", "X", "Data", "A", "B", "A tools", "  pycache  ", "A tools"]
    assert [type(pair) for pair in listing] == [tuple] * 8

    metas = listing[1][1]
    assert sorted(m.snippet_path for m in metas) == [
        "~/snips/01_x/.b.py", "~/snips/01_x/a.py", "~/snips/01_x/h.py", "~/snips/01_x/j.py"]
    by_name = {m.primary_function_name: m for m in metas}
    assert by_name["a"].short_desc == "Does a." and by_name["a"].params[0].name == "n"
    assert by_name[".b"].short_desc == "ERROR: No functions found in snippet file"
    assert all(m.system_snippet is True and m.category == "X" for m in metas)
    assert by_name["h"].has_errors is True and by_name["h"].short_desc.startswith("ERROR: SyntaxError")
    assert by_name["j"].code_block == "def j(df):\n    return df\n"
    assert all(not metas for _, metas in listing[:1] + listing[2:])

    messages = sorted(r.getMessage() for r in core_log.at(logging.ERROR))
    assert messages == [
        "Could not get snippet code for " + str(tree / "01_x" / name) for name in ("f.py", "g.py", "i.py")
    ] + ["Could not parse snippet code for ~/snips/01_x/h.py"]
    assert all(r.exc_info for r in core_log.at(logging.ERROR))


def test_folder_walk(tree, tmp_path):
    metas = SnippetHelper.generate_snippets_for_dir(snippet_dir_path=str(tree) + "//./01_x/", system_snippet=False,
                                                    category=None)
    assert {m.primary_function_name for m in metas} == {"a", ".b", "h", "j"}
    assert all(m.category is None and m.system_snippet is False for m in metas)
    assert SnippetHelper.generate_snippets_for_dir(str(tmp_path / "missing"), True, "X") == []


def test_root_walk_needs_a_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        SnippetHelper.generate_snippets_for_root_dir(str(tmp_path / "missing"), True)


@pytest.mark.parametrize(
    "folder, name",
    [
        ("01_data_cleaning", "Data cleaning"), ("02_NLP", "NLP"), ("02_NLP_tools", "Nlp tools"),
        ("my_tools", "My tools"), ("3d_plots", "3d plots"), ("01_02_misc", "02 misc"), ("_misc", " misc"),
        ("01_", ""), ("2024", "2024"), ("01_ABC", "ABC"), ("01_ABC_def", "Abc def"), ("²½_x", "X"),
        ("__pycache__", "  pycache  "),
    ],
)
def test_category_names(folder, name):
    assert SnippetHelper.get_category_name(folder) == name


@pytest.mark.parametrize(
    "home, path, expected",
    [
        ("/home/ana", "/home/ana/snips/a.py", "~/snips/a.py"),
        ("/home/ana/", "/home/ana/snips/a.py", "~/snips/a.py"),
        ("/home/ana", "/opt/snips/a.py", "/opt/snips/a.py"),
        ("/home/ana", "/home/anabel/a.py", "/home/anabel/a.py"),
        ("/home/ana", "/srv/home/ana/a.py", "/srv/home/ana/a.py"),
        ("/home/ana", "/home/ana", "~"),
        ("C:\\Users\\ana", "C:\\Users\\ana\\snips\\a.py", "~/snips/a.py"),
        ("C:\\Users\\ana", "D:\\snips\\a.py", "D:/snips/a.py"),
    ],
)
def test_sharing_friendly_path(home, path, expected, monkeypatch):
    monkeypatch.setenv("HOME", home)
    assert SnippetHelper.get_snippet_sharing_friendly_path(path) == expected


def test_arguments_are_checked():
    for call in (lambda: SnippetHelper.get_category_name(None),
                 lambda: SnippetHelper.get_snippet_sharing_friendly_path(os.sep.encode()),
                 lambda: SnippetHelper.generate_snippets_for_root_dir(None, True)):
        with pytest.raises(TypeError):
            call()
