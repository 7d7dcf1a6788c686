"""The S3 test peer answers the multipart calls the way S3 does, to requests botocore signs.

botocore is the reference signer and parser: an element the peer names differently from S3
comes back missing from botocore's answer, and a refusal comes back as botocore's ClientError
with S3's status and code.
"""
import datetime
import os
import pathlib
import urllib.parse
import uuid

import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials
import botocore.exceptions
import botocore.session
import pytest
import requests

from conftest import s3_peer

MIB = 1024 * 1024
SMALLEST_PART = 5 * MIB


@pytest.fixture
def peer():
    return s3_peer()


@pytest.fixture
def s3(peer):
    config = botocore.config.Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                    retries={"max_attempts": 0})
    return botocore.session.get_session().create_client(
        "s3", endpoint_url=peer["S3_ENDPOINT"], region_name=peer["S3_REGION"],
        aws_access_key_id=peer["S3_ACCESS_KEY"], aws_secret_access_key=peer["S3_SECRET_KEY"],
        config=config)


@pytest.fixture
def bucket(peer):
    return peer["S3_BUCKET"]


@pytest.fixture
def prefix():
    """A key prefix of this test alone: the bucket is shared with every other suite."""
    return f"peer-test/{uuid.uuid4().hex}/"


def refusal(call, **kwargs):
    """(HTTP status, S3 error code) of a call that must fail."""
    with pytest.raises(botocore.exceptions.ClientError) as caught:
        call(**kwargs)
    answer = caught.value.response
    return answer["ResponseMetadata"]["HTTPStatusCode"], answer["Error"]["Code"]


def part_bytes(number, size):
    return bytes([number]) * size


def start_upload(s3, bucket, key, sizes, content_type="application/x-peer-test"):
    """An upload of the key with parts 1..len(sizes) of those sizes: (upload id, [(n, etag)])."""
    upload_id = s3.create_multipart_upload(Bucket=bucket, Key=key, ContentType=content_type,
                                           ACL="private")["UploadId"]
    parts = []
    for number, size in enumerate(sizes, start=1):
        etag = s3.upload_part(Bucket=bucket, Key=key, UploadId=upload_id, PartNumber=number,
                              Body=part_bytes(number, size))["ETag"]
        parts.append((number, etag))
    return upload_id, parts


def completion(parts):
    return {"Parts": [{"PartNumber": n, "ETag": etag} for n, etag in parts]}


def list_parts(s3, bucket, key, upload_id, **paging):
    return s3.list_parts(Bucket=bucket, Key=key, UploadId=upload_id, **paging)


def age_upload(peer, bucket, upload_id, initiated):
    """Makes the upload look initiated at `initiated` (a timestamp): the peer reads an upload's
    initiation time from the modification time of the key file it keeps for it."""
    key_file = pathlib.Path(peer["S3_DATA"]) / bucket / "._S3rver_uploads" / upload_id / "key"
    os.utime(key_file, (initiated, initiated))


