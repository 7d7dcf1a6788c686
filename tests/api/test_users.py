"""Sign-up, activation and reset by mail, the administrator's user management,
public spaces, and the caller's own record, profile and password."""
import base64
import email
import email.policy
import html
import json
import re
import uuid

import jwt
import pytest

from conftest import SIGNING_SECRETS, Client, wait_for

DEFAULT_QUOTA = 52428800
ACTIVATED_QUOTA = 1073741824


def new_address():
    return f"u{uuid.uuid4().hex[:12]}@moku.test"


def username_of(client):
    return client.ok("GET", "/user")["username"]


def user_row(site, uid):
    """Everything stored of a user: the user row and its quota row (None when gone)."""
    with site.db() as db:
        user = db.execute("SELECT * FROM moku_user WHERE id = ? AND deleted IS NULL",
                          (uid,)).fetchone()
        quota = db.execute("SELECT max, used FROM moku_storage_quota WHERE uid = ?",
                           (uid,)).fetchone()
        profile = db.execute("SELECT nickname, avatar, bio, url, company, location, locale "
                             "FROM moku_user_profile WHERE uid = ?", (uid,)).fetchone()
    return user, quota, profile


def stored(site, uid, column):
    with site.db() as db:
        return db.execute(f"SELECT {column} FROM moku_user WHERE id = ?", (uid,)).fetchone()[0]


def user_count(site):
    return site.admin.ok("GET", "/users", params={"limit": 0})["total"]


def signs_in(site, address, password):
    return site.client().call("POST", "/tokens",
                              json={"email": address, "password": password}).status_code == 200


def expired(site, client):
    return Client(site.url, site.expired_token(client), client.uid, client.email)


def aged(site, client):
    """The client's session as if issued a minute ago: a password change made
    now is after it (token times count in whole seconds)."""
    claims = jwt.decode(client.token, options={"verify_signature": False})
    claims.update(iat=claims["iat"] - 60, nbf=claims["nbf"] - 60)
    token = jwt.encode(claims, SIGNING_SECRETS["SECRET.SESSION"], algorithm="HS512")
    return Client(site.url, token, client.uid, client.email)


def session_ends(client):
    """Whether the client's session stops counting: at once in the database,
    within the access check's few seconds of memory on the wire."""
    return wait_for(lambda: client.call("GET", "/user").status_code == 401, timeout=15)


def set_site_option(site, **changes):
    opts = site.admin.ok("GET", "/system/options/core.site")
    site.admin.ok("PUT", "/system/options/core.site", json={**opts, **changes})


@pytest.fixture
def open_sign_up(site):
    """Anyone may sign up on the site without an invitation ticket."""
    set_site_option(site, invite_required=False)


# --- Sign-up ---------------------------------------------------------------------


@pytest.mark.usefixtures("open_sign_up")
def test_self_sign_up_makes_a_member_whatever_else_is_asked(site):
    address = new_address()
    created = site.client().ok("POST", "/users", json={
        "email": address, "password": "pw-1", "username": "chosen", "roles": "admin",
        "Phone": "13800000000", "storage_max": 5})
    assert created["email"] == address
    assert re.fullmatch(r"mu[a-zA-Z1-9]{18}", created["username"]), created
    assert created["Phone"] == "" and "password" not in created
    assert (stored(site, created["id"], "roles"), stored(site, created["id"], "status")) == (
        "member", 0)
    assert user_row(site, created["id"])[1][0] == DEFAULT_QUOTA
    # Without mail nobody could activate: the new account signs in as it is.
    assert signs_in(site, address, "pw-1")


@pytest.mark.parametrize("roles,expected", [("admin", "admin"), ("", "member")])
def test_an_administrator_creates_active_accounts_with_roles_phone_and_quota(site, roles, expected):
    address = new_address()
    created = site.admin.ok("POST", "/users", json={
        "email": address, "password": "pw-1", "roles": roles, "Phone": "13800000000",
        "storage_max": 4096})
    uid = created["id"]
    assert (stored(site, uid, "roles"), stored(site, uid, "status"),
            stored(site, uid, "phone")) == (expected, 1, "13800000000")
    assert user_row(site, uid)[1][0] == 4096
    token = site.sign_in(address, "pw-1")
    assert token.call("GET", "/users").status_code == (200 if expected == "admin" else 403)


