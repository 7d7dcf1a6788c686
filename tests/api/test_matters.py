"""The file API: creation with upload addresses, listings, fetches, downloads,
upload confirmation, renames, moves, copies, deletion and openness, each acting
for the matter's owner only."""
import pytest
import requests

NO_OWNERSHIP = "没有文件所有权限"
SAME_NAME = "dir already has the same name file"


# --- helpers shared with the recycle-bin and journey suites --------------------

def create(client, sid, name, dir="", **fields):
    return client.ok("POST", "/matters", json={"sid": sid, "name": name, "dir": dir, **fields})


def folder(client, sid, name, dir=""):
    return create(client, sid, name, dir, is_dir=True)


def put_bytes(matter, data):
    """Sends the bytes to the bucket as a browser does: exactly the upload headers."""
    headers = {name: ", ".join(values) for name, values in matter["uploader"]["upHeaders"].items()}
    return requests.put(matter["uploader"]["upURL"], data=data, headers=headers, timeout=30)


def upload(client, sid, name, data, dir=""):
    """A file created, its bytes sent and its upload confirmed."""
    matter = create(client, sid, name, dir, size=len(data), type="text/plain")
    assert put_bytes(matter, data).status_code == 200
    return client.ok("PATCH", f"/matters/{matter['alias']}/done")


def listed(client, sid, dir="", **query):
    data = client.ok("GET", "/matters", params={"sid": sid, "dir": dir, **query})
    return sorted(m["name"] for m in data["list"] or [])


def stored(site, alias):
    """The matter's row as the database holds it, deleted or not."""
    with site.db() as db:
        row = db.execute("SELECT name, parent, is_public, v_click, uploaded_at, deleted_at "
                         "FROM moku_matter WHERE alias = ?", (alias,)).fetchone()
    return dict(zip(("name", "parent", "is_public", "v_click", "uploaded", "deleted"), row))


# --- fixtures -------------------------------------------------------------------

@pytest.fixture
def drive(site):
    """A signed storage and a member who owns a folder "docs" and a file "a.txt" in it."""
    sid = site.new_storage(signed=1, provider="minio")
    owner = site.new_member()
    docs = folder(owner, sid, "docs")
    file = upload(owner, sid, "a.txt", b"hello", dir="docs/")
    return site, sid, owner, docs, file


# --- creation -----------------------------------------------------------------

@pytest.mark.parametrize("fields, kind", [
    ({"name": "report.pdf"}, "application/pdf"),
    ({"name": "Scan.JPG"}, "image/jpeg"),
    ({"name": "README"}, "application/octet-stream"),
    ({"name": "archive.unknownext"}, "application/octet-stream"),
    ({"name": "notes.pdf", "type": "text/x-mine"}, "text/x-mine"),
])
def test_a_file_gets_its_type_and_upload_address(drive, fields, kind):
    site, sid, owner, _, _ = drive
    matter = create(owner, sid, size=3, **fields)
    assert matter["type"] == kind
    assert (matter["uid"], matter["sid"], matter["dirtype"], matter["uploaded"]) == \
        (owner.uid, sid, 0, None)
    assert matter["object"] and len(matter["alias"]) == 16
    assert "X-Amz-Signature=" in matter["uploader"]["upURL"]
    assert matter["uploader"]["upHeaders"] == {"Content-Type": [kind],
                                               "X-Amz-Acl": ["private"]}


def test_a_folder_needs_no_storage_and_gets_no_upload_address(drive):
    site, _, owner, _, _ = drive
    made = folder(owner, 987654, "  photos ")
    assert (made["name"], made["dirtype"], made["uploader"], made["object"]) == \
        ("photos", 2, {}, "")
    assert listed(owner, 987654) == ["photos"]


@pytest.mark.parametrize("fields, msg", [
    ({"sid": 987654, "name": "zz.txt"}, "record not found"),
    ({"name": "zz.txt", "dir": "nowhere/"}, "base dir not exist"),
    ({"name": "zz.txt", "size": 1 << 40}, "insufficient storage space"),
    ({"name": "zz/y.txt"}, "name cannot contain / or \\"),
])
def test_creation_refusals(drive, fields, msg):
    site, sid, owner, _, _ = drive
    owner.refused("POST", "/matters", 500, msg, json={"sid": sid, **fields})
    with site.db() as db:
        assert db.execute("SELECT COUNT(*) FROM moku_matter WHERE name LIKE 'zz%'").fetchone() \
            == (0,)


