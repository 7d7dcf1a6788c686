/*
 * Sends requests through a router and checks what the web routes answer: files, the application's
 * page as the fallback, plain 404s for API paths, headers, gzip and byte ranges. The fixture
 * registers one API route and then the web routes over a small test tree, and Serve turns a
 * method, target and headers into an Answer to compare. Two later tests build their own router to
 * try the static server and the gzip middleware apart from those routes. The last test opens the
 * tree embedded in the program and runs no request.
 */
#include "web/routes.h"

#include <gtest/gtest.h>

#include "web/compression.h"
#include "web/testing.h"

namespace moku::web {
namespace {

using testing::Answer;
using testing::Serve;

// tree_ is declared before router_, so it is built first and destroyed last, and whatever the
// routes refer to in it stays valid for the router's lifetime.
class WebRoutes : public ::testing::Test {
 protected:
  WebRoutes() : router_(false) {
    router_.GET("/api/known", "known",
                [](http::Context& ctx) { ctx.Data(200, "text/plain", "api"); });
    SetupRoutes(router_, tree_.App());
  }
  testing::Tree tree_;
  http::Router router_;
};

const http::Headers kGzip = {{"Accept-Encoding", "gzip, deflate, br"}};

TEST_F(WebRoutes, PathsAnswerAsTheStaticFileServerDoes) {
  struct Case {
    std::string method, target;
    int status;
    std::string_view body;      // the file's bytes, for 200
    std::string location = "";  // relative to the request, as the client resolves it
  };
  const std::string page(testing::kPage), script(testing::kScript), style(testing::kStyle);
  // The relative redirects come from ServeFile. "/img" is a folder without its slash and gets
  // "img/", which resolves to "/img/"; "/js/index-Bx9kLm2Q.js/" is a file with a slash and gets
  // "../index-Bx9kLm2Q.js", which climbs out of the seeming folder back to "/js/".
  const Case cases[] = {
      {"GET", "/", 200, page},
      {"HEAD", "/", 200, page},  // the body is dropped on the wire, its length kept
      {"GET", "/some/client/route", 200, page},
      {"POST", "/drive/1/photos?x=1", 200, page},  // any method reaches the fallback
      {"GET", "/favicon.ico", 200, page},
      {"GET", "/js/index-Bx9kLm2Q.js", 200, script},
      {"HEAD", "/js/index-Bx9kLm2Q.js", 200, script},
      {"GET", "/css/missing.css", 200, page},
      {"GET", "/css/", 200, page},  // a folder's index.html: the tree has only the page
      {"GET", "/img/pdf.367cd90b.svg", 200, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"GET", "/index.html", 301, "", "./"},
      {"GET", "/js/index.html?a=b", 301, "", "./?a=b"},
      {"GET", "/img", 301, "", "img/"},
      {"GET", "/css", 301, "", "/css/"},  // the router's own: /css/ is a route
      {"GET", "/js/index-Bx9kLm2Q.js/", 301, "", "../index-Bx9kLm2Q.js"},
      {"GET", "/client/route/?q=1", 301, "", "../route?q=1"},
  };
  for (const Case& c : cases) {
    Answer a = Serve(router_, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(a.Header("Location"), c.location) << c.method << " " << c.target;
    EXPECT_EQ(a.Header("Last-Modified"), "") << c.target;
  }
}

// The prefix is matched as text, not as a path segment, so "/apiary" and "/apixyz" get the 404
// too. "/ap" is one letter short of it and gets the page.
TEST_F(WebRoutes, UnknownApiPathsGetThePlain404) {
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/nothing"},
                                                        {"POST", "/apiary"},
                                                        {"GET", "/api"},
                                                        {"DELETE", "/api/"},
                                                        {"GET", "/apixyz?x=1"}}) {
    Answer a = Serve(router_, method, target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "404 page not found") << target;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain") << target;
  }
  EXPECT_EQ(Serve(router_, "GET", "/ap").body, testing::kPage);
  EXPECT_EQ(Serve(router_, "GET", "/api/known").body, "api");
}

// no-cache lets a client store the page but makes it ask again before each use. The script may be
// reused for 31536000 seconds, 365 days, without asking, which works only while changed content
// gets a new file name.
TEST_F(WebRoutes, ThePageCarriesItsHeaders) {
  for (std::string target : {"/", "/client/route", "/css/missing.css"}) {
    Answer a = Serve(router_, "GET", target);
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(a.Header("Cache-Control"), "no-cache") << target;
  }
  Answer script = Serve(router_, "GET", "/js/index-Bx9kLm2Q.js");
  EXPECT_EQ(script.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(script.Header("Accept-Ranges"), "bytes");
}

TEST_F(WebRoutes, AssetsAreCompressedForClientsThatAcceptGzip) {
  struct Case {
    std::string target;
    http::Headers headers;
    bool compressed;
    // True where the answer depends on Accept-Encoding. It must say so even when sent plain, or a
    // shared cache could hand one client's copy to another that needs a different one.
    bool varies;
  };
  const Case cases[] = {
      {"/js/index-Bx9kLm2Q.js", kGzip, true, true},
      {"/css/app.css", {{"accept-encoding", "GZIP"}}, true, true},
      {"/css/missing.css", kGzip, true, true},  // the page, from an asset route
      {"/js/index-Bx9kLm2Q.js", {}, false, true},
      {"/js/index-Bx9kLm2Q.js", {{"Accept-Encoding", "br"}}, false, true},
      {"/js/logo.png", kGzip, false, false},  // compressed images are left alone
      {"/js/logo.JPG", kGzip, false, false},
      {"/js/index-Bx9kLm2Q.js", {kGzip[0], {"Connection", "keep-alive, Upgrade"}}, false, false},
      {"/js/index-Bx9kLm2Q.js", {kGzip[0], {"Accept", "text/event-stream"}}, false, false},
      // Outside the asset routes nothing is compressed.
      {"/client/route", kGzip, false, false},
      {"/img/pdf.367cd90b.svg", kGzip, false, false},
  };
  for (const Case& c : cases) {
    Answer a = Serve(router_, "GET", c.target, c.headers);
    // The expected bytes come from the tree itself, so a target that falls back to the page is
    // compared with the page. Every target in the table must therefore open to an entry.
    const Entry* file = tree_.App().Open(c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.Header("Content-Encoding"), c.compressed ? "gzip" : "") << c.target;
    EXPECT_EQ(a.Header("Vary"), c.varies ? "Accept-Encoding" : "") << c.target;
    EXPECT_EQ(c.compressed ? testing::Gunzip(a.body) : a.body, file->data) << c.target;
    if (c.compressed) {
      EXPECT_EQ(a.body, file->gzipped) << "the copy made at build time";
    }
  }
  // Serve keeps the body written for a HEAD, so its size can be checked: it is that of the gzip
  // copy, not of the plain file.
  Answer head = Serve(router_, "HEAD", "/js/index-Bx9kLm2Q.js", kGzip);
  EXPECT_EQ(head.body.size(), tree_.App().Open("js/index-Bx9kLm2Q.js")->gzipped.size());
}

// kScript is 44 bytes long, so "-5" means bytes 39 to 43, and the second part's header reads
// "bytes 39-43/44".
TEST_F(WebRoutes, ByteRanges) {
  const std::string script(testing::kScript);
  const std::string size = std::to_string(script.size());

  // Asks for gzip and a range together. The range wins, and its offsets count plain bytes: 0-6 is
  // the seven letters of "console".
  Answer one = Serve(router_, "GET", "/js/index-Bx9kLm2Q.js", {kGzip[0], {"Range", "bytes=0-6"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "console");
  EXPECT_EQ(one.Header("Content-Range"), "bytes 0-6/" + size);
  EXPECT_EQ(one.Header("Content-Encoding"), "") << "a part is never compressed";

  Answer two = Serve(router_, "GET", "/js/index-Bx9kLm2Q.js", {{"Range", "bytes=0-6,-5"}});
  EXPECT_EQ(two.status, 206);
  std::string type = two.Header("Content-Type");
  // Stops the test if the type is wrong: the boundary is random for each answer, and the expected
  // body below can only be built from it.
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  std::string tail = script.substr(script.size() - 5);
  EXPECT_EQ(two.body, "--" + boundary + "\r\nContent-Range: bytes 0-6/" + size +
                          "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\nconsole\r\n--" +
                          boundary + "\r\nContent-Range: bytes " +
                          std::to_string(script.size() - 5) + "-" +
                          std::to_string(script.size() - 1) + "/" + size +
                          "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + tail +
                          "\r\n--" + boundary + "--\r\n");

  Answer past = Serve(router_, "GET", "/js/index-Bx9kLm2Q.js", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("Content-Range"), "bytes */" + size);

  for (http::Headers headers : {http::Headers{{"Range", "bytes=0-6"}, {"If-Range", "\"x\""}},
                                http::Headers{{"Range", "lines=1-2"}}}) {
    Answer whole = Serve(router_, "GET", "/js/index-Bx9kLm2Q.js", headers);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, script);
  }
  // The page honours ranges as well, from the fallback.
  EXPECT_EQ(Serve(router_, "GET", "/client/route", {{"Range", "bytes=0-8"}}).body, "<!doctype");
}

// With default TreeOptions a missing path is a 404 and not the application's page, and a folder
// with no index.html gets a listing.
TEST(WebStaticFiles, AFolderWithoutIndexIsListedAndMissingFilesAreNotFound) {
  const EmbeddedFile files[] = {{"docs/a.txt", "a", ""}, {"docs/sub/b.txt", "b", ""}};
  FileSystem fs(files, TreeOptions{});
  http::Router router(false);
  http::RouterGroup group = router.Group("/");
  const std::string_view prefixes[] = {"/docs"};
  SetupEmbedAssets(group, fs, prefixes);
  Answer listing = Serve(router, "GET", "/docs/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  // One string for both links fixes their order and shows that a subfolder's name carries its
  // slash, so its link needs no redirect.
  EXPECT_NE(listing.body.find("<a href=\"a.txt\">a.txt</a>\n<a href=\"sub/\">sub/</a>"),
            std::string::npos)
      << listing.body;
  EXPECT_EQ(Serve(router, "GET", "/docs/sub/b.txt").body, "b");
  EXPECT_EQ(Serve(router, "GET", "/docs/missing.txt").status, 404);
}

// The handlers know nothing of gzip; the middleware adds it. Unpacking once must give back the
// text, so a second layer would fail, and the handler's own Vary is extended, not replaced.
TEST(WebGzipCompression, CompressesOtherHandlersAnswersOnce) {
  http::Router router(false);
  http::RouterGroup group = router.Group("/", {GzipCompression});
  std::string text(2000, 'a');
  group.GET("/text", "text", [&](http::Context& ctx) {
    ctx.SetHeader("Vary", "Origin");
    ctx.Data(200, "text/plain", text);
  });
  group.GET("/missing", "missing", [](http::Context& ctx) { ctx.Data(404, "text/plain", "no"); });
  Answer a = Serve(router, "GET", "/text", kGzip);
  EXPECT_EQ(a.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(a.Header("Vary"), "Origin, Accept-Encoding");
  EXPECT_EQ(testing::Gunzip(a.body), text);
  Answer missing = Serve(router, "GET", "/missing", kGzip);
  EXPECT_EQ(missing.body, "no");
  EXPECT_EQ(missing.Header("Content-Encoding"), "");
}

TEST(WebAppTree, TheBuiltApplicationIsEmbedded) {
  const Entry* page = AppFiles().Open("index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->data.starts_with("<!doctype html>") ||
              page->data.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(testing::Gunzip(page->gzipped), page->data);
  std::string policy(http::FindHeader(page->headers, "Content-Security-Policy"));
  // The semicolon in the first directive makes sure that 'self' is the whole list of script
  // sources, not just its first entry.
  for (std::string_view directive :
       {"script-src 'self';", "object-src 'none'", "base-uri 'self'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
}

}  // namespace
}  // namespace moku::web
