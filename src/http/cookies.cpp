/*
 * Finds cookies in a request's headers and appends new ones to the response being built. Reading
 * scans the header text on each call and returns an owned copy, and writing only touches the
 * response, so a cookie set during a request does not show up in later reads of it.
 */
#include "http/cookies.h"
#include "util/text.h"
#include "util/url.h"

#include <strings.h>

namespace moku::http {
std::optional<std::string> CookieValue(const Context& ctx, std::string_view name) {
  for (const Header& header : ctx.Req().headers) {
    if (header.name.size() != 6 || ::strncasecmp(header.name.data(), "Cookie", 6) != 0) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      std::size_t semicolon = rest.find(';');
      std::string_view pair = util::TrimBlanks(rest.substr(0, semicolon));
      // The last pair needs its own case: npos + 1 wraps to 0, which would restart the same text
      // and loop forever.
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || util::TrimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = util::TrimBlanks(pair.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void SetCookie(Context& ctx, const Cookie& cookie) {
  std::string line = cookie.name + "=" + util::QueryEscape(cookie.value);
  if (!cookie.path.empty()) line += "; Path=" + cookie.path;
  if (cookie.max_age > 0) line += "; Max-Age=" + std::to_string(cookie.max_age);
  if (cookie.max_age < 0) line += "; Max-Age=0";
  if (cookie.http_only) line += "; HttpOnly";
  if (util::AsciiLower(ctx.Header("X-Forwarded-Proto")) == "https") line += "; Secure";
  line += "; SameSite=Lax";
  ctx.Resp().headers.push_back({"Set-Cookie", std::move(line)});
}

}  // namespace moku::http
