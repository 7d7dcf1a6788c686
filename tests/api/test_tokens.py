"""Sign-in, sign-out and the OAuth2 exchange of API key pairs at /api/tokens."""
import jwt
import pytest
import requests
from oauthlib.oauth2 import BackendApplicationClient
from requests_oauthlib import OAuth2Session

from conftest import SIGNING_SECRETS

WEEK = 604800


def set_cookies(answer):
    """The Set-Cookie lines of an answer, by cookie name."""
    lines = answer.raw.headers.getlist("Set-Cookie")
    return {line.split("=", 1)[0]: line for line in lines}


def username_of(client):
    return client.ok("GET", "/user")["username"]


def test_sign_in_answers_the_token_and_sets_the_session_cookies(site):
    member = site.new_member(password="pw-1")
    for proto, secure in (("", ""), ("https", "; Secure")):
        answer = site.client().call("POST", "/tokens", headers={"X-Forwarded-Proto": proto},
                                    json={"email": member.email, "password": "pw-1"})
        assert answer.status_code == 200, answer.text
        token = answer.json()["data"]
        assert answer.json() == {"code": 0, "msg": "ok", "data": token}
        claims = jwt.decode(token, SIGNING_SECRETS["SECRET.SESSION"], algorithms=["HS512"],
                            options={"verify_aud": False})
        assert (claims["sub"], claims["roles"], claims["exp"] - claims["iat"]) == (
            str(member.uid), ["member"], WEEK)
        assert set_cookies(answer) == {
            "x-token": f"x-token={token}; Path=/; Max-Age={WEEK}; HttpOnly{secure}; SameSite=Lax",
            "x-role": f"x-role=member; Path=/; Max-Age={WEEK}{secure}; SameSite=Lax",
        }
        # The cookie alone carries the session.
        assert site.client().call("GET", "/user", cookies={"x-token": token}).json()["data"][
            "id"] == member.uid


@pytest.mark.parametrize("case,signs_in", [
    ("username", True),
    ("username over email", True),
    ("blank username", True),
    ("wrong username over right email", False),
])
def test_the_user_name_is_the_identifier_unless_it_is_blank(site, case, signs_in):
    member = site.new_member(password="pw-1")
    body = {
        "username": {"username": username_of(member)},
        "username over email": {"username": username_of(member), "email": "nobody@moku.test"},
        "blank username": {"username": " \t ", "email": member.email},
        "wrong username over right email": {"username": "no-such-name", "email": member.email},
    }[case]
    answer = site.client().call("POST", "/tokens", json={**body, "password": "pw-1"})
    if signs_in:
        assert answer.status_code == 200, answer.text
        claims = jwt.decode(answer.json()["data"], options={"verify_signature": False})
        assert claims["sub"] == str(member.uid)
    else:
        assert (answer.status_code, answer.json()["msg"]) == (400, "user not exist")
        assert "Set-Cookie" not in answer.headers


def test_refused_sign_ins_set_no_cookie(site):
    member = site.new_member(password="pw-1")
    disabled = site.new_member(password="pw-2")
    site.admin.ok("PUT", f"/users/{username_of(disabled)}/status", json={"status": 2})
    cases = [
        ({"email": member.email, "password": "wrong"}, "invalid password"),
        ({"email": "ghost@moku.test", "password": "pw-1"}, "user not exist"),
        ({"username": "ghost", "password": "pw-1"}, "user not exist"),
        ({"email": disabled.email, "password": "pw-2"}, "account is not activated"),
    ]
    for body, msg in cases:
        answer = site.client().call("POST", "/tokens", json=body)
        assert (answer.status_code, answer.json()) == (400, {"code": 400, "msg": msg}), body
        assert "Set-Cookie" not in answer.headers, body


@pytest.mark.parametrize("kwargs,msg", [
    ({"data": ""}, "request body is empty"),
    ({"data": "{", "headers": {"Content-Type": "application/json"}},
     "request body is not valid JSON (at byte 2)"),
    ({"json": ["a"]}, "request body must be a JSON object"),
    ({"json": {"email": "a@moku.test", "password": 5}}, "password must be a string"),
    ({"json": {"username": ["a"], "password": "x"}}, "username must be a string"),
    ({"json": {"email": "a@moku.test", "password": "x", "captcha": 1}},
     "captcha must be a string"),
])
def test_malformed_sign_in_bodies_are_refused(site, kwargs, msg):
    answer = site.client().call("POST", "/tokens", **kwargs)
    assert (answer.status_code, answer.json()) == (400, {"code": 400, "msg": msg})
    assert "Set-Cookie" not in answer.headers


