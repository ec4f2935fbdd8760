"""Account operations, the browser session sign-in and the git push."""

import pytest
import requests

from fakes.console import Reply
from fakes.console_api import LOGIN_PAGE

EMAIL = "ann@example.com"
PASSWORD = "S3cret-pass!"
API = "/console/api/"



# ---------------------------------------------------------------- password change and reset

def test_change_password(client, api, console):
    result = client.change_password(PASSWORD, "N3w-pass!")
    assert (result.status, result.msg) == ("success", "Password changed")
    assert console.last("POST", API + "auth/change/").form == [("old_password", PASSWORD), ("new_password", "N3w-pass!")]
    assert console.users[EMAIL].password == "N3w-pass!"
    result = client.change_password("wrong", "other")
    assert (result.status, result.msg) == ("error", "Could not change password\nOld password is not correct")


@pytest.mark.parametrize("body,msg", [("", ""), ("<p>done</p>", "<p>done</p>")])
def test_password_reply_text_is_the_message(client, console, body, msg):
    for op, path, args in [("change_password", "auth/change/", ("a", "b")), ("reset_password", "auth/reset/", ("e",))]:
        console.inject("POST", API + path, 200, body)
        result = getattr(client, op)(*args)
        assert result.success and result.msg == msg


@pytest.mark.parametrize("op,failure", [("change_password", "Could not change password"),
                                        ("reset_password", "Could not reset password")])
def test_password_operations_return_exceptions_as_results(unreachable_client, logs, op, failure):
    client = unreachable_client
    result = getattr(client, op)("a", "b") if op == "change_password" else client.reset_password(EMAIL)
    assert (result.status, result.msg) == ("error", failure)
    assert result.details.startswith("ConnectionError occurred: ")
    record = [r for r in logs.records if r.levelname == "ERROR"][-1]
    assert record.getMessage() == failure and record.exc_info


@pytest.mark.parametrize("args,kwargs", [((1, "b"), {}), (("a", None), {})])
def test_change_password_refuses_wrong_kinds(client, console, args, kwargs):
    with pytest.raises(TypeError):
        client.change_password(*args, **kwargs)
    assert console.requests == []


@pytest.mark.parametrize("temp_code,new_password,fields", [
    ("", None, ["email"]),
    ("123456", "", ["email"]),
    ("123456", None, ["email"]),
    ("", "N3w", ["email"]),
    ("123456", "N3w", ["email", "temp_code", "new_password"]),
])
def test_reset_password_form(client, console, temp_code, new_password, fields):
    client.reset_password(EMAIL, temp_code, new_password)
    assert console.last("POST", API + "auth/reset/").form_names == fields


def test_reset_password_flow(client, api, console):
    asked = client.reset_password(EMAIL)
    assert (asked.status, asked.msg) == ("success", "A temporary code was sent by e-mail")
    wrong = client.reset_password(EMAIL, temp_code="000000x", new_password="N3w")
    assert wrong.msg == "Could not reset password\nInvalid temporary code"
    done = client.reset_password(EMAIL, temp_code=api.reset_codes[EMAIL], new_password="N3w")
    assert done.msg == "Password was reset" and console.users[EMAIL].password == "N3w"
    with pytest.raises(TypeError, match="temp_code"):
        client.reset_password(EMAIL, 123456, "x")


# ---------------------------------------------------------------- groups and workspace credentials

def test_groups(client, console):
    assert client.get_groups() == ["data-science", "admins"]
    console.inject("GET", API + "auth/groups/", 200, {"groups": None})
    assert client.get_groups() is None


@pytest.mark.parametrize("status,body,error,text", [
    (200, {}, ConnectionError, "Could not get user groups. {} Status: 200"),
    (401, {"msg": "Not authenticated"}, ConnectionError,
     'Could not get user groups. {"msg": "Not authenticated"} Status: 401'),
    (200, {"groups": "admins"}, TypeError, "groups"),
])
def test_groups_failures(client, console, logs, status, body, error, text):
    console.inject("GET", API + "auth/groups/", status, body)
    with pytest.raises(error) as caught:
        client.get_groups()
    assert text in str(caught.value)
    record = [r for r in logs.records if r.levelname == "ERROR"][-1]
    assert record.getMessage() == "Could not get user groups." and record.exc_info


