#include "http/request.h"

#include <limits>

namespace moku::http {

std::int64_t ParseInt64Saturating(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate negatively so that the minimum fits; an overflow answers the
  // limit at once, before later characters are looked at.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return negative ? kMin : kMax;
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == kMin ? kMax : -value;
}

std::int64_t ParamInt64(const Context& ctx, std::string_view name) {
  return ParseInt64Saturating(ctx.Param(name));
}

std::int64_t QueryInt64(const Context& ctx, std::string_view name) {
  return ParseInt64Saturating(ctx.Query(name));
}

std::string GetOrigin(const Context& ctx) {
  std::string_view scheme = ctx.Header("X-Forwarded-Proto") == "https" ? "https" : "http";
  std::string_view host = ctx.Header("X-Forwarded-Host");
  if (host.empty()) host = ctx.Header("Host");
  return std::string(scheme) + "://" + std::string(host);
}

}  // namespace moku::http
