#include "util/json.h"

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

}  // namespace
}  // namespace moku::util