@pytest.mark.parametrize("instance_id", ["w-1", "w 1&instance_id=w-2#x"])
def test_workspace_credentials(client, api, console, instance_id):
    api.workspace_credentials[instance_id] = {"username": 42, "password": "ws-pass"}
    api.workspace_credentials["w-2"] = {"username": "other", "password": "other-pass"}
    assert client.get_workspace_credentials(instance_id) == ("42", "ws-pass")
    assert console.last("GET", API + "workernode/workspace-credentials/").query == {"instance_id": [instance_id]}


@pytest.mark.parametrize("status,body,inner", [
    (404, "missing", "Failed request: missing"),
    (200, {"username": "u"}, "username, password not located in response."),
])
def test_workspace_credentials_failures(client, console, logs, status, body, inner):
    console.inject("GET", API + "workernode/workspace-credentials/", status, body)
    with pytest.raises(SystemError) as caught:
        client.get_workspace_credentials("w-1")
    assert str(caught.value) == "Issue getting workspace w-1 credentials. " + inner
    assert isinstance(caught.value.__cause__, SystemError)
    assert logs.messages("ERROR") == logs.messages("WARNING") == []


def test_workspace_credentials_wraps_connection_failures(unreachable_client):
    with pytest.raises(SystemError, match="^Issue getting workspace w-1 credentials. ") as caught:
        unreachable_client.get_workspace_credentials("w-1")
    assert isinstance(caught.value.__cause__, requests.exceptions.ConnectionError)


# ---------------------------------------------------------------- git push

