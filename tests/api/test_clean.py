"""`moku clean`: purges soft-deleted accounts, deleted storages, expired shares
and the matters whose recycle-bin item is gone, with a bar per step; run
beside a serving server on every engine, it keeps what the server still needs
and never touches a bucket."""
import os
import pty
import re
import select
import subprocess

import pytest
import requests

from conftest import MOKU_BIN, free_port, peer_env
from test_matters import folder, upload
from test_shares import new_share

USERS, SHARES, FILES = "清理用户", "清理过期分享", "清理过期文件"
NOTHING_TO_PURGE = [USERS, SHARES, FILES, FILES]  # the last step's bar follows its batches
# A completed bar as a plain line; the title is the group.
FOLDERS_ONLY = 987654  # a storage id: folders need no storage behind it
BAR = re.compile(r"(\S+) 100% \(1/1\) \[=*\] \d+\.\d\d  ps \d\d:\d\d:\d\d in: \d\d:\d\d:\d\d")


def environment():
    env = {k: v for k, v in os.environ.items() if k not in ("PORT", "DEBUG", "INSTALLED")}
    return {k: v for k, v in env.items() if not k.upper().startswith("DATABASE.")}


def run_clean(workdir):
    result = subprocess.run([MOKU_BIN, "clean"], cwd=workdir, env=environment(),
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode()


def clean(site):
    """Runs clean beside the site's server; answers the titles of its bars."""
    out = run_clean(site.workdir)
    assert "\x1b" not in out and "\r" not in out, repr(out)  # not a terminal: plain lines
    lines = out.splitlines()
    assert lines[0] == f"Using config file: {site.workdir / 'config.yml'}"
    assert lines[1] == f"connect {site.driver} ok"
    bars = [BAR.fullmatch(line) for line in lines[2:]]
    assert all(bars), lines
    return [bar.group(1) for bar in bars]


def sql(site, statement):
    """Runs one statement on the site's database; answers its rows as lists of text."""
    if site.driver == "sqlite3":
        with site.db() as db:
            return [[str(value) for value in row] for row in db.execute(statement).fetchall()]
    if site.driver == "postgres":
        env = peer_env("postgres")
        schema = re.search(r"search_path=(\w+)", site.dsn).group(1)
        command = ["psql", "-h", env["PG_HOST"], "-p", env["PG_PORT"], "-U", env["PG_USER"],
                   "-d", env["PG_DB"], "-qAt", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                   "-c", f"SET search_path TO {schema}; {statement}"]
    else:
        env = peer_env("mariadb")
        database = re.search(r"\)/(\w+)\?", site.dsn).group(1)
        command = ["mariadb", "-h", env["MYSQL_HOST"], "-P", env["MYSQL_PORT"],
                   "-u", env["MYSQL_USER"], f"-p{env['MYSQL_PASSWORD']}", "-D", database,
                   "-N", "-B", "-e", statement]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, check=True)
    return [line.split("\t") for line in done.stdout.splitlines()]


def count(site, table, where):
    return int(sql(site, f"SELECT COUNT(*) FROM {table} WHERE {where}")[0][0])


def items(client, sid):
    return client.ok("GET", "/recycles", params={"sid": sid})["list"] or []


def trash_and_purge(client, matter):
    """Deletes the matter into the bin, then deletes its item for good."""
    client.ok("DELETE", f"/matters/{matter['alias']}")
    [item] = [i for i in items(client, matter["sid"]) if i["mid"] == matter["id"]]
    client.ok("DELETE", f"/recycles/{item['alias']}")


def batch_ids(titles):
    """The ids of each file batch's bar, the final empty batch included."""
    return [title[len(FILES):].split(",") if title != FILES else []
            for title in titles[2:-1]]


def test_nothing_to_purge_gives_the_connection_line_and_four_bars(site_on):
    assert clean(site_on) == NOTHING_TO_PURGE


