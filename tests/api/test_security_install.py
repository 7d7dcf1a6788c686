"""An uninstalled server is installed only by whoever holds its installation
code, and a database named in the wizard cannot hold the installation."""
import re
import socket
import threading
import time

import pytest

from conftest import ADMIN_EMAIL, ADMIN_PASSWORD, Client, free_port, wait_for

CODE_REFUSED = ("installation code is missing or wrong: send the code the server printed at "
                "start (X-Setup-Code header or code query parameter)")
INSTALLED = "datebase config already installed"
DATABASE = {"driver": "sqlite3", "dsn": "moku.db"}
ADMIN = {"email": ADMIN_EMAIL, "password": ADMIN_PASSWORD}


def uninstalled(run_moku, env=None):
    port = free_port()
    moku = run_moku("server", "--port", str(port), env=env)
    moku.wait_listening(port)
    return moku, port, Client(f"http://127.0.0.1:{port}")


def printed_code(moku, port):
    """The code from the two lines the server prints, checked against each other."""
    lines = wait_for(lambda: re.search(r"^installation code: (\S+)\nopen (\S+)$", moku.stdout, re.M))
    assert lines, moku.stdout
    code, link = lines.groups()
    assert link == f"http://localhost:{port}/install?code={code}"
    return code


def test_the_printed_code_installs_and_nothing_else_does(run_moku, tmp_path):
    moku, port, anonymous = uninstalled(run_moku, env={"MOKU_SETUP_CODE": ""})
    code = printed_code(moku, port)
    assert len(code) >= 20
    for path, body in (("/system/database", DATABASE), ("/system/account", ADMIN)):
        for headers in ({"X-Setup-Code": ""}, {"X-Setup-Code": code[:-1]},
                        {"X-Setup-Code": code + "x"}, {"X-Setup-Code": code.lower()}):
            anonymous.refused("PUT", path, 403, CODE_REFUSED, headers=headers, json=body)
    assert not (tmp_path / "config.yml").exists() and not (tmp_path / "moku.db").exists()

    # The wizard's address carries the code as a query parameter.
    anonymous.ok("PUT", f"/system/database?code={code}", headers={"X-Setup-Code": ""},
                 json=DATABASE)
    anonymous.ok("PUT", "/system/account", headers={"X-Setup-Code": code}, json=ADMIN)
    # Installed: the step's own refusal, whatever the code.
    for headers in ({"X-Setup-Code": ""}, {"X-Setup-Code": code}):
        anonymous.refused("PUT", "/system/database", 400, INSTALLED, headers=headers,
                          json=DATABASE)


def test_a_code_from_the_settings_is_used_and_not_printed(run_moku):
    moku, port, anonymous = uninstalled(run_moku, env={"MOKU_SETUP_CODE": "operator-chosen"})
    anonymous.refused("PUT", "/system/database", 403, CODE_REFUSED,
                      headers={"X-Setup-Code": "test-setup-code"}, json=DATABASE)
    anonymous.ok("PUT", "/system/database", headers={"X-Setup-Code": "operator-chosen"},
                 json=DATABASE)
    assert "installation code" not in moku.stdout and "operator-chosen" not in moku.stdout


@pytest.fixture
def silent_database():
    """A port that takes connections and never says a word, as a frozen or
    hostile database server would: the port number."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


@pytest.mark.parametrize("driver, dsn", [
    ("postgres", "host=127.0.0.1 port={port} dbname=moku user=moku"),
    ("mysql", "moku:secret@tcp(127.0.0.1:{port})/moku"),
])
def test_a_silent_database_gives_the_installation_back(run_moku, silent_database, driver, dsn):
    _, _, anonymous = uninstalled(run_moku)
    answers = {}

    def install_silent():
        answers["silent"] = anonymous.call(
            "PUT", "/system/database", timeout=40,
            json={"driver": driver, "dsn": dsn.format(port=silent_database)})

    attempt = threading.Thread(target=install_silent)
    attempt.start()
    # The other step waits for the lock, then goes ahead once the attempt gave up.
    time.sleep(0.5)
    anonymous.ok("PUT", "/system/database", json=DATABASE, timeout=40)
    attempt.join(timeout=45)
    answer = answers["silent"]
    assert answer.status_code == 500, answer.text
    anonymous.ok("PUT", "/system/account", json=ADMIN)