def test_an_upload_lists_its_parts_page_by_page_and_completes_into_the_joined_object(
        s3, bucket, prefix):
    key = prefix + "joined.bin"
    sizes = [SMALLEST_PART, SMALLEST_PART, 1]
    upload_id, parts = start_upload(s3, bucket, key, sizes)

    listed = list_parts(s3, bucket, key, upload_id)
    assert (listed["Bucket"], listed["Key"], listed["UploadId"]) == (bucket, key, upload_id)
    assert (listed["PartNumberMarker"], listed["NextPartNumberMarker"]) == (0, 3)
    assert (listed["MaxParts"], listed["IsTruncated"]) == (1000, False)
    assert [(p["PartNumber"], p["ETag"], p["Size"]) for p in listed["Parts"]] == \
        [(n, etag, size) for (n, etag), size in zip(parts, sizes)]
    assert all(p["ETag"].startswith('"') and p["ETag"].endswith('"') for p in listed["Parts"])
    assert all(isinstance(p["LastModified"], datetime.datetime) for p in listed["Parts"])

    first = list_parts(s3, bucket, key, upload_id, MaxParts=2)
    assert [p["PartNumber"] for p in first["Parts"]] == [1, 2]
    assert (first["MaxParts"], first["IsTruncated"], first["NextPartNumberMarker"]) == (2, True, 2)
    rest = list_parts(s3, bucket, key, upload_id, PartNumberMarker=first["NextPartNumberMarker"],
                      MaxParts=2)
    assert [p["PartNumber"] for p in rest["Parts"]] == [3]
    assert (rest["PartNumberMarker"], rest["IsTruncated"]) == (2, False)
    beyond = list_parts(s3, bucket, key, upload_id, PartNumberMarker=3)
    assert beyond.get("Parts", []) == [] and beyond["IsTruncated"] is False

    done = s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id,
                                        MultipartUpload=completion(parts))
    assert (done["Bucket"], done["Key"]) == (bucket, key)
    stored = s3.get_object(Bucket=bucket, Key=key)
    assert stored["Body"].read() == b"".join(part_bytes(n, size) for n, size in
                                             enumerate(sizes, start=1))
    assert stored["ContentType"] == "application/x-peer-test"
    assert refusal(list_parts, s3=s3, bucket=bucket, key=key, upload_id=upload_id) == \
        (404, "NoSuchUpload")


def test_uploads_are_listed_under_their_prefix_by_key_then_initiation(s3, peer, bucket, prefix):
    def create(key):
        return s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]

    now = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
    later = create(prefix + "b/one")
    earlier = create(prefix + "b/one")
    age_upload(peer, bucket, earlier, now - 7200)
    age_upload(peer, bucket, later, now - 3600)
    first = create(prefix + "a/two")
    create(prefix + "c-outside/three")
    expected = [(prefix + "a/two", first), (prefix + "b/one", earlier), (prefix + "b/one", later)]

    listed = s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix + "a")["Uploads"] + \
        s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix + "b/")["Uploads"]
    assert [(u["Key"], u["UploadId"]) for u in listed] == expected
    assert [u["Initiated"].timestamp() for u in listed[1:]] == [now - 7200, now - 3600]

    whole = s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix)
    assert (whole["Bucket"], whole["MaxUploads"], whole["IsTruncated"]) == (bucket, 1000, False)
    assert len(whole["Uploads"]) == 4

    paged, markers = [], {}
    for _ in range(len(expected) + 1):
        page = s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix, MaxUploads=2, **markers)
        paged += [(u["Key"], u["UploadId"]) for u in page["Uploads"]]
        assert page["MaxUploads"] == 2
        if not page["IsTruncated"]:
            break
        markers = {"KeyMarker": page["NextKeyMarker"],
                   "UploadIdMarker": page["NextUploadIdMarker"]}
    assert paged[:3] == expected and len(paged) == 4 and not page["IsTruncated"]

    after_key = s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix, KeyMarker=prefix + "b/one")
    assert [u["Key"] for u in after_key["Uploads"]] == [prefix + "c-outside/three"]
    assert after_key["KeyMarker"] == prefix + "b/one"


def test_an_upload_made_to_look_older_than_a_day_says_so(s3, peer, bucket, prefix):
    upload_id = s3.create_multipart_upload(Bucket=bucket, Key=prefix + "stale")["UploadId"]
    fresh = s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix)["Uploads"][0]["Initiated"]
    two_days_ago = int(fresh.timestamp()) - 2 * 86400
    age_upload(peer, bucket, upload_id, two_days_ago)
    [upload] = s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix)["Uploads"]
    assert upload["Initiated"].timestamp() == two_days_ago


