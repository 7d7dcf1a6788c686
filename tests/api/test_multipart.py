"""Files sent in parts: creation starts a multipart upload on the S3 peer, the parts route hands
out part addresses in windows and tells which parts the bucket holds, completion joins the parts
once every one is there with its size and charges the quota once, and deleting an unfinished
upload drops it from the bucket."""
import os

import botocore.session
import pytest
import requests
from botocore.config import Config
from botocore.exceptions import ClientError

from conftest import s3_peer, serving_site, wait_for
from test_matters import NO_OWNERSHIP, create, folder, put_bytes

MiB = 1 << 20
PART = 5 * MiB
# The peer, like S3, refuses parts but the last under 5 MiB: the smallest settings that work.
PARTS_ENV = {"UPLOAD.MULTIPART_THRESHOLD": str(PART), "UPLOAD.PART_SIZE": str(PART)}
NOT_IN_PARTS = "the file is not an unfinished upload in parts"


@pytest.fixture
def site_in_parts(run_moku, tmp_path):
    with serving_site(run_moku, tmp_path, "sqlite", env=PARTS_ENV) as site:
        yield site


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def site_in_parts_on(request, run_moku, tmp_path):
    with serving_site(run_moku, tmp_path, request.param, env=PARTS_ENV) as site:
        yield site


