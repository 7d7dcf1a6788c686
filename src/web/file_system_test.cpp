/*
 * Checks what the web answers rest on: lookup in the embedded tree, media types, caching headers,
 * hash detection in names and Range parsing. The first two tests share the sample tree from
 * web/testing.h; the others carry their own data. Expected values are written out as text or
 * numbers, so a change to a table or a rule shows up here.
 */
#include "web/file_system.h"

#include <gtest/gtest.h>

#include "web/byte_ranges.h"
#include "web/content_type.h"
#include "web/testing.h"

namespace moku::web {
namespace {

TEST(WebFileSystem, NamesAreCleanedInsideTheTreeAndMissingOnesOpenThePage) {
  testing::Tree tree;
  const FileSystem& fs = tree.App();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", testing::kPage},
      {"/js/index-Bx9kLm2Q.js", testing::kScript},
      {"css//./app.css", testing::kStyle},
      {"css\\app.css", testing::kStyle},
      {"/js/../css/app.css", testing::kStyle},
      {"../css/app.css", testing::kStyle},  // ".." stops at the tree's top
      {"css/missing.css", testing::kPage},
      {"some/client/route", testing::kPage},
      {"../../etc/passwd", testing::kPage},
  };
  // Names that match nothing must give the page's bytes, which shows that the fallback answered
  // instead of a null entry.
  for (const auto& [name, data] : cases) {
    const Entry* entry = fs.Open(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_FALSE(entry->is_dir) << name;
    EXPECT_EQ(entry->data, data) << name;
  }
  // Folders open as folders and do not fall through to the page. The empty name, "/" and "js/.."
  // all end at the root.
  for (std::string_view dir : {"", "/", "css", "/img/", "js/.."}) {
    ASSERT_NE(fs.Open(dir), nullptr) << dir;
    EXPECT_TRUE(fs.Open(dir)->is_dir) << dir;
  }
  // Order is by byte, so "img/" comes before "index.html" ('m' before 'n'). Folders carry a slash
  // and only direct children are listed.
  EXPECT_EQ(fs.Open("/")->children, (std::vector<std::string>{"blob", "css/", "fonts/", "img/",
                                                              "index.html", "js/", "notes"}));
}

TEST(WebFileSystem, TypesAndCachingAreWorkedOutPerFile) {
  testing::Tree tree;
  const FileSystem& fs = tree.App();
  // "no-cache" on index.html comes from the tree's fallback headers, as its name has no hash. An
  // empty third column means that no Cache-Control header was set.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      // name, media type, Cache-Control
      {"index.html", "text/html; charset=utf-8", "no-cache"},
      {"js/index-Bx9kLm2Q.js", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"css/app.css", "text/css; charset=utf-8", ""},
      {"img/pdf.367cd90b.svg", "image/svg+xml", "public, max-age=31536000, immutable"},
      {"fonts/element-icons.woff", "font/woff", ""},
      {"notes", "text/plain; charset=utf-8", ""},  // sniffed
      {"blob", "application/octet-stream", ""},    // sniffed
  };
  for (const auto& [name, type, cache] : cases) {
    const Entry* entry = fs.Open(name);
    EXPECT_EQ(entry->content_type, type) << name;
    EXPECT_EQ(http::FindHeader(entry->headers, "Cache-Control"), cache) << name;
  }
}

TEST(WebFileSystem, WithoutFallbackMissingNamesFail) {
  // The file system keeps views, not copies, so the array is declared first and outlives it.
  const EmbeddedFile files[] = {{"doc.json", "{}", ""}};
  FileSystem fs(files, TreeOptions{});
  EXPECT_EQ(fs.Open("doc.json")->data, "{}");
  // With no fallback configured, a missing name gives a null pointer that callers have to check.
  EXPECT_EQ(fs.Open("other.json"), nullptr);
}

TEST(WebFileSystem, ContentHashesInNames) {
  // The eight characters are counted back from the extension. In "chunk-a1_b-C3d.css" they hold a
  // dash themselves and still follow one. In "chunk-vendors.js" the character before them is "k",
  // so the name fails. "abcdefgh.js" has nothing in front of the eight.
  const std::pair<std::string_view, bool> cases[] = {
      {"index.65e764eb.js", true},
      {"index-Bx9kLm2Q.js", true},
      {"chunk-a1_b-C3d.css", true},
      {"default-skin.3f0a5c2d.svg", true},
      {"element-icons.woff", false},
      {"chunk-vendors.js", false},
      {"index.html", false},
      {"standalone.js", false},
      {"swagger-standalone.js", false},
      {"abcdefgh.js", false},
      {"x.65e764e.js", false},  // seven characters
  };
  for (const auto& [name, hashed] : cases) EXPECT_EQ(HasContentHash(name), hashed) << name;
}

TEST(WebContentType, ByExtensionThenBySniffing) {
  // Rows with empty data must be settled by the extension alone. "file.unknown" has an extension
  // outside the table and falls to sniffing. The last row gives its length, as the literal would
  // otherwise end at the NUL, the very byte that makes it binary.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"a.JS", "", "text/javascript; charset=utf-8"},
      {"a.woff2", "", "font/woff2"},
      {"a.eot", "", "application/vnd.ms-fontobject"},
      {"dir.d/file", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"file", "<html>", "text/html; charset=utf-8"},
      {"file", "<htmlish", "text/plain; charset=utf-8"},
      {"file", "%PDF-1.7", "application/pdf"},
      {"file", "\x89PNG\r\n\x1A\n....", "image/png"},
      {"file", "wOF2....", "font/woff2"},
      {"file", "RIFF\1\2\3\4WEBPVP8 ", "image/webp"},
      {"file.unknown", "text\twith tabs\n", "text/plain; charset=utf-8"},
      {"file", std::string_view("a\0b", 3), "application/octet-stream"},
  };
  for (const auto& [name, data, type] : cases) {
    EXPECT_EQ(ContentTypeOf(name, data), type) << name << " " << data;
  }
}

