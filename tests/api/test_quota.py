"""The storage quota under concurrent creations: however many servers share the
database, the files accepted never reserve more than the owner's quota, and
the others are refused as lacking room."""
import concurrent.futures
import threading

import pytest

from conftest import Client, free_port, installed_site
from test_matters import upload

QUOTA = 100_000
USED = 2_500  # one confirmed upload, charged before the creations
SIZE = 1_000
CREATIONS = 160
INSUFFICIENT = "insufficient storage space"


def start_peer_server(run_moku, site):
    """Another server process on the site's configuration, hence on its database."""
    port = free_port()
    moku = run_moku("server", "--port", str(port), cwd=site.workdir)
    moku.wait_listening(port)
    return moku, f"http://127.0.0.1:{port}"


def create_all_at_once(clients, sid):
    """CREATIONS files of SIZE bytes, started together and spread over the clients;
    answers the (code, msg) of each."""
    start = threading.Barrier(CREATIONS)

    def create(i):
        client = clients[i % len(clients)]
        start.wait(timeout=30)
        body = client.call("POST", "/matters",
                           json={"sid": sid, "name": f"part-{i}.bin", "size": SIZE}).json()
        return body["code"], body["msg"]

    with concurrent.futures.ThreadPoolExecutor(max_workers=CREATIONS) as pool:
        return list(pool.map(create, range(CREATIONS)))


@pytest.mark.parametrize("engine, servers", [
    ("postgres", 2),
    ("mariadb", 2),
    ("sqlite", 2),
    ("sqlite", 1),
])
def test_parallel_creations_never_reserve_more_than_the_quota(run_moku, tmp_path, engine,
                                                               servers):
    site, drop = installed_site(run_moku, tmp_path, engine)
    peers = []
    try:
        sid = site.new_storage(signed=1, provider="minio")
        email = f"quota-{engine}-{servers}@moku.test"
        site.admin.ok("POST", "/users", json={"email": email, "password": "member-password",
                                              "roles": "member", "storage_max": QUOTA})
        owner = site.sign_in(email, "member-password")
        upload(owner, sid, "kept.bin", b"k" * USED)
        peers += [start_peer_server(run_moku, site) for _ in range(servers - 1)]
        urls = [site.url] + [url for _, url in peers]
        clients = [Client(url, owner.token, owner.uid) for url in urls]

        answers = create_all_at_once(clients, sid)

        accepted = sum(1 for code, _ in answers if code == 0)
        refusals = {msg for code, msg in answers if code != 0}
        # A file is accepted while used + pending + its size stays below the quota.
        assert USED + accepted * SIZE < QUOTA, answers
        assert accepted == (QUOTA - USED - 1) // SIZE, answers
        assert refusals == {INSUFFICIENT}, answers
    finally:
        for moku in [site.moku] + [moku for moku, _ in peers]:
            moku.stop()
        drop()
