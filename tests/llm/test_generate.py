"""Code generation end to end: the conversation sent to the fake API, the
token decisions, and the final Python and SQL forms."""
import pandas as pd
import pytest

from assistant_support import ConsoleClient, make_token
from fakes.llm_api import Reply

PANDAS_PROMPT_LINES = [
    "Generate one line Pandas code that filters or updates existing dataframe named df.",
    "NO df loading code.",
    "Can use numpy.",
    "Only use ' to define strings.",
    "ONLY use columns in sample dataset or public info.",
    "MUST start code with df =",
    "Your response text MUST be python code ready to execute AS-IS.",
    "MUST comment out any text which is not code with '#'",
    "Ideally, the same code could also run as-is run on pandas-on-Spark df.",
    "DO NOT be chatty. User only needs python code.",
]
PANDAS_PROMPT = "\n".join(line + " " for line in PANDAS_PROMPT_LINES)
SQL_PROMPT = (
    "Directly generate a SQL SELECT statement for 'my_table'. Start your SQL immediately without any headers or "
    "markdown-like formatting. The SQL must be plain text, ready to execute directly in a SQL engine. Avoid any "
    "prefixes or decorative text. Include only the necessary SQL syntax, without ending with a semicolon. Ensure "
    "that no additional text, comments, or characters precede or follow the SQL code itself. Ideally, generate a "
    "SQL that not only runs on Databases, but also on both DuckDB and Spark SQL. Your SQL cannot finish with ; ")


@pytest.fixture
def h(lt):
    return lt.AIAssistantHelper


@pytest.fixture
def frame():
    return pd.DataFrame({"name": ["b", "a", "c"], "age": [40, 35, 20]})


@pytest.fixture
def custom(llm_api):
    """An assistant on a custom API (the fake), with its own token."""
    llm_api.tokens = {"custom-key"}
    return {"name": "ext", "custom_api": llm_api.url, "custom_token": "custom-key"}


def test_python_example(h, llm_api, custom, frame, logs):
    llm_api.answer = "```python\ndf = df[df.age > 30].sort_values('name')\n```"
    query = "keep rows where age is over 30\n\n  sort them by name"
    code, token = h.generate_code(custom, query, df=frame)
    assert code == ("def ai_assistant_code(df):\n"
                    "    # Prompt:\n"
                    "    # keep rows where age is over 30\n"
                    "    # sort them by name\n"
                    "\n"
                    "    df = df[df.age > 30].sort_values('name')\n"
                    "\n"
                    "    return df\n")
    assert token == "custom-key"
    body = llm_api.requests[-1].json
    assert body["messages"] == [
        {"role": "system", "content": PANDAS_PROMPT},
        {"role": "system", "content": "Sample Dataset:\n\nname,age\nb,40\na,35\n"},
        {"role": "user", "content": query}]
    assert (body["model"], body["max_tokens"], body["temperature"], body["stream"]) == ("gpt-4o", 1000, 0.5, False)
    assert not any("custom-key" in text for text in logs.texts())


@pytest.mark.parametrize("table, sql, warned", [
    ('sa"les', 'SELECT a FROM "sa""les" JOIN my_table_2 ON 1=1', False),
    (None, "SELECT a FROM my_table JOIN my_table_2 ON 1=1", True),
])
def test_sql_form(h, llm_api, custom, logs, table, sql, warned):
    llm_api.answer = "```sql\nSELECT a FROM my_table JOIN my_table_2 ON 1=1\n```"
    code, _ = h.generate_code(custom, " first line \r\n\nsecond", code_language="sql", sql_table_name=table,
                              sample_data="a,b\n1,2\n")
    assert code == sql + "\n\n-- Prompt:\n-- first line\n-- second\n"
    messages = llm_api.requests[-1].json["messages"]
    assert [m["content"] for m in messages[:2]] == [SQL_PROMPT, "Sample Dataset:\n\na,b\n1,2\n"]
    warnings = logs.messages("WARNING")
    assert warnings == (['SQL might not run. Please replace table name with "None" and try again'] if warned else [])


@pytest.mark.parametrize("language", ["Python", "r", "SQL"])
def test_other_languages_get_the_cleaned_code(h, llm_api, custom, language):
    llm_api.answer = "df.dropna()"
    code, _ = h.generate_code(custom, "drop empties", code_language=language, sample_data="x")
    assert code == "df.dropna()"
    assert llm_api.requests[-1].json["messages"][0]["content"] == PANDAS_PROMPT


def test_lang_chain_without_a_model(h, llm_api):
    llm_api.platform_answer = "df.head(3)"
    config = {"name": "p", "api_interface": "LangChain", "custom_api": llm_api.platform_url, "custom_token": "t"}
    code, _ = h.generate_code(config, "first rows", sample_data="x")
    assert "    df = df.head(3)\n" in code
    req = llm_api.requests[-1]
    assert req.path == "/lang/" and "lang_model" not in req.json and req.header("Authorization") == "Bearer t"


@pytest.mark.parametrize("settings, model_arg, sent", [
    ({}, None, ("gpt-4o", 1000, 0.5)),
    ({"model_name": "llama-3", "temperature": " 0.7 ", "max_tokens": "500"}, "", ("llama-3", 500, 0.7)),
    ({"model_name": "llama-3", "temperature": 0.2, "max_tokens": 20}, "mine", ("mine", 20, 0.2)),
])
def test_model_and_settings(h, llm_api, custom, settings, model_arg, sent):
    h.generate_code({**custom, **settings}, "q", assistant_model=model_arg, sample_data="x")
    body = llm_api.requests[-1].json
    assert (body["model"], body["max_tokens"], body["temperature"]) == sent


