"""Sessions that end: sign-out ends the token on the server, account changes end every
earlier session (those of the same second too), share tokens follow their share's secret."""
import time

import jwt
import pytest
import requests

from conftest import SIGNING_SECRETS
from test_shares import draw, new_file, new_folder, new_share, token_of, visitor
from test_users import link_token, mailed_links

SESSION_KEY = SIGNING_SECRETS["SECRET.SESSION"]
REVOKED = "token valid failed: token is revoked"
INACTIVE = "token valid failed: account is not active"


def claims(token):
    return jwt.decode(token, options={"verify_signature": False})


def works(client):
    return client.call("GET", "/user").status_code == 200


def refusal(client):
    answer = client.call("GET", "/user")
    assert answer.status_code == 401, answer.text
    return answer.json()["msg"]


def sessions_of_one_second(site, member, password="member-password"):
    """Two sessions of the member issued in one second, early in it, so that a change made
    right after them falls in that second too (token times count whole seconds)."""
    for _ in range(5):
        time.sleep(1 - time.time() % 1)
        first, second = (site.sign_in(member.email, password) for _ in range(2))
        if claims(first.token)["iat"] == claims(second.token)["iat"]:
            assert works(first) and works(second)
            return first, second
    pytest.fail("no two sign-ins fell in one second")


def carried(client, how):
    """The client's token carried one way only: X-Token, Authorization or the cookie
    (sent as the site's own page sends it, or cross-site checks would refuse it)."""
    headers = {"X-Token": client.token} if how == "X-Token" else \
        {"Authorization": f"Bearer {client.token}"} if how == "Bearer" else \
        {"Sec-Fetch-Site": "same-origin"}
    cookies = {"x-token": client.token} if how == "cookie" else {}
    return headers, cookies


def revocations(site):
    with site.db() as db:
        return db.execute("SELECT token_id, uid, expires_at FROM moku_token_revocation "
                          "ORDER BY id").fetchall()


# --- sign-out ---------------------------------------------------------------------

@pytest.mark.parametrize("how", ["X-Token", "Bearer", "cookie"])
def test_sign_out_ends_the_presented_session_on_the_server(site, how):
    member = site.new_member()
    kept = site.sign_in(member.email, "member-password")
    headers, cookies = carried(member, how)
    sign_out = lambda: requests.delete(f"{site.url}/api/tokens", headers=headers,
                                       cookies=cookies, timeout=30)
    answer = sign_out()
    assert (answer.status_code, answer.content) == (200, b"")
    assert "x-token=;" in answer.headers["Set-Cookie"]

    assert refusal(member) == REVOKED  # at once in this process
    assert works(kept)
    # The ended token's cookie outlives it: where anyone may go, it goes as anonymous, so
    # that its browser can sign out again and sign in.
    again = sign_out()
    assert (again.status_code, again.headers["Set-Cookie"]) == (200, answer.headers["Set-Cookie"])
    signed_in = requests.post(f"{site.url}/api/tokens", headers=headers, cookies=cookies,
                              json={"email": member.email, "password": "member-password"},
                              timeout=30)
    assert signed_in.status_code == 200, signed_in.text
    [(token_id, uid, expires_at)] = revocations(site)
    assert (token_id, uid, expires_at) == (claims(member.token)["jti"], member.uid,
                                           claims(member.token)["exp"])


def test_sign_out_keeps_the_ids_of_unexpired_tokens_only(site):
    member = site.new_member()
    first, second = (site.sign_in(member.email, "member-password") for _ in range(2))
    assert first.call("DELETE", "/tokens").status_code == 200
    with site.db() as db:
        db.execute("UPDATE moku_token_revocation SET expires_at = ?", (int(time.time()) - 1,))
    assert second.call("DELETE", "/tokens").status_code == 200
    assert [row[0] for row in revocations(site)] == [claims(second.token)["jti"]]


def test_sessions_without_an_id_and_generation_no_longer_count(site):
    """Tokens made before sessions had them: refused, so every session can be ended."""
    member = site.new_member()
    old = {k: v for k, v in claims(member.token).items() if k not in ("jti", "gen")}
    member.token = jwt.encode(old, SESSION_KEY, algorithm="HS512")
    assert refusal(member) == REVOKED


