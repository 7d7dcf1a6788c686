"""Share links: owners share a file or folder, visitors read it with or without a secret."""
import time

import jwt
import pytest
import requests

from conftest import SIGNING_SECRETS

SHARE_KEY = SIGNING_SECRETS["SECRET.SHARE"]
HOUR = 3600


# --- helpers ------------------------------------------------------------------

def new_folder(client, sid, name, parent=""):
    return client.ok("POST", "/matters", json={"sid": sid, "name": name, "is_dir": True,
                                               "dir": parent})


def new_file(client, sid, name, parent="", size=5):
    """A file record whose bytes were never sent: found by alias, never listed."""
    return client.ok("POST", "/matters", json={"sid": sid, "name": name, "dir": parent,
                                               "size": size, "type": "text/plain"})


def uploaded_file(client, sid, name, data, parent=""):
    """A file created, its bytes sent to the bucket as a browser sends them, and confirmed."""
    matter = new_file(client, sid, name, parent, len(data))
    uploader = matter["uploader"]
    headers = {key: values[0] if isinstance(values, list) else values
               for key, values in uploader["upHeaders"].items()}
    put = requests.put(uploader["upURL"], data=data, headers=headers, timeout=30)
    assert put.status_code == 200, put.text
    return client.ok("PATCH", f"/matters/{matter['alias']}/done")


def new_share(client, matter, private=False, expire_sec=HOUR):
    return client.ok("POST", "/shares", json={"matter": matter["alias"], "private": private,
                                              "expire_sec": expire_sec})


def draw(site, share, secret=None, headers=None):
    """The answer of the token route to a fresh visitor."""
    body = {} if secret is None else {"secret": secret}
    return site.client().call("POST", f"/shares/{share['alias']}/token", json=body,
                              headers=headers)


def token_of(answer):
    cookie = answer.headers["Set-Cookie"]
    assert cookie.startswith("share-token="), cookie
    return cookie.split(";", 1)[0].split("=", 1)[1]


def visitor(site, token=None):
    client = site.client()
    if token is not None:
        client.http.headers["Cookie"] = f"share-token={token}"
    return client


def share_rows(site):
    with site.db() as db:
        return db.execute("SELECT * FROM moku_share ORDER BY id").fetchall()


def clicks(site, matter):
    with site.db() as db:
        return db.execute("SELECT v_click FROM moku_matter WHERE alias = ?",
                          (matter["alias"],)).fetchone()[0]


def page(client, path, **kwargs):
    """The list form's data: {"list": [...], "total": n}."""
    got = client.ok("GET", path, **kwargs)
    return got.get("data", got)


def names(listed):
    return sorted(m["name"] for m in listed["list"])


# --- fixtures -------------------------------------------------------------------

@pytest.fixture
def owner(site):
    return site.new_member()


@pytest.fixture
def sid(site):
    return site.new_storage()


# --- the journey, on every engine -------------------------------------------------

def test_a_visitor_reads_a_protected_folder_share(site_on):
    site = site_on
    owner, sid = site.new_member(), site.new_storage()
    docs = new_folder(owner, sid, "docs")
    data = b"shared bytes \x00\xff"
    report = uploaded_file(owner, sid, "report.bin", data, "docs/")
    share = new_share(owner, docs, private=True)
    assert share["protected"] is True and len(share["secret"]) == 5

    face = site.client().ok("GET", f"/shares/{share['alias']}")
    assert face["protected"] is True and "secret" not in face
    assert (face["name"], face["matter"]) == ("docs", docs["alias"])
    visitor(site).refused("GET", f"/shares/{share['alias']}/matters", 400,
                          "share token cookie not present")
    assert draw(site, share, "wrong").status_code == 403

    guest = visitor(site, token_of(draw(site, share, share["secret"])))
    assert guest.ok("GET", f"/shares/{share['alias']}/matter")["alias"] == docs["alias"]
    listed = page(guest, f"/shares/{share['alias']}/matters")
    assert [m["alias"] for m in listed["list"]] == [report["alias"]] and listed["total"] == 1

    before = listed["list"][0]["vclick"]
    fetched = guest.ok("GET", f"/shares/{share['alias']}/matters/{report['alias']}")
    assert fetched["vclick"] == before + 1
    assert requests.get(fetched["url"], timeout=30).content == data