@pytest.mark.parametrize("settings, error", [({"max_tokens": "500.0"}, ValueError),
                                             ({"temperature": "warm"}, ValueError),
                                             ({"custom_config": "org"}, TypeError),
                                             ({"custom_config": {"OpenAI-Organization": 1}}, TypeError),
                                             ({"model_name": 3}, TypeError)])
def test_bad_settings_send_nothing(h, llm_api, custom, settings, error):
    with pytest.raises(error):
        h.generate_code({**custom, **settings}, "q", sample_data="x")
    assert llm_api.requests == []


@pytest.mark.parametrize("custom_config, org", [({}, None), (None, None), ({"OpenAI-Organization": "org-1"}, "org-1")])
def test_organisation(h, llm_api, custom, custom_config, org):
    h.generate_code({**custom, "custom_config": custom_config}, "q", sample_data="x")
    assert llm_api.requests[-1].header("OpenAI-Organization") == org


@pytest.fixture
def platform(llm_api):
    """An assistant served by a model of the region (the fake API stands behind the region's host)."""
    client = ConsoleClient(llm_api.base)
    fresh = make_token(3600)
    client.model_tokens = {12: fresh}
    return {"name": "m", "api_suffix": "/v1", "model_api": "12"}, client, fresh


def test_tokens(h, llm_api, platform, logs):
    config, client, fresh = platform
    held = make_token(600)
    llm_api.tokens = {held, fresh}
    assert h.generate_code(config, "q", console_client=client, sample_data="x", api_token=held)[1] == held
    assert client.calls == []
    assert llm_api.requests[-1].path == "/v1/chat/completions"
    for given in (make_token(5), "", None):
        assert h.generate_code(config, "q", console_client=client, sample_data="x", api_token=given)[1] == fresh
    assert client.calls == [("model", 12, False)] * 3
    assert not any(t in text for t in (held, fresh) for text in logs.texts())


def test_undecodable_token_is_sent_unchanged(h, llm_api, platform, logs):
    config, client, _ = platform
    h.generate_code(config, "q", console_client=client, sample_data="x", api_token="opaque")
    assert llm_api.requests[-1].header("Authorization") == "Bearer opaque"
    assert logs.messages("WARNING") == [
        f"Could not read JWT token info for I Assistant endpoint: {llm_api.url}chat/completions"]
    assert client.calls == []


def test_custom_api_reuses_only_its_own_token(h, llm_api, custom):
    assert h.generate_code(custom, "q", sample_data="x", api_token="custom-key")[1] == "custom-key"
    platform_token = make_token(3600)
    code, token = h.generate_code(custom, "q", sample_data="x", api_token=platform_token)
    assert token == "custom-key"
    assert llm_api.requests[-1].header("Authorization") == "Bearer custom-key"


@pytest.mark.parametrize("config, reply", [
    ({}, Reply(200, {"usage": {"total_tokens": 1}, "choices": []})),
    ({}, Reply(200, {"usage": {"total_tokens": 1}, "choices": [{"message": {"content": None}}]})),
    ({"api_interface": "langchain"}, Reply(200, {"answer": "x"})),
    ({"api_interface": "langchain"}, Reply(200, {"content": None})),
])
def test_no_content_is_a_connection_error(h, llm_api, custom, config, reply):
    llm_api.script(reply)
    with pytest.raises(ConnectionError):
        h.generate_code({**custom, **config}, "q", sample_data="x")


def test_missing_sample_and_token(h, llm_api, custom, monkeypatch):
    with pytest.raises(AssertionError, match="If no sample_data is provided, a Pandas compatible df must be provided."):
        h.generate_code(custom, "q", sample_data="")
    monkeypatch.setattr(h, "get_api_token", staticmethod(lambda **kw: None))
    with pytest.raises(AssertionError, match="API token is None"):
        h.generate_code({"custom_api": llm_api.url}, "q", sample_data="x")
    assert llm_api.requests == []


@pytest.mark.parametrize("kwargs, param", [
    ({"assistant_config": None}, "assistant_config"), ({"user_query": 1}, "user_query"),
    ({"assistant_model": 1}, "assistant_model"), ({"sample_data": b"x"}, "sample_data"),
    ({"df": [1]}, "df"), ({"api_token": 5}, "api_token"), ({"code_language": None}, "code_language"),
])
def test_argument_types(h, llm_api, custom, kwargs, param):
    args = {"assistant_config": custom, "user_query": "q", "sample_data": "x", **kwargs}
    with pytest.raises(TypeError, match=param):
        h.generate_code(**args)
    assert llm_api.requests == []


def test_sample_data(h, frame):
    assert h.generate_sample_data(frame.head(1)) == "name,age\nb,40\n"
    assert h.generate_sample_data(frame, add_sample_rows=False) == "name, age"
    assert h.generate_sample_data(frame, add_columns=False, add_sample_rows=True) is None
    assert len(h._generate_messages("q", "sql", None)) == 2
    assert len(h._generate_messages("q", "sql", "s")) == 3