TEST(WebByteRanges, ReadAsHttpAsks) {
  using K = RangePlan::Kind;
  struct Case {
    std::string_view header;
    K kind;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // start, length
  };
  // Each header is read against a file of 100 bytes, so "5-" covers 95 bytes from 5. In "--5" the
  // first dash marks a suffix and "-5" is then no number, so the header is ignored. A stray comma
  // is harmless, yet "bytes=" alone names no range and counts as unusable.
  const Case cases[] = {
      {"", K::kWhole, {}},
      {"bytes=0-9", K::kPartial, {{0, 10}}},
      {"BYTES=5-", K::kPartial, {{5, 95}}},
      {"bytes=-10", K::kPartial, {{90, 10}}},
      {"bytes=-500", K::kPartial, {{0, 100}}},  // the whole file, as one range
      {"bytes=90-200", K::kPartial, {{90, 10}}},
      {"bytes= 0-1 , 4-5,", K::kPartial, {{0, 2}, {4, 2}}},
      {"bytes=0-1,200-300", K::kPartial, {{0, 2}}},  // the unsatisfiable one dropped
      {"bytes=100-", K::kUnsatisfiable, {}},
      {"bytes=-0", K::kUnsatisfiable, {}},
      {"bytes=100-200,300-", K::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", K::kUnsatisfiable, {}},
      // Malformed or foreign: ignored, the whole file goes out.
      {"items=0-9", K::kWhole, {}},
      {"bytes=9-0", K::kWhole, {}},
      {"bytes=a-b", K::kWhole, {}},
      {"bytes=5", K::kWhole, {}},
      {"bytes=", K::kWhole, {}},
      {"bytes=--5", K::kWhole, {}},
      // Asking for more than the file holds (overlaps): ignored as a whole.
      {"bytes=0-99,0-99", K::kWhole, {}},
  };
  for (const Case& c : cases) {
    RangePlan plan = PlanRanges(c.header, 100);
    EXPECT_EQ(plan.kind, c.kind) << c.header;
    // Copied into pairs because ByteRange defines no comparison of its own.
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const ByteRange& r : plan.ranges) got.emplace_back(r.start, r.length);
    if (plan.kind == K::kPartial) {
      EXPECT_EQ(got, c.ranges) << c.header;
    }
  }
  // An empty file has no first byte, so even "0-" selects nothing.
  EXPECT_EQ(PlanRanges("bytes=0-", 0).kind, K::kUnsatisfiable);
  // The end position is inclusive: 90 + 10 - 1 = 99.
  EXPECT_EQ((ByteRange{90, 10}).ContentRange(100), "bytes 90-99/100");
}

}  // namespace
}  // namespace moku::web
