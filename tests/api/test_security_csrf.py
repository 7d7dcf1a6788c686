"""Cross-site requests: a page of another site (another port of this host, a sibling
domain) makes the browser send the session cookie, never headers. Unsafe requests that
only the cookie authenticates, and sign-ins, must show that they come from the site's
own pages."""
import uuid

import pytest
import requests

REFUSED = "cross-site request refused: send it from the site's own pages"


def host_of(site):
    return site.url.split("://", 1)[1]


def foreign(site):
    """Another port of the same host: the same site for the browser, so Lax cookies go along."""
    host, port = host_of(site).rsplit(":", 1)
    return f"http://{host}:{int(port) + 1}"


def admin_count(site):
    return sum(1 for u in site.admin.ok("GET", "/users", params={"limit": 500})["list"]
               if u["role"] == "admin")


def post_new_admin(site, headers, encoding):
    """What an attacker's page submits while the administrator is signed in."""
    email = f"evil-{uuid.uuid4().hex[:8]}@moku.test"
    fields = {"email": email, "password": "pw", "roles": "admin"}
    kwargs = {"data": fields} if encoding == "form" else {
        "data": "&".join(f"{k}={v}" for k, v in fields.items()),
        "headers": {"Content-Type": "text/plain"}}
    kwargs["headers"] = {**kwargs.get("headers", {}), **headers}
    return requests.post(f"{site.url}/api/users", cookies={"x-token": site.admin.token},
                         timeout=30, **kwargs)


@pytest.mark.parametrize("encoding", ["form", "text"])
def test_a_forged_request_with_the_session_cookie_is_refused(site, encoding):
    other = foreign(site)
    forged = [
        {"Sec-Fetch-Site": "same-site", "Origin": other},
        {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"},
        # Browsers without fetch metadata: the Origin, else the Referer, decides.
        {"Origin": other},
        {"Origin": "null"},
        {"Referer": f"{other}/attack.html"},
        # A cookie that shows no origin at all proves nothing.
        {},
    ]
    before = admin_count(site)
    for headers in forged:
        answer = post_new_admin(site, headers, encoding)
        assert (answer.status_code, answer.json()) == (403, {"code": 403, "msg": REFUSED}), headers
    assert admin_count(site) == before


def test_the_sites_own_pages_and_header_tokens_still_act(site):
    own = site.url
    allowed = [
        ({"Sec-Fetch-Site": "same-origin"}, True),
        ({"Sec-Fetch-Site": "none"}, True),
        ({"Origin": own}, True),
        ({"Referer": f"{own}/admin/users"}, True),
        # The header can only come from a script of this site (or a program).
        ({"X-Token": "{token}", "Origin": foreign(site)}, True),
    ]
    for headers, _ in allowed:
        headers = {k: v.replace("{token}", site.admin.token) for k, v in headers.items()}
        answer = post_new_admin(site, headers, "form")
        assert answer.status_code == 200, (headers, answer.text)
    # Safe methods are never refused.
    answer = requests.get(f"{site.url}/api/user", cookies={"x-token": site.admin.token},
                          headers={"Sec-Fetch-Site": "cross-site"}, timeout=30)
    assert answer.status_code == 200


def test_the_recorded_site_address_counts_as_the_sites_own_at_once(site):
    opts = site.admin.ok("GET", "/system/options/core.site")
    site.admin.ok("PUT", "/system/options/core.site",
                  json={**opts, "url": "https://drive.example.com/"})
    for origin, status in (("https://drive.example.com", 200),
                           ("https://files.example.com", 403)):
        answer = post_new_admin(site, {"Origin": origin}, "form")
        assert answer.status_code == status, (origin, answer.text)


def test_sign_in_from_another_site_is_refused(site):
    member = site.new_member(password="pw-1")
    body = {"email": member.email, "password": "pw-1"}
    for headers in ({"Origin": foreign(site)}, {"Sec-Fetch-Site": "same-site"},
                    {"Referer": "https://evil.example/"}):
        answer = requests.post(f"{site.url}/api/tokens", data=body, headers=headers, timeout=30)
        assert (answer.status_code, answer.json()["msg"]) == (403, REFUSED), headers
        assert "Set-Cookie" not in answer.headers
    # The site's own page, and a program that names no origin, sign in.
    for headers in ({"Origin": site.url}, {"Sec-Fetch-Site": "same-origin"}, {}):
        answer = requests.post(f"{site.url}/api/tokens", data=body, headers=headers, timeout=30)
        assert answer.status_code == 200, (headers, answer.text)


def test_key_pairs_exchange_whatever_the_origin(site):
    member = site.new_member()
    key = member.ok("POST", "/user/keys", json={"name": "ci"})
    answer = requests.post(f"{site.url}/api/tokens", data={"grant_type": "client_credentials"},
                           auth=(key["access_key"], key["secret_key"]),
                           headers={"Origin": "https://evil.example"}, timeout=30)
    assert answer.status_code == 200, answer.text
    assert answer.json()["token_type"] == "Bearer"


def test_requests_without_the_session_cookie_carry_no_authority_and_pass(site):
    """Sign-up and the share secret exchange act for nobody: another site may send them."""
    ticket = site.admin.ok("GET", "/user")["ticket"]
    evil = {"Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"}
    signed_up = requests.post(f"{site.url}/api/users", headers=evil, timeout=30, json={
        "email": f"new-{uuid.uuid4().hex[:8]}@moku.test", "password": "pw", "ticket": ticket,
        "roles": "admin"})
    assert signed_up.status_code == 200, signed_up.text
    assert signed_up.json()["data"]["role"] in ("", "member")

    member = site.new_member()
    sid = site.new_storage()
    folder = member.ok("POST", "/matters", json={"sid": sid, "name": "shared", "is_dir": True,
                                                "dir": ""})
    share = member.ok("POST", "/shares", json={"matter": folder["alias"], "private": True,
                                               "expire_sec": 3600})
    answer = requests.post(f"{site.url}/api/shares/{share['alias']}/token", headers=evil,
                           json={"secret": share["secret"]}, timeout=30)
    assert answer.status_code == 200, answer.text
