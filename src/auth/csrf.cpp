#include "auth/csrf.h"

#include "http/cookies.h"
#include "http/envelope.h"
#include "util/text.h"

namespace moku::auth {
namespace {

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// A page of another site can make the browser send cookies, never headers.
bool CarriesHeaderCredentials(const http::Context& ctx) {
  return !ctx.Header("X-Token").empty() || !ctx.Header("Authorization").empty();
}

bool CarriesSessionCookie(const http::Context& ctx) {
  auto cookie = http::CookieValue(ctx, "x-token");
  return cookie && !cookie->empty();
}

bool IsSignIn(const http::Context& ctx) {
  return ctx.Req().method == "POST" && ctx.FullPath() == "/api/tokens";
}

// The host part of an origin ("http://a:1" gives "a:1").
std::string_view HostOf(std::string_view origin) {
  std::size_t sep = origin.find("://");
  return sep == std::string_view::npos ? std::string_view() : origin.substr(sep + 3);
}

}  // namespace

std::string OriginOf(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == 0 || sep == std::string_view::npos) return {};
  std::string scheme = util::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return {};
  std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.ends_with(default_port)) {
    authority.remove_suffix(default_port.size());
  }
  return scheme + "://" + util::AsciiLower(authority);
}

void SiteOrigin::Set(std::string_view url) { Keep(OriginOf(url), options_.clock().point()); }

std::string SiteOrigin::Get() {
  util::Time::Point now = options_.clock().point();
  {
    std::lock_guard lock(mutex_);
    if (read_at_ && *read_at_ <= now && now - *read_at_ < options_.lifetime) return origin_;
  }
  // Read outside the lock; an unreadable option counts as no address, for a
  // lifetime too, so that a database fault costs no query per request.
  auto url = lookup_();
  std::string origin = url ? OriginOf(*url) : std::string();
  Keep(origin, now);
  return origin;
}

void SiteOrigin::Keep(std::string origin, util::Time::Point now) {
  std::lock_guard lock(mutex_);
  origin_ = std::move(origin);
  read_at_ = now;
}

Provenance ProvenanceOf(const http::Context& ctx, std::string_view site_origin) {
  if (std::string_view fetch_site = ctx.Header("Sec-Fetch-Site"); !fetch_site.empty()) {
    bool own = fetch_site == "same-origin" || fetch_site == "none";
    return own ? Provenance::kSameOrigin : Provenance::kCrossSite;
  }
  std::string_view sent = ctx.Header("Origin");
  if (sent.empty()) sent = ctx.Header("Referer");
  if (sent.empty()) return Provenance::kUnknown;
  // "null" (sandboxed and opaque origins) has no host and is refused below.
  std::string origin = OriginOf(sent);
  if (!site_origin.empty() && origin == site_origin) return Provenance::kSameOrigin;
  std::string_view host = HostOf(origin);
  if (host.empty()) return Provenance::kCrossSite;
  for (std::string_view own : {ctx.Header("Host"), ctx.Header("X-Forwarded-Host")}) {
    if (!own.empty() && host == util::AsciiLower(own)) return Provenance::kSameOrigin;
  }
  return Provenance::kCrossSite;
}

http::HandlerFunc CrossSiteGuard(std::shared_ptr<SiteOrigin> site) {
  return [site = std::move(site)](http::Context& ctx) {
    if (IsSafeMethod(ctx.Req().method) || CarriesHeaderCredentials(ctx)) return;
    bool cookie = CarriesSessionCookie(ctx);
    if (!cookie && !IsSignIn(ctx)) return;
    Provenance provenance = ProvenanceOf(ctx, site->Get());
    if (provenance == Provenance::kSameOrigin) return;
    // A sign-in that names no origin is a program's: browsers always say
    // where a form or script comes from. A cookie must always show it.
    if (provenance == Provenance::kUnknown && !cookie) return;
    http::JSONError(ctx, 403, kCrossSiteRefused);
  };
}

}  // namespace moku::auth