def test_removed_items_are_purged_in_batches_of_ten(site_on):
    site = site_on
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    kept = folder(owner, sid, "kept")
    removed = [folder(owner, sid, f"f{n}") for n in range(13)]
    for matter in removed:
        owner.ok("DELETE", f"/matters/{matter['alias']}")
    owner.ok("DELETE", "/recycles", params={"sid": sid})  # items removed, rows still there

    titles = clean(site)
    batches = batch_ids(titles)
    assert titles[:2] == [USERS, SHARES] and titles[-1] == FILES
    assert [len(ids) for ids in batches] == [10, 3, 0]
    assert sorted(int(i) for ids in batches for i in ids) == sorted(m["id"] for m in removed)
    ids = ",".join(str(m["id"]) for m in removed)
    assert count(site, "moku_matter", f"id IN ({ids})") == 0
    assert count(site, "moku_recycle", "uid = %d" % owner.uid) == 0
    assert count(site, "moku_matter", f"id = {kept['id']}") == 1

    assert clean(site) == NOTHING_TO_PURGE  # a second run finds nothing left


def test_expired_shares_go_and_live_ones_stay(site_on):
    site = site_on
    owner = site.new_member()
    docs = folder(owner, FOLDERS_ONLY, "docs")
    new_share(owner, docs, expire_sec=0)  # expired as soon as made
    live = new_share(owner, docs, expire_sec=3600)
    assert clean(site) == NOTHING_TO_PURGE
    assert [s["alias"] for s in owner.ok("GET", "/shares")["list"]] == [live["alias"]]


def test_a_deleted_user_goes_with_its_deleted_profile_and_keys(site_on):
    site = site_on
    gone, other = site.new_member(), site.new_member()
    for name in ("old", "current"):
        gone.ok("POST", "/user/keys", json={"name": name})
    gone.ok("DELETE", "/user/keys/old")
    folder(gone, FOLDERS_ONLY, "docs")
    site.admin.ok("DELETE", f"/users/{gone.ok('GET', '/user')['username']}")
    sql(site, f"UPDATE moku_user_profile SET deleted = created WHERE uid = {gone.uid}")
    dropped, registered = site.new_storage(), site.new_storage()
    site.admin.ok("DELETE", f"/storages/{dropped}")

    assert clean(site) == NOTHING_TO_PURGE
    remaining = [
        ("moku_user", f"id = {gone.uid}", 0),
        ("moku_user_profile", f"uid = {gone.uid}", 0),
        ("moku_user_key", f"uid = {gone.uid} AND name = 'old'", 0),
        ("moku_user_key", f"uid = {gone.uid} AND name = 'current'", 1),
        ("moku_matter", f"uid = {gone.uid}", 1),
        ("moku_user", f"id IN ({other.uid}, {site.admin.uid})", 2),
        ("moku_user_profile", f"uid = {other.uid}", 1),
        ("moku_storage", f"id = {dropped}", 0),
        ("moku_storage", f"id = {registered}", 1),
    ]
    assert [(t, w, count(site, t, w)) for t, w, _ in remaining] == remaining


def test_a_purged_copy_leaves_the_object_its_original_uses(site_on):
    site = site_on
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    folder(owner, sid, "docs")
    original = upload(owner, sid, "a.txt", b"hello")
    copy = owner.ok("PATCH", f"/matters/{original['alias']}/duplicate", json={"path": "docs/"})
    trash_and_purge(owner, copy)

    titles = clean(site)
    assert batch_ids(titles) == [[str(copy["id"])], []]
    assert count(site, "moku_matter", f"id = {copy['id']}") == 0
    assert count(site, "moku_recycle", f"mid = {copy['id']}") == 0
    url = owner.ok("GET", f"/matters/{original['alias']}")["url"]
    assert requests.get(url, timeout=30).content == b"hello"


