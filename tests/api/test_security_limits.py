"""Limits on guessing at internet speed: failed sign-ins, share secrets, invitation tickets,
API key exchanges, and the mails that anyone may ask for. Budgets are set small through
the server's environment; the trusted proxy lets one test speak for several addresses."""
import uuid

import pytest
import requests

from conftest import installed_site

PROXY = {"HTTP.TRUSTED_PROXIES": "127.0.0.1"}


@pytest.fixture
def limited_site(run_moku, tmp_path):
    """limited_site(settings) is a fresh SQLite site whose server has those settings."""
    sites = []

    def start(settings):
        site, _ = installed_site(run_moku, tmp_path, "sqlite", env=settings)
        sites.append(site)
        return site
    yield start
    for site in sites:
        site.moku.stop()


def call(site, method, path, address=None, **kwargs):
    headers = kwargs.pop("headers", {})
    if address:
        headers["X-Forwarded-For"] = address
    return requests.request(method, f"{site.url}/api{path}", headers=headers, timeout=30,
                            **kwargs)


def assert_too_many(answer, what):
    assert answer.status_code == 429, answer.text
    wait = int(answer.headers["Retry-After"])
    assert wait >= 1
    assert answer.json() == {"code": 429,
                             "msg": f"too many {what}, try again in {wait} seconds"}


def sign_in(site, address, email, password):
    return call(site, "POST", "/tokens", address, json={"email": email, "password": password})


def test_failed_sign_ins_are_refused_per_address_but_the_owner_gets_in_from_elsewhere(
        limited_site):
    site = limited_site({**PROXY, "LIMITS.SIGNIN_FAILURES_PER_HOUR": "3"})
    owner = site.new_member(password="right")
    for _ in range(3):
        assert sign_in(site, "198.51.100.1", owner.email, "guess").status_code == 400
    # Refused before the password is looked at: the right one gets no further.
    for password in ("guess", "right"):
        assert_too_many(sign_in(site, "198.51.100.1", owner.email, password), "failed sign-ins")
    assert sign_in(site, "203.0.113.5", owner.email, "right").status_code == 200
    # Another account from the refused address is a budget of its own.
    other = site.new_member(password="pw")
    assert sign_in(site, "198.51.100.1", other.email, "pw").status_code == 200


def test_an_address_trying_many_accounts_and_many_addresses_trying_one_are_refused(
        limited_site):
    site = limited_site({**PROXY, "LIMITS.SIGNIN_FAILURES_PER_HOUR": "2",
                         "LIMITS.SIGNIN_ADDRESS_FAILURES_PER_HOUR": "3",
                         "LIMITS.SIGNIN_ACCOUNT_FAILURES_PER_HOUR": "4"})
    for n in range(3):
        assert sign_in(site, "198.51.100.1", f"nobody{n}@moku.test", "x").status_code == 400
    assert_too_many(sign_in(site, "198.51.100.1", "nobody9@moku.test", "x"), "failed sign-ins")

    owner = site.new_member(password="right")
    for address in ("203.0.113.1", "203.0.113.2"):
        for _ in range(2):
            assert sign_in(site, address, owner.email, "guess").status_code == 400
    assert_too_many(sign_in(site, "203.0.113.3", owner.email, "guess"), "failed sign-ins")


def test_successful_sign_ins_spend_nothing(limited_site):
    site = limited_site({"LIMITS.SIGNIN_FAILURES_PER_HOUR": "2"})
    owner = site.new_member(password="right")
    for _ in range(5):
        assert sign_in(site, None, owner.email, "right").status_code == 200
    assert sign_in(site, None, owner.email, "guess").status_code == 400


def test_the_forwarded_address_counts_only_from_a_trusted_proxy(limited_site):
    site = limited_site({"LIMITS.SIGNIN_FAILURES_PER_HOUR": "2"})
    owner = site.new_member(password="right")
    for _ in range(2):
        assert sign_in(site, "198.51.100.1", owner.email, "guess").status_code == 400
    # Without http.trusted_proxies the header is the client's own word: ignored.
    assert_too_many(sign_in(site, "203.0.113.5", owner.email, "right"), "failed sign-ins")