# --- the visitor's side -----------------------------------------------------------

def test_an_open_share_needs_no_secret_nor_cookie(site, owner, sid):
    docs = new_folder(owner, sid, "docs")
    new_folder(owner, sid, "inner", "docs/")
    share = new_share(owner, docs)
    assert share["protected"] is False and "secret" not in share

    face = site.client().ok("GET", f"/shares/{share['alias']}")
    assert face["protected"] is False and "secret" not in face
    assert draw(site, share).status_code == 200
    assert draw(site, share, "").status_code == 200
    answer = draw(site, share, "abcde")
    assert (answer.status_code, answer.json()["msg"]) == (403, "invalid secret")
    site.client().refused("POST", f"/shares/{share['alias']}/token", 400,
                          "request body is empty", data="")

    guest = site.client()
    assert guest.ok("GET", f"/shares/{share['alias']}/matter")["name"] == "docs"
    assert names(page(guest, f"/shares/{share['alias']}/matters")) == ["inner"]


def test_an_expired_share_shows_nothing(site, owner, sid):
    docs = new_folder(owner, sid, "docs")
    note = new_file(owner, sid, "note.txt", "docs/")
    share = new_share(owner, docs, private=True, expire_sec=0)
    anyone = site.client()
    anyone.refused("GET", f"/shares/{share['alias']}", 403, "share expired")
    # The token route does not look at the expiry: its token is born expired.
    drawn = draw(site, share, share["secret"])
    assert drawn.status_code == 200
    guest = visitor(site, token_of(drawn))
    for route in ("matter", "matters", f"matters/{note['alias']}"):
        guest.refused("GET", f"/shares/{share['alias']}/{route}", 403, "share expired")
    assert clicks(site, note) == 0


@pytest.mark.parametrize("proto, secure", [(None, False), ("https", True), ("http", False)])
def test_the_share_cookie(site, owner, sid, proto, secure):
    share = new_share(owner, new_folder(owner, sid, "docs"), private=True)
    headers = {"X-Forwarded-Proto": proto} if proto else {}
    answer = draw(site, share, share["secret"], headers)
    assert answer.status_code == 200 and answer.json() == {"code": 0, "msg": "ok"}
    parts = [p.strip() for p in answer.headers["Set-Cookie"].split(";")]
    attributes = dict(p.split("=", 1) if "=" in p else (p, True) for p in parts[1:])
    assert attributes.pop("Path") == "/"
    assert HOUR - 5 <= int(attributes.pop("Max-Age")) <= HOUR
    assert attributes == {"HttpOnly": True, "SameSite": "Lax", **({"Secure": True} if secure else {})}

    claims = jwt.decode(token_of(answer), SHARE_KEY, algorithms=["HS512"])
    assert claims["sub"] == share["alias"]
    assert claims["iat"] == claims["nbf"] and claims["exp"] - claims["iat"] in (HOUR - 1, HOUR)
    assert not {"iss", "aud"} & claims.keys()


def forged(sub, key=SHARE_KEY, **times):
    now = int(time.time())
    claims = {"sub": sub, "iat": now, "nbf": now, "exp": now + HOUR, **times}
    return jwt.encode(claims, key, algorithm="HS512")


