"""Installation through the API, and the site settings it leads to."""
import os
import stat

import pytest
import requests
import yaml

from conftest import ADMIN_EMAIL, ADMIN_PASSWORD, Client, Site, free_port, smtp_peer

PROVIDERS = {"COS", "KODO", "MINIO", "NOS", "OBS", "OSS", "S3", "US3", "USS"}
INSTALLED = "datebase config already installed"


# Blank: the process makes its own, which the installation saves.
NO_SECRETS = {"SECRET.SESSION": "", "SECRET.SHARE": ""}


def fresh(run_moku, tmp_path, *args):
    port = free_port()
    moku = run_moku(*args, "server", "--port", str(port), env=NO_SECRETS)
    moku.wait_listening(port)
    url = f"http://127.0.0.1:{port}"
    return Site(moku, url, tmp_path, "sqlite3", "moku.db"), Client(url)


def test_installation_steps_then_refusal(run_moku, tmp_path):
    site, anonymous = fresh(run_moku, tmp_path)
    anonymous.refused("GET", "/system/providers", 520, "system is not initialized")
    database = {"driver": "sqlite3", "dsn": "moku.db"}
    # The database step may run again until the administrator exists.
    for _ in range(2):
        anonymous.ok("PUT", "/system/database", json=database)
    config_file = tmp_path / "config.yml"
    assert stat.S_IMODE(config_file.stat().st_mode) == 0o600
    config = yaml.safe_load(config_file.read_text())
    assert config["database"] == database
    assert config["debug"] is False and config["port"] == int(site.url.rsplit(":", 1)[1])
    assert len(config["secret"]["session"]) == 128 and len(config["secret"]["share"]) == 128
    assert not list(tmp_path.glob("config.yml.*"))  # no temporary file left behind

    anonymous.refused("PUT", "/system/account", 400, "password is required",
                      json={"email": ADMIN_EMAIL})
    anonymous.ok("PUT", "/system/account", json={"email": ADMIN_EMAIL, "password": ADMIN_PASSWORD,
                                                 "username": "ignored", "roles": "member"})
    for path, body in [("/system/database", database),
                       ("/system/account", {"email": "x@moku.test", "password": "p"})]:
        anonymous.refused("PUT", path, 400, INSTALLED, json=body)

    admin = site.sign_in(ADMIN_EMAIL, ADMIN_PASSWORD)
    assert set(admin.ok("GET", "/system/providers")) == PROVIDERS
    assert admin.ok("GET", "/user")["username"] == "admin"
    with site.db() as db:
        stored, roles, status, ticket = db.execute(
            "SELECT password, roles, status, ticket FROM moku_user WHERE email = ?",
            (ADMIN_EMAIL,)).fetchone()
    assert stored.startswith("$argon2id$") and (roles, status, len(ticket)) == ("admin", 1, 6)

    # A restart reads the file: installed, and the administrator's session holds.
    assert site.moku.stop() == 0
    port = free_port()
    again = run_moku("server", "--port", str(port), env=NO_SECRETS)
    again.wait_listening(port)
    admin.url = f"http://127.0.0.1:{port}"
    assert set(admin.ok("GET", "/system/providers")) == PROVIDERS
    Client(admin.url).refused("PUT", "/system/database", 400, INSTALLED, json=database)


def test_administrator_needs_the_database_step_of_this_process(run_moku, tmp_path):
    _, anonymous = fresh(run_moku, tmp_path)
    anonymous.refused("PUT", "/system/account", 500, "database not initialized",
                      json={"email": ADMIN_EMAIL, "password": ADMIN_PASSWORD})


@pytest.mark.parametrize("body, kwargs, msg", [
    ("", {}, "request body is empty"),
    ("{", {}, "request body is not valid JSON (at byte 2)"),
    ('["sqlite3"]', {}, "request body must be a JSON object"),
    ('{"driver": 3}', {}, "driver must be a string"),
    ("driver=sqlite3&dsn=%FF", {"headers": {"Content-Type": "application/x-www-form-urlencoded"}},
     "dsn is not valid UTF-8"),
])
def test_bad_database_bodies_change_nothing(run_moku, tmp_path, body, kwargs, msg):
    _, anonymous = fresh(run_moku, tmp_path)
    anonymous.refused("PUT", "/system/database", 400, msg, data=body, **kwargs)
    assert not (tmp_path / "config.yml").exists() and not (tmp_path / "moku.db").exists()


def test_database_step_by_form_and_its_failures(run_moku, tmp_path):
    _, anonymous = fresh(run_moku, tmp_path, "--config", str(tmp_path / "moku-config"))
    form = {"driver": "sqlite3", "dsn": "moku.db"}
    msg = anonymous.refused("PUT", "/system/database", 500, data=form)
    assert msg == f"config type could not be determined for {tmp_path / 'moku-config'}"
    bad = {"driver": "postgres", "dsn": "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2"}
    assert anonymous.refused("PUT", "/system/database", 500, json=bad)


def test_installation_fills_the_site_address_from_the_administrators_origin(site):
    site_option = site.client().ok("GET", "/system/options/core.site")
    assert site_option["url"] == site.url
    assert site_option["invite_required"] is True


def test_options_read_and_write(site):
    member = site.new_member()
    member.refused("GET", "/system/options/core.email", 403)
    member.refused("PUT", "/system/options/core.site", 403, json={"name": "x"})
    assert site.admin.ok("GET", "/system/options/core.email")["address"]
    site.admin.refused("GET", "/system/options/nothing", 400, "record not found")

    site.admin.ok("PUT", "/system/options/anything", json={"colour": "blue", "n": [1, 2]})
    assert member.ok("GET", "/system/options/anything") == {"colour": "blue", "n": [1, 2]}
    site.admin.refused("PUT", "/system/options/anything", 400, "request body must be a JSON object",
                       data="[1]")

    # The mail option boots the mailer first: an unreachable server of
    # enabled mail stores nothing.
    before = site.admin.ok("GET", "/system/options/core.email")
    unreachable = {"address": f"127.0.0.1:{free_port()}", "username": "u", "password": "p",
                   "sender": "Moku", "enabled": True}
    assert site.admin.refused("PUT", "/system/options/core.email", 500, json=unreachable)
    assert site.admin.ok("GET", "/system/options/core.email") == before


def test_template_variables(site):
    envs = site.admin.ok("GET", "/system/matter-path-envs")
    names = [env["name"] for env in envs]
    assert "$UID" in names and "$RAW_NAME" in names
    assert all(set(env) == {"name", "intro", "example"} for env in envs)


def test_install_on_every_engine(site_on):
    site = site_on
    config = yaml.safe_load((site.workdir / "config.yml").read_text())
    assert config["database"] == {"driver": site.driver, "dsn": site.dsn}
    assert set(site.admin.ok("GET", "/system/providers")) == PROVIDERS
