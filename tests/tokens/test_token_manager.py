"""Access tokens held, shared and renewed, against the fake console."""
import hashlib

import pytest

from fakes.console import AUTH_PATH, REFRESH_PATH
from korvantacore.grant_keeper import K8sTokenManager
from korvantacore.toolbox import UnauthorizedError

EMAIL, PASSWORD = "ann@example.com", "s3cret-Pa55"
PREFIX = "Could not get access token. "
NO_TOKEN = (
    "There is no valid access token, refresh token, or username & password. Please restart the app to enter your "
    "credentials again. If you are using the SDK, please logout, and re-login to get a fresh access token."
)


@pytest.fixture
def user(console):
    console.add_user(EMAIL, PASSWORD)
    return console


def counts(console):
    return console.count("POST", AUTH_PATH), console.count("POST", REFRESH_PATH)


@pytest.mark.parametrize(
    "given, kept",
    [
        ("https://h.example.com/", "https://h.example.com"),
        ("https://h.example.com//", "https://h.example.com/"),
        ("https://h.example.com", "https://h.example.com"),
        ("", ""),
    ],
)
def test_host_url(given, kept):
    m = K8sTokenManager(given)
    assert m.host_url == kept
    if kept:
        assert m._get_api_url("auth/") == kept + "/console/api/auth/"
    else:
        with pytest.raises(AssertionError, match="^Host URL for token manager cannot be empty$"):
            m._get_api_url("auth/")


def test_hash_is_a_digest_of_the_identity():
    m = K8sTokenManager("https://h", email=EMAIL, password=PASSWORD, one_time_password="1", access_token=None)
    assert m.hash == hashlib.sha256(f"https://h-None-{EMAIL}-{PASSWORD}".encode()).hexdigest()
    assert PASSWORD not in m.hash
    same = K8sTokenManager("https://h/", email=EMAIL, password=PASSWORD, one_time_password="2")
    assert same.hash == m.hash  # the one-time code is not part of the identity
    m.refresh_token = "rt"
    assert m.hash == hashlib.sha256(f"https://h-rt-{EMAIL}-{PASSWORD}".encode()).hexdigest()


def test_password_log_in_once_then_refresh(user):
    user.access_lifetime = 90
    m = K8sTokenManager(user.url, email=EMAIL, password=PASSWORD)
    first = m.get_access_token()
    assert counts(user) == (1, 0)
    login = user.last("POST", AUTH_PATH)
    assert m.get_access_token() == first and counts(user) == (1, 0)
    # The manager now holds the console's refresh token and renews through it.
    identity = f"{user.url}-{m.refresh_token}-{EMAIL}-{PASSWORD}"
    assert m.refresh_token and m.hash == hashlib.sha256(identity.encode()).hexdigest()
    assert login.form_dict == {"email": EMAIL, "password": PASSWORD}
    renewed = m.get_access_token(100)  # the 90-second token falls short
    assert renewed != first and counts(user) == (1, 1)
    assert user.last("POST", REFRESH_PATH).form_dict == {"refresh": m.refresh_token}
    # No key of the shared cache holds a password or a refresh token in clear text.
    for key in K8sTokenManager.access_token_cache:
        assert PASSWORD not in key and m.refresh_token not in key


def test_managers_of_one_identity_share_tokens(user):
    refresh = user.issue_token("refresh", EMAIL)
    a = K8sTokenManager(user.url, refresh_token=refresh)
    token = a.get_access_token()
    b = K8sTokenManager(user.url + "/", refresh_token=refresh)
    assert b.get_access_token() == token
    assert counts(user) == (0, 1)
    # Another identity (another refresh token) renews on its own.
    c = K8sTokenManager(user.url, refresh_token=user.issue_token("refresh", EMAIL))
    assert c.get_access_token() != token and counts(user) == (0, 2)


def test_credential_managers_share_the_log_in(user):
    a = K8sTokenManager(user.url, email=EMAIL, password=PASSWORD)
    token = a.get_access_token()
    # The log-in's token was stored under the identity the manager had before it.
    assert K8sTokenManager(user.url, email=EMAIL, password=PASSWORD).get_access_token() == token
    assert counts(user) == (1, 0)


def test_stateless_mode_does_not_share(user, monkeypatch):
    from korvantacore.base_runtime import base_runtime_glbl

    monkeypatch.setattr(base_runtime_glbl, "is_stateless", True)
    refresh = user.issue_token("refresh", EMAIL)
    a = K8sTokenManager(user.url, refresh_token=refresh, access_token=user.issue_token("access", EMAIL, 30))
    tokens = {a.get_access_token(), K8sTokenManager(user.url, refresh_token=refresh).get_access_token()}
    assert len(tokens) == 2 and counts(user) == (0, 2)
    assert K8sTokenManager.access_token_cache == {}


