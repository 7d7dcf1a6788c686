#!/usr/bin/env python3
"""The steps of bench/run that speak JSON or SQL, which bash does not.

A DATABASE argument is "sqlite3:PATH" or "postgres:DSN" (a libpq connection
string, reached through the psql client).

  site.py prepare URL DATABASE S3_ENV_FILE FILES
      Installs the fresh server at URL on DATABASE through its API, signs the
      administrator in, registers the S3 test peer's bucket as a storage and
      creates FILES files in it, marked uploaded so that they are listed.
      Prints "SID TOKEN".
  site.py users URL DATABASE SID TOKEN USERS FILES TOKENS_FILE
      Creates USERS accounts (by the administrator, through the API), FILES
      uploaded files each, loaded by SQL as copies of one the server made, and
      writes each account's token to TOKENS_FILE, one a line. Prints the
      seconds the rows took to load.
  site.py fill URL DATABASE SID TOKEN FOLDER ROWS KEYWORD MATCHES
      Creates FOLDER and, by SQL, ROWS public uploaded files in it, MATCHES of
      them (spread over the folder) with KEYWORD in their names. Prints the
      seconds the rows took to load.
  site.py confirm DATABASE
      Until SIGTERM, marks the files created since its last look as uploaded,
      twenty times a second: a user may hold only so many unconfirmed files,
      and the creation scenarios make thousands.

Standard library and the psql client only; the server is reached on loopback.
"""
import concurrent.futures
import io
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

EMAIL = "bench@moku.test"
PASSWORD = "bench-password"
STORAGE = "bench"
CONFIRM_EVERY = 0.05  # s; at 5,000 creations a second, 250 stay unconfirmed at most
LOAD_BATCH = 50_000  # rows per transaction of a bulk load
# The characters of the server's random aliases and object keys.
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789"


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


def random_text(n):
    return "".join(random.choices(ALPHABET, k=n))


class SqliteDatabase:
    """The installed site's SQLite file. WAL mode and the server's busy
    timeout let these writes go in beside the running server."""

    driver = "sqlite3"

    def __init__(self, path):
        self.path = path
        self.db = sqlite3.connect(path, timeout=5, isolation_level=None)

    def rows(self, sql, params=()):
        cursor = self.db.execute(sql, params)
        names = [d[0] for d in cursor.description]
        return names, cursor.fetchall()

    def execute(self, sql, params=()):
        return self.db.execute(sql, params).rowcount

    def insert(self, table, columns, rows):
        """Plain INSERTs, LOAD_BATCH rows a transaction."""
        sql = f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})"
        batch = []
        for row in rows:
            batch.append(row)
            if len(batch) == LOAD_BATCH:
                self._insert(sql, batch)
                batch = []
        if batch:
            self._insert(sql, batch)

    def _insert(self, sql, batch):
        self.db.execute("BEGIN")
        self.db.executemany(sql, batch)
        self.db.execute("COMMIT")


class PostgresDatabase:
    """A PostgreSQL database reached through psql: COPY for bulk loads (it
    fires the table's insert triggers as INSERT does)."""

    driver = "postgres"

    def __init__(self, dsn):
        self.dsn = dsn

    def _psql(self, *args, stdin=None):
        done = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.dsn, *args],
                              input=stdin, capture_output=True, text=True)
        if done.returncode != 0:
            die(f"psql: {done.stderr.strip()[:500]}")
        return done.stdout

    def rows(self, sql, params=()):
        text = self._psql("-A", "-F", "\t", "-P", "null=\\N", "-P", "footer=off",
                          "-c", self._bind(sql, params))
        lines = text.splitlines()
        return lines[0].split("\t"), [tuple(None if v == "\\N" else v for v in line.split("\t"))
                                       for line in lines[1:]]

    def execute(self, sql, params=()):
        self._psql("-c", self._bind(sql, params))

    def insert(self, table, columns, rows):
        """One COPY per LOAD_BATCH rows, each its own transaction."""
        batch = io.StringIO()
        count = 0
        for row in rows:
            batch.write("\t".join(self._copy_text(v) for v in row) + "\n")
            count += 1
            if count % LOAD_BATCH == 0:
                self._copy(table, columns, batch.getvalue())
                batch = io.StringIO()
        if batch.tell():
            self._copy(table, columns, batch.getvalue())

    def _copy(self, table, columns, text):
        self._psql("-c", f"COPY {table} ({', '.join(columns)}) FROM STDIN", stdin=text)

    @staticmethod
    def _copy_text(value):
        if value is None:
            return "\\N"
        return str(value).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")

    @staticmethod
    def _bind(sql, params):
        """psql takes no parameters: the few integers and texts of these
        queries are written into the statement, texts quoted."""
        parts = sql.split("?")
        if len(parts) != len(params) + 1:
            die(f"{len(params)} parameters for {sql!r}")
        out = parts[0]
        for value, rest in zip(params, parts[1:]):
            text = str(value) if isinstance(value, int) else "'" + str(value).replace("'", "''") + "'"
            out += text + rest
        return out


def open_database(spec):
    driver, _, target = spec.partition(":")
    if driver == "sqlite3":
        return SqliteDatabase(target)
    if driver == "postgres":
        return PostgresDatabase(target)
    die(f"unknown database {spec!r} (sqlite3:PATH or postgres:DSN)")


