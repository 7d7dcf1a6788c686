#!/usr/bin/env python3
"""The steps of bench/run that speak JSON or SQLite, which bash does not.

  site.py prepare URL WORKDIR S3_ENV_FILE FILES
      Installs the fresh server at URL on SQLite (moku.db in WORKDIR), signs
      the administrator in, registers the S3 test peer's bucket as a storage
      and creates FILES files in it, marked uploaded so that they are listed.
      Prints "SID TOKEN".
  site.py confirm DATABASE
      Until SIGTERM, marks the files created since its last look as uploaded,
      twenty times a second: a user may hold only so many unconfirmed files,
      and the creation scenario makes thousands.

Standard library only; the server is reached on loopback.
"""
import json
import os
import signal
import sqlite3
import sys
import time
import urllib.error
import urllib.request

EMAIL = "bench@moku.test"
PASSWORD = "bench-password"
STORAGE = "bench"
CONFIRM_EVERY = 0.05  # s; at 5,000 creations a second, 250 stay unconfirmed at most


def die(message):
    sys.exit(f"site.py: {message}")


def answer(url, method, path, body=None, token=None):
    """(status, envelope or None, raw body) of one API call; the installation
    steps carry MOKU_SETUP_CODE."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    if path.startswith("/system/"):
        headers["X-Setup-Code"] = os.environ.get("MOKU_SETUP_CODE", "")
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"{url}/api{path}", data=data, method=method,
                                     headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            status, text = reply.status, reply.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    try:
        envelope = json.loads(text)
    except ValueError:
        envelope = None
    return status, envelope if isinstance(envelope, dict) else None, text


def call(url, method, path, body=None, token=None):
    """The data of a successful answer (the whole body for the list form)."""
    status, envelope, text = answer(url, method, path, body, token)
    if status != 200 or envelope is None or envelope.get("code") != 0:
        die(f"{method} {path}: {status} {text[:300]!r}")
    return envelope if "list" in envelope else envelope.get("data")


def read_env(path):
    with open(path) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def prepare(url, workdir, s3_env_file, files):
    s3 = read_env(s3_env_file)
    call(url, "PUT", "/system/database", {"driver": "sqlite3", "dsn": "moku.db"})
    call(url, "PUT", "/system/account", {"email": EMAIL, "password": PASSWORD})
    token = call(url, "POST", "/tokens", {"email": EMAIL, "password": PASSWORD})
    call(url, "POST", "/storages", {
        "mode": 1, "name": STORAGE, "bucket": s3["S3_BUCKET"], "provider": "S3",
        "endpoint": s3["S3_ENDPOINT"], "region": s3["S3_REGION"],
        "access_key": s3["S3_ACCESS_KEY"], "secret_key": s3["S3_SECRET_KEY"], "path_style": 1,
    }, token)
    listed = call(url, "GET", "/storages?limit=100", token=token)
    sid = next((s["id"] for s in listed["list"] if s["name"] == STORAGE), None)
    if sid is None:
        die(f"storage {STORAGE!r} not listed after its creation")
    for i in range(1, files + 1):
        call(url, "POST", "/matters",
             {"sid": sid, "name": f"f{i:02}.txt", "size": 1, "type": "text/plain"}, token)
    # Confirmed the way the server confirms, minus the bucket: an upload time.
    # Copying created_at keeps the server's own time format. WAL mode and the
    # server's busy timeout let this write go in beside the running server.
    with sqlite3.connect(f"{workdir}/moku.db", timeout=5) as db:
        marked = db.execute("UPDATE moku_matter SET uploaded_at = created_at "
                            "WHERE sid = ? AND uploaded_at IS NULL", (sid,)).rowcount
    if marked != files:
        die(f"{marked} files marked uploaded, {files} expected")
    print(sid, token)


def confirm(database):
    confirmed = retries = 0

    def report(*_):
        print(f"site.py confirm: {confirmed} files confirmed, {retries} times the database "
              "stayed locked past the timeout", file=sys.stderr)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    db = sqlite3.connect(database, timeout=5, isolation_level=None)
    # Its own commits need no flush to disk; the server's connections keep theirs.
    db.execute("PRAGMA synchronous=NORMAL")
    seen = 0
    while True:
        time.sleep(CONFIRM_EVERY)
        # fetchall() ends the statement, so no read transaction is left open
        # to turn the next write into an instant "database is locked".
        last = db.execute("SELECT COALESCE(MAX(id), 0) FROM moku_matter").fetchall()[0][0]
        if last <= seen:
            continue
        try:
            confirmed += db.execute("UPDATE moku_matter SET uploaded_at = created_at "
                                    "WHERE id > ? AND id <= ? AND uploaded_at IS NULL",
                                    (seen, last)).rowcount
        except sqlite3.OperationalError:  # the server's writers kept the lock: next time
            retries += 1
            continue
        seen = last


def main(argv):
    if len(argv) == 6 and argv[1] == "prepare":
        prepare(argv[2], argv[3], argv[4], int(argv[5]))
    elif len(argv) == 3 and argv[1] == "confirm":
        confirm(argv[2])
    else:
        die(__doc__)


if __name__ == "__main__":
    main(sys.argv)