# --- listing and search --------------------------------------------------------

def test_a_file_is_listed_once_its_upload_is_confirmed(drive):
    site, sid, owner, _, _ = drive
    draft = create(owner, sid, "draft.txt", "docs/", size=2)
    assert listed(owner, sid, "docs/") == ["a.txt"]
    assert put_bytes(draft, b"hi").status_code == 200
    owner.ok("PATCH", f"/matters/{draft['alias']}/done")
    assert listed(owner, sid, "docs/") == ["a.txt", "draft.txt"]
    assert listed(owner, sid, kw="DRAFT") == ["draft.txt"]
    assert listed(owner, sid, "docs/", type="text") == ["a.txt", "draft.txt"]
    assert listed(owner, sid, "docs/", type="image") == []
    page = owner.ok("GET", "/matters", params={"sid": sid, "dir": "docs/", "limit": 1})
    assert (len(page["list"]), page["total"]) == (1, 2)
    assert listed(site.new_member(), sid, "docs/") == []  # another member's drive is empty


def read_pages(owner, sid, dir, size, by_cursor):
    """A folder's listing read page by page; (ids, every page's total)."""
    ids, totals = [], set()
    for _ in range(100):
        cursor = {"after": ids[-1]} if by_cursor and ids else {"offset": len(ids)}
        page = owner.ok("GET", "/matters", params={"sid": sid, "dir": dir, "limit": size, **cursor})
        ids += [m["id"] for m in page["list"] or []]
        totals.add(page["total"])
        if len(page["list"] or []) < size:
            return ids, totals


def test_a_folder_reads_the_same_by_cursor_as_by_offset(site_on):
    owner = site_on.new_member()
    sid = 1  # folders need no storage
    folder(owner, sid, "big")
    made = [folder(owner, sid, f"sub{i:02}", "big/") for i in range(12)]
    folder(owner, sid, "elsewhere")
    owner.ok("DELETE", f"/matters/{made[4]['alias']}")
    every = owner.ok("GET", "/matters", params={"sid": sid, "dir": "big/", "limit": 0})
    assert every["total"] == 11
    expected = [m["id"] for m in every["list"]]
    for size in (1, 4, 11, 12):
        assert read_pages(owner, sid, "big/", size, False) == (expected, {11}), size
        assert read_pages(owner, sid, "big/", size, True) == (expected, {11}), size


def test_search_finds_public_matters_of_everyone(drive):
    site, sid, owner, docs, file = drive
    other = site.new_member()
    theirs = upload(other, sid, "theirs.txt", b"t")
    hidden = upload(other, sid, "hidden.txt", b"h")
    for matter, client in ((docs, owner), (theirs, other)):
        client.ok("PATCH", f"/matters/{matter['alias']}/openness/1")
    other.ok("PATCH", f"/matters/{hidden['alias']}/openness/5")  # stored, not public

    def found(**query):
        data = site.client().ok("GET", "/search", params=query)
        return sorted(m["name"] for m in data["list"] or [])

    assert found() == ["docs", "theirs.txt"]
    assert found(uid=other.uid) == ["theirs.txt"]
    assert found(kw="t") == ["theirs.txt"]
    owner.ok("PATCH", f"/matters/{file['alias']}/openness/1")
    assert found(dir="docs/") == ["a.txt"]


# --- fetching ------------------------------------------------------------------

def test_a_fetch_counts_a_visit_and_answers_the_download_address(drive):
    site, sid, owner, docs, file = drive
    for visit in (1, 2):
        got = owner.ok("GET", f"/matters/{file['alias']}")
        assert got["vclick"] == file["vclick"] + visit
        assert requests.get(got["url"], timeout=30).content == b"hello"
    got = owner.ok("GET", f"/matters/{docs['alias']}")
    assert (got["vclick"], got["url"]) == (0, "")
    owner.refused("GET", "/matters/nosuchalias0000", 500, "record not found")


