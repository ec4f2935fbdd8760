import ast
import logging
import textwrap

import pytest

from korvantacore.recipe_kit import SnippetHelper, SnippetMeta

ENUMS = textwrap.dedent(
    """
    from enum import Enum, auto

    class Color(str, Enum):
        RED = 'r'
        BLUE = 'b'

    class Auto(str, Enum):
        A = auto()
    """
)


def enum_classes(source=ENUMS):
    return [n for n in ast.parse(source).body if isinstance(n, ast.ClassDef)]


def parse_param(annotation, default=None, docs=None):
    src = f"def f(df, x{': ' + annotation if annotation else ''}): pass"
    arg = ast.parse(src).body[0].args.args[1]
    return SnippetHelper._parse_arg(arg=arg, default_value=default, docs_dict=docs or {},
                                    enum_classes=enum_classes())


COLOR = [{"key": "RED", "value": "r"}, {"key": "BLUE", "value": "b"}]

# annotation, param_type, is_list, optional, enum_values
ANNOTATIONS = [
    (None, None, False, False, None),
    ("int", "int", False, False, None),
    ("datetime", "datetime", False, False, None),
    ("list", None, True, False, None),
    ("List", "List", False, False, None),
    ("Color", "Color", False, False, COLOR),
    ("Auto", "Auto", False, False, None),
    ("Shade", "Shade", False, False, None),
    ("int | None", "int", False, True, None),
    ("str | int", "str", False, False, None),
    ("None | int", None, False, False, None),
    ("int | str | None", None, False, True, None),
    ("list | None", None, True, True, None),
    ("list[str]", "str", True, False, None),
    ("List[int]", "int", True, False, None),
    ("list[Color] | None", "Color", True, True, COLOR),
    ("Optional[int]", "int", False, False, None),
    ("set[Color]", "Color", False, False, COLOR),
    ("typing.List[int]", "int", False, False, None),
    ("list['int']", "int", True, False, None),
    ("list[None]", None, True, False, None),
    ("Union[int, None]", None, False, False, None),
    ("dict[str, int]", None, False, False, None),
    ("list[str, int]", None, True, False, None),
    ("'list[int]'", "list[int]", False, False, None),
    ("'Color'", "Color", False, False, COLOR),
    ("pd.DataFrame", None, False, False, None),
    ("3", None, False, False, None),
    # Annotations that name no single type leave the parameter untyped.
    ("list[list[int]]", None, True, False, None),
    ("Optional[list[str]]", None, False, False, None),
    ("list[pd.DataFrame]", None, True, False, None),
    ("list[1]", None, True, False, None),
]


@pytest.mark.parametrize("annotation, param_type, is_list, optional, enum_values", ANNOTATIONS)
def test_annotation_forms(annotation, param_type, is_list, optional, enum_values):
    p = parse_param(annotation, default=7)
    assert (p.name, p.param_type, p.is_list, p.optional, p.enum_values, p.default_value) == (
        "x", param_type, is_list, optional, enum_values, 7)


def test_docs_of_a_parameter():
    docs = {"params": [{"name": "x", "doc": " The x.\n"}]}
    assert parse_param("int", docs=docs).docs == "The x."
    assert parse_param("int").docs is None


def test_enum_lookup():
    two = enum_classes(ENUMS + "\nclass Color(str, Enum):\n    GREEN = 'g'\n    x: int = 1\n    def m(self): pass\n")
    assert SnippetHelper.find_enum_values(enum_classes=two, param_type="Color") == COLOR + [{"key": "GREEN",
                                                                                            "value": "g"}]
    assert SnippetHelper.find_enum_values(two, "Nope") is None
    with pytest.raises(TypeError, match="param_type"):
        SnippetHelper.find_enum_values(two, 3)
    with pytest.raises(TypeError, match="enum_classes"):
        SnippetHelper.find_enum_values((), "Color")
    bad = enum_classes("class E(str, Enum):\n    a.b = 1\n")
    with pytest.raises(AttributeError):
        SnippetHelper.find_enum_values(bad, "E")


def test_parse_arg_refuses_wrong_kinds():
    arg = ast.parse("def f(df, x): pass").body[0].args.args[1]
    with pytest.raises(TypeError, match="docs_dict"):
        SnippetHelper._parse_arg(arg=arg, default_value=None, docs_dict=None, enum_classes=[])
    with pytest.raises(TypeError, match="enum_classes"):
        SnippetHelper._parse_arg(arg=arg, default_value=None, docs_dict={}, enum_classes=None)