def test_tickets_are_required_of_applicants_when_the_site_says_so(site):
    member = site.new_member()
    ticket = member.ok("GET", "/user")["ticket"]
    set_site_option(site, invite_required=True)
    cases = [
        (site.client(), "", 400, "ticket required"),
        (member, "", 400, "ticket required"),
        (site.client(), "zzzzzz", 400, "invalid ticket"),
        (site.client(), ticket, 200, None),
        (site.admin, "", 200, None),
    ]
    for caller, offered, status, msg in cases:
        address = new_address()
        answer = caller.call("POST", "/users",
                             json={"email": address, "password": "pw", "ticket": offered})
        assert answer.status_code == status, (offered, answer.text)
        if msg:
            assert answer.json() == {"code": status, "msg": msg}
        found = site.admin.ok("GET", "/users", params={"email": address})["total"]
        assert found == (1 if status == 200 else 0), offered


@pytest.mark.usefixtures("open_sign_up")
def test_a_known_email_is_refused(site):
    member = site.new_member()
    before = user_count(site)
    site.client().refused("POST", "/users", 400, "email already exist",
                          json={"email": member.email, "password": "pw"})
    assert user_count(site) == before


@pytest.mark.parametrize("body,msg", [
    ({}, "email is required"),
    ({"email": "", "password": "pw"}, "email is required"),
    ({"email": "a@moku.test"}, "password is required"),
    ({"email": 5, "password": "pw"}, "email must be a string"),
    ({"email": "a@moku.test", "password": "pw", "storage_max": -1},
     "storage_max must not be negative"),
    ({"email": "a@moku.test", "password": "pw", "storage_max": "5"},
     "storage_max must be an integer"),
    ({"email": "a@moku.test", "password": "pw", "Phone": 5}, "Phone must be a string"),
    ({"email": "a@moku.test", "password": "pw", "ticket": 1}, "ticket must be a string"),
])
def test_malformed_sign_ups_are_refused(site, body, msg):
    before = user_count(site)
    for caller in (site.client(), site.admin):
        caller.refused("POST", "/users", 400, msg, json=body)
    assert user_count(site) == before


# --- Activation and reset confirmation without mail ---------------------------------


@pytest.mark.parametrize("body,status,msg", [
    ({}, 400, "token is required"),
    ({"token": "x", "activated": "yes"}, 400, "activated must be true or false"),
    ({"token": "x", "password": 5}, 400, "password must be a string"),
    ({"token": "x", "activated": True}, 500,
     "token valid failed: token contains an invalid number of segments"),
    ({"token": "x", "password": "new"}, 500,
     "token valid failed: token contains an invalid number of segments"),
])
def test_bad_activation_and_reset_requests_are_refused(site, body, status, msg):
    site.client().refused("PATCH", "/users/anyone", status, msg, json=body)


@pytest.mark.usefixtures("open_sign_up")
def test_a_session_token_neither_activates_nor_resets(site):
    applicant = site.client().ok("POST", "/users", json={"email": new_address(), "password": "pw"})
    session = site.sign_in(applicant["email"], "pw")
    for body in ({"token": session.token, "activated": True},
                 {"token": session.token, "password": "taken-over"}):
        assert session.call("PATCH", f"/users/{applicant['email']}", json=body).status_code == 500
    assert stored(site, applicant["id"], "status") == 0
    assert signs_in(site, applicant["email"], "pw")


# --- Tokens issued by an administrator -----------------------------------------------


def test_administrators_issue_session_tokens_for_named_users(site):
    member = site.new_member()
    for identifier in (username_of(member), member.email):
        answer = site.admin.call("POST", f"/users/token/{identifier}")
        assert answer.status_code == 200 and "Set-Cookie" not in answer.headers
        issued = Client(site.url, answer.json()["data"])
        assert issued.ok("GET", "/user")["id"] == member.uid
    site.admin.refused("POST", "/users/token/nobody", 400, "user not exist")

    other = site.new_member()
    refusals = [(other, 400, ""), (member, 400, ""), (site.client(), 401, None),
                (expired(site, site.admin), 401, None)]
    for caller, status, msg in refusals:
        answer = caller.call("POST", f"/users/token/{username_of(member)}")
        assert answer.status_code == status, answer.text
        assert "data" not in answer.json()
        if msg is not None:
            assert answer.json() == {"code": status, "msg": msg}


# --- Listings ------------------------------------------------------------------------