@pytest.mark.parametrize(
    "lifetime, validity, renews",
    [(60, None, True), (61, None, False), (120, 119, False), (120, 121, True), (1, 0, False), (-1, 0, True),
     (-5, -10, False)],
)
def test_required_lifetime(user, lifetime, validity, renews):
    held = user.issue_token("access", EMAIL, lifetime)
    m = K8sTokenManager(user.url, refresh_token=user.issue_token("refresh", EMAIL), access_token=held)
    got = m.get_access_token(validity)
    assert (got != held) is renews
    assert counts(user) == (0, int(renews))


def test_constructed_token_replaces_the_shared_one(user):
    refresh = user.issue_token("refresh", EMAIL)
    longer, shorter = user.issue_token("access", EMAIL, 3000), user.issue_token("access", EMAIL, 200)
    a = K8sTokenManager(user.url, refresh_token=refresh, access_token=longer)
    K8sTokenManager(user.url, refresh_token=refresh, access_token=shorter)
    assert a.get_access_token() == shorter and counts(user) == (0, 0)


def test_failed_refresh_does_not_fall_back_to_the_password(user):
    m = K8sTokenManager(user.url, refresh_token="not-a-valid-refresh", email=EMAIL, password=PASSWORD)
    with pytest.raises(UnauthorizedError) as e:
        m.get_access_token()
    assert str(e.value).startswith(PREFIX + "Unable to obtain an access token using the refresh token")
    assert isinstance(e.value.__cause__, UnauthorizedError)
    assert counts(user) == (0, 1)


@pytest.mark.parametrize("validity, error", [(300, "token_validity_sec must be under 300"), (299, None)])
def test_validity_bound_applies_to_a_held_token(user, validity, error):
    m = K8sTokenManager(user.url, access_token=user.issue_token("access", EMAIL, 400))
    if error:
        with pytest.raises(UnauthorizedError, match=f"^{PREFIX}{error}$") as e:
            m.get_access_token(validity)
        assert isinstance(e.value.__cause__, AssertionError)
    else:
        assert m.get_access_token(validity)
    # With no token held the bound is not looked at: the refresh runs.
    fresh = K8sTokenManager(user.url, refresh_token=user.issue_token("refresh", EMAIL))
    assert fresh.get_access_token(1000)


def test_manager_without_means_to_renew(user):
    expired = user.issue_token("access", EMAIL, -10)
    assert K8sTokenManager(user.url, access_token=expired).get_access_token() == expired
    K8sTokenManager.access_token_cache.clear()  # the same identity would share the expired token
    assert K8sTokenManager(user.url, access_token="").get_access_token() == ""
    with pytest.raises(UnauthorizedError) as e:
        K8sTokenManager(user.url).get_access_token()
    assert str(e.value) == PREFIX + NO_TOKEN
    assert counts(user) == (0, 0)


@pytest.mark.parametrize(
    "held, cause, text",
    [
        ("not-a-jwt", "DecodeError", None),
        ("eyJhbGciOiJub25lIn0.eyJzdWIiOiJhIn0.", "KeyError", "'exp'"),  # no "exp" claim
    ],
)
def test_undecodable_held_token_is_not_replaced(user, held, cause, text):
    m = K8sTokenManager(user.url, refresh_token=user.issue_token("refresh", EMAIL), access_token=held)
    with pytest.raises(UnauthorizedError) as e:
        m.get_access_token()
    assert type(e.value.__cause__).__name__ == cause
    assert str(e.value) == PREFIX + str(e.value.__cause__)
    if text:
        assert str(e.value).endswith(text)
    assert counts(user) == (0, 0)


@pytest.mark.parametrize(
    "kwargs, ending",
    [
        ({"refresh_token": "rt"}, "Host URL for token manager cannot be empty"),
        ({"email": EMAIL, "password": PASSWORD}, "Host URL for token manager cannot be empty"),
    ],
)
def test_empty_host_url_fails_at_renewal(kwargs, ending):
    m = K8sTokenManager("", **kwargs)
    with pytest.raises(UnauthorizedError) as e:
        m.get_access_token()
    assert str(e.value).startswith(PREFIX) and str(e.value).endswith(ending)


@pytest.mark.parametrize(
    "args, kwargs, name",
    [((5,), {}, "host_url"), (("h",), {"refresh_token": 1}, "refresh_token"), (("h",), {"password": b"p"}, "password")],
)
def test_argument_kinds(args, kwargs, name):
    with pytest.raises(TypeError, match=name):
        K8sTokenManager(*args, **kwargs)
    with pytest.raises(TypeError, match="token_validity_sec"):
        K8sTokenManager("h").get_access_token("60")
