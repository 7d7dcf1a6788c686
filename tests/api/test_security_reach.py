"""What a member can reach: option names compared exactly on every engine, object keys
that belong to one owner's file, and confirmations that check the object they confirm."""
import os
import subprocess
import uuid

import pytest
import requests

from conftest import Site, free_port, s3_peer, scratch_database
from test_matters import NO_OWNERSHIP, create, put_bytes, upload

NOT_FOUND = "record not found"
HELD_ELSEWHERE = "the object key belongs to another file"
SIZE_DIFFERS = "the object's size is not the file's size"
COLLIDING = "$RAW_PATH/$RAW_NAME.$RAW_EXT"


def used(client):
    return client.ok("GET", "/user")["storage"]["used"]


# --- option names ----------------------------------------------------------------

# Spellings a lookup that ignores case or trailing blanks, or a driver that stops at a
# NUL, would take for core.email; each is another name, which is not stored.
OTHER_SPELLINGS = ["Core.Email", "CORE.EMAIL", "core.email%20", "core.email%20%20",
                   "core.email%00", "core.email%00x", "Core.Email%20"]


def test_option_names_are_compared_exactly(site_on):
    site = site_on
    member = site.new_member()
    password = site.admin.ok("GET", "/system/options/core.email")["password"]
    for spelling in OTHER_SPELLINGS:
        for client in (member, site.admin):
            answer = client.call("GET", f"/system/options/{spelling}")
            assert password not in answer.text, (spelling, answer.text)
            assert answer.status_code == 400, (spelling, answer.status_code, answer.text)
            assert answer.json()["msg"] == NOT_FOUND, (spelling, answer.text)
    # The exact name, however the path spells it, stays the administrator's.
    for spelling in ("core.email", "core%2Eemail", "core%2eemail"):
        member.refused("GET", f"/system/options/{spelling}", 403, "access deny")

    # Writing another spelling stores another option and leaves the real one alone.
    site_name = site.admin.ok("GET", "/system/options/core.site")["name"]
    site.admin.ok("PUT", "/system/options/Core.Site", json={"name": "shadow"})
    assert site.client().ok("GET", "/system/options/core.site")["name"] == site_name
    assert site.admin.ok("GET", "/system/options/Core.Site") == {"name": "shadow"}


def mariadb(env, sql, database=None):
    command = ["mariadb", "-h", env["MYSQL_HOST"], "-P", env["MYSQL_PORT"], "-u",
               env["MYSQL_USER"], f"-p{env['MYSQL_PASSWORD']}", "-N", "-B"]
    if database:
        command.append(database)
    done = subprocess.run(command + ["-e", sql], check=True, capture_output=True, text=True)
    return done.stdout


def test_columns_of_an_earlier_release_are_given_the_exact_collation(run_moku, tmp_path):
    from conftest import peer_env
    env = peer_env("mariadb")
    name = f"moku_test_reach_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    driver, dsn, drop = scratch_database("mariadb", name)
    try:
        # Tables as an earlier release made them: the option name under the database's
        # case-blind default, the aliases under the padding utf8mb4_bin.
        mariadb(env, "CREATE TABLE moku_option (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                     "name VARCHAR(16) NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4; "
                     "CREATE TABLE moku_share (id BIGINT AUTO_INCREMENT PRIMARY KEY, alias "
                     "VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL) "
                     "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4", name)
        port = free_port()
        moku = run_moku("server", "--port", str(port))
        moku.wait_listening(port)
        site = Site(moku, f"http://127.0.0.1:{port}", tmp_path, driver, dsn)
        site.install()
        collations = dict(line.split("\t") for line in mariadb(
            env, "SELECT CONCAT(table_name, '.', column_name), collation_name FROM "
                 "information_schema.columns WHERE table_schema = DATABASE() AND "
                 "CONCAT(table_name, '.', column_name) IN ('moku_option.name', "
                 "'moku_share.alias', 'moku_user.email', 'moku_user.username', "
                 "'moku_matter.name', 'moku_matter.object')", name).splitlines())
        assert collations == dict.fromkeys(
            ["moku_option.name", "moku_share.alias", "moku_user.email", "moku_user.username",
             "moku_matter.name", "moku_matter.object"], "utf8mb4_nopad_bin"), collations
        member = site.new_member()
        for spelling in ("Core.Email", "core.email%20"):
            member.refused("GET", f"/system/options/{spelling}", 400, NOT_FOUND)
        moku.stop()
    finally:
        drop()


