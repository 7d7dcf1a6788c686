"""Storages: administrators register, change and remove buckets; every signed-in user lists them."""
import pytest

from conftest import s3_peer


def stored_secret(site, sid):
    with site.db() as db:
        return db.execute("SELECT secret_key FROM moku_storage WHERE id = ?", (sid,)).fetchone()[0]


def test_secrets_leave_masked_and_come_back_unchanged(site):
    sid = site.new_storage(title="")
    member = site.new_member()
    listed = member.ok("GET", "/storages")
    assert listed["total"] == 1
    storage = listed["list"][0]
    assert storage["secret_key"] == "*" * len(s3_peer()["S3_SECRET_KEY"])
    assert storage["title"] == storage["name"]  # an empty title takes the name
    body = {k: storage[k] for k in ("mode", "name", "bucket", "provider", "endpoint", "region",
                                    "access_key", "secret_key", "path_style")}

    # Stars by characters, not bytes; a form filled from an answer keeps the secret.
    secret = "sécret-ключ"
    site.admin.ok("PUT", f"/storages/{sid}", json={**body, "secret_key": secret})
    masked = member.ok("GET", f"/storages/{sid}")["secret_key"]
    assert masked == "*" * 11
    site.admin.ok("PUT", f"/storages/{sid}",
                  json={**body, "secret_key": masked, "title": "  Photos  "})
    assert stored_secret(site, sid) == secret
    assert member.ok("GET", f"/storages/{sid}")["title"] == "Photos"


def test_lookups_and_removal(site):
    sid = site.new_storage()
    site.admin.refused("GET", "/storages/abc", 500, "record not found")  # looks up id 0
    page = site.admin.ok("GET", "/storages", params={"limit": 0})
    assert page["list"] == [] and page["total"] == 1
    body = {"mode": 1, "name": "n", "bucket": "b", "provider": "S3", "endpoint": "e",
            "access_key": "a", "secret_key": "s"}
    site.admin.refused("PUT", "/storages/999", 500, "storage not found", json=body)
    site.admin.refused("DELETE", "/storages/999", 500, "storage not exist")
    site.admin.ok("DELETE", f"/storages/{sid}")
    site.admin.refused("GET", f"/storages/{sid}", 500, "record not found")


def test_creation_refusals_store_nothing(site):
    s3 = s3_peer()
    body = {"mode": 1, "name": "dup", "bucket": s3["S3_BUCKET"], "provider": " S3",
            "endpoint": s3["S3_ENDPOINT"], "access_key": s3["S3_ACCESS_KEY"],
            "secret_key": s3["S3_SECRET_KEY"], "path_style": 1}
    site.admin.refused("POST", "/storages", 500, "provider  S3 not found", json=body)
    assert site.admin.ok("GET", "/storages")["total"] == 0
    site.admin.ok("POST", "/storages", json={**body, "provider": "s3"})
    site.admin.refused("POST", "/storages", 500, "storage already exist", json={**body, "provider": "S3"})
    assert site.admin.ok("GET", "/storages")["total"] == 1


@pytest.mark.parametrize("change, msg", [
    ({"mode": 0}, "mode is required"),
    ({"mode": None}, "mode is required"),
    ({"mode": "1"}, "mode must be an integer"),
    ({"mode": 70000}, "mode is out of range"),
    ({"name": ""}, "name is required"),
    ({"secret_key": 5}, "secret_key must be a string"),
    ({"signed": True}, "signed must be an integer"),
])
def test_bad_bodies_are_refused(site, change, msg):
    body = {"mode": 1, "name": "n", "bucket": "b", "provider": "S3", "endpoint": "e",
            "access_key": "a", "secret_key": "s", **change}
    site.admin.refused("POST", "/storages", 400, msg, json=body)
    assert site.admin.ok("GET", "/storages")["total"] == 0


@pytest.mark.parametrize("query, msg", [
    ({"limit": "-1"}, "limit must not be negative"),
    ({"offset": "x"}, "offset must be an integer"),
])
def test_bad_queries_are_refused(site, query, msg):
    site.admin.refused("GET", "/storages", 400, msg, params=query)


def test_who_may_do_what(site):
    sid = site.new_storage()
    member, anonymous = site.new_member(), site.client()
    expired = site.client()
    expired.token = site.expired_token(site.admin)
    for caller, status in [(anonymous, 401), (expired, 401)]:
        caller.refused("GET", "/storages", status)
    for method, path in [("POST", "/storages"), ("PUT", f"/storages/{sid}"),
                         ("DELETE", f"/storages/{sid}")]:
        member.refused(method, path, 403, "access deny", json={})
        expired.refused(method, path, 401, json={})
    assert member.ok("GET", f"/storages/{sid}")["id"] == sid
