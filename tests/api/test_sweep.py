"""`moku sweep [--delete]`: beside a serving server, on every engine, it lists the
objects under a storage's root path that no record holds and the multipart
uploads older than a day that no waiting file holds; with --delete it removes
exactly those, and what the drive shows (live, trashed and copied files) stays."""
import os
import pathlib
import re
import subprocess
import time
import uuid

import botocore.config
import botocore.session
import pytest

from conftest import MOKU_BIN, free_port, s3_peer
from test_clean import sql
from test_matters import create, put_bytes, upload

HINT = 'nothing changed, "moku sweep --delete" deletes them'
# A completed bar as a plain line.
BAR = re.compile(r"(.+) 100% \((\d+)/\2\) \[=*\] \d+\.\d\d  ps \d\d:\d\d:\d\d in: \d\d:\d\d:\d\d")


def environment():
    env = {k: v for k, v in os.environ.items() if k not in ("PORT", "DEBUG", "INSTALLED")}
    return {k: v for k, v in env.items() if not k.upper().startswith("DATABASE.")}


def sweep(site, *flags):
    """Runs `moku sweep` in the site's folder: (exit status, its lines after the connection's)."""
    done = subprocess.run([MOKU_BIN, "sweep", *flags], cwd=site.workdir, env=environment(),
                          capture_output=True, text=True, timeout=120)
    lines = done.stdout.splitlines()
    assert lines[:2] == [f"Using config file: {site.workdir / 'config.yml'}",
                         f"connect {site.driver} ok"], done.stdout + done.stderr
    return done.returncode, lines[2:]


def bars_and_lines(lines):
    """The titles of the completed bars, and the other lines."""
    bars = [BAR.fullmatch(line) for line in lines]
    return [b.group(1) for b in bars if b], [l for l, b in zip(lines, bars) if not b]


def bucket():
    s3 = s3_peer()
    return botocore.session.get_session().create_client(
        "s3", endpoint_url=s3["S3_ENDPOINT"], region_name=s3["S3_REGION"],
        aws_access_key_id=s3["S3_ACCESS_KEY"], aws_secret_access_key=s3["S3_SECRET_KEY"],
        config=botocore.config.Config(s3={"addressing_style": "path"}, signature_version="s3v4"))


def objects(root):
    """Key to size of every object under the root path."""
    client, found = bucket(), {}
    for page in client.get_paginator("list_objects").paginate(Bucket=s3_peer()["S3_BUCKET"],
                                                              Prefix=f"{root}/"):
        found.update({o["Key"]: o["Size"] for o in page.get("Contents", [])})
    return found


def put(key, data):
    bucket().put_object(Bucket=s3_peer()["S3_BUCKET"], Key=key, Body=data)


def unfinished_upload(key, hours_old=0):
    """A multipart upload with one part sent and never completed, made to look started
    `hours_old` hours (and a minute) ago; answers its id."""
    peer, client = s3_peer(), bucket()
    upload_id = client.create_multipart_upload(Bucket=peer["S3_BUCKET"], Key=key)["UploadId"]
    client.upload_part(Bucket=peer["S3_BUCKET"], Key=key, UploadId=upload_id, PartNumber=1,
                       Body=b"part")
    if hours_old:
        # The peer reads an upload's initiation time from the time of its key file.
        started = time.time() - hours_old * 3600 - 60
        key_file = (pathlib.Path(peer["S3_DATA"]) / peer["S3_BUCKET"] / "._S3rver_uploads" /
                    upload_id / "key")
        os.utime(key_file, (started, started))
    return upload_id


def uploads(root):
    """Upload id to key of every unfinished upload under the root path."""
    listed = bucket().list_multipart_uploads(Bucket=s3_peer()["S3_BUCKET"], Prefix=f"{root}/")
    return {u["UploadId"]: u["Key"] for u in listed.get("Uploads", [])}


@pytest.fixture
def drive(site_on):
    """A storage on the peer's bucket under a root path of its own, and a member."""
    root, name = f"sweep-{uuid.uuid4().hex[:12]}", f"peer-{uuid.uuid4().hex[:8]}"
    sid = site_on.new_storage(name=name, root_path=root)
    return site_on, sid, name, root, site_on.new_member()


def late_upload(site, owner, sid):
    """Bytes that reach the bucket after their record was deleted, emptied from the bin and
    purged by `moku clean`: the most common orphan."""
    matter = create(owner, sid, "late.txt", size=4, type="text/plain")
    owner.ok("DELETE", f"/matters/{matter['alias']}")
    [item] = [i for i in owner.ok("GET", "/recycles", params={"sid": sid})["list"]
              if i["mid"] == matter["id"]]
    owner.ok("DELETE", f"/recycles/{item['alias']}")
    purged = subprocess.run([MOKU_BIN, "clean"], cwd=site.workdir, env=environment(),
                            capture_output=True, timeout=120)
    assert purged.returncode == 0, purged.stderr
    assert put_bytes(matter, b"late").status_code == 200
    return matter["object"]


