"""The HTTP worker pool is sized by the CPUs the server may use (its affinity
mask), or by http.workers; debug mode logs the sizing at start."""
import contextlib
import os
import re

import pytest

from conftest import free_port

SIZING = re.compile(r"\[http workers (\d+), at most (\d+); usable CPUs (\d+)\]")


@contextlib.contextmanager
def pinned(cpus):
    """Runs the block (and the processes it starts) on `cpus` only, as taskset does."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def sizing(run_moku, cpus, env=None, config=None, cwd=None):
    """(workers, at most, usable CPUs) that a debug server started on `cpus` logs."""
    if config is not None:
        (cwd / "config.yml").write_text(config)
    port = free_port()
    with pinned(cpus):
        moku = run_moku("server", "--debug", "--port", str(port), env=env, cwd=cwd)
    moku.wait_listening(port)
    assert moku.stop() == 0
    found = SIZING.findall(moku.stderr)
    assert len(found) == 1, moku.stderr
    return tuple(int(n) for n in found[0]), moku.stderr


def some_cpus(count):
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < count:
        pytest.skip(f"needs {count} CPUs, has {len(mine)}")
    return set(mine[:count])


@pytest.mark.parametrize("cpus, setting, expected", [
    (1, None, (4, 64, 1)),      # four workers per CPU
    (3, None, (12, 64, 3)),
    (3, "0", (12, 64, 3)),      # 0: sized from the CPUs
    (1, "5", (5, 64, 1)),       # a positive number wins
    (3, "100", (100, 100, 3)),  # and lifts the cap on threads with it
])
def test_the_pool_follows_the_cpus_or_the_setting(run_moku, tmp_path, cpus, setting, expected):
    env = {"HTTP.WORKERS": setting} if setting is not None else None
    found, _ = sizing(run_moku, some_cpus(cpus), env=env, cwd=tmp_path)
    assert found == expected


def test_the_setting_is_read_from_the_configuration_file(run_moku, tmp_path):
    found, _ = sizing(run_moku, some_cpus(1), config="http:\n  workers: 6\n", cwd=tmp_path)
    assert found == (6, 64, 1)


@pytest.mark.parametrize("value", ["many", "-3", "2000"])
def test_a_bad_setting_is_logged_and_the_pool_sized_from_the_cpus(run_moku, tmp_path, value):
    found, log = sizing(run_moku, some_cpus(1), env={"HTTP.WORKERS": value}, cwd=tmp_path)
    assert found == (4, 64, 1)
    assert f'http.workers ignored: "{value}" is not a number of workers from 0 to 1024' in log