@pytest.mark.parametrize("case, sizes, listed, expected", [
    ("parts out of order", [SMALLEST_PART, 1], lambda p: [p[1], p[0]], (400, "InvalidPartOrder")),
    ("a part repeated", [SMALLEST_PART, 1], lambda p: [p[0], p[0], p[1]],
     (400, "InvalidPartOrder")),
    ("a part never uploaded", [SMALLEST_PART, 1], lambda p: p + [(3, p[1][1])],
     (400, "InvalidPart")),
    ("a part under another ETag", [SMALLEST_PART, 1], lambda p: [p[0], (2, p[0][1])],
     (400, "InvalidPart")),
    ("a part before the last under 5 MiB", [SMALLEST_PART - 1, 1], lambda p: p,
     (400, "EntityTooSmall")),
])
def test_a_completion_s3_would_refuse_is_refused_and_leaves_the_upload(
        s3, bucket, prefix, case, sizes, listed, expected):
    key = prefix + "refused.bin"
    upload_id, parts = start_upload(s3, bucket, key, sizes)
    assert refusal(s3.complete_multipart_upload, Bucket=bucket, Key=key, UploadId=upload_id,
                   MultipartUpload=completion(listed(parts))) == expected, case
    assert [p["PartNumber"] for p in list_parts(s3, bucket, key, upload_id)["Parts"]] == \
        [n for n, _ in parts]
    assert refusal(s3.head_object, Bucket=bucket, Key=key)[0] == 404


def test_only_the_parts_before_the_last_must_reach_5_mib(s3, bucket, prefix):
    key = prefix + "small-last.bin"
    upload_id, parts = start_upload(s3, bucket, key, [SMALLEST_PART, 1])
    s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id,
                                 MultipartUpload=completion(parts[:1]))
    assert s3.head_object(Bucket=bucket, Key=key)["ContentLength"] == SMALLEST_PART


def test_a_single_small_part_completes(s3, bucket, prefix):
    key = prefix + "one-part.bin"
    upload_id, parts = start_upload(s3, bucket, key, [3])
    s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id,
                                 MultipartUpload=completion(parts))
    assert s3.get_object(Bucket=bucket, Key=key)["Body"].read() == part_bytes(1, 3)


@pytest.mark.parametrize("call", ["list_parts", "upload_part", "complete_multipart_upload",
                                  "abort_multipart_upload", "another key"])
def test_an_upload_the_peer_does_not_know_is_no_such_upload(s3, bucket, prefix, call):
    key = prefix + "unknown.bin"
    upload_id = uuid.uuid4().hex
    if call == "another key":  # an upload exists, but of another key
        upload_id = s3.create_multipart_upload(Bucket=bucket, Key=prefix + "other")["UploadId"]
        call = "list_parts"
    arguments = {
        "list_parts": {},
        "upload_part": {"PartNumber": 1, "Body": b"x"},
        "complete_multipart_upload": {"MultipartUpload": completion([(1, '"0"')])},
        "abort_multipart_upload": {},
    }[call]
    assert refusal(getattr(s3, call), Bucket=bucket, Key=key, UploadId=upload_id,
                   **arguments) == (404, "NoSuchUpload")
    assert refusal(s3.head_object, Bucket=bucket, Key=key)[0] == 404


def test_an_aborted_upload_is_gone(s3, bucket, prefix):
    key = prefix + "aborted.bin"
    upload_id, _ = start_upload(s3, bucket, key, [1])
    answer = s3.abort_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id)
    assert answer["ResponseMetadata"]["HTTPStatusCode"] == 204
    assert refusal(list_parts, s3=s3, bucket=bucket, key=key, upload_id=upload_id) == \
        (404, "NoSuchUpload")
    assert s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix).get("Uploads", []) == []
    assert refusal(s3.abort_multipart_upload, Bucket=bucket, Key=key, UploadId=upload_id) == \
        (404, "NoSuchUpload")


def test_a_part_sent_to_a_presigned_address_is_listed(s3, bucket, prefix):
    """The way a browser sends a part: a plain PUT to an address signed in its query."""
    key = prefix + "presigned.bin"
    upload_id = s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    url = s3.generate_presigned_url("upload_part", Params={
        "Bucket": bucket, "Key": key, "UploadId": upload_id, "PartNumber": 1}, ExpiresIn=3600)
    assert requests.put(url, data=b"part one", timeout=30).status_code == 200
    [part] = list_parts(s3, bucket, key, upload_id)["Parts"]
    assert (part["PartNumber"], part["Size"]) == (1, len(b"part one"))