FILL_MISSING = textwrap.dedent(
    '''
    from enum import Enum


    class Technique(str, Enum):
        MEAN = "mean"
        MEDIAN = "median"


    def _helper(values):
        return values


    def fill_missing(df, column_list: list[str] | None = None, technique: Technique = Technique.MEDIAN,
                     limit: int = 10):
        """Fill missing values.
        Works column by column.
        :param column_list: Columns to fill.
        :param technique: How to fill.
        :param limit: Most values to fill per column.
        """
        return df
    '''
)


def params_of(meta):
    return [(p.name, p.param_type, p.is_list, p.optional, p.default_value, p.enum_values, p.docs) for p in meta.params]


def test_worked_example():
    meta = SnippetHelper.get_snippet_meta(snippet_path="~/snips/01_cleaning/fill_missing.py",
                                          code_block=FILL_MISSING, system_snippet=True, category="Cleaning")
    assert isinstance(meta, SnippetMeta)
    assert (meta.primary_function_name, meta.short_desc, meta.long_desc) == (
        "fill_missing", "Fill missing values.", "Works column by column.")
    assert params_of(meta) == [
        ("column_list", "str", True, True, None, None, "Columns to fill."),
        ("technique", "Technique", False, False, "median",
         [{"key": "MEAN", "value": "mean"}, {"key": "MEDIAN", "value": "median"}], "How to fill."),
        ("limit", "int", False, False, 10, None, "Most values to fill per column."),
    ]
    assert (meta.code_block, meta.has_errors, meta.system_snippet, meta.category) == (
        FILL_MISSING, False, True, "Cleaning")
    assert (meta.worker_required, meta.supported_engines) == (False, [])


def test_worked_example_variants():
    other = SnippetHelper.get_snippet_meta(snippet_path="fill_gaps.py", code_block=FILL_MISSING)
    assert (other.has_errors, other.short_desc, other.long_desc, other.params, other.code_block) == (
        True, "ERROR: fill_gaps() could not be located in snippet file.", "", [], None)
    assert (other.system_snippet, other.category) == (None, None)

    with pytest.raises(AttributeError) as err:
        SnippetHelper.get_snippet_meta(snippet_path="fill_missing.py",
                                       code_block=FILL_MISSING.replace("(df, column_list", "(data, column_list"))
    assert str(err.value) == ("The first parameter of the primary function fill_missing() must be df. "
                              "E.g. def fill_missing(df, ..):")

    minus = SnippetHelper.get_snippet_meta(snippet_path="fill_missing.py",
                                           code_block=FILL_MISSING.replace("= 10", "= -1"))
    assert minus.params[2].default_value is None

    single = SnippetHelper.get_snippet_meta(snippet_path="fill_missing.py",
                                            code_block=FILL_MISSING.replace("(str, Enum)", "(Enum)"))
    assert (single.params[1].default_value, single.params[1].enum_values) == (None, None)


@pytest.mark.parametrize(
    "code, short_desc",
    [
        ("", "ERROR: No functions found in snippet file"),
        ("async def s(df): pass", "ERROR: No functions found in snippet file"),
        ("class C:\n    def s(df): pass\nif True:\n    def s(df): pass", "ERROR: No functions found in snippet file"),
        ("def other(df): pass", "ERROR: s() could not be located in snippet file."),
    ],
)
def test_files_without_their_function(code, short_desc, core_log):
    meta = SnippetHelper.get_snippet_meta(snippet_path="dir/s.py", code_block=code, system_snippet=False,
                                          category="")
    assert (meta.has_errors, meta.short_desc, meta.long_desc, meta.params, meta.code_block) == (
        True, short_desc, "", [], None)
    assert (meta.system_snippet, meta.category) == (False, "")
    assert core_log.records == []


def test_syntax_error_is_reported_in_the_record_and_logged_once(core_log):
    meta = SnippetHelper.get_snippet_meta(snippet_path="s.py", code_block="def s(df:\n")
    assert meta.has_errors is True and meta.code_block is None and meta.params == []
    assert meta.short_desc.startswith("ERROR: SyntaxError: ")
    text = meta.short_desc[len("ERROR: SyntaxError: "):]
    assert meta.long_desc.startswith(text + "\nTraceback")
    errors = core_log.at(logging.ERROR)
    assert len(core_log.records) == 1 and len(errors) == 1
    assert errors[0].getMessage() == "Could not parse snippet code for s.py"
    assert errors[0].exc_info[0] is SyntaxError


