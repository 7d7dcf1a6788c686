"""What routes answer for path values that name nothing: integers that do not
read as one, and names no record has. Each route keeps its own status."""
import pytest

from test_matters import folder

FOLDERS_ONLY = 987654  # a storage id: folders need no storage behind it
TOO_LARGE = "99999999999999999999"
STORAGE = {"mode": 1, "name": "n", "bucket": "b", "provider": "S3", "endpoint": "e",
           "access_key": "a", "secret_key": "s"}

CASES = [
    # who, method, path ({alias}: the member's folder), body, status, message
    ("member", "PATCH", "/matters/{alias}/openness/abc", None, 500, "openness must be an integer"),
    ("member", "PATCH", "/matters/{alias}/openness/1x", None, 500, "openness must be an integer"),
    ("member", "PATCH", f"/matters/{{alias}}/openness/{TOO_LARGE}", None, 500,
     "openness is out of range"),
    ("admin", "GET", "/storages/abc", None, 500, "record not found"),
    ("admin", "GET", f"/storages/{TOO_LARGE}", None, 500, "record not found"),
    ("admin", "PUT", "/storages/abc", STORAGE, 500, "storage not found"),
    ("admin", "DELETE", "/storages/abc", None, 500, "storage not exist"),
    ("member", "GET", "/users/public/abc", None, 500, "user not exist"),
    ("member", "GET", f"/users/public/{TOO_LARGE}", None, 500, "user not exist"),
    ("admin", "PUT", "/users/public/abc", {"is_public": 1}, 400, "user not exist"),
    ("admin", "PUT", f"/users/public/{TOO_LARGE}", {"is_public": 1}, 400, "user not exist"),
    ("admin", "PUT", "/users/nobody/storage", {"max": 1}, 400, "user not exist"),
    ("admin", "PUT", "/users/nobody/status", {"status": 1}, 400, "user not exist"),
    ("admin", "PUT", "/users/nobody/password", {"password": "pw"}, 400, "user not exist"),
    ("admin", "DELETE", "/users/nobody", None, 400, "user not exist"),
    ("admin", "POST", "/users/token/nobody", None, 400, "user not exist"),
    ("member", "GET", "/users/nobody", None, 500, "user not exist"),
    ("member", "GET", "/user/keys/none", None, 400, "userKey not exist"),
    ("member", "PATCH", "/user/keys/none/secret", None, 400, "userKey not exist"),
    ("member", "DELETE", "/user/keys/none", None, 400, "userKey not exist"),
    ("member", "PATCH", "/matters/none/done", None, 400, "record not found"),
    ("member", "GET", "/matters/none", None, 500, "record not found"),
    ("member", "PUT", "/recycles/none", None, 500, "record not found"),
]


@pytest.fixture
def callers(site):
    member = site.new_member()
    alias = folder(member, FOLDERS_ONLY, "f")["alias"]
    return {"member": member, "admin": site.admin}, alias


@pytest.mark.parametrize("who, method, path, body, status, msg", CASES,
                         ids=[f"{c[1]} {c[2]}" for c in CASES])
def test_each_route_answers_its_status_and_text(callers, who, method, path, body, status, msg):
    clients, alias = callers
    kwargs = {} if body is None else {"json": body}
    clients[who].refused(method, path.format(alias=alias), status, msg, **kwargs)
