"""The command line: version, help, errors and configuration discovery."""
import re
import subprocess

from conftest import MOKU_BIN

VERSION = "release: 3.0, repo: 3.0, commit: 3.0"


def run(cwd, *args, env=None):
    return subprocess.run([MOKU_BIN, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=30, env=env)


def test_version_is_exact_without_line_break(tmp_path):
    result = run(tmp_path, "version")
    assert result.returncode == 0
    assert result.stdout == VERSION


def test_version_reports_the_config_file_first(tmp_path):
    (tmp_path / "config.yml").write_text("port: 8000\n")
    result = run(tmp_path, "version")
    assert result.returncode == 0
    assert result.stdout == f"Using config file: {tmp_path / 'config.yml'}\n{VERSION}"


def test_explicit_config_path_and_silent_failures(tmp_path):
    (tmp_path / "other.json").write_text('{"port": 1}')
    assert run(tmp_path, "--config", "other.json", "version").stdout == \
        f"Using config file: other.json\n{VERSION}"
    # Missing, unparsable and unsupported files are all silent.
    (tmp_path / "bad.yml").write_text("port: [1,\n")
    (tmp_path / "x.ini").write_text("port=1\n")
    for path in ("missing.yml", "bad.yml", "x.ini"):
        result = run(tmp_path, "version", "--config", path)
        assert (result.returncode, result.stdout) == (0, VERSION), path


def test_root_help_exits_zero_without_reading_config(tmp_path):
    (tmp_path / "config.yml").write_text("port: 8000\n")
    result = run(tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith("Moku is a cloud disk server\n")
    assert "Using config file" not in result.stdout
    for command, text in [("server", "A cloud disk base on the cloud service."),
                          ("version", "print the version"), ("clean", "crontab"),
                          ("sweep", "crontab: list the bucket objects and stale uploads no "
                                    "file holds")]:
        assert re.search(rf"^\s+{command}\s+{re.escape(text)}$", result.stdout, re.M)
    server_help = run(tmp_path, "server", "--help")
    assert server_help.returncode == 0
    assert "--port" in server_help.stdout and "server port" in server_help.stdout
    assert "--debug" in server_help.stdout and "debug mode" in server_help.stdout
    sweep_help = run(tmp_path, "sweep", "--help")
    assert sweep_help.returncode == 0
    assert re.search(r"^\s+--delete\s+delete those objects and abort those uploads$",
                     sweep_help.stdout, re.M)


def test_the_completion_script_names_every_command_and_flag(tmp_path):
    result = run(tmp_path, "completion", "bash")
    assert result.returncode == 0
    words = re.fullmatch(r'complete -W "([^"]*)" moku\n', result.stdout).group(1).split()
    assert sorted(words) == sorted(["server", "version", "clean", "sweep", "help", "completion",
                                    "--config", "--port", "--debug", "--delete", "--help"])


def test_command_line_errors_exit_one(tmp_path):
    for args in (["serve"], ["server", "--port", "abc"], ["version", "--nope"],
                 ["sweep", "--remove"]):
        result = run(tmp_path, *args)
        assert result.returncode == 1, args
        assert result.stderr.strip(), args  # the parser's own report
        lines = result.stdout.splitlines()
        assert lines and lines[-1].startswith("system error "), args
