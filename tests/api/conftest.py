"""Fixtures that run the real moku binary in a scratch directory."""
import contextlib
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MOKU_BIN = os.environ.get("MOKU_BIN", str(ROOT / "build" / "src" / "moku"))
# Configured the way an installation leaves them, so servers start without the
# warning about per-process secrets; a test may blank them through env.
SIGNING_SECRETS = {"SECRET.SESSION": "a1" * 64, "SECRET.SHARE": "b2" * 64}
# The installation code every started server asks for (instead of printing one
# of its own); a test may blank it through env.
SETUP_CODE = "test-setup-code"
INSTALL_PATHS = ("/system/database", "/system/account")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout=10.0, interval=0.05):
    """Polls until condition() is truthy; returns its value or None at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    return None


class Moku:
    """One moku process whose output goes to files in its working directory."""

    def __init__(self, workdir, *args, env=None):
        self.workdir = pathlib.Path(workdir)
        self.stdout_path = self.workdir / f"stdout-{id(self)}.log"
        self.stderr_path = self.workdir / f"stderr-{id(self)}.log"
        full_env = {k: v for k, v in os.environ.items() if k not in ("PORT", "DEBUG", "INSTALLED")}
        full_env.update(SIGNING_SECRETS)
        full_env["MOKU_SETUP_CODE"] = SETUP_CODE
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([MOKU_BIN, *args], cwd=workdir, env=full_env,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_listening(self, port, timeout=10.0):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"moku exited early: {self.proc.returncode}\n{self.stderr}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False
        assert wait_for(ready, timeout), f"moku did not listen on {port}\n{self.stderr}"

    def wait_log(self, text, timeout=10.0):
        assert wait_for(lambda: text in self.stderr, timeout), f"no {text!r} in:\n{self.stderr}"

    def stop(self, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def run_moku(tmp_path):
    """Starts moku processes in tmp_path; kills whatever is left at the end."""
    started = []

    def start(*args, env=None, cwd=None):
        moku = Moku(cwd or tmp_path, *args, env=env)
        started.append(moku)
        return moku

    yield start
    for moku in started:
        moku.kill()


@pytest.fixture
def server(run_moku):
    """A running, uninstalled server on a free port: (process, base URL)."""
    port = free_port()
    moku = run_moku("server", "--port", str(port))
    moku.wait_listening(port)
    yield moku, f"http://127.0.0.1:{port}"
    assert moku.stop() == 0


# --- An installed site and its clients ----------------------------------------

import itertools
import uuid

import jwt
import requests

SERVICES = ROOT / ".services"
ADMIN_EMAIL = "admin@moku.test"
ADMIN_PASSWORD = "admin-password"
_emails = itertools.count(1)


def peer_env(name):
    """The settings of a test peer run by scripts/services; fails or skips when it is not running."""
    path = SERVICES / name / "env"
    if not path.exists():
        if os.environ.get("MOKU_REQUIRE_ENGINES") == "1":
            pytest.fail(f"the {name} test peer is not running (scripts/services start)")
        pytest.skip(f"the {name} test peer is not running")
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


def s3_peer():
    return peer_env("s3")


def smtp_peer():
    return peer_env("smtp")


class Client:
    """One caller of the API: anonymous, or signed in with a session token."""

    def __init__(self, url, token="", uid=0, email=""):
        self.url, self.token, self.uid, self.email = url, token, uid, email
        self.http = requests.Session()

    def call(self, method, path, **kwargs):
        headers = dict(kwargs.pop("headers", {}) or {})
        if self.token:
            headers.setdefault("X-Token", self.token)
        if path.split("?")[0] in INSTALL_PATHS:
            headers.setdefault("X-Setup-Code", SETUP_CODE)
        kwargs.setdefault("timeout", 30)
        return self.http.request(method, f"{self.url}/api{path}", headers=headers, **kwargs)

    def ok(self, method, path, **kwargs):
        """The data of a successful answer (code 0); for the list form, {"list", "total"}."""
        answer = self.call(method, path, **kwargs)
        assert answer.status_code == 200, (method, path, answer.status_code, answer.text)
        body = answer.json()
        assert body["code"] == 0 and body["msg"] == "ok", body
        return body.get("data")

    def refused(self, method, path, status, msg=None, **kwargs):
        """Checks the error form of the envelope; returns the message."""
        answer = self.call(method, path, **kwargs)
        assert answer.status_code == status, (method, path, answer.status_code, answer.text)
        body = answer.json()
        assert body["code"] == status, body
        if msg is not None:
            assert body["msg"] == msg, body
        return body["msg"]


class Site:
    """A server installed through the API, with its administrator signed in."""

    def __init__(self, moku, url, workdir, driver, dsn):
        self.moku, self.url, self.workdir = moku, url, pathlib.Path(workdir)
        self.driver, self.dsn = driver, dsn
        self.admin = None

    def client(self):
        return Client(self.url)

    def install(self):
        anonymous = self.client()
        anonymous.ok("PUT", "/system/database", json={"driver": self.driver, "dsn": self.dsn})
        anonymous.ok("PUT", "/system/account",
                     json={"email": ADMIN_EMAIL, "password": ADMIN_PASSWORD})
        self.admin = self.sign_in(ADMIN_EMAIL, ADMIN_PASSWORD)

    def sign_in(self, email, password):
        token = self.client().ok("POST", "/tokens", json={"email": email, "password": password})
        claims = jwt.decode(token, options={"verify_signature": False})
        return Client(self.url, token, int(claims["sub"]), email)

    def new_member(self, email=None, password="member-password"):
        """A member created activated by the administrator, signed in."""
        email = email or f"member{next(_emails)}-{uuid.uuid4().hex[:6]}@moku.test"
        self.admin.ok("POST", "/users", json={"email": email, "password": password,
                                             "roles": "member"})
        return self.sign_in(email, password)

    def new_storage(self, **overrides):
        """Registers the S3 test peer's bucket; returns the storage id. The MinIO provider
        signs as S3 does but leaves the bucket's CORS alone: registering with "S3" adds a
        rule to the shared test bucket each time."""
        s3 = s3_peer()
        body = {"mode": 1, "name": f"s3-{uuid.uuid4().hex[:8]}", "bucket": s3["S3_BUCKET"],
                "provider": "MINIO", "endpoint": s3["S3_ENDPOINT"], "region": s3["S3_REGION"],
                "access_key": s3["S3_ACCESS_KEY"], "secret_key": s3["S3_SECRET_KEY"],
                "path_style": 1, "status": 1}
        body.update(overrides)
        self.admin.ok("POST", "/storages", json=body)
        listed = self.admin.ok("GET", "/storages", params={"limit": 0})
        listed = self.admin.ok("GET", "/storages", params={"limit": listed["total"]})
        return next(s["id"] for s in listed["list"] if s["name"] == body["name"])

    def expired_token(self, client):
        """A session token of the client's user whose lifetime ended an hour ago."""
        now = int(time.time())
        claims = jwt.decode(client.token, options={"verify_signature": False})
        claims.update(iat=now - 7200, nbf=now - 7200, exp=now - 3600)
        return jwt.encode(claims, SIGNING_SECRETS["SECRET.SESSION"], algorithm="HS512")

    def db(self):
        """The SQLite database of a site installed on SQLite."""
        import sqlite3
        assert self.driver == "sqlite3", "db() reads SQLite sites only"
        return sqlite3.connect(self.workdir / self.dsn)


