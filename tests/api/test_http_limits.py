"""The HTTP frame under hostile clients: endless framing lines, connection
hoarding and ambiguous message framing."""
import re
import resource
import select
import socket

import pytest
import requests

from conftest import free_port

SEND_BUDGET = 32 << 20  # far beyond what the server may buffer for one request
STATUS = re.compile(rb"HTTP/1\.1 (\d{3}) ")


def port_of(base):
    return int(base.rsplit(":", 1)[1])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def flood(port, head, filler):
    """Sends head, then filler without end while reading the answer. Returns
    (bytes received, whether the server closed) once it closes or after
    SEND_BUDGET bytes."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(head)
        sock.setblocking(False)
        sent = 0
        try:
            while sent < SEND_BUDGET:
                readable, writable, _ = select.select([sock], [sock], [], 5)
                if not readable and not writable:
                    return received, False
                if readable:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return received, True
                    received += chunk
                if writable:
                    sent += sock.send(filler)
        except (BrokenPipeError, ConnectionResetError):
            sock.settimeout(2)
            try:
                while chunk := sock.recv(65536):
                    received += chunk
            except OSError:
                pass
            return received, True
    return received, False


CHUNKED_HEAD = b"POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("head, status", [
    (CHUNKED_HEAD + b"1;", b"400"),                      # a chunk extension that never ends
    (CHUNKED_HEAD + b"1\r\nx\r\n0\r\nX-Trailer: ", b"431"),  # a trailer field that never ends
    (b"GET /api/x HTTP/1.1\r\nHost: h\r\nX-Long: ", b"431"),  # a header that never ends
], ids=["chunk-extension", "trailer", "header"])
def test_endless_framing_lines_are_refused_with_bounded_memory(server, head, status):
    moku, base = server
    before = rss_kib(moku.proc.pid)
    received, closed = flood(port_of(base), head, b"a" * 65536)
    assert received.startswith(b"HTTP/1.1 " + status + b" "), received[:200]
    assert b"Connection: close" in received
    assert closed
    # Nothing like the bytes sent stayed in memory.
    assert rss_kib(moku.proc.pid) - before < 16 * 1024


def read_answer(sock):
    """Reads one answer whose body is the plain 404 text, or until the peer closes."""
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith((b"not found", b"Unavailable")):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def raise_open_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        ceiling = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (ceiling, hard))


def test_idle_connections_make_room_and_busy_ones_do_not(run_moku):
    raise_open_file_limit(4096)  # this client holds over a thousand sockets
    port = free_port()
    moku = run_moku("server", "--port", str(port), env={"HTTP.MAX_CONNECTIONS": "50"})
    moku.wait_listening(port)
    request = b"GET /api/x HTTP/1.1\r\nHost: h\r\n\r\n"
    idle = []
    try:
        # Twenty times the bound in kept-alive connections from one address:
        # each newcomer is served, the oldest idle ones are closed for it.
        for _ in range(1000):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            idle.append(sock)
            sock.sendall(request)
            assert read_answer(sock).startswith(b"HTTP/1.1 404 ")
        assert requests.get(f"http://127.0.0.1:{port}/api/x", timeout=5).status_code == 404
        # The oldest went first; the newest is still kept alive.
        assert idle[0].recv(1) == b""
        assert idle[-50].recv(1) == b""
        idle[-1].sendall(request)
        assert read_answer(idle[-1]).startswith(b"HTTP/1.1 404 ")

        # Connections in the middle of a request are never reclaimed: with
        # every slot held by one, a newcomer is refused.
        busy = []
        for _ in range(50):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            busy.append(sock)
            sock.sendall(b"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
                         b"Expect: 100-continue\r\n\r\n")
            assert sock.recv(4096).startswith(b"HTTP/1.1 100 ")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as refused:
            assert read_answer(refused).startswith(b"HTTP/1.1 503 ")
        for sock in busy:
            sock.sendall(b"ok")
            assert read_answer(sock).startswith(b"HTTP/1.1 404 ")
        idle += busy
    finally:
        for sock in idle:
            sock.close()
    assert moku.stop() == 0


SECOND = b"GET /api/second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"


def with_body(headers, body):
    return b"POST /api/x HTTP/1.1\r\nHost: h\r\n" + headers + b"\r\n" + body


@pytest.mark.parametrize("request_bytes, statuses", [
    (with_body(b"Transfer-Encoding: identity\r\n", SECOND), [b"400"]),
    (with_body(b"Transfer-Encoding: gzip\r\n", SECOND), [b"400"]),
    (with_body(b"Transfer-Encoding: chunked, identity\r\n", SECOND), [b"400"]),
    (with_body(b"Transfer-Encoding: xchunked\r\n", SECOND), [b"400"]),
    (with_body(b"Transfer-Encoding: identity\r\nContent-Length: %d\r\n" % len(SECOND), SECOND),
     [b"400"]),
    (with_body(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n" + SECOND),
     [b"400"]),
    (with_body(b"Content-Length: 5\r\nTransfer-Encoding: CHUNKED\r\n", b"0\r\n\r\n" + SECOND),
     [b"400"]),
    (b"GET /api/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + SECOND, [b"400"]),
    # The final coding is chunked: the framing is clear, both requests are answered.
    (with_body(b"Transfer-Encoding: gzip, Chunked\r\n", b"0\r\n\r\n" + SECOND), [b"404", b"404"]),
], ids=["identity", "gzip", "chunked-identity", "xchunked", "identity-and-length",
        "chunked-and-length", "length-and-chunked", "two-hosts", "gzip-chunked"])
def test_ambiguous_framing_gets_one_400_and_a_close(server, request_bytes, statuses):
    _, base = server
    received = b""
    with socket.create_connection(("127.0.0.1", port_of(base)), timeout=5) as sock:
        sock.sendall(request_bytes)
        while chunk := sock.recv(65536):  # the server closes after its last answer
            received += chunk
    assert STATUS.findall(received) == statuses, received
