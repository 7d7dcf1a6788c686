/*
 * Checks how providers are made from a config and how the shared helpers behave. The registry
 * tests call New with a config built on BaseConfig and look at the concrete type, the error or the
 * URLs that come out. The other tests feed fixed input to the header rebuild, the conversion of
 * client errors and the attachment disposition. Most tests walk a table of cases, with
 * SCOPED_TRACE or a streamed value naming the row that failed.
 */
#include "provider/provider.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "provider/s3/client.h"
#include "provider/s3_provider.h"
#include "provider/uss_provider.h"
#include "provider/vendor/vendor.h"
#include "provider/vendor_providers.h"

namespace moku::provider {
namespace {

// A config that New accepts under every registered name. Tests blank or replace single fields of
// it, so a failure points at the field they changed.
Config BaseConfig(std::string name) {
  return Config{.provider = std::move(name),
                .bucket = "moku-files",
                .endpoint = "s3.example.com",
                .region = "us-east-1",
                .custom_host = {},
                .access_key = "AK",
                .access_secret = "SK",
                .path_style = 0};
}

TEST(ProviderRegistry, HoldsExactlyTheNineNames) {
  std::vector<std::string> names = Names();
  // Sorting makes the check independent of the order in which Names() lists them. Comparing whole
  // vectors also fails on an extra or a doubled name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"COS", "KODO", "MINIO", "NOS", "OBS", "OSS", "S3",
                                             "US3", "USS"}));
}

TEST(ProviderRegistry, NamesMatchWithoutCaseAndPickTheirProvider) {
  struct Case {
    std::string name;
    std::string error;  // empty: made
    // Stays nullptr in the rows that expect an error; the loop calls it only when error is empty.
    bool (*is_kind)(const Provider&);
  };
  // typeid compares the exact dynamic type, so a class derived from S3Provider would not pass for
  // "s3". The rows with blanks show that names are not trimmed: " s3" is looked up as it stands,
  // hence the two blanks in its message.
  const Case cases[] = {
      {"s3", "", [](const Provider& p) { return typeid(p) == typeid(S3Provider); }},
      {"S3", "", [](const Provider& p) { return typeid(p) == typeid(S3Provider); }},
      {"kodo", "", [](const Provider& p) { return typeid(p) == typeid(S3Provider); }},
      {"Cos", "", [](const Provider& p) { return typeid(p) == typeid(CosProvider); }},
      {"oss", "", [](const Provider& p) { return typeid(p) == typeid(OssProvider); }},
      {"obs", "", [](const Provider& p) { return typeid(p) == typeid(ObsProvider); }},
      {"MinIO", "", [](const Provider& p) { return typeid(p) == typeid(UntouchedCorsProvider); }},
      {"nos", "", [](const Provider& p) { return typeid(p) == typeid(UntouchedCorsProvider); }},
      {"us3", "", [](const Provider& p) { return typeid(p) == typeid(UntouchedCorsProvider); }},
      {"uss", "", [](const Provider& p) { return typeid(p) == typeid(UssProvider); }},
      {" s3", "provider  s3 not found", nullptr},
      {"s3 ", "provider s3  not found", nullptr},
      {"", "provider  not found", nullptr},
      {"gcs", "provider gcs not found", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    auto made = New(BaseConfig(c.name));
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, not just this row; going on would dereference a
      // result that holds no provider.
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      EXPECT_TRUE(c.is_kind(**made));
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().Message(), c.error);
      EXPECT_EQ(made.error().Kind(), util::ErrorKind::kInvalid);
    }
  }
}

