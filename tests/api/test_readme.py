"""The README's API walk-through runs as it stands against a fresh server."""
import re
import subprocess

from conftest import ROOT, SETUP_CODE, free_port, s3_peer


def walkthrough():
    text = (ROOT / "README.md").read_text()
    block = re.search(r"<!-- walkthrough -->\n```sh\n(.*?)```\n<!-- /walkthrough -->", text, re.S)
    assert block, "README.md has no walk-through block"
    return block.group(1)


def test_the_walkthrough_runs(run_moku, tmp_path):
    s3_peer()  # the walk-through registers the S3 test peer's bucket
    server_dir = tmp_path / "server"
    server_dir.mkdir()
    port = free_port()
    moku = run_moku("server", "--port", str(port), cwd=server_dir)
    moku.wait_listening(port)
    # Run from a scratch copy of the checkout's root: only the peer settings are read there.
    shell_dir = tmp_path / "checkout"
    shell_dir.mkdir()
    (shell_dir / ".services").symlink_to(ROOT / ".services")
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", walkthrough()], cwd=shell_dir,
                          env={"PATH": "/usr/bin:/bin", "MOKU": f"http://127.0.0.1:{port}",
                               "MOKU_SETUP_CODE": SETUP_CODE},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert out.count("hello, moku\n") == 2, out  # downloaded by the owner and by the visitor
    assert "\nhello.txt\n" in out  # listed once confirmed
    assert '"code":0' in out and '"code":4' not in out and '"code":5' not in out, out
    assert moku.stop() == 0