@pytest.mark.parametrize(
    "code, message",
    [
        ("def s(): pass", "Primary function s() must take at lease one parameter, df. E.g. def s(df, ..):"),
        ("def s(*, df): pass", "Primary function s() must take at lease one parameter, df. E.g. def s(df, ..):"),
        ("def s(DF): pass", "The first parameter of the primary function s() must be df. E.g. def s(df, ..):"),
    ],
)
def test_primary_function_without_df_raises(code, message, core_log):
    with pytest.raises(AttributeError) as err:
        SnippetHelper.get_snippet_meta(snippet_path="s.py", code_block=code)
    assert str(err.value) == message
    assert core_log.records == []


def test_defaults_and_first_definition():
    code = textwrap.dedent(
        """
        import math
        from enum import Enum
        class T(str, Enum):
            MEAN = 'm'
        class Solo(Enum):
            MEAN = 's'
        class Wrong(Enum, str):
            MEAN = 'w'
        def s(df, a, b=2, c: str = None, d=-1, e=[1], f=T.MEAN, g=T.NOPE, h=Solo.MEAN, i=Wrong.MEAN, j=math.pi,
              k=x.y.z, l='t', m=None, *, n=5):
            pass
        def s(df, other): pass
        """
    )
    meta = SnippetHelper.get_snippet_meta(snippet_path="s.py", code_block=code)
    assert [(p.name, p.default_value) for p in meta.params] == [
        ("a", None), ("b", 2), ("c", None), ("d", None), ("e", None), ("f", "m"), ("g", None), ("h", None),
        ("i", None), ("j", None), ("k", None), ("l", "t"), ("m", None)]

    only_df = SnippetHelper.get_snippet_meta(snippet_path="s.py", code_block="def s(df): return df")
    assert (only_df.params, only_df.has_errors) == ([], False)


def test_analysis_failures_pass_out_unchanged():
    code = "from enum import Enum\nclass E(str, Enum):\n    a.b = 1\ndef s(df, x: E): pass\n"
    with pytest.raises(AttributeError):
        SnippetHelper.get_snippet_meta(snippet_path="s.py", code_block=code)


@pytest.mark.parametrize("kwargs, argument", [
    ({"snippet_path": None}, "snippet_path"), ({"code_block": None}, "code_block"), ({"category": 5}, "category")])
def test_get_snippet_meta_refuses_wrong_kinds(kwargs, argument, core_log):
    args = {"snippet_path": "s.py", "code_block": "def s(df): pass", **kwargs}
    with pytest.raises(TypeError, match=argument):
        SnippetHelper.get_snippet_meta(**args)
    assert core_log.records == []


def test_worker_need_and_engines_come_from_the_code_marks(monkeypatch):
    from korvantacore.base_terms import KVTEng
    from korvantacore.toolbox import CodeMetaUtil

    code = "WORKER_REQUIRED = True\nSUPPORTED_ENGINES = ['pandas', 'DASK']\ndef s(df): return df\n"
    meta = SnippetHelper.get_snippet_meta(snippet_path="s.py", code_block=code)
    assert meta.worker_required is True
    assert meta.supported_engines == [KVTEng.PANDAS, KVTEng.DASK]

    monkeypatch.setattr(CodeMetaUtil, "get_supported_engines_parsed", staticmethod(lambda tree, name: ("PANDAS",)))
    with pytest.raises(TypeError, match="list"):
        SnippetHelper.get_snippet_meta(snippet_path="s.py", code_block=code)


def test_parse_func_directly():
    tree = ast.parse("def s(df, a: int = 1):\n    '''Short.\n\n    Long.'''\n")
    params, short, long = SnippetHelper._parse_func(primary_function_name="s", functions=tree.body, enum_classes=[])
    assert [(p.name, p.default_value) for p in params] == [("a", 1)]
    assert (short, long) == ("Short.", "Long.")
    with pytest.raises(TypeError, match="functions"):
        SnippetHelper._parse_func(primary_function_name="s", functions=None, enum_classes=[])


def test_helper_logs_on_the_core_logger():
    import korvantacore.recipe_kit as recipe_kit
    from korvantacore.trace_hub import Log, get_logger

    assert SnippetHelper.logger is get_logger(Log.CORE)
    assert recipe_kit.get_logger is get_logger and recipe_kit.Log is Log
