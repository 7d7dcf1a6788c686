/*
 * Checks the text helpers against literal results, mostly as tables of input and expected output
 * run through one loop. The time tests also depend on process state: they set TZ and call tzset
 * before formatting, and unset it at the end, so they must not run beside other threads that read
 * the zone. Adding a case usually means adding a table row.
 */
#include <gtest/gtest.h>

#include "util/duration.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/time.h"
#include "util/url.h"

namespace moku::util {
namespace {

// Once a larger unit appears, the smaller ones are written even when zero ("1h0m0s"), while
// fractions lose their trailing zeros. Below a second the unit shrinks to fit: 1500 ns is "1.5µs".
TEST(GoDuration, MatchesGoText) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {12345678ns, "12.345678ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {hours(2) + minutes(3) + 4500ms, "2h3m4.5s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(GoDuration(value), text);
}

TEST(Url, PercentDecodeAndQuery) {
  // A "+" is a blank only when the flag asks for it; in a path it stands for itself.
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("%zz", false), std::nullopt);
  // An escape cut off by the end of the text is as malformed as one with letters that are not hex
  // digits.
  EXPECT_EQ(PercentDecode("abc%2", false), std::nullopt);
  // The empty piece between "&&" yields no pair, "c" without "=" gets an empty value, and the
  // second "a" is kept in its place rather than merged. The pairs "bad=%zz" and "k;x=1" are
  // dropped without spoiling the rest.
  EXPECT_EQ(ParseQuery("a=1&b=x+y&&c&a=2&bad=%zz&k;x=1"),
            (QueryValues{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}}));
}

}  // namespace
}  // namespace moku::util

namespace moku::util {
namespace {

TEST(Time, ZeroAndTextForms) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseDb("2024-03-15 02:00:00.500000");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->DbText(), "2024-03-15 02:00:00.500000");
  // The short fraction is padded to the same 500000 microseconds, so the two spellings give equal
  // instants.
  EXPECT_EQ(Time::ParseDb("2024-03-15T02:00:00.5Z"), parsed);
  EXPECT_EQ(Time::ParseDb("2024-03-15 02:00:00.5000001"), parsed);  // engines may give 7 digits
  EXPECT_EQ(Time::ParseDb("2024-03-15 02:00:00")->DbText(), "2024-03-15 02:00:00.000000");
  EXPECT_EQ(Time::ParseDb("2024-02-30 00:00:00"), std::nullopt);
  EXPECT_EQ(Time::ParseDb("garbage"), std::nullopt);
  // Year 1 read from a database equals the default value, so a stored zero time is still IsZero
  // after the round trip.
  EXPECT_EQ(Time::ParseDb("0001-01-01 00:00:00"), Time());
}