def test_an_item_back_in_the_bin_keeps_its_matter(site_on):
    site = site_on
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    docs = folder(owner, sid, "docs")
    owner.ok("DELETE", f"/matters/{docs['alias']}")
    [first] = items(owner, sid)
    owner.ok("PUT", f"/recycles/{first['alias']}")  # recovered: that item is gone
    owner.ok("DELETE", f"/matters/{docs['alias']}")
    [second] = items(owner, sid)

    assert batch_ids(clean(site)) == [[str(docs["id"])], []]  # the first item's row went
    assert [i["alias"] for i in items(owner, sid)] == [second["alias"]]
    owner.ok("PUT", f"/recycles/{second['alias']}")
    assert [m["name"] for m in owner.ok("GET", "/matters", params={"sid": sid})["list"]] == \
        ["docs"]


def test_a_charge_waiting_on_a_purged_file_is_still_refunded(site):
    """The bin keeps a shared object until its last file leaves, and refunds
    the charge of the first file then: its row must outlive a purge."""
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    folder(owner, sid, "docs")
    original = upload(owner, sid, "a.txt", b"hello")
    copy = owner.ok("PATCH", f"/matters/{original['alias']}/duplicate", json={"path": "docs/"})
    trash_and_purge(owner, original)
    assert owner.ok("GET", "/user")["storage"]["used"] == 5

    assert clean(site) == NOTHING_TO_PURGE
    trash_and_purge(owner, copy)
    assert owner.ok("GET", "/user")["storage"]["used"] == 0

    batches = batch_ids(clean(site))
    assert sorted(batches[0]) == sorted([str(original["id"]), str(copy["id"])])
    assert count(site, "moku_matter", f"uid = {owner.uid} AND dirtype = 0") == 0


@pytest.mark.parametrize("config", [
    None,  # no file: SQLite without a file name
    "database:\n  driver: postgres\n  dsn: host=127.0.0.1 port={port} dbname=x user=x\n",
    "database:\n  driver: mysql\n  dsn: x:y@tcp(127.0.0.1:{port})/x\n",
    "database:\n  driver: sqlite3\n  dsn: no/such/folder/moku.db\n",
])
def test_a_database_that_cannot_be_opened_ends_the_run_with_status_zero(tmp_path, config):
    if config:
        (tmp_path / "config.yml").write_text(config.format(port=free_port()))
    lines = run_clean(tmp_path).splitlines()
    if config:
        assert lines.pop(0) == f"Using config file: {tmp_path / 'config.yml'}"
    assert len(lines) == 1 and lines[0].startswith("open database failed, "), lines
    assert len(lines[0]) > len("open database failed, ")


# One drawing: cursor up from the last line drawn and down to the bar's line,
# the coloured line, then down to the last bar's line.
DRAWING = re.compile(r"\x1b\[(\d+)A\x1b\[(\d+)B\r\r\x1b\[0;3([23])m([^\x1b]*)\x1b\[0m"
                     r"\x1b\[(\d+)A\x1b\[(\d+)B")


def test_a_terminal_gets_each_bar_drawn_at_its_line(site):
    controller, terminal = pty.openpty()
    moku = subprocess.Popen([MOKU_BIN, "clean"], cwd=site.workdir, env=environment(),
                            stdin=subprocess.DEVNULL, stdout=terminal, stderr=subprocess.DEVNULL)
    os.close(terminal)
    out = b""
    while select.select([controller], [], [], 60)[0]:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the program closed its terminal
            break
        if not chunk:
            break
        out += chunk
    os.close(controller)
    assert moku.wait(timeout=60) == 0

    head, connected, drawn = out.decode().partition(f"connect {site.driver} ok\r\n")
    assert connected, out
    drawings = list(DRAWING.finditer(drawn))
    assert "".join(d.group(0) for d in drawings) == drawn, repr(drawn)
    cursor, last_text = 0, {}
    for d in drawings:
        up, line, colour, text, back, below = d.groups()
        assert (int(up), int(back)) == (cursor, int(line))
        cursor = int(below)
        last_text[int(line)] = (colour, text)
    assert cursor == 4
    finals = [(line, colour, BAR.fullmatch(text).group(1))
              for line, (colour, text) in sorted(last_text.items())]
    # Speed 1.00 is below the yellow band.
    assert finals == [(1, "2", USERS), (2, "2", SHARES), (3, "2", FILES), (4, "2", FILES)]