def scratch_database(engine, name):
    """(driver, dsn, drop) of a fresh database on the engine."""
    if engine == "sqlite":
        return "sqlite3", "moku.db", lambda: None
    if engine == "postgres":
        env = peer_env("postgres")
        base = ["psql", "-h", env["PG_HOST"], "-p", env["PG_PORT"], "-U", env["PG_USER"],
                "-d", env["PG_DB"], "-q", "-v", "ON_ERROR_STOP=1", "-c"]
        subprocess.run(base + [f"CREATE SCHEMA {name}"], check=True, capture_output=True)
        dsn = (f"host={env['PG_HOST']} port={env['PG_PORT']} dbname={env['PG_DB']} "
               f"user={env['PG_USER']} options='-c search_path={name}'")
        drop = lambda: subprocess.run(base + [f"DROP SCHEMA {name} CASCADE"], capture_output=True)
        return "postgres", dsn, drop
    env = peer_env("mariadb")
    base = ["mariadb", "-h", env["MYSQL_HOST"], "-P", env["MYSQL_PORT"], "-u", env["MYSQL_USER"],
            f"-p{env['MYSQL_PASSWORD']}", "-e"]
    subprocess.run(base + [f"CREATE DATABASE {name} CHARACTER SET utf8mb4"], check=True,
                   capture_output=True)
    dsn = (f"{env['MYSQL_USER']}:{env['MYSQL_PASSWORD']}@tcp({env['MYSQL_HOST']}:"
           f"{env['MYSQL_PORT']})/{name}?charset=utf8mb4&parseTime=True")
    drop = lambda: subprocess.run(base + [f"DROP DATABASE {name}"], capture_output=True)
    return "mysql", dsn, drop


def installed_site(run_moku, tmp_path, engine, env=None):
    """An installed site on the engine, its server started with the extra environment `env`."""
    driver, dsn, drop = scratch_database(engine, f"moku_test_api_{os.getpid()}_{uuid.uuid4().hex[:8]}")
    port = free_port()
    moku = run_moku("server", "--port", str(port), env=env)
    moku.wait_listening(port)
    site = Site(moku, f"http://127.0.0.1:{port}", tmp_path, driver, dsn)
    site.install()
    return site, drop


@contextlib.contextmanager
def serving_site(run_moku, tmp_path, engine, env=None):
    """installed_site for the length of a with block; then its server stops and its database goes."""
    site, drop = installed_site(run_moku, tmp_path, engine, env=env)
    try:
        yield site
    finally:
        site.moku.stop()
        drop()


@pytest.fixture
def site(run_moku, tmp_path):
    """A fresh server installed through the API on SQLite, administrator signed in."""
    with serving_site(run_moku, tmp_path, "sqlite") as site:
        yield site


@pytest.fixture(params=["sqlite", "postgres", "mariadb"])
def site_on(request, run_moku, tmp_path):
    """The same on each database engine (for the journeys that must hold on all)."""
    with serving_site(run_moku, tmp_path, request.param) as site:
        yield site


@pytest.fixture
def maildir(site):
    """Mail of the site goes to the SMTP peer's open port; returns its maildir."""
    smtp = smtp_peer()
    site.admin.ok("PUT", "/system/options/core.email", json={
        "address": f"{smtp['SMTP_HOST']}:{smtp['SMTP_OPEN_PORT']}", "username": "",
        "password": "", "sender": "Moku", "enabled": True})
    return pathlib.Path(smtp["SMTP_MAILDIR"])
