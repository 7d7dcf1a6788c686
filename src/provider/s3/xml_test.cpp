#include "provider/s3/xml.h"

#include <gtest/gtest.h>

namespace moku::s3 {
namespace {

TEST(S3Xml, ListBucketResultPages) {
  struct Case {
    std::string name;
    std::string body;
    bool truncated;
    std::string next_marker;
    std::vector<ObjectSummary> objects;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {"truncated without NextMarker",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>p/</Prefix>
<Marker></Marker><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>
<Contents><Key>p/a &amp; b.txt</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>
<ETag>&quot;9a0364b9e99bb480dd25e1f0284c8555&quot;</ETag><Size>7</Size><StorageClass>STANDARD</StorageClass></Contents>
<Contents><Key> </Key><LastModified>x</LastModified><ETag>"e"</ETag><Size>5368709120</Size></Contents>
</ListBucketResult>)",
       true,
       "",
       {{"p/a & b.txt", "2024-01-02T03:04:05.000Z", "\"9a0364b9e99bb480dd25e1f0284c8555\"", 7,
         "STANDARD"},
        {" ", "x", "\"e\"", 5368709120, ""}},
       {}},
      {"delimited, with NextMarker and common prefixes",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>d/</NextMarker>"
       "<CommonPrefixes><Prefix>c/</Prefix></CommonPrefixes>"
       "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes></ListBucketResult>",
       true,
       "d/",
       {},
       {"c/", "d/"}},
      {"last page",
       "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>",
       false,
       "",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ParseListBucketResult(c.body);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->truncated, c.truncated);
    EXPECT_EQ(page->next_marker, c.next_marker);
    EXPECT_EQ(page->objects, c.objects);
    EXPECT_EQ(page->common_prefixes, c.prefixes);
  }
}

TEST(S3Xml, RefusesWhatIsNotTheExpectedDocument) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"", "malformed ListBucketResult XML"},
      {"<ListBucketResult><Contents>", "malformed ListBucketResult XML"},
      {"<Error><Code>NoSuchBucket</Code></Error>",
       "expected a ListBucketResult XML document, got <Error>"},
      {"<ListBucketResult><Contents><Key>k</Key><Size>12x</Size></Contents></ListBucketResult>",
       "bad Size \"12x\" for key \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto page = ParseListBucketResult(c.body);
    ASSERT_FALSE(page.has_value());
    EXPECT_NE(page.error().Message().find(c.message), std::string::npos) << page.error().Message();
  }
}

TEST(S3Xml, ErrorBody) {
  auto error = ParseErrorBody(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
      "<Message>The specified key does not exist.</Message><Key>a</Key>"
      "<RequestId>4442587FB7D0A2F9</RequestId></Error>");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "NoSuchKey");
  EXPECT_EQ(error->message, "The specified key does not exist.");
  EXPECT_EQ(error->request_id, "4442587FB7D0A2F9");
  EXPECT_FALSE(ParseErrorBody("").has_value());
  EXPECT_FALSE(ParseErrorBody("<CopyObjectResult/>").has_value());
}

// Cut at a NUL, "a\0b" would delete the live object "a"; a raw carriage
// return would be read as a line feed.
TEST(S3Xml, DeleteBodyRefusesKeysXmlCannotCarry) {
  using namespace std::string_literals;
  for (const std::string& key : {"a\0b"s, "\x01"s, "x\x1fy"s, "a\r"s}) {
    auto body = BuildDeleteBody({"fine", key}, true);
    ASSERT_FALSE(body.has_value()) << body.value();
    EXPECT_EQ(body.error().Kind(), util::ErrorKind::kInvalid);
  }
  EXPECT_EQ(BuildDeleteBody({"tab\tline\n"}, true).value(),
            "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>"
            "<Object><Key>tab\tline\n</Key></Object></Delete>");
}

TEST(S3Xml, MultiObjectDelete) {
  EXPECT_EQ(BuildDeleteBody({"a.txt", "dir/<b> & \"c\""}, false).value(),
            "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>false</Quiet>"
            "<Object><Key>a.txt</Key></Object>"
            "<Object><Key>dir/&lt;b&gt; &amp; \"c\"</Key></Object></Delete>");
  auto result = ParseDeleteResult(
      "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Deleted><Key>a.txt</Key></Deleted><Deleted><Key>never</Key></Deleted>"
      "<Error><Key>locked</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
      "</DeleteResult>");
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->deleted, (std::vector<std::string>{"a.txt", "never"}));
  EXPECT_EQ(result->errors,
            (std::vector<DeleteError>{{"locked", "AccessDenied", "Access Denied"}}));
}

TEST(S3Xml, CorsConfigurationKeepsOrderAndRoundTrips) {
  const std::vector<CorsRule> rules = {
      {"", {"content-type", "content-disposition", "x-amz-acl"}, {"GET", "PUT"}, {"*"}, {}, 300},
      {"second", {}, {"HEAD"}, {"https://a.example", "https://b.example"}, {"ETag"}, std::nullopt},
  };
  std::string xml = BuildCorsConfiguration(rules);
  EXPECT_EQ(xml,
            "<CORSConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><CORSRule>"
            "<AllowedHeader>content-type</AllowedHeader>"
            "<AllowedHeader>content-disposition</AllowedHeader>"
            "<AllowedHeader>x-amz-acl</AllowedHeader>"
            "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
            "<AllowedOrigin>*</AllowedOrigin><MaxAgeSeconds>300</MaxAgeSeconds></CORSRule>"
            "<CORSRule><ID>second</ID><AllowedMethod>HEAD</AllowedMethod>"
            "<AllowedOrigin>https://a.example</AllowedOrigin>"
            "<AllowedOrigin>https://b.example</AllowedOrigin>"
            "<ExposeHeader>ETag</ExposeHeader></CORSRule></CORSConfiguration>");
  auto parsed = ParseCorsConfiguration(xml);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(*parsed, rules);
  EXPECT_FALSE(ParseCorsConfiguration("<CORSConfiguration><CORSRule><MaxAgeSeconds>5m"
                                      "</MaxAgeSeconds></CORSRule></CORSConfiguration>")
                   .has_value());
}

TEST(S3Xml, CopyObjectResult) {
  auto result = ParseCopyObjectResult(
      "<CopyObjectResult><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
      "<ETag>\"abc\"</ETag></CopyObjectResult>");
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->etag, "\"abc\"");
  EXPECT_EQ(result->last_modified, "2024-01-02T03:04:05.000Z");
}

}  // namespace
}  // namespace moku::s3
