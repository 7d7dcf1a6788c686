/*
 * Runs one sample record's binder over JSON bodies, URL-encoded forms and query strings, and
 * checks the bound values or the exact refusal text. Most tests are tables of input and expected
 * outcome, so a changed message or byte position shows up as a failure. Further tests cover the
 * nesting limit on both JSON readers, the paging binder, the choice of format by content type, and
 * integers in path parameters. Only the binder is shared between tests, and it is not modified
 * once built.
 */
#include "api/bind.h"

#include <gtest/gtest.h>

#include "api/paging.h"

namespace moku::api {
namespace {

struct Sample {
  std::string name;
  std::int64_t size = 0;
  // Narrower than the 64-bit values the parser yields, so 256 and 300 test the member type's own
  // range.
  std::uint8_t mode = 0;
  bool dir = false;
  // A nonzero default tells an absent or null key (500) from an explicit 0.
  int limit = 500;
};

// Built on first use and then shared. The key is_dir differs from its member dir, which shows that
// messages name the key.
const Binder<Sample>& SampleBinder() {
  static const Binder<Sample> binder({
      Field("name", &Sample::name, kRequired),
      Field("size", &Sample::size, kNotNegative),
      Field("mode", &Sample::mode),
      Field("is_dir", &Sample::dir),
      Field("limit", &Sample::limit, kNotNegative),
  });
  return binder;
}

TEST(Bind, JsonBodies) {
  auto sample = SampleBinder().FromJSON(
      R"({"NAME":"a.txt","size":12,"mode":255,"is_dir":true,"other":[1],"limit":null})");
  ASSERT_TRUE(sample) << sample.error().Message();
  EXPECT_EQ(sample->name, "a.txt");  // keys match without regard to case
  EXPECT_EQ(sample->size, 12);
  EXPECT_EQ(sample->mode, 255);
  EXPECT_TRUE(sample->dir);
  EXPECT_EQ(sample->limit, 500);  // null leaves the default

  // Byte positions count from 1 and point to where reading stopped: in the fourth row the first
  // object fills bytes 1 to 12, a space is 13, and the second "{" is 14. A number too large for a
  // double is reported at its last character, so 1e400 in bytes 20 to 24 gives 24. A negative mode
  // is refused although its field sets no minimum, because the unsigned type cannot hold it. JSON
  // strings are not converted, so "12" is no integer here, unlike in a form.
  const std::pair<std::string, std::string> refused[] = {
      {"", "request body is empty"},
      {"  \n", "request body is empty"},
      {"[1]", "request body must be a JSON object"},
      {R"({"name":"a"} {"name":"b"})", "request body is not valid JSON (at byte 14)"},
      {R"({"name":"a")", "request body is not valid JSON (at byte 12)"},
      {"{\"name\":\"\xff\"}", "request body is not valid JSON (at byte 10)"},
      // Numbers beyond a double: the text cannot be read, whatever the key.
      {R"({"name":"a","size":1e400})", "request body is not valid JSON (at byte 24)"},
      {R"({"name":1e400})", "request body is not valid JSON (at byte 13)"},
      {R"({"name":"a","other":{"deep":[-1e400]}})", "request body is not valid JSON (at byte 35)"},
      {R"({"size":1})", "name is required"},
      {R"({"name":""})", "name is required"},
      {R"({"name":7})", "name must be a string"},
      {R"({"name":"a","size":"12"})", "size must be an integer"},
      {R"({"name":"a","size":1.5})", "size must be an integer"},
      {R"({"name":"a","size":-1})", "size must not be negative"},
      {R"({"name":"a","size":18446744073709551615})", "size is out of range"},
      {R"({"name":"a","mode":256})", "mode is out of range"},
      {R"({"name":"a","mode":-1})", "mode must not be negative"},
      {R"({"name":"a","is_dir":1})", "is_dir must be true or false"},
      {R"({"name":"a","limit":2147483648})", "limit is out of range"},
  };
  for (const auto& [body, message] : refused) {
    auto result = SampleBinder().FromJSON(body);
    // Stops the test if binding succeeded, since error() may not be called on a result that holds
    // a value.
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().Message(), message) << body;
    EXPECT_EQ(result.error().Kind(), util::ErrorKind::kInvalid);
  }
}

// Members are read as the parser meets them, without a tree of the body: the
// exact name wins over names in other letter cases, a repeated name's last
// value counts, and what no key reads is only checked as JSON.
TEST(Bind, JsonMembersWithoutATree) {
  // In the third row "NAME" claims the case-insensitive match, so "Name" is ignored and the later
  // "NAME" replaces the value. In the fourth, only the root object's members count, not the nested
  // names.
  const std::pair<std::string, std::string> bound[] = {
      {R"({"Name":"folded","name":"exact"})", "exact"},
      {R"({"name":"first","name":"last"})", "last"},
      {R"({"NAME":"first","Name":"second","NAME":"third"})", "third"},
      {R"({"x":{"name":"inner"},"name":"outer","y":[{"name":"item"}]})", "outer"},
  };
  for (const auto& [body, name] : bound) {
    auto sample = SampleBinder().FromJSON(body);
    ASSERT_TRUE(sample) << body << ": " << sample.error().Message();
    EXPECT_EQ(sample->name, name) << body;
  }
  // An exact null shadows a folded match, as absence does not.
  auto shadowed = SampleBinder().FromJSON(R"({"NAME":"folded","name":null})");
  // The exact member was found, so the folded one is not consulted. Its null is then skipped like
  // an absent key, leaving name empty for the required check to refuse.
  ASSERT_FALSE(shadowed);
  EXPECT_EQ(shadowed.error().Message(), "name is required");
}

TEST(Bind, NestingDeeperThan64IsRefused) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The root object is level 1, so 63 arrays inside it reach exactly the permitted 64.
  auto deepest = SampleBinder().FromJSON(R"({"name":"a","x":)" + nested(63) + "}");
  EXPECT_TRUE(deepest) << deepest.error().Message();
  // The byte is that of the bracket opening level 65. In the first row 16 bytes precede the arrays
  // and the root is one level, so the 64th bracket, byte 80, is the one refused. In the third row
  // two objects are open after 21 bytes, so it is the 63rd, byte 84; the brackets inside the
  // string do not count. The last row never closes its arrays, yet is refused for depth because
  // parsing stops there.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"name":"a","x":)" + nested(64) + "}", "request body is nested too deeply (at byte 80)"},
      {R"({"name":)" + nested(64) + "}", "request body is nested too deeply (at byte 72)"},
      {R"({"x":"[[[[","y":{"z":)" + nested(64) + "}}",
       "request body is nested too deeply (at byte 84)"},
      {nested(65), "request body is nested too deeply (at byte 65)"},
      {std::string(1 << 20, '['), "request body is nested too deeply (at byte 65)"},
  };
  for (const auto& [body, message] : refused) {
    auto result = SampleBinder().FromJSON(body);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().Message(), message) << body;
    // The tree-building reader must refuse at the same byte as the member reader behind FromJSON.
    auto object = bind_detail::ParseObject(body);
    ASSERT_FALSE(object) << body;
    EXPECT_EQ(object.error().Message(), message) << body;
  }
  EXPECT_TRUE(bind_detail::ParseObject(R"({"x":)" + nested(63) + "}"));
}

TEST(Bind, FormsAndQueries) {
  auto sample =
      SampleBinder().FromValues(util::ParseQuery("name=%E6%96%87&size=%2B7&is_dir=t&name=x&mode="));
  ASSERT_TRUE(sample) << sample.error().Message();
  EXPECT_EQ(sample->name, "\xe6\x96\x87");  // the first of repeated values
  EXPECT_EQ(sample->size, 7);
  EXPECT_TRUE(sample->dir);
  // Empty text reads as zero for a number rather than as a malformed integer.
  EXPECT_EQ(sample->mode, 0);

  // Twenty nines exceed 64 bits, so parsing fails before the sign matters: the negative one is out
  // of range, whereas -5 parses and then breaks the minimum of 0. The surrogate fails because a
  // second byte after 0xED may be at most 0x9F, and the overlong form because no valid sequence
  // starts with 0xC0.
  const std::pair<std::string, std::string> refused[] = {
      {"size=1", "name is required"},
      {"name=%FF", "name is not valid UTF-8"},
      {"name=%ED%A0%80", "name is not valid UTF-8"},  // a surrogate
      {"name=%C0%AF", "name is not valid UTF-8"},     // overlong
      {"name=a&size=x", "size must be an integer"},
      {"name=a&size=1e3", "size must be an integer"},
      {"name=a&size=-5", "size must not be negative"},
      {"name=a&size=99999999999999999999", "size is out of range"},
      {"name=a&size=-99999999999999999999", "size is out of range"},
      {"name=a&mode=300", "mode is out of range"},
      {"name=a&is_dir=yes", "is_dir must be true or false"},
  };
  for (const auto& [query, message] : refused) {
    auto result = SampleBinder().FromValues(util::ParseQuery(query));
    ASSERT_FALSE(result) << query;
    EXPECT_EQ(result.error().Message(), message) << query;
  }
}

TEST(Bind, PageOfAListing) {
  // An absent limit keeps the default of 500, but an explicit 0 stays 0 and is not replaced by it.
  // An empty offset also reads as 0.
  const struct {
    std::string query;
    std::int64_t offset, limit;
  } read[] = {
      {"", 0, 500},
      {"offset=3", 3, 500},
      {"limit=0&offset=", 0, 0},
      {"limit=9223372036854775807", 0, INT64_MAX},
  };
  for (const auto& c : read) {
    auto query = kPageBinder.FromValues(util::ParseQuery(c.query));
    ASSERT_TRUE(query) << c.query << ": " << query.error().Message();
    EXPECT_EQ(query->page.offset, c.offset) << c.query;
    EXPECT_EQ(query->page.limit, c.limit) << c.query;
  }
  auto negative = kPageBinder.FromJSON(R"({"limit":-1})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "limit must not be negative");
}

TEST(Bind, BodyFollowsTheContentType) {
  http::Request form;
  // The charset parameter must not hide the form type: the header is cut at the semicolon before
  // it is compared.
  form.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  form.body = "name=f";
  http::Context form_ctx(std::move(form));
  EXPECT_EQ(SampleBinder().Body(form_ctx).value().name, "f");

  // Without a Content-Type the body is read as JSON. Body and query carry different names, so a
  // mix-up of the two sources would show.
  http::Request json;
  json.body = R"({"name":"j"})";
  json.raw_query = "name=q&limit=20";
  http::Context json_ctx(std::move(json));
  EXPECT_EQ(SampleBinder().Body(json_ctx).value().name, "j");
  auto query = SampleBinder().Query(json_ctx);
  EXPECT_EQ(query.value().name, "q");
  EXPECT_EQ(query.value().limit, 20);
}

// Path integers read as bound fields do, refused with the parameter's name.
TEST(Bind, PathIntegers) {
  // Path values have no minimum, so negatives pass. The lowest int64 is a case of its own, as its
  // magnitude, 2^63, does not fit a positive int64. The same digits without the sign parse as
  // unsigned and then fail the range check. Blanks are not trimmed, so " 1" is refused.
  const std::pair<std::string, std::variant<std::int64_t, std::string>> cases[] = {
      {"42", std::int64_t{42}},
      {"-7", std::int64_t{-7}},
      {"+5", std::int64_t{5}},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"abc", std::string("id must be an integer")},
      {"12x", std::string("id must be an integer")},
      {" 1", std::string("id must be an integer")},
      {"9223372036854775808", std::string("id is out of range")},
      {"\xff", std::string("id is not valid UTF-8")},
  };
  for (const auto& [text, expected] : cases) {
    http::Context ctx(http::Request{});
    // Hands the pattern and parameters to the context directly, so the raw text reaches PathInt64
    // without a router.
    ctx.Start({}, "/things/:id", {{"id", text}});
    auto read = PathInt64(ctx, "id");
    // The alternative held by the expected value decides the outcome: an integer means success, a
    // string the refusal text.
    if (const auto* value = std::get_if<std::int64_t>(&expected)) {
      ASSERT_TRUE(read) << text << ": " << read.error().Message();
      EXPECT_EQ(*read, *value) << text;
    } else {
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().Message(), std::get<std::string>(expected)) << text;
      EXPECT_EQ(read.error().Kind(), util::ErrorKind::kInvalid) << text;
    }
  }
}

}  // namespace
}  // namespace moku::api