def test_administrators_list_users_by_part_of_their_email_or_name(site):
    alice = site.new_member(email=f"alice{uuid.uuid4().hex[:6]}@moku.test")
    name = username_of(alice)
    everyone = site.admin.ok("GET", "/users")
    assert everyone["total"] == len(everyone["list"]) >= 2
    listed = {u["id"]: u for u in everyone["list"]}
    assert listed[alice.uid]["role"] and listed[alice.uid]["status"], "texts filled"
    for part in (alice.email[:8].upper(), name[3:12]):
        found = site.admin.ok("GET", "/users", params={"email": part})
        assert [u["id"] for u in found["list"]] == [alice.uid], part
    page = site.admin.ok("GET", "/users", params={"offset": 1, "limit": 1})
    assert page["total"] == everyone["total"] and len(page["list"]) == 1
    # Pages are 64-bit here as in every other listing.
    assert len(site.admin.ok("GET", "/users", params={"limit": 99999999999})["list"]) == everyone["total"]

    for caller, status in ((site.client(), 401), (alice, 403), (expired(site, site.admin), 401)):
        caller.refused("GET", "/users", status)


@pytest.mark.parametrize("path", ["/users", "/spaces"])
@pytest.mark.parametrize("params,msg", [
    ({"offset": -1}, "offset must not be negative"),
    ({"limit": "x"}, "limit must be an integer"),
    ({"limit": "9223372036854775808"}, "limit is out of range"),
])
def test_malformed_listing_queries_are_refused(site, path, params, msg):
    site.admin.refused("GET", path, 400, msg, params=params)


def test_spaces_list_public_users_only_and_hide_others_tickets(site):
    shown = site.new_member(email=f"shown{uuid.uuid4().hex[:6]}@moku.test")
    hidden = site.new_member(email=f"hidden{uuid.uuid4().hex[:6]}@moku.test")
    site.admin.ok("PUT", f"/users/public/{shown.uid}", json={"is_public": 1})
    for caller in (site.client(), hidden, shown, site.admin):
        spaces = caller.ok("GET", "/spaces")
        assert [u["id"] for u in spaces["list"]] == [shown.uid]
        ticket = spaces["list"][0]["ticket"]
        assert bool(ticket) == (caller in (shown, site.admin)), caller.email
        assert caller.ok("GET", "/spaces", params={"email": "hidden"})["total"] == 0
        assert caller.ok("GET", "/spaces", params={"email": "shown"})["total"] == 1


def test_a_user_profile_by_name(site):
    member = site.new_member()
    other = site.new_member()
    profile = other.ok("GET", f"/users/{username_of(member)}")
    assert profile["uid"] == member.uid
    assert profile["nickname"] == member.email.split("@")[0]
    other.refused("GET", "/users/nobody", 500, "user not exist")
    site.client().refused("GET", f"/users/{username_of(member)}", 401)


def test_a_public_user_record_is_open_to_everyone(site):
    private = site.new_member()
    public = site.new_member()
    site.admin.ok("PUT", f"/users/public/{public.uid}", json={"is_public": 1})
    for caller in (site.client(), private, public, site.admin):
        record = caller.ok("GET", f"/users/public/{public.uid}")
        assert (record["id"], record["storage"]["max"]) == (public.uid, DEFAULT_QUOTA)
        assert record["profile"]["uid"] == public.uid
    for caller in (site.client(), public, private):
        caller.refused("GET", f"/users/public/{private.uid}", 500, "user not public")
    assert site.admin.ok("GET", f"/users/public/{private.uid}")["id"] == private.uid
    for uid in ("999999", "abc"):
        site.client().refused("GET", f"/users/public/{uid}", 500, "user not exist")


# --- The administrator's operations ---------------------------------------------------

# (method, path, body, check of the target after the change)
ADMIN_OPERATIONS = {
    "storage": ("PUT", "/users/{name}/storage", {"max": 4096},
                lambda site, target: user_row(site, target.uid)[1][0] == 4096),
    "status": ("PUT", "/users/{name}/status", {"status": 2},
               lambda site, target: not signs_in(site, target.email, "member-password")),
    "public": ("PUT", "/users/public/{uid}", {"is_public": 1},
               lambda site, target: site.client().call(
                   "GET", f"/users/public/{target.uid}").status_code == 200),
    "password": ("PUT", "/users/{name}/password", {"password": "set-by-admin"},
                 lambda site, target: signs_in(site, target.email, "set-by-admin")
                 and not signs_in(site, target.email, "member-password")
                 and session_ends(target)),
    "delete": ("DELETE", "/users/{name}", None,
               lambda site, target: user_row(site, target.uid)[0] is None),
}


@pytest.mark.parametrize("operation", ADMIN_OPERATIONS)
def test_administrator_operations(site, operation):
    method, path, body, changed = ADMIN_OPERATIONS[operation]
    target = aged(site, site.new_member())
    other = site.new_member()
    route = path.format(name=username_of(target), uid=target.uid)
    before = user_row(site, target.uid)
    refusals = [(site.client(), 401), (other, 403), (target, 403),
                (expired(site, site.admin), 401)]
    for caller, status in refusals:
        caller.refused(method, route, status, json=body)
        assert user_row(site, target.uid) == before, caller.email

    answer = site.admin.call(method, route, json=body)
    assert (answer.status_code, answer.json()) == (200, {"code": 0, "msg": "ok"})
    assert changed(site, target)

    unknown = path.format(name="nobody", uid=987654)
    site.admin.refused(method, unknown, 400, "user not exist", json=body)