TEST(ProviderRegistry, NewDefaultsTheRegionAndTheCustomHostsScheme) {
  struct Case {
    std::string region;
    std::string custom_host;
    std::string public_url;
    // The region is visible only inside the credential scope, where the slashes are
    // percent-encoded: "eu-west-1" shows up as "%2Feu-west-1%2Fs3%2Faws4_request".
    std::string scope;  // of the signed download URL
    std::string uss_public_url;
  };
  const Case cases[] = {
      {"", "", "https://moku-files.s3.example.com/a%20b.txt", "%2Fauto%2Fs3%2Faws4_request",
       "http://s3.example.com/a b.txt"},
      {"eu-west-1", "cdn.example.com", "http://cdn.example.com/a%20b.txt",
       "%2Feu-west-1%2Fs3%2Faws4_request", "http://cdn.example.com/a b.txt"},
      {"", "https://cdn.example.com:8443", "https://cdn.example.com:8443/a%20b.txt",
       "%2Fauto%2Fs3%2Faws4_request", "https://cdn.example.com:8443/a b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.custom_host);
    Config config = BaseConfig("S3");
    config.region = c.region;
    config.custom_host = c.custom_host;
    auto made = New(config);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    EXPECT_EQ((*made)->PublicURL("a b.txt"), c.public_url);
    auto get = (*made)->SignedGetURL("a b.txt", "a b.txt");
    ASSERT_TRUE(get.has_value()) << get.error().Message();
    // Only the scope is searched for, since the signing time and the signature differ from run to
    // run.
    EXPECT_NE(get->find(c.scope), std::string::npos) << *get;
    // The same adjustments reach the provider that is not S3-compatible.
    config.provider = "USS";
    auto uss = New(config);
    ASSERT_TRUE(uss.has_value());
    EXPECT_EQ((*uss)->PublicURL("a b.txt"), c.uss_public_url);
  }
  Config bad = BaseConfig("minio");
  bad.custom_host = "cdn example.com";
  auto made = New(bad);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(),
            R"(parse "http://cdn example.com": invalid character " " in host name)");
}

TEST(ProviderHeaderRebuild, CanonicalNamesKeepValueOrder) {
  // Two spellings of one name must merge without sorting their values: "b", "a" and then "c". A
  // header with no values keeps its entry, and a name with a blank, which is no valid header name,
  // passes through unchanged.
  HeaderMap in{{"content-type", {"text/plain"}},
               {"x-amz-acl", {"private"}},
               {"X-AMZ-META-TAGS", {"b", "a"}},
               {"x-amz-meta-tags", {"c"}},
               {"etag", {}},
               {"bad name", {"kept as is"}}};
  HeaderMap expected{{"Content-Type", {"text/plain"}},
                     {"X-Amz-Acl", {"private"}},
                     {"X-Amz-Meta-Tags", {"b", "a", "c"}},
                     {"Etag", {}},
                     {"bad name", {"kept as is"}}};
  EXPECT_EQ(HeaderRebuild(in), expected);
}

// A missing object is told apart by its kind, whichever client answered.
TEST(ProviderNotFound, OnlyA404IsNotFound) {
  using util::ErrorKind;
  // Status 0 is what the S3 client reports when it has no HTTP status to give. A 403 must not read
  // as absence, because the object may well exist.
  const std::pair<int, ErrorKind> cases[] = {
      {404, ErrorKind::kNotFound}, {403, ErrorKind::kInternal}, {0, ErrorKind::kInternal}};
  for (const auto& [status, kind] : cases) {
    EXPECT_EQ((s3::Error{.status = status, .code = "X"}.AsUtil().Kind()), kind) << status;
    EXPECT_EQ((vendor::Error{.status = status, .code = "X"}.AsUtil().Kind()), kind) << status;
  }
  const s3::Error missing{.status = 404, .code = "NotFound", .message = "Not Found"};
  EXPECT_EQ(missing.AsUtil().Message(), "NotFound: Not Found (status 404)");
}

// Names download exactly as they are: no "+" for a blank, the UTF-8 name in
// filename*, and an ASCII stand-in that cannot end the quoted string early.
TEST(ProviderAttachmentDisposition, GivesTheExactNameAndAnAsciiFallback) {
  struct Case {
    std::string name;
    std::string disposition;
  };
  // The fallback puts one "_" for each character, not for each byte: five Chinese characters of
  // three bytes give "_____", and the four-byte emoji gives a single "_". Quote and backslash are
  // replaced too, while ";" may stay because it sits inside the quotes.
  const Case cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"my file #1 (draft).txt",
       "attachment; filename=\"my file #1 (draft).txt\"; "
       "filename*=UTF-8''my%20file%20%231%20%28draft%29.txt"},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6\xE5\x90\x8D.txt",
       "attachment; filename=\"_____.txt\"; "
       "filename*=UTF-8''%E4%B8%AD%E6%96%87%E6%96%87%E4%BB%B6%E5%90%8D.txt"},
      {"say \"hi\"\\now;.txt",
       "attachment; filename=\"say _hi__now;.txt\"; "
       "filename*=UTF-8''say%20%22hi%22%5Cnow%3B.txt"},
      {"caf\xC3\xA9+50%\xF0\x9F\x98\x80",
       "attachment; filename=\"caf_+50%_\"; filename*=UTF-8''caf%C3%A9%2B50%25%F0%9F%98%80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttachmentDisposition(c.name), c.disposition);
  }
}

}  // namespace
}  // namespace moku::provider
