import datetime as dt

import jwt
import pytest

from fakes.console import FakeConsole
from korvantacore.grant_keeper import JWTInfo

# Signs tokens with the fake console's test key; no server needed.
issuer = FakeConsole()
T0 = dt.datetime(2030, 1, 1, 12, 0, 0, tzinfo=dt.timezone.utc)


def token(**claims):
    base = {"token_type": "access", "exp": T0.timestamp() + 100, "iat": T0.timestamp(), "user_id": 7,
            "iss": "korvanta-console", "sub": "ann@example.com", "username": "ann"}
    base.update(claims)
    for k in [k for k, v in claims.items() if v is ...]:
        del base[k]
    return jwt.encode(base, issuer.signing_key, algorithm="RS256")


@pytest.fixture
def clock(monkeypatch):
    """Freezes datetime.datetime.now at T0 (as the decoder reads the clock)."""

    class Frozen(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return T0.astimezone(tz) if tz else T0.replace(tzinfo=None)

    monkeypatch.setattr(dt, "datetime", Frozen)


def test_fields_in_order():
    info = JWTInfo(token(user_id="42", extra="dropped"), min_token_validity_sec=5)
    assert vars(info) == {
        "token_type": "access",
        "expiry_date_utc": T0 + dt.timedelta(seconds=100),
        "issued_date_utc": T0,
        "user_id": 42,
        "issuer": "korvanta-console",
        "email": "ann@example.com",
        "username": "ann",
        "min_token_validity_sec": 5,
    }
    assert info.expiry_date_utc.tzinfo == dt.timezone.utc


@pytest.mark.parametrize(
    "claims, field, value",
    [
        ({"token_type": ...}, "token_type", None),
        ({"token_type": ""}, "token_type", ""),
        ({"token_type": "refresh"}, "token_type", "refresh"),
        ({"user_id": 42.9}, "user_id", 42),
        ({"user_id": "42"}, "user_id", 42),
        ({"username": 5}, "username", 5),
        ({"exp": T0.timestamp() + 0.5}, "expiry_date_utc", T0 + dt.timedelta(seconds=0.5)),
    ],
)
def test_claims(claims, field, value):
    assert getattr(JWTInfo(token(**claims)), field) == value


@pytest.mark.parametrize(
    "claims, error, text",
    [
        ({"token_type": "ACCESS"}, AssertionError, "Unknown JWT token type ACCESS"),
        ({"sub": ..., "email": "ann@example.com"}, KeyError, "'sub'"),
        ({"exp": ..., "sub": ...}, KeyError, "'exp'"),  # the earlier claim is reported
        ({"username": ...}, KeyError, "'username'"),
        ({"user_id": "abc"}, ValueError, None),
        ({"iat": "yesterday"}, TypeError, None),
    ],
)
def test_bad_claims(claims, error, text):
    with pytest.raises(error) as e:
        JWTInfo(token(**claims))
    if text is not None:
        assert str(e.value) == text


def test_verification_with_a_key():
    now = dt.datetime.now(dt.timezone.utc).timestamp()
    valid = token(exp=now + 600, iat=now)
    expired = token(exp=now - 10, iat=now - 100)
    assert JWTInfo(valid, issuer.public_key_pem).user_id == 7
    with pytest.raises(jwt.ExpiredSignatureError):
        JWTInfo(expired, issuer.public_key_pem)
    # Without a key (or with an empty one) nothing is verified.
    for key in (None, ""):
        assert JWTInfo(expired, key).expired is True
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    other = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    with pytest.raises(jwt.InvalidSignatureError):
        JWTInfo(valid, other)
    hs = jwt.encode({"exp": now + 600, "iat": now}, "a-shared-secret-of-enough-length-32b", algorithm="HS256")
    with pytest.raises(jwt.InvalidAlgorithmError):
        JWTInfo(hs, issuer.public_key_pem)


@pytest.mark.parametrize("bad", ["not-a-jwt", "a.b.c"])
def test_malformed_token(bad):
    with pytest.raises(jwt.DecodeError):
        JWTInfo(bad)


@pytest.mark.parametrize(
    "seconds_left, margin, expired",
    [(100, 30, False), (100, 100, False), (100, 101, True), (0, 0, False), (-1, 0, True), (-5, -10, False)],
)
def test_expired_margin(clock, seconds_left, margin, expired):
    info = JWTInfo(token(exp=T0.timestamp() + seconds_left), min_token_validity_sec=margin)
    assert info.expired is expired


@pytest.mark.parametrize(
    "args, name",
    [((b"x.y.z",), "token"), ((None,), "token"), (("x", 5), "jwt_public_key"), (("x", None, "30"), "min_token_validity_sec")],
)
def test_argument_kinds(args, name):
    with pytest.raises(TypeError, match=name):
        JWTInfo(*args)