def test_git_push_sends_files_from_disk_in_order(client, api, console, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    files = [tmp_path / "a" / "dag.py", tmp_path / "b" / "dag.py", tmp_path / "data.bin"]
    files[0].write_text("print('a')\n")
    files[1].write_bytes(b"print('b')\r\n")
    files[2].write_bytes(bytes(range(256)))
    result = client.push_files_to_git("repo-1", "dags/team", [str(p) for p in files])
    assert (result.status, result.msg) == ("success", None)
    parts = api.pushes[-1]["parts"]
    assert [(name, filename) for name, filename, _ in parts] == [
        ("git_key", None), ("push_folder", None), ("dag.py", "dag.py"), ("dag.py", "dag.py"),
        ("data.bin", "data.bin")]
    assert [data for *_, data in parts] == [b"repo-1", b"dags/team"] + [p.read_bytes() for p in files]
    assert console.last("POST", API + "git/push/").header("Content-Type").startswith("multipart/form-data")


def test_git_push_without_files_sends_a_form(client, api, console):
    assert client.push_files_to_git("repo-1", "dags", []).success
    assert console.last("POST", API + "git/push/").form == [("git_key", "repo-1"), ("push_folder", "dags")]


def test_git_push_reads_every_file_before_sending(client, console, tmp_path):
    present = tmp_path / "present.py"
    present.write_text("x = 1\n")
    with pytest.raises(FileNotFoundError):
        client.push_files_to_git("repo-1", "dags", [str(present), str(tmp_path / "missing.py")])
    with pytest.raises(IsADirectoryError):
        client.push_files_to_git("repo-1", "dags", [str(tmp_path)])
    assert console.requests == []


@pytest.mark.parametrize("status,body,msg,code", [
    (500, "push failed", "Connection error 500", "UNKNOWN"),
    (401, {"msg": "Not authenticated"}, "Could not push files to git\nNot authenticated", "UNAUTHORIZED_OPERATION"),
])
def test_git_push_failures(client, console, status, body, msg, code):
    console.inject("POST", API + "git/push/", status, body)
    result = client.push_files_to_git("repo-1", "dags", [])
    assert (result.status, result.msg, result.error_code.value) == ("error", msg, code)


@pytest.mark.parametrize("args,name", [((None, "f", []), "git_key"), (("k", 1, []), "push_folder_name"),
                                       (("k", "f", ("a.py",)), "file_paths")])
def test_git_push_refuses_wrong_kinds(client, console, args, name):
    with pytest.raises(TypeError, match=name):
        client.push_files_to_git(*args)
    assert console.requests == []


# ---------------------------------------------------------------- browser session

@pytest.fixture
def browser_client(console, api, client_for):
    """A client whose token manager holds the user's e-mail address and password."""
    return client_for(console.url)


def login_page(console, html, cookie=None, status=200):
    headers = {"Set-Cookie": f"csrftoken={cookie}; Path=/"} if cookie else {}
    console.route("GET", LOGIN_PAGE)(lambda req: Reply(status, html, headers=headers))


def hidden(name, value, extra=""):
    return f'<input type="hidden" name="{name}" value="{value}"{extra}>'


@pytest.mark.parametrize("html,cookie,found_on_page", [
    (hidden("csrfmiddlewaretoken", "tok-A"), "tok-A", True),
    (hidden("csrfmiddlewaretoken", "tok-A") + hidden("csrfmiddlewaretoken", "tok-B"), "tok-A", True),
    (hidden("next", "/console/") + hidden("csrfmiddlewaretoken", "tok-&amp;A"), "tok-&A", True),
    ('<input type="hidden" name="csrfmiddlewaretoken" value="tok-A"/>', "tok-A", True),
    ('<INPUT TYPE="hidden" NAME="csrfmiddlewaretoken" VALUE="tok-A">', "tok-A", True),
    ('<input type="hidden" name="csrfmiddlewaretoken" name="x" value="v" value="tok-A">', "tok-A", False),
    ('<input type="HIDDEN" name="csrfmiddlewaretoken" value="wrong">', "tok-A", False),
    ('<input name="csrfmiddlewaretoken" value="wrong">', "tok-A", False),
    ('<input type="hidden" name="csrfmiddlewaretoken" value>', "tok-A", False),
])
def test_login_page_token(browser_client, console, api, logs, html, cookie, found_on_page):
    login_page(console, f"<html><body><form>{html}<input type='password' name='password'></form></body></html>",
               cookie)
    cookies = browser_client.get_console_browser_session_cookies()
    assert cookies is not None and set(cookies) == {"csrftoken", "sessionid"}
    assert api.browser_sessions[cookies["sessionid"]] == EMAIL
    sent = console.last("POST", LOGIN_PAGE)
    assert sent.form == [("username", EMAIL), ("password", PASSWORD), ("csrfmiddlewaretoken", cookie)]
    assert sent.header("Referer") == console.url + LOGIN_PAGE
    missing = "Could not find csrf token in admin console login page?"
    assert (missing in logs.messages("ERROR")) == (not found_on_page)


def test_login_with_the_fake_consoles_own_page(browser_client, console, api):
    cookies = browser_client.get_console_browser_session_cookies()
    assert api.browser_sessions[cookies["sessionid"]] == EMAIL
    assert console.count("GET", "/console/") == 1  # the redirect after signing in was followed


@pytest.mark.parametrize("status", [200, 500])
def test_login_page_without_any_token(browser_client, console, api, logs, status):
    login_page(console, "<html><form><input name='username'></form></html>", status=status)
    assert browser_client.get_console_browser_session_cookies() is None
    assert logs.messages("ERROR") == ["Could not find csrf token in admin console login page?",
                                      "Could not find csrf token in admin console cookies??"]
    assert console.count("POST", LOGIN_PAGE) == 0


@pytest.mark.parametrize("html", ['<input type="hidden" value="x">' + hidden("csrfmiddlewaretoken", "t"),
                                  '<input type="hidden" name="csrfmiddlewaretoken">'])
def test_hidden_input_without_name_or_value_ends_the_sign_in(browser_client, console, logs, html):
    login_page(console, html, "t")
    assert browser_client.get_console_browser_session_cookies() is None
    record = [r for r in logs.records if r.levelname == "ERROR"][-1]
    assert record.getMessage() == "Could not generate session cookie for service" and record.exc_info
    assert console.count("POST", LOGIN_PAGE) == 0


def test_login_refused_with_an_error_status(browser_client, console, api, logs):
    console.inject("POST", LOGIN_PAGE, 403, "<h1>Forbidden</h1>")
    assert browser_client.get_console_browser_session_cookies() is None
    assert "Could not get session cookies for console admin page: Error 403" in logs.messages("ERROR")
    assert "Session cookies error response: <h1>Forbidden</h1>" in logs.messages("DEBUG")


@pytest.mark.parametrize("password", ["wrong", None])
def test_login_form_shown_again_is_a_failure(console, api, client_for, logs, password):
    client = client_for(console.url, access_token=None, password=password)
    assert client.get_console_browser_session_cookies() is None
    sent = console.last("POST", LOGIN_PAGE)
    assert sent.form_names == (["username", "password", "csrfmiddlewaretoken"] if password
                               else ["username", "csrfmiddlewaretoken"])
    assert logs.messages("ERROR") == [
        "Could not get session cookies for console admin page: the console showed the login form again"]


def test_login_with_console_unreachable(unreachable_client, logs):
    assert unreachable_client.get_console_browser_session_cookies() is None
    record = [r for r in logs.records if r.levelname == "ERROR"][-1]
    assert record.getMessage() == "Could not generate session cookie for service" and record.exc_info
