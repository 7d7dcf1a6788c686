#!/usr/bin/env python3
"""A soak: mixed traffic at moderate concurrency for a set time, watching the
server's memory, descriptors and threads.

  soak.py MOKU_BIN [--minutes M] [--clients N] [--sample S]

Starts MOKU_BIN in a scratch directory on a free loopback port, installs it on
SQLite, registers the S3 test peer's bucket (scripts/services start) and runs
N clients, each repeating one round: list a folder, create a file and PUT its
bytes to the bucket, confirm it, rename it, share it, delete it, sign in. Every
S seconds it samples the server's VmRSS, open descriptors and threads. At the
end it prints requests, errors, p50/p99 per kind of request, the samples, and
each gauge's growth per hour fitted over the samples after the first minute.

Standard library only; everything is on loopback and every loop is bounded by
the deadline.
"""
import argparse
import importlib.util
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The API calls of bench/site.py (loaded by path: "site" is also a standard module).
_spec = importlib.util.spec_from_file_location("bench_site", ROOT / "bench" / "site.py")
bench_site = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench_site)
EMAIL, PASSWORD = "soak@moku.test", "soak-password"
CODE = f"soak-{uuid.uuid4().hex}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Site:
    def __init__(self, url):
        self.url = url

    def data(self, method, path, body=None, token=None):
        status, envelope, _ = bench_site.answer(self.url, method, path, body, token)
        if status != 200 or not envelope or envelope.get("code") != 0:
            raise RuntimeError(f"{method} {path}: {status} {envelope}")
        return envelope.get("data")


def put_bytes(uploader, payload):
    headers = {k: v[0] for k, v in uploader["upHeaders"].items()}
    request = urllib.request.Request(uploader["upURL"], data=payload, method="PUT",
                                     headers=headers)
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.status


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = {}
        self.errors = {}

    def timed(self, kind, call):
        start = time.monotonic()
        try:
            result = call()
            ok = True
        except Exception as e:  # a failed request is counted, the round goes on
            result, ok = e, False
        elapsed = time.monotonic() - start
        with self.lock:
            self.latencies.setdefault(kind, []).append(elapsed)
            if not ok:
                self.errors.setdefault(kind, []).append(str(result)[:200])
        return result if ok else None


def client_round(site, token, sid, stats, n):
    name = f"soak-{n}-{uuid.uuid4().hex[:8]}.txt"
    payload = os.urandom(1024)
    stats.timed("list", lambda: site.data("GET", f"/matters?sid={sid}", token=token))
    made = stats.timed("create", lambda: site.data("POST", "/matters", {
        "sid": sid, "name": name, "size": len(payload), "type": "text/plain"}, token))
    if made is None:
        return
    alias = made["alias"]
    stats.timed("upload", lambda: put_bytes(made["uploader"], payload))
    stats.timed("done", lambda: site.data("PATCH", f"/matters/{alias}/done", token=token))
    stats.timed("rename", lambda: site.data("PATCH", f"/matters/{alias}/name",
                                            {"name": "r-" + name}, token))
    stats.timed("share", lambda: site.data("POST", "/shares", {"matter": alias}, token))
    stats.timed("delete", lambda: site.data("DELETE", f"/matters/{alias}", token=token))
    stats.timed("signin", lambda: site.data("POST", "/tokens",
                                            {"email": EMAIL, "password": PASSWORD}))


def gauges(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    rss_kib = int(fields["VmRSS"].split()[0])
    return {"rss_mb": rss_kib / 1024, "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": int(fields["Threads"])}


def growth_per_hour(samples, key, skip_seconds=60):
    points = [(t, g[key]) for t, g in samples if t >= skip_seconds]
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    slope = sum((t - mean_t) * (v - mean_v) for t, v in points) / var if var else 0.0
    return slope * 3600


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("moku")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--sample", type=float, default=10)
    args = parser.parse_args()
    args.moku = os.path.abspath(args.moku)

    s3 = bench_site.read_env(ROOT / ".services" / "s3" / "env")
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="moku-soak-"))
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("PORT", "DEBUG", "INSTALLED")}
    env["MOKU_SETUP_CODE"] = os.environ["MOKU_SETUP_CODE"] = CODE
    with open(workdir / "moku.log", "wb") as log:
        server = subprocess.Popen([args.moku, "server", "--port", str(port)], cwd=workdir,
                                  env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        site = Site(f"http://127.0.0.1:{port}")
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        site.data("PUT", "/system/database", {"driver": "sqlite3", "dsn": "moku.db"})
        site.data("PUT", "/system/account", {"email": EMAIL, "password": PASSWORD})
        token = site.data("POST", "/tokens", {"email": EMAIL, "password": PASSWORD})
        site.data("PUT", f"/users/admin/storage", {"max": 1 << 40}, token)
        site.data("POST", "/storages", {
            "mode": 1, "name": "soak", "bucket": s3["S3_BUCKET"], "provider": "MINIO",
            "endpoint": s3["S3_ENDPOINT"], "region": s3["S3_REGION"],
            "access_key": s3["S3_ACCESS_KEY"], "secret_key": s3["S3_SECRET_KEY"],
            "path_style": 1, "status": 1}, token)
        sid = next(s["id"] for s in site.data("GET", "/storages", token=token)["list"]
                   if s["name"] == "soak")

        stats = Stats()
        start = time.monotonic()
        deadline = start + args.minutes * 60
        samples = []

        def client(i):
            n = 0
            while time.monotonic() < deadline:
                client_round(site, token, sid, stats, f"{i}-{n}")
                n += 1

        workers = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for worker in workers:
            worker.start()
        while time.monotonic() < deadline:
            samples.append((time.monotonic() - start, gauges(server.pid)))
            print(f"{samples[-1][0]:7.0f} s  " +
                  "  ".join(f"{k} {v:.1f}" for k, v in samples[-1][1].items()), flush=True)
            time.sleep(min(args.sample, max(0.0, deadline - time.monotonic())))
        for worker in workers:
            worker.join(timeout=60)
        samples.append((time.monotonic() - start, gauges(server.pid)))

        total = sum(len(v) for v in stats.latencies.values())
        errors = sum(len(v) for v in stats.errors.values())
        print(f"\nrequests {total} in {args.minutes:g} min with {args.clients} clients, "
              f"errors {errors}")
        for kind, values in sorted(stats.latencies.items()):
            print(f"  {kind:7} {len(values):7} requests  p50 {percentile(values, 0.5) * 1000:7.1f} ms"
                  f"  p99 {percentile(values, 0.99) * 1000:7.1f} ms"
                  f"  errors {len(stats.errors.get(kind, []))}")
        for kind, messages in sorted(stats.errors.items()):
            print(f"  first {kind} error: {messages[0]}")
        first, last = samples[0][1], samples[-1][1]
        for key in ("rss_mb", "fds", "threads"):
            print(f"  {key:8} {first[key]:8.1f} -> {last[key]:8.1f}"
                  f"   growth {growth_per_hour(samples, key):+9.1f} per hour after the first minute")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