def bucket():
    """A botocore client of the peer's bucket, to see what the server left there."""
    s3 = s3_peer()
    client = botocore.session.get_session().create_client(
        "s3", endpoint_url=s3["S3_ENDPOINT"], region_name=s3["S3_REGION"],
        aws_access_key_id=s3["S3_ACCESS_KEY"], aws_secret_access_key=s3["S3_SECRET_KEY"],
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
    return client, s3["S3_BUCKET"]


def upload_known(matter):
    """Whether the bucket still knows the matter's multipart upload."""
    client, name = bucket()
    try:
        client.list_parts(Bucket=name, Key=matter["object"],
                          UploadId=matter["uploader"]["uploadId"])
        return True
    except ClientError as error:
        assert error.response["Error"]["Code"] == "NoSuchUpload", error.response
        return False


def used(client):
    return client.ok("GET", "/user")["storage"]["used"]


def parts(client, matter, **query):
    return client.ok("GET", f"/matters/{matter['alias']}/parts", params=query)


def put_part(client, matter, data, number, length=None):
    """Sends part `number` of `data` (or its first `length` bytes) to a fresh part address."""
    [address] = parts(client, matter, **{"from": number, "count": 1})["parts"]
    assert address["number"] == number
    size = matter["uploader"]["partSize"]
    chunk = data[(number - 1) * size:][:size][:length]
    sent = requests.put(address["url"], data=chunk, headers=address["headers"], timeout=60)
    assert sent.status_code == 200, sent.text
    return sent


def created_in_parts(client, sid, name, data, dir=""):
    matter = create(client, sid, name, dir, size=len(data), type="application/pdf")
    uploader = matter["uploader"]
    assert uploader["upURL"] == "" and uploader["upHeaders"] == {}, uploader
    assert uploader["uploadId"], uploader
    return matter


def three_parts():
    return os.urandom(2 * PART + 1234)


def test_a_file_in_three_parts_from_creation_to_download(site_in_parts_on):
    site = site_in_parts_on
    sid = site.new_storage(signed=1)
    owner = site.new_member()
    data = three_parts()
    matter = created_in_parts(owner, sid, "big.pdf", data)
    assert {k: matter["uploader"][k] for k in ("partSize", "parts")} == {"partSize": PART,
                                                                         "parts": 3}
    window = parts(owner, matter)
    assert [p["number"] for p in window["parts"]] == [1, 2, 3]
    assert window["uploaded"] == []
    for address in window["parts"]:  # plain PUTs of each part's byte range
        n = address["number"]
        chunk = data[(n - 1) * PART:n * PART]
        assert requests.put(address["url"], data=chunk, headers=address["headers"],
                            timeout=60).status_code == 200

    alias = matter["alias"]
    assert owner.ok("PATCH", f"/matters/{alias}/done")["uploaded"]
    assert used(owner) == len(data)
    assert owner.ok("PATCH", f"/matters/{alias}/done")["uploaded"]  # joined already: the object
    assert used(owner) == len(data)
    assert not upload_known(matter)

    fetched = owner.ok("GET", f"/matters/{alias}")
    download = requests.get(fetched["url"], timeout=60)
    assert download.status_code == 200
    assert download.content == data
    assert download.headers["Content-Type"] == "application/pdf"
    owner.refused("GET", f"/matters/{alias}/parts", 400, NOT_IN_PARTS)  # an ordinary file now

    # A second file confirmed by the poll alone, after the first one's poll ran: each charged once.
    other = three_parts()
    polled = created_in_parts(owner, sid, "polled.pdf", other)
    for n in (1, 2, 3):
        put_part(owner, polled, other, n)
    assert wait_for(lambda: used(owner) == len(data) + len(other), timeout=60), used(owner)
    assert owner.ok("PATCH", f"/matters/{polled['alias']}/done")["uploaded"]
    assert used(owner) == len(data) + len(other)


def test_parts_that_do_not_add_up_are_refused_at_completion(site_in_parts_on):
    site = site_in_parts_on
    sid = site.new_storage(signed=1)
    owner = site.new_member()
    data = three_parts()
    matter = created_in_parts(owner, sid, "short.pdf", data)
    alias = matter["alias"]
    put_part(owner, matter, data, 1)
    put_part(owner, matter, data, 3)
    owner.refused("PATCH", f"/matters/{alias}/done", 500,
                  "the upload is missing parts: 2 of 3 arrived")
    put_part(owner, matter, data, 2, length=PART - 1)
    owner.refused("PATCH", f"/matters/{alias}/done", 500,
                  f"the parts do not add up to the file's size: part 2 has {PART - 1} bytes, "
                  f"not {PART}")
    assert used(owner) == 0
    assert upload_known(matter)  # left as it is
    assert parts(owner, matter)["uploaded"] == [1, 3]  # the short part is to be sent again

    put_part(owner, matter, data, 2)
    owner.ok("PATCH", f"/matters/{alias}/done")
    assert used(owner) == len(data)
    assert requests.get(owner.ok("GET", f"/matters/{alias}")["url"], timeout=60).content == data


def test_a_resumed_upload_learns_which_parts_the_bucket_holds(site_in_parts):
    site = site_in_parts
    sid = site.new_storage(signed=1)
    owner = site.new_member()
    data = os.urandom(3 * PART + 10)  # four parts
    matter = created_in_parts(owner, sid, "resumed.pdf", data)
    assert matter["uploader"]["parts"] == 4
    put_part(owner, matter, data, 1)
    put_part(owner, matter, data, 3)

    window = parts(owner, matter)  # as a browser asks after a reload
    assert [p["number"] for p in window["parts"]] == [1, 2, 3, 4]
    assert window["uploaded"] == [1, 3]
    window = parts(owner, matter, **{"from": 2, "count": 2})
    assert [p["number"] for p in window["parts"]] == [2, 3]
    assert window["uploaded"] == [3]
    window = parts(owner, matter, **{"from": 4, "count": 1000})  # clipped at the last part
    assert [p["number"] for p in window["parts"]] == [4]
    assert window["uploaded"] == []

    for n in (2, 4):
        put_part(owner, matter, data, n)
    assert parts(owner, matter)["uploaded"] == [1, 2, 3, 4]
    owner.ok("PATCH", f"/matters/{matter['alias']}/done")
    assert requests.get(owner.ok("GET", f"/matters/{matter['alias']}")["url"],
                        timeout=60).content == data


def test_deleting_an_unfinished_upload_drops_it_from_the_bucket(site_in_parts):
    site = site_in_parts
    sid = site.new_storage(signed=1)
    owner = site.new_member()
    data = three_parts()
    lone = created_in_parts(owner, sid, "lone.pdf", data)
    put_part(owner, lone, data, 1)
    docs = folder(owner, sid, "docs")
    inner = created_in_parts(owner, sid, "inner.pdf", data, dir="docs/")
    deeper = folder(owner, sid, "deep", dir="docs/")
    deepest = created_in_parts(owner, sid, "deepest.pdf", data, dir="docs/deep/")
    kept = created_in_parts(owner, sid, "kept.pdf", data)
    assert all(upload_known(m) for m in (lone, inner, deepest, kept)), deeper

    owner.ok("DELETE", f"/matters/{lone['alias']}")
    assert not upload_known(lone)
    owner.ok("DELETE", f"/matters/{docs['alias']}")
    assert not upload_known(inner)
    assert not upload_known(deepest)
    assert upload_known(kept)


def test_a_file_under_the_threshold_stays_a_single_put(site_in_parts):
    site = site_in_parts
    sid = site.new_storage(signed=1)
    owner = site.new_member()
    small = create(owner, sid, "small.bin", size=PART - 1)
    assert set(small["uploader"]) == {"upURL", "upHeaders"}
    assert small["uploader"]["upURL"].startswith("http")
    data = os.urandom(PART - 1)
    assert put_bytes(small, data).status_code == 200
    owner.ok("PATCH", f"/matters/{small['alias']}/done")
    assert used(owner) == len(data)
    owner.refused("GET", f"/matters/{small['alias']}/parts", 400, NOT_IN_PARTS)

    at_threshold = create(owner, sid, "exact.bin", size=PART)
    assert at_threshold["uploader"]["parts"] == 1
    huge = 5 * (1 << 40) + 1
    owner.refused("POST", "/matters", 500,
                  "the file is larger than 5 TiB, the most a storage object can hold",
                  json={"sid": sid, "name": "huge.bin", "size": huge})


def test_the_parts_route_refuses_what_it_cannot_answer(site_in_parts):
    site = site_in_parts
    sid = site.new_storage(signed=1)
    owner, stranger = site.new_member(), site.new_member()
    matter = created_in_parts(owner, sid, "big.pdf", three_parts())
    docs = folder(owner, sid, "docs")
    path = f"/matters/{matter['alias']}/parts"
    cases = [
        ({"from": "x"}, 400, "from must be an integer"),
        ({"from": "0"}, 400, "from must be a part number from 1 to 10000"),
        ({"from": "-1"}, 400, "from must be a part number from 1 to 10000"),
        ({"from": "10001"}, 400, "from must be a part number from 1 to 10000"),
        ({"count": "1.5"}, 400, "count must be an integer"),
        ({"count": "0"}, 400, "count must be from 1 to 1000"),
        ({"count": "1001"}, 400, "count must be from 1 to 1000"),
        ({"from": "4"}, 400, "from is past the file's last part, 3"),
    ]
    for query, status, message in cases:
        owner.refused("GET", path, status, message, params=query)
    stranger.refused("GET", path, 500, NO_OWNERSHIP)
    owner.refused("GET", f"/matters/{docs['alias']}/parts", 400, NOT_IN_PARTS)
    owner.refused("GET", "/matters/no-such-alias/parts", 500, "record not found")
    site.client().refused("GET", path, 401)
    assert [p["number"] for p in parts(owner, matter, count=1000)["parts"]] == [1, 2, 3]


@pytest.mark.parametrize("settings,logged,uploader", [
    ({"UPLOAD.MULTIPART_THRESHOLD": "abc", "UPLOAD.PART_SIZE": str(PART)},
     'upload.multipart_threshold ignored: "abc" is not a number of bytes of at least 1; '
     "the default 67108864 stays", None),
    ({"UPLOAD.MULTIPART_THRESHOLD": "0", "UPLOAD.PART_SIZE": str(PART)},
     'upload.multipart_threshold ignored: "0" is not a number of bytes of at least 1; '
     "the default 67108864 stays", None),
    ({"UPLOAD.MULTIPART_THRESHOLD": str(PART), "UPLOAD.PART_SIZE": str(PART - 1)},
     f'upload.part_size ignored: "{PART - 1}" is not a number of bytes from {PART} to '
     f"{5 << 30}; the default 8388608 stays", {"partSize": 8 * MiB, "parts": 1}),
], ids=["threshold not a number", "threshold 0", "part size under 5 MiB"])
def test_bad_upload_settings_are_logged_and_the_defaults_kept(run_moku, tmp_path, settings,
                                                             logged, uploader):
    with serving_site(run_moku, tmp_path, "sqlite", env=settings) as site:
        site.moku.wait_log(logged)
        owner = site.new_member()
        made = create(owner, site.new_storage(signed=1), "six.bin", size=6 * MiB)["uploader"]
        if uploader is None:  # the default threshold: a single PUT
            assert set(made) == {"upURL", "upHeaders"}, made
        else:
            assert {k: made[k] for k in uploader} == uploader, made