def new_protected_share(site):
    member = site.new_member()
    sid = site.new_storage()
    folder = member.ok("POST", "/matters", json={"sid": sid, "name": "f", "is_dir": True,
                                                 "dir": ""})
    return member.ok("POST", "/shares", json={"matter": folder["alias"], "private": True,
                                              "expire_sec": 3600})


def test_wrong_share_secrets_are_limited_per_address_and_per_share(limited_site):
    site = limited_site({**PROXY, "LIMITS.SHARE_SECRET_ADDRESS_FAILURES_PER_HOUR": "2",
                         "LIMITS.SHARE_SECRET_FAILURES_PER_HOUR": "3"})
    share, other = new_protected_share(site), new_protected_share(site)

    def draw(address, which, secret):
        return call(site, "POST", f"/shares/{which['alias']}/token", address,
                    json={"secret": secret})

    for _ in range(2):
        assert draw("198.51.100.1", share, "wrong").status_code == 403
    assert_too_many(draw("198.51.100.1", share, share["secret"]), "wrong secrets")
    assert_too_many(draw("198.51.100.1", other, other["secret"]), "wrong secrets")
    # The share's own budget holds against many addresses.
    assert draw("198.51.100.2", share, "wrong").status_code == 403
    assert_too_many(draw("198.51.100.3", share, "wrong"), "wrong secrets")
    assert draw("198.51.100.3", other, other["secret"]).status_code == 200


def test_wrong_invitation_tickets_are_limited_per_address(limited_site):
    site = limited_site({**PROXY, "LIMITS.TICKET_FAILURES_PER_HOUR": "2"})
    ticket = site.admin.ok("GET", "/user")["ticket"]

    def sign_up(address, offered):
        return call(site, "POST", "/users", address, json={
            "email": f"new-{uuid.uuid4().hex[:8]}@moku.test", "password": "pw",
            "ticket": offered})

    for _ in range(2):
        assert sign_up("198.51.100.1", "zzzzzz").json()["msg"] == "invalid ticket"
    assert_too_many(sign_up("198.51.100.1", ticket), "sign-ups")
    assert sign_up("198.51.100.2", ticket).status_code == 200


def test_failed_key_exchanges_are_limited_per_address(limited_site):
    site = limited_site({**PROXY, "LIMITS.KEY_EXCHANGE_FAILURES_PER_HOUR": "2"})
    key = site.new_member().ok("POST", "/user/keys", json={"name": "ci"})

    def exchange(address, secret):
        return call(site, "POST", "/tokens", address, data={"grant_type": "client_credentials"},
                    auth=(key["access_key"], secret))

    for _ in range(2):
        assert exchange("198.51.100.1", "0" * 48).status_code == 401
    assert_too_many(exchange("198.51.100.1", key["secret_key"]), "failed key exchanges")
    for _ in range(3):  # successes spend nothing
        assert exchange("198.51.100.2", key["secret_key"]).status_code == 200


def test_mails_are_limited_per_recipient_and_per_address(limited_site):
    site = limited_site({**PROXY, "LIMITS.MAILS_PER_RECIPIENT_PER_HOUR": "2",
                         "LIMITS.MAILS_PER_ADDRESS_PER_HOUR": "3"})
    member = site.new_member()

    def apply(address, email):
        return call(site, "POST", "/tokens", address, json={"email": email})

    # Each application counts, whether or not a mail could go out.
    for address in ("198.51.100.1", "198.51.100.2"):
        assert apply(address, member.email).status_code != 429
    assert_too_many(apply("198.51.100.3", member.email), "mails requested")
    assert apply("198.51.100.1", "a@moku.test").status_code != 429
    assert apply("198.51.100.1", "b@moku.test").status_code != 429
    assert_too_many(apply("198.51.100.1", "c@moku.test"), "mails requested")
    # Self sign-ups mail activation links: the same budget per address.
    answer = call(site, "POST", "/users", "198.51.100.1",
                  json={"email": "d@moku.test", "password": "pw", "ticket": "x"})
    assert_too_many(answer, "sign-ups")