@pytest.mark.parametrize("make_token, msg", [
    (lambda own, other: other, "unmatched token"),
    (lambda own, other: forged(own, key="another secret"), "signature is invalid"),
    (lambda own, other: forged(own, exp=int(time.time()) - 10), None),  # "token is expired by …"
    (lambda own, other: forged(own, nbf=int(time.time()) + HOUR), "token is not valid yet"),
    (lambda own, other: "not-a-token", "token contains an invalid number of segments"),
])
def test_a_protected_share_refuses_foreign_tokens(site, owner, sid, make_token, msg):
    docs = new_folder(owner, sid, "docs")
    note = new_file(owner, sid, "note.txt", "docs/")
    share, other = (new_share(owner, docs, private=True) for _ in range(2))
    other_token = token_of(draw(site, other, other["secret"]))
    guest = visitor(site, make_token(share["alias"], other_token))
    for route in ("matter", "matters", f"matters/{note['alias']}"):
        answer = guest.refused("GET", f"/shares/{share['alias']}/{route}", 400, msg)
    if msg is None:
        assert answer.startswith("token is expired by ")
    assert clicks(site, note) == 0


def test_the_token_of_a_deleted_share_opens_nothing(site, owner, sid):
    docs = new_folder(owner, sid, "docs")
    share, other = (new_share(owner, docs, private=True) for _ in range(2))
    guest = visitor(site, token_of(draw(site, share, share["secret"])))
    owner.ok("DELETE", f"/shares/{share['alias']}")
    guest.refused("GET", f"/shares/{share['alias']}/matter", 400, "share not exist")
    guest.refused("GET", f"/shares/{other['alias']}/matter", 400, "unmatched token")


def test_a_visitor_stays_inside_the_shared_folder(site, owner, sid):
    docs = new_folder(owner, sid, "docs")
    new_folder(owner, sid, "sub", "docs/")
    new_folder(owner, sid, "deeper", "docs/sub/")
    inner = new_file(owner, sid, "inner.txt", "docs/sub/")
    new_folder(owner, sid, "secret")
    new_folder(owner, sid, "hidden", "secret/")
    new_folder(owner, sid, "docs2")
    new_folder(owner, sid, "leak", "docs2/")
    outside = new_file(owner, sid, "outside.txt", "secret/")
    foreign = new_file(site.new_member(), sid, "theirs.txt", "")
    # The same path in another storage of the same owner is another folder.
    twin_sid = site.new_storage()
    new_folder(owner, twin_sid, "docs")
    new_folder(owner, twin_sid, "twin", "docs/")
    twin_file = new_file(owner, twin_sid, "twin.txt", "docs/")

    share = new_share(owner, docs)
    guest = site.client()
    listed = {dir: names(page(guest, f"/shares/{share['alias']}/matters", params={"dir": dir}))
              for dir in ("", "sub/", "../", "../secret/", "sub/../../secret/", "/", "2/", "sub/../")}
    assert listed == {"": ["sub"], "sub/": ["deeper"], "../": [], "../secret/": [],
                      "sub/../../secret/": [], "/": [], "2/": [], "sub/../": []}

    # A file below the folder is served (with a URL, counted); nothing else is, nor counted.
    fetched = guest.ok("GET", f"/shares/{share['alias']}/matters/{inner['alias']}")
    assert fetched["url"] and fetched["vclick"] == 1
    for matter in (outside, foreign, twin_file):
        guest.refused("GET", f"/shares/{share['alias']}/matters/{matter['alias']}", 400,
                      "matter not found")
        assert clicks(site, matter) == 0
    guest.refused("GET", f"/shares/{share['alias']}/matters/NoSuchAlias", 400, "matter not found")


def test_a_shared_file_has_nothing_below_it(site, owner, sid):
    new_folder(owner, sid, "docs")
    note = new_file(owner, sid, "a.txt", "docs/")
    new_folder(owner, sid, "a.txt2", "docs/")  # its path begins with the file's
    beside = new_file(owner, sid, "beside.txt", "docs/a.txt2/")
    new_folder(owner, sid, "listed", "docs/a.txt2/")
    share = new_share(owner, note)
    guest = site.client()
    assert guest.ok("GET", f"/shares/{share['alias']}/matter")["alias"] == note["alias"]
    assert names(page(guest, f"/shares/{share['alias']}/matters", params={"dir": "2/"})) == []
    guest.refused("GET", f"/shares/{share['alias']}/matters/{beside['alias']}", 400,
                  "matter not found")
    assert guest.ok("GET", f"/shares/{share['alias']}/matters/{note['alias']}")["vclick"] == 1


