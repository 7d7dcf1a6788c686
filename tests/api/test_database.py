"""Start-up of an installed system: the database is opened and migrated, or the failure logged."""
import re
import sqlite3

import requests

from conftest import free_port

TABLES = ["moku_option", "moku_user", "moku_user_key", "moku_user_profile", "moku_storage_quota",
          "moku_storage", "moku_matter", "moku_share", "moku_recycle"]


def test_installed_system_migrates_its_sqlite_database(run_moku, tmp_path):
    (tmp_path / "config.yml").write_text("installed: true\ndatabase:\n  driver: sqlite3\n  dsn: moku.db\n")
    port = free_port()
    moku = run_moku("server", "--port", str(port))
    moku.wait_listening(port)
    with sqlite3.connect(tmp_path / "moku.db") as db:
        names = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        assert set(TABLES) <= names
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert moku.stop() == 0


def test_unreachable_database_is_logged_and_the_server_still_serves(run_moku, tmp_path):
    (tmp_path / "config.yml").write_text(
        "installed: true\ndatabase:\n  driver: postgres\n"
        "  dsn: host=127.0.0.1 port=1 dbname=none user=none connect_timeout=2\n")
    port = free_port()
    moku = run_moku("server", "--port", str(port))
    moku.wait_listening(port, timeout=20)
    lines = moku.stderr.splitlines()
    # The failure, the API keys that cannot be read, then the listen line.
    assert len(lines) == 3, lines
    assert re.match(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*127\.0\.0\.1", lines[0])
    assert lines[1].endswith(" database not initialized")
    assert requests.get(f"http://127.0.0.1:{port}/api/nothing", timeout=5).status_code == 404
    assert moku.stop() == 0