@pytest.mark.parametrize("path,body,msg", [
    ("/users/{name}/status", {"status": 0}, "status is required"),
    ("/users/{name}/status", {"status": 256}, "status is out of range"),
    ("/users/{name}/status", {"status": "2"}, "status must be an integer"),
    ("/users/{name}/storage", {"max": -1}, "max must not be negative"),
    ("/users/{name}/storage", {"max": 1.5}, "max must be an integer"),
    ("/users/public/{uid}", {"is_public": -1}, "is_public must not be negative"),
    ("/users/public/{uid}", {"is_public": 300}, "is_public is out of range"),
    ("/users/{name}/password", {}, "password is required"),
    ("/users/{name}/password", {"password": ""}, "password is required"),
])
def test_malformed_administrator_requests_are_refused(site, path, body, msg):
    target = site.new_member()
    before = user_row(site, target.uid)
    site.admin.refused("PUT", path.format(name=username_of(target), uid=target.uid), 400, msg,
                       json=body)
    assert user_row(site, target.uid) == before


def test_the_administrator_password_route_has_no_exception_for_demo(site):
    demo = site.new_member()
    with site.db() as db:
        db.execute("UPDATE moku_user SET username = 'demo' WHERE id = ?", (demo.uid,))
    site.admin.ok("PUT", "/users/demo/password", json={"password": "set-by-admin"})
    assert signs_in(site, demo.email, "set-by-admin")
    demo = site.sign_in(demo.email, "set-by-admin")
    demo.refused("PUT", "/user/password", 500, "user demo not allowed change password",
                 json={"old_password": "set-by-admin", "new_password": "mine"})


# --- The caller's own record, profile and password ----------------------------------------


def test_the_own_record(site):
    member = site.new_member()
    record = member.ok("GET", "/user")
    assert (record["id"], record["email"]) == (member.uid, member.email)
    assert len(record["ticket"]) == 6 and record["storage"]["max"] == DEFAULT_QUOTA
    assert not {"password", "token_cutoff", "token_generation"} & record.keys()


@pytest.mark.parametrize("method", ["PUT", "POST"])
def test_a_profile_update_writes_the_given_fields_of_the_caller_only(site, method):
    member = site.new_member()
    other = site.new_member()
    other_before = user_row(site, other.uid)
    member.ok(method, "/user/profile", json={"bio": "hello", "company": "Moku", "nickname": ""})
    profile = member.ok("GET", "/user")["profile"]
    assert (profile["bio"], profile["company"]) == ("hello", "Moku")
    assert profile["nickname"] == member.email.split("@")[0], "empty fields stay as they were"
    assert user_row(site, other.uid) == other_before


def test_a_password_change_ends_the_callers_sessions(site):
    member = aged(site, site.new_member(password="old-pw"))
    member.refused("PUT", "/user/password", 500, "error password",
                   json={"old_password": "wrong", "new_password": "new-pw"})
    assert signs_in(site, member.email, "old-pw")
    member.ok("PUT", "/user/password", json={"old_password": "old-pw", "new_password": "new-pw"})
    assert session_ends(member)
    assert signs_in(site, member.email, "new-pw") and not signs_in(site, member.email, "old-pw")


@pytest.mark.parametrize("method,path,body,msg", [
    ("PUT", "/user/profile", {"bio": 5}, "bio must be a string"),
    ("POST", "/user/profile", "[]", "request body must be a JSON object"),
    ("PUT", "/user/password", {"new_password": "x"}, "old_password is required"),
    ("PUT", "/user/password", {"old_password": "member-password"}, "new_password is required"),
])
def test_malformed_own_requests_are_refused(site, method, path, body, msg):
    member = site.new_member()
    before = user_row(site, member.uid)
    kwargs = {"data": body} if isinstance(body, str) else {"json": body}
    member.refused(method, path, 400, msg, **kwargs)
    assert user_row(site, member.uid) == before


@pytest.mark.parametrize("method,path,body", [
    ("GET", "/user", None),
    ("PUT", "/user/profile", {"bio": "x"}),
    ("POST", "/user/profile", {"bio": "x"}),
    ("PUT", "/user/password", {"old_password": "member-password", "new_password": "x"}),
])
def test_own_routes_need_a_live_session(site, method, path, body):
    member = site.new_member()
    before = user_row(site, member.uid)
    for caller in (site.client(), expired(site, member)):
        caller.refused(method, path, 401, json=body)
    assert user_row(site, member.uid) == before


