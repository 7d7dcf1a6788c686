"""The API document: valid Swagger 2.0, the operations as published, and every
route the server registers."""
import json
import pathlib
import re
import subprocess

import requests

from conftest import free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]
VALIDATOR = ROOT / "tests" / "swagger"

ADMIN = [{"OAuth2Application": ["admin"]}]
# method, path, summary, group, security (None: none)
PUBLISHED = [
    ("post", "/matters", "创建文件", "Matters", [{"OAuth2Application": ["matter", "admin"]}]),
    ("post", "/tokens", "登录/密码重置", "Tokens", None),
    ("delete", "/tokens", "退出登录", "Tokens", None),
    ("get", "/user", "当前登录用户信息", "Users", None),
    ("post", "/user/keys", "创建秘钥", "UserKeys", None),
    ("get", "/user/keys/{name}", "查询秘钥", "UserKeys", None),
    ("delete", "/user/keys/{name}", "删除秘钥", "UserKeys", None),
    ("patch", "/user/keys/{name}/secret", "重置秘钥", "UserKeys", None),
    ("put", "/user/password", "修改登录用户密码", "Users", None),
    ("put", "/user/profile", "修改个人信息", "Users", None),
    ("get", "/users", "用户列表", "Users", ADMIN),
    ("post", "/users", "用户注册", "Users", None),
    ("patch", "/users/{email}", "更新一项用户信息", "Users", None),
    ("get", "/users/{username}", "用户查询", "Users", None),
    ("delete", "/users/{username}", "删除某一个用户", "Users", ADMIN),
    ("put", "/users/{username}/password", "重置某一个用户的密码", "Users", ADMIN),
    ("put", "/users/{username}/status", "修改某一个用户的状态", "Users", ADMIN),
    ("put", "/users/{username}/storage", "修改某一个用户的存储空间", "Users", ADMIN),
]


def served_document(run_moku, *args):
    port = free_port()
    moku = run_moku("server", "--port", str(port), *args)
    moku.wait_listening(port)
    doc = requests.get(f"http://127.0.0.1:{port}/swagger/doc.json", timeout=10)
    assert doc.status_code == 200
    return moku, doc


def test_the_served_document_is_valid_swagger(run_moku, tmp_path):
    assert (VALIDATOR / "node_modules").is_dir(), "run scripts/bootstrap (npm ci in tests/swagger)"
    _, doc = served_document(run_moku)
    path = tmp_path / "doc.json"
    path.write_bytes(doc.content)
    checked = subprocess.run(["node", str(VALIDATOR / "validate.mjs"), str(path)],
                             capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stderr


def test_published_operations_and_security(run_moku):
    _, doc = served_document(run_moku)
    paths = doc.json()["paths"]
    for method, path, summary, group, security in PUBLISHED:
        operation = paths[path][method]
        assert (operation["summary"], operation["tags"]) == (summary, [group]), (method, path)
        assert operation.get("security") == security, (method, path)
        for status in ["200", "400", "500"]:
            assert status in operation["responses"], (method, path, status)
    schemes = doc.json()["securityDefinitions"]["OAuth2Application"]
    assert schemes == {"type": "oauth2", "flow": "application", "tokenUrl": "/api/tokens",
                       "scopes": {"admin": " Grants read and write access to administrative information",
                                  "matter": " Grants matter access and write"}}


def test_every_registered_api_route_is_documented(run_moku):
    """The debug route log lists what the router holds; the document must match it."""
    moku, doc = served_document(run_moku, "--debug")
    registered = set()
    for method, path in re.findall(r"endpoint (\w+) (/api/\S*) ", moku.stderr):
        registered.add((method.lower(), re.sub(r":(\w+)", r"{\1}", path[len("/api"):])))
    assert len(registered) > 50, moku.stderr
    documented = {(method, path) for path, item in doc.json()["paths"].items() for method in item}
    assert sorted(registered - documented) == [], "routes missing from the document"
    assert sorted(documented - registered) == [], "documented routes the server does not have"
