"""Outages of the outside services: a bucket that does not answer is refused
with 503 within storage.timeout and the upload polls confirm once it is back;
mail that is not enabled never reaches its server."""
import contextlib
import os
import select
import signal
import socket
import time

import pytest

from conftest import SERVICES, free_port, s3_peer, serving_site, wait_for
from test_matters import create, put_bytes, upload

# Seconds a bucket call may take in these tests (the default is 10).
BOUND = 2
NO_ANSWER = "storage did not answer in time: "
# Well above BOUND and below the default bound of 10 s: a request still held
# when it runs out has waited for the bucket longer than it was told to.
PATIENCE = 3 * BOUND


@contextlib.contextmanager
def frozen_bucket():
    """The S3 peer stopped (it keeps its sockets, so calls hang instead of
    failing at once), and always resumed."""
    s3_peer()
    pid = int((SERVICES / "s3" / "pid").read_text())
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@pytest.fixture
def site(run_moku, tmp_path):
    with serving_site(run_moku, tmp_path, "sqlite", env={"STORAGE.TIMEOUT": str(BOUND)}) as site:
        yield site


def refused_unavailable(client, method, path, **kwargs):
    response = client.call(method, path, timeout=PATIENCE, **kwargs)
    assert response.status_code == 503, response.text
    assert response.json()["msg"].startswith(NO_ANSWER), response.text


def confirmed(owner, sid):
    return {m["alias"] for m in owner.ok("GET", "/matters", params={"sid": sid})["list"] or []}


def test_a_frozen_bucket_is_refused_in_time_and_the_polls_confirm_once_it_is_back(site):
    s3 = s3_peer()
    sid = site.new_storage(signed=1)
    owner = site.new_member()
    kept = upload(owner, sid, "kept.txt", b"kept")
    owner.ok("DELETE", f"/matters/{kept['alias']}")
    [item] = owner.ok("GET", "/recycles", params={"sid": sid})["list"]
    sizes = {}
    for i in range(5):
        data = os.urandom(100 + i)
        matter = create(owner, sid, f"pending-{i}.bin", size=len(data))
        assert put_bytes(matter, data).status_code == 200
        sizes[matter["alias"]] = len(data)
    created = time.monotonic()

    with frozen_bucket():
        # The polls' first runs are 10 s after creation: nothing is confirmed yet.
        assert confirmed(owner, sid) == set()
        pending = next(iter(sizes))
        refused_unavailable(owner, "PATCH", f"/matters/{pending}/done")
        refused_unavailable(owner, "DELETE", f"/recycles/{item['alias']}")
        name = "frozen-cors"
        refused_unavailable(site.admin, "POST", "/storages", json={
            "mode": 1, "name": name, "bucket": s3["S3_CORS_BUCKET"], "provider": "S3",
            "endpoint": s3["S3_ENDPOINT"], "region": s3["S3_REGION"],
            "access_key": s3["S3_ACCESS_KEY"], "secret_key": s3["S3_SECRET_KEY"],
            "path_style": 1})
        listed = site.admin.ok("GET", "/storages")["list"]
        assert name not in [s["name"] for s in listed]
        # Upload and download addresses are signed without the bucket.
        assert create(owner, sid, "signed.txt", size=3)["uploader"]["upURL"]
        assert owner.ok("GET", f"/matters/{pending}")["url"]
        # Every poll runs at least once against the frozen bucket and fails.
        time.sleep(max(0.0, created + 10 + 2 * BOUND - time.monotonic()))
        assert confirmed(owner, sid) == set()

    assert wait_for(lambda: confirmed(owner, sid) == set(sizes), timeout=40, interval=0.5), \
        confirmed(owner, sid)
    # Each charged once, whoever confirmed it (the deleted file stays charged
    # while it is in the recycle bin).
    assert owner.ok("GET", "/user")["storage"]["used"] == sum(sizes.values()) + len(b"kept")
    owner.ok("DELETE", f"/recycles/{item['alias']}")
    assert owner.ok("GET", "/recycles", params={"sid": sid})["list"] in (None, [])


# --- Mail that is not enabled -------------------------------------------------------


def connections(listener):
    """The connections that reached the listening socket (all taken at once)."""
    taken = 0
    while select.select([listener], [], [], 0)[0]:
        listener.accept()[0].close()
        taken += 1
    return taken


def boot_lines(moku):
    return [line for line in moku.stderr.splitlines() if "core.email" in line]


def restart(site, run_moku):
    """The installed site's server stopped and started again, booting mail from its option."""
    assert site.moku.stop() == 0
    port = int(site.url.rsplit(":", 1)[1])
    site.moku = run_moku("server", "--port", str(port), cwd=site.workdir)
    site.moku.wait_listening(port)
    return site.moku


def test_the_default_mail_option_is_not_booted_at_start(site, run_moku):
    moku = restart(site, run_moku)
    # The default names a placeholder server: looking it up would fail and be logged.
    assert boot_lines(moku) == []


def test_mail_that_is_not_enabled_never_connects_to_its_server(site, run_moku):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        address = f"127.0.0.1:{listener.getsockname()[1]}"
        for enabled in ({}, {"enabled": False}):
            site.admin.ok("PUT", "/system/options/core.email", json={
                "address": address, "username": "", "password": "", "sender": "Moku",
                **enabled})
            assert connections(listener) == 0
        moku = restart(site, run_moku)
        assert boot_lines(moku) == []
        anonymous = site.client()
        ticket = site.new_member().ok("GET", "/user")["ticket"]
        email = f"signup-{free_port()}@moku.test"
        anonymous.ok("POST", "/users",
                     json={"email": email, "password": "signup-password", "ticket": ticket})
        # Its reset cannot be mailed, and says so.
        anonymous.refused("POST", "/tokens", 500, "mail is not enabled", json={"email": email})
        assert connections(listener) == 0