def test_the_public_route_serves_public_matters_to_anyone(drive):
    site, sid, owner, _, file = drive
    anyone = site.client()
    for openness in ("0", "5"):
        owner.ok("PATCH", f"/matters/{file['alias']}/openness/{openness}")
        anyone.refused("GET", f"/pub/matters/{file['alias']}", 500, NO_OWNERSHIP)
    assert stored(site, file["alias"])["v_click"] == file["vclick"]
    owner.ok("PATCH", f"/matters/{file['alias']}/openness/1")
    got = anyone.ok("GET", f"/pub/matters/{file['alias']}")
    assert got["vclick"] == file["vclick"] + 1
    assert requests.get(got["url"], timeout=30).content == b"hello"
    anyone.refused("GET", "/pub/matters/nosuchalias0000", 500, "record not found")


def test_the_download_route_redirects_without_caching(drive):
    site, sid, owner, docs, file = drive
    answer = owner.call("GET", f"/matter/{file['alias']}", allow_redirects=False)
    assert answer.status_code == 302
    assert answer.headers["Cache-Control"] == "no-store"
    assert requests.get(answer.headers["Location"], timeout=30).content == b"hello"
    assert stored(site, file["alias"])["v_click"] == file["vclick"] + 1
    answer = owner.call("GET", f"/matter/{docs['alias']}", allow_redirects=False)
    assert (answer.status_code, answer.headers["Location"]) == (302, "/api/matter")
    owner.refused("GET", "/matter/nosuchalias0000", 500, "record not found")


@pytest.mark.parametrize("name, fallback, encoded", [
    ("my file #1 (draft).txt", "my file #1 (draft).txt", "my%20file%20%231%20%28draft%29.txt"),
    ("中文文件名.txt", "_____.txt", "%E4%B8%AD%E6%96%87%E6%96%87%E4%BB%B6%E5%90%8D.txt"),
], ids=["blanks and signs", "Chinese"])
def test_a_download_is_an_attachment_under_the_files_exact_name(drive, name, fallback, encoded):
    site, sid, owner, _, _ = drive
    file = upload(owner, sid, name, b"named")
    got = requests.get(owner.ok("GET", f"/matters/{file['alias']}")["url"], timeout=30)
    assert got.content == b"named"
    assert got.headers["Content-Disposition"] == (
        f"attachment; filename=\"{fallback}\"; filename*=UTF-8''{encoded}")


# --- upload confirmation ---------------------------------------------------------

def test_completion_confirms_only_what_the_bucket_holds(drive):
    site, sid, owner, _, _ = drive
    draft = create(owner, sid, "late.txt", size=4)
    msg = owner.refused("PATCH", f"/matters/{draft['alias']}/done", 500)
    assert msg.endswith("(status 404)"), msg
    assert stored(site, draft["alias"])["uploaded"] is None
    assert put_bytes(draft, b"late").status_code == 200
    done = owner.ok("PATCH", f"/matters/{draft['alias']}/done")
    assert done["uploaded"] and done["alias"] == draft["alias"]
    owner.refused("PATCH", "/matters/nosuchalias0000/done", 400, "record not found")


# --- changes ---------------------------------------------------------------------

def test_rename_move_copy_and_delete(drive):
    site, sid, owner, docs, file = drive
    other = folder(owner, sid, "other")
    alias = file["alias"]
    owner.ok("PATCH", f"/matters/{alias}/name", json={"name": "b.txt"})
    owner.refused("PATCH", f"/matters/{alias}/name", 500, SAME_NAME, json={"name": "b.txt"})
    owner.ok("PATCH", f"/matters/{alias}/location", json={"dir": "other/"})
    owner.refused("PATCH", f"/matters/{alias}/location", 500, SAME_NAME, json={"dir": "other/"})
    assert listed(owner, sid, "other/") == ["b.txt"]
    copy = owner.ok("PATCH", f"/matters/{alias}/duplicate", json={"path": "docs/"})
    assert (copy["name"], copy["parent"], copy["object"]) == \
        ("b.txt", "docs/", file["object"])
    assert copy["alias"] != alias
    owner.refused("PATCH", f"/matters/{alias}/duplicate", 500, SAME_NAME, json={"path": "docs/"})
    owner.ok("PATCH", f"/matters/{alias}/location", json={})  # to the top level
    assert listed(owner, sid) == ["b.txt", "docs", "other"]
    owner.ok("DELETE", f"/matters/{other['alias']}")
    assert listed(owner, sid) == ["b.txt", "docs"]
    for method, path, body in (("PATCH", "name", {"name": "c"}),
                               ("PATCH", "location", {"dir": ""}),
                               ("PATCH", "duplicate", {"path": "docs/"})):
        owner.refused(method, f"/matters/nosuchalias0000/{path}", 500, "record not found",
                      json=body)
    owner.refused("DELETE", f"/matters/{other['alias']}", 500, "record not found")


