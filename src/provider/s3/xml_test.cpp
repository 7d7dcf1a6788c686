/*
 * Feeds literal XML text to the S3 body readers and compares the text of the body writers
 * character for character, with no client or network involved. The reader tests check that values
 * come out as the service sent them, with entities decoded and ETag quotes kept, and that a wrong
 * root element, a cut document or a half-numeric value is an error. The writer tests check
 * escaping, element order and the refusal of characters that XML would lose. Larger tests run a
 * table of cases through one loop, and the CORS test also reads back what it wrote.
 */
#include "provider/s3/xml.h"

#include <gtest/gtest.h>

namespace moku::s3 {
namespace {

// Covers the three shapes of a page: cut off with no NextMarker, cut off with one, and final.
// Without a delimiter next_marker stays empty although truncated is true, so a caller has to go on
// from the last key, as S3Provider::ListPage does.
TEST(S3Xml, ListBucketResultPages) {
  struct Case {
    std::string name;
    std::string body;
    bool truncated;
    std::string next_marker;
    std::vector<ObjectSummary> objects;
    std::vector<std::string> prefixes;
  };
  // The first case carries the edge values. The key " " must survive, although pugixml drops text
  // made only of blanks unless told otherwise. Size 5368709120 is 5 GiB and does not fit 32 bits.
  // An ETag written with &quot; and one with plain quotes both keep their quotes, and a missing
  // StorageClass reads as "".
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
    // The assertion has to come before the fields are read, since a failed result holds no page.
    // It ends the whole test, so later cases do not run after a case that fails here.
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
  // An empty body and an unclosed element are both malformed, while a well-formed document with
  // another root gets a message naming that root. The last case shows that a number must be digits
  // to its end: "12x" is refused, not read as 12.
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
    // Matching by find lets the message carry more text around the expected part.
    EXPECT_NE(page.error().Message().find(c.message), std::string::npos) << page.error().Message();
  }
}

// An element the struct has no field for, here Key, is passed over. Empty text and a document with
// another root both give nullopt, so the reader can be tried on a body of unknown kind.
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
  // The s suffix keeps the NUL inside the string: "a\0b"s has three characters, while a plain
  // literal turned into a std::string would stop at "a" and test nothing. Each bad key follows a
  // good one to show that one such key fails the whole body and is not left out of it.
  for (const std::string& key : {"a\0b"s, "\x01"s, "x\x1fy"s, "a\r"s}) {
    auto body = BuildDeleteBody({"fine", key}, true);
    ASSERT_FALSE(body.has_value()) << body.value();
    EXPECT_EQ(body.error().Kind(), util::ErrorKind::kInvalid);
  }
  // Tab and line feed are control characters that XML can carry, so they pass and are written raw.
  EXPECT_EQ(BuildDeleteBody({"tab\tline\n"}, true).value(),
            "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>"
            "<Object><Key>tab\tline\n</Key></Object></Delete>");
}

// In element text <, > and & are escaped but double quotes stay as they are. The keys keep the
// order they were given in.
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
  // A value here says only that the document was read. The same result can list keys that were not
  // deleted, so a caller has to look at errors as well.
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->deleted, (std::vector<std::string>{"a.txt", "never"}));
  EXPECT_EQ(result->errors,
            (std::vector<DeleteError>{{"locked", "AccessDenied", "Access Denied"}}));
}

// The expected text fixes the default style's order: ID, AllowedHeader, AllowedMethod,
// AllowedOrigin, ExposeHeader, MaxAgeSeconds. The two rules leave out different parts: an empty
// id, an empty list or a nullopt age writes no element at all, and reading that back gives the
// same empty value, so the rules compare equal after the round trip.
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
  // A max age with a unit is an error: "5m" must not become 5 seconds.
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

// ---- Multipart uploads ----

