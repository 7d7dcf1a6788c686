/*
 * Checks the path functions against tables of literal cases, then tests the prefix bound by its
 * purpose: comparing with the range must select the same strings as starts_with. Non-ASCII text is
 * spelled as byte escapes, so the expected values show the exact UTF-8 involved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "repo/path.h"

namespace moku::repo {
namespace {

TEST(RepoPath, SplitFollowsTheExistenceTestRules) {
  // Includes "%" and "_", wildcards in SQL LIKE, which the split must treat as ordinary
  // characters.
  const struct {
    std::string path, folder, name;
  } cases[] = {
      {"docs/photos/", "docs/", "photos"},
      {"docs/photos", "docs/", "photos"},
      {"/docs/photos", "/docs/", "photos"},
      {"docs", "", "docs"},
      {"docs/", "", "docs"},
      {"/", "/", "/"},  // only slashes: the name "/"
      {"///", "/", "/"},
      // The folder part loses "name/" only when the path ends that way.
      {"docs/photos//", "docs/photos//", "photos"},
      {"a%/b_c/", "a%/", "b_c"},
  };
  for (const auto& c : cases) {
    PathParts parts = SplitPath(c.path);
    EXPECT_EQ(parts.folder, c.folder) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
  }
}

TEST(RepoPath, UpperBoundClosesExactlyThePrefixedStrings) {
  // Adjacent literals such as "\x87" "0" stay separate because a hex escape takes in every hex
  // digit that follows it.
  const std::pair<std::string, std::optional<std::string>> bounds[] = {
      {"a/", "a0"},  // "0" follows "/"
      {"a%/", "a%0"},
      {"a\x7f", "a\xc2\x80"},      // U+007F to U+0080 grows a byte
      {"a\xc3\xbf", "a\xc4\x80"},  // U+00FF to U+0100, still valid UTF-8
      {"\xe6\x96\x87/",
       "\xe6\x96\x87"
       "0"},                               // 文/
      {"a\xed\x9f\xbf", "a\xee\x80\x80"},  // U+D7FF skips the surrogates
      {"a\xf4\x8f\xbf\xbf", "b"},          // U+10FFFF cannot grow: drop it
      {"a\xff", "b"},                      // not UTF-8: bytes
      {"\xf4\x8f\xbf\xbf", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals covers both outcomes: an expected nullopt matches only a missing bound,
  // not an empty string.
  for (const auto& [prefix, bound] : bounds) EXPECT_EQ(PrefixUpperBound(prefix), bound) << prefix;

  // Each prefix ends in "/", which can always be incremented, so dereferencing the bound below is
  // valid.
  const std::string prefixes[] = {"a/", "a%/", "a_b/", "\xc3\xa9/", "\xe6\x96\x87/"};
  // Near misses surround each prefix. For "a/" the range ends at "a0": "a/\t/" lies inside, "a /"
  // sorts below because a space precedes "/", and "a0" itself is excluded.
  const std::string others[] = {"a/",
                                "a/x/",
                                "a0",
                                "a/\t/",
                                "a /",
                                "a",
                                "A/",
                                "ab/",
                                "a%/",
                                "aa/",
                                "a_b/",
                                "axb/",
                                "a_b/c/",
                                "\xc3\xa9/x/",
                                "\xc3\xa9",
                                "\xc3\xa9"
                                "a/",
                                "\xe6\x96\x87\xe4\xbb\xb6/",
                                "\xe6\x96\x87/z/"};
  for (const std::string& prefix : prefixes) {
    std::string bound = *PrefixUpperBound(prefix);
    for (const std::string& text : others) {
      // std::string orders chars as unsigned bytes, so "\xc3\xa9" sorts above ASCII even where
      // char is signed; the half-open range relies on that.
      bool in_range = text >= prefix && text < bound;
      EXPECT_EQ(in_range, text.starts_with(prefix)) << prefix << " " << text;
    }
  }
}

TEST(RepoPath, CharactersAsSqlCountsThem) {
  // Six bytes but four characters: the three-byte one lies below U+10000, so it is also a single
  // UTF-16 unit and both counts agree.
  EXPECT_EQ(CodePoints("a/\xe6\x96\x87/"), 4u);
  EXPECT_EQ(Utf16Units("a/\xe6\x96\x87/"), 4u);
  // The two counts part only at a four-byte sequence: five bytes here give two code points but 1 +
  // 2 units.
  EXPECT_EQ(CodePoints("a\xf0\x9f\x98\x80"), 2u);  // U+1F600
  EXPECT_EQ(Utf16Units("a\xf0\x9f\x98\x80"), 3u);  // a surrogate pair
}

}  // namespace
}  // namespace moku::repo
