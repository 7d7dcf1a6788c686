/*
 * Pins the shared vendor helpers to exact strings. URL and endpoint parsing run over tables in
 * which an empty expected field switches a row between success and refusal. Digests and dates are
 * compared with fixed answers. Error values are mostly checked through Text(), so one string
 * covers code, message and status together.
 */
#include "provider/vendor/vendor.h"

#include <gtest/gtest.h>

namespace moku::vendor {
namespace {

using namespace std::chrono;

// Accepted rows compare scheme and host only, so the path that ParseUrl also returns is not
// checked here.
TEST(ProviderVendorUrl, ParsesAndRefusesAsGoDoes) {
  struct Case {
    std::string text;
    std::string scheme;
    std::string host;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"https://cdn.example.com", "https", "cdn.example.com", ""},
      {"HTTP://cdn.example.com:8080/ignored?x=1#f", "http", "cdn.example.com:8080", ""},
      {"http://user:pw@cdn.example.com", "http", "cdn.example.com", ""},
      {"http://[::1]:9000", "http", "[::1]:9000", ""},
      {"http://host:", "http", "host:", ""},
      {"http://a b", "", "", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://cdn{1}.com", "", "",
       R"(parse "http://cdn{1}.com": invalid character "{" in host name)"},
      {"http://host:port", "", "", R"(parse "http://host:port": invalid port ":port" after host)"},
      {"http://[::1", "", "", R"(parse "http://[::1": missing ']' in host)"},
      {"://cdn.example.com", "", "", R"(parse "://cdn.example.com": missing protocol scheme)"},
      {"http://cdn\n", "", "",
       R"(parse "http://cdn\n": net/url: invalid control character in URL)"},
      {"http://cdn/%zz", "", "", R"(parse "http://cdn/%zz": invalid URL escape "%zz")"},
      {"http://a%2Fb", "", "", R"(parse "http://a%2Fb": invalid URL escape "%2F")"},
      {"1http://x", "", "", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    if (c.error.empty()) {
      // A fatal assertion is needed before url is dereferenced below; it also ends the whole test,
      // so later rows do not run.
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      EXPECT_EQ(url->scheme, c.scheme);
      EXPECT_EQ(url->host, c.host);
    } else {
      ASSERT_FALSE(url.has_value()) << url->host;
      EXPECT_EQ(url.error().Message(), c.error);
    }
  }
}

TEST(ProviderVendorUrl, EndpointsAddressBucketsByHostOrPath) {
  struct Case {
    std::string text;
    std::string host;  // of bucket "bkt"; empty: refused
    std::string path;
    std::string scheme;
  };
  // Without a scheme the endpoint gets https. Surrounding blanks and a lone trailing slash are
  // dropped, but a real path such as "/prefix" is refused. For bucket "bkt", a named host becomes
  // "bkt.<host>" with path "/", while an IP host stays as it is and the path becomes "/bkt/".
  const Case cases[] = {
      {"oss-cn-hangzhou.aliyuncs.com", "bkt.oss-cn-hangzhou.aliyuncs.com", "/", "https"},
      {" http://obs.example.com:8080/ ", "bkt.obs.example.com:8080", "/", "http"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000", "/bkt/", "http"},
      {"https://[::1]:9000", "[::1]:9000", "/bkt/", "https"},
      {"ftp://host", "", "", ""},
      {"https://host/prefix", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto endpoint = ParseEndpoint(c.text);
    // Checks both directions at once: a row with a host must parse and a row without one must be
    // refused. Refused rows then have nothing more to compare.
    ASSERT_EQ(endpoint.has_value(), !c.host.empty());
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->scheme, c.scheme);
    EXPECT_EQ(endpoint->BucketHost("bkt"), c.host);
    EXPECT_EQ(endpoint->BucketPath("bkt"), c.path);
  }
}

// The HMAC functions return raw bytes and need Hex around them, whereas Sha1Hex and Md5Hex already
// return text.
TEST(ProviderVendorDigest, KnownAnswers) {
  // RFC 2202 and RFC 4231 test case 2; RFC 4648 section 10.
  EXPECT_EQ(Hex(HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Md5Hex("password"), "5f933566e6a228758725650790720349");
  // Covers each padding case: one leftover byte gives "==", two give "=", and a multiple of three
  // gives none.
  const std::pair<std::string, std::string> base64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : base64) EXPECT_EQ(Base64(in), out);
}

TEST(ProviderVendorDigest, HttpDateIsEnglishGmt) {
  EXPECT_EQ(HttpDate(sys_days{2019y / May / 16} + 6h + 45min + 51s),
            "Thu, 16 May 2019 06:45:51 GMT");
  // Fractions of a second are cut off, not rounded: 58 s and 999 ms print as 58. A one-digit day
  // is padded to "09".
  EXPECT_EQ(HttpDate(sys_days{2016y / November / 9} + 14h + 26min + 58s + 999ms),
            "Wed, 09 Nov 2016 14:26:58 GMT");
}

TEST(ProviderVendorError, TextFromXmlBodyOrStatus) {
  // The request id is present in both the header and the body, with different values, to show
  // which one wins.
  net::Response with_body{
      .status = 404,
      .headers = {{"x-cos-request-id", "header-id"}},
      .body =
          "<?xml version='1.0' encoding='utf-8' ?><Error><Code>NoSuchCORSConfiguration</Code>"
          "<Message>The CORS configuration does not exist</Message>"
          "<RequestId>body-id</RequestId></Error>"};
  Error error = XmlServiceError(with_body, "x-cos-request-id");
  EXPECT_EQ(error.Text(),
            "NoSuchCORSConfiguration: The CORS configuration does not exist (status 404)");
  // The id in the body takes precedence; the header is the fallback, as the bodiless 403 below
  // shows.
  EXPECT_EQ(error.request_id, "body-id");
  EXPECT_TRUE(error.NotFound());

  net::Response bare{.status = 403, .headers = {{"x-obs-request-id", "abc"}}, .body = ""};
  error = XmlServiceError(bare, "x-obs-request-id");
  EXPECT_EQ(error.Text(), "Forbidden: Forbidden (status 403)");
  EXPECT_EQ(error.request_id, "abc");
  // 418 yields no reason phrase here, so code and message are both built from the number.
  EXPECT_EQ(StatusError(418).Text(), "Status418: HTTP status 418 (status 418)");
  // No answer came, so the status is 0 and Text() leaves out the "(status N)" ending.
  EXPECT_EQ(TransportError(util::Error("GET http://x/: Timeout was reached")).Text(),
            "RequestError: GET http://x/: Timeout was reached");
}

}  // namespace
}  // namespace moku::vendor
