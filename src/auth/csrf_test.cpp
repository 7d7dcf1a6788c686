/*
 * Exercises the pieces the cross-site check is built from: reducing a URL to its origin, judging a
 * request by its headers, and caching the site's own address. The first two are tables run through
 * pure functions. The last drives SiteOrigin with a fake lookup and a fake clock, so that expiry
 * is tested without waiting. The middleware itself is not run here.
 */
#include "auth/csrf.h"

#include <gtest/gtest.h>

namespace moku::auth {
namespace {

using std::chrono::seconds;

TEST(CsrfTest, OriginOfAUrl) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // Only the port that belongs to the scheme is dropped, so :443 goes from https while :8222
  // stays. User and password are cut at the last "@". A URL without a scheme or without a host
  // gives the empty origin.
  const Case cases[] = {
      {"https://Drive.Example.com/a/b?c", "https://drive.example.com"},
      {"https://drive.example.com:443/", "https://drive.example.com"},
      {"http://drive.example.com:80", "http://drive.example.com"},
      {"http://127.0.0.1:8222", "http://127.0.0.1:8222"},
      {"http://user:pw@host:81/x", "http://host:81"},
      {"null", ""},
      {"", ""},
      {"://x", ""},
      {"http:///path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

http::Context Request(http::Headers headers) {
  http::Request request;
  request.method = "POST";
  request.headers = std::move(headers);
  return http::Context(std::move(request));
}

TEST(CsrfTest, ProvenanceFromFetchMetadataThenOriginThenReferer) {
  const std::string site = "https://drive.example.com";
  struct Case {
    http::Headers headers;
    Provenance provenance;
  };
  // The order of precedence shows in the pairs: Sec-Fetch-Site decides alone, even against a
  // contradicting Origin, and Referer counts only without Origin. Ports are part of the host, so
  // 9999 against 8222 is cross-site. "null" is a sent origin without a host, hence cross-site and
  // not unknown.
  const Case cases[] = {
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}},
       Provenance::kSameOrigin},
      {{{"Sec-Fetch-Site", "none"}}, Provenance::kSameOrigin},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", site}}, Provenance::kCrossSite},
      {{{"Sec-Fetch-Site", "cross-site"}}, Provenance::kCrossSite},
      {{{"Origin", site}, {"Host", "10.0.0.5:8222"}}, Provenance::kSameOrigin},
      {{{"Origin", "http://127.0.0.1:8222"}, {"Host", "127.0.0.1:8222"}}, Provenance::kSameOrigin},
      {{{"Origin", "http://127.0.0.1:9999"}, {"Host", "127.0.0.1:8222"}}, Provenance::kCrossSite},
      {{{"Origin", "https://files.example.com"}, {"Host", "drive.example.com"}},
       Provenance::kCrossSite},
      {{{"Origin", "https://drive.example.com"},
        {"Host", "backend:8222"},
        {"X-Forwarded-Host", "drive.example.com"}},
       Provenance::kSameOrigin},
      {{{"Origin", "null"}, {"Host", "127.0.0.1:8222"}}, Provenance::kCrossSite},
      {{{"Referer", "http://127.0.0.1:8222/drive/1"}, {"Host", "127.0.0.1:8222"}},
       Provenance::kSameOrigin},
      {{{"Referer", "http://127.0.0.1:9999/attack.html"}, {"Host", "127.0.0.1:8222"}},
       Provenance::kCrossSite},
      {{{"Host", "127.0.0.1:8222"}}, Provenance::kUnknown},
  };
  for (const auto& c : cases) {
    http::Context ctx = Request(c.headers);
    // The failure label reads the first header, so each case needs at least one.
    EXPECT_EQ(ProvenanceOf(ctx, site), c.provenance) << c.headers.front().value;
  }
}

TEST(CsrfTest, TheSiteOriginIsReadOnceAndKeptUntilItChanges) {
  int lookups = 0;
  std::string stored = "https://drive.example.com/";
  util::Time now(util::Time::Point(seconds(1710460800)));
  // Both lambdas capture by reference: later changes to `stored` and `now` reach the cache.
  SiteOrigin site(
      [&]() -> util::Result<std::string> {
        ++lookups;
        return stored;
      },
      {.lifetime = seconds(60), .clock = [&] { return now; }});
  EXPECT_EQ(site.Get(), "https://drive.example.com");
  EXPECT_EQ(site.Get(), "https://drive.example.com");
  EXPECT_EQ(lookups, 1);
  site.Set("https://new.example.com");
  EXPECT_EQ(site.Get(), "https://new.example.com");
  EXPECT_EQ(lookups, 1);
  // Written by other means: seen after the lifetime.
  stored = "https://other.example.com";
  // An age of exactly 60 seconds is already too old, because Get keeps the value only while the
  // age is less than the lifetime.
  now = util::Time(now.point() + seconds(60));
  EXPECT_EQ(site.Get(), "https://other.example.com");
  EXPECT_EQ(lookups, 2);
}

}  // namespace
}  // namespace moku::auth
