"""Input whose shape or arrival could make parsing costly: deep or large JSON
bodies, deep option values, request heads at their limit in any segmentation."""
import json
import re
import socket
import time

import pytest

from conftest import ADMIN_EMAIL, ADMIN_PASSWORD

BODY_LIMIT = 8 << 20
HEAD_LIMIT = 64 << 10
STATUS = re.compile(rb"HTTP/1\.1 (\d{3}) ")


def nested(depth, inner="0"):
    return "[" * depth + inner + "]" * depth


def padded(shape):
    """A sign-in body near the body limit whose unread member has the shape."""
    head = json.dumps({"EMAIL": ADMIN_EMAIL, "password": ADMIN_PASSWORD})[:-1] + ',"pad":'
    room = BODY_LIMIT - len(head) - 1024
    filler = {
        "string": lambda: json.dumps("x" * (room - 2)),
        "numbers": lambda: "[" + ",".join(["0"] * (room // 2)) + "]",
        "objects": lambda: "[" + ",".join(['{"a":1}'] * (room // 8)) + "]",
        "shallow arrays": lambda: "[" + ",".join([nested(60)] * (room // 122)) + "]",
    }[shape]()
    return head + filler + "}"


@pytest.mark.parametrize("shape", ["string", "numbers", "objects", "shallow arrays"])
def test_large_bodies_of_any_shape_still_bind(site, shape):
    """Members the route does not read are skipped, whatever they hold."""
    answer = site.client().call("POST", "/tokens", data=padded(shape),
                                headers={"Content-Type": "application/json"})
    assert answer.status_code == 200, answer.text[:200]
    assert answer.json()["data"]


def too_deep(at):
    return f"request body is nested too deeply (at byte {at})"


# The root object is the first level: 63 arrays inside it make 64.
@pytest.mark.parametrize("body, msg", [
    ('{"email":' + nested(63) + "}", "email must be a string"),
    ('{"email":' + nested(64) + "}", too_deep(9 + 64)),
    ('{"other":{"x":' + nested(63) + "}}", too_deep(14 + 63)),
    ('{"email":"a","password":"b","x":' + nested(BODY_LIMIT // 2 - 64, ""), too_deep(32 + 64)),
    (nested(100), too_deep(64 + 1)),
    # A syntax error before the level beyond is found first.
    ('{"a":x' + nested(100), "request body is not valid JSON (at byte 6)"),
], ids=["64 levels", "65 levels", "in a member not read", "8 MiB deep", "root array",
        "syntax first"])
def test_bodies_nested_too_deeply_are_refused(site, body, msg):
    answer = site.client().call("POST", "/tokens", data=body,
                                headers={"Content-Type": "application/json"})
    assert (answer.status_code, answer.json()) == (400, {"code": 400, "msg": msg})


def test_option_values_nested_too_deeply_are_refused(site):
    deepest = {"v": json.loads(nested(63))}
    site.admin.ok("PUT", "/system/options/deep", json=deepest)
    assert site.admin.ok("GET", "/system/options/deep") == deepest
    site.admin.refused("PUT", "/system/options/deep", 400, too_deep(5 + 64),
                       data='{"v":' + nested(64) + "}")
    assert site.admin.ok("GET", "/system/options/deep") == deepest


def test_option_values_are_bounded_in_size(site):
    """An option is held as a tree, many times its text: its size is bounded."""
    largest = {"v": "x" * (65536 - len('{"v":""}'))}
    site.admin.ok("PUT", "/system/options/big",
                  data=json.dumps(largest, separators=(",", ":")),
                  headers={"Content-Type": "application/json"})
    site.admin.refused("PUT", "/system/options/big", 400,
                       "option value is too large (at most 65536 bytes)",
                       data=json.dumps({"v": [1] * 40000}),
                       headers={"Content-Type": "application/json"})
    assert site.admin.ok("GET", "/system/options/big") == largest


def test_a_deep_value_stored_earlier_is_read_in_linear_time(site):
    """Values stored before the depth rule still read back. Converting one
    copied every level below each level: 10,000 levels took 6 GB and 12 s per
    read, 20,000 four times as much."""
    site.admin.ok("PUT", "/system/options/old", json={"v": 1})
    stored = '{"v":' + nested(20000, "1.5") + "}"
    with site.db() as db:
        db.execute("UPDATE moku_option SET opts = ? WHERE name = 'old'", (stored,))
    answer = site.admin.call("GET", "/system/options/old")
    assert answer.status_code == 200
    assert answer.text.count("[") == 20000 and '"v":' + "[" * 20000 + "1.5" in answer.text


def head_of(size):
    start = "GET /api/system/options/core.site HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
    return (start + "p" * (size - len(start) - 4) + "\r\n\r\n").encode()


def status_of(port, head, piece):
    """The answer's status when the head goes out in pieces of `piece` bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for at in range(0, len(head), piece):
            sock.sendall(head[at:at + piece])
            if piece < len(head):
                time.sleep(0.002)
        answer = b""
        while not STATUS.match(answer) and len(answer) < 64:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    match = STATUS.match(answer)
    assert match, answer
    return int(match.group(1))


@pytest.mark.parametrize("size, status", [
    (HEAD_LIMIT, 200), (HEAD_LIMIT + 1, 431), (HEAD_LIMIT + 4096, 431)])
@pytest.mark.parametrize("piece", [1 << 20, 16 << 10, 3000])
def test_the_head_limit_is_exact_however_the_head_arrives(site, size, status, piece):
    port = int(site.url.rsplit(":", 1)[1])
    assert status_of(port, head_of(size), piece) == status