def held_files(owner, sid):
    """A live file, a trashed one in the bin, and a copy sharing the key of an original that
    left the bin for good: every object the drive still shows."""
    live = upload(owner, sid, "live.txt", b"live bytes")
    trashed = upload(owner, sid, "trashed.txt", b"trashed bytes")
    owner.ok("DELETE", f"/matters/{trashed['alias']}")
    original = upload(owner, sid, "original.txt", b"copied bytes")
    owner.ok("POST", "/matters", json={"sid": sid, "name": "copies", "dir": "", "is_dir": True})
    copy = owner.ok("PATCH", f"/matters/{original['alias']}/duplicate", json={"path": "copies/"})
    assert copy["object"] == original["object"]
    owner.ok("DELETE", f"/matters/{original['alias']}")
    [item] = [i for i in owner.ok("GET", "/recycles", params={"sid": sid})["list"]
              if i["mid"] == original["id"]]
    owner.ok("DELETE", f"/recycles/{item['alias']}")
    return {live["object"], trashed["object"], original["object"]}


def waiting_upload(site, owner, sid):
    """A live file still waiting for its parts, whose multipart upload began two days ago."""
    matter = create(owner, sid, "waiting.bin", size=4, type="application/octet-stream")
    upload_id = unfinished_upload(matter["object"], hours_old=48)
    sql(site, f"UPDATE moku_matter SET upload_id = '{upload_id}' WHERE id = {matter['id']}")
    return upload_id


def test_sweep_lists_the_orphans_and_delete_removes_exactly_them(drive):
    site, sid, name, root, owner = drive
    held = held_files(owner, sid)
    stale = unfinished_upload(f"{root}/stale.bin", hours_old=48)
    kept_uploads = {unfinished_upload(f"{root}/young.bin", hours_old=23),
                    waiting_upload(site, owner, sid)}
    unfinished_upload(f"{root}x/outside.bin", hours_old=48)
    strays = {f"{root}/stray/a.bin": b"a" * 5, f"{root}/stray/b c.bin": b"b" * 1000}
    for key, data in strays.items():
        put(key, data)
    put(f"{root}x/outside.bin", b"not under the root path")
    late = late_upload(site, owner, sid)
    orphans = {**{k: len(v) for k, v in strays.items()}, late: 4}
    before = objects(root)
    assert set(before) == held | set(orphans)

    status, lines = sweep(site)
    assert status == 0, lines
    listed = [f"orphan {name}: {key} ({size} bytes)" for key, size in sorted(orphans.items())] + [
        f"stale upload {name}: {root}/stale.bin (upload {stale}, 48 hours old)"]
    assert lines == listed + [
        f"swept {name}: 3 orphans ({sum(orphans.values())} bytes), 1 stale upload; {HINT}"]
    assert objects(root) == before
    assert set(uploads(root)) == kept_uploads | {stale}

    status, lines = sweep(site, "--delete")
    assert status == 0, lines
    bars, lines = bars_and_lines(lines)
    assert bars == [f"delete {name} objects 1-3", f"abort {name} uploads 1-1"]
    assert lines == listed + [
        f"swept {name}: deleted 3 orphans ({sum(orphans.values())} bytes), aborted 1 stale upload"]
    assert set(objects(root)) == held
    assert set(uploads(root)) == kept_uploads
    assert f"{root}x/outside.bin" in objects(f"{root}x")
    assert sweep(site, "--delete") == (0, [
        f"swept {name}: deleted 0 orphans (0 bytes), aborted 0 stale uploads"])
    assert sweep(site) == (0, [f"swept {name}: 0 orphans (0 bytes), 0 stale uploads"])


def test_a_storage_that_cannot_be_swept_is_reported_and_the_others_are_swept(drive):
    site, sid, name, root, owner = drive
    put(f"{root}/stray.bin", b"12345")
    closed = f"http://127.0.0.1:{free_port()}"
    unanswered = f"gone-{uuid.uuid4().hex[:6]}"
    site.new_storage(name=unanswered, endpoint=closed, root_path="x")
    unlisted = f"uss-{uuid.uuid4().hex[:6]}"
    site.new_storage(name=unlisted, provider="USS", endpoint=closed, root_path="x")
    dropped = site.new_storage(endpoint=closed)
    site.admin.ok("DELETE", f"/storages/{dropped}")  # deleted storages are not swept

    status, lines = sweep(site)
    assert status == 1
    assert sorted(lines) == sorted([
        f"orphan {name}: {root}/stray.bin (5 bytes)",
        f"swept {name}: 1 orphan (5 bytes), 0 stale uploads; {HINT}",
        f"not swept {unlisted}: listing the objects: this storage's provider cannot list its "
        "objects",
        next(l for l in lines if l.startswith(f"not swept {unanswered}: listing the objects: ")),
    ]), lines
