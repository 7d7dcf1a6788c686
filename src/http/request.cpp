/*
 * Turns query parameters into integers and request headers into an origin string, with fallbacks
 * in place of errors.
 */
#include "http/request.h"

#include "util/text.h"

namespace moku::http {

std::int64_t ParseInt64Saturating(std::string_view text) {
  return util::ParseInt64(text, util::OutOfRange::kSaturate).value_or(0);
}

std::int64_t QueryInt64(const Context& ctx, std::string_view name) {
  return ParseInt64Saturating(ctx.Query(name));
}

std::string GetOrigin(const Context& ctx) {
  // The comparison is exact; a missing header gives http.
  std::string_view scheme = ctx.Header("X-Forwarded-Proto") == "https" ? "https" : "http";
  std::string_view host = ctx.Header("X-Forwarded-Host");
  // Without a forwarded host, the request's own one is used.
  if (host.empty()) host = ctx.Header("Host");
  return std::string(scheme) + "://" + std::string(host);
}

}  // namespace moku::http
