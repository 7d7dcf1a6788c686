#include "db/opts.h"

#include <string>

#include <gtest/gtest.h>

namespace moku::db {
namespace {

TEST(Opts, AnswersSortMembersAtEveryLevel) {
  auto parsed = Opts::FromText(R"({"b":{"z":1,"a":2.5},"a":[{"y":1e2,"x":[3,{"d":0,"c":-4}]}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->ToText(), R"({"a":[{"x":[3,{"c":-4,"d":0}],"y":100}],"b":{"a":2.5,"z":1}})");
  EXPECT_EQ(util::DumpJSON(parsed->ToJSON()), *parsed->ToText());
}

// A value stored before deep values were refused still reads back, in time
// and memory linear in its size: a conversion that copied each level's
// subtree once per level above it needed gigabytes for this one.
TEST(Opts, DeepStoredValuesConvertInLinearTime) {
  // Deep enough that a copy per level would take minutes. The JSON
  // library's own copies and destruction recurse, and a sanitizer build's
  // frames are several times larger: there the stack holds less.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kDepth = 1000;
#else
  constexpr int kDepth = 20000;
#endif
  std::string nested(kDepth, '[');
  nested.append("7").append(kDepth, ']');
  std::string stored = "{\"v\":";
  stored.append(nested).append(R"(,"a":{"k":2.0}})");
  std::string answer = R"({"a":{"k":2},"v":)";
  answer.append(nested).append("}");
  auto parsed = Opts::FromText(stored);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->ToText(), answer);
  EXPECT_EQ(util::DumpJSON(parsed->ToJSON()), *parsed->ToText());
}

}  // namespace
}  // namespace moku::db