def test_a_form_body_signs_in_too(site):
    member = site.new_member(password="pw-1")
    answer = site.client().call("POST", "/tokens",
                                data={"email": member.email, "password": "pw-1"})
    assert answer.status_code == 200, answer.text


def test_a_reset_application_for_an_unknown_address_is_refused(site):
    site.client().refused("POST", "/tokens", 500, "email not exist",
                          json={"email": "ghost@moku.test"})


def test_sign_out_clears_both_cookies(site):
    member = site.new_member()
    cleared = {"x-token": "x-token=; Path=/; Max-Age=1; HttpOnly; SameSite=Lax",
               "x-role": "x-role=; Path=/; Max-Age=1; SameSite=Lax"}
    for caller in (site.client(), member):
        answer = caller.call("DELETE", "/tokens")
        assert (answer.status_code, answer.content) == (200, b"")
        assert set_cookies(answer) == cleared
    # An expired session is refused before it gets there.
    answer = site.client().call("DELETE", "/tokens",
                                cookies={"x-token": site.expired_token(member)})
    assert answer.status_code == 401
    assert "Set-Cookie" not in answer.headers


# --- API key pairs -------------------------------------------------------------


@pytest.fixture
def oauth(monkeypatch):
    # The test site speaks plain HTTP on loopback.
    monkeypatch.setenv("OAUTHLIB_INSECURE_TRANSPORT", "1")

    def fetch(site, access_key, secret_key):
        session = OAuth2Session(client=BackendApplicationClient(client_id=access_key))
        return session.fetch_token(token_url=f"{site.url}/api/tokens", client_id=access_key,
                                   client_secret=secret_key, timeout=30)
    return fetch


def new_key(client, name="ci"):
    return client.ok("POST", "/user/keys", json={"name": name})


def test_a_key_pair_exchanges_for_a_bearer_token_of_its_owner(site, oauth):
    member = site.new_member()
    key = new_key(member)
    token = oauth(site, key["access_key"], key["secret_key"])
    assert token["token_type"] == "Bearer" and token["expires_in"] == 7200
    bearer = {"Authorization": f"Bearer {token['access_token']}"}
    answer = requests.get(f"{site.url}/api/user", headers=bearer, timeout=30)
    assert answer.status_code == 200, answer.text
    assert answer.json()["data"]["id"] == member.uid
    files = requests.get(f"{site.url}/api/matters", params={"sid": site.new_storage()},
                         headers=bearer, timeout=30)
    assert files.status_code == 200, files.text
    assert files.json()["data"]["total"] == 0
    # Still a member's token: administrators' routes stay closed.
    assert requests.get(f"{site.url}/api/users", headers=bearer, timeout=30).status_code == 403


def test_renewed_deleted_and_unknown_pairs_get_no_token(site, oauth):
    member = site.new_member()
    key = new_key(member)
    renewed = member.ok("PATCH", "/user/keys/ci/secret")
    with pytest.raises(Exception, match="invalid_client"):
        oauth(site, key["access_key"], key["secret_key"])
    assert oauth(site, renewed["access_key"], renewed["secret_key"])["access_token"]

    member.ok("DELETE", "/user/keys/ci")
    for access_key, secret_key in ((renewed["access_key"], renewed["secret_key"]),
                                   ("0" * 32, "0" * 48)):
        answer = requests.post(f"{site.url}/api/tokens", auth=(access_key, secret_key),
                               data={"grant_type": "client_credentials"}, timeout=30)
        assert answer.status_code == 401
        assert answer.json()["error"] == "invalid_client"


def test_a_disabled_owner_gets_no_token(site):
    member = site.new_member()
    key = new_key(member)
    site.admin.ok("PUT", f"/users/{username_of(member)}/status", json={"status": 2})
    answer = requests.post(f"{site.url}/api/tokens", auth=(key["access_key"], key["secret_key"]),
                           data={"grant_type": "client_credentials"}, timeout=30)
    assert answer.status_code == 500
    assert answer.json()["error"] == "server_error"
    assert "access_token" not in answer.text
    assert "Internal Error: account is not activated" in site.moku.stderr


@pytest.mark.parametrize("data,error", [
    ({"grant_type": "password", "username": "a", "password": "b"}, "access_denied"),
    ({"grant_type": "magic"}, "unsupported_grant_type"),
    ({}, "invalid_request"),
])
def test_other_grants_are_refused_in_the_oauth_form(site, data, error):
    key = new_key(site.new_member())
    answer = requests.post(f"{site.url}/api/tokens", auth=(key["access_key"], key["secret_key"]),
                           data=data, timeout=30)
    assert answer.status_code == 400
    assert answer.json()["error"] == error
