"""The HTTP server frame: listening, precedence of the port, limits and orderly stop."""
import re
import socket
import time

import requests

from conftest import free_port, wait_for

LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def test_unknown_api_paths_answer_plain_404(server):
    moku, base = server
    for method, path in [("GET", "/api/nothing"), ("POST", "/apiary"), ("PUT", "/api/")]:
        answer = requests.request(method, base + path, timeout=5)
        assert answer.status_code == 404, path
        assert answer.text == "404 page not found"
        assert answer.headers["Content-Type"] == "text/plain"
    # One access-log line per request on standard output.
    assert wait_for(lambda: moku.stdout.count(" 404 ") >= 3, 5)
    assert '"/api/nothing"' in moku.stdout


def test_port_precedence_flag_env_file_default(run_moku, tmp_path):
    file_port, env_port, flag_port = free_port(), free_port(), free_port()
    (tmp_path / "config.yml").write_text(f"port: {file_port}\n")

    for args, env, expected in [
        ((), {}, file_port),
        ((), {"PORT": str(env_port)}, env_port),
        (("--port", str(flag_port)), {"PORT": str(env_port)}, flag_port),
    ]:
        moku = run_moku("server", *args, env=env)
        moku.wait_listening(expected)
        moku.wait_log(f"[rest server listen at :{expected}]")
        assert f"Using config file: {tmp_path / 'config.yml'}" in moku.stdout
        assert moku.stop() == 0

    (tmp_path / "config.yml").unlink()
    moku = run_moku("server")
    moku.wait_log("[rest server listen at :8222]")
    moku.kill()
    # An unparsable PORT reads as 0: the system picks a free port.
    moku = run_moku("server", env={"PORT": "not-a-port"})
    moku.wait_log("[rest server listen at :0]")
    time.sleep(0.3)
    assert moku.proc.poll() is None
    assert moku.stop() == 0


def test_second_server_on_a_port_exits_one(server, run_moku, tmp_path):
    _, base = server
    port = base.rsplit(":", 1)[1]
    second = run_moku("server", "--port", port)
    assert second.proc.wait(timeout=10) == 1
    assert re.search(LOG_PREFIX + re.escape(f"listen tcp :{port}: bind: address already in use"),
                     second.stderr)


def test_sigterm_when_idle_exits_zero(run_moku):
    port = free_port()
    moku = run_moku("server", "--port", str(port))
    moku.wait_listening(port)
    idle = socket.create_connection(("127.0.0.1", port))  # an idle keep-alive peer does not block
    assert moku.stop(timeout=5) == 0
    idle.close()
    lines = moku.stderr.splitlines()
    assert re.fullmatch(LOG_PREFIX + r"\[rest server listen at :\d+\]", lines[0])
    assert re.fullmatch(LOG_PREFIX + r"Shutdown Server \.\.\.", lines[-2])
    assert re.fullmatch(LOG_PREFIX + r"\[http server exited\.\]", lines[-1])


def test_missing_signing_secrets_give_one_warning_once_installed(run_moku, tmp_path):
    """An uninstalled system saves the secrets it makes at its installation; an installed one
    without them warns that its tokens end with the process."""
    no_secrets = {"SECRET.SESSION": "", "SECRET.SHARE": ""}
    for installed in (False, True):
        if installed:
            (tmp_path / "config.yml").write_text(
                "installed: true\ndatabase:\n  driver: sqlite3\n  dsn: moku.db\n")
        port = free_port()
        moku = run_moku("server", "--port", str(port), env=no_secrets)
        moku.wait_listening(port)
        assert moku.stop() == 0
        warnings = [line for line in moku.stderr.splitlines() if " WARN: " in line]
        assert len(warnings) == int(installed), moku.stderr
    assert "secret.session, secret.share" in warnings[0]


def test_sigterm_with_a_request_held_open_exits_one(run_moku):
    port = free_port()
    moku = run_moku("server", "--port", str(port))
    moku.wait_listening(port)
    # A request whose body never finishes stays in flight past the 5-second limit.
    client = socket.create_connection(("127.0.0.1", port))
    client.sendall(b"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab")
    time.sleep(0.2)
    started = time.monotonic()
    assert moku.stop(timeout=15) == 1
    assert 4.5 < time.monotonic() - started < 10
    assert re.search(LOG_PREFIX + re.escape("[http server shutdown err:]context deadline exceeded"),
                     moku.stderr)
    assert "[http server exited.]" not in moku.stderr
    client.close()


def test_oversized_header_and_body_are_refused(server):
    _, base = server
    answer = requests.get(base + "/api/x", headers={"X-Big": "a" * (128 * 1024)}, timeout=5)
    assert answer.status_code == 431
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
        client.sendall(b"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000000\r\n\r\n")
        head = client.recv(4096).decode()
    assert head.startswith("HTTP/1.1 413 ")


def test_half_a_header_is_dropped_while_others_are_served(server):
    _, base = server
    port = int(base.rsplit(":", 1)[1])
    slow = socket.create_connection(("127.0.0.1", port))
    slow.sendall(b"GET /api/x HTTP/1.1\r\nHost: h\r\nX-Half: ")
    started = time.monotonic()
    with requests.Session() as session:
        for _ in range(3):
            assert session.get(base + "/api/other", timeout=5).status_code == 404
    slow.settimeout(15)
    assert slow.recv(4096) == b""  # closed without an answer
    assert 4 < time.monotonic() - started < 12
    slow.close()