def test_a_share_of_a_deleted_matter(site, owner, sid):
    docs = new_folder(owner, sid, "docs")
    share = new_share(owner, docs)
    owner.ok("DELETE", f"/matters/{docs['alias']}")
    guest = site.client()
    assert guest.ok("GET", f"/shares/{share['alias']}")["matter"] == docs["alias"]
    for route in ("matter", "matters", f"matters/{docs['alias']}"):
        guest.refused("GET", f"/shares/{share['alias']}/{route}", 400, "matter not found")


@pytest.mark.parametrize("method, route", [
    ("GET", ""), ("POST", "/token"), ("GET", "/matter"), ("GET", "/matters"),
    ("GET", "/matters/SomeAlias"), ("DELETE", ""),
])
def test_an_unknown_share(site, owner, method, route):
    msg = "share not found" if (method, route) == ("GET", "") else "share not exist"
    owner.refused(method, f"/shares/NoSuchShare{route}", 400, msg, json={})


# --- the owner's side ---------------------------------------------------------------

def test_an_owner_creates_lists_protects_and_deletes_shares(site, owner, sid):
    docs = new_folder(owner, sid, "docs")
    note = new_file(owner, sid, "note.txt", "docs/")
    before = time.time()
    open_share = new_share(owner, docs, expire_sec=HOUR)
    assert len(open_share["alias"]) == 12 and open_share["uid"] == owner.uid
    assert (open_share["matter"], open_share["name"]) == (docs["alias"], "docs")
    assert (open_share["down_times"], open_share["view_times"]) == (0, 0)
    private = new_share(owner, note, private=True)
    assert (private["name"], private["type"]) == ("note.txt", "text/plain")

    # Newest first, secrets shown, offset and limit ignored.
    listed = page(owner, "/shares", params={"offset": 1, "limit": 1})
    assert listed["total"] == 2
    assert [s["alias"] for s in listed["list"]] == [private["alias"], open_share["alias"]]
    assert listed["list"][0]["secret"] == private["secret"]
    assert before + HOUR - 5 < expiry(open_share) < time.time() + HOUR + 5

    # Protecting gives a secret once; nothing takes it away; the path alias is not read.
    assert owner.call("PATCH", f"/shares/{open_share['alias']}",
                      json={"id": open_share["id"], "private": True}).json() == {"code": 0, "msg": "ok"}
    secret = own_share(owner, open_share)["secret"]
    assert len(secret) == 5
    for body in ({"private": True}, {"private": False}, {"private": True, "expire_sec": 1,
                                                        "matter": note["alias"]}):
        owner.ok("PATCH", "/shares/any", json={"id": open_share["id"], **body})
    kept = own_share(owner, open_share)
    assert (kept["secret"], kept["matter"], kept["expire_at"]) == (
        secret, docs["alias"], open_share["expire_at"])
    owner.ok("PATCH", f"/shares/{private['alias']}", json={"id": private["id"], "private": False})
    assert own_share(owner, private)["secret"] == private["secret"]
    owner.refused("PATCH", "/shares/any", 400, "share not found", json={"id": 999999})

    owner.ok("DELETE", f"/shares/{open_share['alias']}")
    site.client().refused("GET", f"/shares/{open_share['alias']}", 400, "share not found")
    owner.refused("DELETE", f"/shares/{open_share['alias']}", 400, "share not exist")
    assert page(owner, "/shares")["total"] == 1


def expiry(share):
    from datetime import datetime
    return datetime.fromisoformat(share["expire_at"].replace("Z", "+00:00")).timestamp()


def own_share(owner, share):
    return next(s for s in page(owner, "/shares")["list"] if s["id"] == share["id"])


