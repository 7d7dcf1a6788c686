"""A networked database that goes away or freezes: requests answer 503 within the bound
while it is out, and succeed again once it is back, without restarting moku."""
import os
import pathlib
import shlex
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import SERVICES, installed_site, peer_env, wait_for

TIMEOUT = 2  # database.timeout of the servers under test, in seconds
UNAVAILABLE = "database unavailable: "


def as_owner(user, argv):
    """Runs argv as the peer's user when we are root (the servers refuse root)."""
    if os.geteuid() == 0:
        argv = ["runuser", "-u", user, "--", *argv]
    subprocess.run(argv, check=True, capture_output=True, cwd="/", timeout=60)


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def children(pid):
    found = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        found += [int(p) for p in (task / "children").read_text().split()]
    return found


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Postgres:
    """The worktree's PostgreSQL peer, stopped and started again on its own port."""

    # What a statement in flight when the server froze answers: it is cut at the bound.
    cut = f"{UNAVAILABLE}no answer within {TIMEOUT} s"

    def __init__(self):
        self.env = peer_env("postgres")
        self.data = pathlib.Path((SERVICES / "postgres" / "datadir").read_text().strip())
        self.opts = shlex.split((self.data / "postmaster.opts").read_text())
        self.pg_ctl = str(pathlib.Path(self.opts[0]).with_name("pg_ctl"))

    def pids(self):
        """The server's processes, postmaster first; none while it is stopped."""
        try:
            postmaster = int((self.data / "postmaster.pid").read_text().split()[0])
        except OSError:
            return []
        return [postmaster, *children(postmaster)] if alive(postmaster) else []

    def stop(self):
        as_owner("postgres", [self.pg_ctl, "-D", str(self.data), "stop", "-m", "fast", "-w"])

    def start(self):
        if self.pids():
            return
        options = self.opts[1:]
        at = options.index("-D")
        del options[at:at + 2]
        as_owner("postgres", [self.pg_ctl, "-D", str(self.data), "-l",
                              str(self.data.parent / "server.log"), "-w", "-t", "30", "start",
                              "-o", shlex.join(options)])
        (SERVICES / "postgres" / "pid").write_text(f"{self.pids()[0]}\n")


class Mariadb:
    """The worktree's MariaDB peer, restarted with the command line it was started with."""

    cut = f"{UNAVAILABLE}Lost connection to server during query"

    def __init__(self):
        self.env = peer_env("mariadb")
        self.pid_file = SERVICES / "mariadb" / "pid"
        self.argv = (pathlib.Path("/proc") / self.pid_file.read_text().strip() / "cmdline"
                     ).read_bytes().decode().split("\0")[:-1]

    def pids(self):
        return [int(self.pid_file.read_text())]

    def stop(self):
        pid = self.pids()[0]
        os.kill(pid, signal.SIGTERM)
        assert wait_for(lambda: not alive(pid), 30), "mariadb did not stop"

    def start(self):
        if alive(self.pids()[0]):
            return
        log = open(next(a.split("=", 1)[1] for a in self.argv if a.startswith("--log-error=")),
                   "ab")
        proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        self.pid_file.write_text(f"{proc.pid}\n")
        port = int(self.env["MYSQL_PORT"])
        assert wait_for(lambda: answers(port), 30), "mariadb did not come back"


PEERS = {"postgres": Postgres, "mariadb": Mariadb}


class Load:
    """Requests in a loop from a few threads; keeps every answer's status and message."""

    def __init__(self, client, threads=4):
        self.client, self.answers, self.hung = client, [], []
        self.running = threading.Event()
        self.running.set()
        self.threads = [threading.Thread(target=self.run) for _ in range(threads)]

    def run(self):
        while self.running.is_set():
            try:
                # Far beyond the bound: only a request that hangs reaches it.
                answer = self.client.call("GET", "/users", timeout=10 * TIMEOUT + 10)
            except Exception as error:  # noqa: BLE001 - a hang is what we look for
                self.hung.append(repr(error))
                continue
            self.answers.append((answer.status_code, answer.json().get("msg", "")))
            time.sleep(0.02)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.running.clear()
        for thread in self.threads:
            thread.join(60)

    def seen(self, predicate):
        return any(predicate(status, msg) for status, msg in list(self.answers))

    def since(self, mark):
        return self.answers[mark:]


def unavailable(status, msg):
    return status == 503 and msg.startswith(UNAVAILABLE)


def recovers(load, mark):
    """Requests succeed again after answer number `mark` (bounded wait)."""
    return wait_for(lambda: any(s == 200 for s, _ in load.since(mark)), 30)


@pytest.fixture(params=sorted(PEERS))
def outage(request, run_moku, tmp_path):
    """(site, peer): a site on the engine whose peer the test may stop and freeze; the
    peer is running again afterwards whatever happens."""
    peer = PEERS[request.param]()
    site, drop = installed_site(run_moku, tmp_path, request.param,
                                env={"DATABASE.TIMEOUT": str(TIMEOUT)})
    try:
        yield site, peer
    finally:
        for pid in peer.pids():
            if alive(pid):
                os.kill(pid, signal.SIGCONT)
        peer.start()
        site.moku.stop()
        drop()


def test_stopped_and_frozen_database(outage):
    site, peer = outage
    with Load(site.admin) as load:
        assert wait_for(lambda: load.seen(lambda s, _: s == 200), 10)

        # Stopped: requests are refused as unavailable, then succeed once it is back.
        peer.stop()
        mark = len(load.answers)
        assert wait_for(lambda: any(unavailable(*a) for a in load.since(mark)), 30), \
            load.since(mark)[-5:]
        peer.start()
        mark = len(load.answers)
        assert recovers(load, mark), (load.since(mark)[-5:], site.moku.stderr)

        # Frozen: requests answer 503 within the bound instead of hanging.
        frozen = peer.pids()
        for pid in frozen:
            os.kill(pid, signal.SIGSTOP)
        try:
            mark = len(load.answers)
            assert wait_for(lambda: (peer.cut in [m for _, m in load.since(mark)]),
                            10 * TIMEOUT + 10), load.since(mark)[-5:]
        finally:
            for pid in reversed(frozen):
                os.kill(pid, signal.SIGCONT)
        mark = len(load.answers)
        assert recovers(load, mark), (load.since(mark)[-5:], site.moku.stderr)

    assert not load.hung, load.hung[:3]
    # Every failure along the way said why, as unavailable; none was a 500.
    failures = {(s, m.split(":")[0]) for s, m in load.answers if s != 200}
    assert failures <= {(503, "database unavailable")}, failures
    log = site.moku.stderr
    assert log.count("database lost: ") == 2 and log.count("database back") == 2, log