def docs_listing(owner, sid, base_visits):
    """Name, visits beyond an upload's own and openness of each file in docs/."""
    data = owner.ok("GET", "/matters", params={"sid": sid, "dir": "docs/"})
    return sorted((m["name"], m["vclick"] - base_visits, m["ispublic"])
                  for m in data["list"] or [])


@pytest.mark.parametrize("change, expected", [
    (lambda o, sid, f: o.ok("PATCH", f"/matters/{f['alias']}/name", json={"name": "b.txt"}),
     [("b.txt", 0, 0)]),
    (lambda o, sid, f: o.ok("GET", f"/matters/{f['alias']}"), [("a.txt", 1, 0)]),
    (lambda o, sid, f: o.ok("PATCH", f"/matters/{f['alias']}/openness/1"), [("a.txt", 0, 1)]),
    (lambda o, sid, f: o.ok("DELETE", f"/matters/{f['alias']}"), []),
    (lambda o, sid, f: upload(o, sid, "c.txt", b"c", dir="docs/"),
     [("a.txt", 0, 0), ("c.txt", 0, 0)]),
])
def test_a_listing_read_before_a_change_shows_the_change(drive, change, expected):
    """Listings are kept between writes: each kind of write must make them current."""
    site, sid, owner, _, file = drive
    assert docs_listing(owner, sid, file["vclick"]) == [("a.txt", 0, 0)]
    change(owner, sid, file)
    assert docs_listing(owner, sid, file["vclick"]) == expected


def test_openness_sets_or_toggles_the_public_flag(drive):
    site, sid, owner, _, file = drive
    path = f"/matters/{file['alias']}/openness"
    for value, expected in (("1", 1), ("0", 0), ("2", 1), ("2", 0), ("5", 5), ("2", 1)):
        owner.ok("PATCH", f"{path}/{value}")
        assert stored(site, file["alias"])["is_public"] == expected
    for value, msg in (("abc", "openness must be an integer"),
                       ("99999999999999999999", "openness is out of range"),
                       ("300", "openness is out of range")):
        owner.refused("PATCH", f"{path}/{value}", 500, msg)
    assert stored(site, file["alias"])["is_public"] == 1
    site.admin.ok("PATCH", f"{path}/0")  # an administrator may close anyone's file
    assert stored(site, file["alias"])["is_public"] == 0
    owner.refused("PATCH", "/matters/nosuchalias0000/openness/1", 500, "record not found")


# --- who may act ----------------------------------------------------------------

OWNER_ROUTES = [
    ("GET", "/matters/{alias}", None),
    ("GET", "/matter/{alias}", None),
    ("PATCH", "/matters/{alias}/done", None),
    ("PATCH", "/matters/{alias}/name", {"name": "taken.txt"}),
    ("PATCH", "/matters/{alias}/location", {"dir": "elsewhere/"}),
    ("PATCH", "/matters/{alias}/duplicate", {"path": "elsewhere/"}),
    ("PATCH", "/matters/{alias}/openness/1", None),
    ("DELETE", "/matters/{alias}", None),
]


def callers(site, owner):
    """(name, client, refusal status) of everyone but the owner."""
    other = site.new_member()
    expired = site.client()
    expired.token = site.expired_token(owner)
    return [("anonymous", site.client(), 401), ("member", other, 500),
            ("administrator", site.admin, 500), ("expired token", expired, 401)]