# --- object keys and their confirmation ------------------------------------------

@pytest.fixture
def colliding(site):
    """A signed storage whose key template has no unique part, and two members."""
    sid = site.new_storage(signed=1, provider="minio", file_path=COLLIDING)
    return site, sid, site.new_member(), site.new_member()


def test_a_template_without_a_unique_part_still_gives_each_file_its_own_key(colliding):
    site, sid, a, b = colliding
    secret = os.urandom(64)
    mine = upload(a, sid, "report.pdf", secret)
    assert mine["object"].endswith("/report.pdf"), mine["object"]  # the extension once

    theirs = create(b, sid, "report.pdf", size=len(secret), type="text/plain")
    assert theirs["object"] != mine["object"]
    b.refused("PATCH", f"/matters/{theirs['alias']}/done", 500)  # nothing uploaded
    url = b.ok("GET", f"/matters/{theirs['alias']}")["url"]
    assert requests.get(url, timeout=30).content != secret
    assert used(b) == 0 and used(a) == len(secret)


def test_a_key_another_owner_holds_is_never_confirmed(colliding):
    site, sid, a, b = colliding
    secret = os.urandom(64)
    mine = upload(a, sid, "report.pdf", secret)
    theirs = create(b, sid, "report.pdf", size=len(secret), type="text/plain")
    with site.db() as db:  # a key handed out by an earlier release
        db.execute("UPDATE moku_matter SET object = ? WHERE alias = ?",
                   (mine["object"], theirs["alias"]))
    b.refused("PATCH", f"/matters/{theirs['alias']}/done", 500, HELD_ELSEWHERE)
    with site.db() as db:
        [(uploaded,)] = db.execute("SELECT uploaded_at FROM moku_matter WHERE alias = ?",
                                   (theirs["alias"],)).fetchall()
    assert uploaded is None and used(b) == 0
    url = a.ok("GET", f"/matters/{mine['alias']}")["url"]
    assert requests.get(url, timeout=30).content == secret


def put_object(key, data):
    """Writes an object straight into the test bucket, as its owner's credentials may."""
    s3 = s3_peer()
    url = f"{s3['S3_ENDPOINT']}/{s3['S3_BUCKET']}/{key}"
    done = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--aws-sigv4",
         f"aws:amz:{s3['S3_REGION']}:s3", "-u", f"{s3['S3_ACCESS_KEY']}:{s3['S3_SECRET_KEY']}",
         "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-X", "PUT", "--data-binary", "@-", url],
        input=data, capture_output=True, check=True, timeout=30)
    assert done.stdout == b"200", done


def test_an_object_of_another_size_is_not_confirmed(site):
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    matter = create(owner, sid, "sized.bin", size=10)
    put_object(matter["object"], b"short")
    owner.refused("PATCH", f"/matters/{matter['alias']}/done", 500, SIZE_DIFFERS)
    assert used(owner) == 0
    put_object(matter["object"], b"0123456789")
    assert owner.ok("PATCH", f"/matters/{matter['alias']}/done")["uploaded"]


def test_completing_another_members_file_is_refused_as_the_operation(colliding):
    site, sid, a, b = colliding
    draft = create(a, sid, "draft.txt", size=5, type="text/plain")
    assert put_bytes(draft, b"hello").status_code == 200
    b.refused("PATCH", f"/matters/{draft['alias']}/done", 500, NO_OWNERSHIP)
    assert used(b) == 0


def test_an_owners_copies_share_the_key_and_do_not_block_its_confirmation(colliding):
    site, sid, a, _ = colliding
    a.ok("POST", "/matters", json={"sid": sid, "name": "elsewhere", "dir": "", "is_dir": True})
    draft = create(a, sid, "shared.txt", size=5, type="text/plain")
    copy = a.ok("PATCH", f"/matters/{draft['alias']}/duplicate", json={"path": "elsewhere/"})
    assert copy["object"] == draft["object"]
    assert put_bytes(draft, b"hello").status_code == 200
    assert a.ok("PATCH", f"/matters/{draft['alias']}/done")["uploaded"]
