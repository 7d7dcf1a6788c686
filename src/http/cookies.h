// Cookies: reading the first value of a named cookie from the request's
// Cookie headers (surrounding double quotes removed), and setting one on the
// answer. Functions of one request's context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace moku::http {

std::optional<std::string> CookieValue(const Context& ctx, std::string_view name);

struct Cookie {
  std::string name;
  std::string value;
  std::int64_t max_age = 0;  // seconds; 0 leaves it out, below 0 deletes
  std::string path = "/";
  bool http_only = false;
};

// Adds a Set-Cookie header: the value query-escaped, SameSite=Lax, and Secure
// when the request reached us over HTTPS (X-Forwarded-Proto: https).
void SetCookie(Context& ctx, const Cookie& cookie);

}  // namespace moku::http
