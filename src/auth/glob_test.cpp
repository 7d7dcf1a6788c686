/*
 * Checks glob matching through Compile and Match alone. One table covers the syntax and the
 * component rules, one test uses patterns whose groups would explode if they were written out, and
 * the last lists patterns that must be refused.
 */
#include "auth/glob.h"

#include <gtest/gtest.h>

namespace moku::auth {
namespace {

TEST(Glob, MatchesAsTheAccessRulesNeed) {
  // Component counts explain several rows: "/api/users/" has an empty fourth part that
  // "/api/users" lacks, and a final "**" accepts that empty part but not its absence. In "/日?" the
  // "?" takes a whole code point, three bytes here.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "127.0.0.1:8222", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"**", "/any/thing/", true},
      {"/api/shares/**", "/api/shares/x", true},
      {"/api/shares/**", "/api/shares/x/y", true},
      {"/api/shares/**", "/api/shares/", true},
      {"/api/shares/**", "/api/shares", false},
      {"/api/shares/*/token", "/api/shares/abc/token", true},
      {"/api/shares/*/token", "/api/shares/a/b/token", false},
      {"/api/users/*", "/api/users/bob@example.com", true},
      {"/api/users/*", "/api/users/", true},
      {"/api/users", "/api/users/", false},
      {"/a/**/z", "/a/z", true},
      {"/a/**/z", "/a/b/c/z", true},
      {"{POST,DELETE}", "DELETE", true},
      {"{POST,DELETE}", "GET", false},
      {"GET", "get", false},
      {"/f?le.[a-c]x", "/file.bx", true},
      {"/f?le.[!a-c]x", "/file.bx", false},
      {"/f?le.[^a-c]x", "/file.dx", true},
      {"/\\*lit", "/*lit", true},
      {"/\\*lit", "/xlit", false},
      {"/{a,b{c,d}}x", "/bdx", true},
      {"/{a,b{c,d}}x", "/bx", false},
      {"/日?", "/日本", true},
      {"/a*b*c", "/axxbyyc", true},
      {"/a*b*c", "/axxbyy", false},
  };
  for (auto [pattern, text, expected] : cases) {
    auto glob = Glob::Compile(pattern);
    ASSERT_TRUE(glob) << pattern;
    EXPECT_EQ(glob->Match(text), expected) << pattern << " ~ " << text;
  }
}

// Forty groups of two spell 2^40 plain patterns; compiled, they are a few
// hundred nodes, and matching tries each (node, position) once.
TEST(Glob, ManyGroupsCompileWithoutExpanding) {
  std::string pattern = "/x/", yes = "/x/", no = "/x/";
  for (int i = 0; i < 40; ++i) {
    pattern += "{a,b*}";
    yes += i % 2 == 0 ? "a" : "bbb";
    no += "b";
  }
  no += "c";
  pattern += "{c,d}";
  yes += "d";
  auto glob = Glob::Compile(pattern);
  ASSERT_TRUE(glob);
  EXPECT_TRUE(glob->Match(yes));
  // The "x" behind the last group spoils every route, so the search has to exhaust them all before
  // it can answer no.
  EXPECT_FALSE(glob->Match(no + "x"));
  EXPECT_FALSE(glob->Match("/x/a"));
  auto nested = Glob::Compile("/{a,{b,{c,{d,e}}}}{1,2}");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->Match("/e2"));
  EXPECT_FALSE(nested->Match("/f1"));
}

TEST(Glob, MalformedPatternsAreErrors) {
  // In "[]" the bracket is a member, in "/{a,{b}" only the inner group closes, and in "/{[a}" the
  // open class swallows the "}".
  for (const char* bad : {"/a[bc", "/{a,b", "/x\\", "[]", "/{a,{b}", "/{[a}"}) {
    EXPECT_FALSE(Glob::Compile(bad)) << bad;
  }
}

}  // namespace
}  // namespace moku::auth
