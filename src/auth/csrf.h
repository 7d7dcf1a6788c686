// The cross-site request check. A browser sends the session cookie with
// requests that pages of other sites (or other ports of this host) make, so
// an unsafe request that only the cookie authenticates must show that it
// comes from this site's own pages: Sec-Fetch-Site "same-origin" or "none",
// or, from browsers without that header, an Origin (else Referer) that is
// the site's address or the request's own host. Sign-in is checked the same
// way, so that no page signs a visitor into another account. Requests that
// carry X-Token or Authorization, and those without the cookie, hold no
// ambient authority and pass. The middleware and SiteOrigin are safe from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::auth {

inline constexpr const char* kCrossSiteRefused =
    "cross-site request refused: send it from the site's own pages";

// "scheme://host[:port]" of a URL, lower case; empty when it has none.
std::string OriginOf(std::string_view url);

// The site's address (core.site's url) as an origin, read once and kept: set
// whenever the option changes, and read again after `lifetime` in case it
// was written by other means (the installation).
class SiteOrigin {
 public:
  // core.site's url, or an error while there is no database.
  using Lookup = std::function<util::Result<std::string>()>;
  struct Options {
    std::chrono::seconds lifetime{60};
    util::Clock clock = util::Time::Now;
  };

  explicit SiteOrigin(Lookup lookup) : SiteOrigin(std::move(lookup), Options()) {}
  SiteOrigin(Lookup lookup, Options options)
      : lookup_(std::move(lookup)), options_(std::move(options)) {}
  SiteOrigin(const SiteOrigin&) = delete;
  SiteOrigin& operator=(const SiteOrigin&) = delete;

  // core.site's url as it changes.
  void Set(std::string_view url);
  // The site's origin; empty when no address is recorded.
  std::string Get();

 private:
  void Keep(std::string origin, util::Time::Point now);

  Lookup lookup_;
  Options options_;
  std::mutex mutex_;
  std::string origin_;
  std::optional<util::Time::Point> read_at_;
};

// Whether the request shows that it comes from this site (see above); a
// request without any of the headers shows nothing.
enum class Provenance { kSameOrigin, kCrossSite, kUnknown };
Provenance ProvenanceOf(const http::Context& ctx, std::string_view site_origin);

// The middleware: 403 kCrossSiteRefused for the requests the check refuses.
http::HandlerFunc CrossSiteGuard(std::shared_ptr<SiteOrigin> site);

}  // namespace moku::auth
