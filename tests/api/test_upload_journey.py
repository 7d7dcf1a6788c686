"""One file from creation to purge, as the browser drives it, on every engine."""
import os

import requests

from conftest import wait_for
from test_matters import create, put_bytes


def used(client):
    return client.ok("GET", "/user")["storage"]["used"]


def test_a_file_from_upload_to_purge(site_on):
    site = site_on
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    data = os.urandom(4096)

    matter = create(owner, sid, "journey.bin", size=len(data))
    assert matter["type"] == "application/octet-stream"
    assert put_bytes(matter, data).status_code == 200
    alias = matter["alias"]
    done = owner.ok("PATCH", f"/matters/{alias}/done")
    assert done["uploaded"]
    assert wait_for(lambda: used(owner) == len(data), timeout=30), used(owner)

    listing = owner.ok("GET", "/matters", params={"sid": sid})["list"]
    assert [m["alias"] for m in listing] == [alias]
    url = owner.ok("GET", f"/matters/{alias}")["url"]
    assert requests.get(url, timeout=30).content == data

    owner.ok("DELETE", f"/matters/{alias}")
    assert owner.ok("GET", "/matters", params={"sid": sid})["list"] in (None, [])
    [item] = owner.ok("GET", "/recycles", params={"sid": sid})["list"]
    assert item["mid"] == matter["id"]
    owner.ok("DELETE", f"/recycles/{item['alias']}")
    assert owner.ok("GET", "/recycles", params={"sid": sid})["list"] in (None, [])
    assert used(owner) == 0
    assert requests.get(url, timeout=30).status_code == 404


def test_the_bucket_refuses_bytes_of_another_size(site_on):
    site = site_on
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    matter = create(owner, sid, "sized.txt", size=10)
    for wrong in (b"short", b"much longer than declared"):
        assert put_bytes(matter, wrong).status_code == 403
    owner.refused("PATCH", f"/matters/{matter['alias']}/done", 500)
    assert put_bytes(matter, b"0123456789").status_code == 200