TEST(S3Xml, InitiateMultipartUploadResult) {
  // Only XML decoding is applied to the id: &amp; becomes & while +, / and = stay as sent. Any
  // other change would make the id useless for the calls that follow.
  auto id = ParseInitiateMultipartUploadResult(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><Key>a b</Key>"
      "<UploadId>VXBsb2Fk+/=&amp;x</UploadId></InitiateMultipartUploadResult>");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "VXBsb2Fk+/=&x");
  struct Case {
    std::string body;
    std::string message;
  };
  // A document with the right root but no UploadId is an error too, as an empty id would only fail
  // later, in calls that depend on it.
  const Case cases[] = {
      {"<InitiateMultipartUploadResult><Key>k</Key></InitiateMultipartUploadResult>",
       "InitiateMultipartUploadResult without an UploadId"},
      {"<Error><Code>AccessDenied</Code></Error>",
       "expected a InitiateMultipartUploadResult XML document, got <Error>"},
      {"<InitiateMultipartUploadResult>", "malformed InitiateMultipartUploadResult XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto failed = ParseInitiateMultipartUploadResult(c.body);
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_NE(failed.error().Message().find(c.message), std::string::npos)
        << failed.error().Message();
  }
}

// Follows the paging fields: a cut page gives the number to go on from, 3 after parts 2 and 3, and
// a page without NextPartNumberMarker gives 0. An upload with no parts yet is a valid, empty page
// and not an error.
TEST(S3Xml, ListPartsResultPages) {
  struct Case {
    std::string name;
    std::string body;
    bool truncated;
    int next_marker;
    std::vector<PartSummary> parts;
  };
  // 10000 is the highest part number S3 accepts, and a part of 5368709120 bytes needs the 64-bit
  // size. A part without LastModified gets an empty string.
  const Case cases[] = {
      {"truncated",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>b</Bucket><Key>k</Key>
<UploadId>u</UploadId><PartNumberMarker>1</PartNumberMarker><NextPartNumberMarker>3</NextPartNumberMarker>
<MaxParts>2</MaxParts><IsTruncated>true</IsTruncated>
<Part><PartNumber>2</PartNumber><LastModified>2024-01-02T03:04:05.000Z</LastModified>
<ETag>&quot;7778aef83f66abc1fa1e8477f296d394&quot;</ETag><Size>5242880</Size></Part>
<Part><PartNumber>3</PartNumber><LastModified>2024-01-02T03:04:06.000Z</LastModified>
<ETag>"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"</ETag><Size>5368709120</Size></Part>
</ListPartsResult>)",
       true,
       3,
       {{2, "\"7778aef83f66abc1fa1e8477f296d394\"", 5242880, "2024-01-02T03:04:05.000Z"},
        {3, "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", 5368709120, "2024-01-02T03:04:06.000Z"}}},
      {"last page",
       "<ListPartsResult><IsTruncated>false</IsTruncated><Part><PartNumber>10000</PartNumber>"
       "<ETag>\"e\"</ETag><Size>3</Size></Part></ListPartsResult>",
       false,
       0,
       {{10000, "\"e\"", 3, ""}}},
      {"no parts yet",
       "<ListPartsResult><IsTruncated>false</IsTruncated></ListPartsResult>",
       false,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ParseListPartsResult(c.body);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->truncated, c.truncated);
    EXPECT_EQ(page->next_marker, c.next_marker);
    EXPECT_EQ(page->parts, c.parts);
  }
}

TEST(S3Xml, ListPartsResultRefusesBadNumbers) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A sign with no digits, "-", is no number. The bad Size message names the part, which works
  // because PartNumber was read correctly; the marker is checked even when the page has no parts.
  const Case cases[] = {
      {"<ListPartsResult><Part><PartNumber>x</PartNumber><Size>1</Size></Part></ListPartsResult>",
       "ListPartsResult: bad PartNumber \"x\""},
      {"<ListPartsResult><Part><PartNumber>1</PartNumber><Size>-</Size></Part></ListPartsResult>",
       "ListPartsResult: bad Size \"-\" of part 1"},
      {"<ListPartsResult><NextPartNumberMarker>2b</NextPartNumberMarker></ListPartsResult>",
       "ListPartsResult: bad NextPartNumberMarker \"2b\""},
      {"<Error><Code>NoSuchUpload</Code></Error>",
       "expected a ListPartsResult XML document, got <Error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto page = ParseListPartsResult(c.body);
    ASSERT_FALSE(page.has_value());
    EXPECT_NE(page.error().Message().find(c.message), std::string::npos) << page.error().Message();
  }
}