TEST(Time, RFC3339UsesTheServerOffsetAndTrimsFractions) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // One instant is shown under two zones: 02:00 UTC plus eight hours is 10:00 in Shanghai. Only
  // the text changes, since Time itself holds no zone.
  auto t = *Time::ParseDb("2024-03-15 02:00:00.120000");
  EXPECT_EQ(t.RFC3339(), "2024-03-15T10:00:00.12+08:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(t.RFC3339(), "2024-03-15T02:00:00.12Z");
  EXPECT_EQ(Time::ParseDb("2024-03-15 02:00:00")->RFC3339(), "2024-03-15T02:00:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

// Instants around offset changes, on whole hours and within hours, several
// in one hour and hours that share a memory slot, written through one writer
// per zone: each text is exactly its instant's own.
TEST(Time, ListedInstantsKeepTheirOwnOffsets) {
  struct Zone {
    const char* tz;
    std::vector<std::pair<const char*, const char*>> instants;  // database text, RFC 3339
  };
  // The order of the rows matters. The Lord Howe hour from 15:00 UTC holds a change, so its first
  // answer must not be reused for 15:50. The hours from 15:00 and 23:00 are eight apart and share
  // a ZoneOffsets slot, so 23:10 displaces the earlier hour before 15:40 and 15:20 ask for it
  // again. In Berlin, 1893-03-31 23:06:31 plus 53 min 28 s is 23:59:59, the last second of local
  // mean time; its offset is shown without the seconds.
  const Zone zones[] = {
      {"Australia/Lord_Howe",  // +10:30 to +11:00 at 15:30 UTC
       {{"2024-10-05 15:10:00", "2024-10-06T01:40:00+10:30"},
        {"2024-10-05 15:50:00", "2024-10-06T02:50:00+11:00"},
        {"2024-10-05 15:29:59.999999", "2024-10-06T01:59:59.999999+10:30"},
        {"2024-10-05 15:30:00", "2024-10-06T02:30:00+11:00"},
        {"2024-10-05 15:10:00", "2024-10-06T01:40:00+10:30"},
        {"2024-10-05 16:10:00", "2024-10-06T03:10:00+11:00"},
        {"2024-10-05 16:20:00", "2024-10-06T03:20:00+11:00"},
        {"2024-10-05 23:10:00", "2024-10-06T10:10:00+11:00"},
        {"2024-10-05 15:40:00", "2024-10-06T02:40:00+11:00"},
        {"2024-10-05 15:20:00", "2024-10-06T01:50:00+10:30"}}},
      {"America/St_Johns",  // -03:30 to -02:30 at 05:30 UTC
       {{"2024-03-10 05:00:00", "2024-03-10T01:30:00-03:30"},
        {"2024-03-10 05:45:00.25", "2024-03-10T03:15:00.25-02:30"},
        {"2024-03-10 05:29:59", "2024-03-10T01:59:59-03:30"},
        {"2024-11-03 04:29:59", "2024-11-03T01:59:59-02:30"},
        {"2024-11-03 04:30:00", "2024-11-03T01:00:00-03:30"}}},
      {"Europe/Berlin",  // on whole hours; local mean time before 1893
       {{"2024-10-27 00:30:00", "2024-10-27T02:30:00+02:00"},
        {"2024-10-27 00:59:59", "2024-10-27T02:59:59+02:00"},
        {"2024-10-27 00:10:00", "2024-10-27T02:10:00+02:00"},
        {"2024-10-27 01:00:00", "2024-10-27T02:00:00+01:00"},
        {"2024-10-27 01:59:59.5", "2024-10-27T02:59:59.5+01:00"},
        {"2024-03-31 00:59:59", "2024-03-31T01:59:59+01:00"},
        {"2024-03-31 01:00:00", "2024-03-31T03:00:00+02:00"},
        {"1893-03-31 23:06:31", "1893-03-31T23:59:59+00:53"},
        {"1893-03-31 23:06:32", "1893-04-01T00:06:32+01:00"},
        {"1893-03-31 23:00:00", "1893-03-31T23:53:28+00:53"},
        {"1969-12-31 23:59:59.5", "1970-01-01T00:59:59.5+01:00"},
        {"0001-01-01 00:00:00", "0001-01-01T00:00:00Z"}}},
      {"Asia/Kolkata",  // +06:30 to +05:30 at 17:30 UTC
       {{"1942-05-14 17:00:00", "1942-05-14T23:30:00+06:30"},
        {"1942-05-14 17:45:00", "1942-05-14T23:15:00+05:30"},
        {"2024-03-31 01:00:00", "2024-03-31T06:30:00+05:30"}}},
      {"UTC", {{"2024-03-31 01:00:00", "2024-03-31T01:00:00Z"}}},
  };
  for (const Zone& zone : zones) {
    ::setenv("TZ", zone.tz, 1);
    ::tzset();
    // A new writer for each zone, because offsets remembered under one TZ would be wrong under the
    // next.
    JsonWriter listing;
    listing.BeginArray();
    std::string want = "[";
    for (const auto& [db_text, text] : zone.instants) {
      Time instant = *Time::ParseDb(db_text);
      listing.Timestamp(instant);
      // RFC3339() asks the C library for each instant, so this checks the expected text apart from
      // the writer's listing.
      EXPECT_EQ(instant.RFC3339(), text) << zone.tz;
      // `want` starts as "[", one character, so a comma goes before every element but the first.
      want += (want.size() > 1 ? ",\"" : "\"") + std::string(text) + "\"";
    }
    listing.EndArray();
    EXPECT_EQ(listing.Take().text, want + "]") << zone.tz;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Random, TextAlphabetUuidAndDigests) {
  std::string text = RandomText(2000);
  EXPECT_EQ(text.size(), 2000u);
  // The alphabet has 61 characters: "0" is left out. A text of 2000 makes a stray character likely
  // to show.
  EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789"),
            std::string::npos);
  EXPECT_NE(RandomText(16), RandomText(16));
  std::string uuid = NewUUID();
  EXPECT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 holds the variant, whose
  // top bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The short form is the middle 16 of the 32 hex digits, with eight cut from each end.
  EXPECT_EQ(Md5HexShort("abc"), "3cd24fb0d6963f7d");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace moku::util

#include "util/base64.h"

namespace moku::util {
namespace {

TEST(Base64Url, EncodesAndDecodesStrictly) {
  // The last row covers the URL alphabet: bytes fb ff split into the values 62, 63 and 60, written
  // "-", "_" and "8".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "-_8", "-_8="},
  };
  for (const auto& [raw, bare, padded] : cases) {
    EXPECT_EQ(Base64UrlEncode(raw, false), bare);
    EXPECT_EQ(Base64UrlEncode(raw, true), padded);
    EXPECT_EQ(Base64UrlDecode(bare, false), raw);
    EXPECT_EQ(Base64UrlDecode(padded, true), raw);
  }
  std::size_t at = 0;
  // "+" belongs to the standard alphabet, not the URL one; the position reported is its index, 4,
  // just after the valid "Zm9v".
  EXPECT_EQ(Base64UrlDecode("Zm9v+A", false, &at), std::nullopt);
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(Base64UrlDecode("Zg==", false), std::nullopt);
  // A lone fifth character carries six bits, too few for a byte.
  EXPECT_EQ(Base64UrlDecode("Zm9vY", false), std::nullopt);
}

}  // namespace
}  // namespace moku::util

#include "util/text.h"

namespace moku::util {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControlBytes) {
  // The row with "\0" passes its length, since a string built from the bare literal would stop at
  // the NUL. Byte 7f counts as a control byte, while ff passes through though it is not valid
  // UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x01\x1f\x7f\0", 4), R"("\x01\x1f\x7f\x00")"},
      {"中文 \xff", "\"中文 \xff\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(Quote(text), quoted) << text;
}

TEST(ParseInt64, RefusesOrSaturatesAsAsked) {
  constexpr auto kSyntax = std::unexpected(IntegerError::kSyntax);
  constexpr auto kRange = std::unexpected(IntegerError::kRange);
  struct Case {
    std::string text;
    std::expected<std::int64_t, IntegerError> refused;
    std::expected<std::int64_t, IntegerError> saturated;
  };
  // Syntax errors are the same in both modes; only values past the range differ. The negative
  // limit reaches one further than the positive, so 9223372036854775808 is accepted only with a
  // "-".
  const Case cases[] = {
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-42", -42, -42},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"", kSyntax, kSyntax},
      {"+", kSyntax, kSyntax},
      {"-", kSyntax, kSyntax},
      {"abc", kSyntax, kSyntax},
      {"12x", kSyntax, kSyntax},
      {" 1", kSyntax, kSyntax},
      {"2 5", kSyntax, kSyntax},
      {"0x10", kSyntax, kSyntax},
      {"1_000", kSyntax, kSyntax},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", kRange, INT64_MAX},
      {"-9223372036854775809", kRange, INT64_MIN},
      {"99999999999999999999", kRange, INT64_MAX},
      {"-99999999999999999999", kRange, INT64_MIN},
      // Read left to right: the overflow comes before the letter.
      {"99999999999999999999x", kRange, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.refused) << c.text;
    EXPECT_EQ(ParseInt64(c.text, OutOfRange::kSaturate), c.saturated) << c.text;
  }
}

}  // namespace
}  // namespace moku::util