def test_only_the_owner_acts_on_a_matter(drive):
    site, sid, owner, docs, file = drive
    folder(owner, sid, "elsewhere")
    before = stored(site, file["alias"])
    for name, client, status in callers(site, owner):
        for method, route, body in OWNER_ROUTES:
            if name == "administrator" and "openness" in route:
                continue  # an administrator's right, checked above
            msg = NO_OWNERSHIP if status != 401 else None
            client.refused(method, route.format(alias=file["alias"]), status, msg,
                           json=body, allow_redirects=False)
    assert stored(site, file["alias"]) == before
    assert listed(owner, sid, "elsewhere/") == []
    assert owner.ok("GET", "/recycles", params={"sid": sid})["list"] in (None, [])


# --- bad input ----------------------------------------------------------------------

BAD_INPUT = [
    ("POST", "/matters", {"data": ""}, "request body is empty"),
    ("POST", "/matters", {"data": "{"}, "request body is not valid JSON (at byte 2)"),
    ("POST", "/matters", {"json": []}, "request body must be a JSON object"),
    ("POST", "/matters", {"json": {"name": "x"}}, "sid is required"),
    ("POST", "/matters", {"json": {"sid": "1", "name": "x"}}, "sid must be an integer"),
    ("POST", "/matters", {"json": {"sid": 0, "name": "x"}}, "sid is required"),
    ("POST", "/matters", {"json": {"sid": 1, "name": ""}}, "name is required"),
    ("POST", "/matters", {"json": {"sid": 1, "name": 5}}, "name must be a string"),
    ("POST", "/matters", {"json": {"sid": 1, "name": "x", "is_dir": "yes"}},
     "is_dir must be true or false"),
    ("POST", "/matters", {"json": {"sid": 1, "name": "x", "size": -1}},
     "size must not be negative"),
    ("POST", "/matters", {"json": {"sid": 1, "name": "x", "size": 1 << 63}}, "size is out of range"),
    ("POST", "/matters", {"json": {"sid": 1, "name": "x", "is_public": "1"}},
     "is_public must be an integer"),
    ("GET", "/matters", {"params": {}}, "sid is required"),
    ("GET", "/matters", {"params": {"sid": "abc"}}, "sid must be an integer"),
    ("GET", "/matters", {"params": {"sid": 1, "limit": -1}}, "limit must not be negative"),
    ("GET", "/matters", {"params": {"sid": 1, "offset": "x"}}, "offset must be an integer"),
    ("GET", "/matters", {"params": {"sid": 1, "after": "x"}}, "after must be an integer"),
    ("GET", "/matters", {"params": {"sid": 1, "after": -1}}, "after must not be negative"),
    ("GET", "/matters", {"params": {"sid": 1, "after": 1 << 40}},
     "after is not a matter of this storage"),
    ("GET", "/matters", {"params": {"sid": 1, "after": 1, "offset": 1}},
     "after and offset cannot be combined"),
    ("GET", "/search", {"params": {"uid": "me"}}, "uid must be an integer"),
    ("GET", "/search", {"params": {"limit": -5}}, "limit must not be negative"),
    ("PATCH", "/matters/{alias}/name", {"json": {}}, "name is required"),
    ("PATCH", "/matters/{alias}/name", {"json": {"name": ["b"]}}, "name must be a string"),
    ("PATCH", "/matters/{alias}/location", {"json": {"dir": 5}}, "dir must be a string"),
    ("PATCH", "/matters/{alias}/location", {"data": "dir"}, "request body is not valid JSON (at byte 1)"),
    ("PATCH", "/matters/{alias}/duplicate", {"json": {}}, "path is required"),
    ("PATCH", "/matters/{alias}/duplicate", {"json": {"path": True}}, "path must be a string"),
]


@pytest.mark.parametrize("method, route, request_kw, msg", BAD_INPUT)
def test_bad_input_is_refused_and_changes_nothing(drive, method, route, request_kw, msg):
    site, sid, owner, _, file = drive
    before = stored(site, file["alias"])
    owner.refused(method, route.format(alias=file["alias"]), 400, msg, **request_kw)
    assert stored(site, file["alias"]) == before
    assert listed(owner, sid) == ["docs"]
    assert listed(owner, sid, "docs/") == ["a.txt"]
