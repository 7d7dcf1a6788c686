/*
 * Checks Glob through Compile and Match alone: a table of pattern, text and expected answer for
 * well-formed patterns, and a list of patterns that Compile must reject.
 */
#include "auth/glob.h"

#include <gtest/gtest.h>

namespace moku::auth {
namespace {

TEST(Glob, MatchesAsTheAccessRulesNeed) {
  // Near-identical rows pin the edges: a trailing "**" accepts "/api/shares/", whose last
  // component is empty, but not "/api/shares", which has none left.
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
    // Stops the whole test on failure, because the next line dereferences the result.
    ASSERT_TRUE(glob) << pattern;
    EXPECT_EQ(glob->Match(text), expected) << pattern << " ~ " << text;
  }
}

TEST(Glob, MalformedPatternsAreErrors) {
  // The last entry fails because a "]" directly after "[" is a member of the class, which leaves
  // it unclosed.
  for (const char* bad : {"/a[bc", "/{a,b", "/x\\", "[]"}) {
    EXPECT_FALSE(Glob::Compile(bad)) << bad;
  }
}

}  // namespace
}  // namespace moku::auth