# --- Mail: activation and reset by the mailed links ----------------------------------------


def mailed_links(maildir, address, kind):
    """The links of one kind ("signin", "password-reset") in the mails the
    peer received for `address`, oldest first."""
    links = []
    for path in sorted(maildir.glob("*.json")):
        record = json.loads(path.read_text())
        if address not in record["rcpt_tos"]:
            continue
        message = email.message_from_string(record["data"], policy=email.policy.default)
        body = message.get_body(("html",)).get_content()
        links.append(html.unescape(re.search(r'href="([^"]+)"', body).group(1)))
    return [link for link in links if f"/u/{kind}/" in link]


def link_token(link, address):
    encoded = link.rsplit("/", 1)[1]
    recipient, token = base64.urlsafe_b64decode(encoded).decode().split("|torvi|")
    assert recipient == address
    return token


@pytest.mark.usefixtures("open_sign_up")
def test_sign_up_is_activated_by_the_mailed_link(site, maildir):
    address = new_address()
    created = site.client().ok("POST", "/users", json={"email": address, "password": "pw"})
    site.client().refused("POST", "/tokens", 400, "account is not activated",
                          json={"email": address, "password": "pw"})
    [link] = mailed_links(maildir, address, "signin")
    assert link.startswith(f"{site.url}/u/signin/")
    token = link_token(link, address)

    site.client().ok("PATCH", f"/users/{address}", json={"token": token, "activated": True})
    assert user_row(site, created["id"])[1][0] == ACTIVATED_QUOTA
    assert signs_in(site, address, "pw")
    site.client().refused("PATCH", f"/users/{address}", 500, "account already activated",
                          json={"token": token, "activated": True})


def test_a_password_is_reset_once_by_the_mailed_link(site, maildir):
    member = site.new_member(password="old-pw")
    answer = site.client().call("POST", "/tokens", json={"email": member.email})
    assert (answer.status_code, answer.json()) == (200, {"code": 0, "msg": "ok"})
    assert "Set-Cookie" not in answer.headers
    [link] = mailed_links(maildir, member.email, "password-reset")
    assert link.startswith(f"{site.url}/u/password-reset/")
    token = link_token(link, member.email)

    site.client().ok("PATCH", "/users/ignored", json={"token": token, "password": "new-pw"})
    assert signs_in(site, member.email, "new-pw") and not signs_in(site, member.email, "old-pw")
    site.client().refused("PATCH", "/users/ignored", 500,
                          "token valid failed: token is already used",
                          json={"token": token, "password": "again"})
    assert signs_in(site, member.email, "new-pw")


@pytest.mark.usefixtures("open_sign_up")
def test_mailed_links_ignore_forged_host_headers(site, maildir):
    forged = {"Host": "evil.example", "X-Forwarded-Host": "evil.example",
              "X-Forwarded-Proto": "https"}
    member = site.new_member()
    applicant = new_address()
    site.client().ok("POST", "/users", headers=forged, json={"email": applicant, "password": "pw"})
    site.client().ok("POST", "/tokens", headers=forged, json={"email": member.email})
    for address, kind in ((applicant, "signin"), (member.email, "password-reset")):
        [link] = mailed_links(maildir, address, kind)
        assert link.startswith(f"{site.url}/u/{kind}/"), link


SITE_URL_MISSING = ("the site address is not set: an administrator must set the url of the "
                    "core.site option before mail can be sent")


@pytest.mark.usefixtures("open_sign_up")
def test_without_the_site_address_no_link_is_mailed(site, maildir):
    """A link is never built from a request: a site with no address of its
    own sends nothing, and makes no account that could never be activated."""
    forged = {"X-Forwarded-Host": "evil.example", "X-Forwarded-Proto": "https"}
    member = site.new_member()
    set_site_option(site, url="")
    mails_before = sorted(maildir.glob("*.json"))
    applicant = new_address()
    site.client().refused("POST", "/users", 400, SITE_URL_MISSING, headers=forged,
                          json={"email": applicant, "password": "pw"})
    site.client().refused("POST", "/tokens", 500, SITE_URL_MISSING, headers=forged,
                          json={"email": member.email})
    assert sorted(maildir.glob("*.json")) == mails_before
    with site.db() as db:
        assert db.execute("SELECT COUNT(*) FROM moku_user WHERE email = ?",
                          (applicant,)).fetchone() == (0,)
