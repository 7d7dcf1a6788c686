"""Fixtures that run the real moku binary in a scratch directory."""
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
