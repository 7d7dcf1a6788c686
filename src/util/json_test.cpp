/*
 * Checks the escaped wire form of DumpJSON against literal text, then uses DumpJSON as the
 * reference for JsonWriter, so a change to the escapes has to be made in both to pass.
 */
#include "util/json.h"

#include <limits>

#include "util/json_writer.h"

#include <gtest/gtest.h>

namespace moku::util {
namespace {

TEST(DumpJSON, EscapesHtmlAndSeparatorsKeepsOrder) {
  Json value;
  value["z"] = "<a href=\"x\">&</a>";
  value["a"] = "line\u2028para\u2029end";
  value["m"] = "\x01\t\n";
  EXPECT_EQ(DumpJSON(value),
            R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028para\u2029end",)"
            R"("m":"\u0001\t\n"})");
}

TEST(DumpJSON, ReplacesInvalidUtf8) { EXPECT_EQ(DumpJSON(Json("a\xff")), "\"a\xEF\xBF\xBD\""); }

// The writer must give byte for byte what the tree gives for the same value.
TEST(JsonWriter, WritesWhatTheTreeDumps) {
  // Covers control bytes, the HTML characters, both separators and sequences of two to four bytes,
  // then broken UTF-8: stray, cut short, overlong, surrogate and above U+10FFFF. The last text
  // breaks only after a separator has been escaped, so the writer must undo work already done.
  const std::string texts[] = {
      "",
      "plain",
      "quote\" back\\slash",
      "\b\f\n\r\t\x01\x1f\x7f",
      "<script>&</script>",
      "line\u2028para\u2029end",
      "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
      "a\xff",
      "\xC3",
      "\xE2\x80",
      "\xC0\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "x\xE2\x80\xA8\xff",
  };
  for (const std::string& text : texts) {
    JsonWriter w;
    w.String(text);
    EXPECT_EQ(w.Take().text, DumpJSON(Json(text))) << text;
  }

  Json tree = Json::object();
  tree["list"] = Json::array({1, nullptr, Json::object({{"k", "v"}}), Json::array()});
  // The two extremes need the signed and the unsigned path; neither type holds both.
  tree["min"] = std::numeric_limits<std::int64_t>::min();
  tree["max"] = std::numeric_limits<std::uint64_t>::max();
  JsonWriter w;
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Null();
  w.Value(Json::object({{"k", "v"}}));
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("min");
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Key("max");
  w.UInt(std::numeric_limits<std::uint64_t>::max());
  w.EndObject();
  EXPECT_EQ(w.Take().text, DumpJSON(tree));
}

}  // namespace
}  // namespace moku::util
