"""Start-up of an installed system boots mail from its stored core.email option."""
import json
import os
import sqlite3

import pytest

from conftest import ROOT, free_port

CONFIG = "installed: true\ndatabase:\n  driver: sqlite3\n  dsn: moku.db\n"


def smtp_peer():
    """The SMTP test peer's settings, or None when it is not running."""
    path = ROOT / ".services" / "smtp" / "env"
    if not path.exists():
        if os.environ.get("MOKU_REQUIRE_ENGINES") == "1":
            pytest.fail("the SMTP test peer is not running (scripts/services start)")
        return None
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


def start_installed(run_moku, tmp_path):
    port = free_port()
    moku = run_moku("server", "--port", str(port))
    moku.wait_listening(port)
    return moku


def store_email_option(tmp_path, opts):
    """Rewrites the core.email record the first start created; None removes it."""
    with sqlite3.connect(tmp_path / "moku.db") as db:
        if opts is None:
            db.execute("DELETE FROM moku_option WHERE name = 'core.email'")
        else:
            db.execute("UPDATE moku_option SET opts = ? WHERE name = 'core.email'",
                       (json.dumps(opts),))


def email_option(tmp_path):
    with sqlite3.connect(tmp_path / "moku.db") as db:
        rows = db.execute("SELECT opts FROM moku_option WHERE name = 'core.email' "
                          "AND deleted IS NULL").fetchall()
    return [json.loads(row[0]) for row in rows]


def boot_lines(moku):
    return [line for line in moku.stderr.splitlines() if "core.email" in line]


@pytest.fixture
def installed(run_moku, tmp_path):
    (tmp_path / "config.yml").write_text(CONFIG)
    first = start_installed(run_moku, tmp_path)
    assert first.stop() == 0
    return tmp_path


def test_a_missing_email_option_is_created_empty_without_a_log_line(run_moku, installed):
    store_email_option(installed, None)
    moku = start_installed(run_moku, installed)
    assert boot_lines(moku) == []
    assert email_option(installed) == [{}]
    assert moku.stop() == 0


def test_an_empty_email_option_skips_the_boot(run_moku, installed):
    store_email_option(installed, {})
    moku = start_installed(run_moku, installed)
    lines = boot_lines(moku)
    assert len(lines) == 1 and lines[0].endswith(" WARN: skip boot for the component core.email")
    assert moku.stop() == 0


def test_an_unreachable_mail_server_is_logged_and_the_server_serves(run_moku, installed):
    # Enabled: mail that is off never dials its server.
    store_email_option(installed, {"address": "127.0.0.1:1", "username": "", "password": "x",
                                   "sender": "Moku", "enabled": True})
    moku = start_installed(run_moku, installed)
    lines = boot_lines(moku)
    assert len(lines) == 1 and " ERR: opt-core.email boot failed: " in lines[0], moku.stderr
    assert "\n\n" not in moku.stderr  # the message's own line break ends that one line
    assert moku.stop() == 0


def test_a_reachable_mail_server_boots_silently(run_moku, installed):
    peer = smtp_peer()
    if peer is None:
        pytest.skip("the SMTP test peer is not running")
    store_email_option(installed, {"address": f"{peer['SMTP_HOST']}:{peer['SMTP_OPEN_PORT']}",
                                   "username": "", "password": "", "sender": "Moku",
                                   "enabled": True})
    moku = start_installed(run_moku, installed)
    assert boot_lines(moku) == []
    assert moku.stop() == 0


def test_an_uninstalled_system_loads_no_option(run_moku, tmp_path):
    port = free_port()
    moku = run_moku("server", "--port", str(port))
    moku.wait_listening(port)
    assert boot_lines(moku) == []
    assert not (tmp_path / "moku.db").exists()
    assert moku.stop() == 0