def test_sessions_end_on_every_engine(site_on):
    site = site_on
    member = site.new_member(password="pw-1")
    other = site.sign_in(member.email, "pw-1")
    assert member.call("DELETE", "/tokens").status_code == 200
    assert refusal(member) == REVOKED and works(other)
    # Ids are compared exactly: one differing in letter case only is another session.
    twin = dict(claims(other.token), jti=claims(member.token)["jti"].swapcase())
    other_twin = site.sign_in(member.email, "pw-1")
    other_twin.token = jwt.encode(twin, SESSION_KEY, algorithm="HS512")
    assert works(other_twin)

    other.ok("PUT", "/user/password", json={"old_password": "pw-1", "new_password": "pw-2"})
    assert refusal(other) == REVOKED and refusal(other_twin) == REVOKED
    assert works(site.sign_in(member.email, "pw-2"))


# --- account changes ----------------------------------------------------------------

def username(site, member):
    return site.admin.ok("GET", f"/users/public/{member.uid}")["username"]


def own_change(site, member, prepared):
    member.ok("PUT", "/user/password",
              json={"old_password": "member-password", "new_password": "new-password"})


def admin_password(site, member, prepared):
    site.admin.ok("PUT", f"/users/{prepared}/password", json={"password": "new-password"})


def reset(site, member, prepared):
    site.client().ok("PATCH", "/users/ignored", json={"token": prepared,
                                                      "password": "new-password"})


def disable_and_enable(site, member, prepared):
    site.admin.ok("PUT", f"/users/{prepared}/status", json={"status": 2})
    assert refusal(member) == INACTIVE
    site.admin.ok("PUT", f"/users/{prepared}/status", json={"status": 1})


def delete(site, member, prepared):
    site.admin.ok("DELETE", f"/users/{prepared}")


def reset_link(site, member, maildir):
    site.client().ok("POST", "/tokens", json={"email": member.email})
    [link] = mailed_links(maildir, member.email, "password-reset")
    return link_token(link, member.email)


CHANGES = {
    "own password change": (own_change, None, REVOKED, True),
    "password set by the administrator": (admin_password, username, REVOKED, True),
    "password reset by mail": (reset, reset_link, REVOKED, True),
    "disabled, then enabled again": (disable_and_enable, username, REVOKED, False),
    "deleted": (delete, username, INACTIVE, False),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_ends_every_earlier_session_even_of_its_own_second(site, change, request):
    change_it, prepare, refused, new_password = CHANGES[change]
    member = site.new_member()
    prepared = None
    if prepare is reset_link:
        prepared = reset_link(site, member, request.getfixturevalue("maildir"))
    elif prepare is not None:
        prepared = prepare(site, member)
    first, second = sessions_of_one_second(site, member)
    change_it(site, member, prepared)
    assert (refusal(first), refusal(second), refusal(member)) == (refused,) * 3
    if new_password:
        # A session issued after the change counts, in the same second or later.
        assert works(site.sign_in(member.email, "new-password"))
    elif refused == REVOKED:
        assert works(site.sign_in(member.email, "member-password"))


# --- share tokens -------------------------------------------------------------------

def make_protected(site, owner, share):
    owner.ok("PATCH", f"/shares/{share['alias']}", json={"id": share["id"], "private": True})


def change_secret(site, owner, share):
    with site.db() as db:
        db.execute("UPDATE moku_share SET secret = ? WHERE id = ?", ("Zz9Zz", share["id"]))


def delete_share(site, owner, share):
    owner.ok("DELETE", f"/shares/{share['alias']}")


SHARE_EVENTS = {
    "made protected": (False, make_protected, "share token is out of date"),
    "secret changed": (True, change_secret, "share token is out of date"),
    "deleted": (False, delete_share, "share not exist"),
}


@pytest.mark.parametrize("event", SHARE_EVENTS)
def test_a_share_token_ends_with_the_secret_it_was_drawn_for(site, event):
    private, happen, msg = SHARE_EVENTS[event]
    owner, sid = site.new_member(), site.new_storage()
    docs = new_folder(owner, sid, "docs")
    new_file(owner, sid, "note.txt", "docs/")
    share = new_share(owner, docs, private=private)
    token = token_of(draw(site, share, share.get("secret", "")))
    guest = visitor(site, token)
    assert guest.ok("GET", f"/shares/{share['alias']}/matter")["alias"] == docs["alias"]

    happen(site, owner, share)
    for route in ("matter", "matters"):
        guest.refused("GET", f"/shares/{share['alias']}/{route}", 400, msg)
    # Bound to the secret by a keyed digest, never the secret itself.
    assert claims(token)["secret_mac"] and share.get("secret") not in claims(token).values()
    if event == "made protected":
        # The secret opens it again.
        secret = owner.ok("GET", "/shares")["list"][0]["secret"]
        guest = visitor(site, token_of(draw(site, share, secret)))
        assert guest.ok("GET", f"/shares/{share['alias']}/matter")["alias"] == docs["alias"]