def raw_request(peer, method, path, query, body=b"", signed=True):
    """One request to the peer, signed by botocore's SigV4 signer unless `signed` is false."""
    url = f"{peer['S3_ENDPOINT']}{urllib.parse.quote(path, safe='/~')}?{query}"
    request = botocore.awsrequest.AWSRequest(method=method, url=url, data=body)
    if signed:
        credentials = botocore.credentials.Credentials(peer["S3_ACCESS_KEY"],
                                                       peer["S3_SECRET_KEY"])
        botocore.auth.S3SigV4Auth(credentials, "s3", peer["S3_REGION"]).add_auth(request)
    prepared = request.prepare()
    return requests.request(method, prepared.url, headers=dict(prepared.headers), data=body,
                            timeout=30)


def error_code(answer):
    return answer.text.split("<Code>")[1].split("</Code>")[0] if "<Code>" in answer.text else ""


@pytest.mark.parametrize("method, on_key, query", [
    ("GET", True, "uploadId={id}"),
    ("DELETE", True, "uploadId={id}"),
    ("PUT", True, "partNumber=2&uploadId={id}"),
    ("POST", True, "uploadId={id}"),
    ("POST", True, "uploads"),
    ("GET", False, "uploads"),
])
def test_unsigned_multipart_calls_are_refused_and_change_nothing(s3, peer, bucket, prefix,
                                                                method, on_key, query):
    key = prefix + "guarded.bin"
    upload_id, parts = start_upload(s3, bucket, key, [1])
    path = f"/{bucket}/{key}" if on_key else f"/{bucket}"
    body = b"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>" \
           b"<ETag>" + parts[0][1].encode() + b"</ETag></Part></CompleteMultipartUpload>" \
        if method == "POST" else b"x" if method == "PUT" else b""
    answer = raw_request(peer, method, path, query.format(id=upload_id), body, signed=False)
    assert (answer.status_code, error_code(answer)) == (403, "AccessDenied")
    assert [p["PartNumber"] for p in list_parts(s3, bucket, key, upload_id)["Parts"]] == [1]
    assert len(s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix)["Uploads"]) == 1
    assert refusal(s3.head_object, Bucket=bucket, Key=key)[0] == 404


def test_a_wrongly_signed_list_of_parts_is_refused(s3, peer, bucket, prefix):
    key = prefix + "forged.bin"
    upload_id, _ = start_upload(s3, bucket, key, [1])
    url = s3.generate_presigned_url("list_parts", Params={
        "Bucket": bucket, "Key": key, "UploadId": upload_id}, ExpiresIn=3600)
    assert requests.get(url, timeout=30).status_code == 200
    address, query = url.split("?", 1)
    fields = urllib.parse.parse_qsl(query, keep_blank_values=True)
    forged = [(name, "0" * 64 if name == "X-Amz-Signature" else value) for name, value in fields]
    assert forged != fields
    answer = requests.get(f"{address}?{urllib.parse.urlencode(forged)}", timeout=30)
    assert (answer.status_code, error_code(answer)) == (403, "SignatureDoesNotMatch")


@pytest.mark.parametrize("query, argument", [
    ("uploadId={id}&max-parts=many", "max-parts"),
    ("uploadId={id}&max-parts=-1", "max-parts"),
    ("uploadId={id}&part-number-marker=first", "part-number-marker"),
    ("partNumber=0&uploadId={id}", "partNumber"),
    ("partNumber=10001&uploadId={id}", "partNumber"),
])
def test_malformed_numbers_are_invalid_arguments(s3, peer, bucket, prefix, query, argument):
    key = prefix + "numbers.bin"
    upload_id, _ = start_upload(s3, bucket, key, [1])
    method = "PUT" if query.startswith("partNumber") else "GET"
    answer = raw_request(peer, method, f"/{bucket}/{key}", query.format(id=upload_id),
                         b"x" if method == "PUT" else b"")
    assert (answer.status_code, error_code(answer)) == (400, "InvalidArgument"), argument
    assert f"<ArgumentName>{argument}</ArgumentName>" in answer.text