def mark_uploaded(db, where, params):
    """Confirmed the way the server confirms, minus the bucket: an upload
    time. Copying created_at keeps the server's own time format."""
    db.execute(f"UPDATE moku_matter SET uploaded_at = created_at WHERE uploaded_at IS NULL AND {where}",
               params)


def matter_row(db, alias):
    """(columns, row) of the matter the server stored under alias, id left out."""
    names, rows = db.rows("SELECT * FROM moku_matter WHERE alias = ?", (alias,))
    if len(rows) != 1:
        die(f"{len(rows)} rows of alias {alias}")
    keep = [i for i, n in enumerate(names) if n != "id"]
    return [names[i] for i in keep], [rows[0][i] for i in keep]


def copies(columns, template, count, change):
    """count copies of the template row, each with a fresh alias and object
    key (the template's "DATE/RANDOM16.EXT" with a new random part) and the
    columns change(i) gives."""
    at = {name: i for i, name in enumerate(columns)}
    folder, _, key = template[at["object"]].rpartition("/")
    extension = key[key.index("."):] if "." in key else ""
    for i in range(count):
        row = list(template)
        row[at["alias"]] = random_text(16)
        row[at["object"]] = f"{folder}/{random_text(16)}{extension}"
        row[at["uploaded_at"]] = row[at["created_at"]]
        for name, value in change(i).items():
            row[at[name]] = value
        yield row


def prepare(url, spec, s3_env_file, files):
    s3 = read_env(s3_env_file)
    driver, _, dsn = spec.partition(":")
    call(url, "PUT", "/system/database", {"driver": driver, "dsn": dsn})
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
    db = open_database(spec)
    mark_uploaded(db, "sid = ?", (sid,))
    _, marked = db.rows("SELECT COUNT(*) FROM moku_matter WHERE sid = ? AND uploaded_at IS NOT NULL",
                        (sid,))
    if int(marked[0][0]) != files:
        die(f"{marked[0][0]} files marked uploaded, {files} expected")
    print(sid, token)


def new_file(url, sid, token, name, folder=""):
    return call(url, "POST", "/matters",
                {"sid": sid, "name": name, "dir": folder, "size": 1, "type": "text/plain"}, token)


def users(url, spec, sid, token, count, files, tokens_file):
    """Accounts made by the administrator (so neither throttled nor mailed);
    each hashes its password, hence the threads."""
    def create(i):
        user = call(url, "POST", "/users", {"email": f"u{i:04}@moku.test", "password": PASSWORD},
                    token)
        issued = call(url, "POST", f"/users/token/{user['username']}", token=token)
        return user["id"], issued

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        accounts = list(pool.map(create, range(1, count + 1)))
    db = open_database(spec)
    template = new_file(url, sid, token, "template.txt")
    columns, row = matter_row(db, template["alias"])
    start = time.monotonic()
    db.insert("moku_matter", columns,
              (r for uid, _ in accounts
               for r in copies(columns, row, files,
                               lambda i, uid=uid: {"uid": uid, "name": f"f{i + 1:02}.txt"})))
    loaded = time.monotonic() - start
    with open(tokens_file, "w") as f:
        f.writelines(f"{issued}\n" for _, issued in accounts)
    print(f"{loaded:.1f}")


def fill(url, spec, sid, token, folder, rows, keyword, matches):
    call(url, "POST", "/matters", {"sid": sid, "name": folder, "is_dir": True}, token)
    db = open_database(spec)
    template = new_file(url, sid, token, "template.txt", folder)
    columns, row = matter_row(db, template["alias"])
    db.execute("DELETE FROM moku_matter WHERE alias = ?", (template["alias"],))
    every = max(rows // max(matches, 1), 1)

    def named(i):
        match = i % every == every // 2 and i // every < matches
        return {"name": f"{keyword}-{i:07}.txt" if match else f"f{i:07}.txt", "is_public": 1}

    start = time.monotonic()
    db.insert("moku_matter", columns, copies(columns, row, rows, named))
    print(f"{time.monotonic() - start:.1f}")


def confirm(spec):
    confirmed = retries = 0

    def report(*_):
        print(f"site.py confirm: {confirmed} files confirmed, {retries} times the database "
              "stayed locked past the timeout", file=sys.stderr)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    driver, _, target = spec.partition(":")
    if driver == "postgres":
        return confirm_postgres(target)
    db = sqlite3.connect(target, timeout=5, isolation_level=None)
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


def confirm_postgres(dsn):
    """One psql session fed an UPDATE twenty times a second."""
    psql = subprocess.Popen(["psql", "-X", "-q", "-d", dsn], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, text=True)
    def stop(*_):
        psql.terminate()
        print("site.py confirm: unconfirmed files marked uploaded every "
              f"{CONFIRM_EVERY * 1000:.0f} ms", file=sys.stderr)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    while psql.poll() is None:
        time.sleep(CONFIRM_EVERY)
        psql.stdin.write("UPDATE moku_matter SET uploaded_at = created_at "
                         "WHERE uploaded_at IS NULL;\n")
        psql.stdin.flush()
    die("psql ended")


def main(argv):
    commands = {"prepare": (prepare, [str, str, str, int]),
                "users": (users, [str, str, int, str, int, int, str]),
                "fill": (fill, [str, str, int, str, str, int, str, int]),
                "confirm": (confirm, [str])}
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != len(commands[argv[1]][1]):
        die(__doc__)
    command, types = commands[argv[1]]
    command(*(kind(value) for kind, value in zip(types, argv[2:])))


if __name__ == "__main__":
    main(sys.argv)
