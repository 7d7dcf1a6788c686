"""The browser application and the API documentation, served by the real binary."""
import gzip
import re

import pytest
import requests


def get(base, path, **kwargs):
    kwargs.setdefault("timeout", 10)
    kwargs.setdefault("allow_redirects", False)
    return requests.get(base + path, **kwargs)


def raw(answer):
    """The body as it came over the wire, not decoded."""
    return answer.raw.read(decode_content=False)


@pytest.fixture
def app(server):
    """Base URL and the page's first script and style sheet."""
    _, base = server
    page = get(base, "/").text
    script = re.search(r'<script[^>]+src="(/js/[^"]+)"', page)
    style = re.search(r'<link[^>]+href="(/css/[^"]+)"', page)
    assert script and style, page
    return base, script.group(1), style.group(1)


def test_every_unknown_path_loads_the_application_page(app):
    base, _, _ = app
    page = get(base, "/")
    assert page.status_code == 200
    assert page.headers["Content-Type"] == "text/html; charset=utf-8"
    assert page.headers["Cache-Control"] == "no-cache"
    assert "Last-Modified" not in page.headers
    policy = page.headers["Content-Security-Policy"]
    for directive in ["script-src 'self';", "object-src 'none'", "base-uri 'self'",
                      "frame-ancestors 'none'", "connect-src 'self' https: http:"]:
        assert directive in policy
    for path in ["/some/client/route", "/drive/1/docs", "/favicon.ico", "/css/missing.css"]:
        answer = get(base, path)
        assert (answer.status_code, answer.text) == (200, page.text), path
        assert "Content-Security-Policy" in answer.headers, path
    assert requests.post(base + "/u/signin/code", timeout=10).text == page.text


def test_assets_are_gzipped_for_clients_that_accept_it(app):
    base, script, style = app
    for path in [script, style]:
        plain = get(base, path, headers={"Accept-Encoding": "identity"}, stream=True)
        body = raw(plain)
        assert plain.headers.get("Content-Encoding") is None
        assert int(plain.headers["Content-Length"]) == len(body)

        packed = get(base, path, headers={"Accept-Encoding": "gzip, br"}, stream=True)
        compressed = raw(packed)
        assert packed.status_code == 200
        assert packed.headers["Content-Encoding"] == "gzip"
        assert packed.headers["Vary"] == "Accept-Encoding"
        assert int(packed.headers["Content-Length"]) == len(compressed) < len(body)
        assert gzip.decompress(compressed) == body
        assert packed.headers["Cache-Control"] == "public, max-age=31536000, immutable"

        head = requests.head(base + path, headers={"Accept-Encoding": "gzip"}, timeout=10)
        assert head.headers["Content-Length"] == packed.headers["Content-Length"]
        assert head.content == b""


def test_canonical_paths_redirect(app):
    base, script, _ = app
    for path, location in [("/index.html", "./"), ("/index.html?lang=en", "./?lang=en"),
                           ("/img", "img/"), ("/css", "/css/"),
                           ("/client/route/", "../route"), (script + "/", "../" + script.split("/")[-1])]:
        answer = get(base, path)
        assert (answer.status_code, answer.headers.get("Location")) == (301, location), path
    # A client that follows them lands on the page.
    assert requests.get(base + "/client/route/", timeout=10).url == base + "/client/route"


def test_byte_ranges(app):
    base, script, _ = app
    whole = get(base, script).content
    part = get(base, script, headers={"Range": "bytes=0-9"})
    assert part.status_code == 206
    assert part.content == whole[:10]
    assert part.headers["Content-Range"] == f"bytes 0-9/{len(whole)}"
    past = get(base, script, headers={"Range": f"bytes={len(whole)}-"})
    assert past.status_code == 416
    assert past.headers["Content-Range"] == f"bytes */{len(whole)}"


def test_documentation_page_and_document(server):
    _, base = server
    cases = [("/swagger/index.html", 200, "text/html; charset=utf-8"),
             ("/swagger/doc.json", 200, "application/json"),
             ("/swagger/swagger-ui.css", 200, "text/css; charset=utf-8"),
             ("/swagger/swagger-ui-bundle.js", 200, "application/javascript"),
             ("/swagger/favicon-16x16.png", 200, "image/png"),
             ("/swagger/index.css", 200, "text/css; charset=utf-8"),
             ("/swagger/swagger-initializer.js", 200, "application/javascript"),
             ("/swagger/other", 404, "text/plain")]
    for path, status, content_type in cases:
        answer = get(base, path)
        assert (answer.status_code, answer.headers["Content-Type"]) == (status, content_type), path
    assert get(base, "/swagger/other").text == "404 page not found"
    # The page's own script, a file beside it, loads the document.
    assert '<script src="./swagger-initializer.js">' in get(base, "/swagger/index.html").text
    assert '"doc.json"' in get(base, "/swagger/swagger-initializer.js").text
    doc = get(base, "/swagger/doc.json").json()
    assert (doc["swagger"], doc["basePath"], doc["schemes"]) == ("2.0", "/api/", [])
    assert (doc["info"]["title"], doc["info"]["description"], doc["info"]["version"]) == \
        ("moku", "moku apis", "1.0.0")
