"""The recycle-bin API: the caller's items of a storage, recovery, permanent
deletion with its refund, and emptying; items act for their owner only."""
import pytest
import requests

from test_matters import NO_OWNERSHIP, callers, folder, listed, upload


def items(client, sid, **query):
    return client.ok("GET", "/recycles", params={"sid": sid, **query})["list"] or []


def used(client):
    return client.ok("GET", "/user")["storage"]["used"]


@pytest.fixture
def bin(site):
    """A member's trashed file "a.txt" (5 bytes, charged) and its item."""
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    file = upload(owner, sid, "a.txt", b"hello")
    owner.ok("DELETE", f"/matters/{file['alias']}")
    [item] = items(owner, sid)
    return site, sid, owner, file, item


def test_the_listing_shows_the_callers_items_of_one_storage(bin):
    site, sid, owner, file, item = bin
    assert (item["mid"], item["name"], item["uid"], item["sid"]) == \
        (file["id"], "a.txt", owner.uid, sid)
    other = site.new_member()
    theirs = upload(other, sid, "theirs.txt", b"t")
    other.ok("DELETE", f"/matters/{theirs['alias']}")
    assert [i["name"] for i in items(owner, sid)] == ["a.txt"]
    assert [i["name"] for i in items(other, sid)] == ["theirs.txt"]
    assert items(owner, sid + 1) == []
    second = upload(owner, sid, "b.txt", b"b")
    owner.ok("DELETE", f"/matters/{second['alias']}")
    assert [i["name"] for i in items(owner, sid)] == ["b.txt", "a.txt"]  # newest first
    page = owner.ok("GET", "/recycles", params={"sid": sid, "limit": 1})
    assert (len(page["list"]), page["total"]) == (1, 2)
    everything = owner.ok("GET", "/recycles", params={"sid": sid, "limit": 0})
    assert (len(everything["list"]), everything["total"]) == (2, 0)


def test_recovery_brings_the_file_back_once_its_folder_lives(site):
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    docs = folder(owner, sid, "docs")
    file = upload(owner, sid, "a.txt", b"a", dir="docs/")
    owner.ok("DELETE", f"/matters/{file['alias']}")
    owner.ok("DELETE", f"/matters/{docs['alias']}")
    file_item, docs_item = items(owner, sid)[1], items(owner, sid)[0]
    owner.refused("PUT", f"/recycles/{file_item['alias']}", 500,
                  "recovery: file parent[docs/] not found")
    assert len(items(owner, sid)) == 2
    assert listed(owner, sid) == []
    owner.ok("PUT", f"/recycles/{docs_item['alias']}")
    assert listed(owner, sid) == ["docs"]  # read before, current after
    owner.ok("PUT", f"/recycles/{file_item['alias']}")
    assert items(owner, sid) == []
    assert listed(owner, sid, "docs/") == ["a.txt"]
    owner.refused("PUT", f"/recycles/{file_item['alias']}", 500, "record not found")


def test_permanent_deletion_removes_the_bytes_and_refunds_them(bin):
    site, sid, owner, file, item = bin
    assert used(owner) == 5
    owner.ok("DELETE", f"/recycles/{item['alias']}")
    assert items(owner, sid) == []
    assert used(owner) == 0
    owner.refused("DELETE", f"/recycles/{item['alias']}", 500, "record not found")
    owner.refused("PUT", f"/recycles/{item['alias']}", 500, "record not found")


def test_emptying_the_bin_deletes_every_item_of_the_storage(bin):
    site, sid, owner, file, item = bin
    second = upload(owner, sid, "b.txt", b"bb")
    owner.ok("DELETE", f"/matters/{second['alias']}")
    for query in ({}, {"sid": "abc"}, {"sid": 0}):  # no storage: nothing matches
        owner.ok("DELETE", "/recycles", params=query)
        assert len(items(owner, sid)) == 2
    assert used(owner) == 7
    owner.ok("DELETE", "/recycles", params={"sid": sid})
    assert items(owner, sid) == []
    assert used(owner) == 0


def test_only_the_owner_recovers_or_purges_an_item(bin):
    site, sid, owner, file, item = bin
    for name, client, status in callers(site, owner):
        for method in ("PUT", "DELETE"):
            client.refused(method, f"/recycles/{item['alias']}", status,
                           NO_OWNERSHIP if status == 500 else None)
        client.call("DELETE", "/recycles", params={"sid": sid})  # empties the caller's bin only
    assert items(owner, sid) == [item]
    assert used(owner) == 5
    # The trashed file is neither back nor gone from the bucket.
    assert listed(owner, sid) == []
    owner.ok("PUT", f"/recycles/{item['alias']}")
    url = owner.ok("GET", f"/matters/{file['alias']}")["url"]
    assert requests.get(url, timeout=30).content == b"hello"


@pytest.mark.parametrize("query, msg", [
    ({}, "sid is required"),
    ({"sid": 0}, "sid is required"),
    ({"sid": "abc"}, "sid must be an integer"),
    ({"sid": 1, "limit": -1}, "limit must not be negative"),
    ({"sid": 1, "offset": "x"}, "offset must be an integer"),
])
def test_bad_listing_queries_are_refused(bin, query, msg):
    site, sid, owner, file, item = bin
    owner.refused("GET", "/recycles", 400, msg, params=query)
    assert items(owner, sid) == [item]