def test_owner_routes_act_on_the_callers_shares_only(site, owner, sid):
    docs = new_folder(owner, sid, "docs")
    share = new_share(owner, docs)
    member = site.new_member()
    callers = {
        "anonymous": (site.client(), 401),
        "expired token": (type(owner)(site.url, site.expired_token(owner)), 401),
        "member": (member, 400),
        "administrator": (site.admin, 400),
    }
    rows = share_rows(site)
    for name, (caller, status) in callers.items():
        caller.refused("POST", "/shares", status, None if status == 401 else "record not found",
                       json={"matter": docs["alias"], "private": True})
        caller.refused("PATCH", f"/shares/{share['alias']}", status,
                       None if status == 401 else "share not found",
                       json={"id": share["id"], "private": True})
        caller.refused("DELETE", f"/shares/{share['alias']}", status,
                       None if status == 401 else "share not exist")
        if status == 401:
            caller.refused("GET", "/shares", 401)
        else:
            assert page(caller, "/shares") == {"list": [], "total": 0}, name
    assert share_rows(site) == rows


BAD_INPUT = [
    ("POST", "/shares", {"data": ""}, "request body is empty"),
    ("POST", "/shares", {"json": []}, "request body must be a JSON object"),
    ("POST", "/shares", {"json": {"matter": 5}}, "matter must be a string"),
    ("POST", "/shares", {"json": {"private": "yes"}}, "private must be true or false"),
    ("POST", "/shares", {"json": {"expire_sec": "60"}}, "expire_sec must be an integer"),
    ("POST", "/shares", {"json": {"expire_sec": -1}}, "expire_sec must not be negative"),
    ("POST", "/shares", {"json": {"expire_sec": 2 ** 63}}, "expire_sec is out of range"),
    ("POST", "/shares", {"json": {"matter": "{docs}", "expire_sec": 10 ** 10}},
     "expire_sec is out of range"),
    ("POST", "/shares", {"json": {"matter": ""}}, "record not found"),
    ("POST", "/shares", {"json": {"matter": "NoSuchMatter"}}, "record not found"),
    ("PATCH", "/shares/{share}", {"json": {"id": "1", "private": True}}, "id must be an integer"),
    ("PATCH", "/shares/{share}", {"json": {"id": -1}}, "id must not be negative"),
    ("PATCH", "/shares/{share}", {"data": ""}, "request body is empty"),
    ("POST", "/shares/{share}/token", {"data": ""}, "request body is empty"),
    ("POST", "/shares/{share}/token", {"json": {"secret": 12345}}, "secret must be a string"),
    ("GET", "/shares", {"params": {"limit": -1}}, "limit must not be negative"),
    ("GET", "/shares", {"params": {"offset": "x"}}, "offset must be an integer"),
    ("GET", "/shares/{share}/matters", {"params": {"limit": -1}}, "limit must not be negative"),
    ("GET", "/shares/{share}/matters", {"params": {"offset": "1.5"}}, "offset must be an integer"),
    ("GET", "/shares/{share}/matters", {"params": {"after": "1.5"}}, "after must be an integer"),
    ("GET", "/shares/{share}/matters", {"params": {"after": 1 << 40}},
     "after is not a matter of this storage"),
    ("GET", "/shares/{share}/matters?dir=%FF", {}, "dir is not valid UTF-8"),
]


@pytest.mark.parametrize("method, path, kwargs, msg", BAD_INPUT)
def test_bad_input_changes_nothing(site, owner, sid, method, path, kwargs, msg):
    docs = new_folder(owner, sid, "docs")
    share = new_share(owner, docs)
    if "json" in kwargs and isinstance(kwargs["json"], dict):
        kwargs = {"json": {k: v.format(docs=docs["alias"]) if isinstance(v, str) else v
                           for k, v in kwargs["json"].items()}}
    rows = share_rows(site)
    owner.refused(method, path.format(share=share["alias"]), 400, msg, **kwargs)
    assert share_rows(site) == rows
