/*
 * Checks the Swagger routes in three steps: how a URI is mapped to a file name, how the document
 * is filled in, and what a router with these routes answers. The first two call the functions
 * directly; the last sends requests through Serve and uses the files embedded in the program.
 */
#include "web/swagger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/testing.h"

namespace moku::web {
namespace {

using testing::Serve;

// A name counts wherever it appears, with a deeper path before it or a query after it. A cut-off
// name such as "oauth2-redirect.htm" matches nothing, and the redirect page comes back with the
// slash that its entry in kNames has.
TEST(WebSwagger, TheUriNamesTheFile) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/swagger/index.html", "index.html"},
      {"/swagger/doc.json", "doc.json"},
      {"/swagger/doc.json?x=1", "doc.json"},
      {"/swagger/doc.json|..", "doc.json"},
      {"/swagger/deep/path/swagger-ui.css", "swagger-ui.css"},
      {"/swagger/swagger-ui.css.map", "swagger-ui.css.map"},
      {"/swagger/swagger-ui-bundle.js", "swagger-ui-bundle.js"},
      {"/swagger/oauth2-redirect.html", "/oauth2-redirect.html"},
      {"/swagger/oauth2-redirect.js", "oauth2-redirect.js"},
      {"/swagger/swagger-initializer.js", "swagger-initializer.js"},
      {"/swagger/index.css", "index.css"},
      {"/swagger/index.html?then=doc.json", "doc.json"},  // the last one named
      {"/swagger/other", ""},
      {"/swagger/", ""},
      {"/swagger/oauth2-redirect.htm", ""},
  };
  for (const auto& [uri, name] : cases) EXPECT_EQ(MatchSwaggerName(uri), name) << uri;
}

TEST(WebSwagger, TheDocumentIsFilledFromItsDescription) {
  // The "-" values, the "x" and the host must be replaced or dropped; termsOfService has no field
  // in SwaggerInfo and must survive.
  std::string source =
      R"({"swagger":"2.0","schemes":["x"],"info":{"description":"-","title":"-",)"
      R"("termsOfService":"t","version":"-"},"host":"h","basePath":"-","paths":{}})";
  // A copy, so the change below does not touch the description shared by the whole program.
  SwaggerInfo info = DocumentInfo();
  info.description = "two\nlines";
  auto doc = nlohmann::ordered_json::parse(RenderSwaggerDoc(source, info));
  EXPECT_EQ(doc["schemes"], nlohmann::json::array());
  EXPECT_EQ(doc["info"]["title"], "moku");
  EXPECT_EQ(doc["info"]["version"], "1.0.0");
  EXPECT_EQ(doc["info"]["termsOfService"], "t");
  EXPECT_EQ(doc["basePath"], "/api/");
  EXPECT_FALSE(doc.contains("host")) << "an empty host means the serving one";
  // In the raw string \n is a backslash and an n: the line break must be written as an escape for
  // the JSON to stay valid.
  EXPECT_NE(RenderSwaggerDoc(source, info).find(R"("two\nlines")"), std::string::npos);
  EXPECT_EQ(RenderSwaggerDoc("{not json", info), "{not json");
}

TEST(WebSwagger, RoutesServeTheDocumentThePageAndItsFiles) {
  http::Router router(false);
  SetupSwagger(router);
  struct Case {
    std::string target;
    int status;
    std::string_view type;
  };
  // The type of the .png comes from the embedded file, as ContentTypeFor knows no such ending. The
  // .map target is in kNames but has no file, so it passes the match and gets its 404 from
  // ServeFile.
  const Case cases[] = {
      {"/swagger/index.html", 200, "text/html; charset=utf-8"},
      {"/swagger/doc.json", 200, "application/json"},
      {"/swagger/swagger-ui.css", 200, "text/css; charset=utf-8"},
      {"/swagger/swagger-ui-bundle.js", 200, "application/javascript"},
      {"/swagger/swagger-ui-standalone-preset.js", 200, "application/javascript"},
      {"/swagger/oauth2-redirect.html", 200, "text/html; charset=utf-8"},
      {"/swagger/oauth2-redirect.js", 200, "application/javascript"},
      {"/swagger/swagger-initializer.js", 200, "application/javascript"},
      {"/swagger/index.css", 200, "text/css; charset=utf-8"},
      {"/swagger/favicon-32x32.png", 200, "image/png"},
      {"/swagger/swagger-ui.js.map", 404, "text/plain"},  // a name the page does not need
      {"/swagger/other", 404, "text/plain"},
  };
  for (const Case& c : cases) {
    testing::Answer a = Serve(router, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.Header("Content-Type"), c.type) << c.target;
    if (c.status == 200) {
      EXPECT_FALSE(a.body.empty()) << c.target;
    }
  }
  EXPECT_EQ(Serve(router, "GET", "/swagger/other").body, "404 page not found");
  // The page loads the document through its script, a file of this server.
  testing::Answer page = Serve(router, "GET", "/swagger/index.html");
  EXPECT_NE(page.body.find("src=\"./swagger-initializer.js\""), std::string::npos);
  // The page's policy allows scripts from this server only, so a browser would refuse an inline
  // one.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "no inline script";
  EXPECT_NE(Serve(router, "GET", "/swagger/swagger-initializer.js").body.find("\"doc.json\""),
            std::string::npos);
  std::string policy = page.Header("Content-Security-Policy");
  for (std::string_view directive : {"script-src 'self';", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // Parsing throws here if the embedded source is not valid JSON, as RenderSwaggerDoc hands such a
  // source through unchanged.
  auto doc = nlohmann::ordered_json::parse(Serve(router, "GET", "/swagger/doc.json").body);
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/api/");
  EXPECT_EQ(doc["info"]["title"], "moku");
  EXPECT_EQ(doc["info"]["description"], "moku apis");
}

}  // namespace
}  // namespace moku::web
