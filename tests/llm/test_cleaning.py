"""Clean-up of a model's answer into runnable code, as one table."""
import pytest

F = "```"


@pytest.mark.parametrize("answer, language, expected, debug", [
    (F + "python\ndf = df[df.a > 1]\n" + F, "python", "df = df[df.a > 1]\n", []),
    (F + "python\ndf = a\n" + F + " then " + F + "\ndf = b\n" + F, "python", "df = a\n then df = b\n", []),
    (F + "df.head()" + F, "python", "df = df.head()", ["``` detected", "no = found, adding"]),
    (F + "python\ndf = df.x", "python", F + "python\ndf = df.x", ["``` detected"]),
    ("``````", "python", "df = ``````", ["``` detected", "no = found, adding"]),
    ("df.dropna()", "python", "df = df.dropna()", ["no = found, adding"]),
    ("np.log(df.a)", "python", "import numpy as np\ndf = np.log(df.a)", ["no = found, adding", "numpy detected"]),
    ("Python\ndf = df", "python", "\ndf = df", ["Starts with python"]),
    ("python\ndf.x()", "python", "df = python\ndf.x()", ["no = found, adding"]),
    ('df = df[df["a"] > 1]', "python", "df = df[df['a'] > 1]", []),
    ("sql\nSELECT * FROM t", "sql", "\nSELECT * FROM t", []),
    ("SQL\nSELECT 1", "sql", "SQL\nSELECT 1", []),
    ('sqlSELECT "a"', "Python", 'SELECT "a"', []),
])
def test_clean_code(lt, logs, answer, language, expected, debug):
    assert lt.AIAssistantHelper._clean_code(answer, language) == expected
    assert logs.messages("DEBUG") == debug


@pytest.mark.parametrize("code, is_sql, expected", [
    ('"SELECT 1\\n"', True, "SELECT 1"),
    ('"', True, ""),
    ('SELECT 1"', True, "SELECT 1"),
    ('a \\"b\\" c', False, 'a \\"b\\" c'),
    ('a \\"b\\" c', True, 'a "b" c'),
    ("  x\\ny \t", False, "x\ny"),
])
def test_basic_clean(lt, code, is_sql, expected):
    assert lt.AIAssistantHelper._basic_ai_assistant_clean(code, is_sql=is_sql) == expected


def test_unclean_failure_is_logged_and_partial_code_returned(lt, logs, monkeypatch):
    def broken(text):
        raise RuntimeError("boom")

    monkeypatch.setattr(lt.AIAssistantHelper, "_remove_markdown_code_fences", staticmethod(broken))
    assert lt.AIAssistantHelper._clean_code("df.x()", "python") == "df.x()"
    assert logs.messages("ERROR") == ["Could not clean AI generated code"]
    assert "RuntimeError: boom" in logs.texts("ERROR")[0]


@pytest.mark.parametrize("call", [
    lambda h: h._clean_code(None, "python"), lambda h: h._clean_code("x", 1),
    lambda h: h._remove_markdown_code_fences(b"x"), lambda h: h._basic_ai_assistant_clean(None),
])
def test_text_arguments_only(lt, call):
    with pytest.raises(TypeError):
        call(lt.AIAssistantHelper)