// ETags go back with their quotes, which are not escaped, while <, & and > between them are.
TEST(S3Xml, CompleteMultipartUploadBody) {
  auto body = BuildCompleteMultipartUpload({{1, "\"a54357aff0632cce46d942af68356b38\""},
                                            {2, "\"0c78aef83f66abc1fa1e8477f296d394\""},
                                            {10000, "\"<&>\""}});
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(
      *body,
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Part><PartNumber>1</PartNumber><ETag>\"a54357aff0632cce46d942af68356b38\"</ETag></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>\"0c78aef83f66abc1fa1e8477f296d394\"</ETag></Part>"
      "<Part><PartNumber>10000</PartNumber><ETag>\"&lt;&amp;&gt;\"</ETag></Part>"
      "</CompleteMultipartUpload>");
  // The length 5 counts both quotes, a, the NUL and b. Without it the string would end at the NUL,
  // and the refusal would not be tested.
  auto refused = BuildCompleteMultipartUpload({{1, std::string("\"a\0b\"", 5)}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kInvalid);
}

// S3 may fail a completion after its 200 is sent: the body then is an
// <Error>, which must not read as a completed upload.
TEST(S3Xml, CompleteMultipartUploadResultOrAnErrorInIt) {
  // The service sends blanks while it joins the parts, before the document.
  const std::string done =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n              \n"
      "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Location>http://b.s3.amazonaws.com/a%20b</Location><Bucket>b</Bucket><Key>a b</Key>"
      "<ETag>\"3858f62230ac3c915f300c664312c11f-9\"</ETag></CompleteMultipartUploadResult>";
  auto result = ParseCompleteMultipartUploadResult(done);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->key, "a b");
  EXPECT_EQ(result->etag, "\"3858f62230ac3c915f300c664312c11f-9\"");
  // For one body just one of the two readers may succeed. The finished document must not look like
  // an error here, and the failed one below must not look like a result.
  EXPECT_FALSE(ParseErrorBody(done).has_value());

  const std::string failed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n          \n"
      "<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try "
      "again.</Message><RequestId>656c76696e6727732072657175657374</RequestId></Error>";
  // The status line cannot tell these two bodies apart, so the refusal has to come from the root
  // element.
  EXPECT_FALSE(ParseCompleteMultipartUploadResult(failed).has_value());
  auto error = ParseErrorBody(failed);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "InternalError");
  EXPECT_EQ(error->request_id, "656c76696e6727732072657175657374");
}

// The next page needs both markers, since one key can have several uploads in progress. They match
// the last upload listed, "p/b & c" with "id+2". The ID nested in Initiator must not be taken for
// the upload's own id.
TEST(S3Xml, ListMultipartUploadsResultPages) {
  auto page = ParseListMultipartUploadsResult(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<ListMultipartUploadsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>b</Bucket>
<KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker><NextKeyMarker>p/b &amp; c</NextKeyMarker>
<NextUploadIdMarker>id+2</NextUploadIdMarker><Prefix>p/</Prefix><MaxUploads>2</MaxUploads>
<IsTruncated>true</IsTruncated>
<Upload><Key>p/a</Key><UploadId>id1</UploadId><Initiator><ID>x</ID></Initiator>
<StorageClass>STANDARD</StorageClass><Initiated>2010-11-10T20:48:33.000Z</Initiated></Upload>
<Upload><Key>p/b &amp; c</Key><UploadId>id+2</UploadId><Initiated>2010-11-10T20:49:33.000Z</Initiated></Upload>
</ListMultipartUploadsResult>)");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_key_marker, "p/b & c");
  EXPECT_EQ(page->next_upload_id_marker, "id+2");
  EXPECT_EQ(page->uploads,
            (std::vector<UploadSummary>{{"p/a", "id1", "2010-11-10T20:48:33.000Z"},
                                        {"p/b & c", "id+2", "2010-11-10T20:49:33.000Z"}}));

  auto last = ParseListMultipartUploadsResult(
      "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated></ListMultipartUploadsResult>");
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_FALSE(last->truncated);
  EXPECT_TRUE(last->uploads.empty());
  // Another kind of listing is refused by its root, and not read as a page without uploads.
  EXPECT_FALSE(ParseListMultipartUploadsResult("<ListBucketResult/>").has_value());
}

}  // namespace
}  // namespace moku::s3
