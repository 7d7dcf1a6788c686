"""The frame on the open internet: refused requests reach no handler, answers
say how to cache and read them, the server's files are its own, the access
log keeps no secret, and numbers no double holds are bad input."""
import os
import re
import socket
import stat
import uuid

import pytest
import requests

from conftest import installed_site, wait_for

STATUS = re.compile(rb"HTTP/1\.1 (\d{3}) ")


def port_of(url):
    return int(url.rsplit(":", 1)[1])


def exchange(url, raw):
    """Sends raw bytes on a fresh connection; returns (everything answered,
    whether the server closed the connection)."""
    received = b""
    with socket.create_connection(("127.0.0.1", port_of(url)), timeout=5) as sock:
        sock.sendall(raw)
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except socket.timeout:
            return received, False
    return received, True


# --- 1. A refused request never reaches a handler ------------------------------

@pytest.mark.parametrize("framing, body", [
    (b"Host: a\r\nHost: b\r\n", b""),
    (b"Host: a\r\nTransfer-Encoding: identity\r\n", b""),
    (b"Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"),
], ids=["two-hosts", "not-chunked", "chunked-and-length"])
def test_a_refused_delete_deletes_nothing(site, framing, body):
    name = f"key-{uuid.uuid4().hex[:8]}"
    site.admin.ok("POST", "/user/keys", json={"name": name})
    request = (f"DELETE /api/user/keys/{name} HTTP/1.1\r\nX-Token: {site.admin.token}\r\n"
               .encode() + framing + b"\r\n" + body)
    received, closed = exchange(site.url, request)
    assert STATUS.findall(received) == [b"400"], received
    assert closed
    assert site.admin.ok("GET", f"/user/keys/{name}")["name"] == name
    assert site.moku.proc.poll() is None, site.moku.stderr


# --- 2. What answers tell caches and browsers ---------------------------------

@pytest.fixture
def private_share(site):
    sid = site.new_storage()
    folder = site.admin.ok("POST", "/matters", json={"sid": sid, "name": "shared", "is_dir": True})
    return lambda: site.admin.call("POST", "/shares", json={"matter": folder["alias"],
                                                           "private": True})


def test_answers_with_tokens_secrets_or_keys_are_never_stored(site, private_share):
    from conftest import ADMIN_EMAIL, ADMIN_PASSWORD
    answers = {
        "sign-in": site.client().call("POST", "/tokens",
                                      json={"email": ADMIN_EMAIL, "password": ADMIN_PASSWORD}),
        "new key pair": site.admin.call("POST", "/user/keys", json={"name": "k"}),
        "key pairs": site.admin.call("GET", "/user/keys"),
        "key pair": site.admin.call("GET", "/user/keys/k"),
        "share with a secret": private_share(),
        "storages": site.admin.call("GET", "/storages"),
    }
    for what, answer in answers.items():
        assert answer.status_code == 200, (what, answer.text)
        assert answer.headers.get("Cache-Control") == "no-store", (what, answer.headers)


def test_every_kind_of_answer_forbids_sniffing(site):
    page = requests.get(f"{site.url}/", timeout=10)
    asset = re.search(r'(?:src|href)="(/(?:js|css)/[^"]+)"', page.text).group(1)
    answers = {
        "api": site.admin.call("GET", "/user"),
        "api error": site.client().call("GET", "/user"),
        "page": page,
        "asset": requests.get(f"{site.url}{asset}", timeout=10),
        "documentation": requests.get(f"{site.url}/swagger/index.html", timeout=10),
        "not found": requests.get(f"{site.url}/api/nothing", timeout=10),
    }
    for what, answer in answers.items():
        assert answer.headers.get("X-Content-Type-Options") == "nosniff", (what, answer.headers)
    # The canned answers of the frame: malformed, oversized head.
    for raw in [b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"x" * (80 << 10) + b"\r\n\r\n"]:
        received, _ = exchange(site.url, raw)
        head = received.split(b"\r\n\r\n", 1)[0]
        assert STATUS.match(head), received[:200]
        assert b"\r\nX-Content-Type-Options: nosniff" in head, head


@pytest.mark.parametrize("path", ["/", "/some/client/route", "/swagger/index.html"])
def test_pages_are_never_framed(server, path):
    _, url = server
    answer = requests.get(f"{url}{path}", timeout=10)
    assert answer.status_code == 200
    policy = answer.headers.get("Content-Security-Policy", "")
    directives = {d.strip().split(" ", 1)[0]: d.strip() for d in policy.split(";")}
    assert directives.get("frame-ancestors") == "frame-ancestors 'none'", policy
    assert directives.get("script-src") == "script-src 'self'", policy


# --- 3. The server's files are its own ----------------------------------------

def test_the_sqlite_files_are_the_owners_only(run_moku, tmp_path):
    saved = os.umask(0o022)  # the usual one, which lets everybody read new files
    try:
        site, _ = installed_site(run_moku, tmp_path, "sqlite")
    finally:
        os.umask(saved)
    site.new_member()  # a write: the database keeps its -wal and -shm files
    for name in ["moku.db", "moku.db-wal", "moku.db-shm"]:
        mode = stat.S_IMODE((tmp_path / name).stat().st_mode)
        assert mode == 0o600, (name, oct(mode))
    site.moku.stop()


# --- 4. The access log keeps no secret -----------------------------------------

def test_the_access_log_redacts_mailed_links_and_token_parameters(server):
    moku, url = server
    secrets = [uuid.uuid4().hex for _ in range(4)]
    requests.get(f"{url}/u/signin/{secrets[0]}", timeout=10)
    requests.get(f"{url}/u/password-reset/{secrets[1]}", timeout=10)
    requests.get(f"{url}/api/system/providers?x=1&token={secrets[2]}&y=2", timeout=10)
    requests.patch(f"{url}/api/users/a@b.c?Token={secrets[3]}", timeout=10)
    expected = ['"/u/signin/[redacted]"', '"/u/password-reset/[redacted]"',
                '"/api/system/providers?x=1&token=[redacted]&y=2"',
                '"/api/users/a@b.c?Token=[redacted]"']
    assert wait_for(lambda: all(line in moku.stdout for line in expected)), moku.stdout
    for secret in secrets:
        assert secret not in moku.stdout


# --- 5. Numbers beyond a double are bad input ----------------------------------

@pytest.mark.parametrize("method, path, body, number", [
    ("POST", "/matters", '{"sid": 1e400, "name": "x"}', "1e400"),
    ("POST", "/user/keys", '{"name": 1e400}', "1e400"),
    ("POST", "/shares", '{"matter": "x", "other": {"deep": [-1e400]}}', "-1e400"),
    ("PUT", "/system/options/core.site", '{"name": "n", "limit": 1E+400}', "1E+400"),
], ids=["integer-key", "string-key", "nested", "whole-body-route"])
def test_numbers_beyond_a_double_answer_400(site, method, path, body, number):
    at = body.index(number) + len(number)
    site.admin.refused(method, path, 400, f"request body is not valid JSON (at byte {at})",
                       data=body, headers={"Content-Type": "application/json"})
